// The converters against their element rules: the worked values, every
// length and alignment of the vector paths, in-place widening, and inputs
// outside the integer range.
#include "qvoro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Independent element rules, computed in double where that is exact.
int32_t ref_trunc(float x) {
    // NaN and values outside int32 are caught before the cast, which would be undefined for them.
    // The bounds are doubles, so they are exact: -2147483648 itself passes and converts normally.
    if (std::isnan(x) || x < -2147483648.0 || x >= 2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(std::trunc(static_cast<double>(x)));
}

// Comparing bit patterns makes the float checks exact and tells -0.0 from 0.0, which == does not.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The large entries sit on both sides of the int32 limits: 2147483520 is the largest float below
// 2^31, and -2147483904 is the first float below -2^31.
const float kSpecials[] = {0.0f,     -0.0f,     0.5f,      -0.5f,     255.9f,    256.0f,
                           -1.0f,    70000.0f,  -70000.0f, 2147483520.0f, 2147483648.0f,
                           -2147483648.0f, -2147483904.0f, 1e30f, -1e30f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};

} // namespace

TEST(Conv, WorkedValues) {
    uint16_t s16 = 0x1234;
    uint8_t u8 = 0;
    // 0x1234 >> 4 is 0x123, and the low byte 0x23 is kept. A shift of 31 leaves no bits, so the
    // result is 0.
    qv_conv_u16_u8(&u8, &s16, 1, 4);
    EXPECT_EQ(u8, 0x23);
    qv_conv_u16_u8(&u8, &s16, 1, 0);
    EXPECT_EQ(u8, 0x34);
    qv_conv_u16_u8(&u8, &s16, 1, 31);
    EXPECT_EQ(u8, 0);

    // Values wrap instead of saturating: 256 is 0x100 with low byte 0, and -1 is all ones with low
    // byte 255. 255.9 truncates to 255.
    struct F8 {
        float in;
        uint8_t out;
    } f8[] = {{255.9f, 255}, {256.0f, 0}, {-1.0f, 255}};
    for (const F8 &c : f8) {
        qv_conv_f32_u8(&u8, &c.in, 1, 1.0f);
        EXPECT_EQ(u8, c.out) << c.in;
    }

    // 70000 - 65536 = 4464. The 32-bit output also keeps just the low 16 bits, so it does not hold
    // 70000.
    float big = 70000.0f;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    qv_conv_f32_u16(&u16, &big, 1, 1.0f);
    EXPECT_EQ(u16, 4464);
    qv_conv_f32_u32(&u32, &big, 1, 1.0f);
    EXPECT_EQ(u32, 4464u);

    // 0x3FC00000 would be exactly 1.5. 0.001f lies slightly above 0.001, so the product rounds one
    // step higher; dividing by 1000 instead would fail here.
    uint16_t mm = 1500;
    float m = 0;
    qv_conv_u16_f32(&m, &mm, 1, 0.001f);
    EXPECT_EQ(bits(m), 0x3FC00001u);

    // Only the low 16 bits of the multiplier count: 0x10002 acts as 2. The product 80000 needs
    // more than 16 bits and must not be cut.
    uint16_t v = 40000;
    qv_conv_u16_u32(&u32, &v, 1, 0x10002);
    EXPECT_EQ(u32, 80000u);
}

TEST(Conv, OutOfRangeGivesIndefiniteLowBits) {
    for (float x : kSpecials) {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        qv_conv_f32_u8(&u8, &x, 1, 1.0f);
        qv_conv_f32_u16(&u16, &x, 1, 1.0f);
        qv_conv_f32_u32(&u32, &x, 1, 1.0f);
        // INT32_MIN is 0x80000000, whose low 16 bits are zero, so NaN, infinities and overflow
        // give 0 in each of the three widths. -1.0 gives 0xFFFF in the 32-bit output, not
        // 0xFFFFFFFF.
        uint32_t t = static_cast<uint32_t>(ref_trunc(x));
        EXPECT_EQ(u8, t & 0xFF) << x;
        EXPECT_EQ(u16, t & 0xFFFF) << x;
        EXPECT_EQ(u32, t & 0xFFFF) << x;
    }
}

