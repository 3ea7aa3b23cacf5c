// The undistortion map against the worked pinhole example and against a
// second, independently written derivation of the map, then applying it.
#include "base/alloc.h"
#include "qvoro.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

qvoro_lens_param_t pinhole(double k1 = 0, double k2 = 0, double p1 = 0, double p2 = 0,
                           double k3 = 0) {
    // The distortion array is ordered k1, k2, p1, p2, k3, with the third radial term after the two
    // tangential ones.
    return {160, 120, 200, 200, {k1, k2, p1, p2, k3}, 320, 240};
}

// Reference map, derived step by step from the lens model without sharing
// code with the library: normalised grid bounds, the new camera, then each
// output pixel pushed through the distortion model.
struct RefMap {
    // Each entry is the source index col + W * row, or -1 where the output pixel has no source.
    // The roi holds x, y, width and height.
    std::vector<int32_t> map;
    int32_t roi[4];
};

// The mix of float and double matters here: a value near a half can round to a different source
// pixel, and the test accepts no mismatch. Keep each narrowing where it is.
RefMap reference_map(const qvoro_lens_param_t &L) {
    const int W = L.img_w, H = L.img_h;
    const double k1 = L.dcoeff[0], k2 = L.dcoeff[1], p1 = L.dcoeff[2], p2 = L.dcoeff[3],
                 k3 = L.dcoeff[4];
    // Distorted pixel -> undistorted normalised point (fixed-point iteration).
    auto undistort = [&](float u, float v, double &x, double &y) {
        double x0 = (u - L.cx) * (1 / L.fx), y0 = (v - L.cy) * (1 / L.fy);
        x = x0;
        y = y0;
        // Always five rounds, with no convergence test. Each one removes the distortion estimated
        // at the previous point; with zero coefficients the first already returns x0, y0.
        for (int k = 0; k < 5; ++k) {
            double r2 = x * x + y * y;
            double ic = 1 / (1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2);
            // Both new coordinates are computed from the old pair before either is replaced.
            double nx = (x0 - (2 * p1 * x * y + p2 * (r2 + 2 * x * x))) * ic;
            double ny = (y0 - (p1 * (r2 + 2 * y * y) + 2 * p2 * x * y)) * ic;
            x = nx;
            y = ny;
        }
    };
    std::vector<double> gx, gy;
    for (int m = 0; m <= 8; ++m)
        for (int k = 0; k <= 8; ++k) {
            double x, y;
            // The 9 by 9 grid goes from 0 to W and H inclusive, one past the last pixel. For 320
            // by 240 the columns are 40 apart and the last one is at 320, not 319.
            undistort(float(k) * float(W) / 8.0f, float(m) * float(H) / 8.0f, x, y);
            gx.push_back(x);
            gy.push_back(y);
        }
    auto fl = [](double d) { return static_cast<float>(d); };
    float x_lo = fl(gx[0]), x_hi = fl(gx[0]), y_lo = fl(gy[0]), y_hi = fl(gy[0]);
    for (size_t i = 0; i < gx.size(); ++i) {
        x_lo = std::min(x_lo, fl(gx[i]));
        x_hi = std::max(x_hi, fl(gx[i]));
        y_lo = std::min(y_lo, fl(gy[i]));
        y_hi = std::max(y_hi, fl(gy[i]));
    }
    // The new camera stretches the grid's bounds over pixels 0 to W - 1. For the plain pinhole x
    // runs from -0.8 to 0.8, so fx1 = 319 / 1.6 = 199.375 and cx1 = 159.5.
    const float fx1 = float(W - 1) / (x_hi - x_lo), fy1 = float(H - 1) / (y_hi - y_lo);
    const float cx1 = -fx1 * x_lo, cy1 = -fy1 * y_lo;

    // Inner rectangle in new-camera pixels.
    float left = -1e30f, right = 1e30f, top = -1e30f, bottom = 1e30f;
    for (int m = 0; m <= 8; ++m)
        for (int k = 0; k <= 8; ++k) {
            const double x = gx[m * 9 + k], y = gy[m * 9 + k];
            const float px = fl(fx1 * x + cx1), py = fl(fy1 * y + cy1);
            // Each side takes the innermost point of its grid edge: the largest x on the left, the
            // smallest on the right. The rectangle therefore stays within all the bent edges.
            if (k == 0)
                left = std::max(left, px);
            if (k == 8)
                right = std::min(right, px);
            if (m == 0)
                top = std::max(top, py);
            if (m == 8)
                bottom = std::min(bottom, py);
        }
    RefMap out;
    const float rect[4] = {left, top, right - left, bottom - top};
    for (int i = 0; i < 4; ++i)
        out.roi[i] = static_cast<int32_t>(std::trunc(rect[i] + 0.5));

    out.map.resize(size_t(W) * H);
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            // The new camera has no skew, so its inverse is per axis.
            const double x = (j - double(cx1)) / fx1, y = (i - double(cy1)) / fy1;
            // From output to source the distortion model is applied directly, so no iteration is
            // needed here.
            const double r2 = x * x + y * y;
            const double kr = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
            const float u = fl(L.fx * (x * kr + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)) + L.cx);
            const float v = fl(L.fy * (y * kr + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y) + L.cy);
            // Truncation goes toward zero, so a slightly negative position still counts: u = -1.2
            // gives -0.7 and then column 0. Using floor would turn such pixels into -1.
            const double cu = std::trunc(u + 0.5), rv = std::trunc(v + 0.5);
            out.map[size_t(i) * W + j] =
                (cu >= 0 && cu < W && rv >= 0 && rv < H) ? int32_t(cu) + W * int32_t(rv) : -1;
        }
    return out;
}

