// The EPC driver against emulated cameras: start-up sequence, defaults,
// lens file, filter switches, parameter hooks and the automatic
// integration-time step.
#include "base/alloc.h"
#include "drivers/drivers.h"
#include "drivers/epc_emu.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <thread>
#include <vector>

namespace {

using qv::epc::State;

struct EpcDriver : qvtest::EpcEmuTest {
    void open(const char *model) {
        bus(std::string("--model ") + model);
        EpcEmuTest::open();
    }
    State *st() { return &EpcEmuTest::st(); }
    uint32_t reg(uint32_t a) {
        uint32_t v = 0;
        qvsim_reg_get(0, 1, a, &v);
        return v;
    }
    uint32_t param_u32(uint8_t id) { return cam_u32(id); }
};

} // namespace

TEST_F(EpcDriver, OpenSetsUpTheSensorAndDefaults) {
    qvtest::LogCapture log;
    open("E2");
    EXPECT_EQ(reg(0x8B), 2u);
    EXPECT_EQ(reg(0xAE), 4u);
    for (uint32_t r : {0x22u, 0x25u, 0x28u, 0x2Bu})
        EXPECT_EQ(reg(r) & 0x30, 0x30u) << r;
    EXPECT_NE(param_u32(QVORO_PARAM_SYS_TIME), 0xFFFFFFFFu);

    const State &s = *st();
    EXPECT_TRUE(s.minamp_en && s.temp_mon_en && s.spatial_en && s.offset_en && s.flypix_en &&
                s.minamp_mask_en && s.sys_calib_en && s.raw_div_en);
    EXPECT_FALSE(s.pix_calib_en || s.undistort_en || s.auto_intg_en || s.dcs_check_en ||
                 s.hdr_en || s.sport_en || s.bfps_en);
    EXPECT_EQ(s.flypix_thr, 90000u);
    EXPECT_EQ(s.minamp_thr, 30);
    EXPECT_EQ(s.temp_mon_arg, 75);
    EXPECT_EQ(s.spatial_level, 5);
    EXPECT_EQ(s.raw_div, 200);
    EXPECT_EQ(s.bfps_mode, 4);
    EXPECT_FLOAT_EQ(s.tcoef_cb, 13.78f);
    EXPECT_EQ(s.raw_buf.size(), 76800u);
    EXPECT_TRUE(s.lens_map.inited);
    EXPECT_EQ(s.bpf.width, 320u);

    // Without calibration the driver runs on 12 MHz and the defaults.
    EXPECT_EQ(s.mod_freq, 12000000u);
    EXPECT_EQ(s.range_mm, 12491u);
    EXPECT_EQ(s.calib.scale_um, 1000);
    EXPECT_EQ(s.calib.offset_mm, -2000);
    EXPECT_FALSE(s.param_local_ok);
    EXPECT_TRUE(log.contains("[epc_calib_save] Try to load calib data from device\n"));
    EXPECT_TRUE(log.contains("[epc_event_freq_change] MOD_FREQ change: 0 -> 12000000 HZ\n"));

    qvoro_lens_param_t lens;
    ASSERT_TRUE(drv()->ops->lens_param_get(drv(), &lens, 160, 120));
    EXPECT_DOUBLE_EQ(lens.cx, 157.262 / 2);
}

TEST_F(EpcDriver, FrameCachingOnlyForModelE3) {
    qvtest::LogCapture log;
    open("E3");
    EXPECT_TRUE(st()->bfps_en);
    EXPECT_TRUE(log.contains("bfps enabled for model: "));
}

