// The IMX driver end to end, as an application uses it: an emulated S1
// camera opened, captured and read out through the public API. Uncalibrated
// distances are checked pixel by pixel against the integer formulas worked
// out here from the raw samples, calibrated ones against the emulator's
// scene.
#include "core/params.h"
#include "drivers/decode_ref.h"
#include "drivers/epc/decode_steps.h"
#include "drivers/epc_emu.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Opens an emulated S1 camera, captures raw frames and compares what the public API returns with
// values computed apart from the driver. The fixture sets the emulator's options and opens the
// device, snapshot() fills raw and info together, and read() decodes that pair, so a snapshot has
// to come before any decode. Uncalibrated frames are held against reference(), which redoes the
// integer arithmetic per pixel; calibrated ones against the emulator's truth images. Further tests
// alter samples, frame records or parameters and watch the return values, camera parameters and
// log lines. Tests with several cases close the device before opening it with new options.
constexpr uint32_t W = 640, H = 480, N = W * H;
// Distance value counted as rejected below; fewer than 15360 of the 307200 pixels may carry it in
// the uncalibrated frames.
constexpr uint16_t kRej = 65300;

// Sample of plane m at pixel i: the big-endian word's upper 12 bits, signed.
int32_t sample(const std::vector<uint8_t> &raw, uint32_t m, uint32_t i) {
    // The sample planes follow one another, two bytes per pixel, so plane m starts at byte 2 * m *
    // N.
    const size_t at = 2 * (size_t(m) * N + i);
    // floor keeps negative samples in step with an arithmetic shift: the word 0xFFF8 is -8, and -8
    // / 16.0 gives -1, where integer division would give 0. 0x1234 is 4660 and gives 291.
    return int32_t(std::floor(int16_t(uint16_t(raw[at] << 8 | raw[at + 1])) / 16.0));
}

// Expected distance and confidence per pixel. The confidences serve later to predict the gray
// image.
struct Reference {
    std::vector<uint16_t> dist = std::vector<uint16_t>(N);
    std::vector<uint32_t> conf = std::vector<uint32_t>(N);
};

// The uncalibrated decode without filters; `offset` is the calibration
// offset less the rounded temperature term.
Reference reference(const std::vector<uint8_t> &raw, uint16_t format, int64_t range, int64_t offset) {
    Reference r;
    for (uint32_t i = 0; i < N; ++i) {
        int64_t d;
        if (format == 2) {
            // The differences of opposite samples, 3 - 2 and 1 - 0, cancel whatever is common to
            // both samples of a pair.
            const int32_t x = sample(raw, 3, i) - sample(raw, 2, i), y = sample(raw, 1, i) - sample(raw, 0, i);
            // Multiplying before dividing in 64 bits keeps the truncation in the place where it is
            // expected: phase 16384 at range 7494 gives 16384 * 7494 / 32768 = 3747.
            const int64_t d2 = int64_t(qvtest::phase15_ref(x, y)) * range / 32768 * 32768 / 32768;
            // The offset can push the sum outside one period; the wrap brings it back into the
            // range.
            d = qvtest::wrap_ref(32768 * (d2 + offset) / 32768, range);
            // A quarter of the squared amplitude: x = 300 and y = 400 give 250000 >> 2 = 62500.
            // Differences of 12-bit samples stay within 4095, so the sum of squares fits in 32
            // bits.
            r.conf[i] = uint32_t((x * x + y * y) >> 2);
        } else {
            // Phase frames store little-endian words, unlike the big-endian samples of format 2,
            // and are turned by half a period: 20000 becomes 36384 % 32768 = 3616, which is 826 mm
            // at range 7494.
            const int64_t ph = ((raw[2 * i] | raw[2 * i + 1] << 8) + 16384) % 32768;
            d = qvtest::wrap_ref(offset + 1000 * (ph * range / 32768) / 1000, range);
            // A phase frame has no amplitude, so the confidence is a constant whose gray value is
            // 256.
            r.conf[i] = 65536;
        }
        r.dist[i] = uint16_t(d);
    }
    // The final windowing is the driver's own function applied to the reference too, so the
    // comparison covers the arithmetic before it and not the window itself.
    qv::epc::dist_window(r.dist.data(), N, uint32_t(range));
    return r;
}

