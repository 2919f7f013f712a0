// Tracks that hold nothing cost the mix nothing, but nothing of that shows:
// a track that gains a source or effects after idling sounds exactly as a
// fresh one, and the published spectra follow the focus track although
// rows without data are not copied again.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine_runtime/diagnostics_snapshot.h"
#include "render_fixture.h"

namespace idle_track_mix_test {

namespace {

using namespace render_test;

std::string id(std::uint32_t track) { return std::to_string(track); }

// Ids run from 1 to count in a single unit, so the tests expect track t in diagnostics row t - 1.
// A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
void upsert_tracks(Engine& e, std::uint32_t count) {
    auto unit = e.runtime->begin_unit();
    for (std::uint32_t t = 1; t <= count; ++t)
        ASSERT_TRUE(unit.collect(js(R"({"type":"upsert_track","track":{"id":)" + id(t) + "}}")));
    ASSERT_TRUE(std::move(unit).submit());
}

// The list goes in as one unit, in the given order. A command that is refused ends the helper
// before submit is reached.
void send_all(Engine& e, const std::vector<std::string>& commands) {
    auto unit = e.runtime->begin_unit();
    for (const auto& c : commands) ASSERT_TRUE(unit.collect(js(c))) << c;
    ASSERT_TRUE(std::move(unit).submit());
}

// Each case is rendered by two new engines that differ only in how long track 20 stayed empty, 4
// or 12 blocks, and the two outputs must then match bit for bit.
TEST(IdleTracks, ATrackThatGainsASourceOrEffectsAfterIdlingSoundsAsAFreshOne) {
    const std::string source =
        R"({"type":"set_synthetic_source","trackId":20,"enabled":true,"gain":0.2,"frequencyHz":330})";
    const std::string distortion =
        R"({"type":"set_effect","trackId":20,"slot":0,"effect":{"kind":"distortion","enabled":true,"amount":0.6}})";
    // Two milliseconds are 96 frames at 48 kHz, so several echoes fall within the 1024 frames that
    // are compared.
    const std::string delay =
        R"({"type":"set_effect","trackId":20,"slot":1,"effect":{"kind":"delay","enabled":true,"timeSeconds":0.002,"feedback":0.5,"wet":0.4}})";
    const std::string reverb_send =
        R"({"type":"set_effect","trackId":20,"slot":2,"effect":{"kind":"reverb","enabled":true,"route":"send","sendLevel":0.4,"busId":0}})";
    struct Case {
        const char* name;
        std::vector<std::string> commands;
    };
    const Case cases[] = {{"source", {source}},
                          {"source through an insert", {source, distortion}},
                          {"source through inserts and a send", {source, distortion, delay, reverb_send}}};
    for (const Case& c : cases) {
        std::vector<float> outputs[2];
        for (int idled = 0; idled < 2; ++idled) {
            Engine e(config_at(48000.0, 256, 32, 4));
            upsert_tracks(e, 32);
            // Run 0 idles for 1024 frames and run 1 for 3072.
            const auto before = e.render_frames(256 * (idled != 0 ? 12 : 4));
            EXPECT_EQ(peak(before), 0.0f) << c.name;
            send_all(e, c.commands);
            outputs[idled] = e.render_frames(256 * 4);
            EXPECT_EQ(e.render_allocations, 0u);
            // Declared after the engine, the lock is released before the runtime that holds the
            // mutex goes away.
            std::lock_guard lock(e.runtime->track_diagnostics_lock);
            const auto& row = e.runtime->track_diagnostics[19];
            EXPECT_EQ(row.trackId, 20u);
            EXPECT_GT(row.peak, 0.0f) << c.name << ": the track's meter shows it";
        }
        const auto left = channel(outputs[1], 2, 0);
        EXPECT_LT(first_above(left, 1e-4f), 16u) << c.name << ": heard from the first block on";
        EXPECT_EQ(outputs[0].size(), outputs[1].size());
        // memcmp allows no tolerance: even 0.0 against -0.0 would count as a difference.
        EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(), outputs[0].size() * sizeof(float)), 0)
            << c.name << ": idling left no trace";
    }
}

// A single value that differs from the marker counts as a spectrum, so a row is empty only if the
// marker fills it completely.
bool has_spectrum(const engine_runtime::diagnostics_snapshot::TrackDiagnosticsSnapshot& d) {
    for (const auto& kind : d.effectSpectrumDb)
        for (float v : kind)
            if (v != engine_runtime::diagnostics_snapshot::NO_SPECTRUM_VALUE) return true;
    return false;
}

TEST(IdleTracks, PublishedSpectraFollowTheFocusTrack) {
    Engine e(config_at(48000.0, 256, 4, 2));
    upsert_tracks(e, 4);
    // Both tracks get the same source and spectrum effect, so only the focus can make their rows
    // differ.
    for (std::uint32_t t : {2u, 3u}) {
        send_all(e, {R"({"type":"set_synthetic_source","trackId":)" + id(t) +
                         R"(,"enabled":true,"gain":0.3,"frequencyHz":500})",
                     R"({"type":"set_effect","trackId":)" + id(t) +
                         R"(,"slot":0,"effect":{"kind":"spectrum","enabled":true}})"});
    }
    // Row r belongs to track r + 1. The flags are gathered under the lock and returned by value,
    // so the comparison runs without it.
    const auto hub_rows = [&e] {
        std::lock_guard lock(e.runtime->track_diagnostics_lock);
        std::vector<bool> rows;
        for (std::size_t r = 0; r < 4; ++r) rows.push_back(has_spectrum(e.runtime->track_diagnostics[r]));
        return rows;
    };
    e.render_frames(256 * 8);
    EXPECT_EQ(hub_rows(), (std::vector<bool>{false, false, false, false})) << "no focus, no spectra";
    // The sequence covers a first focus, a switch, no focus and a return. Focus 3 must give false,
    // false, true, false, so the row of track 2 has to be emptied again.
    for (std::uint32_t focus : {2u, 3u, 0u, 2u}) {
        e.runtime->diagnostics_focus_track.store(focus);
        e.render_frames(256 * 8);
        EXPECT_EQ(hub_rows(), (std::vector<bool>{false, focus == 2, focus == 3, false})) << "focus " << focus;
    }
    EXPECT_EQ(e.render_allocations, 0u);
}

}  // namespace

}  // namespace idle_track_mix_test
