/*
 * Splits request lines into id, type and payload, and builds the JSON text of replies and events.
 * Envelopes are written by hand around values that json_text appends, and the head functions serve
 * callers that add the payload text themselves. The room functions measure those same heads
 * against transport::MAX_LINE_BYTES, so a payload can be sized before its line is built.
 */
#include "control/protocol.h"

#include <cmath>

#include "control/json_text.h"
#include "control/transport.h"
#include "support/utf8_text.h"

namespace protocol {

using nlohmann::json;

// What is left once id and type are taken out becomes the payload: {"id":"1","type":"x","a":2}
// gives {"a":2}. When both are missing the error names id, which is looked up first.
std::expected<Request, std::string> parse_request(std::string_view line) {
    // Duplicates of "id" and "type" are errors; the value tree would silently
    // keep the last one, so count top-level keys while reading.
    int id_count = 0;
    int type_count = 0;
    auto read = json_text::read_value(line, [&](const std::string& key) {
        if (key == "id") ++id_count;
        if (key == "type") ++type_count;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    json value = std::move(*read);
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a request object"));
    if (id_count > 1) return std::unexpected(std::string("duplicate field `id`"));
    if (type_count > 1) return std::unexpected(std::string("duplicate field `type`"));
    Request request;
    for (const char* field : {"id", "type"}) {
        const auto it = value.find(field);
        if (it == value.end()) return std::unexpected("missing field `" + std::string(field) + "`");
        if (!it->is_string())
            return std::unexpected("invalid type for `" + std::string(field) + "`: expected a string");
    }
    request.id = value["id"].get<std::string>();
    request.type = value["type"].get<std::string>();
    value.erase("id");
    value.erase("type");
    request.payload = std::move(value);
    return request;
}

std::string SuccessResponse::to_json() const {
    std::string out = "{\"id\":";
    json_text::append_string(out, id);
    out += ok ? ",\"ok\":true,\"type\":" : ",\"ok\":false,\"type\":";
    json_text::append_string(out, type);
    // Without a payload the key is left out, not written as null.
    if (payload) {
        out += ",\"payload\":";
        json_text::append_value(out, *payload);
    }
    out.push_back('}');
    return out;
}

// Stops after the payload's colon, so the caller must add the value and the closing brace. It has
// to match what SuccessResponse::to_json writes when `ok` is true, or success_envelope_bytes would
// be wrong for replies built there.
std::string success_head(std::string_view id, std::string_view type) {
    std::string out = "{\"id\":";
    json_text::append_string(out, id);
    out += ",\"ok\":true,\"type\":";
    json_text::append_string(out, type);
    out += ",\"payload\":";
    return out;
}

// For id 7 and type ping the head is 44 bytes and the brace makes 45; a line feed is not counted.
std::size_t success_envelope_bytes(std::string_view id, std::string_view type) {
    return success_head(id, type).size() + std::string_view("}").size();
}

namespace {

std::size_t room_beside(std::size_t envelope) {
    // The sizes are unsigned, so an envelope above the limit would wrap round to a huge room; it
    // gives 0 instead.
    return envelope < transport::MAX_LINE_BYTES ? transport::MAX_LINE_BYTES - envelope : 0;
}

}  // namespace

std::size_t reply_payload_room(std::string_view id, std::string_view type) {
    return room_beside(success_envelope_bytes(id, type));
}

std::size_t event_payload_room(std::string_view event) {
    std::string head;
    append_event_head(head, "event", event);
    return room_beside(head.size() + std::string_view("}").size());
}

// Measured as JSON text, where escapes add bytes, so an id that is short in memory can still be
// too long.
bool id_too_long(std::string_view id) { return utf8_text::json_string_bytes(id) > MAX_ID_BYTES; }

std::string long_id_refusal(std::string_view id) {
    ErrorResponse refusal;
    refusal.error = {"invalid_request", "request id exceeds " + std::to_string(MAX_ID_BYTES) + " bytes", true};
    // Serialised while the id is still empty, so this counts everything but the id's text. The id
    // then gets the rest of the line limit and goes through quote_part only when it does not fit
    // whole.
    const std::size_t around = refusal.to_json().size();
    const std::size_t room = transport::MAX_LINE_BYTES - around;
    refusal.id = utf8_text::json_string_bytes(id) <= room ? std::string(id) : utf8_text::quote_part(id, room);
    return refusal.to_json();
}

std::string ErrorResponse::to_json() const {
    std::string out = "{\"id\":";
    json_text::append_string(out, id);
    out += ok ? ",\"ok\":true,\"type\":" : ",\"ok\":false,\"type\":";
    json_text::append_string(out, type);
    out += ",\"error\":{\"code\":";
    json_text::append_string(out, error.code);
    out += ",\"message\":";
    json_text::append_string(out, error.message);
    // The first brace closes the error object, the second the reply.
    out += error.recoverable ? ",\"recoverable\":true}}" : ",\"recoverable\":false}}";
    return out;
}

// Appends without clearing, so a reused buffer must be emptied beforehand.
void append_event_head(std::string& out, std::string_view type, std::string_view event) {
    out += "{\"type\":";
    json_text::append_string(out, type);
    out += ",\"event\":";
    json_text::append_string(out, event);
    out += ",\"payload\":";
}

std::string EventMessage::to_json() const {
    std::string out;
    append_event_head(out, type, event);
    json_text::append_value(out, payload);
    out.push_back('}');
    return out;
}

// A missing, non-string or blank value gives nullopt alike, so callers cannot tell these apart; "
// main " gives "main".
std::optional<std::string> optional_string(const json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = utf8_text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

json version_payload(json effect_layout) {
    json out = json::object();
    out["arch"] = BUILD_ARCH;
    out["backendMode"] = "native";
    out["effectLayout"] = std::move(effect_layout);
    out["engineAbiVersion"] = ENGINE_ABI_VERSION;
    out["hostVersion"] = HOST_VERSION;
    // Both bounds are the same constant, so exactly one protocol version is announced.
    out["maximumProtocolVersion"] = PROTOCOL_VERSION;
    out["minimumProtocolVersion"] = PROTOCOL_VERSION;
    out["platform"] = BUILD_PLATFORM;
    out["protocolVersion"] = PROTOCOL_VERSION;
    return out;
}

}  // namespace protocol
