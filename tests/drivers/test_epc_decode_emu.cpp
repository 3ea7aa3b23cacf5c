// EPC decoding end to end, as an application does it: frames of an
// emulated camera through capture and the readout calls. Uncalibrated
// distances are checked pixel by pixel against the integer formula worked
// out here from the raw samples; calibrated ones against the emulator's
// scene.
#include "drivers/decode_ref.h"
#include "drivers/epc/decode_steps.h"
#include "drivers/epc_emu.h"
#include "imgproc/filter_ref.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using qvtest::phase15_ref;
using qvtest::sqrt_bits;

constexpr uint32_t W = 320, H = 240, N = W * H;
constexpr uint16_t kRej = 65300, kClip = 65500;

// The uncalibrated decode of a 320 x 240 frame without filters, from the
// raw samples: distances and confidences in image order.
struct Reference {
    std::vector<uint16_t> dist = std::vector<uint16_t>(N);
    std::vector<uint32_t> conf = std::vector<uint32_t>(N);
};

struct RefParams {
    uint32_t range_mm = 12491;
    int32_t offset = -2000; // calibration offset less the temperature term
    int32_t scale_um = 1000;
    uint32_t mod_freq = 12000000;
};

Reference reference(const std::vector<uint8_t> &raw, uint16_t format, bool sport, const RefParams &rp,
                    bool hdr = false) {
    auto s = [&](uint32_t plane, uint32_t i) -> int32_t {
        return raw[2 * (plane * N + i)] | raw[2 * (plane * N + i) + 1] << 8;
    };
    std::vector<uint16_t> d(N);
    std::vector<uint32_t> c(N);
    auto finish = [&](uint32_t i, int32_t x, int32_t y, int32_t phase_add, bool four) {
        const int32_t phase = (phase15_ref(x, y) + phase_add) % 32768;
        const int32_t d1 = phase * int32_t(rp.range_mm) / 32768;
        const int32_t d2 = four ? d1 * (rp.scale_um * 32768 / 1000) / 32768 : rp.scale_um * d1 / 1000;
        int32_t v = 32768 * (d2 + rp.offset) / 32768;
        if (v < 0)
            v += int32_t(rp.range_mm);
        else if (v > int32_t(rp.range_mm))
            v -= int32_t(rp.range_mm);
        d[i] = uint16_t(v);
        c[i] = uint32_t((x * x + y * y) >> 2);
    };
    auto clip = [&](uint32_t i) { d[i] = kClip, c[i] = 0; };
    if (format == 2 && !sport) {
        for (uint32_t i = 0; i < N; ++i)
            finish(i, int16_t(s(3, i) - s(1, i)), int16_t(s(2, i) - s(0, i)), 0, true);
    } else if (format == 2) {
        for (uint32_t i = 0; i < N; ++i) {
            const int32_t p0 = s(0, i), p1 = s(1, i), p2 = s(2, i), p3 = s(3, i);
            if (std::min(p0, p1) == 0 || std::max(p0, p1) == 4095) {
                clip(i);
                continue;
            }
            if (rp.mod_freq <= 12000000)
                finish(i, 2048 - p2, 2048 - p1, 8192, false);
            else if (rp.mod_freq <= 24000000)
                finish(i, 2048 - p3, 2048 - p2, 16384, false);
            else
                finish(i, 2048 - p1, 2048 - p0, 0, false);
        }
    } else {
        // Row pairs: pair k with the same position in pair k + 1; the last
        // pair repeats the one before it.
        const uint32_t pair = 2 * W;
        for (uint32_t k = 0; k + 1 < H / 2; ++k)
            for (uint32_t p = 0; p < pair; ++p) {
                const uint32_t i = k * pair + p, j = i + pair;
                if (format == 1) {
                    const int32_t a0 = s(0, i) & 0xFFF, a1 = s(1, i) & 0xFFF, b0 = s(0, j) & 0xFFF,
                                  b1 = s(1, j) & 0xFFF;
                    if (std::max({a0, a1, b0, b1}) == 4095 || std::min({a0, a1, b0, b1}) == 0) {
                        clip(i);
                        continue;
                    }
                    if (k % 2 == 0)
                        finish(i, int16_t(b1 - b0), int16_t(a1 - a0), 0, false);
                    else
                        finish(i, int16_t(a1 - a0), int16_t(b1 - b0), 0, false);
                } else {
                    const int32_t a = s(0, i), b = s(0, j);
                    if (std::min(a, b) == 0 || std::max(a, b) == 4095) {
                        clip(i);
                        continue;
                    }
                    if (k % 2 == 0)
                        finish(i, 2048 - b, 2048 - a, 0, false);
                    else
                        finish(i, 2048 - a, 2048 - b, 0, false);
                }
            }
        std::copy_n(d.begin() + (H - 4) * W, pair, d.begin() + (H - 2) * W);
        std::copy_n(c.begin() + (H - 4) * W, pair, c.begin() + (H - 2) * W);
    }
    if (hdr)
        qv::epc::hdr_merge(d.data(), c.data(), W, H);
    Reference r;
    qv::epc::reorder_rows_u16(r.dist.data(), d.data(), W, H);
    qv::epc::reorder_rows_u32(r.conf.data(), c.data(), W, H);
    qv::epc::dist_window(r.dist.data(), N, rp.range_mm);
    return r;
}