// raw and info describe the same capture and must change together; offset() and dist() rely on
// them belonging to the latest snapshot.
struct ImxEmu : qvtest::EpcEmuTest {
    std::vector<uint8_t> raw;
    qvoro_frame_info_t info{};

    void open_with(const std::string &options) {
        // The bus options have to be set before open(), which connects to the emulated camera they
        // describe.
        bus("--model S1 " + options);
        open();
    }
    void snapshot(uint16_t format) {
        // Format 2 carries four 2-byte samples per pixel, 2457600 bytes; the phase format carries
        // one, 614400 bytes.
        raw.assign(format == 2 ? 8 * N : 2 * N, 0);
        qvoro_frame_t fr{};
        ASSERT_TRUE(qvoro_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &fr));
        info = fr.info;
        ASSERT_EQ(info.frame_format, format);
        ASSERT_EQ(info.width, W);
        ASSERT_EQ(info.frame_size, raw.size());
    }
    // Takes the frame record as an argument so that tests can pass an altered copy with the same
    // samples. The output is zeroed first, and the return value is the pixel count, or 0 for a
    // refused frame.
    int32_t read(bool gray, std::vector<uint16_t> *out, const qvoro_frame_info_t &i) {
        out->assign(N, 0);
        return gray ? qvoro_frame_get_gray_u16(&dev, out->data(), N, raw.data(), int32_t(raw.size()), &i)
                    : qvoro_frame_get_dist_u16(&dev, out->data(), N, raw.data(), int32_t(raw.size()), &i);
    }
    std::vector<uint16_t> dist() {
        std::vector<uint16_t> out;
        EXPECT_EQ(read(false, &out, info), int32_t(N));
        return out;
    }
    int64_t offset() {
        // Both temperature terms are summed before the single rounding; rounding them apart could
        // differ by 1 mm. A board 20 units above its calibration with a coefficient of 1.5
        // contributes 20 * 1.5 / 10 = 3, taken off the offset.
        const double t = (info.temp_cb - st().calib.cal_cb) * double(st().tcoef_cb) / 10 +
                         (info.temp_ib - st().calib.cal_ib) * double(st().tcoef_ib) / 10;
        return st().calib.offset_mm - std::lround(t);
    }
};

size_t mismatches(const std::vector<uint16_t> &got, const std::vector<uint16_t> &want, uint32_t *first) {
    // Counts the differing pixels and writes *first at the first of them; with no mismatch *first
    // is left untouched, so callers initialise it.
    size_t bad = 0;
    for (uint32_t p = 0; p < N; ++p)
        if (got[p] != want[p] && bad++ == 0)
            *first = p;
    return bad;
}

} // namespace

