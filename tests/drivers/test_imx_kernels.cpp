// IMX distance and gray kernels against per-pixel formulas written out here
// (64-bit integers, the sample format decoded by hand), on unaligned raw
// bytes, on every vector path.
#include "drivers/decode_ref.h"
#include "drivers/epc/kernel_modes.h"
#include "imgproc/filter_ref.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace qv::epc;

// At 20 MHz the phase repeats after 299792458 / (2 * 20000000) = 7.4948 m, which truncates to 7494
// mm.
constexpr uint32_t k20M = 20000000, kRange = 7494;
// Filler for output buffers before a kernel runs. A sample that still holds it counts as not
// written.
constexpr uint16_t kGuard = 0xA5A5;

// Raw 16-bit words, stored one byte off alignment; `big` stores them
// big-endian (IMX four-plane frames), else little-endian.
struct Raw {
    uint32_t w, h;
    int planes;
    bool big;
    std::vector<uint8_t> bytes;
    // Planes lie one after another and are filled plane by plane in pixel order, so a seeded
    // generator in fn gives the same frame on each run. In a 4x5 frame, pixel 2 of plane 1 starts
    // at byte 1 + 2 * (20 + 2) = 45; the leading 1 is what makes the address odd.
    Raw(uint32_t w_, uint32_t h_, int planes_, bool big_, const std::function<uint16_t(int, size_t)> &fn)
        : w(w_), h(h_), planes(planes_), big(big_), bytes(1 + 2 * size_t(planes_) * w_ * h_) {
        for (int m = 0; m < planes; ++m)
            for (size_t i = 0; i < size_t(w) * h; ++i) {
                const uint16_t v = fn(m, i);
                uint8_t *p = bytes.data() + 1 + 2 * (m * size_t(w) * h + i);
                p[big ? 1 : 0] = uint8_t(v);
                p[big ? 0 : 1] = uint8_t(v >> 8);
            }
    }
    const uint8_t *data() const { return bytes.data() + 1; }
    // Puts the word together from single bytes, so the reference depends neither on the host's
    // byte order nor on alignment.
    uint16_t word(int m, size_t i) const {
        const uint8_t *p = data() + 2 * (m * size_t(w) * h + i);
        return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
    }
    // The IMX sample: the word's upper 12 bits, signed.
    int32_t imx(int m, size_t i) const { return int32_t(std::floor(int16_t(word(m, i)) / 16.0)); }
};

// Each word is the low 16 bits of one draw, so the four low bits that the IMX format discards are
// random too. A kernel that let them through would disagree with imx().
Raw random_raw(uint32_t w, uint32_t h, int planes, bool big, uint32_t seed) {
    std::mt19937 rng(seed);
    return Raw(w, h, planes, big, [&](int, size_t) { return uint16_t(rng()); });
}

// A driver and its state wired together by hand, with no device opened. drv.priv is a bare pointer
// to the State that st owns, so drv is usable only as long as the Rig lives.
struct Rig {
    qvoro_drv_t drv{"SONY chip driver", "S1", &imx_drv_ops, nullptr, nullptr};
    std::unique_ptr<State> st = std::make_unique<State>();
    Rig() {
        drv.priv = st.get();
        st->fam = &kImx;
        st->calib.plane_bytes = kImx.plane_bytes;
        st->calib.offset_mm = 0;
        st->mod_freq = k20M;
        st->range_mm = kRange;
        // Millimetres become phase units, 32768 to the full range, with truncation: 295 * 32768 /
        // 7494 = 1289. This value and the two coefficients below are derived from kRange, so they
        // have to change together with range_mm.
        st->box_len_ph = 295 * 32768 / kRange;
        st->tcoef_cb_ph = st->tcoef_cb * 32768.0f / float(kRange);
        st->tcoef_ib_ph = 32768.0f * st->tcoef_ib / float(kRange);
    }
};

using qvtest::wrap_ref;

// The offset every uncalibrated kernel adds: calibration offset less the
// rounded temperature term, plus the user offset.
int64_t offset_ref(const State &st) {
    const Calib &c = st.calib;
    // Both terms are summed in float and rounded once, halves away from zero. Rounding each term
    // separately could differ by a millimetre. At the calibration temperatures the sum is zero.
    const float tf = float(st.temp_cb - c.cal_cb) * st.tcoef_cb / 10.0f +
                     float(st.temp_ib - c.cal_ib) * st.tcoef_ib / 10.0f;
    return c.offset_mm - int64_t(std::round(tf)) + qvtest::final_ref(st).u;
}

