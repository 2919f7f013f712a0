#pragma once
// The engine configuration a test sends with "configure" (or an offline
// request), written with named fields: `{.block_size = 256, .max_voices = 8}`.
// Unnamed fields keep a small engine: ABI 4, 48 kHz, 128-frame blocks, 4
// tracks, 2 buses, 2 effects per track, 16 voices, no synth voice limit.
// Threads: pure, any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

struct EngineSetup {
    std::uint32_t version = 4;
    double sample_rate = 48000.0;    // Hz
    std::uint32_t block_size = 128;  // frames
    std::uint32_t max_tracks = 4;
    std::uint32_t max_buses = 2;
    std::uint32_t max_effects_per_track = 2;
    std::uint32_t max_voices = 16;
    std::optional<std::uint32_t> max_synth_voices = std::nullopt;

    // The "config" object as the sidecar reads it.
    nlohmann::json json() const {
        nlohmann::json config = {{"version", version},      {"sampleRate", sample_rate},
                                 {"blockSize", block_size}, {"maxTracks", max_tracks},
                                 {"maxBuses", max_buses},   {"maxEffectsPerTrack", max_effects_per_track},
                                 {"maxVoices", max_voices}};
        if (max_synth_voices) config["maxSynthVoices"] = *max_synth_voices;
        return config;
    }
};

// A whole "configure" request, as a value and as its line.
inline nlohmann::json configure_request(const std::string& id, const EngineSetup& setup = {}) {
    return {{"id", id}, {"type", "configure"}, {"config", setup.json()}};
}
inline std::string configure_line(const std::string& id, const EngineSetup& setup = {}) {
    return configure_request(id, setup).dump();
}

// A "render_offline" setup batch that sounds: track 1 with a 440 Hz synthetic
// source at half gain, and the transport playing from 0.
inline nlohmann::json sounding_setup_batch() {
    return {
        {"version", 4},
        {"sequence", 1},
        {"commands",
         {{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
          {{"type", "set_synthetic_source"}, {"trackId", 1}, {"enabled", true}, {"gain", 0.5}, {"frequencyHz", 440}},
          {{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0}}}}};
}

}  // namespace test_support
