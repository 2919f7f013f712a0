// docs/protocol.md names everything the sidecar's tables know, and nothing
// they do not: every request type, every batch command, every effect kind
// with exactly its settings, the commands that can be scheduled; every
// request has an example line, and the complete plan shown is the one its
// examples install. The reader of its examples is checked on a small text.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// What follows the list of schedulable commands in its sentence.
constexpr std::string_view SCHEDULE_CLAUSE = "may carry `\"timeSeconds\"`";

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

// The setting rows under each kind name exactly the settings its layout
// reads: a row for a setting the kind does not have fails as a missing one.
TEST(ProtocolDoc, EachEffectKindListsExactlyItsSettings) {
    const std::string doc = protocol_doc::text();
    for (std::uint32_t code = 1; code <= effect_slot::KIND_COUNT; ++code) {
        const auto& layout = effect_slot_record::kind_layout(code);
        SCOPED_TRACE(layout.name);
        std::set<std::string> known;
        for (std::uint32_t i = 0; i < layout.param_count; ++i) known.emplace(layout.keys[i]);
        const std::set<std::string> documented =
            as_set(protocol_doc::first_cell_names(protocol_doc::subsection(doc, "Effects", layout.name)));
        EXPECT_FALSE(known.empty());
        EXPECT_EQ(missing_from(known, documented), std::vector<std::string>{}) << "known but not documented";
        EXPECT_EQ(missing_from(documented, known), std::vector<std::string>{}) << "documented but not known";
    }
}

// The sentence that lists the commands carrying "timeSeconds" names exactly
// those the parser files as scheduled.
TEST(ProtocolDoc, ListsExactlyTheSchedulableCommands) {
    namespace rcp = engine_runtime::runtime_command_parse;
    std::set<std::string> schedulable;
    for (const auto& type : rcp::engine_command_types()) {
        if (rcp::scheduled_time_seconds(json{{"type", type}, {"timeSeconds", 1.0}})) schedulable.emplace(type);
    }
    const std::string text =
        protocol_doc::under_heading(protocol_doc::text(), "Batch commands", "Scheduling and voices");
    const auto listed = protocol_doc::quoted_before(text, SCHEDULE_CLAUSE);
    ASSERT_TRUE(listed.has_value()) << "the sentence saying which commands " << SCHEDULE_CLAUSE << ": "
                                    << listed.error();
    const std::set<std::string> documented = as_set(*listed);
    EXPECT_FALSE(schedulable.empty());
    EXPECT_EQ(missing_from(schedulable, documented), std::vector<std::string>{}) << "schedulable but not listed";
    EXPECT_EQ(missing_from(documented, schedulable), std::vector<std::string>{}) << "listed but not schedulable";
}