// Phase to millimetres by way of integer steps that each truncate, so their order is part of the
// expected result. With ph = 16384 the distance is 16384 * 7494 / 32768 = 3747, before the scale
// and the offsets.
uint16_t ref_simple(int32_t ph, const State &st) {
    const qvtest::FinalRef f = qvtest::final_ref(st);
    // The scale as a fraction of 32768: a scale_um of 1000 gives exactly 32768 and leaves the
    // distance as it is.
    const int64_t r = st.range_mm, q = int64_t(st.calib.scale_um) * 32768 / 1000;
    const int64_t d2 = ph * r / 32768 * q / 32768;
    return uint16_t(wrap_ref(f.k + f.l * (d2 + offset_ref(st)) / 32768, r));
}

uint16_t ref_phase(uint16_t s, const State &st) {
    // Shifts the word by half a turn and folds it into 0..32767: 0 becomes 16384, 16384 becomes 0,
    // and 65535 becomes 81919 % 32768 = 16383. Unlike ref_simple, the scale is then applied by a
    // direct division by 1000.
    const int64_t ph = (int64_t(s) + 16384) % 32768, r = st.range_mm;
    return uint16_t(wrap_ref(offset_ref(st) + st.calib.scale_um * (ph * r / 32768) / 1000, r));
}

uint16_t ref_cal(int32_t ph, size_t p, State &st) { return uint16_t(qvtest::cal_ref(ph, p, st)); }

// Output buffers with eight spare elements behind the n pixels. untouched(n) finds writes past the
// end after a successful run, and untouched(0) shows that a refused call wrote nothing.
struct Out {
    std::vector<uint16_t> dst;
    std::vector<uint32_t> conf;
    explicit Out(size_t n) : dst(n + 8, kGuard), conf(n + 8, 0xA5A5A5A5u) {}
    bool untouched(size_t from) const {
        for (size_t i = from; i < dst.size(); ++i)
            if (dst[i] != kGuard || conf[i] != 0xA5A5A5A5u)
                return false;
        return true;
    }
};

// Phase inputs of pixel i: four IMX planes, or DCS row pairs (mode 1; the
// last pair repeats the one before it).
struct Pix {
    int32_t x, y;
    // Pixel whose calibration data applies, passed on to ref_cal. It differs from the output pixel
    // only in the repeated last row pair.
    size_t src;
};
// The row-pair branch needs an even height of at least four rows; otherwise the index wraps below
// zero or the partner row lies past the frame.
Pix ref_pix(const Raw &f, uint32_t mode, size_t i) {
    if (mode == kMode4Dcs)
        return {f.imx(3, i) - f.imx(2, i), f.imx(1, i) - f.imx(0, i), i};
    const size_t w = f.w;
    // The last pair has no rows below it to combine with, so it takes its values from two rows up.
    // In an 8x6 frame pixel 33 (row 4) becomes pixel 17 (row 2), and its partner word is then 33.
    if ((i / w) / 2 == f.h / 2 - 1)
        i -= 2 * w;
    // Taken after the shift above, so a repeated pair also keeps the order of the pair it copies.
    const bool odd = (i / w / 2) % 2 == 1;
    const int32_t s = f.word(0, i), t = f.word(0, i + 2 * w);
    // The difference wraps in 16 bits and is then read as signed: a sample of 0 gives 2048, and
    // 4095 gives -2047.
    const int32_t dk = int16_t(uint16_t(2048 - s)), dn = int16_t(uint16_t(2048 - t));
    return {odd ? dk : dn, odd ? dn : dk, i};
}

using Kernel = bool (*)(qvoro_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t, uint32_t);

// Runs `k` on every vector path and checks every pixel with `want`.
void expect_matches(Rig &r, const Raw &f, uint32_t mode, Kernel k,
                    const std::function<void(size_t, uint16_t *, uint32_t *)> &want) {
    const size_t n = size_t(f.w) * f.h;
    filtref::for_each_isa([&](const char *isa) {
        SCOPED_TRACE(isa);
        // Fresh guarded buffers for each path, so a path cannot pass on results left by the one
        // before.
        Out o(n);
        // A failed ASSERT leaves only this lambda, so the remaining paths still run.
        ASSERT_TRUE(k(&r.drv, o.dst.data(), o.conf.data(), f.data(), f.w, f.h, mode));
        EXPECT_TRUE(o.untouched(n));
        // Five mismatches are reported per path at most, which keeps a broken kernel from flooding
        // the output with a whole frame.
        size_t bad = 0;
        for (size_t i = 0; i < n && bad < 5; ++i) {
            uint16_t d;
            uint32_t c;
            want(i, &d, &c);
            if (o.dst[i] != d || o.conf[i] != c) {
                ADD_FAILURE() << "pixel " << i << ": " << o.dst[i] << "/" << o.conf[i] << ", want " << d << "/" << c;
                ++bad;
            }
        }
    });
}

