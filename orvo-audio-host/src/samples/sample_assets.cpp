/*
 * Keeps sample registrations with their decoded audio, works out which of them holds an engine
 * buffer id, and reads request parameters into registrations. insert adds a registration,
 * store_decoded gives it audio and note_installed records what the engine holds;
 * refuse_registration puts back the decoded one that was set aside. Removal, refusal and install
 * notes compare generations, so a late answer to an older request leaves a newer registration
 * alone. Replay goes through the current and the set-aside registrations, converts their audio to
 * one rate and returns one buffer for each buffer id.
 */
#include "samples/sample_assets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "support/logging.h"
#include "support/utf8_text.h"
#include "support/file_io.h"
#include "samples/sample_resample.h"

namespace sample_assets {
namespace RC = engine_runtime::runtime_commands;

// ---- registrations ----

RegisteredSampleAsset RegisteredSampleAsset::with_decoded_shape(const DecodedSamplePcm& pcm) const {
    // Copied field by field so that the decoded and resampled audio stay behind. A new field of
    // the registration has to be added here too, or the copy loses it.
    RegisteredSampleAsset copy;
    copy.asset_id = asset_id;
    copy.absolute_path = absolute_path;
    copy.format = format;
    copy.buffer_id = buffer_id;
    copy.usage = usage;
    copy.channels = pcm.channels();
    copy.sample_rate = pcm.sample_rate();
    copy.frame_count = pcm.frames();
    copy.loop_start_frame = loop_start_frame;
    copy.loop_end_frame = loop_end_frame;
    copy.content_hash = content_hash;
    copy.generation = generation;
    return copy;
}

// content_hash and generation are not compared: a repeated request that differs in just these two
// still counts as the same.
bool RegisteredSampleAsset::same_request(const RegisteredSampleAsset& other) const {
    return asset_id == other.asset_id && absolute_path == other.absolute_path && format == other.format &&
           buffer_id == other.buffer_id && usage == other.usage && channels == other.channels &&
           sample_rate == other.sample_rate && frame_count == other.frame_count &&
           loop_start_frame == other.loop_start_frame && loop_end_frame == other.loop_end_frame;
}

// Converts the registered loop to frames of the installed audio. Frames 22050 to 44100 of a 44100
// Hz source become 24000 to 48000 at 48000 Hz. The pair -1, -1 means no loop.
std::pair<float, float> loop_points(const RegisteredSampleAsset& registration, std::uint32_t decoded_rate,
                                    const DecodedSamplePcm& installed) {
    constexpr std::pair<float, float> NONE{-1.0f, -1.0f};
    // The loop frames count at the rate given with the registration; the decoded rate stands in
    // when that is missing or zero.
    const std::uint32_t source =
        registration.sample_rate && *registration.sample_rate != 0 ? *registration.sample_rate : decoded_rate;
    const std::uint32_t rate = installed.sample_rate();
    if (source == 0 || rate == 0 || !registration.loop_start_frame || !registration.loop_end_frame) return NONE;
    // Multiplied before dividing: a loop end at the last frame of a 44.1 kHz
    // file lands exactly on the last frame at 48 kHz instead of a rounding
    // step past it (which would drop the loop).
    const auto scale = [&](std::uint64_t frame) {
        return static_cast<double>(frame) * static_cast<double>(rate) / static_cast<double>(source);
    };
    const double a = scale(*registration.loop_start_frame);
    const double b = scale(*registration.loop_end_frame);
    // The end may equal the frame count, as it does for a loop that runs to the end of the sample.
    // A loop that is empty, reversed or longer than the audio is dropped as a whole, not clamped.
    if (!std::isfinite(a) || !std::isfinite(b) || b > static_cast<double>(installed.frames()) || a >= b) return NONE;
    return {static_cast<float>(a), static_cast<float>(b)};
}

RC::RuntimeCommand register_command(const DecodedSampleBuffer& buffer) {
    const DecodedSamplePcm& audio = buffer.audio;
    RC::SharedLevels levels;
    // Levels are prepared for instruments that have frames; a clip or an empty sample is sent with
    // empty levels.
    if (buffer.instrument && audio.frames() > 0) levels = audio.levels_for();
    RC::RuntimeCommand::RegisterSampleBuffer command{audio.left(),
                                                     audio.right(),
                                                     std::move(levels),
                                                     buffer.buffer_id,
                                                     static_cast<float>(audio.sample_rate()),
                                                     static_cast<float>(audio.source_sample_rate()),
                                                     buffer.loop_start,
                                                     buffer.loop_end};
    command.registered_asset = true;
    return command;
}

// ---- the registry ----

const RegisteredSampleAsset* SampleAssetRegistry::find(const std::string& asset_id) const {
    const auto it = assets_.find(asset_id);
    return it == assets_.end() ? nullptr : &it->second;
}

// Pairs with one close_request for each call. With generations 5 and 6 sent for one buffer,
// last_sent is 6 and in_flight is 2, so superseded_on_buffer answers true for 5 and false for 6.
void SampleAssetRegistry::open_request(std::uint32_t buffer_id, std::uint64_t generation) {
    BufferRequests& requests = requests_[buffer_id];
    requests.last_sent = generation;
    ++requests.in_flight;
}

// The entry outlives the answer to a single request and goes with the last one in flight, so an
// older answer that arrives late is still recognised as superseded. An unknown buffer id is
// ignored.
void SampleAssetRegistry::close_request(std::uint32_t buffer_id) {
    const auto it = requests_.find(buffer_id);
    if (it != requests_.end() && --it->second.in_flight == 0) requests_.erase(it);
}

// With no request in flight on the buffer nothing counts as superseded, so this has to be asked
// before the request's own close_request.
bool SampleAssetRegistry::superseded_on_buffer(std::uint32_t buffer_id, std::uint64_t generation) const {
    const auto it = requests_.find(buffer_id);
    return it != requests_.end() && it->second.last_sent != generation;
}

// A registration owns its buffer if it is the newest request still in flight there. Otherwise the
// installed record must name it, and the token in that record must equal the one installs reports
// now; a different token means something else was installed since.
bool SampleAssetRegistry::owns_buffer(const RegisteredSampleAsset& asset, const AssetInstalls& installs) const {
    if (const auto it = requests_.find(asset.buffer_id); it != requests_.end())
        if (it->second.last_sent == asset.generation) return true;
    // Noted before any engine held it (no configure yet), the record names no
    // install, nor does the runtime: no later request has come either.
    return is_installed(asset) && installed_buffer(asset.buffer_id)->engine_install_token == installs(asset.buffer_id);
}

RegisteredSampleAsset* SampleAssetRegistry::find_mutable(const std::string& asset_id) {
    const auto it = assets_.find(asset_id);
    return it == assets_.end() ? nullptr : &it->second;
}

const InstalledBuffer* SampleAssetRegistry::installed_buffer(std::uint32_t buffer_id) const {
    const auto it = installed_.find(buffer_id);
    return it == installed_.end() ? nullptr : &it->second;
}

// A buffer id can pass to another asset, and an asset can be registered again, so both the asset
// id and the generation must match the record.
bool SampleAssetRegistry::is_installed(const RegisteredSampleAsset& asset) const {
    const InstalledBuffer* record = installed_buffer(asset.buffer_id);
    return record != nullptr && record->asset_id == asset.asset_id && record->generation == asset.generation;
}

// Replaces the registration of the same asset and returns the old one. If generation 1 is decoded,
// 2 arrives and then 3 while 2 is still decoding, earlier_ keeps 1, and refusing 3 brings 1 back.
std::optional<RegisteredSampleAsset> SampleAssetRegistry::insert(RegisteredSampleAsset asset) {
    std::optional<RegisteredSampleAsset> replaced;
    const auto it = assets_.find(asset.asset_id);
    if (it != assets_.end()) {
        replaced = std::move(it->second);
        it->second = std::move(asset);
        // One still decoding was never answered: a refusal of the new one
        // leaves what was there before both.
        if (replaced->decoded) earlier_.insert_or_assign(replaced->asset_id, *replaced);
    } else {
        // The key is copied out before the asset is moved, so it cannot be read from a string that
        // is already empty.
        std::string id = asset.asset_id;
        assets_.emplace(std::move(id), std::move(asset));
    }
    return replaced;
}

const RegisteredSampleAsset* SampleAssetRegistry::earlier(const std::string& asset_id) const {
    const auto it = earlier_.find(asset_id);
    return it == earlier_.end() ? nullptr : &it->second;
}

std::optional<RegisteredSampleAsset> SampleAssetRegistry::take_earlier(const std::string& asset_id) {
    const auto it = earlier_.find(asset_id);
    if (it == earlier_.end()) return std::nullopt;
    std::optional<RegisteredSampleAsset> taken = std::move(it->second);
    earlier_.erase(it);
    return taken;
}

std::optional<RegisteredSampleAsset> SampleAssetRegistry::remove(const std::string& asset_id) {
    // Dropped as well, or a later registration of the same id that is refused would bring the
    // removed asset back.
    earlier_.erase(asset_id);
    const auto it = assets_.find(asset_id);
    if (it == assets_.end()) return std::nullopt;
    std::optional<RegisteredSampleAsset> removed = std::move(it->second);
    assets_.erase(it);
    return removed;
}

// Does nothing when the id now belongs to another generation. Unlike refuse_registration, it does
// not bring back the registration set aside in earlier_.
void SampleAssetRegistry::remove_registration(const std::string& asset_id, std::uint64_t generation) {
    const auto it = assets_.find(asset_id);
    if (it != assets_.end() && it->second.generation == generation) assets_.erase(it);
}

// Undoes the insert of this generation: the decoded registration set aside takes its place again,
// or the asset disappears if there is none. A refusal for a generation that is no longer current
// changes nothing.
void SampleAssetRegistry::refuse_registration(const std::string& asset_id, std::uint64_t generation) {
    const auto it = assets_.find(asset_id);
    if (it == assets_.end() || it->second.generation != generation) return;
    if (auto earlier = take_earlier(asset_id)) {
        it->second = std::move(*earlier);
    } else {
        assets_.erase(it);
    }
}

void SampleAssetRegistry::note_installed(const std::string& asset_id, std::uint64_t generation,
                                         std::optional<std::uint32_t> target_rate, std::uint64_t configure_epoch,
                                         std::optional<std::uint64_t> engine_install_token) {
    // The install may belong to a registration that a newer one has replaced meanwhile, so the one
    // set aside is tried next. If neither has this generation, no record is written.
    const RegisteredSampleAsset* asset = find(asset_id);
    if (asset == nullptr || asset->generation != generation) asset = earlier(asset_id);
    if (asset == nullptr || asset->generation != generation) return;
    installed_[asset->buffer_id] =
        InstalledBuffer{engine_install_token, asset_id, target_rate, configure_epoch, generation};
}

// Keeps the decoded audio, and next to it the installed version when that was converted to another
// rate. At equal rates a second copy would be useless, since audio_for returns the decoded audio
// directly.
void SampleAssetRegistry::store_decoded(const std::string& asset_id, const DecodedSamplePcm& decoded,
                                        const DecodedSamplePcm& installed) {
    RegisteredSampleAsset* asset = find_mutable(asset_id);
    if (asset == nullptr) return;
    asset->decoded = decoded;
    // Conversions made from the previous audio must not be found by audio_for after the new audio
    // is in place.
    asset->resampled.clear();
    if (installed.sample_rate() != decoded.sample_rate())
        asset->resampled.insert_or_assign(installed.sample_rate(), installed);
}

// Tells whether some registration is still held by the engine at a rate other than the given one.
// A record counts if it is from this configure epoch, has a known target rate and its token is
// still the installed one.
bool SampleAssetRegistry::installed_at_other_rate(std::uint32_t rate, std::uint64_t configure_epoch,
                                                  const AssetInstalls& installs) const {
    const auto at_other_rate = [&](const RegisteredSampleAsset& asset) {
        const InstalledBuffer* record = installed_buffer(asset.buffer_id);
        // is_installed comes first because it is false when there is no record, which keeps the
        // accesses after it from using a null pointer.
        return is_installed(asset) && record->configure_epoch == configure_epoch && record->target_rate &&
               *record->target_rate != rate && record->engine_install_token == installs(asset.buffer_id);
    };
    // Registrations set aside are checked too, since their buffers may still be the ones playing.
    return std::ranges::any_of(assets_, [&](const auto& entry) { return at_other_rate(entry.second); }) ||
           std::ranges::any_of(earlier_, [&](const auto& entry) { return at_other_rate(entry.second); });
}

// Looks for the audio in order of cost: the decoded samples if they already have this rate, then a
// stored conversion, then a new conversion. A failure names the asset and the rate in its text.
std::expected<DecodedSamplePcm, std::string> SampleAssetRegistry::audio_for(RegisteredSampleAsset& asset,
                                                                            std::uint32_t rate,
                                                                            std::optional<std::uint32_t> cache_rate) {
    const auto fail = [&](const std::string& reason) {
        return std::unexpected(
            fmt::format("sample asset {} could not be resampled to {} Hz: {}", asset.asset_id, rate, reason));
    };
    // One conversion is kept, at the rate in use: one for a rate the engine
    // has left is as large as the sample and would never serve again.
    if (cache_rate) std::erase_if(asset.resampled, [&](const auto& entry) { return entry.first != *cache_rate; });
    if (!asset.decoded) return fail("it is not decoded");
    const DecodedSamplePcm& decoded = *asset.decoded;
    if (decoded.sample_rate() == rate) return decoded;
    if (const auto stored = asset.resampled.find(rate); stored != asset.resampled.end()) return stored->second;
    // Checked before the conversion allocates, so one that is too large is refused with a message
    // and not attempted.
    if (auto bounded = sample_resample::check_conversion_bound(decoded, rate); !bounded) {
        return fail(bounded.error().message());
    }
    // The converted copy is as large as the sample: a failed allocation
    // refuses this conversion and leaves the sidecar running.
    try {
        auto converted = sample_resample::resample_pcm_to_rate_cancellable(decoded, rate, {});
        if (!converted) return fail(converted.error().message());
        // Stored when the requested rate is also the one to keep. With cache_rate 48000 and rate
        // 96000 the result is returned but not kept; with no cache_rate the stored conversions
        // stay as they were and nothing is added.
        if (cache_rate == rate) asset.resampled.insert_or_assign(rate, *converted);
        return std::move(*converted);
    } catch (const std::bad_alloc&) {
        return fail(host::OUT_OF_MEMORY);
    }
}

std::expected<DecodedSamplePcm, std::string> SampleAssetRegistry::audio_at_rate(const std::string& asset_id,
                                                                                std::uint32_t rate) {
    RegisteredSampleAsset* asset = find_mutable(asset_id);
    if (asset == nullptr)
        return std::unexpected(
            fmt::format("sample asset {} could not be resampled to {} Hz: it is not registered", asset_id, rate));
    // Names the requested rate as the cache rate too, so conversions at other rates are dropped
    // and this one is kept.
    return audio_for(*asset, rate, rate);
}

// Collects candidates, sorts them so that the preferred one for a buffer comes last, and lets
// later ones overwrite earlier ones in a map keyed by buffer id. No required set means every
// buffer id is wanted.
std::expected<std::vector<ReplayedBuffer>, std::string> SampleAssetRegistry::replay_owned_buffers_for_rate(
    std::uint32_t rate, const std::optional<std::set<std::uint32_t>>& required, std::optional<std::uint32_t> cache_rate,
    const AssetInstalls& installs) {
    std::vector<RegisteredSampleAsset*> selected;
    const auto select = [&](RegisteredSampleAsset& asset) {
        if (required && !required->contains(asset.buffer_id)) return;
        // An empty installs turns the ownership test off, and every wanted registration becomes a
        // candidate.
        if (installs && !owns_buffer(asset, installs)) return;
        selected.push_back(&asset);
    };
    for (auto& [id, asset] : assets_) select(asset);
    // A registration kept aside plays on while its asset's newer one decodes.
    for (auto& [id, asset] : earlier_) select(asset);
    // Installed registrations last, so they win their buffer id; among the
    // others the lowest asset id is considered last and wins.
    std::stable_sort(selected.begin(), selected.end(),
                     [&](const RegisteredSampleAsset* a, const RegisteredSampleAsset* b) {
                         const bool ia = is_installed(*a);
                         const bool ib = is_installed(*b);
                         // Not installed sorts before installed. Among equals the larger id goes
                         // first: for "a" and "b" on one buffer the order is b, a and "a" wins,
                         // but if "b" is installed the order is a, b and "b" wins.
                         if (ia != ib) return !ia;
                         return a->asset_id > b->asset_id;
                     });
    std::map<std::uint32_t, ReplayedBuffer> working;
    for (RegisteredSampleAsset* asset : selected) {
        // A registration still decoding has nothing to play, and skipping it leaves the buffer to
        // the decoded one set aside.
        if (!asset->decoded) continue;
        const DecodedSamplePcm& decoded = *asset->decoded;
        auto chosen = audio_for(*asset, rate, cache_rate);
        // One failed conversion ends the whole replay, so the caller never gets a partial list
        // that looks complete.
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        // Worked out from the chosen audio, because the loop must be in its frames, and before
        // that audio is moved into the buffer below.
        const auto [loop_start, loop_end] = loop_points(*asset, decoded.sample_rate(), *chosen);
        const bool instrument = asset->usage == SampleUsage::Instrument;
        working.insert_or_assign(
            asset->buffer_id,
            ReplayedBuffer{asset->asset_id,
                           DecodedSampleBuffer{std::move(*chosen), asset->buffer_id, loop_start, loop_end, instrument},
                           asset->generation});
    }
    std::vector<ReplayedBuffer> out;
    out.reserve(working.size());
    // The map is walked by key, so the buffers come out in ascending buffer id, one for each id.
    for (auto& [id, replayed] : working) out.push_back(std::move(replayed));
    return out;
}

std::expected<std::vector<DecodedSampleBuffer>, std::string>
SampleAssetRegistry::replay_required_decoded_buffers_for_rate(std::uint32_t rate,
                                                              const std::optional<std::set<std::uint32_t>>& required,
                                                              std::optional<std::uint32_t> cache_rate,
                                                              const AssetInstalls& installs) {
    // The same selection, with the asset ids and generations dropped from the result.
    auto replayed = replay_owned_buffers_for_rate(rate, required, cache_rate, installs);
    if (!replayed) return std::unexpected(replayed.error());
    std::vector<DecodedSampleBuffer> out;
    out.reserve(replayed->size());
    for (ReplayedBuffer& entry : *replayed) out.push_back(std::move(entry.buffer));
    return out;
}

// ---- request parameters ----

namespace {

constexpr std::size_t MAX_ID_BYTES = 128;

std::unexpected<ParameterError> refuse(std::string message) {
    return std::unexpected(ParameterError{std::move(message)});
}

// Null means the key is missing or params is not an object. A key present with the JSON value null
// gives a valid pointer, so each parser decides for itself whether null is accepted.
const nlohmann::json* member(const nlohmann::json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// isalnum follows the C locale and may accept bytes from 0x80 up; the second test rules those out.
bool ascii_alnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

// Accepts 1 to 128 bytes that start with a letter or digit: "kick-01" passes, while "-kick", "a/b"
// and "a.b" do not.
bool safe_id(const std::string& id) {
    if (id.empty() || id.size() > MAX_ID_BYTES || !ascii_alnum(static_cast<unsigned char>(id.front()))) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return ascii_alnum(u) || c == '-' || c == '_';
    });
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Changes A to Z alone and leaves other bytes untouched, whatever the locale.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

constexpr std::string_view FORMATS[] = {"wav", "aif", "aiff", "flac", "mp3", "ogg"};

}  // namespace

// The JSON library stores parsed non-negative integers as unsigned, but a value set from code may
// be signed, so both are read. A float such as 3.0 is refused even though it is whole.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> non_empty_string(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json* value = member(params, key);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

std::expected<std::string, ParameterError> parse_asset_id(const nlohmann::json& params) {
    const nlohmann::json* value = member(params, "assetId");
    if (value == nullptr || !value->is_string()) return refuse("assetId must be a non-empty string");
    const std::string& id = value->get_ref<const std::string&>();
    if (!safe_id(id)) return refuse("unsafe assetId: " + utf8_text::quote_part(id));
    return id;
}

std::expected<SampleUsage, ParameterError> parse_usage(const nlohmann::json& params) {
    const nlohmann::json* value = member(params, "usage");
    if (value != nullptr && value->is_string()) {
        if (auto usage = sample_decode::parse_sample_usage(value->get_ref<const std::string&>())) return *usage;
    }
    return refuse(R"(usage must be "clip" or "instrument")");
}

// Lowered so that "AB12" and "ab12" compare equal later. A missing key is fine and gives an empty
// optional; null or an empty string is refused.
std::expected<std::optional<std::string>, ParameterError> parse_content_hash(const nlohmann::json& params) {
    const nlohmann::json* value = member(params, "contentHash");
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string()) return refuse("contentHash must be a hex string");
    const std::string& hash = value->get_ref<const std::string&>();
    if (hash.empty() || hash.size() > MAX_ID_BYTES || !std::all_of(hash.begin(), hash.end(), hex_digit)) {
        return refuse("contentHash must be a hex string");
    }
    return std::optional<std::string>(lower_ascii(hash));
}

