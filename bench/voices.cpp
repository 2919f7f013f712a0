// Cost of the voice stages for one 256-frame block at 48 kHz: sampler voices
// (64, 256, 768) and audio regions (256), in ns per voice-frame. The same
// sampler note load is rendered by the fluidsynth tool in fast-render mode
// from a generated one-sine SoundFont and MIDI file, and the ratio is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "mixer/track_record.h"
#include "process_harness.h"
#include "sampler/region_player.h"
#include "sampler/sample_levels.h"
#include "sampler/sampler_render.h"
#include "sampler/sampler_voices.h"
#include "track_lookup.h"
#include "voice_engines.h"

namespace {

constexpr float RATE = 48000.0f;
constexpr std::uint64_t BLOCK = 256;
constexpr std::uint32_t TRACKS = 16;
constexpr std::uint32_t SINE_FRAMES = 4800;  // 44 whole cycles of 440 Hz at 48 kHz
// MIDI key 69 is A4, 440 Hz, the pitch of the stored sine, so a note on this key plays it at its
// own speed.
constexpr int ROOT_KEY = 69;
constexpr int CHANNELS = 15;  // MIDI channels 0..15 without the drum channel
// The largest load, 768 voices, reaches key 45 + 767 / 15 = 96. Loads above 1245 voices would pass
// 127, the highest MIDI key.
constexpr int LOW_KEY = 45;

// Key of note i of a load: spread over the channels, then up the keyboard.
int key_of(std::uint32_t i) { return LOW_KEY + static_cast<int>(i / CHANNELS); }
// Notes 0..8 of a row keep their number and 9..14 move up to 10..15, which leaves out channel 9.
// Note 15 starts the next row at channel 0, one key higher, so no two notes of a load share both
// channel and key and each note-off meets exactly one note.
int channel_of(std::uint32_t i) {
    const int c = static_cast<int>(i % CHANNELS);
    return c >= 9 ? c + 1 : c;
}

// Both SamplerLoad and the SoundFont are made from this wave, so the two synthesizers read the
// same signal. The phase is computed in double, and the whole number of cycles lets the end join
// the start without a step.
std::vector<float> sine_loop() {
    std::vector<float> x(SINE_FRAMES);
    for (std::uint32_t i = 0; i < SINE_FRAMES; ++i) {
        x[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / RATE));
    }
    return x;
}

// State common to the sampler and region loads: one engine, one neutral record per track, and
// per-track output planes in which track t's block starts at t * BLOCK.
struct Setup {
    std::unique_ptr<voice_engines::VoiceEngines> engine = voice_engines::VoiceEngines::boxed();
    std::vector<float> records;
    std::vector<float> planes_left = std::vector<float>(TRACKS * BLOCK);
    std::vector<float> planes_right = std::vector<float>(TRACKS * BLOCK);

    // Track ids start at 1, matching the 1 + i % TRACKS given to notes and regions. Records are
    // packed back to back, while the render contexts step through them by TRACK_RECORD_STRIDE, so
    // the record size and that stride must agree.
    Setup() {
        records.reserve(TRACKS * track_record::RECORD_FLOATS);
        for (std::uint32_t t = 0; t < TRACKS; ++t) {
            const auto record = track_record::neutral_record(t + 1);
            records.insert(records.end(), record.begin(), record.end());
        }
    }
    // Runs at the start of each render(), so zeroing 2 x 16 x 256 floats is part of the measured
    // cost per block.
    void clear_planes() {
        std::fill(planes_left.begin(), planes_left.end(), 0.0f);
        std::fill(planes_right.begin(), planes_right.end(), 0.0f);
    }
};

// The sampler note load: `voices` held notes of a looped 440 Hz sine, pitched
// by key like the MIDI file given to fluidsynth.
struct SamplerLoad : Setup {
    // Must stay declared before `levels`: members are initialised in declaration order, and
    // `levels` is built from this data. The engine is handed pointers to both, so they live beside
    // it in the load.
    std::vector<float> sine = sine_loop();
    sample_levels::SampleLevels levels =
        sample_levels::SampleLevels::build(sine.data(), sine.size(), sine.data(), sine.size());