TEST_F(ImxEmu, WithoutCalibrationAt20MHzWithOffset0AndTheImxDefaults) {
    bus("--model S1");
    // The capture starts before open(), because the checked lines are written while the device is
    // being opened.
    qvtest::LogCapture log;
    open();
    EXPECT_EQ(drv()->ops, &qv::epc::imx_drv_ops);
    const qv::epc::State &s = st();
    EXPECT_EQ(s.mod_freq, 20000000u);
    // 149896220 / 20000000 is 7.4948 m, truncated to whole millimetres.
    EXPECT_EQ(s.range_mm, 7494u);
    EXPECT_EQ(s.calib.offset_mm, 0);
    EXPECT_EQ(s.calib.scale_um, 1000);
    EXPECT_FALSE(s.calib.mounted() || s.pix_calib_en);
    EXPECT_TRUE(log.contains("[imx_calc_mount_calib] No calib data : freq=20000000. Use default "
                             "scale_um/offset_mm = 1000/0\n"));
    EXPECT_TRUE(log.contains("[imx_calib_save] Try to load calib data from device\n"));
    // No start-up registers, no frame cache, no edge-preserving state.
    EXPECT_FALSE(log.contains("_epc_reg_rw") || log.contains("[epc_"));
    EXPECT_FALSE(s.minamp_en || s.spatial_en || s.offset_en || s.flypix_en || s.minamp_mask_en ||
                 s.sys_calib_en || s.raw_div_en || s.bfps_en);
    EXPECT_TRUE(s.temp_mon_en);
    EXPECT_EQ(s.minamp_thr, 0);
    EXPECT_EQ(s.raw_buf.size(), N);
    EXPECT_EQ(s.bpf.width, 0u);
    EXPECT_EQ(cam_u32(QVORO_PARAM_MOD_FREQ), 20000000u);

    // Switches the IMX family does not have.
    uint8_t mode = 1;
    uint16_t div = 10;
    // Enabling a switch the family lacks returns 0, yet disabling the same one further down
    // returns 1.
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SPORT_MODE, &mode), 0);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SYS_CALIB, nullptr), 0);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_RAW_DIV, &div), 0);
    EXPECT_EQ(qvoro_filter_enable(&dev, 3, &div), 0);
    // Pixel calibration is refused because none is mounted; FrameLinesCarryTheImxNames shows it
    // accepted once there is one.
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_PIXEL_CALIB, nullptr), 0);
    EXPECT_EQ(qvoro_filter_disable(&dev, FILTER_ID_SPORT_MODE), 1);
    EXPECT_EQ(cam_u32(QVORO_PARAM_MODE), 2u); // nothing written
    EXPECT_FALSE(st().sport_en || st().sys_calib_en);
}

TEST_F(ImxEmu, UncalibratedDistanceAndGrayAreTheIntegerFormulasOfTheSamples) {
    struct Case {
        uint16_t format;
        const char *extra;
    } cases[] = {{2, ""}, {10, ""}, {2, " --scene flat:300 --fpn 0"}}; // near: clipped samples
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << c.extra);
        open_with("--format " + std::to_string(c.format) + c.extra);
        snapshot(c.format);
        // Computed after the snapshot, since offset() needs the board temperatures recorded in
        // that frame.
        const Reference ref = reference(raw, c.format, st().range_mm, offset());
        const std::vector<uint16_t> got = dist();
        uint32_t first = 0;
        EXPECT_EQ(mismatches(got, ref.dist, &first), 0u)
            << "pixel " << first << ": " << got[first] << " want " << ref.dist[first];
        EXPECT_LT(std::count(got.begin(), got.end(), kRej), long(N / 20));

        // Gray of the same frame from the confidences, and of another
        // record from the samples (format 2) or the phase kernel (format
        // 10): the same image.
        qvtest::LogCapture log;
        std::vector<uint16_t> g, g2;
        // This gray read follows a distance decode of the same record, so it reuses the
        // confidences of that decode, as the log line confirms.
        ASSERT_EQ(read(true, &g, info), int32_t(N));
        EXPECT_TRUE(log.contains("[imx_frame_decode] use confid hash to calc gray ...\n"));
        for (uint32_t p = 0; p < N; ++p)
            ASSERT_EQ(g[p], qvtest::sqrt_bits(ref.conf[p])) << p;
        qvoro_frame_info_t other = info;
        // A changed frame index makes the record differ from the decoded one, so the confidences
        // are worked out anew from the same bytes and must lead to the same image.
        other.frame_idx ^= 0x4000;
        ASSERT_EQ(read(true, &g2, other), int32_t(N));
        EXPECT_EQ(mismatches(g2, g, &first), 0u) << "pixel " << first;
        if (c.format == 10) {
            // The square root of the constant confidence 65536.
            EXPECT_EQ(std::count(g2.begin(), g2.end(), 256), long(N));
        }

        // Formats the IMX family does not decode: refused without a line
        // of the driver's.
        for (uint16_t fmt : {1, 4}) {
            qvoro_frame_info_t f = info;
            f.frame_format = fmt;
            log.clear();
            EXPECT_EQ(read(false, &g2, f), 0);
            EXPECT_FALSE(log.contains("[imx_"));
        }
        close();
    }
}

