#include "sampler/sampler_render.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <cmath>
#include <numbers>

#include "dsp/block_math.h"
#include "numeric.h"
#include "sampler/sample_interpolation.h"
#include "sampler/sampler_voices.h"
#include "voice_engines.h"

namespace sampler_render {
namespace {

using sampler_voices::SamplerBufferSlot;
using sampler_voices::SamplerVoice;

constexpr float SILENT_LEVEL = 1e-5f;
constexpr float MAX_INSTRUMENT_LEVEL = 15.848932f;

float record_param(const float* record, std::uint64_t index, float neutral, float hi) noexcept {
    const float v = record[index];
    return std::isfinite(v) ? std::clamp(v, 0.0f, hi) : neutral;
}

std::uint32_t ms_to_min1_samples(float ms, float sample_rate) noexcept {
    const double samples = static_cast<double>(ms) / 1000.0 * static_cast<double>(sample_rate);
    return std::max<std::uint32_t>(numeric::round_half_away<std::uint32_t>(samples), 1);
}

// Elapsed count at which a held voice releases itself; summed in 64 bits so
// long holds at high rates cannot wrap to an early release.
std::uint64_t self_release_threshold(const SamplerVoice& v) noexcept {
    return std::uint64_t{v.hold_duration_samples} + v.delay_samples + v.attack_samples + v.hold_samples;
}

// The voice's loop as played against the buffer it reads now: the end is capped
// by the buffer's frame count (the id may have been registered again with fewer
// frames), and a loop whose start is not below that end does not loop.
struct LoopBounds {
    bool valid = false;
    double start = 0.0;
    double end = 0.0;
};

LoopBounds loop_bounds(const SamplerVoice& v, std::uint64_t frames) noexcept {
    LoopBounds b;
    if (!(v.loop_start >= 0.0 && v.loop_end > v.loop_start)) return b;
    const double end = std::min(v.loop_end, static_cast<double>(frames));
    if (!(v.loop_start < end)) return b;
    b.valid = true;
    b.start = v.loop_start;
    b.end = end;
    return b;
}

// The envelope of one voice in locals for the frame loop (the output planes
// are floats too, so reading these through the voice would reload them after
// every store).
struct Envelope {
    std::uint32_t delay, attack, hold, decay;
    float sustain;
    std::uint32_t release_samples;
    std::uint32_t elapsed;
    std::uint32_t release_start;
    float release_level;

    explicit Envelope(const SamplerVoice& v) noexcept
        : delay(v.delay_samples),
          attack(v.attack_samples > 0 ? v.attack_samples : 1),
          hold(v.hold_samples),
          decay(v.decay_samples),
          sustain(v.sustain),
          release_samples(v.release_samples),
          elapsed(v.elapsed),
          release_start(v.release_start),
          release_level(v.release_level) {}

    bool released() const noexcept { return release_start != sampler_voices::NOT_RELEASED; }

    // As sampler_voices::held_envelope_level at the current elapsed count.
    float held() const noexcept {
        if (elapsed < delay) return 0.0f;
        std::uint64_t d = elapsed - delay;
        if (d < attack) return static_cast<float>(d) / static_cast<float>(attack);
        d -= attack;
        if (d < hold) return 1.0f;
        d -= hold;
        if (d < decay) return 1.0f + (sustain - 1.0f) * static_cast<float>(d) / static_cast<float>(decay);
        return sustain;
    }

