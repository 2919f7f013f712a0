// Sample jobs across threads: how many run at once, the registration
// watermark, shared resampler tables, concurrent decodes and shutdown.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "../samples/fixtures.h"
#include "../samples/host_harness.h"
#include "process_harness.h"
#include "samples/sample_decode.h"
#include "samples/sample_resample.h"
#include "samples/sinc_resampler.h"
#include "playback/plan_requests.h"

namespace sample_jobs_concurrency_test {

namespace {

namespace fs = std::filesystem;
using host_harness::error_code;
using host_harness::error_message;
using host_harness::HostHarness;
using nlohmann::json;
using namespace std::chrono_literals;

// Writes a float WAV of a quiet sine and returns its path, ready for use in a request. The sine
// runs over the interleaved samples, so with two channels neighbouring values go to different
// channels.
std::string write_wav(const test_support::TempDir& dir, const std::string& name, std::size_t frames, int rate,
                      int channels = 1, float level = 0.5f) {
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = level * std::sin(0.01f * static_cast<float>(i));
    const std::string path = dir.file(name);
    fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels, samples);
    return path;
}

// Stops the plan worker and waits until its thread has ended, so that
// nothing it holds outlives the host.
void stop_plan_worker(host::Host& host) {
    if (!host.plan_worker) return;
    // The shared state is taken before the worker is reset, because the host's pointer is empty
    // afterwards and this is what still tells when the thread has ended.
    const auto shared = host.plan_worker->shared();
    host.plan_worker.reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        {
            std::lock_guard lock(shared->lock);
            if (shared->finished) return;
        }
        // After 20 seconds the test is marked as failed and the function returns, so a stuck
        // worker gives a failure here instead of an endless wait.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the plan worker did not stop";
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The asset `id` under its own buffer id (a later registration of another
// asset under the same buffer id would replace it).
json registration(const std::string& id, const std::string& path, std::uint32_t buffer = 1) {
    // One name serves as request id and asset id, so a reply can be matched to its asset without a
    // table. The format is fixed to wav, and a test that needs another one overwrites the field.
    return {{"id", id},        {"type", "register_sample_asset"},
            {"assetId", id},   {"absolutePath", path},
            {"format", "wav"}, {"bufferId", buffer},
            {"usage", "clip"}};
}

TEST(RegistrationWatermark, WaitersWaitOnlyForTicketsUpToTheirOwn) {
    sample_registration_jobs::RegistrationWatermark watermark;
    EXPECT_EQ(watermark.last_issued(), 0u);
    // Ticket 0 stands for no registration at all, so whoever captured the watermark before the
    // first ticket has nothing to wait for.
    EXPECT_TRUE(watermark.settled_through(0));
    const auto t1 = watermark.issue_ticket();
    const auto t2 = watermark.issue_ticket();
    const auto t3 = watermark.issue_ticket();
    EXPECT_EQ(watermark.last_issued(), 3u);
    std::promise<void> woke;
    // The waiter may reach its wait before or after the settles below. Both orders are valid,
    // since the promise keeps its result until it is read.
    std::thread waiter([&] {
        watermark.wait_until_settled_through(t2);
        woke.set_value();
    });
    auto done = woke.get_future();
    // Settling out of order is the point here: with ticket 1 open, settling ticket 2 must not
    // count as settled through 2. Once ticket 1 settles, both are covered at once and ticket 3
    // plays no part.
    watermark.settle(t2);
    EXPECT_FALSE(watermark.settled_through(t2)) << "ticket 1 is still in flight";
    EXPECT_FALSE(watermark.wait_until_settled_through_for(t2, 20ms));
    watermark.settle(t1);
    done.wait();  // woken by the settle of ticket 1 although ticket 3 is in flight
    waiter.join();
    EXPECT_TRUE(watermark.settled_through(t2));
    EXPECT_FALSE(watermark.settled_through(t3));
    EXPECT_EQ(watermark.in_flight(), 1u);
}

TEST(SampleJobs, AtMostTwoRegistrationsDecodeAndTheRestWaitInOrder) {
    test_support::TempDir tmp;
    HostHarness h;
    const std::string path = write_wav(tmp, "a.wav", 480, 48000);
    std::uint32_t buffer = 0;
    // The buffer id is raised before each use, giving 1, 2 and 3, so none of the three
    // registrations replaces another.
    for (const char* id : {"r1", "r2", "r3"}) h.send(registration(id, path, ++buffer));
    // These counts are exact and not a race with the decoders: a job that has finished decoding
    // still counts as running until its result is applied on this thread.
    EXPECT_EQ(h.host.sample_registrations.running(), 2u);
    EXPECT_EQ(h.host.sample_registrations.queued(), 1u);
    // The queued registration already has its ticket, so the count is two running plus one
    // waiting. A plan sent now would wait for the queued one too.
    EXPECT_EQ(h.host.sample_registrations.watermark()->in_flight(), 3u);
    std::vector<std::string> answered;
    for (int i = 0; i < 3; ++i) {
        const json reply = h.completion();
        answered.push_back(reply["id"]);
        EXPECT_EQ(reply["ok"], true) << h.last_line;
        EXPECT_LE(h.host.sample_registrations.running(), 2u);
    }
    // Two decodes run side by side and may finish in either order, so the ids are sorted and the
    // order of the replies is left open.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(h.host.sample_registrations.running(), 0u);
    EXPECT_EQ(h.host.sample_registrations.watermark()->in_flight(), 0u);
}

TEST(SampleJobs, ALatchedRegistrationHoldsTheWatermarkUntilItSettles) {
    test_support::TempDir tmp;
    HostHarness h(true);
    // The latch is armed before the request is sent. Armed later, the decode could already have
    // passed that point and nothing would be held.
    h.host.debug_latch->arm(debug_latch::LatchPoint::SampleDecode);
    h.send(registration("held", write_wav(tmp, "a.wav", 480, 48000)));
    auto watermark = h.host.sample_registrations.watermark();
    const std::uint64_t plan_ticket = watermark->last_issued();  // what a plan request would capture
    auto waiter = std::async(std::launch::async, [&] { watermark->wait_until_settled_through(plan_ticket); });
    // The release below names the held key, so the test first waits until the decode thread has
    // really arrived at the latch.
    while (h.host.debug_latch->held_keys(debug_latch::LatchPoint::SampleDecode).empty())
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout) << "the plan waits for the held registration";
    h.host.debug_latch->release(debug_latch::LatchPoint::SampleDecode, "held");
    // Releasing the latch just lets the decode go on. The result still has to be applied by this
    // call before the ticket can settle and the waiter return.
    const json reply = h.completion();
    EXPECT_EQ(reply["ok"], true);
    waiter.get();  // settling woke it
    EXPECT_TRUE(watermark->settled_through(plan_ticket));
}

// Every line written, with the number of registration tickets in flight at
// the moment it was written: a plan waits for those tickets, so a
// registration still in flight while its reply is written is answered before
// any plan that waits for it.
class TicketLines {
public:
    struct Line {
        json reply;
        std::size_t in_flight = 0;
    };
    // Lines can be added from one thread while another waits in until(), so the list changes under
    // the lock and each addition wakes the waiters to look again.
    void add(Line line) {
        std::lock_guard lock(lock_);
        lines_.push_back(std::move(line));
        arrived_.notify_all();
    }
    // All lines once the reply of `id` is among them (none when it does not come).
    std::optional<std::vector<Line>> until(const std::string& id) {
        std::unique_lock lock(lock_);
        // The condition is tested before sleeping as well as after each wake, so a reply that was
        // written before this call is found at once. The result is a copy made under the lock,
        // which later additions cannot change.
        const bool came = arrived_.wait_for(lock, 20s, [&] {
            return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return l.reply["id"] == id; });
        });
        if (!came) return std::nullopt;
        return lines_;
    }
    std::vector<Line> all() {
        std::lock_guard lock(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Line> lines_;
};

// An output for the host's writer that keeps each reply together with the number of open tickets.
// It expects one complete JSON text per write, since the bytes are parsed as they come.
class TicketSink final : public host::ByteSink {
public:
    TicketSink(std::shared_ptr<sample_registration_jobs::RegistrationWatermark> watermark,
               std::shared_ptr<TicketLines> lines)
        : watermark_(std::move(watermark)), lines_(std::move(lines)) {}
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        // The count is read inside the write, before control goes back to the code that answers. A
        // ticket settled after the reply is therefore still included, while one settled before it
        // would be missing.
        lines_->add({json::parse(bytes), watermark_->in_flight()});
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }

private:
    std::shared_ptr<sample_registration_jobs::RegistrationWatermark> watermark_;
    std::shared_ptr<TicketLines> lines_;
};

// Swaps the host's writer for a recording one, so it has to be called before the requests whose
// replies matter. From then on the replies are read from the returned object rather than through
// the harness.
std::shared_ptr<TicketLines> watch_tickets(HostHarness& h) {
    auto lines = std::make_shared<TicketLines>();
    h.host.writer = host::OutboundWriter(std::make_unique<TicketSink>(h.host.sample_registrations.watermark(), lines));
    return lines;
}

// Each registration's reply, on each path that answers one, is written while
// its ticket is still in flight: before, then, its ticket settles.
TEST(RegistrationReplies, AreWrittenBeforeTheirTicketSettlesOnEveryPath) {
    test_support::TempDir tmp;
    const std::string good = write_wav(tmp, "a.wav", 480, 48000);
    // Sixty-four letters are no AIFF data whatever the file name says, so the decode starts and
    // then fails.
    fixtures::write_bytes(tmp.file("text.aiff"), std::vector<unsigned char>(64, 'z'));
    // The prefix keeps the id of this request apart from that of the registration, which uses the
    // bare asset name.
    const auto unregister = [](const std::string& asset) {
        return json{{"id", "u-" + asset}, {"type", "unregister_sample_asset"}, {"assetId", asset}};
    };
    // One way for a registration to be answered. The returned number covers registrations alone,
    // because the check below counts tickets down from it and an unregister request must not be
    // included.
    struct Case {
        std::string name;
        // Sends the registrations (and what else the case needs) and applies
        // the job results; returns how many registrations it sent.
        std::function<int(HostHarness&)> run;
        std::string code;  // among the registration replies ("" for a success)
    };
    const std::vector<Case> cases = {
        {"decoded",
         [&](HostHarness& h) {
             h.send(registration("r1", good));
             EXPECT_TRUE(h.apply_next());
             return 1;
         },
         ""},
        {"decode_failed",
         [&](HostHarness& h) {
             json bad = registration("r1", tmp.file("text.aiff"));
             bad["format"] = "aiff";
             h.send(bad);
             EXPECT_TRUE(h.apply_next());
             return 1;
         },
         "decode_failed"},
        {"unregistered_while_decoding",
         [&](HostHarness& h) {
             h.send(registration("r1", good));
             // The result of r1 has not been applied yet, so the asset is withdrawn while its
             // registration is still open. Applying the result must then answer with a
             // cancellation instead of installing the asset.
             h.send(unregister("r1"));
             EXPECT_TRUE(h.apply_next());
             return 1;
         },
         "sample_registration_cancelled"},
        // The third waits in the queue and is found stale when a thread frees.
        {"stale_when_started",
         [&](HostHarness& h) {
             std::uint32_t buffer = 0;
             for (const char* id : {"r1", "r2", "r3"}) h.send(registration(id, good, ++buffer));
             h.send(unregister("r3"));
             // Two results answer three registrations. The limit of two keeps r3 in the queue, and
             // when a place becomes free it is answered as cancelled without a decode, so it has
             // no result of its own to apply.
             EXPECT_TRUE(h.apply_next());
             EXPECT_TRUE(h.apply_next());
             return 3;
         },
         "sample_registration_cancelled"},
        {"no_channel",
         [&](HostHarness& h) {
             // Without the command sender the registration is refused while the request is
             // handled, so this case applies no job result.
             h.host.command_sender.reset();
             h.send(registration("r1", good));
             return 1;
         },
         "channel_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case starts the tickets from zero, so nothing from an earlier case
        // enters the counts.
        HostHarness h;
        const auto lines = watch_tickets(h);
        int outstanding = c.run(h);
        std::vector<std::string> codes;
        for (const auto& line : lines->all()) {
            // Replies to unregister requests are skipped, as they answer no registration and would
            // upset the countdown.
            if (line.reply["type"] == "unregister_sample_asset") continue;
            // This reply's own ticket and those of every registration not yet answered.
            EXPECT_EQ(line.in_flight, static_cast<std::size_t>(outstanding)) << line.reply.dump();
            // With three registrations the replies must see 3, 2 and 1 open tickets in the order
            // written. A ticket settled before its reply would make that reply see one too few.
            --outstanding;
            codes.push_back(error_code(line.reply));
        }
        EXPECT_EQ(outstanding, 0) << "every registration answered";
        // In the queued case other replies are successes, so the expected code has to appear
        // somewhere among them rather than in each.
        EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << c.code;
        EXPECT_EQ(h.host.sample_registrations.watermark()->in_flight(), 0u);
    }
}

// A plan request sent while a registration decodes is published and answered
// only after the registration's reply is written, so the client reads the
// two replies in that order.
TEST(RegistrationReplies, ComeBeforeThePlanThatWaitedForThem) {
    test_support::TempDir tmp;
    HostHarness h;
    const auto lines = watch_tickets(h);
    h.send(host_harness::configure_line("cfg", 48000));
    // The worker gets the same watermark that the registrations use. With a different one it would
    // see no open ticket and could answer the plan first.
    plan_requests::start_plan_worker(h.host.plan_host(), h.host.sample_registrations.watermark());
    h.send(registration("reg", write_wav(tmp, "a.wav", 4800, 48000)));
    // The plan has no tracks and does not mention the registered asset. Its wait therefore comes
    // from the ticket order alone, not from needing the sample.
    const json plan = json::parse(
        R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"rev-1","tempoMap":[{"startBeat":0,"bpm":120,)"
        R"("timeSignatureNumerator":4,"timeSignatureDenominator":4}],"tracks":[],"automationLanes":[]})");
    h.host.handle_request(
        protocol::Request{"plan", "install_playback_plan",
                          json{{"rendererEpoch", "e1"}, {"sessionId", "s"}, {"audioGeneration", 1}, {"plan", plan}}});
    // The decode's result is applied here, on this thread, while the worker
    // waits for the registration's ticket.
    ASSERT_TRUE(h.apply_next());
    // The plan is finished by the worker after the ticket settles, at a moment this thread cannot
    // know, so the test waits for the reply instead of reading the list straight away.
    const auto written = lines->until("plan");
    ASSERT_TRUE(written.has_value()) << "the plan is answered";
    std::vector<std::string> order;
    for (const auto& line : *written) order.push_back(line.reply["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"cfg", "reg", "plan"}));
    for (const auto& line : *written) {
        if (line.reply["id"] == "reg") {
            EXPECT_EQ(line.reply["ok"], true) << line.reply.dump();
            EXPECT_EQ(line.in_flight, 1u) << "written before its ticket settled";
        } else if (line.reply["id"] == "plan") {
            EXPECT_EQ(line.reply["payload"]["outcome"], "prepared") << line.reply.dump();
        }
    }
    stop_plan_worker(h.host);
}

// The roots are checked on the path when the request comes; the decode runs
// later. A folder swapped meanwhile for a link out of the roots must not lead
// the decode to the file outside; a link that stays inside still may.
TEST(SampleJobs, AFolderSwappedForALinkWhileTheJobWaitsIsCheckedWhereItLeads) {
    test_support::TempDir tmp;
    for (const char* folder : {"root/sub", "root/kept", "outside"}) fs::create_directories(tmp.file(folder));
    // The three files share a name but differ in length: 480 frames in the checked folder, 960
    // outside and 720 in the other allowed folder. The frame count in a reply thus tells which
    // file was decoded.
    const std::string path = write_wav(tmp, "root/sub/a.wav", 480, 48000);
    write_wav(tmp, "outside/a.wav", 960, 48000);
    write_wav(tmp, "root/kept/a.wav", 720, 48000);
    fixtures::ScopedEnv roots("ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS", tmp.file("root"));
    HostHarness h(true);
    h.host.debug_latch->arm(debug_latch::LatchPoint::SampleDecode);
    // Registers `path` in the real folder root/sub and, while its decode is
    // held, moves that folder aside and puts a link to `to` in its place.
    const auto register_swapped = [&](const std::string& id, const std::string& to) {
        // On the second call the link from the first is still in place. Removing it deletes the
        // link and not the folder it leads to, and the real folder then gets its name back, so
        // that the request is again checked against a real folder.
        if (fs::is_symlink(tmp.file("root/sub"))) {
            fs::remove(tmp.file("root/sub"));
            fs::rename(tmp.file("root/checked"), tmp.file("root/sub"));
        }
        h.send(registration(id, path));
        for (int i = 0; i < 5000 && h.host.debug_latch->held_keys(debug_latch::LatchPoint::SampleDecode).empty(); ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(h.host.debug_latch->held_keys(debug_latch::LatchPoint::SampleDecode), std::vector<std::string>{id});
        // A reply at this point would mean that the decode was not held, and the swap below would
        // come too late to test anything.
        if (const auto early = h.reply(0ms)) ADD_FAILURE() << "answered before the decode: " << h.last_line;
        // The request keeps the same path text throughout. After the rename and the new link, that
        // text leads to a different file than the one it named when the request was checked.
        fs::rename(tmp.file("root/sub"), tmp.file("root/checked"));
        fs::create_symlink(to, tmp.file("root/sub"));
        h.host.debug_latch->release(debug_latch::LatchPoint::SampleDecode, id);
        return h.completion();
    };

    const json outside = register_swapped("out", tmp.file("outside"));
    EXPECT_EQ(error_code(outside), "invalid_request") << h.last_line;
    // The message names the path as it was requested, not the place the link leads to.
    EXPECT_EQ(error_message(outside), "absolutePath is outside allowed sample roots: " + path);
    EXPECT_EQ(h.host.sample_assets.find("out"), nullptr) << "nothing from outside is installed";

    const json inside = register_swapped("in", tmp.file("root/kept"));
    ASSERT_EQ(inside["ok"], true) << h.last_line;
    // 720 frames show that the link was followed to root/kept, and that the 480-frame file seen at
    // the time of the request was not used.
    EXPECT_EQ(inside["payload"]["frameCount"], 720);
}

TEST(SampleJobs, TwoListeningDecodesAndFourNormalisationsAtOnce) {
    test_support::TempDir tmp;
    HostHarness h;
    const std::string input = write_wav(tmp, "in.wav", 4800, 48000);
    // Each job writes to a file named after its id, so jobs running together do not share an
    // output.
    const auto listening = [&](const std::string& id) {
        return json{{"id", id},        {"type", "decode_listening_pcm"},          {"inputFilePath", input},
                    {"format", "wav"}, {"outputFilePath", tmp.file(id + ".f32")}, {"maxSeconds", 1}};
    };
    const auto normalize = [&](const std::string& id) {
        return json{{"id", id},
                    {"type", "normalize_sound_candidate"},
                    {"inputFilePath", input},
                    {"outputFilePath", tmp.file(id + ".wav")},
                    {"profileId", "orvo.generated-sample.v1"},
                    {"profileVersion", "1"}};
    };
    // Jobs stay in flight until the loop applies their results.
    h.send(listening("l1"));
    h.send(listening("l2"));
    json busy = h.answer(listening("l3"));
    EXPECT_EQ(error_code(busy), "listening_busy");
    EXPECT_EQ(error_message(busy), "too many in-flight listening decodes");
    EXPECT_EQ(busy["error"]["recoverable"], true);
    // The two kinds of job have separate limits: two listening decodes are still in flight here,
    // and four normalisations are accepted all the same.
    for (const char* id : {"n1", "n2", "n3", "n4"}) h.send(normalize(id));
    busy = h.answer(normalize("n5"));
    EXPECT_EQ(error_code(busy), "normalize_busy");
    EXPECT_EQ(error_message(busy), "too many in-flight sound candidate normalizations");
    EXPECT_EQ(busy["error"]["recoverable"], true);
    const json duplicate = h.answer(normalize("n4"));
    EXPECT_EQ(error_code(duplicate), "normalize_busy") << "four in flight: busy comes before the id check";

    // Six replies are due, two decodes and four normalisations. The refused requests were answered
    // at once and add nothing to this count.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h.completion()["ok"], true) << h.last_line;
    EXPECT_EQ(h.host.listening_jobs.size(), 0u);
    EXPECT_EQ(h.host.normalize_jobs.size(), 0u);
    // The ids refused earlier are used again on purpose. A refusal must leave no trace of its id,
    // or these requests would be taken for duplicates.
    h.send(listening("l3"));
    h.send(normalize("n5"));
    EXPECT_EQ(h.completion()["ok"], true);
    EXPECT_EQ(h.completion()["ok"], true);
}

TEST(SampleJobs, ReusedRequestIdsInFlightAreRefused) {
    test_support::TempDir tmp;
    HostHarness h;
    const std::string input = write_wav(tmp, "in.wav", 480, 48000);
    const json listening = {{"id", "same"},    {"type", "decode_listening_pcm"},      {"inputFilePath", input},
                            {"format", "wav"}, {"outputFilePath", tmp.file("o.f32")}, {"maxSeconds", 1}};
    h.send(listening);
    // One decode is in flight and two are allowed, so the limit does not apply and the check for a
    // repeated id is reached.
    const json again = h.answer(listening);
    EXPECT_EQ(error_code(again), "invalid_request");
    EXPECT_EQ(error_message(again), "listening request id already in flight");
    EXPECT_EQ(again["error"]["recoverable"], false);
    const json normalize = {{"id", "same"},
                            {"type", "normalize_sound_candidate"},
                            {"inputFilePath", input},
                            {"outputFilePath", tmp.file("o.wav")},
                            {"profileId", "orvo.generated-sample.v1"},
                            {"profileVersion", "1"}};
    // The same id is also in use by the listening decode, yet this first request is accepted: ids
    // have to be unique within one kind of job, not across both.
    h.send(normalize);
    const json twice = h.answer(normalize);
    EXPECT_EQ(error_message(twice), "normalize request id already in flight");
    // A repeated id is marked as not recoverable, unlike the busy answers in the previous test,
    // which are.
    EXPECT_EQ(twice["error"]["recoverable"], false);
    EXPECT_TRUE(h.apply_next());
    EXPECT_TRUE(h.apply_next());
}

TEST(SampleJobs, ShutdownCancelsAndJoinsEveryJobWithoutAnswering) {
    test_support::TempDir tmp;
    HostHarness h;
    // 1440000 frames at 48000 Hz are 30 seconds of stereo, as much as the listening jobs ask for.
    // The length gives the jobs enough work to be cancelled in the middle.
    const std::string input = write_wav(tmp, "long.wav", 1440000, 48000, 2);
    for (const char* id : {"n1", "n2"}) {
        h.send({{"id", id},
                {"type", "normalize_sound_candidate"},
                {"inputFilePath", input},
                {"outputFilePath", tmp.file(std::string(id) + ".wav")},
                {"profileId", "orvo.generated-sample.v1"},
                {"profileVersion", "1"}});
    }
    for (const char* id : {"l1", "l2"}) {
        h.send({{"id", id},
                {"type", "decode_listening_pcm"},
                {"inputFilePath", input},
                {"format", "wav"},
                {"outputFilePath", tmp.file(std::string(id) + ".f32")},
                {"maxSeconds", 30}});
    }
    sample_requests::cancel_and_join_jobs(h.host.sample_host());
    EXPECT_EQ(h.host.normalize_jobs.size(), 0u);
    EXPECT_EQ(h.host.listening_jobs.size(), 0u);
    // The jobs have been joined by now, so no wait is needed: a reply that was going to be written
    // would already be there.
    EXPECT_FALSE(h.reply(0ms).has_value()) << "no reply for a job ended this way";
    // A job stopped halfway must also remove the temporary file it was writing, so the whole
    // folder is searched for the extension.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path() << " left behind";
    }
}

TEST(ConcurrentDecodes, EachFailedOpenReportsItsOwnFault) {
    test_support::TempDir tmp;
    // Two files libsndfile refuses for different reasons.
    fixtures::write_bytes(tmp.file("zero.aiff"),
                          {'F', 'O', 'R', 'M', 0, 0, 0, 0x10, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M'});
    fixtures::write_bytes(tmp.file("text.aiff"), std::vector<unsigned char>(64, 'z'));
    // Takes the message of each file while no other decode runs. These are the reference texts for
    // the threads below.
    const auto expected_of = [&](const std::string& name) {
        auto r = sample_decode::decode_sample_file(tmp.file(name), "aiff");
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().message();
    };
    const std::string zero = expected_of("zero.aiff");
    const std::string text = expected_of("text.aiff");
    // If both files gave the same text, a message taken from the other file could not be noticed
    // and the test would prove nothing.
    ASSERT_NE(zero, text);
    // The library keeps the code of a failed open in one process-wide value;
    // enough opens at once make two failures meet between write and read.
    // Under ThreadSanitizer each decode is many times slower and the library
    // is not instrumented anyway: a few rounds keep the threads exercised.
#if defined(__SANITIZE_THREAD__)
    constexpr int ROUNDS = 100;
#else
    constexpr int ROUNDS = 1000;
#endif
    std::atomic<int> mismatches{0};
    const auto hammer = [&](const std::string& name, const std::string& expected) {
        for (int i = 0; i < ROUNDS; ++i) {
            auto r = sample_decode::decode_sample_file(tmp.file(name), "aiff");
            // An unexpected success counts as a mismatch too, and it is tested first because a
            // successful result has no error to read.
            if (r || r.error().message() != expected) mismatches.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    // Two threads per file make four in total, so failures of both kinds run against each other
    // from start to finish.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back(hammer, "zero.aiff", zero);
        threads.emplace_back(hammer, "text.aiff", text);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ConcurrentDecodes, ConversionsShareOneTablePerRatio) {
    // Both pairs reduce to 147/160, by 300 and by 600. The comparison is of shared pointers, so it
    // asks for the very same table and not for an equal one.
    EXPECT_EQ(sinc_resampler::kernel_tables_for(44100, 48000), sinc_resampler::kernel_tables_for(88200, 96000))
        << "one table per reduced ratio";
    // The opposite direction is 160/147, a different ratio, and needs its own table.
    EXPECT_NE(sinc_resampler::kernel_tables_for(44100, 48000), sinc_resampler::kernel_tables_for(48000, 44100));
    std::vector<float> ramp(5000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(0.003f * static_cast<float>(i));
    const auto input = sample_decode::DecodedSamplePcm::from_vecs(ramp, ramp, 1, 22050);
    // A conversion done alone gives the reference output. 22050 to 32000 reduces to 441/640, a
    // ratio not used above.
    const auto serial = sample_resample::resample_pcm_to_rate_cancellable(input, 32000, {});
    ASSERT_TRUE(serial);
    std::vector<std::thread> threads;
    std::atomic<int> differing{0};
    std::vector<std::shared_ptr<const sinc_resampler::KernelTables>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes its own element of a vector that was sized beforehand, so no lock
            // is needed, and the elements are read after the threads are joined.
            seen[static_cast<std::size_t>(t)] = sinc_resampler::kernel_tables_for(22050, 32000);
            auto out = sample_resample::resample_pcm_to_rate_cancellable(input, 32000, {});
            // The samples are compared for exact equality, without a tolerance. The same input and
            // table must give the same values whether or not other conversions run.
            if (!out || *out->left() != *serial->left()) differing.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(differing.load(), 0);
    // The vector keeps its pointers alive until here, so equal addresses mean one shared table and
    // not a freed one whose address was used again.
    for (const auto& tables : seen) EXPECT_EQ(tables, seen[0]);
}

}  // namespace

}  // namespace sample_jobs_concurrency_test
