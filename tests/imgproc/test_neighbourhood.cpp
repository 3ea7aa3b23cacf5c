// Box, binomial, flying-pixel and hole-fill filters against straightforward
// reference loops on every vector path, the in-place raster order, the
// nearest-label fill's tie order, and the size refusals.
#include "filter_ref.h"
#include "imgproc/filters.h"
#include "qvoro.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace filtref;

namespace {

using Fn = std::function<void(uint16_t *, const uint16_t *, int, int)>;
using Ref = std::function<uint16_t(const Img &, int, int)>;

// Averages the eight neighbours without the centre and truncates. The sum is at most 8 * 65535 =
// 524280, so 32 bits are ample.
uint16_t ref_box(const Img &s, int x, int y) {
    uint32_t sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx || dy)
                sum += s.cl(x + dx, y + dy);
    return uint16_t(sum / 8);
}

// The weights are the product of 1-2-1 in each direction: 4 for the centre, 2 for the sides, 1 for
// the corners, 16 together. The division truncates, so a centre of 15 among zeros gives 60 / 16 =
// 3.
uint16_t ref_gauss3(const Img &s, int x, int y) {
    uint32_t sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            sum += (dx ? 1u : 2u) * (dy ? 1u : 2u) * s.cl(x + dx, y + dy);
    return uint16_t(sum / 16);
}

// Keeps a sample when its squared Sobel gradient is within the threshold, otherwise returns 0.
// Samples are divided by 4 first, which makes the squared gradient 16 times smaller, hence
// threshold / 16.
uint16_t ref_flypix(const Img &s, int x, int y, uint32_t threshold) {
    auto q = [&](int dx, int dy) { return int64_t(s.cl(x + dx, y + dy) / 4); };
    const int64_t gx = q(1, -1) + q(1, 1) + 2 * (q(1, 0) - q(-1, 0)) - q(-1, -1) - q(-1, 1);
    const int64_t gy = q(-1, 1) + q(1, 1) + 2 * (q(0, 1) - q(0, -1)) - q(-1, -1) - q(1, -1);
    // Only the low 32 bits of the sum count, and the filter must match that. With both gradients
    // at 3 * 16383 = 49149 the sum is 4831248402, which is compared as 536281106.
    const uint32_t mag = uint32_t(uint64_t(gx * gx + gy * gy) & 0xFFFFFFFFu);
    return mag <= threshold / 16 ? s.cl(x, y) : 0;
}

// Holes: 0 and everything from 32768 on; the fill is the signed maximum.
uint16_t ref_fhole(const Img &s, int x, int y, int r) {
    if (int16_t(s.cl(x, y)) > 0)
        return s.cl(x, y);
    // The start lies below every int16_t value, so a neighbour from 32768 on can still win when
    // there is nothing better: among 40000 (-25536) and 65535 (-1) the result is 65535.
    int best = INT32_MIN;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (dx || dy)
                best = std::max(best, int(int16_t(s.cl(x + dx, y + dy))));
    return uint16_t(best);
}

// The in-place fills read their own output as they go.
Img ref_fhole_in_place(const Img &src, int r) {
    // Working on one copy in raster order means pixels above and to the left are already filled
    // when read, while those to the right and below still hold source values.
    Img img = src;
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            img.at(x, y) = ref_fhole(img, x, y, r);
    return img;
}

const int kSizes[][2] = {{2, 2}, {3, 2}, {2, 5}, {5, 3}, {17, 4}, {33, 7}, {64, 3}, {131, 3}};

// Compares a filter with its per-pixel reference on 21 images, seven sizes by three sample mixes,
// once per vector path. The seed restarts at 100 on each call, so every filter sees the same
// images.
void check_against(const char *name, Fn fn, Ref ref) {
    uint32_t seed = 100;
    for (const auto &sz : kSizes)
        for (Mix mix : {Mix::full, Mix::few, Mix::depth}) {
            const Img src = random_img(sz[0], sz[1], mix, seed++);
            for_each_isa([&](const char *isa) {
                // The filler value makes a pixel the filter forgot to write show up as a mismatch.
                std::vector<uint16_t> out(src.px.size(), 0xBEEF);
                fn(out.data(), src.px.data(), src.w, src.h);
                // A failing ASSERT returns from the lambda only, so one bad image reports its
                // first wrong pixel instead of hundreds.
                for (int y = 0; y < src.h; ++y)
                    for (int x = 0; x < src.w; ++x)
                        ASSERT_EQ(out[size_t(y) * src.w + x], ref(src, x, y))
                            << name << " " << isa << " " << mix_name(mix) << " " << src.w << "x" << src.h
                            << " at " << x << "," << y;
            });
        }
}

} // namespace

