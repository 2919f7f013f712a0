// The scoped flush-to-zero mode: denormal products flush inside it, and the
// caller's mode comes back after it.
#include "dsp/denormals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace denormals_test {

namespace {

// Kept out of constant folding so the product is computed at run time.
volatile float g_tiny = std::numeric_limits<float>::min();

TEST(FlushToZero, ScopedModeFlushesDenormalsAndRestoresTheCallersMode) {
#if defined(__x86_64__) || defined(__aarch64__)
    const bool before = dsp::denormals::flush_to_zero_on();
    {
        const dsp::denormals::FlushToZero flush;
        EXPECT_TRUE(dsp::denormals::flush_to_zero_on());
        const float product = g_tiny * 0.5f;  // below the smallest normal float
        EXPECT_EQ(product, 0.0f);
    }
    EXPECT_EQ(dsp::denormals::flush_to_zero_on(), before);
    if (!before) {
        const float product = g_tiny * 0.5f;
        EXPECT_EQ(std::fpclassify(product), FP_SUBNORMAL);
    }
#else
    GTEST_SKIP() << "no flush-to-zero control on this architecture";
#endif
}

}  // namespace

}  // namespace denormals_test
