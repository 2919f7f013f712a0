#include "samples/sample_requests.h"

#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine_runtime/engine_state.h"
#include "support/logging.h"
#include "samples/sample_assets.h"
#include "samples/sample_decode.h"

namespace sample_requests {
namespace {

namespace RC = engine_runtime::runtime_commands;
using sample_assets::RegisteredSampleAsset;
using sample_registration_jobs::RegistrationTarget;

// The rate buffers are made for; none while no configuration is in force.
std::optional<std::uint32_t> engine_target(const SampleHost& host) {
    return engine_state::buffer_rate(host.engine_control, *host.engine_runtime);
}

RegistrationTarget current_target(const SampleHost& host) {
    return RegistrationTarget{engine_target(host), host.engine_runtime->configure_generation.load()};
}

// A buffer id plays an asset exactly while a registration of it owns the id
// (SampleAssetRegistry::owns_buffer). So each registration that goes
// (unregistered, replaced, let go once its newer one is kept) releases the id
// it owns, judged alone: a later request for the id (another asset, a batch's
// buffer) keeps what it left there. Only a refusal puts a registration back
// whatever it owns; an unregister takes what was kept aside, so nothing puts
// the asset back after it.
void release_owned_buffer(const SampleHost& host, const RegisteredSampleAsset& gone) {
    if (host.sample_assets.owns_buffer(gone, asset_installs(host))) release_engine_buffer(host, gone.buffer_id);
}

void reply_registration(const SampleHost& host, const std::string& id,
                        const sample_registration_jobs::RegistrationReply& reply) {
    if (reply) {
        host.write_success(id, "register_sample_asset", *reply);
    } else {
        host.write_error(id, reply.error().code, reply.error().message, reply.error().recoverable);
    }
}

// What an answered registration job is known by.
struct AnsweredJob {
    std::string request_id;
    std::uint64_t ticket = 0;
    std::uint32_t buffer_id = 0;
    std::string asset_id;
    std::uint64_t generation = 0;
};

AnsweredJob answered(const sample_registration_jobs::SampleRegistrationJob& job) {
    return {job.request_id, job.ticket, job.registration.buffer_id, job.registration.asset_id, job.generation};
}

// The registration an answered one replaced went on playing meanwhile. Once
// the new one is kept it goes, releasing a buffer id it still owns and the
// new one does not use. When a refusal put it back instead, the stream may
// have moved to another rate while the new one decoded: it is sent again at
// the rate in force, as others were then.
void settle_earlier(const SampleHost& host, const AnsweredJob& job) {
    const RegisteredSampleAsset* now = host.sample_assets.find(job.asset_id);
    if (now != nullptr && now->generation < job.generation) {
        (void)follow_render_rate(host);
        return;
    }
    // A newer registration of the asset keeps what was set aside for it.
    if (now != nullptr && now->generation != job.generation) return;
    auto earlier = host.sample_assets.take_earlier(job.asset_id);
    if (!earlier) return;
    if (now == nullptr) {
        // Removed as stale: a later request for its buffer id won, and until
        // that one is kept the buffer plays what it held before both. While
        // the engine holds the earlier registration, it stays registered.
        if (host.sample_assets.owns_buffer(*earlier, asset_installs(host))) {
            host.sample_assets.insert(std::move(*earlier));
            (void)follow_render_rate(host);
        }
        return;
    }
    // Kept under the same id, the newer one's install took the id from it.
    release_owned_buffer(host, *earlier);
}

// A plan waits for the tickets issued before it and is answered once it is
// published, so a registration's reply is written before its ticket settles:
// the client then reads it before the reply of any plan that waited for it.
// Settled all the same when the reply cannot be written (out of memory), so
// that later plans are not held behind this ticket. Its buffer id no longer
// counts it in flight either way.
void answer_then_settle(const SampleHost& host, const AnsweredJob& job,
                        const sample_registration_jobs::RegistrationReply& reply) {
    const auto settle = [&] {
        host.sample_assets.close_request(job.buffer_id);
        host.sample_registrations.settle(job.ticket);
    };
    try {
        settle_earlier(host, job);
        reply_registration(host, job.request_id, reply);
    } catch (const std::bad_alloc&) {
        settle();
        throw;
    }
    settle();
}

// The repeated, identical registration of audio the engine holds now.
bool takes_fast_path(const SampleHost& host, const RegisteredSampleAsset& request, const RegistrationTarget& target) {
    const RegisteredSampleAsset* existing = host.sample_assets.find(request.asset_id);
    if (existing == nullptr || !existing->decoded) return false;
    const sample_assets::InstalledBuffer* record = host.sample_assets.installed_buffer(existing->buffer_id);
    if (record == nullptr || record->asset_id != existing->asset_id || record->generation != existing->generation ||
        record->configure_epoch != target.configure_epoch || record->target_rate != target.engine_rate ||
        record->engine_install_token != host.engine_runtime->owned_buffer_install(existing->buffer_id))
        return false;
    if (!request.content_hash || !existing->content_hash || *request.content_hash != *existing->content_hash)
        return false;
    // Another asset registered under the buffer since will replace it when
    // its decode ends; this request is the later one, so it decodes again.
    if (host.sample_assets.superseded_on_buffer(existing->buffer_id, existing->generation)) return false;
    return request.same_request(*existing);
}

}  // namespace

sample_assets::AssetInstalls asset_installs(const SampleHost& host) {
    return
        [runtime = host.engine_runtime](std::uint32_t buffer_id) { return runtime->asset_buffer_install(buffer_id); };
}

// ---- registration ----

void handle_register_sample_asset(const SampleHost& host, const protocol::Request& request) {
    const RegistrationTarget before = current_target(host);
    auto parsed = sample_assets::parse_registration_request(request.payload);
    if (!parsed) return host.write_error(request.id, "invalid_request", parsed.error().message, true);
    RegisteredSampleAsset& asset = parsed->asset;

    if (takes_fast_path(host, asset, before)) {
        const RegisteredSampleAsset& existing = *host.sample_assets.find(asset.asset_id);
        const bool configured = engine_target(host).has_value();
        return host.write_success(
            request.id, "register_sample_asset",
            sample_assets::register_response_payload(existing.with_decoded_shape(*existing.decoded), configured));
    }

    asset.generation = ++host.asset_generation;
    const std::uint32_t buffer_id = asset.buffer_id;
    const std::uint64_t generation = asset.generation;
    sample_registration_jobs::SampleRegistrationJob job{
        asset, std::move(parsed->open_path),   request.id, std::nullopt, generation, 0,
        0,     std::move(parsed->sample_roots)};
    // The buffer of a registration that was answered is released only once
    // this one is kept: a refusal leaves the asset playing there.
    if (auto replaced = host.sample_assets.insert(std::move(asset)); replaced && replaced->buffer_id != buffer_id) {
        const RegisteredSampleAsset* earlier = host.sample_assets.earlier(job.registration.asset_id);
        if (earlier == nullptr || earlier->buffer_id != replaced->buffer_id) release_owned_buffer(host, *replaced);
    }
    const RegistrationTarget now = current_target(host);
    job.target_rate = now.engine_rate;
    job.configure_epoch = now.configure_epoch;
    job.install_mark = host.engine_runtime->buffer_install_sequence.load();
    job.ticket = host.sample_registrations.watermark()->issue_ticket();
    host.sample_assets.open_request(buffer_id, generation);
    host.sample_registrations.enqueue(std::move(job));
    start_sample_registrations(host);
}

void start_sample_registrations(const SampleHost& host) {
    while (auto job = host.sample_registrations.next_to_start()) {
        const RegistrationTarget now = current_target(host);
        if (auto stale = now.stale_reply(*job, host.sample_assets, *host.engine_runtime)) {
            answer_then_settle(host, answered(*job), std::unexpected(std::move(*stale)));
            continue;
        }
        // Decoded for the rate in force now, should it have moved while queued.
        job->target_rate = now.engine_rate;
        if (!host.registration_sink) {
            answer_then_settle(host, answered(*job),
                               std::unexpected(sample_registration_jobs::RegistrationError{
                                   "sample registration needs the host command loop", "channel_unavailable", true}));
            continue;
        }
        try {
            std::thread([job = std::move(*job), sink = *host.registration_sink, latch = host.debug_latch]() mutable {
                auto finished = sample_registration_jobs::run_registration(std::move(job), *latch);
                sink(std::move(finished));
            }).detach();
        } catch (const std::system_error&) {
            host::fatal("failed to spawn thread");
        }
    }
}

void on_registration_finished(const SampleHost& host, sample_registration_jobs::SampleRegistrationFinished finished) {
    const AnsweredJob job = answered(finished.job);
    std::optional<sample_registration_jobs::RegistrationReply> reply;
    try {
        reply = sample_registration_jobs::complete_registration(current_target(host), std::move(finished),
                                                                host.sample_assets, *host.engine_runtime);
    } catch (const std::bad_alloc&) {
        reply =
            std::unexpected(sample_registration_jobs::RegistrationError{host::OUT_OF_MEMORY, "runtime_error", true});
    }
    answer_then_settle(host, job, *reply);
    start_sample_registrations(host);
}

void release_engine_buffer(const SampleHost& host, std::uint32_t buffer_id) {
    if (!host.engine_control.configured()) return;
    if (auto sent = host.engine_runtime->push_runtime_command(RC::RuntimeCommand::ReleaseSampleBuffer{buffer_id});
        !sent) {
        host::log_error(fmt::format("evicting sample buffer {} failed: {}", buffer_id, sent.error().text));
    }
}

void handle_unregister_sample_asset(const SampleHost& host, const protocol::Request& request) {
    auto id = sample_assets::parse_asset_id(request.payload);
    if (!id) return host.write_error(request.id, "invalid_request", id.error().message, true);
    // A registration still decoding leaves the one it replaced playing: both
    // go, each releasing the buffer id it owns. Under one id the newer owns it
    // only while no other asset was sent there since, and the earlier one
    // while the engine holds it, so neither stands for the other.
    auto earlier = host.sample_assets.take_earlier(*id);
    auto removed = host.sample_assets.remove(*id);
    if (!removed) return host.write_error(request.id, "unknown_asset", "sample asset not registered: " + *id, true);
    release_owned_buffer(host, *removed);
    if (earlier) release_owned_buffer(host, *earlier);
    nlohmann::json payload = nlohmann::json::object();
    payload["assetId"] = *id;
    payload["unregistered"] = true;
    host.write_success(request.id, "unregister_sample_asset", std::move(payload));
}

std::expected<void, std::string> replay_for_configure(const SampleHost& host, std::uint32_t engine_rate,
                                                      std::uint64_t configure_generation) {
    auto replayed =
        host.sample_assets.replay_owned_buffers_for_rate(engine_rate, std::nullopt, engine_rate, asset_installs(host));
    if (!replayed) return std::unexpected(replayed.error());
    for (const sample_assets::ReplayedBuffer& entry : *replayed) {
        const std::uint32_t buffer_id = entry.buffer.buffer_id;
        if (auto sent = host.engine_runtime->push_runtime_command(sample_assets::register_command(entry.buffer));
            !sent) {
            host::log_error(fmt::format("replaying sample buffer {} failed: {}", buffer_id, sent.error().text));
            continue;
        }
        if (entry.buffer.audio.frames() > 0) {
            host.sample_assets.note_installed(entry.asset_id, entry.generation, engine_rate, configure_generation,
                                              host.engine_runtime->owned_buffer_install(buffer_id));
        }
    }
    return {};
}

std::expected<void, std::string> follow_render_rate(const SampleHost& host) {
    const auto rate = engine_target(host);
    if (!rate) return {};
    const std::uint64_t generation = host.engine_runtime->configure_generation.load();
    if (!host.sample_assets.installed_at_other_rate(*rate, generation, asset_installs(host))) return {};
    auto replayed = replay_for_configure(host, *rate, generation);
    if (!replayed) host::log_error(fmt::format("sample buffers not replayed at {} Hz: {}", *rate, replayed.error()));
    return replayed;
}

// ---- probe ----

void handle_probe_sample_file(const SampleHost& host, const protocol::Request& request) {
    const auto refuse = [&](const char* message) { host.write_error(request.id, "invalid_request", message, true); };
    const auto path = sample_assets::non_empty_string(request.payload, "absolutePath");
    if (!path) return refuse("probe_sample_file requires absolutePath");
    const auto format = sample_assets::non_empty_string(request.payload, "format");
    if (!format) return refuse("probe_sample_file requires format");
    const auto peaks = sample_assets::non_empty_string(request.payload, "peaksPath");
    if (!peaks) return refuse("probe_sample_file requires peaksPath");
    if (path->front() != '/') return refuse("absolutePath must be absolute");
    if (path->find('\0') != std::string::npos || peaks->find('\0') != std::string::npos) {
        return refuse("path contains invalid characters");
    }
    if (peaks->front() != '/') return refuse("peaksPath must be absolute");

    auto probe = sample_decode::probe_sample_file(*path, *format);
    if (!probe) return host.write_error(request.id, probe.error().code(), probe.error().message(), true);
    if (auto written = sample_decode::write_waveform_peak_file(*peaks, probe->buckets); !written) {
        return host.write_error(request.id, written.error().code(), written.error().message(), true);
    }
    nlohmann::json payload = nlohmann::json::object();
    payload["channels"] = probe->channels;
    payload["durationSeconds"] = probe->duration_seconds;
    payload["frameCount"] = probe->frame_count;
    payload["peakCount"] = probe->buckets.size();
    payload["sampleRate"] = probe->sample_rate;
    host.write_success(request.id, "probe_sample_file", std::move(payload));
}

// ---- listening decodes ----

void handle_decode_listening_pcm(const SampleHost& host, const protocol::Request& request) {
    const auto refuse = [&](const listening_decode_jobs::ListeningJobError& error) {
        host.write_error(request.id, error.code, error.message, error.recoverable);
    };
    if (!host.listening_sink) return refuse({"listening worker channel is unavailable", "output_failed", false});
    auto job = listening_decode_jobs::parse_listening_request(request.payload);
    if (!job) return refuse(job.error());
    if (host.listening_jobs.size() >= listening_decode_jobs::MAX_JOBS) {
        return refuse({"too many in-flight listening decodes", "listening_busy", true});
    }
    if (host.listening_jobs.contains(request.id)) {
        return refuse({"listening request id already in flight", "invalid_request", false});
    }
    auto started = host.listening_jobs.start(request.id, std::move(*job), *host.listening_sink);
    if (!started) refuse(started.error());
}

void on_listening_finished(const SampleHost& host, listening_decode_jobs::ListeningJobFinished finished) {
    host.listening_jobs.finish(finished);
    if (finished.result) {
        host.write_success(finished.request_id, "decode_listening_pcm", finished.result->payload());
    } else {
        const auto& error = finished.result.error();
        host.write_error(finished.request_id, error.code, error.message, error.recoverable);
    }
}

void handle_cancel_decode_listening_pcm(const SampleHost& host, const protocol::Request& request) {
    const auto id = sample_assets::non_empty_string(request.payload, "requestId");
    if (!id) {
        return host.write_error(request.id, "invalid_request", "cancel_decode_listening_pcm requires requestId", false);
    }
    host.listening_jobs.cancel(*id);
    host.write_empty_ok(request.id, "cancel_decode_listening_pcm");
}

// ---- candidate normalisation ----

void handle_normalize_sound_candidate(const SampleHost& host, const protocol::Request& request) {
    if (!host.normalize_sink) {
        return host.write_error(request.id, "runtime_error", "normalize worker channel is unavailable", false);
    }
    auto parsed = sound_candidate_jobs::parse_normalize_request(request.payload);
    if (!parsed) return host.write_error(request.id, "invalid_request", parsed.error(), false);
    if (host.normalize_jobs.size() >= sound_candidate_jobs::MAX_JOBS) {
        return host.write_error(request.id, "normalize_busy", "too many in-flight sound candidate normalizations",
                                true);
    }
    if (host.normalize_jobs.contains(request.id)) {
        return host.write_error(request.id, "invalid_request", "normalize request id already in flight", false);
    }
    host.normalize_jobs.start(request.id, std::move(*parsed), *host.normalize_sink);
}

void on_normalize_finished(const SampleHost& host, sound_candidate_jobs::NormalizeJobFinished finished) {
    host.normalize_jobs.finish(finished);
    if (finished.result) {
        host.write_success(finished.request_id, "normalize_sound_candidate", finished.result->payload());
    } else {
        const auto& error = finished.result.error();
        host.write_error(finished.request_id, error.code, error.message, error.recoverable);
    }
}

void handle_cancel_normalize_sound_candidate(const SampleHost& host, const protocol::Request& request) {
    const auto id = sample_assets::non_empty_string(request.payload, "requestId");
    if (!id) {
        return host.write_error(request.id, "invalid_request", "cancel_normalize_sound_candidate requires requestId",
                                false);
    }
    host.normalize_jobs.cancel(*id);
    host.write_empty_ok(request.id, "cancel_normalize_sound_candidate");
}

void cancel_and_join_jobs(const SampleHost& host) {
    host.normalize_jobs.cancel_and_join_all();
    host.listening_jobs.cancel_and_join_all();
}

}  // namespace sample_requests