// Thresholds 0 and 15 both divide down to 0, while 16 becomes 1, which tests the truncation. The
// largest threshold still filters: it becomes 268435455, and a straight step of 16384 gives
// 268435456 and is zeroed.
TEST(Neighbourhood, MatchesReferenceLoops) {
    check_against("box", qv_box2d_u16_k3, ref_box);
    check_against("gauss3", qv_gauss2d_u16_k3, ref_gauss3);
    // 2560000 is the edge of a 400 mm Sobel step on quartered samples.
    for (uint32_t t : {0u, 15u, 16u, 2559999u, 2560000u, 0xFFFFFFFFu})
        check_against(
            "flypix", [t](uint16_t *d, const uint16_t *s, int w, int h) { qv_flypix_u16_k3(d, s, w, h, t); },
            [t](const Img &s, int x, int y) { return ref_flypix(s, x, y, t); });
    // Radius 1 pairs with the 3 x 3 entry and radius 2 with the 5 x 5 one. The final argument 0
    // selects filling from the untouched source.
    for (int r : {1, 2}) {
        auto fill = r == 1 ? qv_fhole_u16_k3 : qv_fhole_u16_k5;
        check_against(
            "fhole", [fill](uint16_t *d, const uint16_t *s, int w, int h) { fill(d, s, w, h, 0); },
            [r](const Img &s, int x, int y) { return ref_fhole(s, x, y, r); });
    }
}

// The fill with a window applied to what it writes gives the fill, then the
// window: on the mixed images, and on one that has no holes (every vector
// takes the copy path) with its samples on the window's edges.
TEST(Neighbourhood, HoleFillWithWindowIsFillThenWindow) {
    using qv::img::SampleWindow;
    const SampleWindow wins[] = {
        {100, 12391, 60000, 65300}, // the distance decode's
        {100, 0, 60000, 65300},     // a range below 100 mm: nothing up to 60000 passes
        {0, 65535, 65535, 7},       // only 0 goes
        {500, 300, 40000, 1},       // top below low
    };
    for (const SampleWindow &win : wins) {
        SCOPED_TRACE(testing::Message() << win.low << " " << win.top << " " << win.cap << " " << win.code);
        auto windowed = [win](uint16_t v) {
            return v <= win.cap && (v <= win.low || v > win.top) ? win.code : v;
        };
        const Fn fill = [win](uint16_t *d, const uint16_t *s, int w, int h) {
            EXPECT_TRUE(qv::img::fhole_u16_k3_window(d, s, w, h, win));
        };
        check_against("fhole+window", fill,
                      [&](const Img &s, int x, int y) { return windowed(ref_fhole(s, x, y, 1)); });
        const uint16_t edges[] = {1, win.low, uint16_t(win.low + 1), win.top, uint16_t(win.top + 1), 32767};
        Img src(131, 4);
        for (size_t i = 0; i < src.px.size(); ++i)
            src.px[i] = std::max<uint16_t>(1, std::min<uint16_t>(32767, edges[i % 6]));
        for_each_isa([&](const char *isa) {
            std::vector<uint16_t> out(src.px.size());
            fill(out.data(), src.px.data(), src.w, src.h);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], windowed(src.px[i])) << isa << " at " << i;
        });
    }
}

TEST(Neighbourhood, KernelsTouchNothingBesideTheImage) {
    expect_stays_inside("box", qv_box2d_u16_k3);
    expect_stays_inside("gauss3", qv_gauss2d_u16_k3);
    expect_stays_inside("flypix", [](uint16_t *d, const uint16_t *s, int w, int h) { qv_flypix_u16_k3(d, s, w, h, 90000); });
    expect_stays_inside("fhole3", [](uint16_t *d, const uint16_t *s, int w, int h) { qv_fhole_u16_k3(d, s, w, h, 0); });
    expect_stays_inside("fhole5", [](uint16_t *d, const uint16_t *s, int w, int h) { qv_fhole_u16_k5(d, s, w, h, 0); });
    expect_stays_inside("fhole3+window", [](uint16_t *d, const uint16_t *s, int w, int h) {
        qv::img::fhole_u16_k3_window(d, s, w, h, {100, 900, 60000, 65300});
    });
}

