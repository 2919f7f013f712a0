// Workers held at latch points and released by key, on real threads.
#include "support/debug_latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace debug_latch_test {

namespace {

using namespace std::chrono_literals;
using debug_latch::DebugLatch;
using debug_latch::LatchPoint;
using Keys = std::vector<std::string>;

// Polls every millisecond and returns as soon as the condition holds, so the long timeout costs
// time only when a test fails.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the deadline catches a change that came during the final sleep.
    return pred();
}

// A worker thread that passes one latch point and then marks itself done.
struct Worker {
    // The thread keeps a reference to the latch and the address of this object. The latch must
    // outlive the worker, which the tests ensure by declaring the latch first.
    Worker(DebugLatch& latch, LatchPoint point, std::string key)
        : thread([&latch, point, key = std::move(key), this] {
              latch.pass(point, key);
              done = true;
          }) {}
    // The join waits for as long as the worker is held, so a worker has to be released before it
    // leaves its scope.
    ~Worker() {
        if (thread.joinable()) thread.join();
    }
    // Declared before the thread because members are initialized in this order: the thread may set
    // the flag as soon as it starts.
    std::atomic<bool> done{false};
    std::thread thread;
};

// True when a worker passing `point` gets through within the bound; a worker
// that is held instead is released, so the test fails rather than hangs.
bool passes_without_blocking(DebugLatch& latch, LatchPoint point, const std::string& key) {
    Worker worker(latch, point, key);
    if (eventually([&] { return worker.done.load(); })) return true;
    // Without a key the release frees whoever is held at this point. It must come before the
    // return, where the worker's destructor joins the thread.
    latch.release(point, std::nullopt);
    return false;
}

TEST(DebugLatch, DisabledOrUnarmedNeverBlocks) {
    DebugLatch disabled(false);
    // Arming a disabled latch must have no effect, which the pass below shows.
    disabled.arm(LatchPoint::SampleDecode);
    EXPECT_TRUE(passes_without_blocking(disabled, LatchPoint::SampleDecode, "r1")) << "a disabled latch holds no one";
    EXPECT_EQ(disabled.held_keys(LatchPoint::SampleDecode), Keys{});

    DebugLatch latch(true);
    latch.arm(LatchPoint::PlanPrepare);
    EXPECT_TRUE(passes_without_blocking(latch, LatchPoint::SampleDecode, "r1")) << "another point is armed";
    latch.arm(LatchPoint::SampleDecode);
    latch.disarm(LatchPoint::SampleDecode);
    EXPECT_TRUE(passes_without_blocking(latch, LatchPoint::SampleDecode, "r1")) << "armed, then disarmed";
    EXPECT_EQ(latch.held_keys(LatchPoint::SampleDecode), Keys{});
}

TEST(DebugLatch, HoldsUntilItsKeyIsReleased) {
    DebugLatch latch(true);
    latch.arm(LatchPoint::SampleDecode);
    latch.arm(LatchPoint::SampleDecode);  // armed once
    Worker r1(latch, LatchPoint::SampleDecode, "r1");
    // Waiting until r1 is listed before r2 starts fixes the order of arrival, so the two-key list
    // compared below does not depend on thread timing.
    ASSERT_TRUE(eventually([&] { return latch.held_keys(LatchPoint::SampleDecode) == Keys{"r1"}; }));
    Worker r2(latch, LatchPoint::SampleDecode, "r2");
    ASSERT_TRUE(eventually([&] { return latch.held_keys(LatchPoint::SampleDecode) == Keys{"r1", "r2"}; }));

    // Neither an unknown key nor the right key at another point may free a worker here.
    latch.release(LatchPoint::SampleDecode, std::string("nobody"));
    latch.release(LatchPoint::PlanPrepare, std::string("r1"));  // another point
    EXPECT_FALSE(r1.done);
    // The flag alone could still be false because a freed worker has not run yet. The list shows
    // that both are really still held.
    EXPECT_EQ(latch.held_keys(LatchPoint::SampleDecode), (Keys{"r1", "r2"}));

    // Disarming does not free anyone.
    latch.disarm(LatchPoint::SampleDecode);
    EXPECT_FALSE(r1.done);

    // r2 goes first although r1 came earlier: a release picks by key, not by order of arrival.
    latch.release(LatchPoint::SampleDecode, std::string("r2"));
    ASSERT_TRUE(eventually([&] { return r2.done.load(); }));
    EXPECT_FALSE(r1.done);
    EXPECT_EQ(latch.held_keys(LatchPoint::SampleDecode), Keys{"r1"});
    latch.release(LatchPoint::SampleDecode, std::string("r1"));
    ASSERT_TRUE(eventually([&] { return r1.done.load(); }));
    EXPECT_EQ(latch.held_keys(LatchPoint::SampleDecode), Keys{});
}

