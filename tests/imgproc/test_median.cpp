// Medians against a full sort of the clamped window, on every vector path,
// across chunk and vector boundaries, with many equal samples, and the
// parameter refusals; the filters' out-of-memory ending.
#include "base/alloc.h"
#include "filter_ref.h"
#include "qvoro.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace filtref;

namespace {

uint16_t brute_median(const Img &img, int x, int y, int k) {
    const int r = k / 2;
    std::vector<uint16_t> win;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            win.push_back(img.cl(x + dx, y + dy));
    std::nth_element(win.begin(), win.begin() + win.size() / 2, win.end());
    return win[win.size() / 2];
}

void expect_median(const Img &src, int k, const std::vector<uint16_t> &out, const std::string &what) {
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x)
            ASSERT_EQ(out[size_t(y) * src.w + x], brute_median(src, x, y, k))
                << what << " at " << x << "," << y;
}

} // namespace

// Sizes cover 2 x 2, odd sizes, widths around and at the vector widths, beyond
// one 640-column chunk; kernels 7..11 also turn at both serpentine ends.
TEST(Median, EqualsSortedClampedWindow) {
    struct Size {
        int w, h;
    } sizes[] = {{2, 2},  {3, 2},  {2, 7},  {5, 5},   {9, 4},   {17, 6},
                 {32, 3}, {33, 5}, {64, 4}, {131, 4}, {40, 23}, {643, 3}};
    uint32_t seed = 1;
    for (const Size &s : sizes)
        for (Mix mix : {Mix::full, Mix::few, Mix::depth}) {
            const Img src = random_img(s.w, s.h, mix, seed++);
            for (int k : {3, 5, 7, 9, 11}) {
                if (k != 3 && k != 5 && (k >= 2 * s.w || k >= 2 * s.h))
                    continue;
                for_each_isa([&](const char *isa) {
                    std::vector<uint16_t> out(src.px.size(), 0xBEEF);
                    qv_median2d_u16(out.data(), src.px.data(), s.w, s.h, k);
                    std::string what = std::string(isa) + " " + mix_name(mix) + " k" + std::to_string(k) +
                                       " " + std::to_string(s.w) + "x" + std::to_string(s.h);
                    expect_median(src, k, out, what);
                    if (k == 3 || k == 5) { // the fixed entries are the same function
                        std::vector<uint16_t> fixed(src.px.size());
                        (k == 3 ? qv_median2d_u16_k3 : qv_median2d_u16_k5)(fixed.data(), src.px.data(), s.w,
                                                                           s.h);
                        ASSERT_EQ(fixed, out) << what;
                    }
                });
            }
        }
}

TEST(Median, KernelsTouchNothingBesideTheImage) {
    expect_stays_inside("median3", qv_median2d_u16_k3);
    expect_stays_inside("median5", qv_median2d_u16_k5);
}

// The median is a rank: a speckle smaller than half the window vanishes, a
// 3 x 3 block keeps only its plus-shaped core.
TEST(Median, RemovesSpeckleKeepsBlockCore) {
    Img src(9, 9);
    for (int y = 3; y <= 5; ++y)
        for (int x = 3; x <= 5; ++x)
            src.at(x, y) = 4000;
    src.at(0, 0) = 900; // lone corner speckle
    Img out(9, 9, 7);
    qv_median2d_u16_k3(out.px.data(), src.px.data(), 9, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool plus = (x == 4 && y >= 3 && y <= 5) || (y == 4 && x >= 3 && x <= 5);
            EXPECT_EQ(out.at(x, y), plus ? 4000 : 0) << x << "," << y;
        }
}