TEST(Neighbourhood, FlyingPixelsOnBothSidesOfAStep) {
    Img src(8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            src.at(x, y) = x < 4 ? 1000 : 1400;
    // The step quarters to 250 and 350, so the gradient is 4 * 100 = 400 and its square 160000.
    // The first threshold becomes 159999 and zeroes both columns at the step; the second becomes
    // 160000, and equality keeps them.
    for (uint32_t t : {2559999u, 2560000u}) {
        Img out(8, 4);
        qv_flypix_u16_k3(out.px.data(), src.px.data(), 8, 4, t);
        for (int x = 0; x < 8; ++x) {
            const bool edge = x == 3 || x == 4;
            EXPECT_EQ(out.at(x, 2), edge && t < 2560000 ? 0 : src.at(x, 2)) << t << " x=" << x;
        }
    }
}

TEST(Neighbourhood, InPlaceFillsFeedLaterPixels) {
    uint32_t seed = 7;
    for (int r : {1, 2}) {
        auto fill = r == 1 ? qv_fhole_u16_k3 : qv_fhole_u16_k5;
        for (const auto &sz : kSizes) {
            const Img src = random_img(sz[0], sz[1], Mix::few, seed++);
            const Img want = ref_fhole_in_place(src, r);
            std::vector<uint16_t> out(src.px.size(), 0xBEEF);
            // With the last argument 1, a separate dst must still give the in-place result:
            // neighbours already filled are read from the output.
            fill(out.data(), src.px.data(), src.w, src.h, 1);
            EXPECT_EQ(out, want.px) << r << " " << src.w << "x" << src.h;
            std::vector<uint16_t> same = src.px; // dst may be the source itself
            fill(same.data(), same.data(), src.w, src.h, 1);
            EXPECT_EQ(same, want.px);
        }
    }
    // A valid left column spreads over the whole image only in place.
    Img src(9, 4);
    for (int y = 0; y < 4; ++y)
        src.at(0, y) = 500;
    // In place, column 3 finds the 500 just written to columns 1 and 2, and so on to the right
    // edge. Apart, the radius of 2 reaches only columns 1 and 2 from the valid one, and the rest
    // stays 0.
    Img in_place(9, 4), apart(9, 4);
    qv_fhole_u16_k5(in_place.px.data(), src.px.data(), 9, 4, 1);
    qv_fhole_u16_k5(apart.px.data(), src.px.data(), 9, 4, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x) {
            EXPECT_EQ(in_place.at(x, y), 500);
            EXPECT_EQ(apart.at(x, y), x <= 2 ? 500 : 0) << x;
        }
}

// One raster pass; a hole takes its smallest-label neighbour, ties broken in
// the order top-left, top-right, left, right, bottom-left, bottom-right, top,
// bottom; clamped positions may be the pixel itself.
TEST(Neighbourhood, NearestLabelFill) {
    // In the second case the only valid sample is at the bottom right. The top row and the left
    // pixel of the middle row are visited before any neighbour is filled, and the single pass
    // never returns to them. In the third, the top middle hole has valid neighbours 12 on the
    // right and 7 at bottom-left, and right comes first in the tie order.
    struct Case {
        int w, h;
        std::vector<uint16_t> src, want;
    } cases[] = {
        // the fourth pixel prefers its valid right neighbour to its filled left one
        {5, 2, {0, 700, 0, 0, 900, 0, 0, 0, 0, 0}, {700, 700, 700, 900, 900, 700, 700, 700, 900, 900}},
        // holes whose neighbours are all unfilled keep a hole's value
        {3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 500}, {0, 0, 0, 0, 500, 500, 500, 500, 500}},
        // reserved codes are holes; valid samples stay
        {3, 2, {65300, 40000, 12, 7, 0, 65500}, {7, 12, 12, 7, 12, 12}},
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> out(c.src.size(), 0xBEEF);
        qv_fhole_u16_edt3(out.data(), c.src.data(), c.w, c.h);
        EXPECT_EQ(out, c.want) << c.w << "x" << c.h;
        // Filling a buffer onto itself must give the same answer, so overwriting source samples
        // may not disturb later decisions.
        std::vector<uint16_t> same = c.src;
        qv_fhole_u16_edt3(same.data(), same.data(), c.w, c.h);
        EXPECT_EQ(same, c.want);
    }
}

TEST(Neighbourhood, RefusesImagesBelowTwoByTwo) {
    struct Entry {
        const char *name;
        Fn fn;
    } entries[] = {
        {"qv_box2d_u16_k3", qv_box2d_u16_k3},
        {"qv_gauss2d_u16_k3", qv_gauss2d_u16_k3},
        {"qv_flypix_u16_k3", [](uint16_t *d, const uint16_t *s, int w, int h) { qv_flypix_u16_k3(d, s, w, h, 0); }},
        {"qv_fhole_u16_k3", [](uint16_t *d, const uint16_t *s, int w, int h) { qv_fhole_u16_k3(d, s, w, h, 1); }},
        {"qv_fhole_u16_k5", [](uint16_t *d, const uint16_t *s, int w, int h) { qv_fhole_u16_k5(d, s, w, h, 0); }},
        {"qv_fhole_u16_edt3", qv_fhole_u16_edt3},
        {"qv_fhole_u16_k3",
         [](uint16_t *d, const uint16_t *s, int w, int h) {
             EXPECT_FALSE(qv::img::fhole_u16_k3_window(d, s, w, h, {100, 0, 60000, 65300}));
         }},
    };
    for (const Entry &e : entries)
        for (auto wh : {std::pair{1, 5}, std::pair{5, 1}, std::pair{0, 0}}) {
            qvtest::LogCapture log;
            std::vector<uint16_t> src(8, 0), dst(8, 0xABCD);
            e.fn(dst.data(), src.data(), wh.first, wh.second);
            const std::string msg = std::string("[") + e.name + "]  wrong parameter:w/h=" +
                                    std::to_string(wh.first) + "/" + std::to_string(wh.second) + "\n";
            EXPECT_EQ(log.count(QV_LOG_ERR, msg), 1u) << msg;
            EXPECT_EQ(dst, std::vector<uint16_t>(8, 0xABCD)) << msg;
        }
}
