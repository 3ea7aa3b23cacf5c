// Frame readout over a device whose driver is a stand-in: its frame_decode
// writes a known pattern and its lens parameters are chosen per test, so
// the size checks, the messages, the in-place widening and the point-cloud
// geometry are seen apart from any real decoding.
#include "core/device.h"
#include "imgproc/cmap.h"
#include "qvoro.h"
#include "scripted_transport.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using qvtest::LogCapture;
using qvtest::ScriptedTransport;

namespace {

// Exercises the frame readout calls of a device opened through the scripted transport, with two of
// its driver operations replaced. ReadoutTest opens a fresh device for each test and resets g_dec,
// the state through which a test tells fake_decode and fake_lens how to answer and then reads what
// they were handed. The image tests send the rows of kCalls through run, while the point-cloud
// tests compare results with ref_point or with values worked out by hand. The original operations
// must be put back before the device is closed.
constexpr uint32_t kW = 320, kH = 240, kPixels = kW * kH;

// What the stand-in decoder was handed, and what it does.
struct Decoder {
    int32_t result = 0;       // > 0: decode width x height values; else returned as is
    // Must be set whenever result is positive, since fake_decode calls it without checking for
    // null.
    uint16_t (*value)(uint32_t i) = nullptr;
    uint16_t *dst = nullptr;  // as received
    uint32_t dst_len = 0;
    int32_t kind = 0;
    uint32_t raw_len = 0;
    // fake_lens fills the lens before returning this, so false comes with a lens that looks
    // usable; callers have to obey the return value.
    bool lens_ok = true;
    int32_t lens_w = 0, lens_h = 0;
};
// Global because the driver operations are plain functions and cannot reach the fixture. It
// outlives each test, hence the reset in SetUp.
Decoder g_dec;

int32_t fake_decode(qvoro_drv_t *, uint16_t *dst, uint32_t dst_len, int32_t kind,
                    const uint8_t *, uint32_t raw_len, const qvoro_frame_info_t *info) {
    g_dec.dst = dst;
    g_dec.dst_len = dst_len;
    g_dec.kind = kind;
    g_dec.raw_len = raw_len;
    if (g_dec.result <= 0)
        return g_dec.result;
    // The destination length is recorded but not checked here, so a caller must have refused a
    // short array before decoding.
    const uint32_t n = info->width * info->height;
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = g_dec.value(i);
    // The decoder reports bytes, the public calls report pixels: 320 x 240 gives 153600 here and
    // 76800 from the image calls.
    return static_cast<int32_t>(2 * n);
}

bool fake_lens(qvoro_drv_t *, qvoro_lens_param_t *lens, int32_t w, int32_t h) {
    g_dec.lens_w = w;
    g_dec.lens_h = h;
    *lens = qvoro_lens_param_t{1.5, 0.5, 200.0, 250.0, {0.1, 0, 0, 0, 0}, w, h};
    return g_dec.lens_ok;
}

// Wraps at 16 bits: i = 9362 gives 65534 and i = 9363 gives 5. As 7 is odd and there are more than
// 65536 pixels, every 16-bit value occurs at least once in a frame, so the float conversion is
// checked over its whole input range.
uint16_t ramp(uint32_t i) { return static_cast<uint16_t>((i * 7u) % 65536u); }
uint16_t fifteen_hundred(uint32_t) { return 1500; }

// Comparing bit patterns catches a difference of one last place and tells 0.0 from -0.0, which a
// float comparison would call equal.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// A TI camera on a scripted transport whose driver operations are swapped
// for the stand-ins (the driver's own init and uninit stay).
struct ReadoutTest : ::testing::Test {
    ScriptedTransport usb{0};
    qvoro_dev_t dev{};
    qvoro_drv_ops_t ops{};
    const qvoro_drv_ops_t *real_ops = nullptr;
    qvoro_frame_info_t info{};
    std::vector<uint8_t> raw;

