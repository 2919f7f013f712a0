#pragma once
// The sample requests as the host loop serves them: registration and
// unregistration, the probe, listening decodes and candidate normalisation
// with their cancel requests; the completion of each kind of job result; the
// re-installation of every registered buffer after "configure" and when an
// output stream starts at another rate; and the cancel-and-join of the sample
// jobs at shutdown.
//
// Threads: everything here runs on the host loop thread; job threads report
// back only through the sinks the host gives them.
#include <cstdint>
#include <expected>
#include <string>

#include "control/protocol.h"
#include "samples/sample_assets.h"
#include "samples/sample_host.h"
#include "samples/listening_decode_jobs.h"
#include "samples/sample_registration_jobs.h"
#include "samples/sound_candidate_jobs.h"

namespace sample_requests {

using sample_host::SampleHost;

void handle_register_sample_asset(const SampleHost& host, const protocol::Request& request);
void handle_unregister_sample_asset(const SampleHost& host, const protocol::Request& request);
void handle_probe_sample_file(const SampleHost& host, const protocol::Request& request);
void handle_decode_listening_pcm(const SampleHost& host, const protocol::Request& request);
void handle_cancel_decode_listening_pcm(const SampleHost& host, const protocol::Request& request);
void handle_normalize_sound_candidate(const SampleHost& host, const protocol::Request& request);
void handle_cancel_normalize_sound_candidate(const SampleHost& host, const protocol::Request& request);

// Job results, applied in arrival order with the other host commands.
void on_registration_finished(const SampleHost& host, sample_registration_jobs::SampleRegistrationFinished finished);
void on_listening_finished(const SampleHost& host, listening_decode_jobs::ListeningJobFinished finished);
void on_normalize_finished(const SampleHost& host, sound_candidate_jobs::NormalizeJobFinished finished);

// Starts queued registrations while fewer than two decode (a job found stale
// is answered at once instead).
void start_sample_registrations(const SampleHost& host);
// Queues the engine's release of a buffer id when the engine is configured.
void release_engine_buffer(const SampleHost& host, std::uint32_t buffer_id);
// The engine's installs the registry judges the owner of a buffer id by
// (SampleAssetRegistry::owns_buffer).
sample_assets::AssetInstalls asset_installs(const SampleHost& host);

// After "configure": every registered buffer sent again at the new engine
// rate, but for a buffer id a later request took from its registration (a
// batch's buffer, a release). The error text fails the request.
std::expected<void, std::string> replay_for_configure(const SampleHost& host, std::uint32_t engine_rate,
                                                      std::uint64_t configure_generation);

// Before an output stream's first buffers, once the engine renders at the
// stream's rate (engine_state::buffer_rate): with a configuration in force,
// every registered buffer sent again at that rate as "configure" sends them,
// unless none the engine holds for the registry was installed at another
// rate. The error text (also logged) leaves the stream running with the
// buffers it had.
std::expected<void, std::string> follow_render_rate(const SampleHost& host);

// Graceful shutdown: the normalisation jobs, then the listening decodes, each
// cancelled and joined without a reply.
void cancel_and_join_jobs(const SampleHost& host);

}  // namespace sample_requests
