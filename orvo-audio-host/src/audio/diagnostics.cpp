#include "audio/diagnostics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "control/json_text.h"
#include "control/protocol.h"
#include "engine_runtime/effect_layout.h"
#include "engine_runtime/runtime_hub.h"
#include "numeric.h"
#include "plans/plan_fence.h"
#include "plans/plan_reply.h"
#include "support/utf8_text.h"
#include "synth/synth_mod.h"

namespace diagnostics {

using nlohmann::json;

namespace {

constexpr std::size_t TOP_COSTS = 5;
constexpr std::size_t GROUPS_REPORTED = 16;
constexpr double AUDIBLE_DB = -50.0;
constexpr double DB_FLOOR = numeric::METER_FLOOR_DB;

constexpr std::array<std::string_view, 9> KIND_NAMES = {"filter", "eq",     "compressor", "limiter", "delay",
                                                        "chorus", "reverb", "distortion", "spectrum"};
constexpr std::array<std::string_view, 6> STAGE_NAMES = {"idle", "delay", "attack", "decay", "sustain", "release"};
// Telemetry order of the sources and destination values.
constexpr std::array<std::string_view, synth::telemetry::SOURCE_COUNT> SOURCE_KEYS = {
    "lfo1", "lfo2", "env2", "env3", "ampEnv", "velocity", "keytrack", "modWheel", "pitchBend"};
constexpr std::array<std::string_view, synth::telemetry::DESTINATION_VALUE_COUNT> DESTINATION_KEYS = {
    "filterCutoffHz",
    "filterQ",
    "oscAPitchCents",
    "oscBPitchCents",
    "oscALevel",
    "oscBLevel",
    "subLevel",
    "noiseLevel",
    "ampLevel",
    "pan",
    "oscAWaveformPosition",
    "oscBWaveformPosition"};
static_assert(synth::telemetry::TARGET_AMOUNT_COUNT == synth_mod::MOD_DESTINATIONS.size());

// A device's name or the last error's message as the payload writes it:
// whole up to REPORTED_TEXT_MAX_BYTES as written, else cut to fit.
json reported_text(std::string_view text) { return utf8_text::quote_part(text, REPORTED_TEXT_MAX_BYTES); }

// A text the payload always carries: "" when there is none (no device, no
// plan), never null.
json str0(const std::optional<std::string>& text) { return text ? reported_text(*text) : json(""); }

json opt(const std::optional<std::uint32_t>& value) { return value ? json(*value) : json(nullptr); }

bool audible(float value) noexcept { return std::isfinite(value) && static_cast<double>(value) > AUDIBLE_DB; }

bool any_audible(const std::array<float, SPECTRUM_BANDS>& spectrum) noexcept {
    return std::any_of(spectrum.begin(), spectrum.end(), audible);
}

bool reported(const TrackDiagnosticsSnapshot& track) noexcept { return track.trackId != 0; }

// ms3(value) > 0 without the rounding: half away from zero rounds x*1000 to
// 1 or more exactly when it is at least 0.5 (and that implies value > 0).
bool ms3_positive(double value) noexcept { return std::isfinite(value) && value * 1000.0 >= 0.5; }

// The level a track competes with for spectrum room: max(peak, rms), a NaN
// side ignored (both NaN rank last).
double spectrum_level(const TrackDiagnosticsSnapshot& track) noexcept {
    const double level = std::fmax(static_cast<double>(track.peak), static_cast<double>(track.rms));
    return std::isnan(level) ? -std::numeric_limits<double>::infinity() : level;
}

std::size_t spectrum_budget(std::size_t n) noexcept {
    if (n <= 8) return n;
    if (n <= 64) return 6;
    if (n <= 128) return 4;
    return 1;
}

// Ids of the tracks whose spectra go out: an audible focus track first, then
// the loudest audible tracks, ties by the lower id.
std::vector<std::uint32_t> spectrum_selection(const std::vector<TrackDiagnosticsSnapshot>& tracks,
                                              std::optional<std::uint32_t> focus) {
    std::size_t budget =
        spectrum_budget(static_cast<std::size_t>(std::count_if(tracks.begin(), tracks.end(), reported)));
    std::vector<std::uint32_t> selected;
    if (budget == 0) return selected;
    if (focus) {
        const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const TrackDiagnosticsSnapshot& t) {
            return t.trackId == *focus && track_has_audible_effect_spectrum(t);
        });
        if (it != tracks.end()) {
            selected.push_back(*focus);
            --budget;
        }
    }
    std::vector<const TrackDiagnosticsSnapshot*> candidates;
    for (const auto& track : tracks) {
        if (track_has_audible_effect_spectrum(track) &&
            std::find(selected.begin(), selected.end(), track.trackId) == selected.end())
            candidates.push_back(&track);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
        const double la = spectrum_level(*a);
        const double lb = spectrum_level(*b);
        if (la != lb) return la > lb;
        return a->trackId < b->trackId;
    });
    for (std::size_t i = 0; i < candidates.size() && i < budget; ++i) selected.push_back(candidates[i]->trackId);
    return selected;
}