// Every length up to a few vector widths, at every start alignment, against
// the element rules; catches tails and block-boundary slips.
TEST(Conv, AllLengthsAndAlignmentsMatchElementRules) {
    // The fixed seed makes a failing length and offset repeatable.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> u16d(0, 65535);
    std::uniform_real_distribution<float> fd(-80000.0f, 80000.0f);
    for (int off = 0; off < 8; ++off) {
        for (int n = 0; n <= 70; ++n) {
            std::vector<uint16_t> s16(n + off);
            std::vector<float> sf(n + off);
            for (auto &x : s16)
                x = static_cast<uint16_t>(u16d(rng));
            for (auto &x : sf)
                x = fd(rng);
            // Random values times 0.37 stay within about 29600 either way, so overflow and NaN
            // come from this one planted element. The index runs through the whole table as n
            // grows.
            if (n > 3)
                sf[off + n / 2] = kSpecials[n % (sizeof kSpecials / sizeof kSpecials[0])];

            // One extra element after the n outputs keeps its fill value unless a converter writes
            // too far.
            std::vector<uint8_t> d8(n + off + 1, 0xAA);
            std::vector<uint16_t> d16(n + off + 1, 0xAAAA);
            std::vector<uint32_t> d32(n + off + 1, 0xAAAAAAAA);
            std::vector<float> df(n + off + 1, -7.0f);
            // Shifts run from 0 to 19, so 16 and above, where the result must be 0, are covered
            // too.
            const uint8_t shift = static_cast<uint8_t>(n % 20);
            const float scale = 0.37f;

            qv_conv_u16_u8(d8.data() + off, s16.data() + off, n, shift);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(d8[off + i], shift >= 16 ? 0 : (s16[off + i] >> shift) & 0xFF);
            ASSERT_EQ(d8[off + n], 0xAA) << "wrote past n";

            qv_conv_u16_f32(df.data() + off, s16.data() + off, n, scale);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(bits(df[off + i]), bits(static_cast<float>(s16[off + i]) * scale));
            ASSERT_EQ(df[off + n], -7.0f);

            // 0x30007 has 7 in its low 16 bits, hence the factor 7 below.
            qv_conv_u16_u32(d32.data() + off, s16.data() + off, n, 0x30007);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(d32[off + i], s16[off + i] * 7u);
            ASSERT_EQ(d32[off + n], 0xAAAAAAAAu);

            qv_conv_f32_u8(d8.data() + off, sf.data() + off, n, scale);
            qv_conv_f32_u16(d16.data() + off, sf.data() + off, n, scale);
            qv_conv_f32_u32(d32.data() + off, sf.data() + off, n, scale);
            for (int i = 0; i < n; ++i) {
                uint32_t t = static_cast<uint32_t>(ref_trunc(sf[off + i] * scale));
                ASSERT_EQ(d8[off + i], t & 0xFF);
                ASSERT_EQ(d16[off + i], t & 0xFFFF);
                ASSERT_EQ(d32[off + i], t & 0xFFFF);
            }
            ASSERT_EQ(d16[off + n], 0xAAAA);
        }
    }
}

// The readout widens in place: samples in the back half of the output.
TEST(Conv, U16ToF32InPlaceFromBackHalf) {
    for (int n : {1, 2, 7, 8, 9, 16, 17, 100, 307200}) {
        std::vector<float> buf(n);
        // The buffer holds 2n 16-bit slots and the samples fill the last n. Output i covers slots
        // 2i and 2i + 1, and 2i + 1 is at most n + i, so ascending order never overwrites a sample
        // not yet read. A vector path has to load a whole block before storing it.
        auto *samples = reinterpret_cast<uint16_t *>(buf.data()) + n;
        // The samples are overwritten by the conversion, so the expected values need their own
        // copy.
        std::vector<uint16_t> expected(n);
        for (int i = 0; i < n; ++i)
            samples[i] = expected[i] = static_cast<uint16_t>(i * 7919u);
        qv_conv_u16_f32(buf.data(), samples, n, 0.001f);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(bits(buf[i]), bits(static_cast<float>(expected[i]) * 0.001f)) << n << " " << i;
    }
}

TEST(Conv, NonPositiveCountLeavesDestination) {
    uint16_t s16[4] = {1, 2, 3, 4};
    float sf[4] = {1, 2, 3, 4};
    // INT32_MIN is included because negating it overflows, and turning it into an unsigned size
    // gives a huge count.
    for (int32_t n : {0, -1, INT32_MIN}) {
        uint8_t d8[4] = {9, 9, 9, 9};
        uint16_t d16[4] = {9, 9, 9, 9};
        uint32_t d32[4] = {9, 9, 9, 9};
        float df[4] = {9, 9, 9, 9};
        qv_conv_u16_u8(d8, s16, n, 0);
        qv_conv_u16_f32(df, s16, n, 1);
        qv_conv_u16_u32(d32, s16, n, 1);
        qv_conv_f32_u8(d8, sf, n, 1);
        qv_conv_f32_u16(d16, sf, n, 1);
        qv_conv_f32_u32(d32, sf, n, 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(d8[i], 9);
            EXPECT_EQ(d16[i], 9);
            EXPECT_EQ(d32[i], 9u);
            EXPECT_EQ(df[i], 9.0f);
        }
    }
    qv_conv_u16_f32(nullptr, s16, 4, 1.0f); // null buffers are ignored
}
