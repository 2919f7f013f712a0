// The queue of lines waiting for a slow client: order, the bytes counted,
// and the periodic event of which only the newest waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/outbound_queue.h"

namespace outbound_queue_test {

namespace {

using outbound_queue::Delivery;
using outbound_queue::OutboundQueue;

// Writes everything that waits, a line at a time: what the client gets.
std::vector<std::string> drain(OutboundQueue& queue) {
    std::vector<std::string> out;
    while (!queue.empty()) {
        // Copied because the line is still needed after consume has taken it off the queue.
        const std::string line(queue.front());
        // Consuming the full length must report the line as finished; a false here would mean that
        // bytes of it still wait.
        EXPECT_TRUE(queue.consume(line.size()));
        out.push_back(line);
    }
    EXPECT_EQ(queue.bytes(), 0u);
    return out;
}

TEST(OutboundQueue, LinesLeaveInOrderAndTheirUnwrittenBytesAreCounted) {
    OutboundQueue queue;
    queue.push("first\n", Delivery::Every);
    queue.push("second\n", Delivery::Every);
    queue.push("third\n", Delivery::Every);
    // 6 + 7 + 6 bytes, newlines included.
    EXPECT_EQ(queue.bytes(), 19u);
    EXPECT_EQ(queue.lines(), 3u);
    EXPECT_EQ(queue.front(), "first\n");
    // False means the front line is not finished: two bytes are gone, "rst\n" remains at the
    // front, and the line still counts as one of the three.
    EXPECT_FALSE(queue.consume(2));
    EXPECT_EQ(queue.bytes(), 17u);
    EXPECT_EQ(queue.front(), "rst\n");
    // A write that took nothing is allowed and finishes no line.
    EXPECT_FALSE(queue.consume(0));
    EXPECT_TRUE(queue.consume(4));
    EXPECT_EQ(queue.lines(), 2u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"second\n", "third\n"}));
    EXPECT_TRUE(queue.empty());
    // An empty queue gives an empty front, not an error.
    EXPECT_EQ(queue.front(), "");
}

// One step of a case: a line pushed (E: every, N: newest only), the front
// begun with `begin` bytes written, or a rest put before everything.
struct Step {
    // Every, Newest and Rest use text; Begin uses only begin.
    enum Kind { Every, Newest, Begin, Rest } kind;
    std::string text;
    std::size_t begin = 0;
};

struct Case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;  // what the client gets after the steps
};

class NewestOnly : public testing::TestWithParam<Case> {};

// Plays the steps on a fresh queue, then compares byte count, line count and delivered lines with
// the case. Draining comes after the counts because it empties the queue.
TEST_P(NewestOnly, AtMostOneWaitsAndEveryOtherLineStays) {
    OutboundQueue queue;
    std::size_t written = 0;
    std::size_t pushed = 0;
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
            case Step::Every: queue.push(step.text, Delivery::Every); break;
            case Step::Newest: queue.push(step.text, Delivery::NewestOnly); break;
            case Step::Rest: queue.push_begun(step.text); break;
            case Step::Begin:
                (void)queue.front();
                // The front is fetched first, as a writer would do, so a step with begin 0 also
                // counts as starting the line. The result is ignored, since a step may leave the
                // line unfinished.
                queue.consume(step.begin);
                written += step.begin;
                break;
        }
        if (step.kind != Step::Begin) pushed += step.text.size();
    }
    std::size_t waiting = 0;
    for (const auto& line : GetParam().delivered) waiting += line.size();
    EXPECT_EQ(queue.bytes(), waiting);
    EXPECT_EQ(queue.lines(), GetParam().delivered.size());
    EXPECT_EQ(drain(queue), GetParam().delivered);
    // Not an equality, because a replaced line was pushed but neither waits nor was written: three
    // newest-only lines of 3 bytes push 9 and leave 3 waiting.
    EXPECT_LE(waiting + written, pushed);
}

// The case with a begun line shows the main rule: after 3 of the 8 bytes of "d1-long\n" are
// written, d2 cannot replace it without cutting a line in half, so d2 waits behind it and d3 then
// replaces d2. In the case with a rest, "tail\n" goes in front of d1, yet d2 must still find d1
// and remove it, not the line that took its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewestOnly,
    testing::Values(
        Case{"TheNewestReplacesTheOneWaiting",
             {{Step::Newest, "d1\n"}, {Step::Newest, "d2\n"}, {Step::Newest, "d3\n"}},
             {"d3\n"}},
        Case{"ItGoesBehindWhatWasWrittenBeforeIt",
             {{Step::Every, "r1\n"}, {Step::Newest, "d1\n"}, {Step::Every, "r2\n"}, {Step::Newest, "d2\n"}},
             {"r1\n", "r2\n", "d2\n"}},
        Case{"AReplacedOneAtTheFrontLeavesNoGap",
             {{Step::Newest, "d1\n"},
              {Step::Every, "r1\n"},
              {Step::Newest, "d2\n"},
              {Step::Every, "r2\n"},
              {Step::Newest, "d3\n"}},
             {"r1\n", "r2\n", "d3\n"}},
        Case{"OneTheClientHasBegunIsKept",
             {{Step::Newest, "d1-long\n"}, {Step::Begin, "", 3}, {Step::Newest, "d2\n"}, {Step::Newest, "d3\n"}},
             {"long\n", "d3\n"}},
        Case{"OneBegunBeforeAnyByteWentIsKept",
             {{Step::Newest, "d1\n"}, {Step::Begin, "", 0}, {Step::Newest, "d2\n"}},
             {"d1\n", "d2\n"}},
        Case{"ARestPutFirstKeepsTheNewestInPlace",
             {{Step::Newest, "d1\n"}, {Step::Rest, "tail\n"}, {Step::Every, "r1\n"}, {Step::Newest, "d2\n"}},
             {"tail\n", "r1\n", "d2\n"}},
        Case{"EveryLineStaysHoweverAlike",
             {{Step::Every, "d1\n"}, {Step::Every, "d1\n"}, {Step::Newest, "d2\n"}, {Step::Every, "d3\n"}},
             {"d1\n", "d1\n", "d2\n", "d3\n"}}),
    [](const testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

TEST(OutboundQueue, ClearDropsEverythingAndGivesTheUnwrittenBytes) {
    OutboundQueue queue;
    queue.push("reply\n", Delivery::Every);
    queue.push("event\n", Delivery::NewestOnly);
    (void)queue.front();
    queue.consume(2);
    // Two lines of 6 bytes less the 2 already consumed.
    EXPECT_EQ(queue.clear(), 10u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
    // Nothing is left to replace: the next periodic line simply waits.
    queue.push("event2\n", Delivery::NewestOnly);
    // Replaces event2, so replacing works again after a clear, and event2 itself was not matched
    // with a line that the clear had dropped.
    queue.push("event3\n", Delivery::NewestOnly);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"event3\n"}));
}

}  // namespace

}  // namespace outbound_queue_test
