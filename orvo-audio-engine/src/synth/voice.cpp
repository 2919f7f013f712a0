/*
 * Produces idle voices, either as a fresh value or by copying the bytes of one constant idle voice
 * over a slot.
 */
#include "synth/voice.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace synth::voice {
namespace {

// Built before main, so the render thread never runs a first-use guard.
const SynthVoice IDLE_VOICE{};

}  // namespace

SynthVoice idle_voice() noexcept { return SynthVoice{}; }

void reset_to_idle(SynthVoice& v) noexcept {
    static_assert(std::is_standard_layout_v<SynthVoice> && std::is_trivially_copyable_v<SynthVoice>,
                  "the voice is reset by its bytes");
    // The two copies cover what lies before routes and everything from route_count on, so a field
    // declared between those two would keep its old value after a reset.
    constexpr std::size_t ROUTES_AT = offsetof(SynthVoice, routes);
    constexpr std::size_t AFTER_ROUTES = offsetof(SynthVoice, route_count);
    auto* to = reinterpret_cast<unsigned char*>(&v);
    const auto* from = reinterpret_cast<const unsigned char*>(&IDLE_VOICE);
    std::memcpy(to, from, ROUTES_AT);
    std::memcpy(to + AFTER_ROUTES, from + AFTER_ROUTES, sizeof(SynthVoice) - AFTER_ROUTES);
}

}  // namespace synth::voice