json spectrum_json(const TrackDiagnosticsSnapshot& track) {
    json out = json::array();
    bool any = false;
    for (const auto& spectrum : track.effectSpectrumDb) {
        if (!any_audible(spectrum)) {
            out.push_back(nullptr);
            continue;
        }
        any = true;
        json values = json::array();
        values.get_ref<json::array_t&>().reserve(spectrum.size());
        for (float v : spectrum) values.push_back(db1(v));
        out.push_back(std::move(values));
    }
    return any ? out : json(nullptr);
}

json slot_times_json(const TrackDiagnosticsSnapshot& track) {
    json out = json::array();
    std::size_t count = 0;
    for (std::size_t slot = 0; slot < TRACK_SLOT_ENTRIES; ++slot)
        if (track.effectSlotKinds[slot] >= 1) count = slot + 1;
    for (std::size_t slot = 0; slot < count; ++slot) out.push_back(ms3(track.effectSlotRenderMs[slot]));
    return out;
}

json track_json(const TrackDiagnosticsSnapshot& track, bool focus, bool with_spectrum) {
    json out = json::object();
    out["trackId"] = track.trackId;
    out["peak"] = plain(track.peak);
    out["rms"] = plain(track.rms);
    out["active"] = track.active;
    out["enabledEffectCount"] = track.enabledEffectCount;
    out["effectiveRenderCost"] = plain(track.effectiveRenderCost);
    out["gainReductionDb"] = db1(track.gainReductionDb);
    out["limiterInputDb"] = db1(track.limiterInputDb);
    out["limiterGainReductionDb"] = db1(track.limiterGainReductionDb);
    if (std::isfinite(track.compressorInputDb) && db1(track.compressorInputDb) != DB_FLOOR)
        out["compressorInputDb"] = db1(track.compressorInputDb);
    if (focus) {
        out["renderMs"] = ms3(track.renderMs);
        out["voiceRenderMs"] = ms3(track.voiceRenderMs);
        out["effectRenderMs"] = ms3(track.effectRenderMs);
        out["spectrumRenderMs"] = ms3(track.spectrumRenderMs);
        out["effectSlotRenderMs"] = slot_times_json(track);
    }
    if (with_spectrum) {
        if (json spectra = spectrum_json(track); !spectra.is_null()) out["effectSpectrumDb"] = std::move(spectra);
    }
    return out;
}

constexpr std::size_t NO_ENTRY = std::numeric_limits<std::size_t>::max();

// The track entries in list order, and which of them is the focus track's.
struct TrackEntries {
    std::vector<json> entries;
    std::size_t focus_at = NO_ENTRY;
};

TrackEntries track_entries(const std::vector<TrackDiagnosticsSnapshot>& tracks, std::optional<std::uint32_t> focus) {
    const std::vector<std::uint32_t> spectra = spectrum_selection(tracks, focus);
    TrackEntries out;
    for (const auto& track : tracks) {
        if (!reported(track)) continue;
        const bool with_spectrum = std::find(spectra.begin(), spectra.end(), track.trackId) != spectra.end();
        if (focus == track.trackId) out.focus_at = out.entries.size();
        out.entries.push_back(track_json(track, focus == track.trackId, with_spectrum));
    }
    return out;
}