    // held() for the next n frames of a held voice past its delay, within one
    // stage (n > 0), read as out[k & mask] for the mask returned: a flat stage
    // (hold, sustain) writes only its first eight.
    std::uint64_t held_levels(float* out, std::uint64_t n) const noexcept {
        constexpr std::uint64_t FLAT = 7;
        const std::uint64_t d = elapsed - delay;
        // (The divisions through double reciprocals: block_math::divide.)
        if (d < attack) {
            const double per_attack = 1.0 / static_cast<double>(static_cast<float>(attack));
            for (std::uint64_t k = 0; k < n; ++k) {
                out[k] = dsp::block_math::divide(static_cast<float>(d + k), per_attack);
            }
        } else if (d - attack < hold) {
            for (std::uint64_t k = 0; k <= FLAT; ++k) out[k] = 1.0f;
            return FLAT;
        } else if (d - attack - hold < decay) {
            const std::uint64_t e = d - attack - hold;
            const double per_decay = 1.0 / static_cast<double>(static_cast<float>(decay));
            for (std::uint64_t k = 0; k < n; ++k) {
                out[k] = 1.0f + dsp::block_math::divide((sustain - 1.0f) * static_cast<float>(e + k), per_decay);
            }
        } else {
            for (std::uint64_t k = 0; k <= FLAT; ++k) out[k] = sustain;
            return FLAT;
        }
        return ~std::uint64_t{0};
    }

    // Level of a released voice (0 once the release has run out).
    float released_level() const noexcept {
        const std::uint64_t r = elapsed >= release_start ? std::uint64_t{elapsed} - release_start : 0;
        if (r >= release_samples) return 0.0f;
        return (1.0f - static_cast<float>(r) / static_cast<float>(release_samples)) * release_level;
    }

    // Every way of releasing ramps down from the level of this moment.
    void release_now() noexcept {
        release_level = held();
        release_start = std::min(elapsed, sampler_voices::NOT_RELEASED - 1);
    }

    void store(SamplerVoice& v) const noexcept {
        v.elapsed = elapsed;
        v.release_start = release_start;
        v.release_level = release_level;
    }
};

// Low-pass biquad of one voice with its history, in locals for the loop.
struct Biquad {
    float b0, b1, b2, a1, a2;
    float lx1, lx2, ly1, ly2, rx1, rx2, ry1, ry2;

    explicit Biquad(const SamplerVoice& v) noexcept
        : b0(v.b0),
          b1(v.b1),
          b2(v.b2),
          a1(v.a1),
          a2(v.a2),
          lx1(v.filter_history[0]),
          lx2(v.filter_history[1]),
          ly1(v.filter_history[2]),
          ly2(v.filter_history[3]),
          rx1(v.filter_history[4]),
          rx2(v.filter_history[5]),
          ry1(v.filter_history[6]),
          ry2(v.filter_history[7]) {}

    sample_interpolation::Frame tick(sample_interpolation::Frame s) noexcept {
        const float yl = b0 * s.left + b1 * lx1 + b2 * lx2 - a1 * ly1 - a2 * ly2;
        lx2 = lx1;
        lx1 = s.left;
        ly2 = ly1;
        ly1 = yl;
        const float yr = b0 * s.right + b1 * rx1 + b2 * rx2 - a1 * ry1 - a2 * ry2;
        rx2 = rx1;
        rx1 = s.right;
        ry2 = ry1;
        ry1 = yr;
        return {yl, yr};
    }

    void store(SamplerVoice& v) const noexcept { v.filter_history = {lx1, lx2, ly1, ly2, rx1, rx2, ry1, ry2}; }
};

// The envelope levels of a run: frame k's is at[k & mask].
struct RunLevels {
    const float* at;
    std::uint64_t mask;