size_t frame_bytes(uint16_t format) { return format == 2 ? 8 * N : format == 1 ? 4 * N : 2 * N; }

struct EpcDecodeEmu : qvtest::EpcEmuTest {
    std::vector<uint8_t> raw;
    qvoro_frame_info_t info{};

    void open_with(const std::string &options) {
        bus(options);
        open();
    }
    void filters_off() {
        ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_MIN_AMP), 1);
        ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_SPATIAL), 1);
    }
    // One frame as an application takes it.
    void snapshot(uint16_t format) {
        raw.assign(frame_bytes(format), 0);
        qvoro_frame_t fr{};
        ASSERT_TRUE(qvoro_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &fr));
        info = fr.info;
        ASSERT_EQ(info.frame_format, format);
        ASSERT_EQ(info.frame_size, raw.size());
    }
    std::vector<uint16_t> dist() {
        std::vector<uint16_t> out(N);
        EXPECT_EQ(qvoro_frame_get_dist_u16(&dev, out.data(), N, raw.data(), int32_t(raw.size()), &info),
                  int32_t(N));
        return out;
    }
    std::vector<uint16_t> gray(const qvoro_frame_info_t &i) {
        std::vector<uint16_t> out(N);
        EXPECT_EQ(qvoro_frame_get_gray_u16(&dev, out.data(), N, raw.data(), int32_t(raw.size()), &i),
                  int32_t(N));
        return out;
    }
    // Calibration offset less the frame's temperature term, as the
    // uncalibrated kernels form it.
    RefParams params() {
        RefParams p;
        const double t = (info.temp_cb - st().calib.cal_cb) * double(st().tcoef_cb) / 10 +
                         (info.temp_ib - st().calib.cal_ib) * double(st().tcoef_ib) / 10;
        p.offset = st().calib.offset_mm - int32_t(std::lround(t));
        p.range_mm = st().range_mm;
        p.scale_um = st().calib.scale_um;
        p.mod_freq = st().mod_freq;
        return p;
    }
};

size_t mismatches(const std::vector<uint16_t> &got, const std::vector<uint16_t> &want, uint32_t *first) {
    size_t bad = 0;
    for (uint32_t p = 0; p < N; ++p)
        if (got[p] != want[p] && bad++ == 0)
            *first = p;
    return bad;
}

} // namespace