// A quarter of the squared amplitude, truncated: x = 4095, y = 0 gives 16769025 >> 2 = 4192256.
uint32_t conf_of(const Pix &p) { return uint32_t((int64_t(p.x) * p.x + int64_t(p.y) * p.y) >> 2); }

void mount_planes(Rig &r, int planes) {
    Calib &c = r.st->calib;
    c.payload.assign(size_t(planes) * kImx.plane_bytes / 2, 0);
    // Pixel 5 of plane 2 holds 3000 + 10000 + 100 = 13100. Every 17th pixel of plane 1 repeats the
    // value of plane 0 (3080 at pixel 17), so the kernels also meet neighbouring planes with no
    // distance between them.
    for (int k = 0; k < planes; ++k)
        for (size_t i = 0; i < kImx.pixels(); ++i)
            c.plane(k)[i] = uint16_t(k == 1 && i % 17 == 0 ? 3000 + (i % 13) * 20 : 3000 + 5000 * k + (i % 13) * 20);
    c.drv.freq = k20M;
    c.num_dist = planes;
    c.step_um = 300000;
    // The i % 13 pattern averages 6 * 20 = 120 above the base of 3000. The last mean is one base
    // step of 5000 higher per further plane, 13120 for three planes.
    c.mean_first = 3120;
    c.mean_last = uint16_t(3120 + 5000 * (planes - 1));
    c.cal_cb = 300;
    c.cal_ib = 320;
}

} // namespace

TEST(ImxKernels, SampleIsTheSignedUpperTwelveBitsOfABigEndianWord) {
    // The low four bits are dropped, not rounded: 0x001F gives 1, and 0xFFEF gives 0xFFE, which is
    // -2.
    const uint8_t words[][2] = {{0x7F, 0xFF}, {0x80, 0x00}, {0xFF, 0xF0}, {0x00, 0x1F}, {0xFF, 0xEF}};
    const int32_t want[] = {2047, -2048, -1, 1, -2};
    for (size_t i = 0; i < std::size(want); ++i)
        EXPECT_EQ(imx_sample(words[i]), want[i]) << i;
}

TEST(ImxKernels, UncalibratedFourPlanesMatchTheFormula) {
    Rig r;
    struct Case {
        uint32_t w, h;
        int16_t cb, ib;
        bool terms; // system gain and offset, user offset
    } cases[] = {{8, 6, 0, 0, false}, {4, 5, 455, 280, false}, {640, 480, 300, 320, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        r.st->temp_cb = c.cb;
        r.st->temp_ib = c.ib;
        r.st->sys_calib_en = r.st->offset_en = c.terms;
        // Set in all cases but enabled only by `terms`, so the first two cases also show that
        // disabled gain and offsets are ignored.
        r.st->sys_gain = 1.25f;
        r.st->sys_offset = 7.5f;
        r.st->offset_mm = -40;
        const Raw f = random_raw(c.w, c.h, 4, true, c.w);
        expect_matches(r, f, kMode4Dcs, imx_calc_dist_calib_simple, [&](size_t i, uint16_t *d, uint32_t *cf) {
            const Pix p = ref_pix(f, kMode4Dcs, i);
            *d = ref_simple(phase15(p.x, p.y), *r.st);
            *cf = conf_of(p);
        });
    }
}

TEST(ImxKernels, PhaseWordsMatchTheFormula) {
    Rig r;
    r.st->temp_cb = 455;
    r.st->sys_calib_en = true; // never applies to phase words
    // ref_phase leaves the gain and system offset out, so a kernel that applied them would miss by
    // a wide margin.
    r.st->sys_gain = 2.0f;
    r.st->sys_offset = 100.0f;
    const Raw f = random_raw(640, 480, 1, false, 3);
    expect_matches(r, f, kModeImxPhase, imx_calc_dist_phase, [&](size_t i, uint16_t *d, uint32_t *c) {
        *d = ref_phase(f.word(0, i), *r.st);
        *c = 65536;
    });
    // A word of 0 is half the range plus the offset.
    r.st->temp_cb = 0;
    r.st->calib.offset_mm = 100;
    const Raw zero(4, 1, 1, false, [](int, size_t) { return uint16_t(0); });
    Out o(4);
    ASSERT_TRUE(imx_calc_dist_phase(&r.drv, o.dst.data(), o.conf.data(), zero.data(), 4, 1, kModeImxPhase));
    // 16384 * 7494 / 32768 = 3747, plus the offset of 100, makes 3847.
    EXPECT_EQ(o.dst[0], 16384 * kRange / 32768 + 100);
    EXPECT_EQ(o.conf[3], 65536u);
}

TEST(ImxKernels, CalibratedModesMatchTheFormula) {
    Rig r;
    mount_planes(r, 3);
    // 155 above and 40 below the calibration temperatures, so the two temperature differences have
    // opposite signs.
    r.st->temp_cb = 455;
    r.st->temp_ib = 280;
    struct Case {
        uint32_t mode, w, h;
    } cases[] = {{kMode4Dcs, 8, 6}, {kMode4Dcs, 4, 5}, {kModeImxPhase, 8, 6}, {kMode4Dcs, 640, 480},
                 {kModeImxPhase, 640, 480}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.w << "x" << c.h);
        const bool four = c.mode == kMode4Dcs;
        // Mode 1 takes 0 and 4095 like any sample: no clipping test.
        std::mt19937 rng(c.w);
        // Row-pair frames hold 12-bit samples, a fifth of them forced to an extreme: a draw of 10
        // gives 4095, and 15 gives 0.
        const Raw f(c.w, c.h, four ? 4 : 1, four, [&](int, size_t) {
            const uint32_t v = rng();
            return four ? uint16_t(v) : uint16_t(v % 5 == 0 ? (v % 2 ? 0 : 4095) : v % 4096);
        });
        expect_matches(r, f, c.mode, imx_calc_dist_calib, [&](size_t i, uint16_t *d, uint32_t *cf) {
            const Pix p = ref_pix(f, c.mode, i);
            *d = ref_cal(phase15(p.x, p.y), p.src, *r.st);
            *cf = conf_of(p);
        });
    }
    // A frame larger than the planes is refused.
    Out o(644 * 480);
    qvtest::LogCapture log;
    // Four planes of two bytes make eight bytes per pixel.
    const std::vector<uint8_t> big(8 * 644 * 480);
    EXPECT_FALSE(imx_calc_dist_calib(&r.drv, o.dst.data(), o.conf.data(), big.data(), 644, 480, kMode4Dcs));
    EXPECT_TRUE(log.contains("[calc_dist_calib_drnu_lut_2dcs_mbr] image size 644x480 not support\n"));
}