    float operator[](std::uint64_t k) const noexcept { return at[k & mask]; }
};

// The part of a fast run that the AVX2 build does eight frames at a time:
// what it reads, and where it leaves the position, the filter and the count.
struct RunLoop {
    const sample_interpolation::ReadPlan& plan;
    double scale, step, limit;
    float gain, left_gain, right_gain;
    float* out_l;
    float* out_r;
    RunLevels levels;
    std::uint64_t n;
    double pos;
    Biquad biquad;
    std::uint64_t k;
};

// Eight frames at a time while all eight stay below the limit: their reads
// are added up side by side and reach the planes as vectors. Taps: the
// kernel's tap count (kernel methods). Built for AVX2 and FMA only; one call
// per run, so the kernels it inlines need not be built for every target.
template <sample_interpolation::ReadPlan::Method M, bool Mono, bool Filter, std::size_t Taps>
[[gnu::target("avx2,fma")]] void eight_frames(RunLoop& r) noexcept {
    using Method = sample_interpolation::ReadPlan::Method;
    using sample_interpolation::kernels::Oct;
    // In locals: the output planes are floats, so what is read through `r`
    // (the plan too) would be reloaded after every store.
    const sample_interpolation::ReadPlan plan = r.plan;
    const double scale = r.scale, step = r.step, limit = r.limit;
    const float gain = r.gain, left_gain = r.left_gain, right_gain = r.right_gain;
    float* const out_l = r.out_l;
    float* const out_r = r.out_r;
    const float* const levels = r.levels.at;
    const std::uint64_t level_mask = r.levels.mask;
    const std::uint64_t n = r.n;
    double pos = r.pos;
    Biquad biquad = r.biquad;
    std::uint64_t k = r.k;
    const bool fit = plan.positions_fit();
    const bool rising = step >= 0.0;
    // Positions from here on: origin + ahead * step when that is exact.
    const double origin = pos;
    const bool exact = exact_steps(pos, step, n - k);
    double ahead = 0.0;
    // The view positions of the eight frames from p on, p left past them;
    // false when one of them is not below the limit.
    auto positions = [&](double& p, double* at) {
        bool inside = true;
        if (exact) {
            for (int j = 0; j < 8; ++j) {
                const double q = origin + (ahead + j) * step;
                if (!rising) inside = inside && q < limit;
                at[j] = q * scale;
            }
            ahead += 8.0;
            p = origin + ahead * step;
            return inside && p < limit;
        }
        for (int j = 0; j < 8; ++j) {
            // Rising positions are all below the limit when the next one is.
            if (!rising) inside = inside && p < limit;
            at[j] = p * scale;
            p += step;
        }
        return inside && p < limit;
    };
    // Adds eight read frames, at their envelope levels, to the planes at k.
    auto mix = [&](Oct& sum_l, Oct& sum_r) {
        if constexpr (Mono) sum_r = sum_l;
        Oct level;
        __builtin_memcpy(&level, levels + (k & level_mask), sizeof level);
        if constexpr (Filter) {
            // The filter runs on audible frames only.
            for (int j = 0; j < 8; ++j) {
                if (!(level[j] > SILENT_LEVEL)) continue;
                const auto y = biquad.tick({sum_l[j], sum_r[j]});
                sum_l[j] = y.left;
                sum_r[j] = y.right;
            }
        }
        const Oct g = level * gain;
        const auto audible = level > SILENT_LEVEL;
        const Oct zero = {};
        Oct out;
        __builtin_memcpy(&out, out_l + k, sizeof out);
        out += audible ? sum_l * g * left_gain : zero;
        __builtin_memcpy(out_l + k, &out, sizeof out);
        __builtin_memcpy(&out, out_r + k, sizeof out);
        out += audible ? sum_r * g * right_gain : zero;
        __builtin_memcpy(out_r + k, &out, sizeof out);
    };
    if constexpr (M != Method::Hermite) {
        if (fit) {
            // Kernel reads one group ahead of their sums: the next eight
            // frames' taps, rows and blends are worked out while this
            // group's taps are summed, so the sums need not wait for them.
            alignas(32) std::array<double, 8> at;
            alignas(32) std::int32_t frame[2][8], row[2][8];
            alignas(32) float blend[2][8];
            double p = pos;
            if (k + 8 > n || !positions(p, at.data())) {
                r.pos = pos;
                r.k = k;
                return;
            }
            plan.split_wide<M>(at.data(), frame[0], row[0], blend[0]);
            for (int cur = 0;; cur ^= 1) {
                const double after = p;
                const bool more = k + 16 <= n && positions(p, at.data());
                if (more) plan.split_wide<M>(at.data(), frame[cur ^ 1], row[cur ^ 1], blend[cur ^ 1]);
                Oct acc_l[8], acc_r[8];
                for (int j = 0; j < 8; ++j) {
                    plan.read_lanes_at<M, Mono, Taps>(frame[cur][j], row[cur][j], blend[cur][j], acc_l[j], acc_r[j]);
                }
                Oct sum_l, sum_r;
                sample_interpolation::kernels::lane_totals_wide(sum_l, acc_l);
                if constexpr (!Mono) sample_interpolation::kernels::lane_totals_wide(sum_r, acc_r);
                mix(sum_l, sum_r);
                pos = after;
                k += 8;
                if (!more) break;
            }
            r.pos = pos;
            r.biquad = biquad;
            r.k = k;
            return;
        }
    }
    while (k + 8 <= n) {
        std::array<double, 8> at;
        double p = pos;
        if (!positions(p, at.data())) break;
        Oct sum_l, sum_r;
        if constexpr (M == Method::Hermite) {
            if (!fit || !plan.hermite_eight<Mono>(at.data(), sum_l, sum_r)) break;
        } else {
            Oct acc_l[8], acc_r[8];
            for (int j = 0; j < 8; ++j) {
                plan.read_lanes_wide<M, Mono, Taps>(at[static_cast<std::size_t>(j)], acc_l[j], acc_r[j]);
            }
            sample_interpolation::kernels::lane_totals_wide(sum_l, acc_l);
            if constexpr (!Mono) sample_interpolation::kernels::lane_totals_wide(sum_r, acc_r);
        }
        mix(sum_l, sum_r);
        pos = p;
        k += 8;
    }
    r.pos = pos;
    r.biquad = biquad;
    r.k = k;
}

// Frames of one run of a held voice: levels are worked out for the run first.
// A whole usual block, so a voice sets up its run loop once per block.
constexpr std::uint64_t RUN_FRAMES = 256;

class VoiceSegment;
std::uint64_t fast_run_narrow(VoiceSegment& s, float* out_l, float* out_r, RunLevels levels, std::uint64_t n) noexcept;
std::uint64_t fast_run_wide(VoiceSegment& s, float* out_l, float* out_r, RunLevels levels, std::uint64_t n) noexcept;
const bool HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}();
std::atomic<bool> g_baseline_only{false};

// One voice over one segment. Frames go one by one through the general
// frame; runs of a held voice whose reads stay inside the reader's direct
// range, away from the loop seam, the crossfade, the end declick and the
// self-release, go through a plain loop that does only what those frames need.
class VoiceSegment {
public:
    using Method = sample_interpolation::ReadPlan::Method;

