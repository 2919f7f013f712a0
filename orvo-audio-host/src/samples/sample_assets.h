#pragma once
// The host's record of registered sample files: what each registration asked
// for, its decoded audio once decoded, conversions to other rates, and which
// registration the engine was last told to hold under each buffer id. Also
// the readers of the registration request's parameters and its reply.
//
// Threads: the registry lives on the host loop thread and needs no lock. The
// audio it hands out is immutable and shared by reference count with
// registration threads, the engine runtime and the render thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/runtime_commands.h"
#include "samples/sample_decode.h"

namespace sample_assets {

using sample_decode::DecodedSamplePcm;
using sample_decode::SampleUsage;

inline constexpr const char* SAMPLE_ROOTS_VARIABLE = "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS";

struct RegisteredSampleAsset {
    std::string asset_id;
    std::string absolute_path;  // byte for byte as received
    std::string format;         // lower-cased
    std::uint32_t buffer_id = 0;
    SampleUsage usage = SampleUsage::Clip;
    std::optional<std::uint32_t> channels;
    std::optional<std::uint32_t> sample_rate;  // the rate the loop points count at
    std::optional<std::uint64_t> frame_count;
    std::optional<std::uint64_t> loop_start_frame;
    std::optional<std::uint64_t> loop_end_frame;
    std::optional<std::string> content_hash;  // lower-case hexadecimal
    std::uint64_t generation = 0;
    std::optional<DecodedSamplePcm> decoded;              // at the file's own rate
    std::map<std::uint32_t, DecodedSamplePcm> resampled;  // at most one: the engine rate's

    // A copy without audio whose channels, rate and frame count are those of `pcm`.
    RegisteredSampleAsset with_decoded_shape(const DecodedSamplePcm& pcm) const;
    // The request fields a repeated registration must match (not the audio,
    // not the generation).
    bool same_request(const RegisteredSampleAsset& other) const;
};

struct InstalledBuffer {
    std::optional<std::uint64_t> engine_install_token;
    std::string asset_id;
    std::optional<std::uint32_t> target_rate;
    std::uint64_t configure_epoch = 0;
    std::uint64_t generation = 0;
};

// One engine-ready buffer.
struct DecodedSampleBuffer {
    DecodedSamplePcm audio;  // at the engine rate
    std::uint32_t buffer_id = 0;
    float loop_start = -1.0f;
    float loop_end = -1.0f;
    bool instrument = false;
};

struct ReplayedBuffer {
    std::string asset_id;
    DecodedSampleBuffer buffer;
    std::uint64_t generation = 0;
};

// Loop points of a registration at the rate of the audio that will be
// installed: the request's frames scaled from its own rate (the decoded rate
// when it gave none or 0); (-1, -1) when there is no usable loop.
std::pair<float, float> loop_points(const RegisteredSampleAsset& registration, std::uint32_t decoded_rate,
                                    const DecodedSamplePcm& installed);

// The engine's register-sample-buffer command for a buffer; instrument
// buffers carry their (shared, built once) level summary.
engine_runtime::runtime_commands::RuntimeCommand register_command(const DecodedSampleBuffer& buffer);

// The engine runtime's asset_buffer_install: the install sequence under which
// a buffer id holds the registry's registration as its newest request; none
// once a batch's buffer or a release took the id, and before any install.
using AssetInstalls = std::function<std::optional<std::uint64_t>(std::uint32_t buffer_id)>;

class SampleAssetRegistry {
public:
    const RegisteredSampleAsset* find(const std::string& asset_id) const;
    const InstalledBuffer* installed_buffer(std::uint32_t buffer_id) const;
    // Whether the engine was last told to hold this very registration.
    bool is_installed(const RegisteredSampleAsset& asset) const;
    // The registrations sent under each buffer id and not yet answered: the
    // one sent last is the buffer's, whatever becomes of it (unregistered,
    // failed), and every earlier one still in flight is superseded. Opened
    // when a registration is sent, closed once it is answered.
    void open_request(std::uint32_t buffer_id, std::uint64_t generation);
    void close_request(std::uint32_t buffer_id);
    bool superseded_on_buffer(std::uint32_t buffer_id, std::uint64_t generation) const;
    // Whether the buffer id is this registration's: sent last under it and
    // not yet answered, or what the engine holds there with no later request
    // for the id sent since (its install is the one `installs` still names).
    bool owns_buffer(const RegisteredSampleAsset& asset, const AssetInstalls& installs) const;

    // Adds a registration, replacing (and returning) an entry of the same id.
    // Until the new one is answered, the registration a refusal would leave
    // is kept aside: the replaced entry when it had been answered (it holds
    // decoded audio), else whatever the replaced entry kept aside.
    std::optional<RegisteredSampleAsset> insert(RegisteredSampleAsset asset);
    // The registration kept aside for an asset id; none when nothing is.
    const RegisteredSampleAsset* earlier(const std::string& asset_id) const;
    // Lets the registration kept aside go: its newer one was kept, removed
    // as stale or unregistered. The caller releases its buffer id.
    std::optional<RegisteredSampleAsset> take_earlier(const std::string& asset_id);
    // Removes the entry of an id whatever its generation (unregistration),
    // and anything kept aside for it.
    std::optional<RegisteredSampleAsset> remove(const std::string& asset_id);
    // Removes the entry only while it still has this generation (a stale
    // registration); what was kept aside stays until take_earlier.
    void remove_registration(const std::string& asset_id, std::uint64_t generation);
    // A refused registration: while the entry still has this generation, the
    // registration kept aside takes its place again (or the entry goes).
    void refuse_registration(const std::string& asset_id, std::uint64_t generation);