TEST_F(ImxEmu, CalibratedDistanceMatchesTheSceneAndItsCloudIsFlat) {
    // Factory calibration downloaded at open; default noise, fixed pattern
    // and warming boards; the IMX spatial chain on, as qvoro capture has it.
    qvtest::LogCapture log;
    open_with("--calib 20000000");
    ASSERT_TRUE(st().calib.mounted());
    // Opening with a factory calibration mounts it and also switches pixel calibration on; the
    // test does not enable it itself.
    ASSERT_TRUE(st().pix_calib_en);
    EXPECT_EQ(log.count(QV_LOG_DBG, "[imx_calc_mount_calib] Calib data loaded [freq=20000000, DRNU_LUT]: "
                                    "box_len: 29.5 cm, temp: cb=300, ib=320, step mm = 300.000,"),
              1u);
    uint8_t level = 5;
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SPATIAL, &level), 1);
    std::vector<float> truth(N), amp(N);
    qvtest::SceneErrors errors;
    for (int frame = 0; frame < 3; ++frame) {
        snapshot(2);
        // The truth is fetched by the frame index of the captured record, so it describes the very
        // frame being decoded. Image 1 is the distance in millimetres, image 2 the amplitude.
        ASSERT_EQ(qvsim_truth_image(0, info.frame_idx, 1, truth.data(), N), int(N));
        ASSERT_EQ(qvsim_truth_image(0, info.frame_idx, 2, amp.data(), N), int(N));
        errors.add(dist(), truth, amp, qvtest::interior(truth, W, H, 3));
    }
    errors.check("IMX, 3 frames:", N / 10, 4.0);

    // The undistorted cloud of the back wall (depth 3.5 m, reflectivity 0.7)
    // is a plane facing the camera across the view.
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_UNDISTORT, nullptr), 1);
    const std::vector<bool> in = qvtest::interior(truth, W, H, 3);
    std::vector<float> m(N), pcl(3 * N);
    ASSERT_EQ(qvoro_frame_get_dist_f32(&dev, m.data(), N, raw.data(), int32_t(raw.size()), &info), int32_t(N));
    // Uses the last of the three frames: raw, info, truth and amp still hold it after the loop.
    ASSERT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), int32_t(pcl.size()), m.data(), N, W, H, nullptr), int32_t(N));
    double sz = 0, x_min = 0, x_max = 0;
    std::vector<double> zs;
    for (uint32_t p = 0; p < N; ++p) {
        // The map gives the source pixel of an undistorted pixel, negative where there is none.
        // Truth and amplitude are looked up at the source s, the cloud point at p.
        const int32_t s = st().lens_map.map[p];
        if (s < 0)
            continue;
        const double t = truth[uint32_t(s)] / 1000.0;
        const float *q = &pcl[3 * p];
        // Amplitude falls with the square of the distance, so amp * t * t / 2000 recovers the
        // reflectivity: about 114.3 at 3.5 m gives 0.70. This picks out the back wall; the negated
        // comparison also drops a NaN depth.
        if (!in[uint32_t(s)] || std::fabs(amp[uint32_t(s)] * t * t / 2000.0 - 0.7) > 0.02 || !(q[2] > 0))
            continue;
        zs.push_back(q[2]);
        sz += q[2];
        x_min = std::min<double>(x_min, q[0]);
        x_max = std::max<double>(x_max, q[0]);
    }
    // More than 76800 points must remain, which also keeps the division and the percentile indexes
    // below valid.
    ASSERT_GT(zs.size(), size_t(N / 4));
    std::sort(zs.begin(), zs.end());
    printf("IMX undistorted back wall: %zu points, x %.2f to %.2f m, z mean %.4f m, 2%%..98%% %.4f..%.4f m\n",
           zs.size(), x_min, x_max, sz / double(zs.size()), zs[zs.size() / 50], zs[zs.size() * 49 / 50]);
    EXPECT_NEAR(sz / double(zs.size()), 3.5, 0.01);
    // The values are sorted, so size / 50 is the 2 % mark and size * 49 / 50 the 98 % mark. Stray
    // points at either end do not decide the test, but the bulk must lie within 30 mm of 3.5 m.
    EXPECT_GT(zs[zs.size() / 50], 3.47);
    EXPECT_LT(zs[zs.size() * 49 / 50], 3.53);
    // The wall must reach beyond 2.5 m on both sides; a narrow central patch would look flat even
    // with a wrong projection.
    EXPECT_LT(x_min, -2.5);
    EXPECT_GT(x_max, 2.5);
}

