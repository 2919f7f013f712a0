#pragma once
// The four envelopes of the control channel (request, success reply, error
// reply, event), request-line parsing, and the "version" payload. Handlers
// build only payloads; the envelope bytes are made here.
// Threads: pure, any thread (reader threads parse, the event loop and
// workers build replies).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace protocol {

inline constexpr std::string_view HOST_VERSION = "0.1.0";
inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr int ENGINE_ABI_VERSION = 4;

// The build target as the "version" reply names it, in the desktop side's words.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view BUILD_ARCH = "x64";
#elif defined(__aarch64__)
inline constexpr std::string_view BUILD_ARCH = "arm64";
#else
#error "unsupported build architecture"
#endif
#if defined(__APPLE__)
inline constexpr std::string_view BUILD_PLATFORM = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view BUILD_PLATFORM = "linux";
#else
#error "unsupported build platform"
#endif

// The longest request id the sidecar serves, in bytes as its reply writes it
// (its length in the request line, or less): with it every reply fits the
// line limit, the largest (an inline render's 32,768 bytes of Base64 and its
// other members, or a cancel naming another id as long) included.
inline constexpr std::size_t MAX_ID_BYTES = 32000;

// Whether an id passes MAX_ID_BYTES as a reply writes it.
bool id_too_long(std::string_view id);

// One request line: "id" and "type" plus every other top-level member.
struct Request {
    std::string id;
    std::string type;
    nlohmann::json payload = nlohmann::json::object();
    // Set on the reader thread: the request reached what it names as its line
    // was read (a cancel found its job waiting or running).
    bool reached_when_read = false;
    // Set on the reader thread for the "invalid_request" pseudo request of a
    // line that a terminal in canonical mode cut at its line limit.
    bool cut_by_terminal = false;
};

// Parses one request line. The error text is the JSON reader's description
// (it reaches only the log), or "missing field `id`", "duplicate field `type`"
// and the like.
std::expected<Request, std::string> parse_request(std::string_view line);

struct SuccessResponse {
    std::string id;
    bool ok = true;
    std::string type;
    std::optional<nlohmann::json> payload;

    // Compact JSON, members in wire order, without the line feed.
    std::string to_json() const;
};

// The answer to a request whose id is longer than MAX_ID_BYTES, which is
// not carried out: "invalid_request", with the id whole for the client to
// match, unless even this line would pass the line limit; then the id's
// first part, cut to fit and ending "…".
std::string long_id_refusal(std::string_view id);

// Bytes of a success reply line around its payload (line feed aside): the
// envelope, the id and the type as written.
std::size_t success_envelope_bytes(std::string_view id, std::string_view type);
// A success reply line up to its payload: {"id":...,"ok":true,"type":...,"payload":
std::string success_head(std::string_view id, std::string_view type);

// The bytes a payload may take for its whole line to fit the line limit
// (line feed aside): in a success reply to this id and type, and in an
// event of this name. 0 when the envelope alone fills the line.
std::size_t reply_payload_room(std::string_view id, std::string_view type);
std::size_t event_payload_room(std::string_view event);

struct ErrorBody {
    std::string code;
    std::string message;
    bool recoverable = true;
};

struct ErrorResponse {
    std::string id;
    bool ok = false;
    std::string type = "error";
    ErrorBody error;

    std::string to_json() const;
};

struct EventMessage {
    std::string type = "event";
    std::string event;
    nlohmann::json payload;

    std::string to_json() const;
};

// Appends an event message's text up to its payload,
// {"type":<type>,"event":<event>,"payload": ; the payload and the closing
// brace are the caller's.
void append_event_head(std::string& out, std::string_view type, std::string_view event);

// A string member trimmed of Unicode white space; none when absent, not a
// string, or empty after trimming.
std::optional<std::string> optional_string(const nlohmann::json& payload, std::string_view key);

// The "version" reply payload. The effect layout (at 48000 Hz) comes from the
// engine side, so the wire level knows nothing of the engine's memory.
nlohmann::json version_payload(nlohmann::json effect_layout);

}  // namespace protocol
