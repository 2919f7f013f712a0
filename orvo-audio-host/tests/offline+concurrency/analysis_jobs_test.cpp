// Offline analysis jobs and their cancellation: the reader's fast path, the
// one-job registry with its pthread worker, the handler's refusals, the
// result's round trip through the host channel, and shutdown.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_reader.h"
#include "host.h"
#include "offline/analysis_jobs.h"
#include "offline/offline_analysis.h"
#include "offline/offline_requests.h"
#include "../offline/offline_fixtures.h"
#include "process_harness.h"

namespace analysis_jobs_test {

namespace {

using namespace std::chrono_literals;
using offline_fixtures::Json;
using offline_requests::Failure;
using request_failure::LastError;

// The second argument of good_config, 8000, is the sample rate, so the default range of 0 to 0.5 s
// measures 0.5 × 8000 = 4000 frames. The hard_cut tail policy adds no tail frames, which keeps the
// expected counts below exact.
Json analysis_params(double end_seconds = 0.5, Json config = offline_fixtures::good_config(1024, 8000)) {
    return Json{{"config", std::move(config)},     {"playbackPlan", offline_fixtures::one_track_plan()},
                {"target", Json{{"kind", "mix"}}}, {"rangeStartSeconds", 0},
                {"rangeEndSeconds", end_seconds},  {"tailPolicy", Json{{"mode", "hard_cut"}}}};
}

// The id and type are written last, so they replace keys of the same name in params. The newline
// ends the message, because the reader takes its input line by line. params is a copy, so the
// caller's object stays as it was.
std::string line(const std::string& id, const std::string& type, Json params = Json::object()) {
    params["id"] = id;
    params["type"] = type;
    return params.dump() + "\n";
}

// Tests compare these failures whole, so the code, the message, the recoverable flag and the
// LastError value must all match. Being canceled is not recoverable, while being busy is.
const Failure CANCELED{"AUDIO_ANALYSIS_CANCELED", "offline audio analysis was canceled", false, LastError::Keep};
const Failure BUSY{"AUDIO_ENGINE_BUSY", "another offline analysis is already running", true, LastError::Keep};

// A worker body that runs until its flag is set.
std::function<void()> wait_for(offline_analysis::CancelFlag flag, std::atomic<bool>& saw_cancel) {
    // The flag is captured by value, so the worker holds its own share of it. saw_cancel is
    // captured by reference, so the caller must join the worker before that variable goes out of
    // scope.
    return [flag, &saw_cancel] {
        while (!flag->load()) std::this_thread::sleep_for(1ms);
        // Stored only after the loop has seen the flag set, so true proves that the worker noticed
        // the cancel and not merely that somebody asked for one.
        saw_cancel = true;
    };
}

// Holds what the request handlers need, without a running host: the test itself plays the reader
// by calling observe_request, and the loop by calling the handlers and next_result.
struct Jobs {
    analysis_jobs::AnalysisJobRegistry jobs;
    offline_analysis::OfflineAnalysisCancellationRegistry cancellations;
    // The two ends are optional because command_channel makes them as a pair, so they can only be
    // filled in the constructor's body.
    std::optional<host::CommandSender> sender;
    offline_render::SampleBufferSource samples;
    std::optional<host::CommandReceiver> receiver;

    Jobs() {
        auto [tx, rx] = host::command_channel();
        sender = std::move(tx);
        receiver.emplace(std::move(rx));
    }
    std::optional<offline_requests::FinishedSink> sink;
    // The registries in the returned host are the fixture's own, so what a handler does to them
    // shows in jobs and cancellations here. A test that replaces samples does so before it calls
    // host().
    offline_requests::AnalysisHost host() {
        sink = host::send_to_loop<analysis_jobs::AnalyzeJobFinished>(*sender);
        return {jobs, cancellations, sink, samples};
    }

