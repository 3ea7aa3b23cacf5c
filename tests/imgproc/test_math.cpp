// Line and polynomial fits on exact and noisy data, and the arctangent table
// against its own printer.
#include "qvoro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs the printer with stdout captured and returns the exact text. The return value goes to
// result only when the caller passes a pointer. Google Test allows one stdout capture at a time,
// so calls must not be nested.
std::string printed_table(int32_t count, int32_t *result = nullptr) {
    testing::internal::CaptureStdout();
    const int32_t r = qv_math_lut_print_arctan2(count);
    fflush(stdout);
    if (result)
        *result = r;
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(LineFit, Cases) {
    // NaN in the expected columns means the fit must report that value as undefined.
    const float nan = NAN;
    struct Case {
        std::vector<uint16_t> x, y;
        float slope, intercept, r2;
    } cases[] = {
        {{0, 1, 2, 3}, {10, 12, 14, 16}, 2, 10, 1},
        {{0, 1, 2}, {30, 20, 10}, -10, 30, 1}, // a falling line keeps its sign
        {{0, 1, 2}, {5, 5, 5}, 0, 5, nan},     // equal y: r2 undefined
        {{4, 4, 4}, {1, 2, 3}, nan, nan, nan}, // equal x: no line
        {{0, 2}, {65535, 0}, -32767.5f, 65535, 1},
    };
    for (const Case &c : cases) {
        float slope = 0, intercept = 0, r2 = 0;
        qv_math_linear_LSR_u16(c.x.data(), c.y.data(), static_cast<int32_t>(c.x.size()), &slope,
                               &intercept, &r2);
        SCOPED_TRACE(testing::Message() << "slope " << c.slope << " intercept " << c.intercept);
        // NaN compares unequal even to itself, so undefined results need isnan instead of
        // EXPECT_EQ.
        if (std::isnan(c.slope)) {
            EXPECT_TRUE(std::isnan(slope));
            EXPECT_TRUE(std::isnan(intercept));
        } else {
            // Exact comparison works because each expected value is representable in float: the
            // last row gives (0 - 65535) / 2 = -32767.5.
            EXPECT_EQ(slope, c.slope);
            EXPECT_EQ(intercept, c.intercept);
        }
        // Tested apart from the slope because equal y values give a valid horizontal line but no
        // r2: there is no variation to explain.
        if (std::isnan(c.r2))
            EXPECT_TRUE(std::isnan(r2));
        else
            EXPECT_FLOAT_EQ(r2, c.r2);
    }
}

TEST(LineFit, EmptyInputIsNaN) {
    // The arrays hold a real point, so NaN must come from the count being zero or negative, not
    // from the data.
    const uint16_t x[1] = {1}, y[1] = {2};
    for (int32_t n : {0, -1}) {
        float slope = 0, intercept = 0, r2 = 0;
        qv_math_linear_LSR_u16(x, y, n, &slope, &intercept, &r2);
        EXPECT_TRUE(std::isnan(slope) && std::isnan(intercept) && std::isnan(r2)) << n;
    }
    // r2 is an optional output: a null pointer is accepted, and the slope must still become NaN.
    float slope = 0, intercept = 0;
    qv_math_linear_LSR_u16(x, y, 0, &slope, &intercept, nullptr);
    EXPECT_TRUE(std::isnan(slope));
}

// Sums of large samples overflow float and double precision; only exact
// integer sums recover the line.
TEST(LineFit, LargeSamplesStayExact) {
    std::vector<uint16_t> x, y;
    // This gives 8334 points with x from 40000 to 64999. The sum of x squared is about 2.3e13, and
    // multiplied by the count about 2e17, past the 2^53 up to which double holds every integer but
    // well inside 64 bits.
    for (int v = 40000; v <= 65000; v += 3) {
        x.push_back(static_cast<uint16_t>(v));
        y.push_back(static_cast<uint16_t>(65535 - v));
    }
    float slope = 0, intercept = 0, r2 = 0;
    qv_math_linear_LSR_u16(x.data(), y.data(), static_cast<int32_t>(x.size()), &slope, &intercept,
                           &r2);
    EXPECT_FLOAT_EQ(slope, -1.0f);
    EXPECT_FLOAT_EQ(intercept, 65535.0f);
    EXPECT_NEAR(r2, 1.0f, 1e-5f);

    // Raising every second sample by 40 leaves residuals of about 20 either side of the line.
    // Against a y variance near 5.2e7 that lowers r2 by only about 8e-6, so the strict bound below
    // 1 also checks that r2 is not rounded up.
    std::vector<uint16_t> noisy = y;
    for (size_t i = 0; i < noisy.size(); i += 2)
        noisy[i] = static_cast<uint16_t>(noisy[i] + 40);
    qv_math_linear_LSR_u16(x.data(), noisy.data(), static_cast<int32_t>(x.size()), &slope,
                           &intercept, &r2);
    EXPECT_LT(r2, 1.0f);
    EXPECT_GT(r2, 0.99f);
}

// Equal weights scale every squared residual alike, so weights of 2 must give the same line as a
// null weight pointer.
TEST(PolyFit, StraightLineWithAndWithoutWeights) {
    std::vector<uint16_t> x, y;
    for (uint16_t v = 0; v < 10; ++v) {
        x.push_back(v);
        y.push_back(static_cast<uint16_t>(5 + 3 * v));
    }
    std::vector<float> twos(x.size(), 2.0f);
    // Both entries are cast because the braced list needs a single element type; nullptr and float
    // * alone would not deduce one.
    for (const float *w :
         {static_cast<const float *>(nullptr), static_cast<const float *>(twos.data())}) {
        float coef[2] = {0, 0}, r2 = 0;
        // The order argument counts coefficients, not the degree: 2 means a constant and a slope,
        // stored lowest power first.
        qv_math_polynomial_LSR_u16(x.data(), y.data(), w, 10, coef, 2, &r2);
        EXPECT_NEAR(coef[0], 5.0f, 1e-3f);
        EXPECT_NEAR(coef[1], 3.0f, 1e-4f);
        EXPECT_NEAR(r2, 1.0f, 1e-5f);
    }
}

TEST(PolyFit, CubicThroughTwentyPoints) {
    std::vector<uint16_t> x, y;
    for (int v = 0; v < 20; ++v) {
        x.push_back(static_cast<uint16_t>(v));
        // The largest value, at v = 19, is 100 + 95 + 1083 + 6859 = 8137, so nothing wraps in
        // uint16_t.
        y.push_back(static_cast<uint16_t>(100 + 5 * v + 3 * v * v + v * v * v));
    }
    float coef[4] = {}, r2 = 0;
    qv_math_polynomial_LSR_u16(x.data(), y.data(), nullptr, 20, coef, 4, &r2);
    // Tolerances tighten as the power rises, because errors there weigh more: 0.001 in the cubic
    // coefficient already moves the curve by about 6.9 at x = 19.
    EXPECT_NEAR(coef[0], 100.0f, 0.5f);
    EXPECT_NEAR(coef[1], 5.0f, 0.2f);
    EXPECT_NEAR(coef[2], 3.0f, 0.02f);
    EXPECT_NEAR(coef[3], 1.0f, 1e-3f);
    EXPECT_NEAR(r2, 1.0f, 1e-5f);

    std::vector<uint16_t> noisy = y;
    // Seven of the twenty samples move up by 60, a pattern no cubic can follow, so r2 has to drop
    // measurably.
    for (size_t i = 0; i < noisy.size(); ++i)
        noisy[i] = static_cast<uint16_t>(noisy[i] + (i % 3 == 0 ? 60 : 0));
    qv_math_polynomial_LSR_u16(x.data(), noisy.data(), nullptr, 20, coef, 4, &r2);
    EXPECT_LT(r2, 0.99999f);
}

TEST(PolyFit, UnderdeterminedOrEmptyIsNaN) {
    const uint16_t x[3] = {2, 2, 2}, y[3] = {1, 2, 3};
    struct Case {
        int32_t n, order;
    } cases[] = {{1, 2}, {0, 2}, {-1, 1}}; // one point cannot fix a line
    for (const Case &c : cases) {
        // Starting from 7 shows that the NaNs were really written by the call.
        float coef[2] = {7, 7}, r2 = 7;
        qv_math_polynomial_LSR_u16(x, y, nullptr, c.n, coef, c.order, &r2);
        // Only the first order entries belong to the call; with order 1 the second element is not
        // an output.
        for (int j = 0; j < c.order; ++j)
            EXPECT_TRUE(std::isnan(coef[j])) << c.n << " " << c.order;
        EXPECT_TRUE(std::isnan(r2));
    }
    float coef[1] = {7};
    qv_math_polynomial_LSR_u16(x, y, nullptr, 3, nullptr, 1, nullptr); // nothing to write
    // A null input is handled differently from too few points: coef keeps its 7 instead of
    // becoming NaN.
    qv_math_polynomial_LSR_u16(nullptr, y, nullptr, 3, coef, 1, nullptr);
    EXPECT_EQ(coef[0], 7.0f);
}

// The three entries agree with atan(i / (count - 1)) scaled so that 45 degrees is 4096 and
// rounded: the middle one is 4096 * atan(0.5) / (pi / 4) = 2418. A row of fewer than 16 entries
// ends in a plain newline, and a count of 0 prints no row at all.
TEST(ArctanTable, PrinterFormat) {
    int32_t r = 0;
    EXPECT_EQ(printed_table(3, &r), "#define ARCTAN2_LUT_NUM 3\n"
                                    "const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n"
                                    "0, 2418, 4096, \n"
                                    "};\n");
    EXPECT_EQ(r, 3);
    EXPECT_EQ(printed_table(0), "#define ARCTAN2_LUT_NUM 0\n"
                                "const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n"
                                "};\n");
    const std::string sixteen = printed_table(16);
    // The last ten characters are the separator, the newline, four spaces and the closing line. A
    // full row of 16 already opens the next row's indentation, so the brace lands behind it.
    EXPECT_EQ(sixteen.substr(sixteen.size() - 10), ", \n    };\n")
        << "indentation before the brace";
}

TEST(ArctanTable, BuiltInTableIsWhatThePrinterGives) {
    std::string expected = "#define ARCTAN2_LUT_NUM 4096\n"
                           "const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n";
    // Rebuilds the printer's layout from the compiled table, so a difference in either a value or
    // the formatting fails the comparison.
    for (int i = 0; i < ARCTAN2_LUT_NUM; ++i) {
        expected += std::to_string(g_atan2_LUT[i]) + ", ";
        if (i % 16 == 15)
            expected += "\n    ";
    }
    expected += "};\n";
    EXPECT_EQ(printed_table(4096), expected);

    // Fixed values guard against the table and the printer being wrong in the same way. Near zero
    // each index adds about 1.27, so index 2 gives 2.55 and rounds to 3.
    const uint16_t first[16] = {0, 1, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 17, 18, 19};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(g_atan2_LUT[i], first[i]) << i;
    // Near 45 degrees the curve is half as steep, about 0.64 per index, so 4094.73 and 4095.36
    // both round to 4095.
    EXPECT_EQ(g_atan2_LUT[4093], 4095);
    EXPECT_EQ(g_atan2_LUT[4094], 4095);
    EXPECT_EQ(g_atan2_LUT[4095], 4096);
}