    void note_installed(const std::string& asset_id, std::uint64_t generation, std::optional<std::uint32_t> target_rate,
                        std::uint64_t configure_epoch, std::optional<std::uint64_t> engine_install_token);
    // A finished decode: keeps the decoded audio, forgets older conversions,
    // and keeps the installed audio as the conversion for its rate.
    void store_decoded(const std::string& asset_id, const DecodedSamplePcm& decoded, const DecodedSamplePcm& installed);

    // Whether a registration the engine holds for this configure epoch, and
    // no later request replaced, was installed at another rate than `rate`.
    bool installed_at_other_rate(std::uint32_t rate, std::uint64_t configure_epoch,
                                 const AssetInstalls& installs) const;
    // A registration's decoded audio at `rate` (Hz): the decoded audio itself,
    // the stored conversion, or a new one, stored in place of the conversions
    // at other rates. The error is the replay's.
    std::expected<DecodedSamplePcm, std::string> audio_at_rate(const std::string& asset_id, std::uint32_t rate);

    // Every decoded registration (or those whose buffer id is required) at
    // `rate`, one per buffer id: the installed registration where one is,
    // otherwise the lowest asset id. Given the engine's `installs`, only the
    // registrations that own their buffer id (another would replace what a
    // later request left there). Conversions made at `cache_rate` (the
    // engine rate, engine_state::buffer_rate) are stored, and those at any
    // other rate dropped (the decoded audio stays); one made at another rate
    // than `cache_rate` serves this call only. The error names the first
    // asset that cannot be converted.
    std::expected<std::vector<ReplayedBuffer>, std::string> replay_owned_buffers_for_rate(
        std::uint32_t rate, const std::optional<std::set<std::uint32_t>>& required,
        std::optional<std::uint32_t> cache_rate, const AssetInstalls& installs = {});
    // The same without asset ids and generations, for a private engine: it
    // plays under each id only what the live engine's `installs` leave there.
    std::expected<std::vector<DecodedSampleBuffer>, std::string> replay_required_decoded_buffers_for_rate(
        std::uint32_t rate, const std::optional<std::set<std::uint32_t>>& required,
        std::optional<std::uint32_t> cache_rate, const AssetInstalls& installs);

    std::size_t size() const noexcept { return assets_.size(); }

private:
    RegisteredSampleAsset* find_mutable(const std::string& asset_id);
    std::expected<DecodedSamplePcm, std::string> audio_for(RegisteredSampleAsset& asset, std::uint32_t rate,
                                                           std::optional<std::uint32_t> cache_rate);

    struct BufferRequests {
        std::uint64_t last_sent = 0;  // generation
        std::size_t in_flight = 0;
    };

    std::map<std::string, RegisteredSampleAsset> assets_;
    std::map<std::string, RegisteredSampleAsset> earlier_;  // by asset id, while a newer one is unanswered
    std::map<std::uint32_t, InstalledBuffer> installed_;
    std::map<std::uint32_t, BufferRequests> requests_;  // only buffers with a registration in flight
};

// ---- the registration request ----

// A JSON integer that is not negative, however the reader stored it; none for
// anything else (fractions and exponents included).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// A string parameter that is present and not empty; none otherwise.
std::optional<std::string> non_empty_string(const nlohmann::json& params, std::string_view key);

// A refused parameter: always "invalid_request", recoverable.
struct ParameterError {
    std::string message;
};

std::expected<std::string, ParameterError> parse_asset_id(const nlohmann::json& params);
std::expected<SampleUsage, ParameterError> parse_usage(const nlohmann::json& params);
std::expected<std::optional<std::string>, ParameterError> parse_content_hash(const nlohmann::json& params);
std::expected<std::optional<std::uint32_t>, ParameterError> parse_optional_u32(const nlohmann::json& params,
                                                                               std::string_view key);
std::expected<std::optional<std::uint64_t>, ParameterError> parse_optional_u64(const nlohmann::json& params,
                                                                               std::string_view key);
// "absolutePath", checked against ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS (read
// now); on success the path as received and, when roots are set, the
// resolved form that passed the check.
struct SamplePath {
    std::string received;
    std::string resolved;  // the path to open
    // The allowed sample roots the path was checked against; none when any
    // path is allowed. The opened file is checked against them again.
    std::optional<std::vector<std::string>> roots;
};
// "absolutePath is outside allowed sample roots: {path}".
std::string outside_sample_roots(const std::string& path);
std::expected<SamplePath, ParameterError> parse_absolute_path(const nlohmann::json& params);
std::expected<std::string, ParameterError> parse_format(const nlohmann::json& params);
std::expected<std::uint32_t, ParameterError> parse_buffer_id(const nlohmann::json& params);

// The whole request in the reading order; the first failure wins.
struct RegistrationRequest {
    RegisteredSampleAsset asset;                           // generation 0, no audio
    std::string open_path;                                 // what the decode opens
    std::optional<std::vector<std::string>> sample_roots;  // as the path was checked; none: any path
};
std::expected<RegistrationRequest, ParameterError> parse_registration_request(const nlohmann::json& params);

// The twelve-key register reply of a registration shaped by its decoded audio.
nlohmann::json register_response_payload(const RegisteredSampleAsset& shaped, bool decoded);

}  // namespace sample_assets