// Releases the map even when an ASSERT leaves the test early. The record starts zeroed, so the
// destructor can also run on one that was never built.
struct MapHolder {
    qv_len_map_t m{};
    ~MapHolder() { qv_calib_len_uninit_map(&m); }
};

} // namespace

TEST(Lens, PinholeWorkedExample) {
    MapHolder h;
    const qvoro_lens_param_t lens = pinhole();
    ASSERT_EQ(qv_calib_len_init_map(&h.m, &lens), 320 * 240);
    const qv_len_map_t &m = h.m;
    EXPECT_TRUE(m.inited);
    EXPECT_EQ(m.size, 76800);
    EXPECT_EQ(m.width, 320);
    EXPECT_EQ(m.height, 240);
    EXPECT_EQ(m.roi.x, 0);
    EXPECT_EQ(m.roi.y, 0);
    // The new camera maps the grid onto 0 to 319 and 0 to 239, so the width and height are these
    // spans, one less than the image size.
    EXPECT_EQ(m.roi.width, 319);
    EXPECT_EQ(m.roi.height, 239);

    auto at = [&](int col, int row) { return m.map[row * 320 + col]; };
    EXPECT_EQ(at(0, 0), 0);
    // Column 159 maps to 159.498 and rounds to 159, while column 160 maps to 160.502 and rounds to
    // 161, so source column 160 is skipped. Row 120 maps to 120.502 and so to 121.
    EXPECT_EQ(at(159, 120), 159 + 320 * 121);
    EXPECT_EQ(at(160, 120), 161 + 320 * 121);
    EXPECT_EQ(at(318, 120), 319 + 320 * 121);
    // The last column maps to source position 320, one past the image, so it has no source; row
    // 239 likewise maps to 240.
    for (int row = 0; row < 240; ++row)
        ASSERT_EQ(at(319, row), -1) << row;
    for (int col = 0; col < 320; ++col)
        ASSERT_EQ(at(col, 239), -1) << col;
    // Elsewhere every source pixel is inside the image.
    EXPECT_EQ(std::count(m.map, m.map + m.size, -1), 320 + 240 - 1);
}