TEST(DebugLatch, ReleaseAllFreesOnlyThatPoint) {
    DebugLatch latch(true);
    latch.arm(LatchPoint::PlanPublish);
    latch.arm(LatchPoint::PlanPrepare);
    Worker a(latch, LatchPoint::PlanPublish, "a");
    Worker b(latch, LatchPoint::PlanPublish, "b");
    // Uses the same key "a" as a worker at the other point, so a release that ignored the point
    // would show up.
    Worker other(latch, LatchPoint::PlanPrepare, "a");
    ASSERT_TRUE(eventually([&] {
        return latch.held_keys(LatchPoint::PlanPublish).size() == 2 &&
               latch.held_keys(LatchPoint::PlanPrepare).size() == 1;
    }));
    latch.disarm(LatchPoint::PlanPublish);
    // No key means all workers held at this point, here both "a" and "b".
    latch.release(LatchPoint::PlanPublish, std::nullopt);
    ASSERT_TRUE(eventually([&] { return a.done && b.done; }));
    EXPECT_FALSE(other.done);
    EXPECT_EQ(latch.held_keys(LatchPoint::PlanPrepare), Keys{"a"});
    // Disarmed: later work passes without blocking.
    EXPECT_TRUE(passes_without_blocking(latch, LatchPoint::PlanPublish, "c"));
    // The worker at the other point needs its own release, or its destructor would wait forever.
    latch.release(LatchPoint::PlanPrepare, std::string("a"));
    ASSERT_TRUE(eventually([&] { return other.done.load(); }));
}

TEST(DebugLatch, SameKeyWorkersAreFreedByOneRelease) {
    DebugLatch latch(true);
    latch.arm(LatchPoint::SampleRegistration);
    Worker first(latch, LatchPoint::SampleRegistration, "k");
    Worker second(latch, LatchPoint::SampleRegistration, "k");
    // The size is 2 for a single key, so the list has one entry per held worker and does not merge
    // equal keys.
    ASSERT_TRUE(eventually([&] { return latch.held_keys(LatchPoint::SampleRegistration).size() == 2; }));
    latch.release(LatchPoint::SampleRegistration, std::string("k"));
    ASSERT_TRUE(eventually([&] { return first.done && second.done; }));
}

// A release acts on the workers held at that moment. Neither the keyed nor the keyless one is
// stored as a permit for a worker that arrives later.
TEST(DebugLatch, ReleaseBeforeArrivalIsNotRemembered) {
    DebugLatch latch(true);
    latch.arm(LatchPoint::SampleDecode);
    latch.release(LatchPoint::SampleDecode, std::string("early"));
    latch.release(LatchPoint::SampleDecode, std::nullopt);
    Worker late(latch, LatchPoint::SampleDecode, "early");
    ASSERT_TRUE(eventually([&] { return latch.held_keys(LatchPoint::SampleDecode) == Keys{"early"}; }));
    EXPECT_FALSE(late.done);  // listed as held means it has not passed
    latch.release(LatchPoint::SampleDecode, std::string("early"));
    ASSERT_TRUE(eventually([&] { return late.done.load(); }));
}

TEST(DebugLatch, RepeatedReleaseLeavesNothingForALaterWorker) {
    DebugLatch latch(true);
    latch.arm(LatchPoint::PlanPrepare);
    // Whether the extra releases find the first worker still listed depends on thread timing, so
    // many rounds give different interleavings a chance.
    for (int round = 0; round < 20; ++round) {
        {
            // The inner block ends with this worker's join, so an entry seen for "k" afterwards
            // can only belong to the later worker, which uses the same key on purpose.
            Worker first(latch, LatchPoint::PlanPrepare, "k");
            ASSERT_TRUE(eventually([&] { return latch.held_keys(LatchPoint::PlanPrepare) == Keys{"k"}; }));
            // Back to back, usually before the worker has woken.
            latch.release(LatchPoint::PlanPrepare, std::string("k"));
            // The first release already frees the worker. This one and the keyless one after it
            // may find it gone or still waking, and in both cases must leave nothing behind.
            latch.release(LatchPoint::PlanPrepare, std::string("k"));
            latch.release(LatchPoint::PlanPrepare, std::nullopt);
            ASSERT_TRUE(eventually([&] { return first.done.load(); }));
        }
        Worker later(latch, LatchPoint::PlanPrepare, "k");
        ASSERT_TRUE(eventually([&] { return latch.held_keys(LatchPoint::PlanPrepare) == Keys{"k"}; }))
            << "round " << round << ": a stale release let the later worker pass";
        EXPECT_FALSE(later.done);
        latch.release(LatchPoint::PlanPrepare, std::string("k"));
        ASSERT_TRUE(eventually([&] { return later.done.load(); }));
    }
}

// Each of the four points must survive the trip to its wire name and back, which also means that
// no two share a name.
TEST(DebugLatch, WireNames) {
    for (auto p :
         {LatchPoint::PlanPrepare, LatchPoint::PlanPublish, LatchPoint::SampleDecode, LatchPoint::SampleRegistration})
        EXPECT_EQ(debug_latch::point_from_wire(debug_latch::wire_name(p)), p);
    EXPECT_EQ(debug_latch::wire_name(LatchPoint::SampleRegistration), "sample_registration");
    // Parsing takes exact names: a bare prefix and a spelling with other letter case both give no
    // point.
    EXPECT_EQ(debug_latch::point_from_wire("plan"), std::nullopt);
    EXPECT_EQ(debug_latch::point_from_wire("Plan_Prepare"), std::nullopt);
}

}  // namespace

}  // namespace debug_latch_test
