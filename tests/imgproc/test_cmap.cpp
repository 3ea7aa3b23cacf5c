// Colour maps: the palette reference entries, the lookups and their reserved
// codes, the image converters in every layout (tabulated and direct paths
// against the lookup), the infrared scaling, and records without a palette.
#include "base/alloc.h"
#include "imgproc/cmap.h"
#include "qvoro.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Red sits in the lowest byte and the top byte stays zero, so rgb(0, 0, 127) is 0x7F0000. Palette
// entries and lookup results use the same packing.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }
constexpr uint32_t gray(uint32_t g) { return g | g << 8 | g << 16; }

// A record of the caller's own, released at the end of the test.
struct Cmap {
    qv_cmap_t c{};
    // The record starts zeroed and is released by the destructor, also when a failed ASSERT ends
    // the test early.
    explicit Cmap(int32_t count = 30000) { qv_cmap_init(&c, count); }
    ~Cmap() { qv_cmap_uninit(&c); }
};

// Library colour map for tests that do not start the library.
struct LibraryCmap {
    // The converters take no record and work on this one shared map. Releasing it at scope end
    // matters for later tests, since one of them expects the library map to be empty.
    LibraryCmap() { qv::library_cmap_init(); }
    ~LibraryCmap() { qv::library_cmap_uninit(); }
};

// Brings pixel i of any layout into the packing of rgb(), so it compares directly with a lookup
// result. For RGB32 the fourth byte is kept in the top bits, which makes a comparison with a
// colour also require that byte to be zero.
uint32_t pixel(const std::vector<uint8_t> &out, int i, int32_t outfmt) {
    if (outfmt == QVORO_CMAP_OUTFMT_RGB32)
        return out[4 * i] | out[4 * i + 1] << 8 | out[4 * i + 2] << 16 |
               uint32_t(out[4 * i + 3]) << 24;
    const uint8_t *p = &out[3 * i];
    // In the BGR layout the first byte is blue, so the bytes are read in reverse.
    return outfmt == QVORO_CMAP_OUTFMT_RGB ? rgb(p[0], p[1], p[2]) : rgb(p[2], p[1], p[0]);
}

} // namespace

TEST(Cmap, PaletteReferenceEntries) {
    Cmap m;
    ASSERT_EQ(m.c.count, 30000);
    EXPECT_EQ(m.c.min, 0);
    EXPECT_EQ(m.c.max, 4000);
    // 30000 entries over a range of 4000 give 7.5 entries per unit, and 255 / 4000 = 0.06375 gray
    // levels per unit.
    EXPECT_EQ(m.c.scale, 7.5f);
    EXPECT_EQ(m.c.gray_scale, 0.06375f);
    // Up to 26250 the points lie an eighth of the palette apart, 3750 entries; the last is the
    // final entry.
    const std::pair<int, uint32_t> refs[] = {
        {0, rgb(0, 0, 127)},       {3750, rgb(0, 0, 255)},      {7500, rgb(0, 127, 255)},
        {11250, rgb(0, 255, 255)}, {15000, rgb(127, 255, 127)}, {18750, rgb(255, 255, 0)},
        {22500, rgb(255, 170, 0)}, {26250, rgb(255, 85, 0)},    {29999, rgb(191, 0, 0)},
    };
    for (auto [i, colour] : refs)
        EXPECT_EQ(m.c.palette[i], colour) << "entry " << i;
    for (int i = 0; i < 30000; ++i)
        ASSERT_EQ(m.c.palette[i] >> 24, 0u) << i;
}

TEST(Cmap, ColourLookup) {
    Cmap m;
    const uint32_t *p = m.c.palette;
    // The palette runs backwards over the range: 4000 takes entry 0, and 3999 lies 7.5 entries
    // further on, rounded to 8. For 1 the position is 3999 * 7.5 = 29992.5, hence 29993. A value
    // of 0 would land on entry 30000, one past the end, but it is black like values outside the
    // range.
    const std::pair<int32_t, uint32_t> cases[] = {
        {4000, p[0]}, {3999, p[8]}, {1, p[29993]}, {2000, p[15000]},  {0, 0},
        {4001, 0},    {-5, 0},      {65300, 0},    {65400, 0x8000FF}, {65500, 0xFF0EA9},
    };
    for (auto [v, colour] : cases)
        EXPECT_EQ(qv_cmap_get_color(&m.c, v), colour) << v;
    EXPECT_EQ(p[29993], rgb(191, 0, 0)) << "near end is dark red";

    // Reserved codes keep their colours inside any range.
    qv_cmap_set_range(&m.c, 0, 65535);
    EXPECT_EQ(qv_cmap_get_color(&m.c, 65300), 0u);
    EXPECT_EQ(qv_cmap_get_color(&m.c, 65400), 0x8000FFu);
    EXPECT_EQ(qv_cmap_get_color(&m.c, 65500), 0xFF0EA9u);
}