TEST(Lens, MapsMatchIndependentDerivation) {
    // The set covers both signs of k1, tangential terms, an off-centre camera with unequal focal
    // lengths, and a smaller image.
    const qvoro_lens_param_t lenses[] = {
        pinhole(),
        pinhole(-0.3),
        pinhole(0.3),
        pinhole(-0.25, 0.08, 0.004, -0.003, -0.01),
        {158.7, 121.3, 212.5, 209.25, {-0.35, 0.12, -0.002, 0.001, 0.0}, 320, 240},
        {40.2, 29.8, 60.0, 61.0, {0.2, -0.05, 0.01, 0.0, 0.0}, 80, 60},
    };
    for (const auto &lens : lenses) {
        SCOPED_TRACE(testing::Message() << "k1 " << lens.dcoeff[0] << " size " << lens.img_w);
        MapHolder h;
        // This must stop the test on failure, since the loop below reads as many entries as the
        // reference has.
        ASSERT_EQ(qv_calib_len_init_map(&h.m, &lens), lens.img_w * lens.img_h);
        const RefMap ref = reference_map(lens);
        EXPECT_EQ(h.m.roi.x, ref.roi[0]);
        EXPECT_EQ(h.m.roi.y, ref.roi[1]);
        EXPECT_EQ(h.m.roi.width, ref.roi[2]);
        EXPECT_EQ(h.m.roi.height, ref.roi[3]);
        // Counting gives one failure per lens instead of one for each wrong pixel.
        size_t mismatches = 0;
        for (size_t i = 0; i < ref.map.size(); ++i)
            mismatches += h.m.map[i] != ref.map[i];
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(Lens, StrongDistortionLeavesBorderWithoutSource) {
    for (double k1 : {-0.3, 0.3}) {
        SCOPED_TRACE(k1);
        MapHolder h;
        const qvoro_lens_param_t lens = pinhole(k1);
        qv_calib_len_init_map(&h.m, &lens);
        const qv_len_map_t &m = h.m;
        EXPECT_GT(m.roi.x, 0);
        EXPECT_GT(m.roi.y, 0);
        EXPECT_LT(m.roi.x + m.roi.width, 320);
        EXPECT_LT(m.roi.y + m.roi.height, 240);
        // Corners of the output lie outside the distorted image or inside
        // it, depending on the sign, but the centre always has a source.
        EXPECT_GE(m.map[120 * 320 + 160], 0);
        // More pixels must lack a source than the 559 of the undistorted lens.
        EXPECT_GT(std::count(m.map, m.map + m.size, -1), 320 + 240 - 1);
    }
}

TEST(Lens, UndistortCopiesSourcesAndMarksMissing) {
    MapHolder h;
    const qvoro_lens_param_t lens = pinhole(-0.3);
    qv_calib_len_init_map(&h.m, &lens);
    std::vector<uint16_t> src16(76800);
    std::vector<float> srcf(76800);
    for (int i = 0; i < 76800; ++i) {
        // The factor 7 is odd, so values repeat only after 65536 pixels, and copying from a nearby
        // wrong index shows up.
        src16[i] = static_cast<uint16_t>(i * 7 + 1);
        srcf[i] = static_cast<float>(i) * 0.5f;
    }
    std::vector<uint16_t> d16(76800 + 1, 0xBEEF);
    std::vector<float> df(76800 + 1, -9.0f);
    // The last argument is the value written where the map has no source. For floats it is NaN,
    // which never equals itself and so is checked with isnan.
    EXPECT_EQ(qv_calib_len_undistort_u16(&h.m, d16.data(), 76800, src16.data(), 320, 240, 65300),
              1);
    EXPECT_EQ(qv_calib_len_undistort_f32(&h.m, df.data(), 76800, srcf.data(), 320, 240, NAN), 1);
    for (int i = 0; i < 76800; ++i) {
        const int32_t k = h.m.map[i];
        ASSERT_EQ(d16[i], k < 0 ? 65300 : src16[k]) << i;
        if (k < 0)
            ASSERT_TRUE(std::isnan(df[i])) << i;
        else
            ASSERT_EQ(df[i], srcf[k]) << i;
    }
    EXPECT_EQ(d16[76800], 0xBEEF);
    EXPECT_EQ(df[76800], -9.0f);
}

TEST(Lens, UndistortLengthsAndSizeMismatch) {
    MapHolder h;
    const qvoro_lens_param_t lens = pinhole();
    qv_calib_len_init_map(&h.m, &lens);
    std::vector<uint16_t> src(76800, 7);
    std::vector<uint16_t> dst(76800, 0);

    EXPECT_EQ(qv_calib_len_undistort_u16(&h.m, dst.data(), 10, src.data(), 320, 240, 0), 1);
    // The map's first ten entries all have a source, so exactly ten pixels take the value 7.
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 7), 10) << "only dst_len pixels";
    std::fill(dst.begin(), dst.end(), 0);
    // Zero and negative lengths count as success and write nothing.
    EXPECT_EQ(qv_calib_len_undistort_u16(&h.m, dst.data(), 0, src.data(), 320, 240, 0), 1);
    EXPECT_EQ(qv_calib_len_undistort_u16(&h.m, dst.data(), -5, src.data(), 320, 240, 0), 1);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), 76800);

    qvtest::LogCapture log;
    EXPECT_EQ(qv_calib_len_undistort_u16(&h.m, dst.data(), 76800, src.data(), 160, 120, 0), 0);
    std::vector<float> fs(76800, 1.0f), fd(76800, 0.0f);
    // A source one row too tall is refused as well, with result 0 and an untouched destination.
    EXPECT_EQ(qv_calib_len_undistort_f32(&h.m, fd.data(), 76800, fs.data(), 320, 241, 0.0f), 0);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), 76800) << "dst untouched";
    EXPECT_EQ(std::count(fd.begin(), fd.end(), 0.0f), 76800);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qv_calib_len_undistort_u16] Wrong parameter: calib_map: "
                                    "320x240, src_img: 160x120\n"),
              1u);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qv_calib_len_undistort_f32] Wrong parameter: calib_map: "
                                    "320x240, src_img: 320x241\n"),
              1u);
}