// A missing key gives an empty optional, but an explicit null is refused. 4294967296 is reported
// as out of range and -1 as not a non-negative integer.
std::expected<std::optional<std::uint32_t>, ParameterError> parse_optional_u32(const nlohmann::json& params,
                                                                               std::string_view key) {
    const nlohmann::json* value = member(params, key);
    if (value == nullptr) return std::optional<std::uint32_t>();
    if (const auto v = non_negative_integer(*value)) {
        if (*v > std::numeric_limits<std::uint32_t>::max()) return refuse(fmt::format("{} out of range", key));
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
    }
    return refuse(fmt::format("{} must be a non-negative integer", key));
}

std::expected<std::optional<std::uint64_t>, ParameterError> parse_optional_u64(const nlohmann::json& params,
                                                                               std::string_view key) {
    const nlohmann::json* value = member(params, key);
    // Null counts as missing here, unlike in parse_optional_u32. register_response_payload writes
    // absent loop frames as null, so those values can be sent back as they are.
    if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
    if (const auto v = non_negative_integer(*value)) return std::optional<std::uint64_t>(*v);
    return refuse(fmt::format("{} must be a non-negative integer", key));
}

std::string outside_sample_roots(const std::string& path) {
    return "absolutePath is outside allowed sample roots: " + utf8_text::quote_part(path);
}