    // The next job result, completed as the host loop does.
    offline_requests::Reply next_result() {
        // At most 600 waits of up to 100 ms each, so a result that never comes fails the test
        // after about a minute instead of hanging it.
        for (int i = 0; i < 600; ++i) {
            auto next = receiver->recv_timeout(100ms);
            if (next.status != host::CommandReceiver::Status::Received) continue;
            auto* finished = std::get_if<host::HostCommand::AnalyzeJobFinished>(&next.command->value);
            if (finished == nullptr) continue;
            // finish_analysis is what takes the job out of its registry, joins the worker and
            // drops the cancel entry. Until it has run, the registry still counts as busy even if
            // the worker's body has returned.
            return offline_requests::finish_analysis(jobs, cancellations, std::move(*finished));
        }
        ADD_FAILURE() << "no analysis result";
        return std::unexpected(Failure{});
    }
};

TEST(AnalysisCancellation, ACancelReadBeforeTheLoopHandlesTheRequestStartsNoJob) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = line("a1", "analyze_offline", analysis_params()) +
                              line("c1", "cancel_analyze_offline", Json{{"requestId", "a1"}}) +
                              line("c2", "cancel_analyze_offline", Json{{"requestId", "zz"}});
    // Nothing reads the pipe yet, so the three lines must fit in its buffer or this write would
    // block forever. The write end is closed next so that the reader meets the end of its input
    // and returns.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);

    Jobs j;
    // This channel carries the requests from the reader. It is separate from the one inside j,
    // which carries finished jobs.
    auto [tx, rx] = host::command_channel();
    // The reader sees every line before the loop handles any of them.
    host::run_control_reader(fds[0], "test", tx, [&](const protocol::Request& request) {
        // The observer's result travels with the request as reached_when_read. For a cancel it
        // tells whether an analysis was waiting or running under the requestId at the moment the
        // line was read.
        return offline_analysis::observe_request(j.cancellations, request);
    });
    ::close(fds[0]);

    std::vector<protocol::Request> requests;
    // The reader has already returned, so all it sent is in the channel, and the first wait
    // without a command means there is no more. Commands other than requests are passed over.
    while (true) {
        auto next = rx.recv_timeout(10ms);
        if (next.status != host::CommandReceiver::Status::Received) break;
        if (auto* r = std::get_if<host::HostCommand::Request>(&next.command->value)) requests.push_back(r->request);
    }
    ASSERT_EQ(requests.size(), 3U);
    auto h = j.host();
    // The cancel has already set a1's flag, so the handler refuses at once and no worker is
    // started.
    EXPECT_EQ(offline_requests::analyze_offline(h, requests[0].id, requests[0].payload), CANCELED);
    EXPECT_FALSE(j.jobs.busy());
    EXPECT_FALSE(j.cancellations.holds("a1")) << "the refusal removed the entry";
    // The cancel says what it did: it reached a1, waiting when it was read,
    // whose entry is gone by the time the loop answers it.
    EXPECT_EQ(offline_requests::cancel_analyze_offline(requests[1].payload, requests[1].reached_when_read),
              Json::parse(R"({"canceled":true,"requestId":"a1"})"));
    EXPECT_EQ(offline_requests::cancel_analyze_offline(requests[2].payload, requests[2].reached_when_read),
              Json::parse(R"({"canceled":false,"requestId":"zz"})"));
    // A missing, an empty and a non-string requestId are each refused as malformed, and not
    // answered with canceled:false.
    for (const Json& bad : {Json::object(), Json{{"requestId", ""}}, Json{{"requestId", 5}}}) {
        EXPECT_EQ(offline_requests::cancel_analyze_offline(bad, false),
                  std::unexpected(
                      Failure{"invalid_request", "cancel_analyze_offline requires requestId", false, LastError::Keep}));
    }
}

TEST(AnalysisCancellation, EachRequestHasItsOwnFlagAndACancelReachesThoseReadBeforeIt) {
    offline_analysis::OfflineAnalysisCancellationRegistry registry;
    const auto read_cancel = [&](const char* id) {
        return offline_analysis::observe_request(
            registry, protocol::Request{"c", "cancel_analyze_offline", Json{{"requestId", id}}});
    };
    // Two requests under one id wait in the order they were read, each with its own flag, so one
    // id can stand for several requests at a time.
    registry.register_request("x");
    registry.register_request("x");
    const auto first = registry.next_request("x");
    EXPECT_EQ(registry.next_request("x"), first) << "the oldest, until the loop has handled it";
    // One cancel sets the flag of each request waiting under the id, which is why second, not yet
    // fetched here, is found set further down.
    EXPECT_TRUE(read_cancel("x"));
    EXPECT_FALSE(read_cancel("y")) << "nothing under that id to reach";
    EXPECT_TRUE(first->load());
    // With true, the oldest request leaves the queue but its flag stays registered as the running
    // job's. With false, as below, the request is dropped together with its flag.
    registry.request_handled("x", true);  // its job runs
    const auto second = registry.next_request("x");
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->load()) << "read before the cancel";
    registry.register_request("x");
    registry.request_handled("x", false);
    const auto third = registry.next_request("x");
    EXPECT_FALSE(third->load()) << "read after the cancel";
    registry.request_handled("x", false);
    EXPECT_TRUE(registry.holds("x")) << "the job still runs";
    EXPECT_TRUE(read_cancel("x")) << "and a cancel reaches it";
    // third was already handled as refused, so the cancel just read touches only the running job's
    // flag.
    EXPECT_FALSE(third->load());
    // The entry goes once no request waits and no job runs under the id. Here the queue is already
    // empty, so the end of the job removes it.
    registry.job_ended("x");
    EXPECT_FALSE(registry.holds("x"));
    EXPECT_FALSE(read_cancel("x"));
    const auto unseen = registry.next_request("z");
    EXPECT_FALSE(unseen->load()) << "a request no reader saw has a flag of its own";
    registry.request_handled("z", false);
    EXPECT_FALSE(registry.holds("z"));
}