TEST_F(EpcDecodeEmu, UncalibratedDistanceIsTheIntegerFormulaOfTheSamples) {
    struct Case {
        uint16_t format;
        bool sport;
        const char *extra;
    } cases[] = {
        {2, false, ""},
        {1, false, ""},
        {4, false, ""},
        {10, false, ""},
        {2, true, ""},
        {2, false, " --scene flat:300"}, // near: clipped samples
        {4, false, " --scene flat:300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " sport " << c.sport << c.extra);
        open_with("--model E2 --drift off --format " + std::to_string(c.format) + c.extra);
        filters_off();
        if (c.sport) {
            uint8_t mode = 0;
            ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SPORT_MODE, &mode), 1);
        }
        snapshot(c.format);
        const Reference ref = reference(raw, c.format, c.sport, params());
        const std::vector<uint16_t> got = dist();
        uint32_t first = 0;
        EXPECT_EQ(mismatches(got, ref.dist, &first), 0u)
            << "pixel " << first << ": " << got[first] << " want " << ref.dist[first];
        const size_t clipped = size_t(std::count(got.begin(), got.end(), kClip));
        const bool near = *c.extra != 0;
        if (!near) {
            EXPECT_LT(clipped, N / 100);
        } else if (c.format != 2 || c.sport) {
            EXPECT_GT(clipped, N / 2);
        }

        // The gray read of the same frame reuses the confidences; another
        // record runs the gray kernel, which agrees outside sport mode.
        qvtest::LogCapture log;
        const std::vector<uint16_t> g = gray(info);
        EXPECT_TRUE(log.contains("use confid hash to calc gray"));
        for (uint32_t p = 0; p < N; ++p)
            ASSERT_EQ(g[p], sqrt_bits(ref.conf[p])) << p;
        qvoro_frame_info_t other = info;
        other.frame_idx ^= 0x4000;
        log.clear();
        const std::vector<uint16_t> g2 = gray(other);
        EXPECT_FALSE(log.contains("use confid hash"));
        // The gray kernel zeroes clipped four-plane pixels, the distance
        // kernel does not.
        if (!c.sport && !(near && c.format == 2)) {
            EXPECT_EQ(mismatches(g2, g, &first), 0u) << "pixel " << first;
        }
        close();
    }
}

TEST_F(EpcDecodeEmu, HdrRowGroupsMergeAsTheFormulaSays) {
    // The long exposure saturates the near box (confidence above 4000000),
    // the short one is dim on the far wall: both rules of the merge apply.
    open_with("--model E2 --drift off");
    filters_off();
    uint16_t times[2] = {4000, 300};
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_HDR, times), 1);
    ASSERT_TRUE(st().hdr_en);
    snapshot(2);
    const Reference ref = reference(raw, 2, false, params(), true);
    const std::vector<uint16_t> got = dist();
    uint32_t first = 0;
    EXPECT_EQ(mismatches(got, ref.dist, &first), 0u)
        << "pixel " << first << ": " << got[first] << " want " << ref.dist[first];
    // Before the merge some long-exposure pixels were too bright.
    const std::vector<uint32_t> unmerged = reference(raw, 2, false, params()).conf;
    EXPECT_GT(std::count_if(unmerged.begin(), unmerged.end(), [](uint32_t c) { return c > 4000000; }), 0);
}