    // unit_step: every note at the root key, so every read is at step 1.
    explicit SamplerLoad(std::uint32_t voices, bool unit_step = false) {
        sampler_voices::sampler_register_buffer(*engine, 1, sine.data(), sine.data(), sine.size(), &levels, RATE, RATE,
                                                0.0f, static_cast<float>(SINE_FRAMES));
        for (std::uint32_t i = 0; i < voices; ++i) {
            // Equal temperament: twelve keys double the step. Key 45 gives 2^(-24/12) = 0.25, key
            // 57 gives 0.5 and key 96, the top of the 768-voice load, about 4.76.
            const float rate = unit_step ? 1.0f : std::exp2(static_cast<float>(key_of(i) - ROOT_KEY) / 12.0f);
            // Notes are dealt round the 16 tracks, so 768 voices put 48 on each; voice ids run
            // from 1 and are unique within the load.
            sampler_voices::sampler_note_on_scoped(*engine, 1 + i % TRACKS, i + 1, 0, 1, 0, 0.0f, rate, 0.1f, 0.0f,
                                                   0.0f, 0.0f, -1.0f, -1.0f, 0.0f, 2.0f, 0.0f, 0.0f, 1.0f, 80.0f, 0.0f,
                                                   0, 0.0f, 1.0f, RATE);
        }
    }
    std::uint32_t sounding() const { return engine->sampler_counters.active_voices; }
    void render() {
        clear_planes();
        sampler_render::SamplerRenderContext ctx{
            planes_left.data(), planes_right.data(), BLOCK, records.data(), TRACKS, track_lookup::TRACK_RECORD_STRIDE};
        sampler_render::render_sampler_voices(*engine, ctx, BLOCK, RATE);
    }
};

// Regions read one shared minute of tone instead of a short loop, so a long run does not reach the
// end of the source.
struct RegionLoad : Setup {
    std::vector<float> long_tone;
    std::uint32_t regions;

    explicit RegionLoad(std::uint32_t count) : regions(count) {
        const auto loop = sine_loop();
        // The furthest read of the 256-region load is 0.01 * 255 + 50 = 52.55 s, inside these 60
        // s. A larger count, duration or offset step has to keep within that length.
        long_tone.resize(static_cast<std::size_t>(RATE) * 60);
        for (std::size_t i = 0; i < long_tone.size(); ++i) long_tone[i] = loop[i % loop.size()];
        region_player::region_register_buffer(*engine, 1, long_tone.data(), long_tone.data(), long_tone.size(), RATE);
        start_all();
    }
    void start_all() {
        for (std::uint32_t i = 0; i < regions; ++i) {
            region_player::RegionStart s;
            s.track_id = 1 + i % TRACKS;
            s.voice_id = i + 1;
            s.buffer_id = 1;
            // Starts lie 10 ms (480 frames) apart, so the regions read different parts of the
            // buffer rather than the same samples.
            s.source_start_seconds = 0.01 * i;
            s.duration_seconds = 50.0;
            s.fade_in_seconds = 0.01;
            s.fade_out_seconds = 0.01;
            s.gain = 0.1f;
            region_player::region_start(*engine, s, RATE);
        }
    }
    std::uint32_t sounding() const { return engine->regions.active_slot_count; }
    void render() {
        clear_planes();
        region_player::RegionRenderContext ctx{planes_left.data(),
                                               planes_right.data(),
                                               BLOCK,
                                               records.data(),
                                               TRACKS,
                                               track_lookup::TRACK_RECORD_STRIDE,
                                               engine->regions.declick_frames(RATE)};
        region_player::render_regions(*engine, ctx, BLOCK);
        // 50 s is 9375 blocks, which a timed run can outlast. All regions are then started again
        // under the same voice ids, since render_blocks expects the full count at the end.
        if (engine->regions.active_slot_count < regions) start_all();
    }
};