TEST(Cmap, SetRange) {
    Cmap m;
    // Limits in the wrong order are swapped. The width of 2500 then gives a scale of 12.
    qv_cmap_set_range(&m.c, 3000, 500);
    EXPECT_EQ(m.c.min, 500);
    EXPECT_EQ(m.c.max, 3000);
    EXPECT_EQ(m.c.scale, 30000.0f / 2500.0f);
    EXPECT_EQ(m.c.gray_scale, static_cast<float>(255.0 / 2500.0));
    // Equal limits leave min and max as they were, yet both scales are set as for a width of 1.
    qv_cmap_set_range(&m.c, 700, 700);
    EXPECT_EQ(m.c.min, 500);
    EXPECT_EQ(m.c.max, 3000);
    EXPECT_EQ(m.c.scale, 30000.0f);
    EXPECT_EQ(m.c.gray_scale, 255.0f);
    // The width is 4294967295, so it must not be computed in 32-bit signed arithmetic. The maximum
    // still has to select entry 0.
    qv_cmap_set_range(&m.c, INT32_MIN, INT32_MAX); // width beyond int32
    EXPECT_EQ(m.c.max, INT32_MAX);
    EXPECT_GT(m.c.scale, 0.0f);
    EXPECT_EQ(qv_cmap_get_color(&m.c, INT32_MAX), m.c.palette[0]);
}

TEST(Cmap, GrayLookup) {
    Cmap m;
    qv_cmap_set_range(&m.c, 500, 1500);
    // Gray rises with the value, opposite to the palette direction: 1000 lies at 500 * 0.255 =
    // 127.5 and is truncated to 127. Above the range the result is white, including 65300, which
    // the colour lookup shows as black.
    const std::pair<int32_t, uint32_t> cases[] = {
        {499, 0},         {500, 0},          {1000, gray(127)}, {1500, gray(255)},
        {1501, 0xFFFFFF}, {65300, 0xFFFFFF}, {65400, 0x8000FF}, {65500, 0xFF0EA9},
    };
    for (auto [v, colour] : cases)
        EXPECT_EQ(qv_cmap_get_gray(&m.c, v), colour) << v;
}

// Every layout, on images large enough for the tabulated path and small
// enough for the direct one, pixel for pixel against the lookup.
TEST(Cmap, DistanceConvertersMatchLookupInEveryLayout) {
    LibraryCmap lib;
    // Expected colours come from a separate record, so an error in the library map's range cannot
    // hide in both sides of the comparison.
    Cmap ref;
    std::vector<uint16_t> big(20000);
    // Bits 16 to 31 of the product scatter the samples over the whole 16-bit range without a
    // generator; index 1 gives 40503.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
    // Values on and next to both limits, 500 and 2000, plus zero and the reserved codes. They are
    // spread over the large image at every seventh pixel and make up the small one alone.
    const uint16_t specials[] = {0,    1,    499,   500,   501,   1999, 2000,
                                 2001, 4000, 65300, 65400, 65500, 65535};
    for (size_t i = 0; i < sizeof specials / 2; ++i)
        big[i * 7] = specials[i];
    std::vector<uint16_t> small(specials, specials + sizeof specials / 2);

    for (const auto *image : {&big, &small}) {
        for (int32_t outfmt :
             {QVORO_CMAP_OUTFMT_RGB, QVORO_CMAP_OUTFMT_RGB32, QVORO_CMAP_OUTFMT_BGR}) {
            SCOPED_TRACE(testing::Message() << "pixels " << image->size() << " outfmt " << outfmt);
            const int bpp = outfmt == QVORO_CMAP_OUTFMT_RGB32 ? 4 : 3;
            const int n = static_cast<int>(image->size());
            std::vector<uint8_t> out(size_t(n) * bpp + 8, 0xA5);
            // The limits are passed in reverse, while the reference below is set in ascending
            // order, so this also covers the swap inside the converters.
            ASSERT_EQ(qvoro_cmap_dist_u16_to_RGB(out.data(), n * bpp, image->data(), n, outfmt,
                                                 2000, 500),
                      n);
            qv_cmap_set_range(&ref.c, 500, 2000);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(pixel(out, i, outfmt), qv_cmap_get_color(&ref.c, (*image)[i])) << i;
            EXPECT_EQ(out[size_t(n) * bpp], 0xA5) << "nothing past the last pixel";
        }
    }
    // The map comes back by value, so this is a snapshot of what the last conversion left behind.
    const qv_cmap_t lib_now = qv::library_cmap();
    EXPECT_EQ(lib_now.min, 500) << "the range stays in force";
    EXPECT_EQ(lib_now.max, 2000);
}