std::size_t decimal_digits(std::size_t n) noexcept {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// The track entries a payload keeps, in list order, and how many it leaves out.
struct TrackFit {
    std::vector<bool> kept;
    std::size_t omitted = 0;
};

// Which track entries a payload keeps within `limit` bytes, given the bytes
// it takes with an empty track list and an omitted count of 0 (`bare`) and
// the bytes of each entry in list order: the focus track's entry claims room
// first, then the others in list order, until one does not fit. The count of
// those left out, written in the 0's place, is counted too.

TrackFit fit_entries(std::size_t bare, const std::vector<std::size_t>& entry_bytes, std::size_t focus_at,
                     std::size_t limit) {
    const std::size_t listed = entry_bytes.size();
    std::vector<std::size_t> claims;
    claims.reserve(listed);
    if (focus_at < listed) claims.push_back(focus_at);
    for (std::size_t i = 0; i < listed; ++i)
        if (i != focus_at) claims.push_back(i);
    TrackFit fit{std::vector<bool>(listed, false), listed};
    std::size_t bytes = bare;
    for (const std::size_t entry : claims) {
        const std::size_t with = bytes + entry_bytes[entry] + (fit.omitted == listed ? 0 : 1);  // a comma
        if (with + decimal_digits(fit.omitted - 1) - 1 > limit) break;
        bytes = with;
        fit.kept[entry] = true;
        --fit.omitted;
    }
    return fit;
}

// The emitter's form of the track list, the bulk of the payload (its spectra
// above all): written as text straight from the snapshot rather than through
// JSON values, the same bytes the writer makes of track_entries. Members go out
// in ascending byte order of their keys, as the tree's do.
void append_key(std::string& out, std::string_view quoted_key_colon, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    out.append(quoted_key_colon);
}

void append_u32(std::string& out, std::uint32_t value) {
    char buf[12];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_spectra(std::string& out, const TrackDiagnosticsSnapshot& track) {
    out.push_back('[');
    for (std::size_t kind = 0; kind < SPECTRUM_KINDS; ++kind) {
        if (kind != 0) out.push_back(',');
        const auto& spectrum = track.effectSpectrumDb[kind];
        if (!any_audible(spectrum)) {
            out += "null";
            continue;
        }
        std::array<double, SPECTRUM_BANDS> values;
        for (std::size_t band = 0; band < SPECTRUM_BANDS; ++band) values[band] = db1(spectrum[band]);
        json_text::append_f64_array(out, values);
    }
    out.push_back(']');
}

void append_slot_times(std::string& out, const TrackDiagnosticsSnapshot& track) {
    std::size_t count = 0;
    for (std::size_t slot = 0; slot < TRACK_SLOT_ENTRIES; ++slot)
        if (track.effectSlotKinds[slot] >= 1) count = slot + 1;
    std::array<double, TRACK_SLOT_ENTRIES> values;
    for (std::size_t slot = 0; slot < count; ++slot) values[slot] = ms3(track.effectSlotRenderMs[slot]);
    json_text::append_f64_array(out, std::span(values.data(), count));
}

void append_track(std::string& out, const TrackDiagnosticsSnapshot& track, bool focus, bool with_spectrum) {
    const auto f64 = [&out](double value) { json_text::append_f64(out, value); };
    bool first = true;
    out.push_back('{');
    append_key(out, "\"active\":", first);
    out += track.active ? "true" : "false";
    if (std::isfinite(track.compressorInputDb) && db1(track.compressorInputDb) != DB_FLOOR) {
        append_key(out, "\"compressorInputDb\":", first);
        f64(db1(track.compressorInputDb));
    }
    if (focus) {
        append_key(out, "\"effectRenderMs\":", first);
        f64(ms3(track.effectRenderMs));
        append_key(out, "\"effectSlotRenderMs\":", first);
        append_slot_times(out, track);
    }
    if (with_spectrum && std::any_of(track.effectSpectrumDb.begin(), track.effectSpectrumDb.end(),
                                     [](const auto& spectrum) { return any_audible(spectrum); })) {
        append_key(out, "\"effectSpectrumDb\":", first);
        append_spectra(out, track);
    }
    // plain: a non-finite value is written null, as append_f64 does.
    append_key(out, "\"effectiveRenderCost\":", first);
    f64(track.effectiveRenderCost);
    append_key(out, "\"enabledEffectCount\":", first);
    append_u32(out, track.enabledEffectCount);
    append_key(out, "\"gainReductionDb\":", first);
    f64(db1(track.gainReductionDb));
    append_key(out, "\"limiterGainReductionDb\":", first);
    f64(db1(track.limiterGainReductionDb));
    append_key(out, "\"limiterInputDb\":", first);
    f64(db1(track.limiterInputDb));
    append_key(out, "\"peak\":", first);
    f64(track.peak);
    if (focus) {
        append_key(out, "\"renderMs\":", first);
        f64(ms3(track.renderMs));
    }
    append_key(out, "\"rms\":", first);
    f64(track.rms);
    if (focus) {
        append_key(out, "\"spectrumRenderMs\":", first);
        f64(ms3(track.spectrumRenderMs));
    }
    append_key(out, "\"trackId\":", first);
    append_u32(out, track.trackId);
    if (focus) {
        append_key(out, "\"voiceRenderMs\":", first);
        f64(ms3(track.voiceRenderMs));
    }
    out.push_back('}');
}

// Where append_tracks wrote each entry, [begin, end) in its text, and which
// is the focus track's.
struct WrittenEntries {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t focus_at = NO_ENTRY;
};

void append_tracks(std::string& out, const std::vector<TrackDiagnosticsSnapshot>& tracks,
                   std::optional<std::uint32_t> focus, WrittenEntries& written) {
    const std::vector<std::uint32_t> spectra = spectrum_selection(tracks, focus);
    written.spans.reserve(tracks.size());
    out.push_back('[');
    for (const auto& track : tracks) {
        if (!reported(track)) continue;
        if (!written.spans.empty()) out.push_back(',');
        const std::size_t begin = out.size();
        const bool with_spectrum = std::find(spectra.begin(), spectra.end(), track.trackId) != spectra.end();
        append_track(out, track, focus == track.trackId, with_spectrum);
        if (focus == track.trackId) written.focus_at = written.spans.size();
        written.spans.emplace_back(begin, out.size());
    }
    out.push_back(']');
}

// Fits a payload written whole from `start` to `limit` bytes: the entries
// fit_entries leaves out are taken from the text in place, the rest moved up
// over them, and the count written over the 0 at `count_at` (before the
// list). The text is written once; only a payload over the limit is moved.
void leave_out_entries_over(std::string& out, std::size_t start, std::size_t limit, const WrittenEntries& written,
                            std::size_t count_at) {
    const auto& spans = written.spans;
    if (out.size() - start <= limit || spans.empty()) return;
    std::vector<std::size_t> entry_bytes;
    entry_bytes.reserve(spans.size());
    std::size_t listed_bytes = spans.size() - 1;  // the commas
    for (const auto& [begin, end] : spans) {
        entry_bytes.push_back(end - begin);
        listed_bytes += end - begin;
    }
    const TrackFit fit = fit_entries(out.size() - start - listed_bytes, entry_bytes, written.focus_at, limit);
    std::size_t to = spans.front().first;
    bool first = true;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!fit.kept[i]) continue;
        if (!first) out[to++] = ',';
        first = false;
        std::memmove(out.data() + to, out.data() + spans[i].first, entry_bytes[i]);
        to += entry_bytes[i];
    }
    // The list's closing bracket and every member after it.
    const std::size_t tail = spans.back().second;
    std::memmove(out.data() + to, out.data() + tail, out.size() - tail);
    out.resize(to + (out.size() - tail));
    out.replace(count_at, 1, std::to_string(fit.omitted));
}