// Renders 256-frame blocks of one load; reports time per voice-frame.
template <class Load>
void render_blocks(benchmark::State& state) {
    // Load needs a constructor taking the voice count, render(), sounding() and planes_left. It is
    // built before the loop, so registering buffers and starting voices is not timed.
    const auto voices = static_cast<std::uint32_t>(state.range(0));
    Load load(voices);
    for (auto _ : state) {
        load.render();
        benchmark::DoNotOptimize(load.planes_left.data());
    }
    // A voice that stopped early would make the cost per voice look too low, so such a run is
    // reported as an error instead of a figure.
    if (load.sounding() != voices) state.SkipWithError("voices ended during the run");
    // The rate counter below works out as time / (voices * 256 * iterations): with 64 voices an
    // iteration is 16,384 voice-frames, so a 100 us block shows as about 6.1 ns.
    state.counters["voices"] = voices;
    // Time per voice-frame (printed with its SI prefix, e.g. "12.3n" = 12.3 ns).
    state.counters["per_voice_frame"] =
        benchmark::Counter(static_cast<double>(voices) * BLOCK,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SamplerBlock(benchmark::State& state) { render_blocks<SamplerLoad>(state); }
BENCHMARK(BM_SamplerBlock)->Arg(64)->Arg(256)->Arg(768)->MinTime(0.5);

// The same load with every note at step 1 (the Hermite reader's unit-step path).
struct UnitStepLoad : SamplerLoad {
    explicit UnitStepLoad(std::uint32_t voices) : SamplerLoad(voices, true) {}
};
void BM_SamplerUnitStepBlock(benchmark::State& state) { render_blocks<UnitStepLoad>(state); }
BENCHMARK(BM_SamplerUnitStepBlock)->Arg(768)->MinTime(0.5);

void BM_RegionBlock(benchmark::State& state) { render_blocks<RegionLoad>(state); }
BENCHMARK(BM_RegionBlock)->Arg(256)->MinTime(0.5);

// ---- fluidsynth comparison -------------------------------------------------

void put16(std::string& s, std::uint32_t v) {
    // SoundFont files are RIFF, which is little-endian. Shifting the bytes out gives that order on
    // any host: 0x1234 becomes 34 12.
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
void put_name(std::string& s, const std::string& name) {
    // Name fields are exactly 20 bytes. Cutting at 19 leaves room for at least one terminating
    // zero.
    std::string n = name.substr(0, 19);
    n.resize(20, '\0');
    s += n;
}
std::string chunk(const std::string& id, const std::string& body) {
    // The size field counts the body without the pad byte that keeps chunks on even offsets: a
    // 3-byte body is stored with size 3 but takes 12 bytes in all.
    std::string s = id;
    put32(s, static_cast<std::uint32_t>(body.size()));
    s += body;
    if (body.size() % 2 != 0) s.push_back('\0');
    return s;
}
std::string list(const std::string& type, const std::string& body) { return chunk("LIST", type + body); }

// A minimal SoundFont 2: one preset, one instrument, one looped 440 Hz sine sample.
std::string make_sf2() {
    const auto sine = sine_loop();
    std::string smpl;
    // Going through int16_t keeps the two's complement bits of negative samples.
    for (float v : sine) put16(smpl, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))));
    for (int i = 0; i < 46; ++i) put16(smpl, 0);  // required zero tail

    std::string ifil;
    put16(ifil, 2);
    put16(ifil, 1);
    // The explicit lengths keep the trailing zeros, which a plain C-string conversion would drop.
    // Both texts have an even length, as their count includes those zeros.
    const std::string info = list("INFO", chunk("ifil", ifil) + chunk("isng", std::string("EMU8000\0", 8)) +
                                              chunk("INAM", std::string("voices bench\0", 14)));
    const std::string sdta = list("sdta", chunk("smpl", smpl));

    // Each header table ends in a terminal record whose index closes the range of the record
    // before it: "Sine" starts at bag 0 and "EOP" at bag 1, so the preset owns one bag. Adding
    // entries means moving the terminal indices too.
    std::string phdr;
    put_name(phdr, "Sine");
    put16(phdr, 0);  // preset
    put16(phdr, 0);  // bank
    put16(phdr, 0);  // bag index
    put32(phdr, 0);
    put32(phdr, 0);
    put32(phdr, 0);
    put_name(phdr, "EOP");
    put16(phdr, 0);
    put16(phdr, 0);
    put16(phdr, 1);
    put32(phdr, 0);
    put32(phdr, 0);
    put32(phdr, 0);
    std::string pbag;
    put16(pbag, 0);
    put16(pbag, 0);
    put16(pbag, 1);
    put16(pbag, 0);
    // One all-zero 10-byte record is the terminal entry of a modulator list, so both the preset
    // and the instrument have no modulators of their own.
    const std::string mod_terminal(10, '\0');
    std::string pgen;
    put16(pgen, 41);  // instrument
    put16(pgen, 0);
    put32(pgen, 0);
    std::string inst;
    put_name(inst, "Sine");
    put16(inst, 0);
    put_name(inst, "EOI");
    put16(inst, 1);
    std::string ibag;
    put16(ibag, 0);
    put16(ibag, 0);
    // The terminal bag points at generator 2 because the zone has two generators, the loop mode
    // and the sample.
    put16(ibag, 2);
    put16(ibag, 0);
    std::string igen;
    put16(igen, 54);  // sampleModes: continuous loop
    put16(igen, 1);
    put16(igen, 53);  // sampleID (last)
    put16(igen, 0);
    put32(igen, 0);
    std::string shdr;
    // Start, end, loop start and loop end, in frames. The loop spans the whole sine, and the end
    // leaves out the zero tail. With root key 69, fluidsynth shifts pitch from the same reference
    // as SamplerLoad.
    put_name(shdr, "Sine");
    put32(shdr, 0);
    put32(shdr, SINE_FRAMES);
    put32(shdr, 0);
    put32(shdr, SINE_FRAMES);
    put32(shdr, static_cast<std::uint32_t>(RATE));
    shdr.push_back(static_cast<char>(ROOT_KEY));
    shdr.push_back('\0');
    put16(shdr, 0);
    put16(shdr, 1);  // mono
    put_name(shdr, "EOS");
    shdr += std::string(26, '\0');
    // The SoundFont format fixes the order of these nine sub-chunks.
    const std::string pdta = list("pdta", chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", mod_terminal) +
                                              chunk("pgen", pgen) + chunk("inst", inst) + chunk("ibag", ibag) +
                                              chunk("imod", mod_terminal) + chunk("igen", igen) + chunk("shdr", shdr));
    return chunk("RIFF", "sfbk" + info + sdta + pdta);
}

