#include "synth/voice.h"

namespace synth::voice {

SynthVoice idle_voice() noexcept { return SynthVoice{}; }

}  // namespace synth::voice