    void SetUp() override {
        usb.script().identity("QV-T0-100");
        usb.script().listed = 1;
        ASSERT_EQ(qvoro_dev_list(&dev, 1), 1);
        ASSERT_EQ(qvoro_dev_open(&dev), &dev);
        real_ops = qv::dev::of(&dev)->drv->ops;
        // The table is copied and the copy edited, so operations other than the two replaced ones
        // still reach the driver's own functions.
        ops = *real_ops;
        ops.frame_decode = fake_decode;
        ops.lens_param_get = fake_lens;
        qv::dev::of(&dev)->drv->ops = &ops;
        g_dec = Decoder{};
        g_dec.result = 1;
        g_dec.value = ramp;
        info.width = kW;
        info.height = kH;
        // Four raw bytes per pixel, 307200 in all, which is the frlen that the short-frame message
        // quotes.
        info.frame_size = kPixels * 4;
        raw.assign(info.frame_size, 0x5A);
    }
    void TearDown() override {
        // ops is a member of this fixture and holds replaced entries, so the driver gets its own
        // table back before the close. ClosedDeviceReadsNothing does the same by hand before its
        // early close.
        if (dev.ll)
            qv::dev::of(&dev)->drv->ops = real_ops;
        qvoro_dev_close(&dev);
    }
    int32_t raw_len() const { return static_cast<int32_t>(raw.size()); }
};

using U16Call = int32_t (*)(qvoro_dev_t *, uint16_t *, int32_t, const uint8_t *, int32_t,
                            const qvoro_frame_info_t *);
using F32Call = int32_t (*)(qvoro_dev_t *, float *, int32_t, const uint8_t *, int32_t,
                            const qvoro_frame_info_t *);

// One row per public image call. Exactly one of u16 and f32 is set, and run chooses by testing
// u16. The names in fn and logged differ in more than the prefix for distance and gray, whose size
// errors carry the names of the dist_f32 and gray_f32 calls.
struct ImageCall {
    const char *fn;      // as called
    const char *logged;  // name in the size message
    int32_t kind;
    U16Call u16;
    F32Call f32;
    float scale;  // float value per decoded unit
};

// Order and size matter to the tests: kCalls[3] is used as a call of kind 2, and the closed-device
// test expects one message per row, six in all.
const ImageCall kCalls[] = {
    {"dist_u16", "qvoro_frame_get_dist_u16", 1, qvoro_frame_get_dist_u16, nullptr, 1.0f},
    {"dist_f32", "qvoro_frame_get_dist_f32", 1, nullptr, qvoro_frame_get_dist_f32, 0.001f},
    {"distance", "qvoro_frame_get_dist_f32", 1, nullptr, qvoro_frame_get_distance, 0.001f},
    {"gray_u16", "qvoro_frame_get_gray_u16", 2, qvoro_frame_get_gray_u16, nullptr, 1.0f},
    {"gray_f32", "qvoro_frame_get_gray_f32", 2, nullptr, qvoro_frame_get_gray_f32, 1.0f},
    {"gray", "qvoro_frame_get_gray_f32", 2, nullptr, qvoro_frame_get_gray, 1.0f},
};

// Runs one call into an array of exactly dst_len values.
int32_t run(const ImageCall &c, qvoro_dev_t *dev, int32_t dst_len, const uint8_t *src,
            int32_t src_len, const qvoro_frame_info_t *info, std::vector<float> *f32 = nullptr,
            std::vector<uint16_t> *u16 = nullptr) {
    std::vector<float> fl;
    std::vector<uint16_t> us;
    if (!f32)
        f32 = &fl;
    if (!u16)
        u16 = &us;
    // A negative dst_len yields an empty array but is still passed on unchanged, so the call
    // itself has to refuse it.
    const auto room = static_cast<size_t>(std::max(dst_len, 0));
    if (c.u16) {
        u16->assign(room, 0xFFFF);
        return c.u16(dev, u16->data(), dst_len, src, src_len, info);
    }
    f32->assign(room, -1.0f);
    return c.f32(dev, f32->data(), dst_len, src, src_len, info);
}

} // namespace

