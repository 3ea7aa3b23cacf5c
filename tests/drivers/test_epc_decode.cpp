// EPC frame decoding on hand-built frames: the whole-image steps alone, then
// frame_decode through the driver table (lengths and formats, the sum check,
// HDR, the amplitude filter over frame sequences, the spatial chain, the
// window, undistortion and the gray shortcut).
#include "drivers/drivers.h"
#include "drivers/epc/decode_steps.h"
#include "drivers/epc/kernels.h"
#include "drivers/epc_raw.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using namespace qv::epc;
using qvtest::EpcRow;
using qvtest::frame_info;
using qvtest::RawFrame;

constexpr uint16_t R = kRejected;

// The decoder's square root: halve the exponent on the float's bit pattern.
uint16_t sqrt_bits(uint32_t c) {
    const int32_t b = std::bit_cast<int32_t>(float(c));
    return uint16_t(int32_t(std::bit_cast<float>(((b - 0x800000) >> 1) + 0x20000000)));
}

} // namespace

TEST(EpcDecodeSteps, RowsGoFromTheMiddleOutwards) {
    // Image row of each raw row for height 8, then every height up to 9:
    // each image row is written exactly once, the odd height's last row
    // stays last.
    const uint32_t want8[8] = {3, 4, 2, 5, 1, 6, 0, 7};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(image_row(i, 8), want8[i]) << i;
    for (uint32_t h = 1; h <= 9; ++h) {
        const uint32_t w = 3;
        std::vector<uint32_t> src(w * h), dst(w * h, 0xFFFFFFFF);
        std::iota(src.begin(), src.end(), 0u);
        reorder_rows_u32(dst.data(), src.data(), w, h);
        std::vector<uint16_t> src16(src.begin(), src.end()), dst16(w * h, 0xFFFF);
        reorder_rows_u16(dst16.data(), src16.data(), w, h);
        std::vector<bool> seen(h);
        for (uint32_t i = 0; i < h; ++i) {
            const uint32_t y = image_row(i, h);
            ASSERT_LT(y, h);
            EXPECT_FALSE(seen[y]) << "h=" << h << " raw row " << i;
            seen[y] = true;
            for (uint32_t x = 0; x < w; ++x) {
                EXPECT_EQ(dst[y * w + x], i * w + x);
                EXPECT_EQ(dst16[y * w + x], i * w + x);
            }
        }
        if (h % 2) {
            EXPECT_EQ(image_row(h - 1, h), h - 1);
        }
    }
}