TEST(ProtocolDoc, EveryRequestHasAnExampleAndEveryExampleAReply) {
    const std::string doc = protocol_doc::text();
    const auto examples = protocol_doc::examples(doc);
    std::set<std::string> sent;
    for (const auto& example : examples) {
        EXPECT_FALSE(example.reply.empty()) << "no reply line for " << example.request;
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

// The plan shown whole is the one the main session's install examples send
// (a session of its own may install a smaller one).
TEST(ProtocolDoc, TheCompletePlanIsTheInstalledOne) {
    const std::string doc = protocol_doc::text();
    const auto start = doc.find("```json\n", doc.find("### A complete plan"));
    ASSERT_NE(start, std::string::npos);
    const auto end = doc.find("\n```", start + 8);
    const json shown = json::parse(doc.substr(start + 8, end - start - 8));
    bool found = false;
    for (const auto& example : protocol_doc::examples(doc)) {
        const json request = json::parse(example.request, nullptr, false);
        if (example.session.empty() && request.is_object() && request.value("type", "") == "install_playback_plan") {
            EXPECT_EQ(request["plan"], shown);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// Sessions, the reply marks and the byte escape, as the end-to-end
// test runs them.
TEST(ProtocolDocReader, ReadsSessionsRepliesAndEscapedBytes) {
    const std::string doc =
        "```session\n"
        "→ {\"id\":\"1\",\"type\":\"version\"}\n"
        "← {\"id\":\"1\",\"ok\":true}\n"
        "```\n"
        "→ {\"id\":\"outside\"}\n"
        "```session bad-line\n"
        "→ {\"id\":\"7\",\"note\":\"\\xFF\\x0a\"}\n"
        "⊘ no reply\n"
        "```\n"
        "```session\n"
        "→ {\"id\":\"2\",\"type\":\"diagnostics\"}\n"
        "≈ {\"id\":\"2\",\"ok\":true}\n"
        "← {\"id\":\"2\",\"ok\":false}\n"
        "→ {\"id\":\"3\",\"type\":\"diagnostics\"}\n"
        "↻ {\"id\":\"3\",\"payload\":{\"playing\":true}}\n"
        "```\n";
    const auto examples = protocol_doc::examples(doc);
    ASSERT_EQ(examples.size(), 4u);
    EXPECT_EQ(examples[0].session, "");
    EXPECT_EQ(examples[0].kind, protocol_doc::Reply::Exact);
    EXPECT_EQ(examples[0].reply, R"({"id":"1","ok":true})");
    EXPECT_EQ(examples[1].session, "bad-line");
    EXPECT_EQ(examples[1].kind, protocol_doc::Reply::None);
    EXPECT_EQ(examples[1].reply, "no reply");
    EXPECT_EQ(protocol_doc::request_id(examples[1].request), "7");
    EXPECT_EQ(protocol_doc::request_bytes(examples[1].request), "{\"id\":\"7\",\"note\":\"\xFF\n\"}");
    EXPECT_EQ(examples[2].session, "");
    EXPECT_EQ(examples[2].kind, protocol_doc::Reply::Keys) << "the first reply line after a request is its reply";
    EXPECT_EQ(examples[2].reply, R"({"id":"2","ok":true})");
    EXPECT_EQ(examples[3].kind, protocol_doc::Reply::Polled) << "part of a reply, once the audio thread has applied it";
    EXPECT_EQ(examples[3].reply, R"({"id":"3","payload":{"playing":true}})");
    for (std::size_t i = 0; i < examples.size(); ++i) EXPECT_EQ(examples[i].answered_after, i);
}

// A reply shown after later requests answers the held request of its id, in
// its session; a part of a reply is read as such.
TEST(ProtocolDocReader, ReadsRepliesShownFurtherDownAndPartsOfReplies) {
    const std::string doc =
        "```session held\n"
        "→ {\"id\":\"1\",\"type\":\"install_playback_plan\"}\n"
        "→ {\"id\":\"2\",\"type\":\"diagnostics\"}\n"
        "⊇ {\"id\":\"2\",\"payload\":{\"playing\":true}}\n"
        "```\n"
        "```session\n"
        "→ {\"id\":\"1\",\"type\":\"version\"}\n"
        "← {\"id\":\"1\",\"ok\":false}\n"
        "```\n"
        "```session held\n"
        "→ {\"id\":\"3\",\"type\":\"debug_latch\"}\n"
        "≈ {\"id\":\"3\",\"ok\":true}\n"
        "← {\"id\":\"1\",\"ok\":true}\n"
        "← {\"id\":\"1\",\"ok\":\"again\"}\n"
        "```\n";
    const auto examples = protocol_doc::examples(doc);
    ASSERT_EQ(examples.size(), 4u);
    EXPECT_EQ(examples[0].session, "held");
    EXPECT_EQ(examples[0].reply, R"({"id":"1","ok":true})") << "the held request of that id in its own session";
    EXPECT_EQ(examples[0].kind, protocol_doc::Reply::Exact);
    EXPECT_EQ(examples[0].answered_after, 3u) << "awaited once the latch request is answered";
    EXPECT_EQ(examples[1].kind, protocol_doc::Reply::Part);
    EXPECT_EQ(examples[1].reply, R"({"id":"2","payload":{"playing":true}})");
    EXPECT_EQ(examples[1].answered_after, 1u);
    EXPECT_EQ(examples[2].reply, R"({"id":"1","ok":false})") << "the main session's request 1 is another one";
    EXPECT_EQ(examples[3].kind, protocol_doc::Reply::Keys);
    EXPECT_EQ(examples[3].answered_after, 3u);
}

// The names listed before a clause, and a quote left open before it: an
// error, not a name that runs into the clause or a search that never ends
// (no quote after the open one).
TEST(ProtocolDocReader, QuotedNamesBeforeAClauseAndAQuoteLeftOpen) {
    constexpr std::string_view QUOTED = "may carry `\"t\"`";
    constexpr std::string_view PLAIN = "may carry t";
    struct Case {
        const char* text;
        std::string_view clause;
        std::optional<std::vector<std::string>> names;  // none: an error
    };
    const Case cases[] = {
        {"The commands \"a\", \"b\" and \"c\" may carry `\"t\"`: \"d\".", QUOTED,
         std::vector<std::string>{"a", "b", "c"}},
        {"No name may carry `\"t\"`.", QUOTED, std::vector<std::string>{}},
        {"The commands \"a\" and \"b\" may carry t.", PLAIN, std::vector<std::string>{"a", "b"}},
        {"The commands \"a\", \"b and \"c\" may carry `\"t\"`.", QUOTED, std::nullopt},
        {"The commands \"a\" and \"b may carry `\"t\"`.", QUOTED, std::nullopt},
        {"The commands \"a\" and \"b may carry t.", PLAIN, std::nullopt},
        {"The commands \"a\" and \"b\" may carry nothing.", PLAIN, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = protocol_doc::quoted_before(c.text, c.clause);
        EXPECT_EQ(got.has_value(), c.names.has_value());
        if (got && c.names) {
            EXPECT_EQ(*got, *c.names);
        }
    }
}

}  // namespace

}  // namespace protocol_doc_test