    VoiceSegment(SamplerVoice& v, const SamplerBufferSlot& buf, float level_param, float sample_rate,
                 double step) noexcept
        : v_(v),
          loop_(loop_bounds(v, buf.frames)),
          buffer_frames_(static_cast<double>(buf.frames)),
          step_(step),
          crossfade_(loop_.valid ? v.loop_crossfade : 0.0),
          crossfade_from_(loop_.end - crossfade_),
          loop_len_(loop_.end - loop_.start),
          declick_span_(std::max(1.0, 0.003 * static_cast<double>(sample_rate) * step)),
          threshold_(self_release_threshold(v)),
          self_release_(v.hold_duration_samples != 0),
          gain_(v.gain * level_param),
          left_gain_(v.left_gain),
          right_gain_(v.right_gain),
          wrap_when_wrapped_(loop_.valid && crossfade_ == 0.0),
          wrapped_(v.wrapped),
          filter_(v.filter_enabled),
          biquad_(v),
          pos_(v.play_position),
          env_(v) {
        reader_.left = buf.left;
        reader_.right = buf.right;
        reader_.start = 0;
        reader_.end = loop_.valid ? numeric::saturating_cast<std::int64_t>(std::ceil(loop_.end))
                                  : numeric::saturating_cast<std::int64_t>(buffer_frames_);
        reader_.loop_start =
            loop_.valid ? numeric::saturating_cast<std::int64_t>(std::ceil(std::max(loop_.start, 0.0))) : 0;
        reader_.looping = loop_.valid;
        reader_.level_offsets = buf.level_offsets;
        reader_.level_left = buf.level_left;
        reader_.level_right = buf.level_right;
        reader_.level_frames = buf.level_frames;
        // Positions wrap into the loop from its start once the voice has
        // wrapped, unless a crossfade covers the seam.
        reader_.wrap_before_loop_start = wrap_when_wrapped_ && wrapped_;
        plan_ = sample_interpolation::ReadPlan(reader_, step_);
        // Fast runs stop before the crossfade, and before the loop end or the
        // buffer end, where the position wraps or the voice ends.
        run_limit_ =
            loop_.valid ? (crossfade_ > 0.0 ? std::min(crossfade_from_, loop_.end) : loop_.end) : buffer_frames_;
        declick_from_ = loop_.valid ? std::numeric_limits<double>::infinity() : buffer_frames_ - 1.0;
    }