// The first `TOP_COSTS` of `items` in a stable sort by `before`.
template <class T, class Before>
void keep_top_costs(std::vector<T>& items, Before before) {
    // Ties keep list order, which makes the order total for partial_sort.
    std::vector<std::pair<T, std::size_t>> ranked;
    ranked.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) ranked.emplace_back(items[i], i);
    const std::size_t kept = std::min(TOP_COSTS, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                      [&](const auto& a, const auto& b) {
                          if (before(a.first, b.first)) return true;
                          if (before(b.first, a.first)) return false;
                          return a.second < b.second;
                      });
    items.clear();
    for (std::size_t i = 0; i < kept; ++i) items.push_back(ranked[i].first);
}

json top_tracks_json(const std::vector<TrackDiagnosticsSnapshot>& tracks) {
    std::vector<const TrackDiagnosticsSnapshot*> costly;
    for (const auto& track : tracks)
        if (reported(track) && ms3_positive(track.renderMs)) costly.push_back(&track);
    keep_top_costs(costly, [](const auto* a, const auto* b) {
        if (a->renderMs != b->renderMs) return a->renderMs > b->renderMs;
        return a->trackId < b->trackId;
    });
    json out = json::array();
    for (std::size_t i = 0; i < costly.size(); ++i) {
        const auto& t = *costly[i];
        json entry = json::object();
        entry["effectRenderMs"] = ms3(t.effectRenderMs);
        entry["renderMs"] = ms3(t.renderMs);
        entry["spectrumRenderMs"] = ms3(t.spectrumRenderMs);
        entry["trackId"] = t.trackId;
        entry["voiceRenderMs"] = ms3(t.voiceRenderMs);
        out.push_back(std::move(entry));
    }
    return out;
}

