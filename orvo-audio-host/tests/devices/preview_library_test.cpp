// "preview_load_file" and the preview library: parameter checks, the decode
// bound, the cache (hits, replacement, eviction by count and by bytes), loads
// in flight, a load overtaken by a later request for its id, and real loads
// through a loader thread and the host command channel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "alloc_guard.h"
#include "audio/preview_host.h"
#include "audio/preview_library.h"
#include "audio/preview_requests.h"
#include "host_command.h"
#include "process_harness.h"

namespace preview_library_test {

namespace {

namespace pl = preview_library;
using Json = nlohmann::json;
using sample_decode::DecodedSamplePcm;

// The size is always 10, even for the real files the loader tests write, which are larger and load
// all the same. Tests tell loads apart by id, path, format or modified time.
Json load_params(const std::string& id, const std::string& path = "/tmp/a.wav", const std::string& format = "wav",
                 double modified = 1.0) {
    return Json{
        {"previewId", id}, {"absolutePath", path}, {"format", format}, {"sizeBytes", 10}, {"modifiedMs", modified}};
}

// Goes through the real request parser, so the fields have the form a live request would give
// them. The result is dereferenced without a check, so `params` must be valid.
pl::LoadFields fields_of(const Json& params) { return *pl::parse_preview_load_request(params); }

// Mono PCM whose channel list is shared by every copy (it counts twice).
pl::SharedPcm mono_pcm(std::shared_ptr<const std::vector<float>> samples, std::uint32_t rate = 48000) {
    return std::make_shared<const DecodedSamplePcm>(
        DecodedSamplePcm::create(std::move(samples), nullptr, 1, rate, rate));
}

// Tests choose different frame counts so that they can tell later which PCM the library kept. Ten
// mono frames count as 10 x 2 x 4 = 80 bytes.
pl::SharedPcm small_pcm(std::size_t frames = 10) {
    return mono_pcm(std::make_shared<const std::vector<float>>(frames, 0.5f));
}

// A load of `params` started on the library and finished with `pcm`.
std::expected<Json, pl::LoadError> load(pl::PreviewLibrary& library, const Json& params, pl::SharedPcm pcm) {
    const auto ticket = library.begin_load(params["previewId"].get<std::string>());
    // An ASSERT cannot be used in a function that returns a value, so a refused ticket is recorded
    // as a failure and value_or(0) keeps the next line from dereferencing an empty result.
    EXPECT_TRUE(ticket.has_value());
    return library.complete_load({{"r", fields_of(params), ticket.value_or(0)}, std::move(pcm)});
}

// Lists the ids in the library's own order, most recently used first. It reads entries() and not
// get(), because get() counts as use and would change the order under test.
std::vector<std::string> ids(const pl::PreviewLibrary& library) {
    std::vector<std::string> out;
    for (const auto& e : library.entries()) out.push_back(e.fields.preview_id);
    return out;
}

// ---- request checks ----

TEST(PreviewLoadRequest, RefusesBadFieldsWithTheFirstFailure) {
    struct Case {
        const char* what;
        Json params;
        const char* code;
        const char* message;
    };
    // One byte over the longest id accepted, which is 128 bytes and is covered in the next test.
    const std::string long_id(129, 'a');
    auto with = [](const char* key, Json value) {
        Json p = load_params("p");
        p[key] = std::move(value);
        return p;
    };
    auto without = [](const char* key) {
        Json p = load_params("p");
        p.erase(key);
        return p;
    };
    // Missing, mistyped and malformed values have separate rows because an id of the wrong type
    // and an id with bad content get different texts. The path with a NUL is built with an
    // explicit length of 4, otherwise the string would end at the NUL and pass as "/a". The last
    // row has a bad id and a bad path and must report the id.
    const std::vector<Case> cases = {
        {"no previewId", without("previewId"), "invalid_request", "previewId must be a string"},
        {"a numeric previewId", with("previewId", 7), "invalid_request", "previewId must be a string"},
        {"a 129-byte previewId", with("previewId", long_id), "invalid_request", "previewId is malformed"},
        {"an empty previewId", with("previewId", ""), "invalid_request", "previewId is malformed"},
        {"a full stop in the id", with("previewId", "a.b"), "invalid_request", "previewId is malformed"},
        {"a relative path", with("absolutePath", "a.wav"), "invalid_request", "absolutePath must be an absolute path"},
        {"an empty path", with("absolutePath", ""), "invalid_request", "absolutePath must be an absolute path"},
        {"a NUL in the path", with("absolutePath", std::string("/a\0b", 4)), "invalid_request",
         "absolutePath must be an absolute path"},
        {"no format", without("format"), "invalid_request", "format must be a string"},
        {"an m4a format", with("format", "m4a"), "unsupported_format", "preview format is not supported"},
        {"a negative size", with("sizeBytes", -1), "invalid_request", "sizeBytes must be a non-negative integer"},
        {"a fractional size", with("sizeBytes", 1.5), "invalid_request", "sizeBytes must be a non-negative integer"},
        {"no modifiedMs", without("modifiedMs"), "invalid_request", "modifiedMs must be a finite number"},
        {"a text modifiedMs", with("modifiedMs", "1"), "invalid_request", "modifiedMs must be a finite number"},
        {"the id is checked before the path", Json{{"previewId", 1}, {"absolutePath", "x"}}, "invalid_request",
         "previewId must be a string"},
    };
    for (const auto& c : cases) {
        const auto parsed = pl::parse_preview_load_request(c.params);
        ASSERT_FALSE(parsed.has_value()) << c.what;
        EXPECT_EQ(parsed.error(), (pl::LoadError{c.code, c.message})) << c.what;
    }
}

TEST(PreviewLoadRequest, AcceptsCapitalFormatsFractionalTimesAndHyphenFirstIds) {
    Json params = load_params("-a_Z9", "/x/y.WAV", "WAV", 1.5);
    // This replaces the id given above, so the parse sees a 128-byte id, the longest allowed. The
    // leading hyphen is checked separately at the end through parse_preview_id.
    params["previewId"] = std::string(128, 'b');
    const auto parsed = pl::parse_preview_load_request(params);
    ASSERT_TRUE(parsed.has_value());
    // The format was sent as "WAV" and comes back in lower case, so the spelling of a request does
    // not reach the stored fields.
    EXPECT_EQ(parsed->format, "wav");
    EXPECT_EQ(parsed->modified_ms, 1.5);
    EXPECT_EQ(parsed->size_bytes, 10u);
    const Json hyphen_first("-begins-with-hyphen");
    EXPECT_TRUE(pl::parse_preview_id(&hyphen_first).has_value());
}

TEST(PreviewLoadRequest, TheDecodeBoundIsTenMinutesUpToTwoToTheTwentyFifth) {
    // The rates 55924 and 55925 lie on either side of the point where the cap takes over. Ten
    // minutes at 55924 Hz is 33,554,400 frames, 32 short of 2^25 = 33,554,432, while at 55925 Hz
    // it is 33,555,000 and gets cut to the cap.
    for (const std::uint32_t rate : {8000u, 44100u, 48000u, 55924u, 55925u, 96000u, 192000u}) {
        const std::uint64_t ten_minutes = 600ull * rate;
        EXPECT_EQ(pl::preview_max_frames(rate), std::min<std::uint64_t>(ten_minutes, 1ull << 25)) << rate;
    }
    EXPECT_LT(pl::preview_max_frames(55924), 1ull << 25);
    EXPECT_EQ(pl::preview_max_frames(55925), 1ull << 25);
}

TEST(PreviewLoadRequest, DecoderFailuresMapToTheirOwnCodesAndTexts) {
    using sample_decode::SampleDecodeError;
    using sample_decode::SampleDecodeErrorCode;
    EXPECT_EQ(pl::map_decode_error(SampleDecodeError(SampleDecodeErrorCode::TooLarge, "x")),
              (pl::LoadError{"too_large", "preview file exceeds the decode limit"}));
    EXPECT_EQ(pl::map_decode_error(SampleDecodeError(SampleDecodeErrorCode::UnsupportedFormat, "x")),
              (pl::LoadError{"unsupported_format", "preview format is not supported"}));
    // The decoder's own text must not reach the reply: whatever the failure said, the client sees
    // the fixed message.
    EXPECT_EQ(pl::map_decode_error(SampleDecodeError::failed("private detail")),
              (pl::LoadError{"undecodable", "preview file could not be decoded"}));
}

// ---- the library ----

TEST(PreviewLibrary, AnIdenticalLoadIsACacheHitThatMovesToTheFront) {
    pl::PreviewLibrary library;
    ASSERT_TRUE(load(library, load_params("a"), small_pcm()).has_value());
    ASSERT_TRUE(load(library, load_params("b"), small_pcm()).has_value());
    EXPECT_EQ(ids(library), (std::vector<std::string>{"b", "a"}));
    // A hit is also a use: the lookup alone moves "a" ahead of "b", without any new load.
    EXPECT_NE(library.find_cached(fields_of(load_params("a"))), nullptr);
    EXPECT_EQ(ids(library), (std::vector<std::string>{"a", "b"}));
    // Any differing field misses.
    EXPECT_EQ(library.find_cached(fields_of(load_params("a", "/tmp/a.wav", "wav", 2.0))), nullptr);
    EXPECT_EQ(library.find_cached(fields_of(load_params("a", "/tmp/b.wav"))), nullptr);
    EXPECT_EQ(library.find_cached(fields_of(load_params("a", "/tmp/a.wav", "flac"))), nullptr);
}

TEST(PreviewLibrary, AReloadOfAnIdReplacesItsEntry) {
    pl::PreviewLibrary library;
    ASSERT_TRUE(load(library, load_params("a"), small_pcm(10)).has_value());
    // Same id and path but a newer modified time, so the request describes a changed file. The new
    // PCM takes the place of the old one, and the entry count stays at one. The 20 frames show
    // that the PCM was replaced along with the fields.
    const auto payload = load(library, load_params("a", "/tmp/a.wav", "wav", 2.0), small_pcm(20));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ((*payload)["cached"], false);
    ASSERT_EQ(library.entries().size(), 1u);
    EXPECT_EQ(library.entries().front().fields.modified_ms, 2.0);
    EXPECT_EQ(library.get("a")->frames(), 20u);
}

TEST(PreviewLibrary, ANinthPreviewEvictsTheLeastRecentlyUsedAndAStartCountsAsUse) {
    pl::PreviewLibrary library;
    // Loading p0 to p7 fills the library to its limit with p0 at the back, the next to go.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(load(library, load_params("p" + std::to_string(i)), small_pcm()).has_value());
    ASSERT_NE(library.get("p0"), nullptr);  // p0 is now the most recent; p1 the least
    ASSERT_TRUE(load(library, load_params("p8"), small_pcm()).has_value());
    EXPECT_EQ(library.entries().size(), pl::MAX_ENTRIES);
    // get() answers null for an id that is not held. p1 had become the oldest once p0 was used, so
    // p8 pushed it out.
    EXPECT_EQ(library.get("p1"), nullptr);
    EXPECT_NE(library.get("p0"), nullptr);
}

TEST(PreviewLibrary, EntriesAreEvictedOnceTheirDecodedBytesExceedTheBound) {
    // 2^25 mono frames count 2 x 2^25 x 4 bytes = 256 MiB; two fill the bound exactly.
    const auto shared = std::make_shared<const std::vector<float>>(std::size_t{1} << 25, 0.0f);
    pl::PreviewLibrary library;
    // Both entries use the same sample list, so the test allocates 128 MiB while the library
    // counts 256 MiB for each. The bound is on the counted size, not on the memory really shared
    // between entries.
    ASSERT_TRUE(load(library, load_params("a"), mono_pcm(shared)).has_value());
    ASSERT_TRUE(load(library, load_params("b"), mono_pcm(shared)).has_value());
    EXPECT_EQ(library.total_decoded_bytes(), pl::MAX_DECODED_BYTES);
    EXPECT_EQ(library.entries().size(), 2u) << "exactly the bound is kept";
    // The 80 bytes of this small PCM take the total over the bound. The oldest entry, "a", is
    // dropped, which already brings the total back under it, so "b" stays.
    ASSERT_TRUE(load(library, load_params("c"), small_pcm()).has_value());
    EXPECT_EQ(ids(library), (std::vector<std::string>{"c", "b"}));
}

TEST(PreviewLibrary, AFailedLoadLeavesTheLibraryAndFreesItsSlot) {
    pl::PreviewLibrary library;
    ASSERT_TRUE(load(library, load_params("a"), small_pcm()).has_value());
    const auto ticket = library.begin_load("a");
    // The failed request has a different modified time, so it is a real reload of "a" and not a
    // hit. The entry loaded before must survive it, and the ticket's slot has to be given back
    // although there is no PCM to store.
    const auto failed = library.complete_load({{"r", fields_of(load_params("a", "/tmp/a.wav", "wav", 9.0)), *ticket},
                                               std::unexpected(pl::LoadError{"undecodable", "m"})});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "undecodable");
    EXPECT_EQ(library.entries().size(), 1u);
    EXPECT_EQ(library.loads_in_flight(), 0u);
}

TEST(PreviewLibrary, AtMostTwoLoadsAreInFlight) {
    pl::PreviewLibrary library;
    const auto first = library.begin_load("a");
    const auto second = library.begin_load("b");
    ASSERT_TRUE(first && second);
    // The limit counts tickets handed out and not yet completed. Each begin_load must therefore be
    // matched by a complete_load, on failure too, or the slot stays taken.
    EXPECT_FALSE(library.begin_load("c").has_value());
    (void)library.complete_load({{"r", fields_of(load_params("a")), *first}, small_pcm()});
    EXPECT_TRUE(library.begin_load("c").has_value());
}

TEST(PreviewLibrary, TheLoadStartedLastWinsWhateverTheOrderTheyFinish) {
    pl::PreviewLibrary library;
    // Both tickets are for the same id and take both slots. The newer one finishes first with 2
    // frames. The older one then finishes with 3 frames and gets a normal reply, but its PCM is
    // not stored, so the order of the tickets decides and not the order of arrival.
    const auto older = library.begin_load("x");
    const auto newer = library.begin_load("x");
    ASSERT_TRUE(
        library.complete_load({{"n", fields_of(load_params("x", "/new.wav")), *newer}, small_pcm(2)}).has_value());
    const auto late = library.complete_load({{"o", fields_of(load_params("x", "/old.wav")), *older}, small_pcm(3)});
    ASSERT_TRUE(late.has_value()) << "the older file did decode";
    EXPECT_EQ(library.get("x")->frames(), 2u);
    EXPECT_EQ(library.entries().front().fields.absolute_path, "/new.wav");
    EXPECT_EQ(library.loads_in_flight(), 0u);
}

// A load still decoding when a later request for its id comes is answered
// with its own file but not kept, whatever the later request was and however
// it ended: the id holds what the later request left. Here "x" holds
// /short.wav when /long.wav starts loading.
TEST(PreviewLibrary, ALaterRequestForTheIdWinsOverALoadStillDecoding) {
    struct Case {
        std::string name;
        std::function<void(pl::PreviewLibrary&)> later;
        std::optional<std::string> holds;  // x's file once the long load has ended
    };
    // Builds a step that starts and completes one more load of "x". The inner lambda captures by
    // copy because it runs after this call has returned, when the parameters are gone. An ASSERT
    // that fails inside it leaves just the lambda, not the whole test.
    const auto later_load = [](const std::string& path, std::expected<pl::SharedPcm, pl::LoadError> result) {
        return [=](pl::PreviewLibrary& library) {
            const auto ticket = library.begin_load("x");
            ASSERT_TRUE(ticket.has_value());
            (void)library.complete_load({{"later", fields_of(load_params("x", path)), *ticket}, result});
        };
    };
    // The steps cover a cache hit, a successful decode, a failed decode and a decode whose entry
    // is later evicted. The long load keeps one of the two slots throughout, and the steps
    // complete each of their own loads before starting the next, so they never need more than the
    // other slot.
    const std::vector<Case> cases = {
        {"answered from the library",
         [](pl::PreviewLibrary& library) {
             ASSERT_NE(library.find_cached(fields_of(load_params("x", "/short.wav"))), nullptr);
         },
         "/short.wav"},
        {"decoded first", later_load("/other.wav", small_pcm(3)), "/other.wav"},
        {"undecodable", later_load("/junk.wav", std::unexpected(pl::LoadError{"undecodable", "m"})), "/short.wav"},
        {"decoded, then evicted by eight others",
         [&](pl::PreviewLibrary& library) {
             // After this load, eight more entries push "x" out of the library. The long load must
             // still not be kept, so looking at the entry now held for "x" is not enough to tell
             // that a later request came.
             later_load("/other.wav", small_pcm(3))(library);
             for (int i = 0; i < 8; ++i)
                 ASSERT_TRUE(load(library, load_params("p" + std::to_string(i)), small_pcm()).has_value());
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pl::PreviewLibrary library;
        ASSERT_TRUE(load(library, load_params("x", "/short.wav"), small_pcm(2)).has_value());
        const auto long_load = library.begin_load("x");
        ASSERT_TRUE(long_load.has_value());
        c.later(library);
        // The long load completes last, after the later request has been dealt with. Its reply has
        // to describe its own 5 frames even though the library does not keep them.
        const auto reply =
            library.complete_load({{"long", fields_of(load_params("x", "/long.wav")), *long_load}, small_pcm(5)});
        ASSERT_TRUE(reply.has_value()) << "the long file did decode";
        EXPECT_EQ((*reply)["frameCount"], 5);
        const auto held = std::find_if(library.entries().begin(), library.entries().end(),
                                       [](const pl::PreviewEntry& e) { return e.fields.preview_id == "x"; });
        // An empty value stands for "x" not being held at all, which is what the eviction row
        // expects.
        const std::optional<std::string> holds =
            held == library.entries().end() ? std::nullopt : std::optional(held->fields.absolute_path);
        EXPECT_EQ(holds, c.holds);
        EXPECT_EQ(library.loads_in_flight(), 0u);
    }
}

TEST(PreviewLibrary, ThePayloadDescribesTheDecodedPcm) {
    // 22050 frames at 44100 Hz last 0.5 seconds. The two channel lists have one float per frame
    // each, so the decoded size below is 2 x 22050 x 4 = 176,400 bytes.
    const auto pcm = std::make_shared<const DecodedSamplePcm>(
        DecodedSamplePcm::from_vecs(std::vector<float>(22050), std::vector<float>(22050), 2, 44100));
    const Json payload = pl::preview_loaded_payload("id", *pcm, true);
    // Comparing the dumped text also catches a field that was added or changed its type. The keys
    // appear in alphabetical order because nlohmann::json sorts object keys by default.
    EXPECT_EQ(
        payload.dump(),
        R"({"cached":true,"channels":2,"durationSeconds":0.5,"frameCount":22050,"previewId":"id","sampleRate":44100})");
    EXPECT_EQ(pl::decoded_bytes(*pcm), 2u * 22050 * 4);
}

// ---- loads through a loader thread ----

// Writes a 16-bit WAV of `frames` frames with libsndfile.
void write_wav(const std::string& path, std::size_t frames, int rate = 44100, int channels = 2) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed ASSERT returns from this helper alone. The calling test goes on and will fail later
    // for want of the file.
    ASSERT_NE(file, nullptr);
    // The samples are interleaved, so the buffer holds frames x channels floats, whereas
    // sf_writef_float is given the number of frames.
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

// Stands in for the host loop with a real channel and real loader threads. A test calls request(),
// and if that gives no reply yet, calls finish() once to take one result from the channel and
// apply it to the library. Both run on the test's thread, so the library changes there and not on
// the loader.
struct Loop {
    std::pair<host::CommandSender, host::CommandReceiver> channel = host::command_channel();
    preview_host::PreviewHost previews{std::make_shared<preview_control::PreviewShared>()};

    // An empty optional means the load was started and its reply will follow. A value is an answer
    // given at once, either a cached payload or an error, so callers check the two levels
    // separately.
    std::optional<preview_requests::Reply> request(const Json& params) {
        return preview_requests::load_file(previews, "req", params,
                                           host::send_to_loop<preview_library::PreviewLoaded>(channel.first));
    }
    // The loader's result, applied as the host loop does.
    preview_requests::Reply finish() {
        // The wait is bounded so that a loader that never answers shows up as a failed test and
        // not as a hang.
        auto next = channel.second.recv_timeout(std::chrono::seconds(10));
        EXPECT_EQ(next.status, host::CommandReceiver::Status::Received);
        auto& loaded = std::get<host::HostCommand::PreviewLoaded>(next.command->value);
        EXPECT_EQ(loaded.job.request_id, "req");
        // The decoded PCM is moved out of the command and into the library, so `loaded` must not
        // be used after this.
        return preview_requests::finish_load(previews, std::move(loaded));
    }
};

TEST(PreviewLoading, AFileIsDecodedOnALoaderThreadAndThenServedFromTheCache) {
    test_support::TempDir dir;
    write_wav(dir.file("tone.wav"), 4410);
    Loop loop;
    Json params = load_params("tone", dir.file("tone.wav"));
    EXPECT_FALSE(loop.request(params).has_value()) << "the reply comes later";
    const auto reply = loop.finish();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(
        reply->dump(),
        R"({"cached":false,"channels":2,"durationSeconds":0.1,"frameCount":4410,"previewId":"tone","sampleRate":44100})");
    // The same parameters again match the stored fields, so the answer comes at once and nothing
    // is sent through the channel. Calling finish() here would wait in vain.
    const auto again = loop.request(params);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((**again)["cached"], true);
    EXPECT_NE(loop.previews.library.get("tone"), nullptr);
}

// A short file loaded, then a long one decoding and the short one again,
// answered from the library: once the long decode ends, the preview is still
// the short file, the one asked for last.
TEST(PreviewLoading, AFileAnsweredFromTheLibraryWinsOverALoadStillDecoding) {
    test_support::TempDir dir;
    write_wav(dir.file("short.wav"), 441);
    write_wav(dir.file("long.wav"), 44100);
    Loop loop;
    const Json short_file = load_params("x", dir.file("short.wav"));
    EXPECT_FALSE(loop.request(short_file).has_value());
    ASSERT_TRUE(loop.finish().has_value());
    // The long file's result waits in the channel until the loop takes it.
    EXPECT_FALSE(loop.request(load_params("x", dir.file("long.wav"))).has_value());
    // This request arrives while the long load still holds its ticket, and it is answered without
    // a ticket of its own. The hit must nevertheless count as the latest request for "x".
    const auto again = loop.request(short_file);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((**again)["cached"], true);
    // The client still gets the long file's own details, 44100 frames, while the library goes on
    // holding the 441 frames of the short one.
    const auto late = loop.finish();
    ASSERT_TRUE(late.has_value()) << late.error().message;
    EXPECT_EQ((*late)["frameCount"], 44100);
    ASSERT_NE(loop.previews.library.get("x"), nullptr);
    EXPECT_EQ(loop.previews.library.get("x")->frames(), 441u);
}

TEST(PreviewLoading, UnreadableFilesFailOnTheirThreadAndAFifoFailsFast) {
    test_support::TempDir dir;
    // Nobody opens the other end of this pipe, so an ordinary blocking open for reading would wait
    // for a writer. The loader has to give up on it well within the ten seconds finish() allows.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    {
        std::FILE* f = std::fopen(dir.file("junk.wav").c_str(), "wb");
        std::fputs("not a wave file at all", f);
        std::fclose(f);
    }
    for (const char* name : {"fifo", "missing.wav", "junk.wav"}) {
        Loop loop;
        // The request is accepted even for a missing file: problems with the file itself are found
        // on the loader thread and arrive as a result, not as an immediate error.
        EXPECT_FALSE(loop.request(load_params("p", dir.file(name))).has_value()) << name;
        const auto reply = loop.finish();
        ASSERT_FALSE(reply.has_value()) << name;
        EXPECT_EQ(reply.error().code, "undecodable") << name;
        EXPECT_EQ(reply.error().message, "preview file could not be decoded") << name;
        EXPECT_TRUE(reply.error().recoverable);
        EXPECT_TRUE(loop.previews.library.entries().empty());
    }
}

TEST(PreviewLoading, AFileLongerThanTenMinutesIsTooLarge) {
    test_support::TempDir dir;
    // At 8 kHz the bound is 600 s = 4,800,000 frames.
    write_wav(dir.file("long.wav"), pl::preview_max_frames(8000) + 1, 8000, 1);
    Loop loop;
    EXPECT_FALSE(loop.request(load_params("long", dir.file("long.wav"))).has_value());
    const auto reply = loop.finish();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, "too_large");
    EXPECT_EQ(reply.error().message, "preview file exceeds the decode limit");
}

TEST(PreviewLoading, AFailedDecodeAllocationIsAnsweredAndFreesTheSlot) {
    test_support::TempDir dir;
    // Two lists of a million samples: 4 MB each.
    write_wav(dir.file("big.wav"), 1000000);
    Loop loop;
    {
        // The file is written before the guard exists, because write_wav needs an 8 MB buffer
        // itself. The guard has to live until finish() has the result: the decode runs on another
        // thread, and lifting the guard sooner could let it succeed.
        test_support::FailAllocations fail(1 << 20);
        EXPECT_FALSE(loop.request(load_params("big", dir.file("big.wav"))).has_value());
        const auto reply = loop.finish();
        // Without this check the test could pass on a failure that had nothing to do with memory.
        EXPECT_GT(fail.refused(), 0u);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().code, "undecodable");
        EXPECT_EQ(reply.error().message, "preview file could not be decoded");
        EXPECT_TRUE(reply.error().recoverable);
    }
    // A load that ran out of memory has to give its slot back like any other, otherwise two such
    // failures would block loading for good.
    EXPECT_EQ(loop.previews.library.loads_in_flight(), 0u);
    EXPECT_TRUE(loop.previews.library.entries().empty());
    // With memory back the same load goes through.
    EXPECT_FALSE(loop.request(load_params("big", dir.file("big.wav"))).has_value());
    const auto reply = loop.finish();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ((*reply)["frameCount"], 1000000);
}

