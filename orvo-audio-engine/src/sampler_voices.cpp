#include "sampler_voices.h"