TEST_F(ReadoutTest, EveryImageCallDecodesItsKindAndConvertsExactly) {
    // Even and odd destination lengths: an odd one puts the 16-bit image
    // two bytes off the middle of the float array.
    for (int32_t dst_len : {int32_t(kPixels), int32_t(kPixels + 1), int32_t(kPixels + 8)}) {
        for (const ImageCall &c : kCalls) {
            SCOPED_TRACE(std::string(c.fn) + " dst_len " + std::to_string(dst_len));
            std::vector<float> f32;
            std::vector<uint16_t> u16;
            ASSERT_EQ(run(c, &dev, dst_len, raw.data(), raw_len(), &info, &f32, &u16),
                      int32_t(kPixels));
            EXPECT_EQ(g_dec.kind, c.kind);
            // An odd length shows the unit clearly: 76801 values are announced to the decoder as
            // 153602 bytes.
            EXPECT_EQ(g_dec.dst_len, 2u * uint32_t(dst_len)); // bytes
            EXPECT_EQ(g_dec.raw_len, raw.size());
            if (c.u16) {
                EXPECT_EQ(g_dec.dst, u16.data());
                for (uint32_t i = 0; i < kPixels; ++i)
                    ASSERT_EQ(u16[i], ramp(i)) << i;
            } else {
                // Decoded into the back half of the caller's array, then
                // widened in place.
                EXPECT_EQ(reinterpret_cast<uint8_t *>(g_dec.dst),
                          reinterpret_cast<uint8_t *>(f32.data()) + 2 * dst_len);
                // Widening in place can work from front to back: float i ends at byte 4i + 4, and
                // the next unread 16-bit value starts at 2 * dst_len + 2i + 2, which is no lower
                // as long as i < dst_len. A value overwritten too early would show up here as a
                // wrong float.
                for (uint32_t i = 0; i < kPixels; ++i)
                    ASSERT_EQ(bits(f32[i]), bits(static_cast<float>(ramp(i)) * c.scale)) << i;
            }
        }
    }
}

TEST_F(ReadoutTest, MillimetresBecomeSinglePrecisionMetres) {
    g_dec.value = fifteen_hundred;
    std::vector<float> d(kPixels);
    ASSERT_EQ(qvoro_frame_get_dist_f32(&dev, d.data(), kPixels, raw.data(), raw_len(), &info),
              int32_t(kPixels));
    // 0.001f is slightly above 0.001, so the product is about 1.50000007. Floats near 1.5 are
    // about 1.2e-7 apart and the nearest one is the next above 1.5.
    EXPECT_EQ(d[0], 1.50000012f);
    EXPECT_EQ(bits(d[kPixels - 1]), bits(1500.0f * 0.001f));
    // Dividing by 1000 would give exactly 1.5, so this pins the conversion to a multiplication by
    // 0.001f.
    EXPECT_NE(d[0], 1.5f);
}

TEST_F(ReadoutTest, FailuresReturnZeroWithTheirMessages) {
    LogCapture log;
    for (const ImageCall &c : kCalls) {
        SCOPED_TRACE(c.fn);
        // Cleared once per call only; the counts below add up over all the failures provoked in
        // this pass.
        log.clear();
        EXPECT_EQ(run(c, &dev, kPixels - 1, raw.data(), raw_len(), &info), 0);
        EXPECT_EQ(log.count(QV_LOG_ERR, std::string("[") + c.logged +
                                            "] wrong dst_len: 76799 (wxh=320x240)\n"),
                  1u);

        EXPECT_EQ(run(c, &dev, kPixels, raw.data(), raw_len() - 1, &info), 0);
        EXPECT_EQ(log.count(QV_LOG_ERR, "[_qvoro_frame_get_u16] raw frame length too small: "
                                        "datalen=307199, frlen=307200\n"),
                  1u);

        g_dec.result = -7;
        EXPECT_EQ(run(c, &dev, kPixels, raw.data(), raw_len(), &info), 0);
        EXPECT_EQ(log.count(QV_LOG_ERR, "[_qvoro_frame_get_u16] raw frame decode to " +
                                            std::to_string(c.kind) + " failed: -7\n"),
                  1u);
        // Decoding must succeed again, or the failures below could come from the decoder instead
        // of the arguments.
        g_dec.result = 1;

        EXPECT_EQ(run(c, nullptr, kPixels, raw.data(), raw_len(), &info), 0);
        EXPECT_EQ(run(c, &dev, kPixels, nullptr, raw_len(), &info), 0);
        EXPECT_EQ(run(c, &dev, kPixels, raw.data(), raw_len(), nullptr), 0);
        EXPECT_EQ(log.count(QV_LOG_DBG, "[_qvoro_frame_get_u16] Wrong params\n"), 3u);
        // Only the return value is checked. Taken as unsigned, -1 would be 4294967295 and pass for
        // ample room.
        EXPECT_EQ(run(c, &dev, -1, raw.data(), raw_len(), &info), 0);
    }

    // A driver without a decoder fails like a decode error.
    ops.frame_decode = nullptr;
    log.clear();
    // Row 3 is gray_u16, hence kind 2 in the message; the missing operation is reported as result
    // -1.
    EXPECT_EQ(run(kCalls[3], &dev, kPixels, raw.data(), raw_len(), &info), 0);
    EXPECT_TRUE(log.contains("[_qvoro_frame_get_u16] raw frame decode to 2 failed: -1\n"));
}

