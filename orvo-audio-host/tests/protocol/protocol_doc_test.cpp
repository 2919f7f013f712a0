// docs/protocol.md names everything the sidecar's tables know, and nothing
// they do not: every request type, every batch command, every effect kind
// with each of its settings; every request has an example line, and the
// complete plan shown is the one its examples install.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/effect_slot.h"
#include "engine_runtime/command_shape.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/runtime_command_parse.h"
#include "host.h"
#include "protocol_doc.h"

namespace protocol_doc_test {

namespace {

using nlohmann::json;

template <class Names>
std::set<std::string> as_set(const Names& names) {
    std::set<std::string> out;
    for (const auto& name : names) out.emplace(name);
    return out;
}

std::vector<std::string> missing_from(const std::set<std::string>& wanted, const std::set<std::string>& present) {
    std::vector<std::string> out;
    std::set_difference(wanted.begin(), wanted.end(), present.begin(), present.end(), std::back_inserter(out));
    return out;
}

// Each table name is a heading of its section, and each heading a name the
// tables know (a heading left behind by a removed command fails too).
TEST(ProtocolDoc, NamesEveryRequestBatchCommandAndEffectKindTheTablesKnow) {
    const std::string doc = protocol_doc::text();
    ASSERT_FALSE(doc.empty()) << "docs/protocol.md not found";

    std::set<std::string> batch = as_set(engine_runtime::command_shape::command_types());
    for (const auto& name : engine_runtime::runtime_command_parse::engine_command_types()) batch.emplace(name);
    std::set<std::string> kinds;
    for (std::uint32_t code = 1; code <= effect_slot::KIND_COUNT; ++code)
        kinds.emplace(effect_slot_record::kind_layout(code).name);

    struct Case {
        const char* section;
        std::set<std::string> known;
    };
    const Case cases[] = {
        {"Requests", as_set(host::request_types())},
        {"Batch commands", batch},
        {"Effects", kinds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        const std::set<std::string> documented = as_set(protocol_doc::headings(doc, c.section));
        EXPECT_FALSE(c.known.empty());
        EXPECT_EQ(missing_from(c.known, documented), std::vector<std::string>{}) << "known but not documented";
        EXPECT_EQ(missing_from(documented, c.known), std::vector<std::string>{}) << "documented but not known";
    }
}

TEST(ProtocolDoc, EveryEffectSettingIsDocumentedWithItsKind) {
    const std::string doc = protocol_doc::text();
    for (std::uint32_t code = 1; code <= effect_slot::KIND_COUNT; ++code) {
        const auto& layout = effect_slot_record::kind_layout(code);
        const std::string text = protocol_doc::subsection(doc, "Effects", layout.name);
        for (std::uint32_t i = 0; i < layout.param_count; ++i) {
            const std::string key = "`" + std::string(layout.keys[i]) + "`";
            EXPECT_NE(text.find(key), std::string::npos) << layout.name << " " << key;
        }
    }
}

TEST(ProtocolDoc, EveryRequestHasAnExampleAndEveryExampleAReply) {
    const std::string doc = protocol_doc::text();
    const auto examples = protocol_doc::examples(doc);
    std::set<std::string> sent;
    for (const auto& example : examples) {
        EXPECT_FALSE(example.reply.empty()) << "no reply for " << example.request;
        const json request = json::parse(example.request, nullptr, false);
        if (request.is_object() && request.contains("type") && request["type"].is_string())
            sent.insert(request["type"].get<std::string>());
    }
    for (const auto& type : host::request_types()) {
        if (type == "invalid_request") {
            // Not a type one sends: its example is a malformed line.
            EXPECT_NE(protocol_doc::subsection(doc, "Requests", type).find("```session"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(sent.contains(std::string(type))) << "no example line for " << type;
    }
}

// The plan shown whole is the one the install example sends.
TEST(ProtocolDoc, TheCompletePlanIsTheInstalledOne) {
    const std::string doc = protocol_doc::text();
    const auto start = doc.find("```json\n", doc.find("### A complete plan"));
    ASSERT_NE(start, std::string::npos);
    const auto end = doc.find("\n```", start + 8);
    const json shown = json::parse(doc.substr(start + 8, end - start - 8));
    bool found = false;
    for (const auto& example : protocol_doc::examples(doc)) {
        const json request = json::parse(example.request, nullptr, false);
        if (request.is_object() && request.value("type", "") == "install_playback_plan") {
            EXPECT_EQ(request["plan"], shown);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace

}  // namespace protocol_doc_test
