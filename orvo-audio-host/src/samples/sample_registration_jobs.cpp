/*
 * Takes a sample registration from its queue to a buffer in the engine. A queued job is decoded,
 * and resampled when the engine rate differs, by run_registration on a job thread, which works
 * from the job alone and leaves registry and engine untouched. complete_registration then drops
 * the result if something newer has overtaken it, and otherwise stores the audio, submits the
 * buffer command and builds the reply. Tickets let other code wait until registrations up to a
 * given point have settled. The watermark guards its state with a mutex, whereas the queue and its
 * running count take no lock here, so their callers must not overlap.
 */
#include "samples/sample_registration_jobs.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "engine_runtime/command_unit.h"
#include "support/file_io.h"
#include "samples/sample_resample.h"
#include "support/utf8_text.h"

namespace sample_registration_jobs {

namespace RC = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using sample_assets::RegisteredSampleAsset;

// ---- watermark ----

std::uint64_t RegistrationWatermark::issue_ticket() {
    // Numbering and insertion share one lock hold. Were they split, a waiter could see the new
    // number in last_issued() while the set lacks it, and take the ticket for settled.
    std::lock_guard guard(lock_);
    const std::uint64_t ticket = ++last_issued_;
    in_flight_.insert(ticket);
    return ticket;
}

void RegistrationWatermark::settle(std::uint64_t ticket) {
    {
        std::lock_guard guard(lock_);
        // Erasing a ticket that is no longer in the set does nothing, so settling twice is
        // harmless.
        in_flight_.erase(ticket);
    }
    // Waiters may be waiting for different tickets, so all are woken and each tests its own. The
    // lock is already released, so they need not block on it again.
    settled_.notify_all();
}

std::uint64_t RegistrationWatermark::last_issued() const {
    std::lock_guard guard(lock_);
    return last_issued_;
}

// The caller holds lock_. The set's first element is the oldest ticket in flight, so one
// comparison covers all earlier ones. With 4 and 6 in flight, 3 is settled through, but 5 is not,
// even though 5 itself is done, because 4 is still open.
bool RegistrationWatermark::settled_locked(std::uint64_t ticket) const {
    return in_flight_.empty() || *in_flight_.begin() > ticket;
}

bool RegistrationWatermark::settled_through(std::uint64_t ticket) const {
    std::lock_guard guard(lock_);
    return settled_locked(ticket);
}

void RegistrationWatermark::wait_until_settled_through(std::uint64_t ticket) const {
    std::unique_lock guard(lock_);
    // The condition is tested before sleeping and after each wakeup, so a settle that came earlier
    // is not missed. There is no time limit: the thread that must settle the ticket may not wait
    // here.
    settled_.wait(guard, [&] { return settled_locked(ticket); });
}

bool RegistrationWatermark::wait_until_settled_through_for(std::uint64_t ticket,
                                                           std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // Returns the condition's last value: false means the time ran out with this ticket or an
    // earlier one still in flight.
    return settled_.wait_for(guard, timeout, [&] { return settled_locked(ticket); });
}

std::size_t RegistrationWatermark::in_flight() const {
    std::lock_guard guard(lock_);
    return in_flight_.size();
}

// ---- queue ----

std::optional<SampleRegistrationJob> SampleRegistrationJobs::next_to_start() {
    // An empty result means either no free slot or nothing queued. Each job handed out occupies a
    // slot until settle is called for its ticket. Jobs start in queue order but may finish in any
    // order.
    if (running_ >= MAX_RUNNING || queue_.empty()) return std::nullopt;
    SampleRegistrationJob job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    return job;
}

void SampleRegistrationJobs::settle(std::uint64_t ticket) {
    // The test keeps the count from going below zero when a ticket settles without a running job.
    // Freeing the slot starts nothing; next_to_start has to be called again.
    if (running_ > 0) --running_;
    watermark_->settle(ticket);
}

// ---- stale test ----

namespace {

RegistrationError stale_error(std::string message) { return {std::move(message), "sample_registration_stale", true}; }

RegistrationError reconfigured(const std::string& asset_id) {
    return stale_error(fmt::format("the engine was reset or reconfigured before sample asset {} decoded", asset_id));
}

// The engine took audio for the job's buffer id after the job was sent, and
// not from the registry (which notes each of its own installs).
bool installed_since_by_a_batch(const SampleRegistrationJob& job, const sample_assets::SampleAssetRegistry& registry,
                                hub::EngineRuntime& runtime) {
    const std::optional<std::uint64_t> install = runtime.owned_buffer_install(job.registration.buffer_id);
    // Installs are ordered by token: with a mark of 7, token 7 was there when the job was sent,
    // while 9 came later.
    if (!install || *install <= job.install_mark) return false;
    const sample_assets::InstalledBuffer* own = registry.installed_buffer(job.registration.buffer_id);
    // A later token still counts as the registry's own if it is the one noted for this buffer. If
    // the engine reports 9 and the registry noted 8, or nothing, the audio came from elsewhere.
    return own == nullptr || own->engine_install_token != install;
}

}  // namespace

// Returns the error to answer with, or none when the result may still be used. The order matters:
// the first two cases leave the registry alone, since the entry is gone or belongs to a newer
// generation, while the later ones remove this job's own entry.
std::optional<RegistrationError> RegistrationTarget::stale_reply(const SampleRegistrationJob& job,
                                                                 sample_assets::SampleAssetRegistry& registry,
                                                                 hub::EngineRuntime& runtime) const {
    const std::string& id = job.registration.asset_id;
    const RegisteredSampleAsset* current = registry.find(id);
    if (current == nullptr) {
        return RegistrationError{fmt::format("sample asset {} was unregistered before its decode finished", id),
                                 "sample_registration_cancelled", true};
    }
    if (current->generation != job.generation) {
        return stale_error(fmt::format("sample asset {} was registered again before its decode finished", id));
    }
    // The buffer holds what was asked for last: a later request for the same
    // id wins, whichever ends first and whether or not it succeeds.
    const std::uint32_t buffer_id = job.registration.buffer_id;
    if (registry.superseded_on_buffer(buffer_id, job.generation) ||
        installed_since_by_a_batch(job, registry, runtime)) {
        registry.remove_registration(id, job.generation);
        return stale_error(
            fmt::format("sample buffer {} was registered again before sample asset {} decoded", buffer_id, id));
    }
    // A rate change alone (an output stream opened at another rate) is no
    // reason to fail: the completion installs at the rate in force.
    if (configure_epoch != job.configure_epoch || engine_rate.has_value() != job.target_rate.has_value()) {
        // Reached when the epoch moved, or when an engine rate appeared or vanished since the job
        // was sent. A move from 44100 to 48000 within one epoch does not come here.
        registry.remove_registration(id, job.generation);
        return reconfigured(id);
    }
    return std::nullopt;
}

// ---- thread body ----

namespace {

std::expected<DecodedRegistration, RegistrationError> decode_registration(const SampleRegistrationJob& job) {
    const RegisteredSampleAsset& registration = job.registration;
    const auto decode_error = [](const sample_decode::SampleDecodeError& error) {
        return std::unexpected(RegistrationError{error.message(), std::string(error.code()), true});
    };
    // The resolved path is what passed the roots check; a link under the
    // name the client gave is still refused as the decoder refuses links.
    if (job.open_path != registration.absolute_path && file_io::is_symlink(registration.absolute_path)) {
        return decode_error(sample_decode::SampleDecodeError::failed("sample path may not be a symlink"));
    }
    // Optional because a decode result has no default value; exactly one of the branches below
    // fills it.
    std::optional<sample_decode::DecodeResult> decoded;
    if (!job.sample_roots) {
        decoded = sample_decode::decode_sample_file(job.open_path, registration.format);
    } else {
        auto file = sample_decode::open_verified_file(job.open_path);
        if (!file) return decode_error(file.error());
        // The path passed the roots as text when the request came; a folder
        // on it may have been swapped for a link since. What counts is where
        // the file that was opened lies, and that file is the one decoded.
        const auto location = file_io::location_of((*file)->fd());
        if (!location || !file_io::within_roots(*location, *job.sample_roots)) {
            return std::unexpected(RegistrationError{sample_assets::outside_sample_roots(registration.absolute_path),
                                                     "invalid_request", true});
        }
        const auto opened = sample_decode::assert_file_size(**file);
        if (!opened) return decode_error(opened.error());
        // The empty cancel callback means the decode is never cancelled, and without truncation a
        // file over the frame limit is an error instead of being cut short.
        const sample_decode::DecodeBounds bounds{
            [](std::uint32_t) { return sample_decode::DEFAULT_MAX_FRAMES; }, {}, false};
        decoded = sample_decode::decode_source(**file, registration.format, bounds);
        // Tested before the decode result is looked at, so a file that changed midway is reported
        // as changed even if decoding failed because of it. The message names the client's path,
        // not the resolved one.
        if (auto unchanged = sample_decode::check_unchanged(**file, *opened, registration.absolute_path); !unchanged)
            return decode_error(unchanged.error());
    }
    if (!*decoded) return decode_error(decoded->error());
    // Both members start as the same shared audio, which costs no sample copy. `decoded` keeps the
    // file's own rate; `installed` is replaced only if a conversion follows, for example from
    // 44100 to 48000.
    DecodedRegistration out{(*decoded)->pcm, (*decoded)->pcm};
    if (job.target_rate && *job.target_rate != out.decoded.sample_rate()) {
        const std::uint32_t rate = *job.target_rate;
        // Checked ahead of the conversion, so a result beyond the bound is refused before that
        // work begins.
        if (auto bounded = sample_resample::check_conversion_bound(out.decoded, rate); !bounded) {
            return decode_error(bounded.error());
        }
        auto converted = sample_resample::resample_pcm_to_rate_cancellable(out.decoded, rate, {});
        if (!converted) {
            return std::unexpected(
                RegistrationError{fmt::format("sample asset {} could not be resampled to {} Hz: {}",
                                              registration.asset_id, rate, converted.error().message()),
                                  "sample_resample_failed", true});
        }
        out.installed = std::move(*converted);
    }
    // Built here so that neither the host loop nor the render thread builds it.
    if (registration.usage == sample_decode::SampleUsage::Instrument && out.installed.frames() > 0) {
        (void)out.installed.levels_for();
    }
    return out;
}

}  // namespace

SampleRegistrationFinished run_registration(SampleRegistrationJob job, debug_latch::DebugLatch& latch) {
    debug_latch::assert_off_control_thread("sample_decode");
    latch.pass(debug_latch::LatchPoint::SampleDecode, job.request_id);
    // Wrapped in a lambda so that an exception becomes an ordinary error result. The job is only
    // borrowed here, as it must still be whole when it is moved into the finished record.
    auto result = [&]() -> std::expected<DecodedRegistration, RegistrationError> {
        try {
            return decode_registration(job);
        } catch (const std::exception& error) {
            // Answered all the same, so the ticket settles and later plans are not held.
            return std::unexpected(
                RegistrationError{fmt::format("sample decode failed: {}", error.what()), "decode_failed", true});
        }
    }();
    latch.pass(debug_latch::LatchPoint::SampleRegistration, job.request_id);
    return SampleRegistrationFinished{std::move(job), std::move(result)};
}

// ---- completion ----

RegistrationReply complete_registration(const RegistrationTarget& target, SampleRegistrationFinished finished,
                                        sample_assets::SampleAssetRegistry& registry, hub::EngineRuntime& runtime) {
    const SampleRegistrationJob& job = finished.job;
    const RegisteredSampleAsset& registration = job.registration;
    // Comes before any use of the result, failed or not: a late job must neither overwrite a newer
    // registration's audio nor mark it as refused.
    if (auto stale = target.stale_reply(job, registry, runtime)) return std::unexpected(std::move(*stale));
    if (!finished.result) {
        registry.refuse_registration(registration.asset_id, job.generation);
        RegistrationError error = std::move(finished.result.error());
        if (error.code == "unsupported_format")
            error.message = fmt::format("{} for {}", error.message, utf8_text::quote_part(registration.absolute_path));
        error.recoverable = true;
        return std::unexpected(std::move(error));
    }
    const DecodedRegistration& audio = *finished.result;
    // The reply is built from the decoded shape, so it describes the file's audio and not the
    // resampled copy.
    const RegisteredSampleAsset shaped = registration.with_decoded_shape(audio.decoded);
    // Stored ahead of the install because the conversion below fetches the audio from the registry
    // by asset id.
    registry.store_decoded(registration.asset_id, audio.decoded, audio.installed);

    // The job was sent without an engine rate, and the stale test has established that there is
    // still none, so the audio is kept in the registry and no command is sent.
    if (!job.target_rate) {
        registry.note_installed(registration.asset_id, job.generation, std::nullopt, job.configure_epoch,
                                runtime.owned_buffer_install(registration.buffer_id));
        return sample_assets::register_response_payload(shaped, false);
    }
    // The engine rate moved while the job decoded (not stale, see above):
    // the audio is converted again here, as a replay converts it.
    sample_decode::DecodedSamplePcm installed = audio.installed;
    // Both rates are present here: the job's was tested above, and the stale test rejects a job
    // when only one side has a rate. Dereferencing engine_rate relies on that.
    if (target.engine_rate != job.target_rate) {
        auto converted = registry.audio_at_rate(registration.asset_id, *target.engine_rate);
        if (!converted) {
            registry.refuse_registration(registration.asset_id, job.generation);
            return std::unexpected(RegistrationError{std::move(converted.error()), "sample_resample_failed", true});
        }
        installed = std::move(*converted);
    }
    const auto [loop_start, loop_end] =
        sample_assets::loop_points(registration, audio.decoded.sample_rate(), installed);
    RC::RuntimeCommand command = sample_assets::register_command(
        sample_assets::DecodedSampleBuffer{installed, registration.buffer_id, loop_start, loop_end,
                                           registration.usage == sample_decode::SampleUsage::Instrument});
    {
        auto unit = runtime.begin_unit();
        // Compared while the unit holds the backlog lock, so no reconfiguration
        // comes between the test and the submission.
        if (runtime.configure_generation.load() != job.configure_epoch) {
            // The epoch can move after the stale test has passed, so this second test catches what
            // the first could not.
            registry.remove_registration(registration.asset_id, job.generation);
            return std::unexpected(reconfigured(registration.asset_id));
        }
        auto sent = unit.push(std::move(command));
        // Submitted only if the push succeeded; a failure of either step ends in the same error
        // handling.
        if (sent) sent = std::move(unit).submit();
        if (!sent) {
            registry.refuse_registration(registration.asset_id, job.generation);
            const bool capacity = sent.error().kind == RC::RuntimeCommandErrorKind::Capacity;
            return std::unexpected(
                RegistrationError{sent.error().text, capacity ? "sample_buffer_capacity" : "engine_busy", true});
        }
    }
    // Notes the engine's install token, by which later stale tests tell the registry's own
    // installs from a batch's. Audio without frames is not noted.
    if (installed.frames() > 0) {
        registry.note_installed(registration.asset_id, job.generation, target.engine_rate, job.configure_epoch,
                                runtime.owned_buffer_install(registration.buffer_id));
    }
    return sample_assets::register_response_payload(shaped, true);
}

}  // namespace sample_registration_jobs