// E3 frame caching seen through the public retrieval calls. The frame-ready
// callback keeps every frame as it left the stream (it is never cached), by
// index; each frame handed out is checked plane by plane against those.
namespace {

std::map<uint16_t, std::vector<uint8_t>> g_raw;

void keep_raw(qvoro_dev_t *, qvoro_frame_t *f) {
    g_raw[f->info.frame_idx].assign(f->data, f->data + f->info.frame_size);
}

enum class Retrieval { GetFrame, GetFramesOne, Snapshot };

// One frame by the given call into buf; false when none came within 2 s.
bool retrieve(qvoro_dev_t *dev, Retrieval how, std::vector<uint8_t> &buf,
              qvoro_frame_info_t *info) {
    const auto len = static_cast<uint32_t>(buf.size());
    qvoro_frame_t fr{};
    switch (how) {
    case Retrieval::GetFrame:
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             std::chrono::steady_clock::now() < end;) {
            const int32_t r = qvoro_cap_get_frame(dev, buf.data(), len, info);
            if (r != 0)
                return r == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    case Retrieval::GetFramesOne:
        if (qvoro_cap_get_frames(dev, 1, buf.data(), len, &fr) != 1)
            return false;
        break;
    case Retrieval::Snapshot:
        if (!qvoro_cap_snapshot(dev, buf.data(), len, &fr))
            return false;
        break;
    }
    *info = fr.info;
    return true;
}

} // namespace

TEST_F(EpcDriver, FrameCacheServesEachRetrievalOneStep) {
    constexpr uint32_t F = 320 * 240 * 2 * 4, Q = F / 4;
    // The stream frame each plane of the k-th frame handed out comes from.
    const char *from[6] = {"AAAA", "BAAA", "BBAA", "BBBA", "BBBB", "CBBB"};
    for (Retrieval how : {Retrieval::GetFrame, Retrieval::GetFramesOne, Retrieval::Snapshot}) {
        SCOPED_TRACE(static_cast<int>(how));
        close();
        g_raw.clear();
        open("E3");
        ASSERT_TRUE(qvoro_cap_set_callback_on_frame_ready(&dev, keep_raw));
        if (how != Retrieval::Snapshot) {
            ASSERT_TRUE(qvoro_cap_start(&dev));
        }
        std::vector<std::vector<uint8_t>> got(6, std::vector<uint8_t>(F));
        uint16_t idx[6] = {};
        for (int k = 0; k < 6; ++k) {
            qvoro_frame_info_t info{};
            ASSERT_TRUE(retrieve(&dev, how, got[k], &info)) << k;
            ASSERT_EQ(info.frame_size, F);
            idx[k] = info.frame_idx;
        }
        if (how != Retrieval::Snapshot)
            qvoro_cap_stop(&dev);
        // Each frame carries the record of the newest cached frame: A, then
        // B four times, then C.
        const uint16_t A = idx[0], B = idx[1], C = idx[5];
        EXPECT_NE(A, B);
        EXPECT_NE(B, C);
        for (int k = 2; k < 5; ++k)
            EXPECT_EQ(idx[k], B) << k;
        for (uint16_t i : {A, B, C}) {
            ASSERT_EQ(g_raw.count(i), 1u) << i;
        }
        // The frames differ in every plane, so a plane names its frame.
        for (uint32_t p = 0; p < 4; ++p) {
            ASSERT_NE(memcmp(g_raw[A].data() + p * Q, g_raw[B].data() + p * Q, Q), 0);
            ASSERT_NE(memcmp(g_raw[B].data() + p * Q, g_raw[C].data() + p * Q, Q), 0);
        }
        for (int k = 0; k < 6; ++k) {
            for (uint32_t p = 0; p < 4; ++p) {
                const uint16_t src = from[k][p] == 'A' ? A : from[k][p] == 'B' ? B : C;
                EXPECT_EQ(memcmp(got[k].data() + p * Q, g_raw[src].data() + p * Q, Q), 0)
                    << "frame " << k << " plane " << p << " not from frame " << src;
            }
        }
    }
    g_raw.clear();
}

