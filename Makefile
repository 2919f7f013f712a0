# Entry points. Every target installs missing Debian packages first (`make bench`
# also the benchmarks' own).
JOBS ?= $(shell nproc)
# How many tests (or test programs) run at once. Most tests wait more than
# they compute (child processes, streams paced in real time), so CI runs more
# of them than it has cores.
TEST_JOBS ?= $(JOBS)
BUILD ?= build
CMAKE_FLAGS ?=
WERROR ?= ON
CTEST_FLAGS ?= --output-on-failure --timeout 600
CONFIGURE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_WERROR=$(WERROR) $(CMAKE_FLAGS)

.PHONY: deps deps-bench build test retest test-shuffled retest-shuffled build-sanitize test-sanitize retest-sanitize \
  test-tsan demo bench clean FORCE

deps:
	@./scripts/install-deps

deps-bench:
	@./scripts/install-deps bench

# The configure arguments are kept in a file rewritten only when they change,
# so that a new WERROR or CMAKE_FLAGS configures the build folder again.
$(BUILD)/configure-args: FORCE
	@mkdir -p $(BUILD)
	@echo '$(subst ','\'',$(CONFIGURE_ARGS))' > $@.new
	@if cmp -s $@.new $@; then rm $@.new; else mv $@.new $@; fi

$(BUILD)/build.ninja: $(BUILD)/configure-args | deps
	cmake -S . -B $(BUILD) $(CONFIGURE_ARGS)
	@touch $@

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(TEST_JOBS) $(CTEST_FLAGS)

# The tests that failed in the folder's last ctest run, again, one at a time,
# on the build as it stands (CI's second run of a failed part).
retest:
	cd $(BUILD) && ctest --rerun-failed -j 1 $(CTEST_FLAGS)

# Every unit test program whole, in one process each, shuffled and twice over,
# so that a test leaning on another's leftovers fails. SEED (1 to 99999)
# picks the order: 7 unless given here, drawn from the commit in CI. A
# program may run SHUFFLED_TIMEOUT seconds, as long as ctest gives a test.
SEED ?= 7
SHUFFLED_TIMEOUT ?= 600
test-shuffled: build
	JOBS=$(TEST_JOBS) SHUFFLED_TIMEOUT=$(SHUFFLED_TIMEOUT) ./scripts/shuffled-tests $(BUILD) $(SEED)

# The programs that failed in the last shuffled run, again, one at a time, in
# the order SEED gives.
retest-shuffled:
	SHUFFLED_TIMEOUT=$(SHUFFLED_TIMEOUT) ./scripts/shuffled-tests --rerun-failed $(BUILD) $(SEED)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, each
# test program in parts of one process each (scripts/program-tests);
# build-sanitize only builds it.
build-sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_WERROR=$(WERROR) \
	  -DORVO_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
test-sanitize: build-sanitize
	cd build-asan && $(SANITIZE_ENV) ctest -j $(TEST_JOBS) $(CTEST_FLAGS)

retest-sanitize:
	cd build-asan && $(SANITIZE_ENV) ctest --rerun-failed -j 1 $(CTEST_FLAGS)

# The tests labelled "concurrency" under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_WERROR=$(WERROR) \
	  -DORVO_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j $(TEST_JOBS) -L concurrency --no-tests=ignore $(CTEST_FLAGS)

demo: build
	./scripts/demo $(BUILD)

# BENCH_TYPE=RelWithDebInfo measures the build `make build` makes (assertions
# armed) in its own folder.
BENCH_TYPE ?= Release
BENCH_BUILD = $(if $(filter Release,$(BENCH_TYPE)),build-bench,build-bench-$(BENCH_TYPE))
bench: deps-bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BENCH_TYPE) -DORVO_WERROR=$(WERROR) -DORVO_BUILD_TESTS=OFF \
	  -DORVO_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target run_benchmarks

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-bench-*