TEST_F(ImxEmu, SumCheckAndAutomaticIntegrationJudgeImxSamples) {
    struct Case {
        const char *scene;
        uint32_t intg;
        bool sums_pass;
        int32_t intg_after; // after one decode with automatic integration
    } cases[] = {
        {"default", 500, true, 550},     // lit, nothing near saturation: longer
        {"flat:5000", 1, true, 51},      // dark: every sample near 0, longer
        {"flat:300", 4000, true, 1500},  // saturated: opposite samples clip apart; shorter
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scene);
        open_with(std::string("--scene ") + c.scene);
        // Set before the snapshot, so that the frame is exposed with this time and the automatic
        // step starts from it.
        ASSERT_TRUE(qv::dev::param_set_u32(&dev, QVORO_PARAM_INTG_TIME, 2, c.intg));
        snapshot(2);
        EXPECT_EQ(qv::epc::dcs_sums_ok(raw.data(), N, true), c.sums_pass);

        uint16_t thr = 10;
        ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_AUTO_INTG, &thr), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3)); // the step runs once a millisecond
        std::vector<uint16_t> out;
        EXPECT_EQ(read(false, &out, info), int32_t(N));
        // Both lengthening cases add 50, from 500 to 550 and from 1 to 51, while the saturated one
        // drops from 4000 to 1500. The parameter is written as 2 bytes, so just the low 16 bits
        // are compared.
        EXPECT_EQ(int32_t(cam_u32(QVORO_PARAM_INTG_TIME) & 0xFFFF), c.intg_after);
        close();
    }

    // A frame whose one tap sees extra light fails the check: taken out
    // once a second, the camera told.
    open_with("");
    snapshot(2);
    uint16_t arg = 0;
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_DCS_CHECK, &arg), 1);
    std::vector<uint16_t> out;
    // The unaltered frame passes with the check enabled, so the later refusal comes from the added
    // light.
    EXPECT_EQ(read(false, &out, info), int32_t(N));
    for (uint32_t i = 0; i < N; ++i) {
        // Raises plane 0 alone and clamps at the 12-bit maximum: 1900 + 300 becomes 2047, stored
        // as 2047 * 16 = 0x7FF0. A sample of -400 becomes -100, stored as 0xF9C0, high byte first.
        const int32_t v = std::min(sample(raw, 0, i) + 300, 2047) * 16;
        raw[2 * i] = uint8_t(uint16_t(v) >> 8);
        raw[2 * i + 1] = uint8_t(v);
    }
    EXPECT_FALSE(qv::epc::dcs_sums_ok(raw.data(), N, true));
    qv_timeval_t t0, t;
    qv_time_now(&t0);
    // Waits for the clock's second to change, because the check acts once a second and may already
    // have had its turn in the current one.
    do
        qv_time_now(&t);
    while (t.sec == t0.sec);
    EXPECT_EQ(read(false, &out, info), 0);
    uint8_t v[18] = {};
    ASSERT_EQ(qvsim_param_get(0, QVORO_PARAM_ID17, v), 3);
    EXPECT_EQ(v[0], 1);
    // The same altered frame is delivered now: the check has had its turn in this second.
    EXPECT_EQ(read(false, &out, info), int32_t(N));

    // Phase frames are judged by neither feature.
    close();
    open_with("--format 10");
    snapshot(10);
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_DCS_CHECK, &arg), 1);
    uint16_t thr = 1;
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_AUTO_INTG, &thr), 1);
    // This wait and the one for a new second make both features due, so the full pixel count and
    // the unchanged 500 show that they leave phase frames alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    qv_time_now(&t0);
    do
        qv_time_now(&t);
    while (t.sec == t0.sec);
    EXPECT_EQ(read(false, &out, info), int32_t(N));
    EXPECT_EQ(cam_u32(QVORO_PARAM_INTG_TIME) & 0xFFFF, 500u);
}