// A buffer shorter than one frame gets what fits of each frame, served from
// the cache or taken from the stream, and nothing beyond it (the buffers
// are exactly as long as said, so a sanitizer sees any overrun).
TEST_F(EpcDriver, FrameCacheWritesNoMoreThanTheCallersBuffer) {
    constexpr uint32_t F = 320 * 240 * 2 * 4, Q = F / 4, kShort = 2 * Q + 100;
    g_raw.clear();
    open("E3");
    ASSERT_TRUE(qvoro_cap_set_callback_on_frame_ready(&dev, keep_raw));
    ASSERT_TRUE(qvoro_cap_start(&dev));
    // Two whole frames fill the cache: A, then B0 A1 A2 A3.
    std::vector<uint8_t> whole(F);
    qvoro_frame_info_t info{};
    ASSERT_TRUE(retrieve(&dev, Retrieval::GetFrame, whole, &info));
    const uint16_t A = info.frame_idx;
    ASSERT_TRUE(retrieve(&dev, Retrieval::GetFrame, whole, &info));
    const uint16_t B = info.frame_idx;
    // Then short buffers (plane 0, plane 1 and the start of plane 2): B0 B1
    // A2 A3, B0 B1 B2 A3 and B from the cache, then frames of the stream.
    for (int k = 0; k < 5; ++k) {
        std::vector<uint8_t> part(kShort);
        ASSERT_TRUE(retrieve(&dev, Retrieval::GetFrame, part, &info)) << k;
        EXPECT_EQ(info.frame_idx == B, k < 3) << k;
        ASSERT_EQ(g_raw.count(info.frame_idx), 1u);
        std::vector<uint8_t> want(g_raw[info.frame_idx].begin(),
                                  g_raw[info.frame_idx].begin() + kShort);
        if (k == 0)
            memcpy(want.data() + 2 * Q, g_raw[A].data() + 2 * Q, kShort - 2 * Q);
        EXPECT_TRUE(part == want) << k;
    }
    qvoro_cap_stop(&dev);
    g_raw.clear();
}