TEST(Lens, RecordLifecycle) {
    qv_len_map_t m{};
    qv_calib_len_uninit_map(&m); // never had a map
    EXPECT_FALSE(m.inited);

    const qvoro_lens_param_t a = pinhole(), b = pinhole(0.3);
    qv_calib_len_init_map(&m, &a);
    // Updating a built record must discard the old lens completely, so the result is compared with
    // a map built from nothing.
    EXPECT_EQ(qv_calib_len_update_map(&m, &b), 76800);
    MapHolder fresh;
    qv_calib_len_init_map(&fresh.m, &b);
    EXPECT_TRUE(std::equal(m.map, m.map + m.size, fresh.m.map))
        << "update rebuilds for the new lens";

    qv_calib_len_uninit_map(&m);
    EXPECT_FALSE(m.inited);
    EXPECT_EQ(m.map, nullptr);
    // The first release clears the pointer and flag, so a second one must find nothing left to
    // free.
    qv_calib_len_uninit_map(&m);
    EXPECT_EQ(qv_calib_len_update_map(&m, &a), 76800) << "update on a released record builds";
    qv_calib_len_uninit_map(&m);
}

TEST(Lens, EmptySizesGiveEmptyInitedMap) {
    // For -2 and -3 the product is 6, so multiplying the sides is not enough to recognise an empty
    // size.
    for (auto [w, h] : {std::pair{0, 240}, {320, 0}, {-2, -3}}) {
        qv_len_map_t m{};
        qvoro_lens_param_t lens = pinhole();
        lens.img_w = w;
        lens.img_h = h;
        EXPECT_EQ(qv_calib_len_init_map(&m, &lens), 0);
        EXPECT_TRUE(m.inited);
        EXPECT_EQ(m.size, 0);
        uint16_t dst = 5, src = 9;
        // The sizes passed match the record, so this is an accepted call with nothing to copy, not
        // a mismatch.
        EXPECT_EQ(qv_calib_len_undistort_u16(&m, &dst, 1, &src, w, h, 0), 1);
        EXPECT_EQ(dst, 5) << "nothing to copy";
        qv_calib_len_uninit_map(&m);
        EXPECT_FALSE(m.inited);
    }
}

TEST(Lens, FailedAllocationClaimsNoMap) {
    qv_len_map_t m{};
    const qvoro_lens_param_t lens = pinhole();
    // The simulated failure applies to one allocation only; the first build uses it up, and the
    // build at the end succeeds on the same record.
    qv::mem::fail_next(1);
    EXPECT_EQ(qv_calib_len_init_map(&m, &lens), 0);
    EXPECT_FALSE(m.inited);
    EXPECT_EQ(m.map, nullptr);
    EXPECT_EQ(m.size, 0);
    std::vector<uint16_t> src(76800), dst(76800);
    qvtest::LogCapture log;
    // Without a built map the call returns 0, unlike the empty but initialised map, which returns
    // 1.
    EXPECT_EQ(qv_calib_len_undistort_u16(&m, dst.data(), 76800, src.data(), 320, 240, 0), 0);
    qv_calib_len_uninit_map(&m);
    EXPECT_EQ(qv_calib_len_init_map(&m, &lens), 76800) << "a later build succeeds";
    qv_calib_len_uninit_map(&m);
}