TEST_F(EpcDecodeEmu, HysteresisMaskOverFrames) {
    // Threshold 80 cuts through the far wall, where noise moves pixels in
    // and out of the band from frame to frame. The decoder's choice must be
    // the mask worked out here, frame after frame.
    open_with("--model E2 --drift off");
    ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_SPATIAL), 1);
    uint16_t thr = 80;
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_MIN_AMP, &thr), 1);
    const uint32_t low = 80 * 80, high = 1968 * 1968, hy = 100;
    std::vector<uint8_t> mask(N, 0);
    size_t held = 0; // pixels kept only by the hysteresis
    ASSERT_TRUE(qvoro_cap_start(&dev));
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        raw.assign(8 * N, 0);
        qvoro_frame_t fr{};
        ASSERT_EQ(qvoro_cap_get_frames(&dev, 1, raw.data(), uint32_t(raw.size()), &fr), 1);
        info = fr.info;
        Reference ref = reference(raw, 2, false, params());
        for (uint32_t p = 0; p < N; ++p) {
            const uint32_t c = ref.conf[p];
            if (c >= low && c <= high)
                mask[p] = 1;
            else if (c + hy < low || c > high + hy)
                mask[p] = 0;
            else
                held += mask[p];
            if (!mask[p])
                ref.dist[p] = kRej;
        }
        const std::vector<uint16_t> got = dist();
        uint32_t first = 0;
        ASSERT_EQ(mismatches(got, ref.dist, &first), 0u)
            << "pixel " << first << ": " << got[first] << " want " << ref.dist[first];
    }
    qvoro_cap_stop(&dev);
    EXPECT_GT(held, 0u);
}

TEST_F(EpcDecodeEmu, FailedSumCheckWritesTheCameraParameter) {
    // Format 4 frames never pass the check: one read a second fails.
    open_with("--model E2 --format 4");
    snapshot(4);
    uint16_t arg = 5;
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_DCS_CHECK, &arg), 1);
    qv_timeval_t t0, t;
    qv_time_now(&t0);
    do
        qv_time_now(&t);
    while (t.sec == t0.sec);
    std::vector<uint16_t> out(N);
    EXPECT_EQ(qvoro_frame_get_dist_u16(&dev, out.data(), N, raw.data(), int32_t(raw.size()), &info), 0);
    uint8_t v[18] = {};
    ASSERT_EQ(qvsim_param_get(0, QVORO_PARAM_ID17, v), 3);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1] | v[2] << 8, 5);
    EXPECT_EQ(qvoro_frame_get_dist_u16(&dev, out.data(), N, raw.data(), int32_t(raw.size()), &info),
              int32_t(N));
}

TEST_F(EpcDecodeEmu, UndistortionOf320x240Images) {
    open_with("--model E2");
    snapshot(2);
    const std::vector<uint16_t> plain = dist();
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_UNDISTORT, nullptr), 1);
    const std::vector<uint16_t> got = dist();
    std::vector<uint16_t> want(N);
    ASSERT_EQ(qv_calib_len_undistort_u16(&st().lens_map, want.data(), N, plain.data(), W, H, 0), 1);
    EXPECT_EQ(got, want);
    EXPECT_NE(got, plain);
}