TEST(Median, RefusesBadSizesAndKernels) {
    struct Case {
        int w, h, kernel; // kernel 0: the fixed 3 x 3 entry, -5: the fixed 5 x 5 entry
        const char *msg;
    } cases[] = {
        {1, 4, 0, "[qv_median2d_u16_k3]  wrong parameter:w/h=1/4\n"},
        {4, 1, -5, "[qv_median2d_u16_k5]  wrong parameter:w/h=4/1\n"},
        {1, 4, 3, "[qv_median2d_u16_k3]  wrong parameter:w/h=1/4\n"},
        {3, 5, 7, "[qv_median2d_u16]  wrong parameter:w/h/kernel=3/5/7\n"},
        {5, 3, 7, "[qv_median2d_u16]  wrong parameter:w/h/kernel=5/3/7\n"},
        {9, 9, 4, "[qv_median2d_u16]  wrong parameter:w/h/kernel=9/9/4\n"},
        {9, 9, 1, "[qv_median2d_u16]  wrong parameter:w/h/kernel=9/9/1\n"},
        {9, 9, -3, "[qv_median2d_u16]  wrong parameter:w/h/kernel=9/9/-3\n"},
    };
    for (const Case &c : cases) {
        qvtest::LogCapture log;
        const int n = std::max(c.w * c.h, 1);
        std::vector<uint16_t> src(n, 5), dst(n, 0xABCD);
        if (c.kernel == 0)
            qv_median2d_u16_k3(dst.data(), src.data(), c.w, c.h);
        else if (c.kernel == -5)
            qv_median2d_u16_k5(dst.data(), src.data(), c.w, c.h);
        else
            qv_median2d_u16(dst.data(), src.data(), c.w, c.h, c.kernel);
        EXPECT_EQ(log.count(QV_LOG_ERR, c.msg), 1u) << c.msg;
        EXPECT_EQ(dst, std::vector<uint16_t>(n, 0xABCD)) << c.msg;
    }
    // Limits that are accepted: kernel 7 on 4 x 4, kernel 5 on 2 x 2.
    qvtest::LogCapture log;
    std::vector<uint16_t> src(16, 5), dst(16, 0);
    qv_median2d_u16(dst.data(), src.data(), 4, 4, 7);
    qv_median2d_u16(dst.data(), src.data(), 2, 2, 5);
    EXPECT_EQ(log.count(QV_LOG_ERR, "wrong parameter"), 0u);
    EXPECT_EQ(dst[0], 5);
}

// A filter whose working memory cannot be had logs it under its own name
// and returns with dst untouched; the process goes on.
TEST(FilterMemory, OutOfMemoryEndsTheCallAndLeavesDstUntouched) {
    constexpr int kW = 16, kH = 12, kN = kW * kH;
    const Img src = random_img(kW, kH, Mix::depth, 7);
    std::vector<float> fsrc(src.px.begin(), src.px.end());
    std::vector<uint16_t> dst;
    std::vector<float> fdst;
    const struct {
        const char *name;
        std::function<void()> run;
    } cases[] = {
        {"qv_median2d_u16", [&] { qv_median2d_u16(dst.data(), src.px.data(), kW, kH, 7); }},
        {"qv_gauss2d_iir_f32", [&] { qv_gauss2d_iir_f32(fdst.data(), fsrc.data(), kW, kH, 2.0f); }},
        {"qv_gauss2d_iir_u16", [&] { qv_gauss2d_iir_u16(dst.data(), src.px.data(), kW, kH, 2.0f); }},
        {"qv_fhole_u16_edt3", [&] { qv_fhole_u16_edt3(dst.data(), src.px.data(), kW, kH); }},
    };
    for (const auto &c : cases) {
        dst.assign(kN, 0xABCD);
        fdst.assign(kN, -1.0f);
        qvtest::LogCapture log;
        qv::mem::fail_next(1);
        c.run();
        qv::mem::fail_next(0);
        EXPECT_EQ(log.count(QV_LOG_ERR, std::string("[") + c.name + "] malloc failed\n"), 1u)
            << c.name;
        EXPECT_EQ(dst, std::vector<uint16_t>(kN, 0xABCD)) << c.name;
        EXPECT_EQ(fdst, std::vector<float>(kN, -1.0f)) << c.name;
        c.run(); // memory is back: the same call filters
        EXPECT_TRUE(dst != std::vector<uint16_t>(kN, 0xABCD) || fdst != std::vector<float>(kN, -1.0f))
            << c.name;
    }
}