TEST(EpcDecodeSteps, HdrMergeKeepsTheBetterExposedPair) {
    struct Case {
        uint32_t a, b;
        bool a_wins;
    } cases[] = {
        {3000, 2000, true},     {4100000, 1000, false}, {5000, 4100000, true},
        {0, 4100000, false},    {2000, 3000, false},    {4000000, 1000, false},
        {1000, 4000000, false}, {4000001, 4000001, true},
    };
    // w = 4: a pair holds 8 positions, one case each. Height 6: one full
    // group and two rows that must stay as they are.
    const uint32_t w = 4, h = 6;
    std::vector<uint32_t> conf(w * h, 77);
    std::vector<uint16_t> val(w * h, 7);
    for (uint32_t p = 0; p < 8; ++p) {
        conf[p] = cases[p].a, val[p] = uint16_t(100 + p);
        conf[8 + p] = cases[p].b, val[8 + p] = uint16_t(200 + p);
    }
    hdr_merge(val.data(), conf.data(), w, h);
    for (uint32_t p = 0; p < 8; ++p) {
        const Case &c = cases[p];
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        const uint16_t v = uint16_t(c.a_wins ? 100 + p : 200 + p);
        EXPECT_EQ(val[p], v);
        EXPECT_EQ(val[8 + p], v);
        EXPECT_EQ(conf[p], c.a_wins ? c.a : c.b);
        EXPECT_EQ(conf[8 + p], conf[p]);
    }
    for (uint32_t p = 16; p < w * h; ++p)
        EXPECT_TRUE(val[p] == 7 && conf[p] == 77) << p;

    // Fewer than four rows: nothing to merge.
    std::vector<uint32_t> c3 = {9, 1, 2, 8, 5, 5};
    std::vector<uint16_t> v3 = {1, 2, 3, 4, 5, 6};
    hdr_merge(v3.data(), c3.data(), 2, 3);
    EXPECT_EQ(v3, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
}

TEST(EpcDecodeSteps, FrameHashWeighsWordsByPosition) {
    auto with = [](auto set) {
        qvoro_frame_info_t i{};
        set(i);
        return frame_hash(&i);
    };
    // s1 is the word sum, s2 the sum of the running sums: word k counts
    // 16 - k times; both are taken modulo 65535.
    EXPECT_EQ(with([](auto &) {}), 0u);
    EXPECT_EQ(with([](auto &i) { i.frame_size = 0x00010002; }), (2u * 16 + 15) << 16 | 3);
    EXPECT_EQ(with([](auto &i) { i.temp_cb = 1; }), 6u << 16 | 1);
    EXPECT_EQ(with([](auto &i) { i.temp_ib = 1; }), 5u << 16 | 1);
    EXPECT_EQ(with([](auto &i) { i.bpp = 1; }), 8u << 16 | 1);
    EXPECT_EQ(with([](auto &i) { i.rsv0 = 1; }), 0x100u * 8 << 16 | 0x100);
    EXPECT_EQ(with([](auto &i) { i.timestamp_frac = 0x10000; }), 1u << 16 | 1);
    EXPECT_EQ(with([](auto &i) { i.temp_cb = -1; }), 0u); // 0xFFFF = 65535
    EXPECT_NE(with([](auto &i) { i.frame_idx = 1; }), with([](auto &i) { i.frame_format = 1; }));
}

TEST(EpcDecodeSteps, DcsSumsNeedMoreThanSixtyPercentInBand) {
    struct Case {
        uint16_t dcs0, dcs2;   // 61 pixels get these on the first axis
        uint32_t in_a, in_b;   // pixels whose sums are in band, of 100
        bool ok;
    } cases[] = {
        {2000, 2096, 61, 61, true}, {2000, 2017, 61, 61, true},  {2000, 2175, 61, 61, true},
        {2000, 2016, 61, 61, false}, {2000, 2176, 61, 61, false}, {2000, 2096, 60, 61, false},
        {2000, 2096, 61, 60, false}, {0x1000 + 2000, 0xF000 + 2096, 61, 61, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dcs0 << "+" << c.dcs2 << " " << c.in_a << "/" << c.in_b);
        RawFrame f(10, 10, 4, 100); // sums of 200: out of band
        for (uint32_t i = 0; i < c.in_a; ++i)
            f.put(0, i, c.dcs0), f.put(2, i, c.dcs2);
        for (uint32_t i = 0; i < c.in_b; ++i)
            f.put(1, 99 - i, 4000), f.put(3, 99 - i, 96);
        EXPECT_EQ(dcs_sums_ok(f.bytes.data(), 100), c.ok);
    }
}

TEST(EpcDecodeSteps, MinimumAmplitudeWithAndWithoutHysteresis) {
    // Threshold 30: band [900, 2018^2]; hysteresis 10 widens it by 100.
    const uint32_t high = 2018u * 2018u;
    struct Step {
        uint32_t c;
        bool plain_kept, masked_kept;
    } seq[] = {
        {899, false, false},        {900, true, true},          {850, false, true},
        {800, false, true},         {799, false, false},        {850, false, false},
        {high, true, true},         {high + 100, false, true},  {high + 101, false, false},
        {high + 50, false, false},  {high - 1, true, true},
    };
    uint8_t mask = 0;
    for (const Step &s : seq) {
        SCOPED_TRACE(s.c);
        uint16_t plain = 1234, masked = 1234;
        minamp_plain(&plain, &s.c, 1, 30);
        minamp_masked(&masked, &s.c, &mask, 1, 30, 10);
        EXPECT_EQ(plain, s.plain_kept ? 1234 : R);
        EXPECT_EQ(masked, s.masked_kept ? 1234 : R);
    }
    // A hysteresis wider than the threshold never drops a pixel from below;
    // the upper limit saturates instead of wrapping.
    uint8_t m = 1;
    uint32_t c = 0;
    uint16_t v = 5;
    minamp_masked(&v, &c, &m, 1, 30, 40);
    EXPECT_EQ(v, 5);
    c = 0xFFFFFFFF;
    minamp_masked(&v, &c, &m, 1, 0, 0xFFFF);
    EXPECT_EQ(v, 5);
}

TEST(EpcDecodeSteps, DistanceWindow) {
    std::vector<uint16_t> v = {0, 80, 100, 101, 12391, 12392, 12441, 60000, 60001, 65300, 65500};
    dist_window(v.data(), uint32_t(v.size()), 12491);
    EXPECT_EQ(v, (std::vector<uint16_t>{R, R, R, 101, 12391, R, R, R, 60001, 65300, 65500}));
    // A range below 100 mm leaves no distance.
    std::vector<uint16_t> s = {101, 5000, 65500};
    dist_window(s.data(), 3, 50);
    EXPECT_EQ(s, (std::vector<uint16_t>{R, R, 65500}));
}

TEST(EpcDecode, LengthsAndFormats) {
    // 4 x 4 pixels: format 2 needs 128 bytes, format 1 64, formats 4 and 10 32.
    struct Case {
        uint16_t format;
        uint32_t raw_len, frame_size, dst_len;
        int32_t kind;
        int32_t want;
        const char *log; // nullptr: no error or info line
    } cases[] = {
        {2, 128, 128, 32, 1, 32, nullptr},
        {2, 126, 128, 32, 1, -1, "[epc_frame_decode] wrong data len: src=126, dst=32\n"},
        {2, 228, 128, 32, 1, 32, nullptr},
        {2, 228, 126, 32, 1, -1, "[epc_frame_decode] wrong data len: src=126, dst=32\n"},
        {2, 128, 128, 31, 1, -1, "[epc_frame_decode] wrong data len: src=128, dst=31\n"},
        {0x102, 128, 128, 32, 2, 32, nullptr}, // the low byte decides
        {1, 64, 64, 32, 1, 32, nullptr},
        {1, 63, 64, 32, 1, -1, "wrong data len: src=63"},
        {4, 32, 32, 32, 2, 32, nullptr},
        {10, 32, 32, 32, 1, 32, nullptr},
        {10, 30, 32, 32, 1, -1, "wrong data len: src=30"},
        {0, 128, 128, 32, 1, -1, nullptr},
        {8, 128, 128, 32, 1, -1, nullptr},
        {3, 128, 128, 32, 1, -1, nullptr},
        {11, 128, 128, 32, 1, -1, nullptr},
        {0xAB, 128, 153600, 32, 1, -1, "[epc_frame_decode] Calibration data frame,size:153600\n"},
        {2, 128, 128, 32, 3, -1, nullptr},
        {2, 128, 128, 32, 0, -1, nullptr},
    };
    EpcRow row;
    RawFrame f(4, 4, 4);
    f.bytes.resize(228);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " raw " << c.raw_len << " dst "
                                        << c.dst_len << " kind " << c.kind);
        qvoro_frame_info_t info = frame_info(f, c.format);
        info.frame_size = c.frame_size;
        std::vector<uint16_t> out(c.dst_len / 2 + 1);
        qvtest::LogCapture log;
        EXPECT_EQ(row.drv.ops->frame_decode(&row.drv, out.data(), c.dst_len, c.kind, f.bytes.data(),
                                            c.raw_len, &info),
                  c.want);
        const size_t lines = log.count(QV_LOG_ERR, "") + log.count(QV_LOG_INF, "");
        EXPECT_EQ(lines, c.log ? 1u : 0u);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
    // An image without pixels is refused like a short buffer.
    qvoro_frame_info_t info = frame_info(f, 2);
    info.width = 0;
    std::vector<uint16_t> out(16);
    EXPECT_EQ(row.decode(out, 1, f, info), -1);
}