// The portable, AVX2 and AVX-512 paths (kernels, the row output with the
// amplitude band, every filter of the default chain) give the same image:
// on the camera's frame, on frames of hostile samples and with the HDR
// merge, which takes the separate steps.
TEST_F(EpcDecodeEmu, EveryInstructionSetDecodesTheSameImage) {
    open_with("--model E2 --calib 12000000");
    ASSERT_TRUE(st().calib.mounted());
    snapshot(2);
    const std::vector<uint8_t> scene = raw;
    auto put = [&](uint32_t plane, uint32_t i, uint16_t v) {
        raw[2 * (plane * N + i)] = uint8_t(v);
        raw[2 * (plane * N + i) + 1] = uint8_t(v >> 8);
    };
    std::mt19937 rng(7);
    // Bands of rows: no light (equal samples), saturated and empty samples,
    // any 16-bit word, and the scene.
    auto hostile = [&] {
        raw = scene;
        for (uint32_t i = 0; i < N; ++i) {
            const uint32_t band = i / W % 48 / 12;
            for (uint32_t m = 0; m < 4; ++m) {
                if (band == 0)
                    put(m, i, 2048);
                else if (band == 1)
                    put(m, i, (i + m) % 2 ? 4095 : 0);
                else if (band == 2)
                    put(m, i, uint16_t(rng()));
            }
        }
    };
    struct Case {
        const char *name;
        bool hostile, calibrated, hdr;
    } cases[] = {
        {"scene", false, false, false}, {"scene calibrated", false, true, false},
        {"hostile", true, false, false}, {"hostile calibrated", true, true, false},
        {"scene hdr", false, false, true}, {"hostile calibrated hdr", true, true, true},
    };
    uint16_t times[2] = {4000, 300};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hostile)
            hostile();
        else
            raw = scene;
        if (c.calibrated) {
            ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_PIXEL_CALIB, nullptr), 1);
        } else {
            ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_PIXEL_CALIB), 1);
        }
        if (c.hdr) {
            ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_HDR, times), 1);
        }
        std::vector<std::vector<uint16_t>> outs;
        filtref::for_each_isa([&](const char *isa) {
            SCOPED_TRACE(isa);
            outs.push_back(dist());
        });
        for (size_t k = 1; k < outs.size(); ++k) {
            uint32_t first = 0;
            EXPECT_EQ(mismatches(outs[k], outs[0], &first), 0u)
                << "path " << k << " pixel " << first << ": " << outs[k][first] << " want " << outs[0][first];
        }
        // Every kind of pixel occurs.
        const std::vector<uint16_t> &o = outs[0];
        EXPECT_GT(std::count(o.begin(), o.end(), kRej), 0);
        EXPECT_GT(std::count_if(o.begin(), o.end(), [](uint16_t v) { return v > 100 && v < 60000; }), 0);
        if (c.hdr) {
            ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_HDR), 1);
        }
    }
}

TEST_F(EpcDecodeEmu, CalibratedDistanceMatchesTheScene) {
    // Factory calibration downloaded at open; default noise, fixed pattern,
    // warming boards and filter chain. Single frames carry the sensor's
    // noise (at the far wall's amplitude of about 50 samples the phase
    // noise alone is some 25 mm before filtering), so the test demands an
    // unbiased result everywhere and the tight bound where the light is
    // strong; the log line gives the figures.
    open_with("--model E2 --calib 12000000 --fps 120");
    ASSERT_TRUE(st().calib.mounted());
    ASSERT_TRUE(st().pix_calib_en);
    std::vector<float> truth(N), amp(N);
    qvtest::SceneErrors errors;
    for (int frame = 0; frame < 3; ++frame) {
        snapshot(2);
        ASSERT_EQ(qvsim_truth_image(0, info.frame_idx, 1, truth.data(), N), int(N));
        ASSERT_EQ(qvsim_truth_image(0, info.frame_idx, 2, amp.data(), N), int(N));
        errors.add(dist(), truth, amp, qvtest::interior(truth, W, H, 3));
    }
    errors.check("EPC, 3 frames:", N / 10, 4.0);
}