// The loop answers a cancel after the analysis it reached may have ended, and
// after a new analysis under the same id may have been read: the reply says
// the first was reached, and the new one, sent after the cancel, runs on.
TEST(AnalysisCancellation, ACancelAnsweredLateSaysWhatItReachedAndSparesALaterRequest) {
    Jobs j;
    auto h = j.host();
    // Plays the reader's part: it observes the request, stores the answer in the request as the
    // real reader path does, and hands the request back for the loop's side of the test.
    const auto read = [&](protocol::Request request) {
        request.reached_when_read = offline_analysis::observe_request(j.cancellations, request);
        return request;
    };
    (void)read(protocol::Request{"a", "analyze_offline", analysis_params(0.5)});
    // nullopt means that the request was accepted and has no reply yet. The reply comes later from
    // next_result.
    ASSERT_EQ(offline_requests::analyze_offline(h, "a", analysis_params(0.5)), std::nullopt);
    // The job's entry stays until next_result finishes it, so this cancel reaches it even if the
    // worker has already computed its result.
    const protocol::Request cancel = read(protocol::Request{"c", "cancel_analyze_offline", Json{{"requestId", "a"}}});
    const auto first = j.next_result();  // canceled, or done before the cancel reached it
    EXPECT_FALSE(j.cancellations.holds("a"));
    (void)read(protocol::Request{"a", "analyze_offline", analysis_params(0.5)});
    // At this point the entry under "a" belongs to the new request. The reply must therefore come
    // from what the reader recorded and not from a fresh look at the registry.
    EXPECT_EQ(offline_requests::cancel_analyze_offline(cancel.payload, cancel.reached_when_read),
              Json::parse(R"({"canceled":true,"requestId":"a"})"))
        << (first ? "finished" : first.error().message);
    ASSERT_EQ(offline_requests::analyze_offline(h, "a", analysis_params(0.5)), std::nullopt);
    const auto second = j.next_result();
    // The message streamed here is evaluated only when the check fails, so error() is not called
    // on a reply that holds a value.
    EXPECT_TRUE(second) << "the request sent after the cancel was canceled: " << second.error().message;
}

// A cancel read while the loop is still working on the request (here while
// it converts the samples) reaches it, so the request is answered canceled,
// whatever else would have refused it, as the cancel's reply says.
TEST(AnalysisCancellation, ARequestACancelReachedIsAnsweredCanceledWhateverElseRefusesIt) {
    Jobs j;
    offline_analysis::observe_request(j.cancellations, protocol::Request{"r", "analyze_offline", analysis_params()});
    bool reached = false;
    // The handler calls this source in the middle of its work, which places the cancel exactly
    // between the start of the request and its refusal, with no second thread or timing involved.
    j.samples = [&](std::uint32_t, const std::unordered_set<std::uint32_t>*)
        -> std::expected<std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>, std::string> {
        reached = offline_analysis::observe_request(
            j.cancellations, protocol::Request{"c", "cancel_analyze_offline", Json{{"requestId", "r"}}});
        return std::unexpected(std::string("no such rate"));
    };
    auto h = j.host();
    // Without the cancel, the failing source would give sample_resample_failed. The handler has to
    // look at the flag again after the conversion for CANCELED to win.
    EXPECT_EQ(offline_requests::analyze_offline(h, "r", analysis_params()), CANCELED);
    EXPECT_TRUE(reached);
    EXPECT_FALSE(j.cancellations.holds("r"));
}