TEST_F(ImxEmu, FrameLinesCarryTheImxNames) {
    open_with("--calib 20000000");
    qvtest::LogCapture log;
    snapshot(2);
    EXPECT_GE(log.count(QV_LOG_TRC, "[imx_frame_get_info] frame: fmt=2, sz=2457600, wxh = 640x480\n"), 1u);

    qvoro_frame_info_t out{};
    qv_stream_finfo_t in{};
    in.frlen = 100;
    in.frfmt = 0x100;
    in.fridx = 5;
    // Width sits in the low and height in the high 16 bits; attr1 packs its two values the same
    // way.
    in.attr0 = W | H << 16;
    in.attr1 = 300 | 320u << 16;
    log.clear();
    // Format 0x100, logged as 256, is accepted although 100 bytes do not match a 640 x 480 image;
    // the length is judged for format 2 below.
    ASSERT_TRUE(drv()->ops->frame_get_info(drv(), &out, &in));
    EXPECT_EQ(log.count(QV_LOG_DBG, "[imx_frame_get_info] idx:5,256\n"), 1u);
    // A length that does not fit the image: refused without a line.
    in.frfmt = 2;
    // One 2-byte sample more than the 2457600 bytes of a format 2 frame.
    in.frlen = 8 * N + 2;
    log.clear();
    EXPECT_FALSE(drv()->ops->frame_get_info(drv(), &out, &in));
    EXPECT_FALSE(log.contains("Wrong frame size"));
    EXPECT_EQ(log.lines().size(), 1u); // the frame's trace line alone

    qvoro_frame_info_t cal = info;
    cal.frame_format = 0xAB;
    std::vector<uint16_t> d;
    log.clear();
    // A record marked 0xAB is recognised and logged with its size, but yields no distances, hence
    // 0.
    EXPECT_EQ(read(false, &d, cal), 0);
    EXPECT_EQ(log.count(QV_LOG_INF, "[imx_frame_decode] Calibration data frame,size:2457600\n"), 1u);

    log.clear();
    uint32_t f = 24000000;
    // The calibration covers 20 MHz alone. Changing the frequency unmounts it, looks for a 24 MHz
    // block and ends at the defaults.
    ASSERT_TRUE(qv::dev::param_set_u32(&dev, QVORO_PARAM_MOD_FREQ, 4, f));
    EXPECT_TRUE(log.contains("[imx_event_freq_change] MOD_FREQ change: 20000000 -> 24000000 HZ\n"));
    EXPECT_TRUE(log.contains("[imx_calc_unmount_clib] Calib data unload [freq=20000000]\n"));
    EXPECT_TRUE(log.contains("[imx_calc_mount_calib] No calib data : freq=24000000."));
    log.clear();
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_PIXEL_CALIB, nullptr), 0);
    // Returning to 20 MHz mounts the calibration again, so the same enable call that was just
    // refused now succeeds.
    ASSERT_TRUE(qv::dev::param_set_u32(&dev, QVORO_PARAM_MOD_FREQ, 4, 20000000));
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_PIXEL_CALIB, nullptr), 1);
    EXPECT_TRUE(log.contains("[imx_filter_enable] pix calib enabled\n"));
    EXPECT_EQ(qvoro_filter_disable(&dev, FILTER_ID_PIXEL_CALIB), 1);
    EXPECT_TRUE(log.contains("[imx_filter_disable] pix calib disabled\n"));
    uint16_t hdr = 0;
    ASSERT_TRUE(qv::dev::param_set_u32(&dev, QVORO_PARAM_HDR_INTG_TIME, 2, hdr));
    EXPECT_TRUE(log.contains("[imx_on_update_intg_time] intg1: 0, hdr_en=0\n"));
    qvoro_lens_param_t lens{};
    EXPECT_FALSE(drv()->ops->lens_param_get(drv(), &lens, 300, 480));
    EXPECT_TRUE(log.contains("[imx_lens_param_get] lens param not match the frame size: lens: 640x480, frame: 300x480\n"));
}