// Returns the path both as received and as resolved. The cheap checks on the text come first;
// links are resolved when there is a list of roots to compare with.
std::expected<SamplePath, ParameterError> parse_absolute_path(const nlohmann::json& params) {
    const nlohmann::json* value = member(params, "absolutePath");
    if (value == nullptr || !value->is_string()) return refuse("absolutePath must be a non-empty string");
    const std::string& path = value->get_ref<const std::string&>();
    if (path.empty() || path.front() != '/') return refuse("absolutePath must be absolute");
    if (path.find('\0') != std::string::npos) return refuse("absolutePath contains invalid characters");
    const char* roots = std::getenv(SAMPLE_ROOTS_VARIABLE);
    // Without a list of roots both paths are the same and roots stays nullopt, which a reader can
    // tell apart from a list that is present but empty.
    if (roots == nullptr || *roots == '\0' || !utf8_text::is_valid(roots)) return SamplePath{path, path, std::nullopt};
    if (file_io::has_parent_traversal(path)) return refuse("absolutePath contains parent directory traversal");
    // The comparison uses the resolved path, because a link inside a root can lead out of it. The
    // refusal quotes the path as the caller sent it.
    std::string resolved = file_io::resolve_leading_links(path);
    if (resolved.empty()) return refuse("absolutePath must be non-empty");
    // Unlike the output roots, a list of separators only admits nothing.
    std::vector<std::string> allowed = file_io::split_roots(roots);
    if (!file_io::within_roots(resolved, allowed)) return refuse(outside_sample_roots(path));
    return SamplePath{path, std::move(resolved), std::move(allowed)};
}