// The reader cancels nothing with a cancel the loop refuses: it would stop
// an analysis while its reply says the cancel was refused.
TEST(AnalysisCancellation, ACancelTheLoopRefusesCancelsNothing) {
    // One byte past the limit is the shortest id that is refused: 32001 bytes, as the limit is
    // 32000.
    const std::string long_id(protocol::MAX_ID_BYTES + 1, 'q');
    struct Case {
        const char* name;
        std::string analysis_id;
        protocol::Request cancel;
    };
    const Case cases[] = {
        {"an empty requestId", "", protocol::Request{"c", "cancel_analyze_offline", Json{{"requestId", ""}}}},
        {"a requestId over the id limit", long_id,
         protocol::Request{"c", "cancel_analyze_offline", Json{{"requestId", long_id}}}},
        {"the cancel's own id over the limit", "a2",
         protocol::Request{long_id, "cancel_analyze_offline", Json{{"requestId", "a2"}}}},
    };
    for (const Case& c : cases) {
        offline_analysis::OfflineAnalysisCancellationRegistry registry;
        // An analysis is registered under the very id the cancel names, so a cancel that wrongly
        // got through would find a flag to set.
        registry.register_request(c.analysis_id);
        EXPECT_FALSE(offline_analysis::observe_request(registry, c.cancel)) << c.name;
        EXPECT_FALSE(registry.next_request(c.analysis_id)->load()) << c.name;
    }
    // The loop's refusals of the first two (the third is refused for its own
    // id before any handler runs).
    for (const Case& c : {cases[0], cases[1]})
        EXPECT_FALSE(offline_requests::cancel_analyze_offline(c.cancel.payload, false)) << c.name;
}

TEST(AnalysisJobs, TheWorkerThreadIsNamedLowPriorityAndHasABigStack) {
    analysis_jobs::AnalysisJobRegistry jobs;
    std::string name;
    // -100 lies outside the range of nice values, so it cannot be mistaken for a real reading if
    // the worker never stores one.
    int nice_value = -100;
    std::size_t stack = 0;
    // On Linux the nice value belongs to each thread, so it is read by thread id, here for the
    // starting thread and below for the worker, which inherits it.
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_TRUE(jobs.start("id", std::make_shared<std::atomic<bool>>(false), [&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        nice_value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }));
    // finish joins the worker, so the plain variables it wrote through references can be read
    // afterwards without atomics.
    jobs.finish("id");
    EXPECT_FALSE(jobs.busy());
    EXPECT_EQ(name, "offline-analysi") << "cut to the 15 bytes the OS keeps";
    // The worker is raised to nice 10 but never brought below what it inherited: starting from 0
    // gives 10, starting from 15 stays 15.
    EXPECT_EQ(nice_value, std::max(before, 10));
    EXPECT_GE(stack, 16U * 1024 * 1024);
}

TEST(AnalysisJobs, OneJobAtATimeAndShutdownCancelsAndJoins) {
    Jobs j;
    std::atomic<bool> saw_cancel{false};
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(j.jobs.start("run", flag, wait_for(flag, saw_cancel)));
    // The second start is turned away with an error and leaves the running job and its flag alone,
    // as the checks below confirm.
    EXPECT_EQ(j.jobs.start("other", std::make_shared<std::atomic<bool>>(false), [] {}).error(),
              analysis_jobs::AnalysisJobRegistry::StartError::Busy);
    j.jobs.finish("other");  // not the running job: nothing happens
    EXPECT_TRUE(j.jobs.busy());
    EXPECT_FALSE(flag->load());
    // The flag must be set before the join, because this worker ends only when it sees it. A join
    // alone would wait forever.
    j.jobs.cancel_and_join();
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(j.jobs.busy());
    j.jobs.cancel_and_join();  // nothing left to do
}