// Out of memory in init takes the one out-of-memory path (the device open
// turns the exception into its failure) and leaves no state behind.
// Every allocation of init fails in turn: init fails (false, or the
// out-of-memory throw that the C boundary turns into a failed open) and
// keeps nothing; the last round has no failure left to meet and succeeds.
TEST_F(EpcDriver, OutOfMemoryAnywhereInInitKeepsNothing) {
    open("E2");
    qvtest::LogCapture log;
    bool state_alloc_failed = false, finished = false;
    for (int k = 0; k < 500 && !finished; ++k) {
        qvoro_drv_t row{"EPC chip driver", "E2", &qv::epc::drv_ops, nullptr, nullptr};
        qv::mem::fail_next(1, k);
        bool ok = false;
        try {
            ok = row.ops->init(&row, &dev);
        } catch (const std::bad_alloc &) {
        }
        const bool met = !qv::mem::failures_pending();
        qv::mem::fail_next(0);
        if (ok) {
            row.ops->uninit(&row);
            finished = !met; // else an allocation whose loss init absorbs
            continue;
        }
        ASSERT_TRUE(met) << "init failed without running out of memory, round " << k;
        EXPECT_EQ(row.priv, nullptr) << "round " << k;
        state_alloc_failed = state_alloc_failed || log.contains("[epc_init] malloc failed\n");
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(state_alloc_failed);
}

TEST_F(EpcDriver, LensFileReplacesTheFamilyRecord) {
    const qvoro_lens_param_t saved = qv::lens_default(qv::LensFamily::Epc);
    std::ofstream(dir.file("lens_param.txt")) << "100 90\n200 201 0.1 0.2 0.3 0.4\n0.5 160\n";
    qvtest::LogCapture log;
    open("E2");
    const qvoro_lens_param_t now = qv::lens_default(qv::LensFamily::Epc);
    qv::lens_default_set(qv::LensFamily::Epc, saved);
    EXPECT_DOUBLE_EQ(now.cx, 100);
    EXPECT_DOUBLE_EQ(now.fy, 201);
    EXPECT_DOUBLE_EQ(now.dcoeff[4], 0.5);
    EXPECT_EQ(now.img_w, 160); // ten tokens: img_h stays
    EXPECT_EQ(now.img_h, 240);
    EXPECT_TRUE(log.contains("[_qv_update_len_param] Cx:100.00000\n"));
    EXPECT_TRUE(log.contains("[_qv_update_len_param] len param file lens_param.txt load failed\n"));
}

// With undistortion on, 320 x 240 images are seen through the camera the
// undistortion map was built for, without distortion; other sizes are not
// undistorted and keep the scaled lens.
TEST_F(EpcDriver, LensOfUndistortedImagesIsTheMapsNewCamera) {
    open("E2");
    const qvoro_lens_param_t k = qv::lens_default(qv::LensFamily::Epc);
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_UNDISTORT, nullptr), 1);
    qvoro_lens_param_t l{};
    ASSERT_TRUE(drv()->ops->lens_param_get(drv(), &l, 320, 240));
    EXPECT_EQ(std::vector<double>(l.dcoeff, l.dcoeff + 5), std::vector<double>(5, 0.0));
    EXPECT_EQ(l.img_w, 320);
    EXPECT_EQ(l.img_h, 240);
    // Each output pixel's ray through K' lands, through the lens, on the
    // source pixel the map names (a rounding tie may go either way).
    const qv_len_map_t &map = st()->lens_map;
    size_t same = 0, valid = 0;
    for (int i = 0; i < 240; ++i)
        for (int j = 0; j < 320; ++j) {
            const int32_t src = map.map[i * 320 + j];
            if (src < 0)
                continue;
            ++valid;
            const double x = (j - l.cx) / l.fx, y = (i - l.cy) / l.fy, r2 = x * x + y * y;
            const double kr = 1 + k.dcoeff[0] * r2 + k.dcoeff[1] * r2 * r2 + k.dcoeff[4] * r2 * r2 * r2;
            const double u = k.fx * (x * kr + 2 * k.dcoeff[2] * x * y + k.dcoeff[3] * (r2 + 2 * x * x)) + k.cx;
            const double v = k.fy * (y * kr + k.dcoeff[2] * (r2 + 2 * y * y) + 2 * k.dcoeff[3] * x * y) + k.cy;
            // Nearest pixel, rounding as the map does (towards zero).
            const int32_t c = int32_t(u + 0.5), r = int32_t(v + 0.5);
            ASSERT_LE(std::abs(c - src % 320), 1) << j << "," << i;
            ASSERT_LE(std::abs(r - src / 320), 1) << j << "," << i;
            same += src == c + 320 * r;
        }
    EXPECT_GT(valid, 60000u);
    EXPECT_GT(same, valid - valid / 1000);

    ASSERT_TRUE(drv()->ops->lens_param_get(drv(), &l, 160, 120));
    EXPECT_DOUBLE_EQ(l.fx, k.fx / 2);
    EXPECT_DOUBLE_EQ(l.dcoeff[0], k.dcoeff[0]);
    ASSERT_EQ(qvoro_filter_disable(&dev, FILTER_ID_UNDISTORT), 1);
    ASSERT_TRUE(drv()->ops->lens_param_get(drv(), &l, 320, 240));
    EXPECT_DOUBLE_EQ(l.fx, k.fx);
    EXPECT_DOUBLE_EQ(l.dcoeff[0], k.dcoeff[0]);
}

TEST_F(EpcDriver, LensOfAMapForAnotherSizeStaysTheLens) {
    // A lens file for 640 x 480: the map undistorts no 320 x 240 frame, so
    // such frames keep the scaled lens even with undistortion on.
    const qvoro_lens_param_t saved = qv::lens_default(qv::LensFamily::Epc);
    std::ofstream(dir.file("lens_param.txt")) << "314 244 421 409 -0.3 0.1 0 0 0 640 480\n";
    open("E2");
    ASSERT_EQ(qvoro_filter_enable(&dev, FILTER_ID_UNDISTORT, nullptr), 1);
    qvoro_lens_param_t l{};
    const bool got = drv()->ops->lens_param_get(drv(), &l, 320, 240);
    qv::lens_default_set(qv::LensFamily::Epc, saved);
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(l.cx, 157);
    EXPECT_DOUBLE_EQ(l.dcoeff[0], -0.3);
}