TEST(EpcDecode, FailedSumCheckDropsOneFrameASecond) {
    EpcRow row;
    row.st->dcs_check_en = true;
    RawFrame bad(4, 4, 4, 1000), good(4, 4, 4, 2048), pairs(4, 4, 1, 2048);
    const qvoro_frame_info_t ib = frame_info(bad, 2), ig = frame_info(good, 2),
                             ip = frame_info(pairs, 4);
    std::vector<uint16_t> out(16);
    // The failure time is process-wide: start just after a second begins.
    qv_timeval_t t0, t;
    qv_time_now(&t0);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        qv_time_now(&t);
    } while (t.sec == t0.sec);
    EXPECT_EQ(row.decode(out, 1, bad, ib), -1);
    EXPECT_EQ(row.decode(out, 1, bad, ib), 32);  // within the same second
    EXPECT_EQ(row.decode(out, 2, good, ig), 32); // sums of 4096 pass
    EXPECT_EQ(row.decode(out, 1, pairs, ip), 32);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qv_time_now(&t0);
    } while (t0.sec == t.sec);
    // Other formats never pass the check.
    EXPECT_EQ(row.decode(out, 1, pairs, ip), -1);
    row.st->dcs_check_en = false;
    EXPECT_EQ(row.decode(out, 1, bad, ib), 32);
}