TEST_F(ReadoutTest, ClosedDeviceReadsNothing) {
    qv::dev::of(&dev)->drv->ops = real_ops;
    qvoro_dev_close(&dev);
    LogCapture log;
    for (const ImageCall &c : kCalls)
        EXPECT_EQ(run(c, &dev, kPixels, raw.data(), raw_len(), &info), 0) << c.fn;
    EXPECT_EQ(log.count(QV_LOG_DBG, "[_qvoro_frame_get_u16] Wrong params\n"), 6u);
    // Room for all 10 pixels of a 5 x 2 image at four floats each, so the zeros returned below are
    // not due to a short output.
    std::vector<float> pcl(40), dist(10, 1.0f);
    qvoro_pcl_lens_t lens{1, 1, 100, 100, 1};
    EXPECT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), 40, dist.data(), 10, 5, 2, &lens), 0);
    EXPECT_EQ(qvoro_frame_get_pcl_xyzd(nullptr, pcl.data(), 40, dist.data(), 10, 5, 2, 0, &lens),
              0);
}

// ---- point clouds ------------------------------------------------------------

namespace {

// The point of one pixel, in double: the ray of the pixel scaled to the
// distance.
std::vector<double> ref_point(float d, int c, int r, const qvoro_pcl_lens_t &L, int stride,
                              const qv_cmap_t *cmap) {
    std::vector<double> p(static_cast<size_t>(stride), 0.0);
    // The limits apply to the distance before scaling and both ends are excluded: 60 gives a zero
    // point, 59.999 a real one. An invalid pixel still takes up its place in the cloud.
    if (d <= 0.0f || d >= 60.0f)
        return p;
    // Kept in single precision on purpose, because the fourth component is compared exactly and
    // must round as a float.
    const float ds = d * L.scale;
    const double u = (c - double(L.cx)) / L.fx, v = (r - double(L.cy)) / L.fy;
    // The input is the length along the ray, not the depth, so it is divided by the length of the
    // ray (u, v, 1) to get z.
    const double z = ds / std::sqrt(1.0 + u * u + v * v);
    p[0] = u * z;
    p[1] = v * z;
    p[2] = z;
    // The colour is looked up by whole millimetres of the scaled distance, so 2.0 m asks for entry
    // value 2000.
    if (stride == 4)
        p[3] = cmap ? float(qv_cmap_get_color(cmap, int32_t(ds * 1000.0f))) : ds;
    return p;
}

// Single-precision results: a few units in the last place of the distance.
bool same(float got, double want, float ds) {
    // The error is measured against the distance, not the component: near the axis x and y are
    // almost zero, and their own last place would be far too strict. A NaN fails the comparison.
    return std::fabs(double(got) - want) <= 4e-7 * std::fabs(double(ds)) + 1e-30;
}

} // namespace

TEST_F(ReadoutTest, PointCloudsFollowThePinholeModelPixelByPixel) {
    // 13 columns: whole groups of four and a tail in every row. Distances
    // anywhere in range, invalid ones, and pixels far off axis.
    constexpr int w = 13, h = 5;
    // The fixed seed gives the same distances on every run, so a failing pixel can be found again.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> any(0.0f, 12.0f);
    std::vector<float> dist(w * h);
    for (float &d : dist)
        d = any(rng);
    const float specials[] = {0.0f, -1.0f, 60.0f, 59.999f, 1e-3f, -0.0f, 2.0f};
    // Steps of 9 in rows of 13 put the special values in columns 0, 9, 5, 1, 10, 6 and 2, among
    // valid neighbours.
    for (size_t i = 0; i < std::size(specials); ++i)
        dist[i * 9] = specials[i];

    qv::library_cmap_init();
    qv_cmap_t own{};
    // A separate map with as many entries as the library's own, so that the expected colours can
    // be looked up independently of the call under test.
    qv_cmap_init(&own, qv::kLibraryCmapEntries);
    // The first lens has very short focal lengths: column 0 lies at u = -6 / 3.5, about -1.71. The
    // second has a scale other than 1, which shows whether scaling reaches every component.
    const qvoro_pcl_lens_t lenses[] = {{6.0f, 2.0f, 3.5f, 4.25f, 1.0f},
                                       {5.3f, 1.7f, 211.7f, 209.1f, 0.75f}};
    for (const qvoro_pcl_lens_t &L : lenses) {
        for (int stride : {3, 4}) {
            for (int colour : {0, 1}) {
                if (stride == 3 && colour)
                    continue;
                SCOPED_TRACE("stride " + std::to_string(stride) + " colour " +
                             std::to_string(colour) + " fx " + std::to_string(L.fx));
                std::vector<float> pcl(size_t(stride) * w * h, 99.0f);
                const int32_t len = static_cast<int32_t>(pcl.size());
                // The 0 after dist.data() does not limit the output: all 65 points are still
                // expected.
                const int32_t n =
                    stride == 3
                        ? qvoro_frame_get_pcl(&dev, pcl.data(), len, dist.data(), 0, w, h, &L)
                        : qvoro_frame_get_pcl_xyzd(&dev, pcl.data(), len, dist.data(), 0, w, h,
                                                   colour, &L);
                ASSERT_EQ(n, w * h);
                for (int i = 0; i < w * h; ++i) {
                    const auto want =
                        ref_point(dist[i], i % w, i / w, L, stride, colour ? &own : nullptr);
                    for (int k = 0; k < stride; ++k)
                        ASSERT_TRUE(k == 3 ? pcl[size_t(stride) * i + k] == float(want[k])
                                           : same(pcl[size_t(stride) * i + k], want[k],
                                                  dist[i] * L.scale))
                            << "pixel " << i << " component " << k << ": "
                            << pcl[size_t(stride) * i + k] << " vs " << want[k];
                }
            }
        }
    }
    qv_cmap_uninit(&own);
    qv::library_cmap_uninit();
}