std::expected<std::string, ParameterError> parse_format(const nlohmann::json& params) {
    const nlohmann::json* value = member(params, "format");
    if (value == nullptr || !value->is_string()) return refuse("format must be a non-empty string");
    // Lowered before the lookup, so "WAV" is accepted and stored as "wav".
    std::string format = lower_ascii(value->get<std::string>());
    if (std::find(std::begin(FORMATS), std::end(FORMATS), format) == std::end(FORMATS)) {
        return refuse("unsupported sample format: " + utf8_text::quote_part(format));
    }
    return format;
}

std::expected<std::uint32_t, ParameterError> parse_buffer_id(const nlohmann::json& params) {
    const nlohmann::json* value = member(params, "bufferId");
    if (value == nullptr) return refuse("bufferId is required");
    auto id = parse_optional_u32(params, "bufferId");
    if (!id) return std::unexpected(id.error());
    // The inner optional is filled here: parse_optional_u32 leaves it empty for a missing key
    // alone, which was refused above, and it refuses null itself.
    return **id;
}

// Stops at the first bad parameter, so the order of the steps fixes which error a request with
// several faults gets: asset id, path, format, buffer id, usage, shape, loop, hash.
std::expected<RegistrationRequest, ParameterError> parse_registration_request(const nlohmann::json& params) {
    RegistrationRequest request;
    RegisteredSampleAsset& asset = request.asset;
    auto id = parse_asset_id(params);
    if (!id) return std::unexpected(id.error());
    asset.asset_id = std::move(*id);
    auto path = parse_absolute_path(params);
    if (!path) return std::unexpected(path.error());
    // The asset keeps the path as received, which the reply repeats, while open_path carries the
    // resolved one.
    asset.absolute_path = std::move(path->received);
    request.open_path = std::move(path->resolved);
    request.sample_roots = std::move(path->roots);
    auto format = parse_format(params);
    if (!format) return std::unexpected(format.error());
    asset.format = std::move(*format);
    auto buffer = parse_buffer_id(params);
    if (!buffer) return std::unexpected(buffer.error());
    asset.buffer_id = *buffer;
    auto usage = parse_usage(params);
    if (!usage) return std::unexpected(usage.error());
    asset.usage = *usage;
    // Each pair joins a key to a member pointer, so one loop body fills both 32-bit fields; null
    // is refused for them.
    for (auto [key, field] : {std::pair{"channels", &RegisteredSampleAsset::channels},
                              std::pair{"sampleRate", &RegisteredSampleAsset::sample_rate}}) {
        auto read = parse_optional_u32(params, key);
        if (!read) return std::unexpected(read.error());
        asset.*field = *read;
    }
    // The frame counts are 64-bit and go through the parser that takes null as missing.
    for (auto [key, field] : {std::pair{"frameCount", &RegisteredSampleAsset::frame_count},
                              std::pair{"loopStartFrame", &RegisteredSampleAsset::loop_start_frame},
                              std::pair{"loopEndFrame", &RegisteredSampleAsset::loop_end_frame}}) {
        auto read = parse_optional_u64(params, key);
        if (!read) return std::unexpected(read.error());
        asset.*field = *read;
    }
    auto hash = parse_content_hash(params);
    if (!hash) return std::unexpected(hash.error());
    asset.content_hash = std::move(*hash);
    return request;
}

// An unknown shape is written as 0, while a missing loop frame is written as null, because frame 0
// is a valid loop start. pendingInstall is the opposite of decoded: the reply can go out before
// the audio is ready.
nlohmann::json register_response_payload(const RegisteredSampleAsset& shaped, bool decoded) {
    const auto optional_frame = [](const std::optional<std::uint64_t>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    nlohmann::json payload = nlohmann::json::object();
    payload["absolutePath"] = shaped.absolute_path;
    payload["assetId"] = shaped.asset_id;
    payload["bufferId"] = shaped.buffer_id;
    payload["channels"] = shaped.channels.value_or(0);
    payload["decoded"] = decoded;
    payload["format"] = shaped.format;
    payload["frameCount"] = shaped.frame_count.value_or(0);
    payload["loopEndFrame"] = optional_frame(shaped.loop_end_frame);
    payload["loopStartFrame"] = optional_frame(shaped.loop_start_frame);
    payload["pendingInstall"] = !decoded;
    payload["registered"] = true;
    payload["sampleRate"] = shaped.sample_rate.value_or(0);
    return payload;
}

}  // namespace sample_assets
