#include "dsp/oversample.h"

#include <algorithm>

namespace dsp::oversample {

void upsample_2x(std::span<const float> in, std::span<float> out, std::span<float, HISTORY_FLOATS> history,
                 std::size_t count) noexcept {
    count = std::min({count, in.size(), out.size() / 2});
    if (count == 0) return;
    // The input behind its three predecessors from the history (whose odd
    // entries are the stuffed zeros): ext[k + 3] is x[k], ext[0..2] are
    // x[-3], x[-2], x[-1]. Both outputs of an input then come from ext alone,
    // a loop the compiler vectorises.
    constexpr std::size_t PART = 512;
    float ext[3 + PART];
    float xm3 = history[4];
    float xm2 = history[2];
    float xm1 = history[0];
    for (std::size_t done = 0; done < count; done += PART) {
        const std::size_t part = std::min(count - done, PART);
        ext[0] = xm3;
        ext[1] = xm2;
        ext[2] = xm1;
        std::copy_n(in.data() + done, part, ext + 3);
        float* o = out.data() + 2 * done;
        for (std::size_t k = 0; k < part; ++k) {
            o[2 * k] = ext[k + 1];
            o[2 * k + 1] = 0.5625f * (ext[k + 1] + ext[k + 2]) - 0.0625f * (ext[k] + ext[k + 3]);
        }
        xm3 = ext[part];
        xm2 = ext[part + 1];
        xm1 = ext[part + 2];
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

}  // namespace dsp::oversample
