// Frozen copy of the 2x stages as they were before their rework, kept for
// the equivalence tests.
#include "dsp/oversample.h"
#include "effects_reference.h"

#include <algorithm>

namespace reference::oversample {
using ::dsp::oversample::HISTORY_FLOATS;

void upsample_2x(std::span<const float> in, std::span<float> out, std::span<float, HISTORY_FLOATS> history,
                 std::size_t count) noexcept {
    count = std::min({count, in.size(), out.size() / 2});
    if (count == 0) return;
    // x[k-3], x[k-2], x[k-1] carried in registers; the history's odd entries are
    // the stuffed zeros.
    float xm3 = history[4];
    float xm2 = history[2];
    float xm1 = history[0];
    for (std::size_t k = 0; k < count; ++k) {
        const float x = in[k];
        out[2 * k] = xm2;
        out[2 * k + 1] = 0.5625f * (xm2 + xm1) - 0.0625f * (xm3 + x);
        xm3 = xm2;
        xm2 = xm1;
        xm1 = x;
    }
    // After the block: x[n-1], x[n-2], x[n-3] are xm1, xm2, xm3; x[n-4] is the
    // one before them (from the block, or the old history for short blocks).
    const float xm4 = count >= 4 ? in[count - 4] : (count == 3 ? history[0] : (count == 2 ? history[2] : history[4]));
    history[0] = xm1;
    history[1] = 0.0f;
    history[2] = xm2;
    history[3] = 0.0f;
    history[4] = xm3;
    history[5] = 0.0f;
    history[6] = xm4;
}

void downsample_2x(std::span<const float> in, std::span<float> out, std::span<float, HISTORY_FLOATS> history,
                   std::size_t count) noexcept {
    count = std::min({count, in.size() / 2, out.size()});
    if (count == 0) return;
    // x[j] for j < 0 comes from the history: x[-1] = history[0] ... x[-7] = history[6].
    float ext[HISTORY_FLOATS + 2 * 256];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t part = std::min<std::size_t>(count - done, 256);
        for (std::size_t j = 0; j < HISTORY_FLOATS; ++j) ext[j] = history[HISTORY_FLOATS - 1 - j];
        const float* src = in.data() + 2 * done;
        std::copy(src, src + 2 * part, ext + HISTORY_FLOATS);
        // ext[j + 7] is x[j].
        for (std::size_t i = 0; i < part; ++i) {
            const float* x = ext + HISTORY_FLOATS + 2 * i;  // x[2i]
            out[done + i] = 0.5f * x[-2] + 0.28125f * (x[-1] + x[-3]) - 0.03125f * (x[1] + x[-5]);
        }
        const float* tail = ext + HISTORY_FLOATS + 2 * part;
        for (std::size_t j = 0; j < HISTORY_FLOATS; ++j) history[j] = tail[-1 - static_cast<std::ptrdiff_t>(j)];
        done += part;
    }
}

}  // namespace reference::oversample