    void render(float* out_l, float* out_r, std::uint64_t frames, std::uint64_t writable) noexcept {
        std::uint64_t f = 0;
        while (f < frames && active_) {
            const std::uint64_t n = run_length(std::min(frames, writable) - std::min(f, writable));
            if (n > 0) {
                const std::uint64_t done = fast_run(out_l + f, out_r + f, n);
                f += done;
                if (done > 0) continue;
            }
            general_frame(f < writable ? out_l + f : nullptr, f < writable ? out_r + f : nullptr);
            ++f;
        }
        env_.store(v_);
        v_.wrapped = wrapped_;
        v_.play_position = pos_;
        biquad_.store(v_);
        if (!active_ || (env_.released() && env_.released_level() <= SILENT_LEVEL)) v_.active = false;
    }

private:
    // Frames a fast run may take from here: a held voice past its delay, up to
    // the end of its envelope stage, its self-release and the writable frames.
    std::uint64_t run_length(std::uint64_t writable_left) const noexcept {
        if (plan_.method() == Method::General || env_.released() || env_.elapsed < env_.delay) return 0;
        std::uint64_t n = std::min(writable_left, RUN_FRAMES);
        const std::uint64_t d = env_.elapsed - env_.delay;
        const std::uint64_t a = env_.attack, h = a + env_.hold, k = h + env_.decay;
        if (d < a) n = std::min(n, a - d);
        else if (d < h) n = std::min(n, h - d);
        else if (d < k) n = std::min(n, k - d);
        if (self_release_) n = env_.elapsed >= threshold_ ? 0 : std::min<std::uint64_t>(n, threshold_ - env_.elapsed);
        // Keep clear of the clock's end, where the general frame holds it.
        if (std::uint64_t{env_.elapsed} + n >= sampler_voices::NOT_RELEASED - 1) return 0;
        return n;
    }

