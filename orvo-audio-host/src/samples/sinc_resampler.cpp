#include "samples/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "numeric.h"

namespace sinc_resampler {
namespace {

constexpr std::size_t HALF = TAPS / 2;
// Kernels of at most this many distinct positions are precomputed (1 MiB).
constexpr std::uint64_t MAX_CACHED_PHASES = 1024;

// 4-term Blackman-Harris, squared, over t in [-HALF, HALF]. The higher
// cosines come from the first by the Chebyshev recurrence.
double window(double t) {
    constexpr double A0 = 0.35875, A1 = 0.48829, A2 = 0.14128, A3 = 0.01168;
    const double u = (t + static_cast<double>(HALF)) / static_cast<double>(TAPS);
    const double c1 = std::cos(numeric::TWO_PI_D * u);
    const double c2 = 2.0 * c1 * c1 - 1.0;
    const double c3 = 2.0 * c1 * c2 - c1;
    const double w = A0 - A1 * c1 + A2 * c2 - A3 * c3;
    return w * w;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Row p: tap j weighs input frame ip - (HALF - 1) + j for an output at
// ip + p / PHASES, i.e. at distance t = p / PHASES + (HALF - 1) - j. Every t
// is a multiple of 1 / PHASES and the kernel is even, so it is evaluated once
// per |t| on that grid and the rows read from there.
std::vector<float> build_table(double cutoff) {
    const std::size_t grid = HALF * PHASES;
    std::vector<double> kernel(grid + 1);
    for (std::size_t m = 0; m <= grid; ++m) {
        const double t = static_cast<double>(m) / static_cast<double>(PHASES);
        kernel[m] = cutoff * sinc(cutoff * t) * window(t);
    }
    std::vector<float> table((PHASES + 1) * TAPS);
    std::vector<double> row(TAPS);
    for (std::size_t p = 0; p <= PHASES; ++p) {
        double sum = 0.0;
        for (std::size_t j = 0; j < TAPS; ++j) {
            const auto m = static_cast<std::ptrdiff_t>(p) +
                           static_cast<std::ptrdiff_t>(PHASES) *
                               (static_cast<std::ptrdiff_t>(HALF) - 1 - static_cast<std::ptrdiff_t>(j));
            row[j] = kernel[static_cast<std::size_t>(m < 0 ? -m : m)];
            sum += row[j];
        }
        for (std::size_t j = 0; j < TAPS; ++j) table[p * TAPS + j] = static_cast<float>(row[j] / sum);
    }
    return table;
}

// Kernel for the fractional position rem / den: linear between the two
// nearest tabulated rows.
void interpolate_kernel(const float* table, std::uint64_t rem, std::uint64_t den, float* out) {
    const std::uint64_t scaled = rem * PHASES;
    const std::uint64_t p = scaled / den;
    const float w = static_cast<float>(static_cast<double>(scaled % den) / static_cast<double>(den));
    const float* a = table + p * TAPS;
    const float* b = a + TAPS;
    for (std::size_t j = 0; j < TAPS; ++j) out[j] = a[j] + w * (b[j] - a[j]);
}

// Most recently used ratios whose tables stay cached (each at most about 1.3 MiB).
constexpr std::size_t CACHED_RATIOS = 8;

struct CacheSlot {
    std::uint64_t in_g = 0;
    std::uint64_t den = 0;
    std::once_flag built;
    std::shared_ptr<const KernelTables> tables;
};

std::shared_ptr<const KernelTables> build_tables(std::uint64_t in_g, std::uint64_t den) {
    auto tables = std::make_shared<KernelTables>();
    const double ratio = static_cast<double>(den) / static_cast<double>(in_g);
    tables->table = build_table(CUTOFF * std::min(1.0, ratio));
    if (den <= MAX_CACHED_PHASES) {
        tables->phase_kernels.resize(den * TAPS);
        for (std::uint64_t rem = 0; rem < den; ++rem) {
            interpolate_kernel(tables->table.data(), rem, den, tables->phase_kernels.data() + rem * TAPS);
        }
    }
    return tables;
}

typedef float v8 __attribute__((vector_size(32)));

struct RenderJob {
    const float* table;
    const float* phase_kernels;  // null: interpolate per output
    float* scratch;
    std::uint64_t den, step_whole, step_rem;
    const float* in[MAX_CHANNELS];  // input at the first tap of the first output
    float* out[MAX_CHANNELS];
    std::size_t channels;
    std::size_t count;
};

// Wider vectors where the CPU has them. The clone resolver runs while the
// program is still being relocated, before ThreadSanitizer's runtime is up, so
// that build keeps the baseline version only.
#if defined(__SANITIZE_THREAD__)
#define ORVO_RESAMPLER_CLONES
#else
#define ORVO_RESAMPLER_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#endif

// The hot loop: contiguous kernel and input, eight lanes per register, two
// registers per channel; no calls or branches per tap.
ORVO_RESAMPLER_CLONES
std::uint64_t render(const RenderJob& job, std::uint64_t rem, std::uint64_t* rem_after) {
    const float* in0 = job.in[0];
    const float* in1 = job.channels > 1 ? job.in[1] : job.in[0];
    std::size_t offset = 0;
    for (std::size_t k = 0; k < job.count; ++k) {
        const float* kernel;
        if (job.phase_kernels != nullptr) {
            kernel = job.phase_kernels + rem * TAPS;
        } else {
            interpolate_kernel(job.table, rem, job.den, job.scratch);
            kernel = job.scratch;
        }
        const float* a = in0 + offset;
        const float* b = in1 + offset;
        v8 sa0 = {}, sa1 = {}, sb0 = {}, sb1 = {};
        for (std::size_t j = 0; j < TAPS; j += 16) {
            v8 k0, k1, x0, x1, y0, y1;
            std::memcpy(&k0, kernel + j, sizeof k0);
            std::memcpy(&k1, kernel + j + 8, sizeof k1);
            std::memcpy(&x0, a + j, sizeof x0);
            std::memcpy(&x1, a + j + 8, sizeof x1);
            std::memcpy(&y0, b + j, sizeof y0);
            std::memcpy(&y1, b + j + 8, sizeof y1);
            sa0 += k0 * x0;
            sa1 += k1 * x1;
            sb0 += k0 * y0;
            sb1 += k1 * y1;
        }
        const v8 sa = sa0 + sa1;
        const v8 sb = sb0 + sb1;
        job.out[0][k] = ((sa[0] + sa[4]) + (sa[1] + sa[5])) + ((sa[2] + sa[6]) + (sa[3] + sa[7]));
        if (job.channels > 1) {
            job.out[1][k] = ((sb[0] + sb[4]) + (sb[1] + sb[5])) + ((sb[2] + sb[6]) + (sb[3] + sb[7]));
        }
        offset += job.step_whole;
        rem += job.step_rem;
        if (rem >= job.den) {
            rem -= job.den;
            offset += 1;
        }
    }
    *rem_after = rem;
    return offset;
}

}  // namespace

std::shared_ptr<const KernelTables> kernel_tables_for(std::uint32_t in_rate, std::uint32_t out_rate) {
    const std::uint64_t g = std::gcd(in_rate, out_rate);
    const std::uint64_t in_g = in_rate / g;
    const std::uint64_t den = out_rate / g;
    static std::mutex lock;
    static std::list<std::shared_ptr<CacheSlot>> recent;  // most recent first
    std::shared_ptr<CacheSlot> slot;
    {
        std::lock_guard guard(lock);
        const auto it =
            std::find_if(recent.begin(), recent.end(), [&](const auto& s) { return s->in_g == in_g && s->den == den; });
        if (it != recent.end()) {
            recent.splice(recent.begin(), recent, it);
        } else {
            auto fresh = std::make_shared<CacheSlot>();
            fresh->in_g = in_g;
            fresh->den = den;
            recent.push_front(std::move(fresh));
            if (recent.size() > CACHED_RATIOS) recent.pop_back();
        }
        slot = recent.front();
    }
    // Built outside the lock, once, by whichever caller comes first; others of
    // the same ratio wait for it, other ratios do not.
    std::call_once(slot->built, [&] { slot->tables = build_tables(in_g, den); });
    return slot->tables;
}

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                                std::size_t channels) {
    if (in_rate == 0 || out_rate == 0) return std::unexpected(std::string("resampler rates must be positive"));
    if (channels == 0 || channels > MAX_CHANNELS) {
        return std::unexpected(fmt::format("resampler supports 1 or 2 channels, not {}", channels));
    }
    SincResampler r;
    r.in_rate_ = in_rate;
    r.out_rate_ = out_rate;
    r.channels_ = channels;
    const std::uint64_t g = std::gcd(in_rate, out_rate);
    const std::uint64_t in_g = in_rate / g;
    r.den_ = out_rate / g;
    r.step_whole_ = in_g / r.den_;
    r.step_rem_ = in_g % r.den_;
    r.kernels_ = kernel_tables_for(in_rate, out_rate);
    r.scratch_kernel_.resize(TAPS);
    // History before the first frame is silence.
    r.buf_start_ = -static_cast<std::int64_t>(HALF - 1);
    for (std::size_t c = 0; c < channels; ++c) {
        r.buffers_[c].reserve(CHUNK_FRAMES + 2 * TAPS);
        r.buffers_[c].assign(HALF - 1, 0.0f);
    }
    return r;
}

std::expected<std::size_t, std::string> SincResampler::process_chunk(const float* const* input, std::size_t frames,
                                                                     std::vector<float>* const* output,
                                                                     std::size_t max_output) {
    if (frames > CHUNK_FRAMES)
        return std::unexpected(fmt::format("chunk of {} frames exceeds {}", frames, CHUNK_FRAMES));
    for (std::size_t c = 0; c < channels_; ++c) {
        std::vector<float>& buf = buffers_[c];
        if (frames > 0) buf.insert(buf.end(), input[c], input[c] + frames);
        buf.resize(buf.size() + (CHUNK_FRAMES - frames), 0.0f);
    }
    const std::int64_t fed = buf_start_ + static_cast<std::int64_t>(buffers_[0].size());

    // Outputs whose last tap (ip + HALF) has arrived.
    std::size_t count = 0;
    {
        std::int64_t ip = ip_;
        std::uint64_t rem = rem_;
        while (count < max_output && ip + static_cast<std::int64_t>(HALF) < fed) {
            ++count;
            ip += static_cast<std::int64_t>(step_whole_);
            rem += step_rem_;
            if (rem >= den_) {
                rem -= den_;
                ip += 1;
            }
        }
    }
    if (count > 0) {
        RenderJob job{};
        job.table = kernels_->table.data();
        job.phase_kernels = kernels_->phase_kernels.empty() ? nullptr : kernels_->phase_kernels.data();
        job.scratch = scratch_kernel_.data();
        job.den = den_;
        job.step_whole = step_whole_;
        job.step_rem = step_rem_;
        job.channels = channels_;
        job.count = count;
        const auto first_tap = static_cast<std::size_t>(ip_ - static_cast<std::int64_t>(HALF - 1) - buf_start_);
        for (std::size_t c = 0; c < channels_; ++c) {
            job.in[c] = buffers_[c].data() + first_tap;
            std::vector<float>& out = *output[c];
            const std::size_t base = out.size();
            out.resize(base + count);
            job.out[c] = out.data() + base;
        }
        std::uint64_t rem_after = 0;
        const std::uint64_t advanced = render(job, rem_, &rem_after);
        ip_ += static_cast<std::int64_t>(advanced);
        rem_ = rem_after;
    }
    // Drop input that no later output reaches.
    const std::int64_t keep_from = ip_ - static_cast<std::int64_t>(HALF - 1);
    if (keep_from > buf_start_) {
        const auto drop = std::min<std::size_t>(static_cast<std::size_t>(keep_from - buf_start_), buffers_[0].size());
        for (std::size_t c = 0; c < channels_; ++c)
            buffers_[c].erase(buffers_[c].begin(), buffers_[c].begin() + static_cast<std::ptrdiff_t>(drop));
        buf_start_ += static_cast<std::int64_t>(drop);
    }
    return count;
}

}  // namespace sinc_resampler