TEST_F(EpcDriver, FilterSwitches) {
    open("E2");
    qvoro_drv_t *d = drv();
    State &s = *st();
    uint8_t level = 3;
    uint16_t amp = 55, div0 = 0;
    int32_t off = -12;
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SPATIAL, &level), 1);
    EXPECT_EQ(s.spatial_level, 3);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_MIN_AMP, &amp), 1);
    EXPECT_EQ(s.minamp_thr, 55);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_RAW_DIV, &div0), 1);
    EXPECT_EQ(s.raw_div, 1);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_OFFSET, &off), 1);
    EXPECT_EQ(s.offset_mm, -12);
    EXPECT_EQ(qvoro_filter_enable(&dev, 3, &amp), 0);
    EXPECT_EQ(qvoro_filter_enable(&dev, 13, &amp), 0);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_MIN_AMP, nullptr), 0);

    // No calibration mounted: the switch stays on, the answer is no.
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_PIXEL_CALIB, nullptr), 0);
    EXPECT_TRUE(s.pix_calib_en);

    // Sport mode 1 writes mode 4; the mode hook marks it.
    uint8_t mode = 1;
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SPORT_MODE, &mode), 1);
    EXPECT_EQ(param_u32(QVORO_PARAM_MODE), 4u);
    EXPECT_TRUE(s.sport_en);
    EXPECT_EQ(s.sport_mode, 1);
    mode = 3;
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_SPORT_MODE, &mode), 0);
    EXPECT_EQ(qvoro_filter_disable(&dev, FILTER_ID_SPORT_MODE), 1);
    EXPECT_EQ(param_u32(QVORO_PARAM_MODE), 2u);
    EXPECT_FALSE(s.sport_en);

    uint16_t hdr[2] = {300, 120};
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_HDR, hdr), 1);
    EXPECT_EQ(param_u32(QVORO_PARAM_INTG_TIME) & 0xFFFF, 300u);
    EXPECT_EQ(param_u32(QVORO_PARAM_HDR_INTG_TIME) & 0xFFFF, 120u);
    EXPECT_TRUE(s.hdr_en);
    EXPECT_EQ(qvoro_filter_disable(&dev, FILTER_ID_HDR), 1);
    EXPECT_EQ(param_u32(QVORO_PARAM_HDR_INTG_TIME) & 0xFFFF, 0u);
    EXPECT_FALSE(s.hdr_en);

    EXPECT_EQ(qvoro_filter_disable(&dev, FILTER_ID_SPATIAL), 1);
    EXPECT_FALSE(s.spatial_en);
    EXPECT_EQ(s.spatial_level, 0);
    uint16_t thr = 20;
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_AUTO_INTG, &thr), 1);
    EXPECT_EQ(qvoro_filter_disable(&dev, FILTER_ID_AUTO_INTG), 1);
    EXPECT_EQ(s.auto_intg_thr, 0);
    EXPECT_EQ(qvoro_filter_disable(&dev, 3), 1);
    EXPECT_EQ(qvoro_filter_disable(&dev, 40), 1);

    // Switches that take a 16-bit argument into their own field, and those
    // whose disable clears their flag alone.
    uint16_t dcs = 7, mon = 9;
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_DCS_CHECK, &dcs), 1);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_TEMP_MONITOR, &mon), 1);
    EXPECT_EQ(qvoro_filter_enable(&dev, FILTER_ID_UNDISTORT, nullptr), 1);
    EXPECT_TRUE(s.dcs_check_en && s.temp_mon_en && s.undistort_en);
    EXPECT_EQ(s.dcs_check_arg, 7);
    EXPECT_EQ(s.temp_mon_arg, 9);
    EXPECT_EQ(s.minamp_thr, 55);
    for (uint32_t id : {FILTER_ID_UNDISTORT, FILTER_ID_DCS_CHECK, FILTER_ID_TEMP_MONITOR,
                        FILTER_ID_OFFSET, FILTER_ID_SYS_CALIB, FILTER_ID_RAW_DIV})
        EXPECT_EQ(qvoro_filter_disable(&dev, id), 1) << id;
    EXPECT_FALSE(s.undistort_en || s.dcs_check_en || s.temp_mon_en || s.offset_en ||
                 s.sys_calib_en || s.raw_div_en);
    EXPECT_EQ(s.offset_mm, -12);
    EXPECT_TRUE(s.minamp_en);

    // Hooks.
    d->ops->on_update_raw_div(d, 0);
    EXPECT_EQ(s.raw_div, 1);
    d->ops->on_update_intg_time(d, 100, 1);
    EXPECT_TRUE(s.hdr_en);
    d->ops->on_update_intg_time(d, 0, 1);
    EXPECT_FALSE(s.hdr_en);
}