TEST_F(ReadoutTest, PointCloudWorkedValues) {
    const qvoro_pcl_lens_t lens{2.0f, 1.0f, 100.0f, 100.0f, 1.0f};
    // Row 1 of a 5 x 3 image: centre, 0, 60 and a negative distance.
    std::vector<float> dist(15, 1.0f);
    dist[5 + 2] = 2.0f;
    dist[5 + 0] = 0.0f;
    dist[5 + 1] = 60.0f;
    dist[5 + 3] = -2.0f;
    // Filled with 7 so that invalid pixels must be written as zeros; skipping them would leave the
    // 7s in place.
    std::vector<float> pcl(60, 7.0f);
    ASSERT_EQ(qvoro_frame_get_pcl_xyzd(&dev, pcl.data(), 60, dist.data(), 0, 5, 3, 0, &lens), 15);
    // Pixel 7 is column 2 of row 1, exactly the lens centre, so x and y vanish and depth equals
    // distance.
    const float *p = &pcl[4 * 7];
    EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{0.0f, 0.0f, 2.0f, 2.0f}));
    for (int c : {0, 1, 3})
        EXPECT_EQ(std::vector<float>(&pcl[4 * (5 + c)], &pcl[4 * (5 + c) + 4]),
                  std::vector<float>(4, 0.0f))
            << c;

    // A scale of 2 doubles every distance.
    const qvoro_pcl_lens_t twice{2.0f, 1.0f, 100.0f, 100.0f, 2.0f};
    std::vector<float> one(15, 1.0f);
    ASSERT_EQ(qvoro_frame_get_pcl_xyzd(&dev, pcl.data(), 60, one.data(), 0, 5, 3, 0, &twice), 15);
    EXPECT_EQ(std::vector<float>(&pcl[28], &pcl[32]), (std::vector<float>{0.0f, 0.0f, 2.0f, 2.0f}));
    ASSERT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), 60, one.data(), 0, 5, 3, &twice), 15);
    // The same centre pixel with three floats per point starts at 3 * 7 = 21.
    EXPECT_EQ(std::vector<float>(&pcl[21], &pcl[24]), (std::vector<float>{0.0f, 0.0f, 2.0f}));
}

