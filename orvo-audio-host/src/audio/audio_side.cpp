#include "audio/audio_side.h"
