/*
 * Turns the JSON preview commands of a batch into PreviewCommand values and queues them for the
 * audio thread. A start is checked field by field in parse_start, which takes decoded audio from
 * the library or builds a note sequence through parse_notes. push then admits the command only if
 * the retired queue has room for what it may later retire. Refusals travel as std::expected errors
 * and shrink to false in run_batch_command. The preview gain skips the queue and goes straight to
 * an atomic.
 */
#include "audio/preview_host.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio/audio_side.h"
#include "engine_runtime/command_json_parse.h"

namespace preview_host {

namespace pc = preview_control;
using Json = nlohmann::json;
using command_json_parse::finite_number;
using command_json_parse::member;

namespace {

constexpr double MIN_TEMPO = 20.0;
constexpr double MAX_TEMPO = 999.0;
constexpr std::uint64_t MAX_NUMERATOR = 32;
constexpr std::uint64_t MAX_DENOMINATOR = 32;
constexpr double BAR_TOLERANCE = 0.000001;

std::unexpected<PreviewError> invalid(std::string message) {
    return std::unexpected(PreviewError{"invalid_request", std::move(message)});
}

// An unsigned JSON integer within [lo, hi].
std::optional<std::uint64_t> unsigned_in(const Json* value, std::uint64_t lo, std::uint64_t hi) {
    const auto v = preview_library::unsigned_integer(value);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// Start and duration are capped separately, so end_beats can reach 8192, twice MAX_BEATS. The
// narrowing casts lose nothing because pitch and velocity were held to 127 first.
std::optional<pc::PreviewNote> read_note(const Json& entry) {
    if (!entry.is_array() || entry.size() != 4) return std::nullopt;
    const auto pitch = unsigned_in(&entry[0], 0, 127);
    const auto velocity = unsigned_in(&entry[1], 1, 127);
    const auto start = finite_number(&entry[2]);
    const auto duration = finite_number(&entry[3]);
    if (!pitch || !velocity || !start || !duration) return std::nullopt;
    if (*start < 0.0 || *start > MAX_BEATS || !(*duration > 0.0) || *duration > MAX_BEATS) return std::nullopt;
    return pc::PreviewNote{*start, *start + *duration, static_cast<std::uint8_t>(*pitch),
                           static_cast<std::uint8_t>(*velocity)};
}

}  // namespace

std::expected<ParsedNotes, PreviewError> parse_notes(const Json* notes, const Json* length_beats,
                                                     double beats_per_bar) {
    if (notes == nullptr || !notes->is_array()) return invalid("notes must be an array");
    if (notes->size() > MAX_NOTES) return invalid(fmt::format("notes exceed {} entries", MAX_NOTES));
    ParsedNotes out;
    out.notes.reserve(notes->size());
    for (const Json& entry : *notes) {
        const auto note = read_note(entry);
        if (!note) return invalid("each note is [pitch 0-127, velocity 1-127, startBeats, durationBeats]");
        out.notes.push_back(*note);
    }
    std::stable_sort(out.notes.begin(), out.notes.end(),
                     [](const pc::PreviewNote& a, const pc::PreviewNote& b) { return a.start_beats < b.start_beats; });
    // An explicit lengthBeats wins even when notes end later; without it the latest end counts,
    // which need not belong to the last note in start order. In 4/4, 4.1 beats are 1.025 bars and
    // become 2 bars (8 beats), while 4.000002 falls within the tolerance and stays at 1 bar.
    double length = 0.0;
    if (length_beats != nullptr) {
        const auto given = finite_number(length_beats);
        if (!given || !(*given > 0.0) || *given > MAX_BEATS) return invalid("lengthBeats must be positive");
        length = *given;
    } else {
        for (const pc::PreviewNote& n : out.notes) length = std::max(length, n.end_beats);
    }
    // Whole bars, at least one, with a millionth of a bar of tolerance.
    out.loop_length_beats = std::max(std::ceil(length / beats_per_bar - BAR_TOLERANCE), 1.0) * beats_per_bar;
    return out;
}

PreviewHost::PreviewHost(std::shared_ptr<pc::PreviewShared> shared_state) : shared(std::move(shared_state)) {}

std::expected<pc::PreviewStart, PreviewError> PreviewHost::parse_start(const Json& command) {
    pc::PreviewStart start;
    const auto tempo = finite_number(member(command, "tempo"));
    if (!tempo || *tempo < MIN_TEMPO || *tempo > MAX_TEMPO) return invalid("tempo must be between 20 and 999 bpm");
    start.tempo = *tempo;

    const Json* signature = member(command, "timeSignature");
    // member takes a reference, so the signature is tested for null before it is read; a missing
    // one ends in the same refusal as a bad one.
    const auto numerator =
        signature != nullptr ? unsigned_in(member(*signature, "numerator"), 1, MAX_NUMERATOR) : std::nullopt;
    const auto denominator =
        signature != nullptr ? unsigned_in(member(*signature, "denominator"), 1, MAX_DENOMINATOR) : std::nullopt;
    if (!numerator || !denominator || !std::has_single_bit(*denominator))
        return invalid("timeSignature needs a numerator of 1-32 and a power-of-two denominator");

    const Json* quantize = member(command, "quantize");
    if (quantize == nullptr || !quantize->is_string() || (*quantize != "now" && *quantize != "next_bar"))
        return invalid("quantize must be next_bar or now");
    start.quantize_next_bar = *quantize == "next_bar";

    const Json* loop = member(command, "loop");
    if (loop == nullptr || !loop->is_boolean()) return invalid("loop must be a boolean");
    start.loop = loop->get<bool>();

    // An absent startId leaves 0, but one that is present and invalid refuses the command.
    if (const Json* id = member(command, "startId")) {
        const auto value = unsigned_in(id, 0, std::numeric_limits<std::uint32_t>::max());
        if (!value) return invalid("startId must be a u32");
        start.start_id = static_cast<std::uint32_t>(*value);
    }
    // A beat is a quarter note: 6/8 gives 6 * 4 / 8 = 3 beats per bar, 7/8 gives 3.5. parse_notes
    // divides by this value, which the numerator's minimum of 1 keeps above zero.
    start.beats_per_bar = static_cast<double>(*numerator) * 4.0 / static_cast<double>(*denominator);

    const Json* preview_id = member(command, "previewId");
    const Json* notes = member(command, "notes");
    if ((preview_id == nullptr) == (notes == nullptr))
        return invalid("preview_start needs exactly one of previewId or notes");
    if (preview_id != nullptr) {
        auto id = preview_library::parse_preview_id(preview_id);
        if (!id) return std::unexpected(PreviewError{id.error().code, id.error().message});
        // The lookup never starts a load, so the file has to be in the library beforehand. The
        // start holds its own reference, which keeps the audio alive if the library evicts the
        // entry.
        auto pcm = library.get(*id);
        if (!pcm) return std::unexpected(PreviewError{"preview_not_loaded", "preview is not loaded"});
        start.source = std::move(pcm);
        return start;
    }
    auto parsed = parse_notes(notes, member(command, "lengthBeats"), start.beats_per_bar);
    if (!parsed) return std::unexpected(parsed.error());
    start.source =
        std::make_unique<pc::PreviewNotes>(pc::PreviewNotes{std::move(parsed->notes), parsed->loop_length_beats});
    return start;
}

std::expected<void, std::pair<pc::PreviewCommand, PreviewError>> PreviewHost::push(pc::PreviewCommand command) {
    // Draining comes first so that finished sources don't take up room in the sum below. With 15
    // commands queued, 32 retired sources still pass (32 + 2 + 30 = 64) and 33 are refused; the
    // single 2 is for the command being pushed.
    shared->drain_retired();
    const std::size_t retired = shared->retired.size();
    const std::size_t queued = shared->commands.size();
    // Each queued command can later retire two sources (the active and the
    // pending one), so this keeps the retired queue from ever filling.
    if (retired + 2 + 2 * queued <= pc::RETIRED_CAPACITY && shared->commands.try_push(std::move(command))) return {};
    return std::unexpected(
        std::pair{std::move(command), PreviewError{"preview_busy", "preview command queue is full"}});
}

bool PreviewHost::run_batch_command(const Json& command) {
    const Json* type = member(command, "type");
    if (type == nullptr || !type->is_string()) return false;
    if (*type == "preview_stop") return push(pc::PreviewStop{}).has_value();
    if (*type != "preview_start") return false;
    auto start = parse_start(command);
    // A refused start is destroyed here with its source, on the calling thread, and its error text
    // is dropped.
    return start && push(std::move(*start)).has_value();
}

void attach_to_batch(audio_side::AudioSide& side, std::shared_ptr<PreviewHost> host) {
    // The callbacks own what they use: this one shares the whole host, the gain callback only the
    // shared state.
    side.preview_command = [host](const Json& command) { return host->run_batch_command(command); };
    side.set_preview_gain = [shared = host->shared](float gain) { shared->preview_gain.store(gain); };
}

}  // namespace preview_host