// Writes a MIDI variable-length number: groups of 7 bits, highest first, with the top bit set on
// all but the last. The groups are gathered lowest first and then reversed: 3840 (4 s) gives 00,
// 9E and is written 9E 00. Five bytes hold any 32-bit value.
void put_vlq(std::string& s, std::uint32_t v) {
    char bytes[5];
    int n = 0;
    bytes[n++] = static_cast<char>(v & 0x7F);
    while ((v >>= 7) != 0) bytes[n++] = static_cast<char>(0x80 | (v & 0x7F));
    while (n > 0) s.push_back(bytes[--n]);
}

// Format-0 MIDI file: `voices` notes on at time 0, held for `seconds`.
std::string make_midi(std::uint32_t voices, double seconds) {
    std::string track;
    for (std::uint32_t i = 0; i < voices; ++i) {
        put_vlq(track, 0);
        track.push_back(static_cast<char>(0x90 | channel_of(i)));
        track.push_back(static_cast<char>(key_of(i)));
        track.push_back(static_cast<char>(100));
    }
    // Note-offs after `seconds` (480 ticks per quarter at 120 BPM): the player
    // only finishes once no voice sounds.
    for (std::uint32_t i = 0; i < voices; ++i) {
        // Only the first note-off carries the delay; the others follow at delta 0, so all notes
        // end together. No tempo event is written, so the default 120 BPM applies: 24 s is 23,040
        // ticks.
        put_vlq(track, i == 0 ? static_cast<std::uint32_t>(seconds * 960.0) : 0);
        track.push_back(static_cast<char>(0x80 | channel_of(i)));
        track.push_back(static_cast<char>(key_of(i)));
        track.push_back(static_cast<char>(0));
    }
    // Without notes, the end-of-track event carries the delay instead, so the silent render lasts
    // as long as the loaded one it is subtracted from.
    put_vlq(track, voices == 0 ? static_cast<std::uint32_t>(seconds * 960.0) : 0);
    track += std::string("\xFF\x2F\x00", 3);
    std::string file = "MThd";
    // MIDI headers are big-endian, unlike the SoundFont chunks above.
    const auto be32 = [](std::string& s, std::uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xFF));
    };
    be32(file, 6);
    file += std::string("\x00\x00\x00\x01\x01\xE0", 6);  // format 0, one track, 480 ticks per quarter
    file += "MTrk";
    be32(file, static_cast<std::uint32_t>(track.size()));
    return file + track;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