json kind_name(std::int32_t kind) {
    if (kind < 1 || kind > static_cast<std::int32_t>(KIND_NAMES.size())) return nullptr;
    return KIND_NAMES[static_cast<std::size_t>(kind - 1)];
}

json top_effects_json(const std::vector<TrackDiagnosticsSnapshot>& tracks) {
    struct SlotCost {
        std::uint32_t track_id;
        std::uint32_t slot;
        std::int32_t kind;
        float ms;
    };
    std::vector<SlotCost> costly;
    for (const auto& track : tracks) {
        if (!reported(track)) continue;
        for (std::uint32_t slot = 0; slot < TRACK_SLOT_ENTRIES; ++slot) {
            const float ms = track.effectSlotRenderMs[slot];
            if (ms3_positive(ms)) costly.push_back({track.trackId, slot, track.effectSlotKinds[slot], ms});
        }
    }
    keep_top_costs(costly, [](const SlotCost& a, const SlotCost& b) {
        if (a.ms != b.ms) return a.ms > b.ms;
        if (a.track_id != b.track_id) return a.track_id < b.track_id;
        return a.slot < b.slot;
    });
    json out = json::array();
    for (std::size_t i = 0; i < costly.size(); ++i) {
        json entry = json::object();
        entry["kind"] = kind_name(costly[i].kind);
        entry["renderMs"] = ms3(costly[i].ms);
        entry["slot"] = costly[i].slot;
        entry["trackId"] = costly[i].track_id;
        out.push_back(std::move(entry));
    }
    return out;
}

json groups_json(const std::vector<ScheduledCommandGroupDiagnosticsSnapshot>& groups) {
    json out = json::array();
    for (const auto& group : groups) {
        if (out.size() == GROUPS_REPORTED) break;
        if (group.scheduleGroupId.empty() || group.pendingCount == 0) continue;
        json entry = json::object();
        entry["pendingCount"] = group.pendingCount;
        entry["scheduleGroupId"] = group.scheduleGroupId;
        out.push_back(std::move(entry));
    }
    return out;
}

json last_error_json(const std::optional<HostError>& error) {
    if (!error) return nullptr;
    json out = json::object();
    out["code"] = error->code;
    out["message"] = reported_text(error->message);
    out["recoverable"] = error->recoverable;
    return out;
}

json negotiation_json() {
    json out = json::object();
    out["acceptedVersion"] = protocol::ENGINE_ABI_VERSION;
    out["backendMode"] = "native";
    out["error"] = nullptr;
    out["maximumSupportedVersion"] = protocol::ENGINE_ABI_VERSION;
    out["minimumSupportedVersion"] = protocol::ENGINE_ABI_VERSION;
    out["requestedVersion"] = protocol::ENGINE_ABI_VERSION;
    return out;
}

json preview_json(std::uint8_t state, std::uint32_t start_id) {
    json out = json::object();
    out["startId"] = start_id;
    out["state"] = state == PREVIEW_WAITING ? "waiting" : state == PREVIEW_PLAYING ? "playing" : "idle";
    return out;
}

double estimated_latency_ms(std::uint32_t buffer_frames, float sample_rate) noexcept {
    if (buffer_frames == 0 || !std::isfinite(sample_rate) || !(sample_rate > 0.0f)) return 0.0;
    return static_cast<double>(buffer_frames) / static_cast<double>(sample_rate) * 1000.0;
}

}  // namespace

std::uint8_t preview_state_from_code(std::uint32_t code) noexcept {
    return code == PREVIEW_WAITING || code == PREVIEW_PLAYING ? static_cast<std::uint8_t>(code) : PREVIEW_IDLE;
}