TEST(Cmap, DistanceConverterCounts) {
    LibraryCmap lib;
    const uint16_t src[5] = {100, 200, 300, 400, 500};
    std::vector<uint8_t> out(16, 0xA5);
    // The result is the number of whole pixels that fit: 10 bytes hold three of three bytes each,
    // and the tenth byte stays as it was. With four bytes per pixel, 16 bytes hold four.
    EXPECT_EQ(qvoro_cmap_dist_u16_to_RGB(out.data(), 10, src, 5, QVORO_CMAP_OUTFMT_RGB, 0, 4000),
              3);
    EXPECT_NE(out[8], 0xA5);
    EXPECT_EQ(out[9], 0xA5) << "3 pixels, 9 bytes";
    EXPECT_EQ(qvoro_cmap_dist_u16_to_RGB(out.data(), 16, src, 5, QVORO_CMAP_OUTFMT_RGB32, 0, 4000),
              4);
    // Here the source is the limit: two samples give two pixels, however large the stated
    // capacity.
    EXPECT_EQ(qvoro_cmap_dist_u16_to_RGB(out.data(), 100, src, 2, QVORO_CMAP_OUTFMT_BGR, 0, 4000),
              2);

    // One buffer serves all calls that must write nothing: an unknown layout, no samples, room for
    // less than a pixel, and a negative count, which is returned unchanged. The single comparison
    // at the end covers them all.
    std::vector<uint8_t> untouched(16, 0xA5);
    EXPECT_EQ(qvoro_cmap_dist_u16_to_RGB(untouched.data(), 16, src, 5, 3, 0, 4000), 0);
    EXPECT_EQ(
        qvoro_cmap_dist_u16_to_RGB(untouched.data(), 16, src, 0, QVORO_CMAP_OUTFMT_RGB, 0, 4000),
        0);
    EXPECT_EQ(
        qvoro_cmap_dist_u16_to_RGB(untouched.data(), 2, src, 5, QVORO_CMAP_OUTFMT_RGB, 0, 4000), 0);
    EXPECT_EQ(
        qvoro_cmap_dist_u16_to_RGB(untouched.data(), 16, src, -3, QVORO_CMAP_OUTFMT_RGB, 0, 4000),
        -3);
    float fsrc[1] = {1.0f};
    EXPECT_EQ(qvoro_cmap_float(untouched.data(), 16, fsrc, 1, -1, 0.0f, 4.0f), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0xA5));
}

TEST(Cmap, FloatConvertersColourLikeMillimetres) {
    LibraryCmap lib;
    // Metres around both limits, near the reserved codes, and values that no 32-bit integer can
    // hold. 0.5001 and 2.0001 become 500.1 and 2000.1 mm and truncate back onto the limits, so
    // they still get a palette colour.
    const float metres[] = {1.25f,
                            0.5f,
                            0.5001f,
                            2.0f,
                            2.0001f,
                            0.0f,
                            -1.0f,
                            65.4f,
                            65.5f,
                            1e10f,
                            std::numeric_limits<float>::quiet_NaN(),
                            0.75f};
    const int n = sizeof metres / sizeof metres[0];
    Cmap ref;
    qv_cmap_set_range(&ref.c, 500, 2000);
    for (auto convert : {qvoro_cmap_dist_f32_to_RGB, qvoro_cmap_float}) {
        std::vector<uint8_t> out(3 * n);
        ASSERT_EQ(convert(out.data(), 3 * n, metres, n, QVORO_CMAP_OUTFMT_RGB, 0.5f, 2.0f), n);
        for (int i = 0; i < n; ++i) {
            const float mm = 1000.0f * metres[i];
            // Converting a float outside the int32 range is undefined in C++, so the range is
            // tested first. NaN fails both comparisons and also ends as INT32_MIN, which lies
            // below the range and is black.
            const int32_t v =
                (mm >= -2147483648.0f && mm < 2147483648.0f) ? int32_t(mm) : INT32_MIN;
            EXPECT_EQ(pixel(out, i, QVORO_CMAP_OUTFMT_RGB), qv_cmap_get_color(&ref.c, v))
                << metres[i];
        }
        // A fixed value next to the computed ones, so an error in the conversion above cannot go
        // unnoticed on both sides.
        EXPECT_EQ(pixel(out, 0, QVORO_CMAP_OUTFMT_RGB), qv_cmap_get_color(&ref.c, 1250));
    }
}