// The system adds a child's usage here only once it has ended and been waited for. The difference
// around one run is therefore that process's cost, as long as no other child is reaped in between.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Counts the calling thread alone; work done on other threads would not show up.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time (user + system) of one fluidsynth fast render, or none when it failed.
// CPU time rather than wall time, so that a busy machine disturbs the figure less.
std::optional<double> fluidsynth_cpu_seconds(const test_support::TempDir& dir, std::uint32_t voices, double seconds,
                                             std::string& error) {
    const std::string midi = dir.file("load" + std::to_string(voices) + ".mid");
    if (!write_file(midi, make_midi(voices, seconds))) {
        error = "cannot write the MIDI file";
        return std::nullopt;
    }
    test_support::SpawnOptions options;
    // Rate, period size and single core match our own render. Polyphony equals the note count, so
    // no held note has to be dropped, and the note-less render asks for 16 rather than 0.
    options.args = {"-n",
                    "-i",
                    "-q",
                    "-R",
                    "0",
                    "-C",
                    "0",
                    "-r",
                    "48000",
                    "-g",
                    "0.2",
                    "-o",
                    "synth.polyphony=" + std::to_string(std::max<std::uint32_t>(voices, 16)),
                    "-o",
                    "audio.period-size=256",
                    "-o",
                    "synth.cpu-cores=1",
                    "-T",
                    "raw",
                    "-F",
                    dir.file("out.raw"),
                    dir.file("sine.sf2"),
                    midi};
    // One render thread, and no OpenMP worker spinning on the CPU clock.
    options.env["OMP_NUM_THREADS"] = "1";
    options.env["OMP_WAIT_POLICY"] = "passive";
    const double before = children_cpu_seconds();
    const auto result = test_support::run_process("/usr/bin/fluidsynth", options, {}, std::chrono::seconds(30));
    const double after = children_cpu_seconds();
    if (result.status != 0) {
        error = "fluidsynth exited with status " + std::to_string(result.status) + ": " + result.err.substr(0, 200);
        return std::nullopt;
    }
    // Opened at its end, so tellg() gives the size. A file that cannot be opened gives -1, which
    // the length check below also rejects.
    std::ifstream out(dir.file("out.raw"), std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<double>(out.tellg());
    // For 8 s this is 1,536,000 bytes, and anything under 90% of it counts as a failed render even
    // when the exit status was 0.
    const double expected = seconds * RATE * 4.0;  // s16 stereo
    if (bytes < expected * 0.9) {
        error =
            "fluidsynth rendered " + std::to_string(bytes) + " bytes, expected at least " + std::to_string(expected);
        return std::nullopt;
    }
    return after - before;
}

// Takes a copy, so the caller's order is kept. `v` must not be empty: the even branch reads v[m -
// 1].
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Our CPU time per voice-frame for the same load, for the ratio.
double our_ns_per_voice_frame(std::uint32_t voices) {
    SamplerLoad load(voices);
    // Keeps the work near 76,800 voice-blocks: 1200 blocks for 64 voices, 300 for 256, 100 for
    // 768. `voices` must not be 0.
    const int blocks = static_cast<int>(std::max<std::uint32_t>(100, 76800 / voices));
    // One untimed block first, so the cost of the first render after the note-ons stays out of the
    // figure.
    load.render();
    const double t0 = thread_cpu_seconds();
    for (int b = 0; b < blocks; ++b) load.render();
    const double t1 = thread_cpu_seconds();
    return (t1 - t0) * 1e9 / (static_cast<double>(voices) * BLOCK * blocks);
}

void compare_with_fluidsynth() {
    std::printf(
        "\nfluidsynth comparison: held notes of one looped 440 Hz sine, keys %d.. over 15 channels, 48 kHz,\n"
        "256-frame periods, no reverb or chorus; CPU time per voice-frame, fluidsynth's start-up and\n"
        "silent rendering (a note-less render of the same length) subtracted; five alternating rounds.\n",
        LOW_KEY);
    test_support::TempDir dir;
    if (!write_file(dir.file("sine.sf2"), make_sf2())) {
        std::printf("  skipped: cannot write the SoundFont\n");
        return;
    }
    for (std::uint32_t voices : {64u, 256u, 768u}) {
        // Enough voice-seconds for the voices to dominate fluidsynth's fixed costs.
        const double seconds = std::clamp(6144.0 / voices, 4.0, 40.0);
        // Five rounds, each fluidsynth's silent and loaded renders then ours,
        // so that the machine's load falls on both alike; medians reported.
        constexpr int ROUNDS = 5;
        std::string error;
        std::vector<double> ours, theirs;
        for (int round = 0; round < ROUNDS; ++round) {
            const auto b = fluidsynth_cpu_seconds(dir, 0, seconds, error);
            const auto l = b ? fluidsynth_cpu_seconds(dir, voices, seconds, error) : std::nullopt;
            // Either failure ends the rounds for this voice count; the short `theirs` then leads
            // to the skip message with the last error.
            if (!b || !l) break;
            // Noise can make the silent render cost more than the loaded one. The floor keeps the
            // result positive, so the final ratio never divides by zero.
            theirs.push_back(std::max(*l - *b, 1e-9) * 1e9 / (static_cast<double>(voices) * seconds * RATE));
            ours.push_back(our_ns_per_voice_frame(voices));
        }
        if (theirs.size() < ROUNDS) {
            std::printf("  %3u voices: skipped: %s\n", voices, error.c_str());
            continue;
        }
        const double our_median = median(ours);
        const double their_median = median(theirs);
        std::printf(
            "  %3u voices: orvo sampler %.2f ns/voice-frame, fluidsynth %.2f ns/voice-frame "
            "(%.1f s audio, medians of %d rounds), orvo/fluidsynth %.2f\n",
            voices, our_median, their_median, seconds, ROUNDS, our_median / their_median);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The fluidsynth comparison belongs to a full run; a filtered run measures only what it names.
    bool filtered = false;
    // Has to run before Initialize, which removes the flags it recognises from argv.
    for (int i = 1; i < argc; ++i) filtered = filtered || std::string(argv[i]).starts_with("--benchmark_filter");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!filtered) compare_with_fluidsynth();
    return 0;
}