    std::uint64_t fast_run(float* out_l, float* out_r, std::uint64_t n) noexcept {
        // Nothing to run where the position is outside the run's range (the
        // frames at a loop seam, one by one): no levels to work out either.
        if (!(pos_ * plan_.scale() >= plan_.direct_lo()) || !(pos_ < run_limit(plan_))) return 0;
        std::array<float, RUN_FRAMES> at;
        const RunLevels levels{at.data(), env_.held_levels(at.data(), n)};
        return wide_ ? fast_run_wide(*this, out_l, out_r, levels, n) : fast_run_narrow(*this, out_l, out_r, levels, n);
    }

public:
    template <bool Wide>
    [[gnu::always_inline]] std::uint64_t dispatch(float* out_l, float* out_r, RunLevels levels,
                                                  std::uint64_t n) noexcept {
        switch (plan_.method()) {
            case Method::Hermite: return by_channels<Method::Hermite, Wide, 0>(out_l, out_r, levels, n);
            case Method::Sinc:
                return by_channels<Method::Sinc, Wide, sample_interpolation::POLYPHASE_TAPS>(out_l, out_r, levels, n);
            case Method::Stretched:
                // The eight-frame kernels are unrolled for each tap count.
                if constexpr (Wide) {
                    switch (plan_.taps()) {
                        case 16: return by_channels<Method::Stretched, Wide, 16>(out_l, out_r, levels, n);
                        case 24: return by_channels<Method::Stretched, Wide, 24>(out_l, out_r, levels, n);
                        case 32: return by_channels<Method::Stretched, Wide, 32>(out_l, out_r, levels, n);
                        default: return 0;
                    }
                } else {
                    return by_channels<Method::Stretched, Wide, 0>(out_l, out_r, levels, n);
                }
            case Method::General: break;
        }
        return 0;
    }

private:
    template <Method M, bool Wide, std::size_t Taps>
    [[gnu::always_inline]] std::uint64_t by_channels(float* out_l, float* out_r, RunLevels levels,
                                                     std::uint64_t n) noexcept {
        if (plan_.mono()) {
            return filter_ ? run<M, true, true, Wide, Taps>(out_l, out_r, levels, n)
                           : run<M, true, false, Wide, Taps>(out_l, out_r, levels, n);
        }
        return filter_ ? run<M, false, true, Wide, Taps>(out_l, out_r, levels, n)
                       : run<M, false, false, Wide, Taps>(out_l, out_r, levels, n);
    }

    // One bound for the positions of a run: the direct range, the loop seam
    // or the buffer end, and (a frame early) the end declick.
    double run_limit(const sample_interpolation::ReadPlan& plan) const noexcept {
        return std::min({plan.direct_hi() / plan.scale(), run_limit_, declick_from_ - declick_span_ - 1.0});
    }

    // Taps: the kernel's tap count for the eight-frame kernels (Wide only).
    template <Method M, bool Mono, bool Filter, bool Wide, std::size_t Taps>
    [[gnu::always_inline]] std::uint64_t run(float* out_l, float* out_r, RunLevels levels, std::uint64_t n) noexcept {
        // Everything the loop reads in locals: the output planes are floats,
        // so members read through `this` would be reloaded after every store.
        const sample_interpolation::ReadPlan plan = plan_;
        const double scale = plan.scale();
        const double step = step_;
        const float gain = gain_;
        const float left_gain = left_gain_;
        const float right_gain = right_gain_;
        if (!(pos_ * scale >= plan.direct_lo())) return 0;
        const double limit = run_limit(plan);
        Biquad biquad = biquad_;
        double pos = pos_;
        std::uint64_t k = 0;
        if constexpr (Wide) {
            RunLoop r{plan, scale, step, limit, gain, left_gain, right_gain, out_l, out_r, levels, n, pos, biquad, 0};
            eight_frames<M, Mono, Filter, Taps>(r);
            pos = r.pos;
            biquad = r.biquad;
            k = r.k;
        }
        if (pos < limit) {
            while (k < n) {
                const float level = levels[k];
                if (level > SILENT_LEVEL) {
                    sample_interpolation::Frame s = plan.read_direct<M, Mono>(pos * scale);
                    if constexpr (Filter) s = biquad.tick(s);
                    const float g = level * gain;
                    out_l[k] += s.left * g * left_gain;
                    out_r[k] += s.right * g * right_gain;
                }
                pos += step;
                ++k;
                if (!(pos < limit)) break;
            }
        }
        if constexpr (Filter) biquad_ = biquad;
        pos_ = pos;
        env_.elapsed += static_cast<std::uint32_t>(k);
        if (k > 0) cross_boundary();
        return k;
    }