namespace {

// The ray (x, y, 1) that a lens bends onto pixel (u, v): its distortion
// undone by plain fixed-point steps, run until they settle.
void lens_ray(const qvoro_lens_param_t &l, double u, double v, double *x, double *y) {
    const double k1 = l.dcoeff[0], k2 = l.dcoeff[1], p1 = l.dcoeff[2], p2 = l.dcoeff[3],
                 k3 = l.dcoeff[4];
    const double xd = (u - l.cx) / l.fx, yd = (v - l.cy) / l.fy;
    double X = xd, Y = yd;
    for (int i = 0; i < 1000; ++i) {
        const double r2 = X * X + Y * Y, kr = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
        const double nx = (xd - 2 * p1 * X * Y - p2 * (r2 + 2 * X * X)) / kr;
        const double ny = (yd - p1 * (r2 + 2 * Y * Y) - 2 * p2 * X * Y) / kr;
        const bool settled = std::fabs(nx - X) + std::fabs(ny - Y) < 1e-13;
        X = nx, Y = ny;
        if (settled)
            break;
    }
    *x = X;
    *y = Y;
}

struct Plane {
    double a, b, c, rms;
};

// z = a x + b y + c through the points, least squares (Cramer's rule).
Plane fit_plane(const std::vector<const float *> &pts) {
    double s[3][3] = {}, r[3] = {};
    for (const float *q : pts) {
        const double w[3] = {q[0], q[1], 1.0};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                s[i][j] += w[i] * w[j];
            r[i] += w[i] * q[2];
        }
    }
    auto det = [](double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double k[3];
    for (int c = 0; c < 3; ++c) {
        double a[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                a[i][j] = j == c ? r[i] : s[i][j];
        k[c] = det(a) / det(s);
    }
    double ss = 0;
    for (const float *q : pts) {
        const double e = q[2] - (k[0] * q[0] + k[1] * q[1] + k[2]);
        ss += e * e;
    }
    return {k[0], k[1], k[2], std::sqrt(ss / double(pts.size()))};
}

} // namespace

TEST_F(EpcDecodeEmu, PointCloudsOfTheBackWallBendAsTheLensSaysUntilUndistorted) {
    // The camera looks through the lens the driver assumes (strong barrel
    // distortion). Its distance image is a bent view: the cloud made with
    // the lens's pinhole K bulges where the lens model says. Undistorted, the
    // image is seen through the undistortion's new camera, and the cloud of
    // the back wall (depth 3.5 m) is flat out to the edges of the view.
    open_with("--model E2 --calib 12000000 --fps 120");
    snapshot(2);
    qvoro_lens_param_t lens{};
    ASSERT_TRUE(drv()->ops->lens_param_get(drv(), &lens, W, H));
    // Back wall pixels away from depth steps, told from the floor by their
    // reflectivity (0.7; amplitude 2000 refl / m^2 at integration 500).
    std::vector<float> truth(N), amp(N);
    ASSERT_EQ(qvsim_truth_image(0, info.frame_idx, 1, truth.data(), N), int(N));
    ASSERT_EQ(qvsim_truth_image(0, info.frame_idx, 2, amp.data(), N), int(N));
    const std::vector<bool> in = qvtest::interior(truth, W, H, 3);
    std::vector<bool> wall(N);
    for (uint32_t p = 0; p < N; ++p) {
        const double m = truth[p] / 1000.0;
        wall[p] = in[p] && std::fabs(amp[p] * m * m / 2000.0 - 0.7) < 0.02;
    }

    std::vector<float> m(N), pcl(3 * N);
    auto cloud = [&](const qvoro_pcl_lens_t *with) {
        ASSERT_EQ(qvoro_frame_get_dist_f32(&dev, m.data(), N, raw.data(), int32_t(raw.size()), &info), int32_t(N));
        ASSERT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), int32_t(pcl.size()), m.data(), N, W, H, with), int32_t(N));
    };

    // Distorted: each point lies where K puts the wall's distance, z =
    // 3.5 m |true ray| / |K ray|: far from a plane, right on the prediction.
    cloud(nullptr);
    std::vector<const float *> pts;
    double ss = 0, bulge = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const float *q = &pcl[3 * (y * W + x)];
            if (!wall[y * W + x] || !(q[2] > 0))
                continue;
            double rx, ry;
            lens_ray(lens, x, y, &rx, &ry);
            const double kx = (x - lens.cx) / lens.fx, ky = (y - lens.cy) / lens.fy;
            const double z = 3.5 * std::sqrt((1 + rx * rx + ry * ry) / (1 + kx * kx + ky * ky));
            ss += (q[2] - z) * (q[2] - z);
            bulge = std::max(bulge, z - 3.5);
            pts.push_back(q);
        }
    ASSERT_GT(pts.size(), size_t(N / 4));
    const double off_prediction = std::sqrt(ss / double(pts.size()));
    const Plane bent = fit_plane(pts);
    printf("distorted back wall: %zu points, %.2f mm rms from the lens model's bend (up to %.0f mm); "
           "best plane z = %.4f x + %.4f y + %.4f m, rms %.1f mm\n",
           pts.size(), off_prediction * 1000, bulge * 1000, bent.a, bent.b, bent.c, bent.rms * 1000);
    EXPECT_GT(bulge, 0.3);
    EXPECT_LT(off_prediction, 0.008);
    EXPECT_GT(bent.rms, 0.05);

    // Undistorted: the wall pixels moved where the map put them.
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_UNDISTORT, nullptr), 1);
    cloud(nullptr);
    pts.clear();
    double x_min = 0, x_max = 0;
    for (uint32_t p = 0; p < N; ++p) {
        const int32_t s = st().lens_map.map[p];
        const float *q = &pcl[3 * p];
        if (s < 0 || !wall[uint32_t(s)] || !(q[2] > 0))
            continue;
        pts.push_back(q);
        x_min = std::min<double>(x_min, q[0]);
        x_max = std::max<double>(x_max, q[0]);
    }
    ASSERT_GT(pts.size(), size_t(N / 4));
    const Plane flat = fit_plane(pts);
    printf("undistorted back wall: %zu points, x %.2f to %.2f m, z = %.4f x + %.4f y + %.4f m, rms %.2f mm\n",
           pts.size(), x_min, x_max, flat.a, flat.b, flat.c, flat.rms * 1000);
    EXPECT_NEAR(flat.c, 3.5, 0.01);
    EXPECT_LT(std::fabs(flat.a) + std::fabs(flat.b), 0.01);
    EXPECT_LT(flat.rms, 0.008);
    EXPECT_LT(x_min, -2.5);
    EXPECT_GT(x_max, 2.5);

    // A caller's lens still wins over the undistorted camera.
    const qvoro_pcl_lens_t given{float(lens.cx), float(lens.cy), float(lens.fx), float(lens.fy), 1.0f};
    const std::vector<float> with_k = [&] {
        std::vector<float> out(3 * N);
        EXPECT_EQ(qvoro_frame_get_pcl(&dev, out.data(), int32_t(out.size()), m.data(), N, W, H, &given), int32_t(N));
        return out;
    }();
    ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_UNDISTORT), 1);
    ASSERT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), int32_t(pcl.size()), m.data(), N, W, H, nullptr), int32_t(N));
    EXPECT_TRUE(std::equal(with_k.begin(), with_k.end(), pcl.begin(), [](float a, float b) {
        return a == b || (std::isnan(a) && std::isnan(b));
    }));
}

TEST_F(EpcDecodeEmu, CalibrationStepsAsideWhenOffOrInSportModeOne) {
    struct Case {
        const char *name;
        uint8_t sport; // 0xFF: none
        bool pix_calib;
        bool calibrated;
    } cases[] = {
        {"calibrated", 0xFF, true, true},
        {"pixel calibration off", 0xFF, false, false},
        {"sport mode 0", 0, true, true},
        {"sport mode 1", 1, true, false},
    };
    open_with("--model E2 --calib 12000000 --drift off");
    filters_off();
    snapshot(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sport != 0xFF) {
            uint8_t mode = c.sport;
            ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SPORT_MODE, &mode), 1);
        }
        if (!c.pix_calib) {
            ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_PIXEL_CALIB), 1);
        }
        const Reference ref = reference(raw, 2, c.sport != 0xFF, params());
        uint32_t first = 0;
        const size_t differ = mismatches(dist(), ref.dist, &first);
        if (c.calibrated) {
            EXPECT_GT(differ, size_t(N / 2));
        } else {
            EXPECT_EQ(differ, 0u) << "pixel " << first;
        }
        st().pix_calib_en = true;
        if (c.sport != 0xFF) {
            ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_SPORT_MODE), 1);
        }
    }
}