TEST(EpcDecode, HdrMergeOfDistanceAndGray) {
    // One group of four raw rows, 4 wide: pair A (raw rows 0, 1) along one
    // axis, pair B (rows 2, 3) along the other, so they decode to different
    // distances; the brighter pair must fill all four rows.
    for (bool a_brighter : {true, false}) {
        SCOPED_TRACE(a_brighter);
        EpcRow row;
        RawFrame f(4, 4, 4);
        for (uint32_t i = 0; i < 16; ++i) {
            const bool pair_a = i < 8;
            const int amp = pair_a == a_brighter ? 300 : 100;
            if (pair_a)
                f.pixel4(i, amp, 0);
            else
                f.pixel4(i, 0, amp);
        }
        const qvoro_frame_info_t info = frame_info(f, 2);
        std::vector<uint16_t> plain(16), hdr(16), gray(16);
        ASSERT_EQ(row.decode(plain, 1, f, info), 32);
        row.st->hdr_en = true;
        ASSERT_EQ(row.decode(hdr, 1, f, info), 32);
        // Raw rows 0..3 are image rows 1, 2, 0, 3.
        const uint32_t win_row = a_brighter ? 1 : 0;
        EXPECT_NE(plain[1 * 4], plain[0]);
        for (uint32_t p = 0; p < 16; ++p)
            EXPECT_EQ(hdr[p], plain[win_row * 4 + p % 4]) << p;
        EXPECT_EQ(row.st->conf_buf[0], 300u * 300u);

        qvoro_frame_info_t other = info;
        other.frame_idx++; // not the frame just decoded: calc_gray runs
        ASSERT_EQ(row.decode(gray, 2, f, other), 32);
        for (uint32_t p = 0; p < 16; ++p)
            EXPECT_EQ(gray[p], sqrt_bits(300 * 300)) << p;
    }
}

TEST(EpcDecode, AmplitudeFilterOverFrames) {
    // Pixel 5 dims and brightens frame by frame (confidence a^2 + b^2); the
    // others stay bright. Threshold 30, hysteresis 10: band [900, 2018^2],
    // with the mask a valid pixel stays valid from 800 to 2018^2 + 100.
    struct Step {
        int a, b;
        bool masked_kept, plain_kept;
    } seq[] = {{30, 0, true, true},   {29, 0, true, false},    {28, 4, true, false},
               {28, 3, false, false}, {29, 0, false, false},   {30, 0, true, true},
               {2018, 0, true, true}, {2018, 10, true, false}, {2018, 11, false, false},
               {2018, 10, false, false}, {2018, 0, true, true}};
    for (bool mask : {true, false}) {
        SCOPED_TRACE(mask);
        EpcRow row;
        row.st->minamp_en = true;
        row.st->minamp_mask_en = mask;
        uint16_t idx = 0;
        for (const Step &s : seq) {
            SCOPED_TRACE(testing::Message() << s.a << "," << s.b);
            RawFrame f(4, 4, 4);
            for (uint32_t i = 0; i < 16; ++i)
                f.pixel4(i, 200, 0);
            f.pixel4(5, s.a, s.b);
            std::vector<uint16_t> out(16);
            ASSERT_EQ(row.decode(out, 1, f, frame_info(f, 2, ++idx)), 32);
            const uint32_t y = image_row(1, 4); // raw pixel 5: raw row 1, column 1
            const bool kept = mask ? s.masked_kept : s.plain_kept;
            EXPECT_EQ(out[y * 4 + 1] != R, kept) << out[y * 4 + 1];
            EXPECT_NE(out[0], R);
        }
    }
}