// A second request under the running job's id, read and refused as busy,
// leaves the running job's flag where it was: a cancel of the id stops the
// job. It is busy also when the reader read a cancel of the id before it: a
// cancel reaches only the requests sent before it.
TEST(AnalysisJobs, ARefusedRequestUnderTheRunningIdLeavesItCancellable) {
    for (const bool cancel_read_first : {false, true}) {
        SCOPED_TRACE(cancel_read_first ? "a cancel read before the second request" : "the cancel after it");
        Jobs j;
        std::atomic<bool> saw_cancel{false};
        offline_analysis::observe_request(j.cancellations,
                                          protocol::Request{"run", "analyze_offline", analysis_params()});
        // Follows the handler's order: fetch the request's flag, start the job with it, then
        // report the request as handled with true so that the registry keeps the flag for the job.
        const auto flag = j.cancellations.next_request("run");
        ASSERT_TRUE(j.jobs.start("run", flag, wait_for(flag, saw_cancel)));
        j.cancellations.request_handled("run", true);
        const Json cancel{{"requestId", "run"}};
        const auto read_cancel = [&] {
            return offline_analysis::observe_request(j.cancellations,
                                                     protocol::Request{"c", "cancel_analyze_offline", cancel});
        };
        // When the cancel comes first, the worker may end at once, but the job stays registered
        // until finish, so the requests below still find the id busy.
        bool reached = cancel_read_first && read_cancel();
        auto h = j.host();
        // An empty request would normally be refused as invalid_request. Getting BUSY for it too
        // shows that the running id is checked before the contents.
        for (const Json& params : {analysis_params(), Json::object()}) {
            offline_analysis::observe_request(j.cancellations, protocol::Request{"run", "analyze_offline", params});
            EXPECT_EQ(offline_requests::analyze_offline(h, "run", params), BUSY)
                << "the running job's id is busy whatever the request holds";
            EXPECT_TRUE(j.cancellations.holds("run")) << params.dump();
        }
        if (!cancel_read_first) reached = read_cancel();
        EXPECT_EQ(offline_requests::cancel_analyze_offline(cancel, reached),
                  Json::parse(R"({"canceled":true,"requestId":"run"})"));
        // Waits for at least 20 s before giving up, and leaves as soon as the worker reports the
        // cancel.
        for (int i = 0; i < 20000 && !saw_cancel; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(saw_cancel) << "the running job saw the cancel";
        flag->store(true);  // ends the job should the cancel have missed it
        j.jobs.finish("run");
        EXPECT_FALSE(j.jobs.busy());
    }
}

TEST(AnalysisJobs, HandlerRefusalsRemoveTheEntry) {
    Jobs j;
    auto h = j.host();
    j.cancellations.register_request("bad");
    EXPECT_EQ(offline_requests::analyze_offline(h, "bad", Json::object()),
              (Failure{"invalid_request", "analyze_offline requires a config object", false, LastError::Keep}));
    EXPECT_FALSE(j.cancellations.holds("bad"));

    // With an empty sink a finished job could not deliver its result, so an otherwise valid
    // request is refused before any job starts.
    std::optional<offline_requests::FinishedSink> none;
    offline_requests::AnalysisHost without_channel{j.jobs, j.cancellations, none, j.samples};
    EXPECT_EQ(offline_requests::analyze_offline(without_channel, "n", analysis_params()),
              (Failure{"runtime_error", "analysis worker channel is unavailable", false, LastError::Keep}));

    // The source is asked for the rate in the request's config, 8000, and is given a set of sample
    // ids, not null.
    j.samples = [](std::uint32_t rate, const std::unordered_set<std::uint32_t>* ids)
        -> std::expected<std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>, std::string> {
        EXPECT_EQ(rate, 8000U);
        EXPECT_NE(ids, nullptr);
        return std::unexpected(std::string("no such rate"));
    };
    auto with_samples = j.host();
    EXPECT_EQ(offline_requests::analyze_offline(with_samples, "s", analysis_params()),
              (Failure{"sample_resample_failed", "no such rate", true, LastError::Keep}));
    EXPECT_FALSE(j.cancellations.holds("s"));
    EXPECT_FALSE(j.jobs.busy());
}

TEST(AnalysisJobs, AJobRunsAndItsResultComesThroughTheChannel) {
    Jobs j;
    auto h = j.host();
    ASSERT_EQ(offline_requests::analyze_offline(h, "job", analysis_params(0.5)), std::nullopt);
    EXPECT_TRUE(j.jobs.busy());
    const auto reply = j.next_result();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_FALSE(j.jobs.busy()) << "taken out and joined";
    EXPECT_FALSE(j.cancellations.holds("job"));
    EXPECT_EQ((*reply)["kind"], "mix");
    // 0.5 s at 8000 Hz is 4000 frames. There is no tail because of hard_cut, and no warm-up
    // because the range starts at 0.
    EXPECT_EQ((*reply)["measuredFrameCount"], 4000);
    EXPECT_EQ((*reply)["tailFrameCount"], 0);
    EXPECT_EQ((*reply)["warmupFrameCount"], 0);

    // Both ends of the range round to the same frame: refused by the job.
    ASSERT_EQ(offline_requests::analyze_offline(h, "tiny", analysis_params(0.00001)), std::nullopt);
    // 0.00001 s × 8000 = 0.08 frames, which rounds to 0 like the start. The handler had accepted
    // the request, so this refusal comes back through the channel as the job's result.
    EXPECT_EQ(j.next_result(), std::unexpected(Failure{"AUDIO_RANGE_INVALID",
                                                       "analysis range must be finite, nonnegative, and increasing",
                                                       false, LastError::Keep}));
}

TEST(AnalysisJobs, TheHostWiresTheReaderFastPath) {
    host::Host h(std::make_shared<debug_latch::DebugLatch>(false));
    ASSERT_TRUE(h.request_observer);
    // The observer registers an analysis by its type and id alone. Empty parameters are enough,
    // since judging them is left to the handler.
    h.request_observer(protocol::Request{"q", "analyze_offline", Json::object()});
    // The flag is fetched before the cancel is read, so seeing it set afterwards shows that the
    // observer and the host share one registry and one flag.
    const auto flag = h.analysis_cancellations->next_request("q");
    EXPECT_TRUE(h.request_observer(protocol::Request{"c", "cancel_analyze_offline", Json{{"requestId", "q"}}}));
    EXPECT_TRUE(flag->load());
}

// Only whole lines reach the sink, one write each.
class LineSink final : public host::ByteSink {
public:
    explicit LineSink(std::vector<std::string>& lines) : lines_(lines) {}
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        // Copies the bytes, since the view may not outlive the call.
        lines_.emplace_back(bytes);
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }

private:
    std::vector<std::string>& lines_;
};