TEST(ImxGray, FourPlanesMatchTheFormulaAndOtherModesAreRefused) {
    Rig r;
    const Raw f = random_raw(640, 480, 4, true, 11);
    const size_t n = size_t(f.w) * f.h;
    filtref::for_each_isa([&](const char *isa) {
        SCOPED_TRACE(isa);
        std::vector<uint16_t> out(n + 4, kGuard);
        ASSERT_TRUE(imx_calc_gray(&r.drv, out.data(), f.data(), f.w, f.h, kMode4Dcs));
        for (size_t i = 0; i < n; ++i) {
            // x and y are swapped against ref_pix, which does not matter for a sum of squares.
            const int64_t x = f.imx(1, i) - f.imx(0, i), y = f.imx(3, i) - f.imx(2, i);
            ASSERT_EQ(out[i], fast_sqrt(uint32_t((x * x + y * y) / 4))) << i;
        }
        EXPECT_EQ(out[n], kGuard);
    });

    struct Case {
        uint32_t mode, w, h;
        // A null line means that the call must fail without logging anything; the two cases with a
        // message must log it exactly once.
        const char *line; // logged, or null
    } cases[] = {{kModeImxPhase, 8, 6, "[imx_calc_gray] [imx_calc_gray]Not support Mode!\n"},
                 {kMode4DcsPairs, 8, 6, "[imx_calc_gray] [imx_calc_gray]Not support Mode!\n"},
                 {kMode4Dcs, 3, 5, nullptr},
                 {kModeSport, 8, 6, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<uint16_t> out(c.w * c.h, kGuard);
        qvtest::LogCapture log;
        EXPECT_FALSE(imx_calc_gray(&r.drv, out.data(), f.data(), c.w, c.h, c.mode));
        // Counting guards over the whole buffer shows that the refusal came before the first
        // write.
        EXPECT_EQ(std::count(out.begin(), out.end(), kGuard), long(out.size()));
        if (c.line)
            EXPECT_EQ(log.count(QV_LOG_ERR, c.line), 1u);
        else
            EXPECT_TRUE(log.lines().empty());
    }
    // The four-plane distance kernel refuses the two-plane row pairs the
    // same way.
    Out o(48);
    qvtest::LogCapture log;
    EXPECT_FALSE(imx_calc_dist_calib_simple(&r.drv, o.dst.data(), o.conf.data(), f.data(), 8, 6, kMode4DcsPairs));
    EXPECT_EQ(log.count(QV_LOG_ERR, "[imx_calc_dist_calib_simple] [imx_calc_dist_calib_simple]Not support Mode!\n"), 1u);
    EXPECT_TRUE(o.untouched(0));
}