TEST(PreviewLoading, AThirdLoadInFlightIsBusyAndNoChannelMeansNoLoading) {
    test_support::TempDir dir;
    write_wav(dir.file("a.wav"), 100);
    Loop loop;
    EXPECT_FALSE(loop.request(load_params("a", dir.file("a.wav"))).has_value());
    EXPECT_FALSE(loop.request(load_params("b", dir.file("a.wav"))).has_value());
    // The third request must be refused even if both decodes are already done, because a slot is
    // held until finish() applies the result and not just until the loader ends. That makes the
    // outcome independent of how fast the threads run.
    const auto busy = loop.request(load_params("c", dir.file("a.wav")));
    ASSERT_TRUE(busy.has_value() && !busy->has_value());
    EXPECT_EQ(busy->error().code, "preview_busy");
    EXPECT_EQ(busy->error().message, "too many preview loads are in flight");
    (void)loop.finish();
    EXPECT_FALSE(loop.request(load_params("c", dir.file("a.wav"))).has_value()) << "a slot came free";
    (void)loop.finish();
    (void)loop.finish();

    // Three loads were started and three results taken, so no slot is in use and the refusal
    // cannot be the busy one. With no sender there is no way to deliver a result, so the request
    // is answered at once.
    const auto unavailable = preview_requests::load_file(loop.previews, "r", load_params("a"), std::nullopt);
    ASSERT_TRUE(unavailable.has_value() && !unavailable->has_value());
    EXPECT_EQ(unavailable->error().code, "channel_unavailable");
    EXPECT_EQ(unavailable->error().message, "preview loading needs the host command loop");
}

}  // namespace

}  // namespace preview_library_test