TEST_F(EpcDriver, AutomaticIntegrationStep) {
    open("E2");
    struct Case {
        const char *what;
        uint32_t bad, high, low; // in 76800 samples; the rest are good
        uint16_t thr, before, after;
    } cases[] = {
        {"1 per mille bad, many high", 100, 600, 0, 1, 400, 390},
        {"below the threshold: high samples hold", 100, 600, 0, 2, 400, 400},
        {"26 per mille bad", 2000, 0, 0, 26, 400, 380},
        {"dark frame lengthens", 0, 0, 0, 5, 1480, 1500},
        {"lower bound", 2000, 0, 0, 1, 55, 50},
        {"many low samples hold", 0, 0, 600, 5, 700, 700},
    };
    State &s = *st();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> raw(76800 * 2);
        for (uint32_t i = 0; i < 76800; ++i) {
            uint16_t v = 2000;
            if (i < c.bad)
                v = i % 2 ? 4095 : 0;
            else if (i < c.bad + c.high)
                v = 4000;
            else if (i < c.bad + c.high + c.low)
                v = 100;
            raw[2 * i] = uint8_t(v);
            raw[2 * i + 1] = uint8_t(v >> 8);
        }
        qvoro_param_item_t it{QVORO_PARAM_INTG_TIME, 2, {uint8_t(c.before), uint8_t(c.before >> 8)}};
        ASSERT_TRUE(qvoro_param_batch_set(&dev, &it, 1));
        s.auto_intg_en = true;
        s.auto_intg_thr = c.thr;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        qvtest::LogCapture log;
        qv::epc::auto_intg_step(drv(), raw.data(), uint32_t(raw.size()));
        EXPECT_EQ(param_u32(QVORO_PARAM_INTG_TIME) & 0xFFFF, c.after);
        EXPECT_EQ(log.contains("AUTO_INTG: "), c.before != c.after);
    }
    // Off when the threshold is 0 or HDR is on.
    std::vector<uint8_t> dark(76800 * 2, 0);
    qvoro_param_item_t it{QVORO_PARAM_INTG_TIME, 2, {0x90, 0x01}}; // 400
    ASSERT_TRUE(qvoro_param_batch_set(&dev, &it, 1));
    s.auto_intg_thr = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    qv::epc::auto_intg_step(drv(), dark.data(), uint32_t(dark.size()));
    s.auto_intg_thr = 1;
    s.hdr_en = true;
    qv::epc::auto_intg_step(drv(), dark.data(), uint32_t(dark.size()));
    EXPECT_EQ(param_u32(QVORO_PARAM_INTG_TIME) & 0xFFFF, 400u);
}