TEST(AnalysisJobs, AnAnalysisRefusedForItsIdLeavesNoCancelFlag) {
    host::Host h(std::make_shared<debug_latch::DebugLatch>(false));
    std::vector<std::string> lines;
    h.writer = host::OutboundWriter(std::make_unique<LineSink>(lines));
    const protocol::Request request{std::string(protocol::MAX_ID_BYTES + 1, 'q'), "analyze_offline", analysis_params()};
    h.request_observer(request);
    // Confirms that the observer did register the overlong id. Otherwise the check at the end,
    // that no entry is left, would pass without proving anything.
    ASSERT_TRUE(h.analysis_cancellations->holds(request.id));
    // The id is refused before the analysis handler runs, so the usual cleanup there never happens
    // and handle_request has to drop the entry itself.
    h.handle_request(request);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(Json::parse(lines[0])["error"]["message"], "request id exceeds 32000 bytes");
    EXPECT_FALSE(h.analysis_cancellations->holds(request.id)) << "no job will ever take it out";
    EXPECT_FALSE(h.analysis_jobs.busy());
}

TEST(AnalysisJobsDeathTest, ShutdownCancelsAndJoinsTheRunningAnalysis) {
    test_support::TempDir dir;
    const std::string marker = dir.file("analysis-finished");
    // The statement runs in a child process that graceful_shutdown must end with exit code 0. The
    // child's memory is lost with it, so the worker reports through a file in a folder made by the
    // parent.
    EXPECT_EXIT(
        {
            host::Host h(std::make_shared<debug_latch::DebugLatch>(false));
            auto flag = std::make_shared<std::atomic<bool>>(false);
            (void)h.analysis_jobs.start("run", flag, [flag, marker] {
                while (!flag->load()) std::this_thread::sleep_for(1ms);
                // Slow wind-down: only a join lets this finish before the exit.
                std::this_thread::sleep_for(50ms);
                std::ofstream(marker) << "done";
            });
            (void)h.graceful_shutdown(false);
        },
        testing::ExitedWithCode(0), "");
    // If the worker was cut off before it wrote, the file is missing, the read fails and text
    // stays empty, so the comparison fails.
    std::ifstream in(marker);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "done");
}

}  // namespace

}  // namespace analysis_jobs_test