void apply_engine_figures(engine_runtime::engine_diagnostics::EngineVoiceDiagnostics&& f, DiagnosticsSnapshot& s) {
    s.tracks = std::move(f.tracks);
    s.scheduledCommandGroups = std::move(f.scheduled_groups);
    s.synthModulation = f.synth_modulation;
    s.transportSeconds = f.transport_seconds;
    s.transportBeats = f.transport_beats;
    s.scheduleClockSeconds = f.schedule_clock_seconds;
    s.playing = f.playing;
    s.activeSamplerVoices = f.active_sampler_voices;
    s.activeSynthVoices = f.active_synth_voices;
    s.activePlaybackSamplerVoiceCount = f.active_playback_sampler_voices;
    s.activePlaybackSynthVoiceCount = f.active_playback_synth_voices;
    s.sampleBufferCount = f.sample_buffer_count;
    s.effectiveEffectCount = f.effective_effect_count;
    s.routedEffectCount = f.routed_effect_count;
    s.tailActiveCount = f.tail_active_count;
    s.lateScheduledCommandCount = f.late_scheduled_commands;
    s.rejectedNoteOnCount = f.rejected_note_ons;
    s.stolenVoiceCount = f.stolen_voices;
    s.failedNoteOnCommandCount = f.failed_note_on_commands;
    s.pendingScheduledCommandCount = f.pending_scheduled_commands;
    s.queuedScheduledCommandCount = f.queued_scheduled_commands;
    s.maxScheduledCommandCount = f.max_scheduled_commands;
    s.planInstallCount = f.plan_install_count;
    s.retireDeferralCount = f.retire_deferrals;
    s.commandBacklogOverflowCount = f.backlog_overflows;
    s.fencedPlayDeferrals = f.fenced_play_deferrals;
    s.mailboxSupersedes = f.mailbox_supersedes;
    s.playIntentsDropped = f.play_intents_dropped;
    s.voiceRenderMs = f.voice_render_ms;
    s.effectRenderMs = f.effect_render_ms;
    s.spectrumRenderMs = f.spectrum_render_ms;
    s.busRenderMs = f.bus_render_ms;
    s.commandDrainMs = f.command_drain_ms;
    s.mixSegmentCount = f.mix_segment_count;
    s.peakMixSegmentCount = f.peak_mix_segment_count;
    s.planInstallLastMs = f.plan_install_last_ms;
    s.planInstallPeakMs = f.plan_install_peak_ms;
}