namespace {

// A format-2 frame of varied phases and amplitudes, none clipped.
RawFrame varied_frame(uint32_t w, uint32_t h, uint32_t seed) {
    RawFrame f(w, h, 4);
    uint32_t x = seed;
    auto next = [&x](int mod) { return int((x = x * 1664525u + 1013904223u) >> 8) % mod; };
    for (uint32_t i = 0; i < w * h; ++i)
        f.pixel4(i, next(1500) - 750, next(1500) - 750);
    return f;
}

} // namespace

TEST(EpcDecode, SpatialChainRunsInOrderAndOnlyAboveLevelOne) {
    struct Case {
        uint8_t level;
        bool sport_en;
        uint8_t sport_mode;
        bool flypix;
        const char *chain; // m median, b edge-preserving, f flying pixels, F with twice the threshold, h hole fill
    } cases[] = {
        {1, false, 0, true, ""},   {2, false, 0, true, "mbfh"}, {5, false, 0, false, "mbh"},
        {5, true, 0, true, "mbFh"}, {5, true, 1, true, "mh"},   {5, true, 2, true, "mh"},
    };
    const uint32_t w = 16, h = 8, n = w * h;
    const RawFrame f = varied_frame(w, h, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.level) << " sport " << c.sport_en << "/"
                                        << int(c.sport_mode) << " flypix " << c.flypix);
        EpcRow row;
        ASSERT_TRUE(qv_bpf2d_iir_init(&row.st->bpf, w, h, 0.02f, 0.1f, 0, 4096));
        row.st->sport_en = c.sport_en;
        row.st->sport_mode = c.sport_mode;
        row.st->flypix_en = c.flypix;
        row.st->flypix_thr = 20000;
        std::vector<uint16_t> base(n), out(n), a(n), b(n);
        ASSERT_EQ(row.decode(base, 1, f, frame_info(f, 2)), int32_t(2 * n));
        row.st->spatial_en = true;
        row.st->spatial_level = c.level;
        ASSERT_EQ(row.decode(out, 1, f, frame_info(f, 2)), int32_t(2 * n));
        a = base;
        for (const char *s = c.chain; *s; ++s) {
            switch (*s) {
            case 'm': qv_median2d_u16_k3(b.data(), a.data(), w, h); break;
            case 'b': qv_bpf2d_iir(&row.st->bpf, b.data(), a.data(), w, h); break;
            case 'f': qv_flypix_u16_k3(b.data(), a.data(), w, h, 20000); break;
            case 'F': qv_flypix_u16_k3(b.data(), a.data(), w, h, 40000); break;
            case 'h': qv_fhole_u16_k3(b.data(), a.data(), w, h, 0); break;
            }
            std::swap(a, b);
        }
        dist_window(a.data(), n, 12491);
        EXPECT_EQ(out, a);
        if (*c.chain) {
            EXPECT_NE(out, base);
        }
    }
}

TEST(EpcDecode, WindowKeepsClippedCodes) {
    // Format 4, all samples at mid scale (4245 mm), one clipped sample.
    EpcRow row;
    RawFrame f(4, 4, 1);
    f.put(0, 0, 4095);
    const qvoro_frame_info_t info = frame_info(f, 4);
    std::vector<uint16_t> out(16);
    ASSERT_EQ(row.decode(out, 1, f, info), 32);
    const uint32_t clipped = image_row(0, 4) * 4;
    EXPECT_EQ(out[clipped], kClipped);
    EXPECT_EQ(out[clipped + 1], 4245);
    for (int32_t off : {80 - 4245, 12441 - 4245}) {
        row.st->offset_mm = off;
        ASSERT_EQ(row.decode(out, 1, f, info), 32);
        EXPECT_EQ(out[clipped], kClipped);
        EXPECT_EQ(out[clipped + 1], R);
    }
}