    void general_frame(float* out_l, float* out_r) noexcept {
        float level = 0.0f;
        bool audible = false;
        if (env_.released()) {
            level = env_.released_level();
            if (level <= SILENT_LEVEL) {
                active_ = false;
                return;
            }
            audible = true;
        } else if (env_.elapsed >= env_.delay) {
            level = env_.held();
            audible = level > SILENT_LEVEL;
        }
        if (audible) {
            auto s = plan_.read(pos_);
            if (crossfade_ > 0.0 && pos_ >= crossfade_from_) {
                const double t = std::min(1.0, (pos_ - crossfade_from_) / crossfade_);
                const auto sm = static_cast<float>((3.0 - 2.0 * t) * t * t);
                const auto s2 = plan_.read(pos_ - loop_len_);
                s.left += (s2.left - s.left) * sm;
                s.right += (s2.right - s.right) * sm;
            }
            if (filter_) s = biquad_.tick(s);
            float fade = 1.0f;
            // Only the last declick span before the end can fade (the ratio is 1 before it).
            if (!loop_.valid && buffer_frames_ - 1.0 - pos_ < declick_span_) {
                fade = static_cast<float>(std::clamp((buffer_frames_ - 1.0 - pos_) / declick_span_, 0.0, 1.0));
            }
            const float g = level * gain_ * fade;
            if (out_l != nullptr) {
                *out_l += s.left * g * left_gain_;
                *out_r += s.right * g * right_gain_;
            }
        }
        if (self_release_ && !env_.released() && std::uint64_t{env_.elapsed} >= threshold_) env_.release_now();
        pos_ += step_;
        cross_boundary();
        if (env_.elapsed < sampler_voices::NOT_RELEASED - 1) {
            ++env_.elapsed;
        } else if (env_.released() && env_.release_start > 0) {
            --env_.release_start;  // clock full: keep the release moving so it still runs out
        }
    }

    // After an advance: the loop end wraps the position (and marks the voice
    // wrapped), the buffer end ends a voice without a loop.
    void cross_boundary() noexcept {
        if (loop_.valid) {
            if (pos_ >= loop_.end) {
                pos_ -= loop_len_;
                if (pos_ >= loop_.end) pos_ = loop_.start + std::fmod(pos_ - loop_.start, loop_len_);
                if (!wrapped_) {
                    wrapped_ = true;
                    if (wrap_when_wrapped_) {
                        reader_.wrap_before_loop_start = true;
                        plan_ = sample_interpolation::ReadPlan(reader_, step_);
                    }
                }
            }
        } else if (pos_ >= buffer_frames_) {
            active_ = false;
            pos_ = buffer_frames_;
        }
    }

    SamplerVoice& v_;
    const LoopBounds loop_;
    const double buffer_frames_;
    const double step_;
    const double crossfade_;
    const double crossfade_from_;
    const double loop_len_;
    const double declick_span_;
    const std::uint64_t threshold_;
    const bool self_release_;
    const float gain_;
    const float left_gain_;
    const float right_gain_;
    const bool wrap_when_wrapped_;
    bool wrapped_;
    const bool filter_;
    Biquad biquad_;
    double pos_;
    Envelope env_;
    bool active_ = true;
    sample_interpolation::SampleReader reader_;
    sample_interpolation::ReadPlan plan_;
    double run_limit_ = 0.0;
    double declick_from_ = 0.0;
    const bool wide_ = HAS_AVX2 && !g_baseline_only.load(std::memory_order_relaxed);
};

// The run loops built twice: for any x86-64, and with the eight-lane kernels
// for processors with AVX2 and FMA (the same reads up to rounding).
std::uint64_t fast_run_narrow(VoiceSegment& s, float* out_l, float* out_r, RunLevels levels, std::uint64_t n) noexcept {
    return s.dispatch<false>(out_l, out_r, levels, n);
}

[[gnu::target("avx2,fma")]] std::uint64_t fast_run_wide(VoiceSegment& s, float* out_l, float* out_r, RunLevels levels,
                                                        std::uint64_t n) noexcept {
    return s.dispatch<true>(out_l, out_r, levels, n);
}

}  // namespace

void use_baseline_kernels_only(bool only) noexcept { g_baseline_only.store(only, std::memory_order_relaxed); }