json plain(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

double zeroed(double value) noexcept { return std::isfinite(value) ? value : 0.0; }

double ms3(double value) noexcept {
    if (!std::isfinite(value) || !(value > 0.0)) return 0.0;
    return std::round(value * 1000.0) / 1000.0;
}

double db1(double value) noexcept {
    if (!std::isfinite(value) || value <= DB_FLOOR) return DB_FLOOR;
    return std::round(value * 10.0) / 10.0;
}

bool track_has_audible_effect_spectrum(const TrackDiagnosticsSnapshot& track) noexcept {
    return reported(track) && std::any_of(track.effectSpectrumDb.begin(), track.effectSpectrumDb.end(),
                                          [](const auto& spectrum) { return any_audible(spectrum); });
}

json synth_envelope_json(const synth::telemetry::EnvelopeState& envelope) {
    json out = json::object();
    out["level"] = zeroed(envelope.level);
    out["progress"] = zeroed(envelope.progress);
    out["stage"] = envelope.stage < STAGE_NAMES.size() ? json(STAGE_NAMES[envelope.stage]) : json(nullptr);
    return out;
}

json synth_modulation_json(const synth::telemetry::SynthModTelemetry& telemetry) {
    json out = json::object();
    out["trackId"] = telemetry.track_id;
    out["voiceId"] = telemetry.voice_id;
    out["filterEnabled"] = telemetry.filter_enabled;
    json sources = json::object();
    for (std::size_t i = 0; i < SOURCE_KEYS.size(); ++i) sources[SOURCE_KEYS[i]] = zeroed(telemetry.sources[i]);
    out["sources"] = std::move(sources);
    out["lfoPhases"] = json::array({zeroed(telemetry.lfo_phases[0]), zeroed(telemetry.lfo_phases[1])});
    json envelopes = json::object();
    envelopes["amp"] = synth_envelope_json(telemetry.amp);
    envelopes["env2"] = synth_envelope_json(telemetry.env2);
    envelopes["env3"] = synth_envelope_json(telemetry.env3);
    out["envelopes"] = std::move(envelopes);
    json destinations = json::object();
    for (std::size_t i = 0; i < DESTINATION_KEYS.size(); ++i)
        destinations[DESTINATION_KEYS[i]] = zeroed(telemetry.destinations[i]);
    out["destinations"] = std::move(destinations);
    json targets = json::object();
    for (std::size_t i = 0; i < synth_mod::MOD_DESTINATIONS.size(); ++i)
        targets[synth_mod::MOD_DESTINATIONS[i].name] = zeroed(telemetry.target_amounts[i]);
    out["targetAmounts"] = std::move(targets);
    return out;
}

json DiagnosticsSnapshot::payload_without_tracks() const {
    json out = json::object();
    out["acceptedCommandTotal"] = acceptedCommandTotal;
    out["activePlaybackSamplerVoiceCount"] = activePlaybackSamplerVoiceCount;
    out["activePlaybackSynthVoiceCount"] = activePlaybackSynthVoiceCount;
    out["activeSamplerVoiceCount"] = activeSamplerVoices;
    out["activeSamplerVoices"] = activeSamplerVoices;
    out["activeSynthVoiceCount"] = activeSynthVoices;
    out["activeSynthVoices"] = activeSynthVoices;
    out["bufferFrames"] = bufferFrames;
    out["busRenderMs"] = ms3(busRenderMs);
    out["calibrationActive"] = calibrationActive;
    out["callbackLockMissCount"] = callbackLockMissCount;
    out["channels"] = channels;
    out["commandBacklogOverflowCount"] = commandBacklogOverflowCount;
    out["commandDrainMs"] = ms3(commandDrainMs);
    out["configured"] = configured;
    out["currentProcessMs"] = plain(currentProcessMs);
    out["deviceId"] = str0(deviceId);
    out["deviceName"] = str0(deviceName);
    out["deviceOpen"] = deviceOpen;
    out["diagnosticsFocusTrackId"] = diagnosticsFocusTrackId.value_or(0);
    out["droppedCommandCount"] = droppedCommandCount;
    out["droppedCommandTotal"] = droppedCommandTotal;
    out["effectRenderMs"] = ms3(effectRenderMs);
    out["effectiveEffectCount"] = effectiveEffectCount;
    out["emergencyClampCount"] = emergencyClampCount;
    out["engineReady"] = engineReady;
    out["engineSampleRate"] = opt(engineSampleRate);
    out["estimatedOutputLatencyMs"] = estimated_latency_ms(bufferFrames, sampleRate);
    out["failedNoteOnCommandCount"] = failedNoteOnCommandCount;
    out["fencedPlayDeferrals"] = fencedPlayDeferrals;
    out["inputDroppedFrames"] = inputDroppedFrames;
    out["lastCommandBatchSequence"] = lastCommandBatchSequence;
    out["lastError"] = last_error_json(lastError);
    out["lateScheduledCommandCount"] = lateScheduledCommandCount;
    out["mailboxSupersedes"] = mailboxSupersedes;
    out["maxScheduledCommandCount"] = maxScheduledCommandCount;
    out["mixSegmentCount"] = mixSegmentCount;
    out["negotiation"] = negotiation_json();
    out["nonFiniteOutputCount"] = nonFiniteOutputCount;
    out["omittedTrackCount"] = 0;  // what fitting the track list leaves out
    out["overloadCount"] = overloadCount;
    out["p95ProcessMs"] = plain(p95ProcessMs);
    out["p99ProcessMs"] = plain(p99ProcessMs);
    out["peakMixSegmentCount"] = peakMixSegmentCount;
    out["peakOutput"] = plain(peakOutput);
    out["peakProcessMs"] = plain(peakProcessMs);
    out["pendingScheduledCommandCount"] = pendingScheduledCommandCount;
    out["planInstallCount"] = planInstallCount;
    out["planInstallLastMs"] = ms3(planInstallLastMs);
    out["planInstallPeakMs"] = ms3(planInstallPeakMs);
    out["playIntentsDropped"] = playIntentsDropped;
    out["playing"] = playing;
    out["preview"] = preview_json(previewState, previewStartId);
    out["processCount"] = processCount;
    out["processUtilization"] = plain(processUtilization);
    out["queuedScheduledCommandCount"] = queuedScheduledCommandCount;
    out["rejectedNoteOnCount"] = rejectedNoteOnCount;
    out["renderBudgetMs"] = plain(renderBudgetMs);
    out["renderCostTopEffects"] = top_effects_json(tracks);
    out["renderCostTopTracks"] = top_tracks_json(tracks);
    out["requestedSampleRate"] = opt(requestedSampleRate);
    out["retireDeferralCount"] = retireDeferralCount;
    out["rmsOutput"] = plain(rmsOutput);
    out["routedEffectCount"] = routedEffectCount;
    out["sampleBufferCount"] = sampleBufferCount;
    out["sampleRate"] = plain(sampleRate);
    out["scheduleClockSeconds"] = plain(scheduleClockSeconds);
    out["scheduledCommandGroups"] = groups_json(scheduledCommandGroups);
    out["spectrumRenderMs"] = ms3(spectrumRenderMs);
    out["stolenVoiceCount"] = stolenVoiceCount;
    out["tailActiveCount"] = tailActiveCount;
    out["tracks"] = nullptr;  // stands in for the list append_tracks writes
    out["transportBeats"] = plain(transportBeats);
    out["transportSeconds"] = plain(transportSeconds);
    out["underrunCount"] = underrunCount;
    out["voiceRenderMs"] = ms3(voiceRenderMs);

    // The version reply's members the payload does not hold yet; its effect
    // layout is then replaced by the one for the device rate.
    json version = protocol::version_payload(json::object());
    for (auto& [key, value] : version.items())
        if (!out.contains(key)) out[key] = std::move(value);
    const bool normal_rate = std::isnormal(sampleRate) && sampleRate > 0.0f;
    out["effectLayout"] = engine_runtime::effect_layout::effect_layout_payload(normal_rate ? sampleRate : 48000.0f);
    if (synthModulation) out["synthModulation"] = synth_modulation_json(*synthModulation);
    return out;
}

namespace {

void add_playback_plan_keys(json& out, const engine_runtime::runtime_hub::PlanDiagnostics& plan) {
    out["playbackPlanRevisionId"] = str0(plan.revision_id);
    out["playbackPlanPreparedEpochSerial"] = plan.prepared_epoch_serial;
    out["playbackPlanAppliedEpochSerial"] = plan.applied_epoch_serial;
    out["playbackPlanPreparedGeneration"] = plan.prepared_generation;
    out["playbackPlanAppliedGeneration"] = plan.applied_generation;
    out["playbackPlanPendingEventCount"] = plan.pending_events;
    out["playbackPlanEventCursor"] = plan.event_cursor;
    out["playbackPlanRejectedEventCount"] = plan.rejected_events;
    out["playbackPlanActiveVoiceCount"] = plan.active_voices;
    out["playbackPlanLastReplace"] = plan_reply::continuity_json(plan.last_replace);
}

// The payload as a tree, its track list fitted as append_payload fits it:
// the entries measured as the writer writes them.
json fitted_payload(const DiagnosticsSnapshot& snapshot, const engine_runtime::runtime_hub::PlanDiagnostics* plan,
                    std::size_t limit) {
    json out = snapshot.payload_without_tracks();
    if (plan) add_playback_plan_keys(out, *plan);
    TrackEntries listed = track_entries(snapshot.tracks, snapshot.diagnosticsFocusTrackId);
    out["tracks"] = json::array();
    std::vector<std::size_t> entry_bytes;
    entry_bytes.reserve(listed.entries.size());
    for (const json& entry : listed.entries) entry_bytes.push_back(json_text::to_compact(entry).size());
    const TrackFit fit = fit_entries(json_text::to_compact(out).size(), entry_bytes, listed.focus_at, limit);
    json& list = out["tracks"];
    for (std::size_t i = 0; i < listed.entries.size(); ++i)
        if (fit.kept[i]) list.push_back(std::move(listed.entries[i]));
    out["omittedTrackCount"] = fit.omitted;
    return out;
}

}  // namespace

std::size_t event_payload_limit() {
    static const std::size_t limit = protocol::event_payload_room("diagnostics");
    return limit;
}

json DiagnosticsSnapshot::to_json(std::size_t payload_limit) const {
    return fitted_payload(*this, nullptr, payload_limit);
}

json DiagnosticsSnapshot::to_json_with_playback_plan(const engine_runtime::runtime_hub::PlanDiagnostics& plan,
                                                     std::size_t payload_limit) const {
    return fitted_payload(*this, &plan, payload_limit);
}

void DiagnosticsSnapshot::append_payload(std::string& out, const engine_runtime::runtime_hub::PlanDiagnostics& plan,
                                         std::size_t payload_limit) const {
    json rest = payload_without_tracks();
    add_playback_plan_keys(rest, plan);
    const std::size_t start = out.size();
    std::size_t count_at = 0;
    WrittenEntries written;
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : rest.get_ref<const json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        json_text::append_string(out, key);
        out.push_back(':');
        if (key == "omittedTrackCount") count_at = out.size();
        if (key == "tracks") append_tracks(out, tracks, diagnosticsFocusTrackId, written);
        else json_text::append_value(out, value);
    }
    out.push_back('}');
    leave_out_entries_over(out, start, payload_limit, written, count_at);
}

}  // namespace diagnostics