TEST(Cmap, InfraredScaling) {
    // The expected bytes fit sample * 128 / (mean + 640 - balance), with 40000 left out of the
    // mean and shown as 0. At a balance of 640 the divisor is the mean, 200, so 100 gives 64. At 0
    // it is 840, so 100 gives 15. At 1000 it would be negative, and the valid samples come out as
    // 255.
    struct Case {
        std::vector<uint16_t> src;
        int32_t balance;
        std::vector<uint8_t> out;
    } cases[] = {
        {{100, 300, 40000}, 640, {64, 192, 0}},
        {{100, 300, 40000}, 1000, {255, 255, 0}},
        {{100, 300, 40000}, 0, {15, 45, 0}}, // divisor 200 + 640
        {{32768, 65535}, 640, {0, 0}},       // no valid sample
        {{32767, 0}, 640, {255, 0}},
    };
    for (const Case &c : cases) {
        const int32_t n = static_cast<int32_t>(c.src.size());
        std::vector<uint8_t> out(n + 1, 0xA5);
        // The size argument is 0, yet all n samples are converted, so the buffer must hold n bytes
        // whatever is passed there.
        EXPECT_EQ(qvoro_cmap_gray_u16_to_IR(out.data(), 0, c.src.data(), n, c.balance), n);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.out) << c.balance;
        EXPECT_EQ(out[n], 0xA5);

        // The float samples must give the same bytes as the integers. Adding 0.75 would change a
        // rounded sample but not a truncated one, and 32767.75 still counts as valid.
        std::vector<float> f(c.src.begin(), c.src.end());
        for (float &x : f)
            x += 0.75f; // truncated before use
        std::vector<uint8_t> outf(n, 0xA5);
        EXPECT_EQ(qvoro_cmap_gray_f32_to_IR(outf.data(), 0, f.data(), n, c.balance), n);
        EXPECT_EQ(outf, c.out) << "float " << c.balance;
    }
    uint8_t guard = 0xA5;
    const uint16_t one = 5;
    EXPECT_EQ(qvoro_cmap_gray_u16_to_IR(&guard, 1, &one, 0, 640), 0);
    EXPECT_EQ(qvoro_cmap_gray_u16_to_IR(&guard, 1, &one, -4, 640), -4);
    EXPECT_EQ(guard, 0xA5);
}

TEST(Cmap, RecordWithoutPaletteIsBlack) {
    // Makes the palette allocation in the next init fail, which must leave a null palette and a
    // count of 0, not a half-built record.
    qv::mem::fail_next(1);
    qv_cmap_t failed{};
    qv_cmap_init(&failed, 30000);
    EXPECT_EQ(failed.palette, nullptr);
    EXPECT_EQ(failed.count, 0);
    qv_cmap_set_range(&failed, 0, 4000);
    EXPECT_EQ(qv_cmap_get_color(&failed, 2000), 0u);
    // The colours of the reserved codes do not come from the palette, so they survive without one.
    EXPECT_EQ(qv_cmap_get_color(&failed, 65500), 0xFF0EA9u);
    qv_cmap_uninit(&failed);

    qv_cmap_t released{};
    qv_cmap_init(&released, 100);
    qv_cmap_uninit(&released);
    EXPECT_EQ(qv_cmap_get_color(&released, 2000), 0u) << "no read of the freed palette";

    qv_cmap_t none{};
    // A count of 0 is accepted and behaves like a record without a palette.
    qv_cmap_init(&none, 0);
    EXPECT_EQ(qv_cmap_get_color(&none, 2000), 0u);

    // Converters before the library is started see the empty library map.
    const uint16_t src[3] = {1000, 65400, 0};
    std::vector<uint8_t> out(9, 0xA5);
    // All three pixels are still converted and counted: ordinary samples turn black, and the
    // reserved code keeps its colour.
    EXPECT_EQ(qvoro_cmap_dist_u16_to_RGB(out.data(), 9, src, 3, QVORO_CMAP_OUTFMT_RGB, 0, 4000), 3);
    EXPECT_EQ(pixel(out, 0, QVORO_CMAP_OUTFMT_RGB), 0u);
    EXPECT_EQ(pixel(out, 1, QVORO_CMAP_OUTFMT_RGB), 0x8000FFu);
}

TEST(Cmap, LibraryMapFollowsInitAndUninit) {
    qvtest::TempDir dir(true);
    qvoro_init("cmap.log");
    // This is a copy, so it does not follow later changes. It has to be fetched again after
    // qvoro_uninit, and the palette pointer in the old copy must not be used from then on.
    qv_cmap_t lib = qv::library_cmap();
    EXPECT_EQ(lib.count, 30000);
    EXPECT_EQ(lib.min, 0);
    EXPECT_EQ(lib.max, 4000);
    ASSERT_NE(lib.palette, nullptr);
    EXPECT_EQ(lib.palette[29999], rgb(191, 0, 0));
    qvoro_uninit();
    lib = qv::library_cmap();
    EXPECT_EQ(lib.palette, nullptr);
    EXPECT_EQ(lib.count, 0);
}