bool exact_steps(double pos, double step, std::uint64_t frames) noexcept {
    if (!std::isfinite(pos) || !std::isfinite(step)) return false;
    const auto bits = std::bit_cast<std::uint64_t>(step);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0) return false;  // zero or subnormal
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int low = biased - 1075 + std::countr_zero(mantissa);  // |step| = odd * 2^low
    if (low < -1022 || low > 32) return false;
    const double unit = std::bit_cast<double>(static_cast<std::uint64_t>(low + 1023) << 52);
    // (A quotient that under- or overflows does not give the position back.)
    const bool on_grid = std::trunc(pos / unit) * unit == pos;
    const double reach = (std::fabs(pos) + static_cast<double>(frames) * std::fabs(step)) / unit;
    return on_grid && reach < 4503599627370496.0;
}

float map_instrument_time(float own_ms, float param, float longest_ms) noexcept {
    const float a = std::isfinite(own_ms) ? std::max(own_ms, 1.0f) : 1.0f;
    if (!(param > 0.0f)) return 1.0f;
    if (param == 0.5f) return a;
    if (param >= 1.0f) return longest_ms;
    if (param < 0.5f) return std::pow(a, 2.0f * param);
    return a * std::pow(longest_ms / a, 2.0f * param - 1.0f);
}

void render_sampler_voices(voice_engines::VoiceEngines& engine, const SamplerRenderContext& ctx, std::uint64_t frames,
                           float sample_rate) noexcept {
    if (!(sample_rate > 0.0f)) return;
    const std::uint64_t writable = std::min(frames, ctx.plane_stride);
    const std::size_t limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(engine.sampler_voice_limit, sampler_voices::SAMPLER_VOICE_CAPACITY));
    for (std::size_t i = 0; i < limit; ++i) {
        SamplerVoice& v = engine.sampler_voices[i];
        if (!v.active) continue;
        const auto track = track_lookup::find_track(ctx.track_records, ctx.track_count, ctx.record_stride, v.track_id);
        const SamplerBufferSlot* buf = sampler_voices::find_voice_buffer(engine, v);
        if (!track || buf == nullptr || ctx.planes_left == nullptr || ctx.planes_right == nullptr) {
            v.active = false;
            continue;
        }
        const float* record = ctx.track_records + *track * ctx.record_stride;
        const float level = record_param(record, track_lookup::RECORD_INSTRUMENT_LEVEL, 1.0f, MAX_INSTRUMENT_LEVEL);
        const float tone = record_param(record, track_lookup::RECORD_INSTRUMENT_TONE, 0.5f, 1.0f);
        const float attack = record_param(record, track_lookup::RECORD_INSTRUMENT_ATTACK, 0.5f, 1.0f);
        const float release = record_param(record, track_lookup::RECORD_INSTRUMENT_RELEASE, 0.5f, 1.0f);

        const double step = static_cast<double>(buf->sample_rate) / static_cast<double>(sample_rate) *
                            static_cast<double>(v.playback_rate);
        if (v.elapsed == 0) {
            v.attack_samples = ms_to_min1_samples(map_instrument_time(v.own_attack_ms, attack, 5000.0f), sample_rate);
        }
        if (!v.released()) {
            v.release_samples =
                ms_to_min1_samples(map_instrument_time(v.own_release_ms, release, 10000.0f), sample_rate);
        }
        if (v.filter_enabled && v.cutoff_hz > 0.0f) {
            const float m = std::exp2(2.0f * (tone - 0.5f));
            const auto c = sampler_voices::lowpass_coefficients(v.cutoff_hz * m, v.q, sample_rate);
            v.b0 = c.b0;
            v.b1 = c.b1;
            v.b2 = c.b2;
            v.a1 = c.a1;
            v.a2 = c.a2;
        }
        const std::uint64_t offset = *track * ctx.plane_stride;
        VoiceSegment(v, *buf, level, sample_rate, step)
            .render(ctx.planes_left + offset, ctx.planes_right + offset, frames, writable);
    }
    engine.sampler_counters.active_voices = sampler_voices::count_active_voices(engine);
}

}  // namespace sampler_render
