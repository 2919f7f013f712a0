// The effect parameter smoother: advancing by n frames gives exactly what n
// single steps give, including values whose moves round away a unit or two
// from their targets and targets that are not finite; a value said to hold
// stays bit for bit through every step.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "dsp/param_smoother.h"

namespace param_smoother_test {

namespace {

namespace ps = dsp::param_smoother;

// x moved by whole units in the last place, away from zero (toward it for
// negative counts).
float units_out(float x, int units) {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(units));
}

struct Case {
    std::string name;
    float value;
    float target;
    float coefficient;
    std::size_t frames;
};

class Advance : public testing::TestWithParam<Case> {};

TEST_P(Advance, EqualsSingleStepsOneByOne) {
    const Case& c = GetParam();
    float stepped = c.value;
    for (std::size_t i = 0; i < c.frames; ++i) stepped = ps::step(stepped, c.target, c.coefficient);
    const float advanced = ps::advance(c.value, c.target, c.coefficient, c.frames);
    if (std::isnan(stepped)) {
        EXPECT_TRUE(std::isnan(advanced));
    } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(advanced), std::bit_cast<std::uint32_t>(stepped))
            << advanced << " against " << stepped;
    }
}

TEST_P(Advance, AValueThatHoldsNeverMoves) {
    const Case& c = GetParam();
    if (!ps::holds(c.value, c.target, c.coefficient)) {
        EXPECT_NE(ps::step(c.value, c.target, c.coefficient), c.value);
        return;
    }
    float v = c.value;
    for (std::size_t i = 0; i < c.frames; ++i) {
        v = ps::step(v, c.target, c.coefficient);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(c.value)) << "frame " << i;
    }
}

// 0.9994: a 35 ms smoother at 48 kHz.
INSTANTIATE_TEST_SUITE_P(
    Values, Advance,
    testing::Values(Case{"FarFromTarget", 0.0f, 6.0f, 0.9994f, 256},
                    Case{"ReachesTargetWithinTheBlock", 5.99999f, 6.0f, 0.9f, 256},
                    Case{"StuckFiveUnitsAboveThree", units_out(3.0f, 5), 3.0f, 0.9994f, 256},
                    Case{"StuckOneUnitBelowMinusTwenty", units_out(-20.0f, 1), -20.0f, 0.9994f, 256},
                    Case{"StuckOneUnitAboveMinusTwenty", units_out(-20.0f, -1), -20.0f, 0.9994f, 1024},
                    Case{"SnapsWhenWithinTheStep", units_out(3.0f, 4), 3.0f, 0.9994f, 3},
                    Case{"InfiniteTarget", 1.0f, std::numeric_limits<float>::infinity(), 0.9f, 8},
                    Case{"NotANumberTarget", 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.9f, 8},
                    Case{"NotANumberValue", std::numeric_limits<float>::quiet_NaN(), 2.0f, 0.9f, 8},
                    Case{"AtTarget", -20.0f, -20.0f, 0.9994f, 256}, Case{"NoFrames", 1.0f, 2.0f, 0.9f, 0}),
    [](const testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

}  // namespace

}  // namespace param_smoother_test
