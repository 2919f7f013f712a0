/*
 * Fails the build if the snap distance is not above zero.
 */
#include "dsp/param_smoother.h"

namespace dsp::param_smoother {
static_assert(SNAP > 0.0f);
}  // namespace dsp::param_smoother