// Distances measured along the rays to a wall facing a wide lens (90 degrees
// across) give a flat cloud, corners included.
TEST_F(ReadoutTest, FlatWallGivesFlatCloud) {
    constexpr int w = 320, h = 240;
    const qvoro_pcl_lens_t lens{160.0f, 120.0f, 160.0f, 160.0f, 1.0f};
    const double wall = 3.5;
    std::vector<float> dist(w * h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const double u = (c - 160.0) / 160.0, v = (r - 120.0) / 160.0;
            // The top left corner has u = -1 and v = -0.75, so its ray is about 1.6008 long and
            // its distance about 5.603 for a wall at 3.5.
            dist[size_t(r) * w + c] = float(wall * std::sqrt(1.0 + u * u + v * v));
        }
    std::vector<float> pcl(3 * w * h);
    ASSERT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), int32_t(pcl.size()), dist.data(), 0, w, h,
                                  &lens),
              w * h);
    double worst = 0;
    for (int i = 0; i < w * h; ++i)
        worst = std::max(worst, std::fabs(pcl[3 * size_t(i) + 2] - wall));
    // About eight float steps at 3.5, enough for rounding but not for a systematic bend towards
    // the corners.
    EXPECT_LT(worst, 2e-6);
    // The corner pixel keeps its place on the wall.
    EXPECT_NEAR(pcl[0], -3.5, 1e-5);
    EXPECT_NEAR(pcl[1], -3.5 * 120.0 / 160.0, 1e-5);
}

TEST_F(ReadoutTest, PointCloudsStopWhereTheOutputEnds) {
    const qvoro_pcl_lens_t lens{4.0f, 2.0f, 50.0f, 50.0f, 1.0f};
    std::vector<float> dist(8 * 4, 1.5f);
    // Points are whole ones only, capped by the 32 pixels of the image: 16 floats at stride 3 hold
    // 5 points and leave one float over, 23 at stride 4 hold 5 and leave three.
    struct Case {
        int stride;
        int32_t pcl_len;
        int32_t points;
    } cases[] = {
        {3, 10, 3}, {3, 9, 3}, {3, 8, 2}, {3, 2, 0}, {3, 16, 5}, {3, 27, 9}, {3, 0, 0},
        {4, 23, 5}, {4, 12, 3}, {4, 3, 0}, {4, -4, 0}, {3, 1000, 32}, {4, 1000, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("stride " + std::to_string(c.stride) + " pcl_len " + std::to_string(c.pcl_len));
        const size_t room = size_t(std::max(c.pcl_len, 0));
        // Eight extra floats behind the announced length reveal a write past the end, even when
        // that length is zero or negative.
        std::vector<float> pcl(room + 8, -5.0f);
        const int32_t n = c.stride == 3 ? qvoro_frame_get_pcl(&dev, pcl.data(), c.pcl_len,
                                                              dist.data(), 0, 8, 4, &lens)
                                        : qvoro_frame_get_pcl_xyzd(&dev, pcl.data(), c.pcl_len,
                                                                   dist.data(), 0, 8, 4, 0, &lens);
        EXPECT_EQ(n, c.points);
        // Nothing beyond the points written.
        for (size_t i = size_t(c.stride) * n; i < pcl.size(); ++i)
            ASSERT_EQ(pcl[i], -5.0f) << i;
    }
}

TEST_F(ReadoutTest, PointCloudsWithoutACallerLensUseTheDriversOrFail) {
    std::vector<float> dist(6 * 2, 3.0f), pcl(48);
    // The stand-in's lens: centre (1.5, 0.5), focal lengths 200 and 250.
    ASSERT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), 48, dist.data(), 0, 6, 2, nullptr), 12);
    // The driver is asked for a lens matching the 6 x 2 image passed in, not the 320 x 240 frame
    // set up by the fixture.
    EXPECT_EQ(g_dec.lens_w, 6);
    EXPECT_EQ(g_dec.lens_h, 2);
    const qvoro_pcl_lens_t same_lens{1.5f, 0.5f, 200.0f, 250.0f, 1.0f};
    // Pixel 10 is column 4 of row 1: u = 2.5 / 200 = 0.0125 and v = 0.5 / 250 = 0.002, giving z of
    // about 2.99976. The 0.1 that fake_lens also supplies has no part in the expected point.
    const auto want = ref_point(3.0f, 4, 1, same_lens, 3, nullptr);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(same(pcl[3 * 10 + k], want[size_t(k)], 3.0f)) << k;

    LogCapture log;
    g_dec.lens_ok = false;
    EXPECT_EQ(qvoro_frame_get_pcl_xyzd(&dev, pcl.data(), 48, dist.data(), 0, 6, 2, 0, nullptr), 0);
    ops.lens_param_get = nullptr;
    EXPECT_EQ(qvoro_frame_get_pcl(&dev, pcl.data(), 48, dist.data(), 0, 6, 2, nullptr), 0);
    // The expected count of one is taken over both failed calls together.
    EXPECT_EQ(log.count(QV_LOG_ERR,
                        "[qvoro_frame_get_pcl] Cannot generate PCL: no lens parameter in driver.\n"),
              1u);
}
