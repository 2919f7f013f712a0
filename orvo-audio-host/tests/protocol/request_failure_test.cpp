// A failed request's answer: the error line byte for byte, the last error
// stored only when the failure says so and before the line goes out, and
// the same answer from the writer path and from the plan jobs' reply
// callback.
#include "control/request_failure.h"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "playback/plan_requests.h"

namespace request_failure_test {

namespace {

using request_failure::Failure;
using request_failure::LastError;

// Keeps what is written; `on_write` runs before each write.
class TextSink final : public host::ByteSink {
public:
    // The writer takes ownership of the sink, so the text goes into a shared string that the test
    // keeps a pointer to and can read afterwards.
    TextSink(std::shared_ptr<std::string> text, std::function<void()> on_write)
        : text_(std::move(text)), on_write_(std::move(on_write)) {}
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        // The hook runs before the append, so it sees the state just before the bytes go out; a
        // null hook, as Answerer passes, is skipped.
        if (on_write_) on_write_();
        text_->append(bytes);
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }

private:
    std::shared_ptr<std::string> text_;
    std::function<void()> on_write_;
};

// A writer into a string, and a last-error sink into another.
struct Answerer {
    std::shared_ptr<std::string> written = std::make_shared<std::string>();
    std::vector<std::string> stored;
    // Members are initialised in declaration order, so `written` has to stay above `writer`, which
    // copies that pointer into its sink.
    host::OutboundWriter writer{std::make_unique<TextSink>(written, nullptr)};
    // The lambda holds `this`, so an Answerer has to stay where it was built: a sink taken
    // elsewhere would still push into this object's `stored`.
    request_failure::LastErrorSink sink = [this](const std::string& code, const std::string& message,
                                                 bool recoverable) {
        // One call becomes one string, such as "runtime_error|text|false", so comparing vectors
        // checks the three arguments and the number of calls at once.
        stored.push_back(code + "|" + message + "|" + (recoverable ? "true" : "false"));
    };
};

struct Case {
    const char* name;
    Failure failure;
    const char* line;
    std::vector<std::string> stored;
};

TEST(RequestFailure, EveryPathWritesTheErrorLineAndStoresOnlyWhatSaysStore) {
    // In the second case the message holds a real line feed and quotation marks: the expected line
    // has them escaped, while the stored text has them raw. The third case says Keep and so
    // expects an empty list.
    const std::vector<Case> cases = {
        {"stored",
         {"device_open_failed", "no default audio device available", false, LastError::Store},
         R"({"id":"r","ok":false,"type":"error","error":{"code":"device_open_failed","message":"no default audio device available","recoverable":false}})",
         {"device_open_failed|no default audio device available|false"}},
        {"stored recoverable",
         {"input_capture_failed", "line\none \"quoted\"", true, LastError::Store},
         R"({"id":"r","ok":false,"type":"error","error":{"code":"input_capture_failed","message":"line\none \"quoted\"","recoverable":true}})",
         {"input_capture_failed|line\none \"quoted\"|true"}},
        {"kept",
         {"AUDIO_ENGINE_BUSY", "another offline analysis is already running", true, LastError::Keep},
         R"({"id":"r","ok":false,"type":"error","error":{"code":"AUDIO_ENGINE_BUSY","message":"another offline analysis is already running","recoverable":true}})",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answerer by_writer;
        request_failure::answer_failure(by_writer.writer, by_writer.sink, "r", c.failure);
        EXPECT_EQ(*by_writer.written, std::string(c.line) + "\n");
        EXPECT_EQ(by_writer.stored, c.stored);

        Answerer by_line;
        // This path returns the line without the line feed that the two writer paths put after it.
        EXPECT_EQ(request_failure::failure_reply(by_line.sink, "r", c.failure), c.line);
        EXPECT_EQ(by_line.stored, c.stored);

        Answerer by_plan_job;
        auto reply = plan_requests::plan_prepare_reply_callback(by_plan_job.writer, by_plan_job.sink);
        // The job's request type does not show in the line: a failed plan is answered with type
        // "error" like the rest.
        reply(plan_prepare_worker::PlanPrepareFinished{"r", "install_playback_plan", std::unexpected(c.failure)});
        EXPECT_EQ(*by_plan_job.written, std::string(c.line) + "\n");
        EXPECT_EQ(by_plan_job.stored, c.stored);

        EXPECT_EQ(request_failure::failure_reply({}, "r", c.failure), c.line) << "no sink: answered all the same";
    }
}

TEST(RequestFailure, TheLastErrorIsStoredBeforeTheLineGoesOut) {
    bool stored = false;
    bool stored_when_written = false;
    auto written = std::make_shared<std::string>();
    // The hook copies `stored` at the moment of writing; looking at `stored` after the call could
    // not tell which of the two came first.
    const host::OutboundWriter writer(std::make_unique<TextSink>(written, [&] { stored_when_written = stored; }));
    request_failure::answer_failure(
        writer, [&](const std::string&, const std::string&, bool) { stored = true; }, "r",
        Failure{"runtime_error", "timed out waiting for first audio callback", false, LastError::Store});
    ASSERT_FALSE(written->empty());
    EXPECT_TRUE(stored_when_written) << "diagnostics asked for after the reply must already show it";
}

}  // namespace

}  // namespace request_failure_test