TEST(EpcDecode, UndistortionOnlyAt320x240) {
    EpcRow row;
    const qvoro_lens_param_t lens = qv::lens_default(qv::LensFamily::Epc);
    ASSERT_GT(qv_calib_len_init_map(&row.st->lens_map, &lens), 0);
    for (uint32_t w : {320u, 160u}) {
        const uint32_t h = w * 3 / 4, n = w * h;
        SCOPED_TRACE(w);
        const RawFrame f = varied_frame(w, h, 3);
        for (int32_t kind : {1, 2}) {
            std::vector<uint16_t> base(n), out(n), want(n);
            row.st->undistort_en = false;
            qvoro_frame_info_t info = frame_info(f, 2, uint16_t(kind));
            ASSERT_EQ(row.decode(base, kind, f, info), int32_t(2 * n));
            row.st->undistort_en = true;
            info.frame_idx += 10; // gray by calc_gray both times
            ASSERT_EQ(row.decode(out, kind, f, info), int32_t(2 * n));
            if (w == 320) {
                ASSERT_TRUE(qv_calib_len_undistort_u16(&row.st->lens_map, want.data(), n, base.data(),
                                                       320, 240, 0));
                EXPECT_NE(want, base);
            } else {
                want = base;
            }
            EXPECT_EQ(out, want) << "kind " << kind;
        }
    }
}

TEST(EpcDecode, GrayReusesTheConfidencesOfTheSameFrame) {
    const uint32_t w = 16, h = 8, n = w * h;
    EpcRow row;
    const RawFrame f = varied_frame(w, h, 11);
    const qvoro_frame_info_t info = frame_info(f, 2, 40);
    std::vector<uint16_t> dist(n), shortcut(n), full(n);
    ASSERT_EQ(row.decode(dist, 1, f, info), int32_t(2 * n));
    {
        qvtest::LogCapture log;
        ASSERT_EQ(row.decode(shortcut, 2, f, info), int32_t(2 * n));
        EXPECT_EQ(log.count(QV_LOG_TRC, "[epc_frame_decode] use confid hash to calc gray ...\n"), 1u);
    }
    for (uint32_t p = 0; p < n; ++p)
        ASSERT_EQ(shortcut[p], sqrt_bits(row.st->conf_buf[p])) << p;
    // Any other record is another frame: the gray kernel runs, and gives the
    // same values for a four-plane frame.
    qvoro_frame_info_t other = info;
    other.temp_ib = 1;
    qvtest::LogCapture log;
    ASSERT_EQ(row.decode(full, 2, f, other), int32_t(2 * n));
    EXPECT_FALSE(log.contains("use confid hash"));
    EXPECT_EQ(full, shortcut);
}

TEST(EpcDecode, AFrameTheKernelRefusesKeepsTheDestination) {
    // 5 x 5 pixels: not a multiple of four, so the kernel writes nothing.
    // Decoding goes on with what dst held and no confidence, whichever
    // buffer the filter steps end in.
    for (bool spatial : {false, true}) {
        SCOPED_TRACE(spatial);
        EpcRow row;
        row.st->spatial_en = spatial;
        row.st->flypix_en = false; // three steps: the kernel writes into dst
        row.st->pix_calib_en = true;
        RawFrame f(5, 5, 4);
        const qvoro_frame_info_t info = frame_info(f, 2);
        std::vector<uint16_t> out(25, 1234), gray(25, 99);
        qvtest::LogCapture quiet; // the edge-preserving filter has no state for 5 x 5
        ASSERT_EQ(row.decode(out, 1, f, info), 50);
        EXPECT_EQ(out, std::vector<uint16_t>(25, 1234));
        ASSERT_EQ(row.decode(gray, 2, f, info), 50);
        EXPECT_EQ(gray, std::vector<uint16_t>(25, 0));
    }
}
