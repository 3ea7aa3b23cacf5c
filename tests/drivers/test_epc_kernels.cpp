// EPC distance and gray kernels against per-pixel reference formulas written
// out plainly here (image coordinates, 64-bit integers), on small frames with
// unaligned raw bytes, on every vector path.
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

constexpr uint32_t k12M = 12000000;
// Fill value for output cells before a kernel runs; a cell that still holds it afterwards counts
// as never written.
constexpr uint16_t kGuard = 0xA5A5;

// A raw frame of `planes` planes, stored one byte off alignment.
struct Raw {
    uint32_t w, h;
    std::vector<uint8_t> bytes;
    // Calls fn(plane, pixel) plane by plane in row-major order and stores each result low byte
    // first, so a stateful fn gives a repeatable frame. Sample i of plane m starts at byte 1 + 2 *
    // (m * w * h + i): in an 8x6 frame, plane 1 begins at byte 97.
    Raw(uint32_t w_, uint32_t h_, int planes, const std::function<uint16_t(int, size_t)> &fn)
        : w(w_), h(h_), bytes(1 + 2 * size_t(planes) * w_ * h_) {
        for (int m = 0; m < planes; ++m)
            for (size_t i = 0; i < size_t(w) * h; ++i) {
                const uint16_t v = fn(m, i);
                uint8_t *p = bytes.data() + 1 + 2 * (m * size_t(w) * h + i);
                p[0] = uint8_t(v);
                p[1] = uint8_t(v >> 8);
            }
    }
    const uint8_t *data() const { return bytes.data() + 1; }
    // Puts a sample together from its two bytes, so the odd address needs no aligned 16-bit load.
    // There is no bounds check: m must be below the plane count the frame was built with.
    uint16_t at(int m, size_t i) const {
        const uint8_t *p = data() + 2 * (m * size_t(w) * h + i);
        return uint16_t(p[0] | p[1] << 8);
    }
};

// Random samples over the 12-bit range with clipped values sprinkled in;
// `high` adds bits above the 12 the sensor uses.
Raw random_raw(uint32_t w, uint32_t h, int planes, uint32_t seed, bool high = false) {
    std::mt19937 rng(seed);
    return Raw(w, h, planes, [&](int, size_t) -> uint16_t {
        // One draw decides both the value and the high bits, so a seed fixes the whole frame.
        // About three samples in 23 land on 0, 4095 or 1: the first two clip in either variant,
        // while 1 clips only in the calibrated one.
        const uint32_t r = rng();
        uint16_t v = r % 23 == 0 ? 0 : (r % 23 == 1 ? 4095 : (r % 23 == 2 ? 1 : uint16_t(r % 4096)));
        // The bits are added to edge values too, so 4095 can become 0x3FFF. Such a sample counts
        // as clipped only where the code masks it to 12 bits or tests for anything above 4093.
        if (high && r % 7 == 0)
            v |= 0x3000;
        return v;
    });
}

// A driver handle wired to a State on the heap. The Rig owns the State and drv.priv only borrows
// it, so the handle must not be used after the Rig is gone.
struct Rig {
    qvoro_drv_t drv{"EPC chip driver", "E2", &drv_ops, nullptr, nullptr};
    std::unique_ptr<State> st = std::make_unique<State>();
    Rig() {
        drv.priv = st.get();
        st->mod_freq = k12M;
        st->range_mm = 12491;
        // Integer division truncates: 295 * 32768 / 12491 is 773.9 and becomes 773, the box value
        // used in the hand-worked calibrated positions.
        st->box_len_ph = 295 * 32768 / 12491;
        // The _ph fields are the millimetre coefficients in phase units, 32768 to the 12491 mm
        // range. They are computed once here, so a test that later changes tcoef_cb or range_mm
        // leaves them at these values; the tests that do so run the uncalibrated kernels.
        st->tcoef_cb_ph = st->tcoef_cb * 32768.0f / 12491.0f;
        st->tcoef_ib_ph = 32768.0f * st->tcoef_ib / 12491.0f;
    }
};

// --- reference formulas ---------------------------------------------------------

int32_t s16(int32_t v) { return int16_t(uint16_t(v)); }
using qvtest::wrap_ref;

// Phase to millimetres without a calibration record: phase to range, then scale, then offsets,
// then system gain, then wrap into the range. Each integer division truncates, so the order of the
// steps is part of the result: phase 16384 with range 12491 gives 6245, not 6245.5.
int64_t ref_nocal(int32_t ph, const State &st, bool mode4) {
    const Calib &c = st.calib;
    const float tf = float(st.temp_cb - c.cal_cb) * st.tcoef_cb / 10.0f +
                     float(st.temp_ib - c.cal_ib) * st.tcoef_ib / 10.0f;
    const qvtest::FinalRef f = qvtest::final_ref(st);
    // The temperature term is rounded to whole millimetres, halves away from zero, before it is
    // subtracted. A difference of 25 with coefficient 1.0 gives 2.5, so 3 mm come off; -25 adds 3
    // mm.
    const int64_t o = c.offset_mm - int64_t(std::round(tf)) + f.u, r = st.range_mm;
    const int64_t d1 = ph * r / 32768;
    // The 4-DCS mode first turns the scale into a 1/32768 fraction, which can lose a millimetre
    // against the direct division. For d1 = 1000 and scale 1100 the fraction is 36044 and the
    // result 1099, while the other modes give 1100.
    const int64_t d2 = mode4 ? d1 * (int64_t(c.scale_um) * 32768 / 1000) / 32768 : c.scale_um * d1 / 1000;
    return wrap_ref(f.k + f.l * (d2 + o) / 32768, r);
}

int64_t ref_cal(int32_t ph, size_t p, State &st) { return qvtest::cal_ref(ph, p, st); }

// The phase inputs, confidence inputs and clip flag of raw pixel i.
struct Pix {
    // cx and cy equal x and y except in the calibrated sport mode, which takes confidence from
    // other sample differences. add is a phase shift the caller adds to phase15(x, y) modulo
    // 32768.
    int32_t x, y, cx, cy, add;
    bool clip;
    size_t src; // the pixel computed (the last row pair copies the one before)
};

// Selects the samples one output pixel depends on, per mode, and turns them into signed
// differences. The calibrated and uncalibrated kernels differ in clip limits, in masking and in
// the sport samples, which is why cal is needed here.
Pix ref_pix(const Raw &f, uint32_t mode, bool cal, uint32_t freq, size_t i) {
    // Any mode whose low byte is 1 is handled as the 2-DCS row-pair mode, which is what the 0x001
    // test case relies on.
    if ((mode & 0xFF) == 1)
        mode = kMode2DcsPairs;
    const size_t w = f.w, row = i / w;
    const bool pairs = (mode & 0xFF) == 1 || mode == kMode4DcsPairs;
    // A pixel needs the row pair below its own, which the last pair lacks, so it takes the result
    // of the pair before. With w = 8 and h = 6, pixel 32 in row 4 becomes pixel 16 in row 2.
    // Frames need at least four rows, or the subtraction would underflow.
    if (pairs && row / 2 == f.h / 2 - 1)
        i -= 2 * w;
    Pix p{0, 0, 0, 0, 0, false, i};
    // The calibrated kernels reject samples below 2 or above 4093, the uncalibrated ones exactly 0
    // and 4095. A sample of 1 or 4094 therefore clips only with calibration.
    auto bad = [&](std::initializer_list<int32_t> v) {
        bool lo = false, hi = false, clip = false;
        for (int32_t s : v) {
            clip |= s < 2 || s > 4093;
            lo |= s == 0;
            hi |= s == 4095;
        }
        return cal ? clip : (lo || hi);
    };
    // Uses i after the shift for the last row pair, so a copied pixel also takes the parity of its
    // source.
    const bool odd = (i / w / 2) % 2 == 1;
    // No clip test in this branch: p.clip stays false, so a 4095 sample still yields a distance
    // and a confidence.
    if (mode == kMode4Dcs) {
        p.x = s16(f.at(3, i) - f.at(1, i));
        p.y = s16(f.at(2, i) - f.at(0, i));
    } else if (mode == kMode4DcsPairs) {
        // Only the uncalibrated kernel drops the bits above 12. 0x1FFF becomes 4095 there and
        // clips as full scale; with calibration it stays 8191 and clips for being above 4093.
        const int32_t m = cal ? 0xFFFF : 0xFFF;
        const int32_t a0 = f.at(0, i) & m, a1 = f.at(1, i) & m, b0 = f.at(0, i + 2 * w) & m,
                      b1 = f.at(1, i + 2 * w) & m;
        // The two differences swap roles with parity so that x always comes from an odd row pair
        // and y from an even one, whichever of the two the pixel lies in.
        p.x = odd ? s16(a1 - a0) : s16(b1 - b0);
        p.y = odd ? s16(b1 - b0) : s16(a1 - a0);
        p.clip = bad({a0, a1, b0, b1});
    } else if (mode == kMode2DcsPairs) {
        // Same interleaving as the 4-DCS pairs, with one plane: the odd row pair supplies x, the
        // even one y, each as its distance from mid-scale 2048.
        const int32_t s = f.at(0, i), t = f.at(0, i + 2 * w);
        p.x = s16(2048 - (odd ? s : t));
        p.y = s16(2048 - (odd ? t : s));
        p.clip = bad({s, t});
    } else if (cal) { // sport
        // Calibrated sport takes the phase from P1 and P2 against mid-scale with a fixed
        // quarter-turn shift, whatever the frequency. Confidence comes from the differences P2 -
        // P0 and P3 - P1, and all four samples are tested for clipping.
        const int32_t p0 = f.at(0, i), p1 = f.at(1, i), p2 = f.at(2, i), p3 = f.at(3, i);
        p.x = s16(2048 - p2);
        p.y = s16(2048 - p1);
        p.add = 8192;
        p.cx = s16(p2 - p0);
        p.cy = s16(p3 - p1);
        p.clip = bad({p0, p1, p2, p3});
        return p;
    } else {
        // The frequency picks which neighbouring samples give the phase: P2 and P1 up to 12 MHz,
        // P3 and P2 up to 24 MHz, P1 and P0 above. Each step along the samples adds a quarter
        // turn, so the shift is (hi - 1) * 8192.
        const int hi = freq <= 12000000 ? 2 : (freq <= 24000000 ? 3 : 1);
        p.x = s16(2048 - f.at(hi, i));
        p.y = s16(2048 - f.at(hi - 1, i));
        p.add = hi == 2 ? 8192 : (hi == 3 ? 16384 : 0);
        // Only P0 and P1 are tested, even when the phase comes from P2 or P3, so a full-scale P3
        // leaves the pixel unclipped.
        p.clip = bad({f.at(0, i), f.at(1, i)});
    }
    p.cx = p.x;
    p.cy = p.y;
    return p;
}

// The sum needs 64 bits: two differences of -32768 give 2^31, one more than int32_t can hold. The
// shift drops the fraction, so x = 0 and y = 5 give 25 / 4 = 6.
uint32_t ref_conf(const Pix &p) { return uint32_t((int64_t(p.cx) * p.cx + int64_t(p.cy) * p.cy) >> 2); }

int planes_of(uint32_t mode) { return mode == kMode4Dcs || mode == kModeSport ? 4 : (mode == kMode4DcsPairs ? 2 : 1); }

// Output images with eight extra cells each, all preset to the guard pattern. Both vectors must
// keep the same length because untouched() walks them with one index.
struct Out {
    std::vector<uint16_t> dst;
    std::vector<uint32_t> conf;
    explicit Out(size_t n) : dst(n + 8, kGuard), conf(n + 8, 0xA5A5A5A5u) {}
    // With from = 0 it proves that a refused call wrote nothing; with from = pixel count it checks
    // only the cells past the image, which catches a vector path storing a full lane too far.
    bool untouched(size_t from = 0) const {
        for (size_t i = from; i < dst.size(); ++i)
            if (dst[i] != kGuard || conf[i] != 0xA5A5A5A5u)
                return false;
        return true;
    }
};

// Runs a dispatcher on `f` and checks every pixel against the reference.
void expect_matches(Rig &r, const Raw &f, uint32_t mode, bool cal) {
    const size_t n = size_t(f.w) * f.h;
    filtref::for_each_isa([&](const char *isa) {
        SCOPED_TRACE(isa);
        // Fresh buffers for each path, so pixels one path fails to write can't be hidden by
        // correct results from the path before.
        Out o(n);
        const bool ok = cal ? calc_dist_calib(&r.drv, o.dst.data(), o.conf.data(), f.data(), f.w, f.h, mode)
                            : calc_dist_nocalib(&r.drv, o.dst.data(), o.conf.data(), f.data(), f.w, f.h, mode);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(o.untouched(n));
        size_t bad = 0;
        // Stops after five wrong pixels; a broken kernel would otherwise flood the log on a
        // 320x240 frame.
        for (size_t i = 0; i < n && bad < 5; ++i) {
            const Pix p = ref_pix(f, mode, cal, r.st->mod_freq, i);
            // The shift can pass a full turn: phase 24576 plus 16384 is 40960, which wraps to
            // 8192.
            const int32_t ph = (phase15(p.x, p.y) + p.add) % 32768;
            // A clipped pixel shows in the distance image only without calibration, as kClipped.
            // The calibrated kernel still writes the computed distance and marks clipping by
            // confidence 0 alone. The lookup uses p.src, so copied rows also use the source
            // pixel's calibration samples.
            const uint16_t want = cal ? uint16_t(ref_cal(ph, p.src, *r.st))
                                      : (p.clip ? kClipped : uint16_t(ref_nocal(ph, *r.st, mode == kMode4Dcs)));
            const uint32_t want_conf = p.clip ? 0 : ref_conf(p);
            if (o.dst[i] != want || o.conf[i] != want_conf) {
                ADD_FAILURE() << "pixel " << i << ": " << o.dst[i] << "/" << o.conf[i] << ", want " << want
                              << "/" << want_conf;
                ++bad;
            }
        }
    });
}

constexpr uint32_t kModes[] = {kMode4Dcs, kMode4DcsPairs, kMode2DcsPairs, kModeSport};

// A DRNU record of `planes` planes, each sample given by fn(plane, pixel).
void mount_planes(Rig &r, int planes, uint16_t mean_first, uint16_t mean_last,
                  const std::function<uint16_t(int, size_t)> &fn) {
    Calib &c = r.st->calib;
    // Sizes the payload in 16-bit samples and must come before plane(k) is written. Planes are
    // filled for the full sensor of kPixels, however small the frame under test is.
    c.payload.assign(size_t(planes) * kPlaneBytes / 2, 0);
    for (int k = 0; k < planes; ++k)
        for (size_t i = 0; i < kPixels; ++i)
            c.plane(k)[i] = fn(k, i);
    // Matches the frequency a new Rig runs at; calibrated calls are refused when the two differ.
    c.drv.freq = k12M;
    c.num_dist = planes;
    c.step_um = 300000;
    c.mean_first = mean_first;
    c.mean_last = mean_last;
    // The reference temperatures equal the current ones, so the temperature term is zero until a
    // test changes temp_cb or temp_ib after mounting.
    c.cal_cb = 400;
    c.cal_ib = 300;
    r.st->temp_cb = 400;
    r.st->temp_ib = 300;
}

} // namespace

TEST(EpcPhase, WorkedValuesAndArctangent) {
    struct Case {
        int32_t x, y, want;
    } cases[] = {
        {0, 5, 16384}, {0, -5, 0}, {0, 0, 16384}, {100, 0, 24576}, {-100, 0, 8192}, {-50, -50, 4096},
    };
    for (const Case &c : cases)
        EXPECT_EQ(phase15(c.x, c.y), c.want) << c.x << "," << c.y;
    // The 12-bit range finely, the whole 16-bit range of differences coarsely.
    std::vector<int32_t> xs, ys;
    for (int32_t v = -4100; v <= 4100; v += 41)
        xs.push_back(v);
    for (int32_t v = -4100; v <= 4100; v += 37)
        ys.push_back(v);
    for (int32_t v = -32768; v <= 32768; v += 331) {
        xs.push_back(v);
        ys.push_back(-v);
    }
    for (int32_t x : xs)
        for (int32_t y : ys) {
            // atan2 with both arguments negated puts phase 0 at x = 0, y < 0 and a quarter turn at
            // x < 0, y = 0. Its result runs from -16384 to 16384, while phase15 returns 0 to
            // 32767.
            const double want = std::atan2(-double(x), -double(y)) * 32768 / (2 * M_PI);
            // Takes the difference modulo a full turn, so 32767 against -1 counts as 0 and not as
            // 32768. Without this the branch cut of atan2 would fail.
            const double diff = std::remainder(phase15(x, y) - want, 32768.0);
            ASSERT_LE(std::fabs(diff), 2.0) << x << "," << y;
            ASSERT_GE(phase15(x, y), 0);
            ASSERT_LT(phase15(x, y), 32768);
        }
}

// With range 32768, scale 1000 and no offsets the 4-DCS distance is the phase
// itself: the vector phase must equal the scalar one over the whole 16-bit
// plane of differences, extremes included.
TEST(EpcPhase, VectorPhaseEqualsScalarOverAllDifferences) {
    Rig r;
    r.st->range_mm = 32768;
    r.st->calib.scale_um = 1000;
    r.st->calib.offset_mm = 0;
    const uint32_t w = 256, h = 256;
    // The first 8x8 pixels pair every listed extreme with every other; the remaining pixels step
    // through the plane, columns by 257 from -32768 to 32767. The subtraction wraps in size_t for
    // small columns, and the cast to int32_t brings the negative value back.
    auto xy = [](size_t i, bool want_x) {
        const int32_t v[] = {-32768, -32767, -4095, -1, 0, 1, 4095, 32767};
        const size_t col = i % 256, row = i / 256;
        if (col < 8 && row < 8)
            return want_x ? v[col] : v[row];
        return want_x ? int32_t(col * 257 - 32768) : int32_t(row * 251 - 32000);
    };
    // x = P3 - P1, y = P2 - P0 as 16-bit differences.
    const Raw f(w, h, 4, [&](int m, size_t i) -> uint16_t {
        // P0 and P1 are zero, so P3 and P2 carry x and y directly as 16-bit patterns: -1 is stored
        // as 65535 and must come back as -1 from the kernel's 16-bit difference.
        if (m == 3)
            return uint16_t(xy(i, true));
        if (m == 2)
            return uint16_t(xy(i, false));
        return 0;
    });
    filtref::for_each_isa([&](const char *isa) {
        SCOPED_TRACE(isa);
        Out o(size_t(w) * h);
        ASSERT_TRUE(calc_dist_4dcs(&r.drv, o.dst.data(), o.conf.data(), f.data(), w, h, kMode4Dcs));
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            const int32_t x = xy(i, true), y = xy(i, false);
            const int32_t x16 = s16(x), y16 = s16(y);
            ASSERT_EQ(o.dst[i], phase15(x16, y16) % 32768) << x16 << "," << y16;
            ASSERT_EQ(o.conf[i], uint32_t((int64_t(x16) * x16 + int64_t(y16) * y16) >> 2));
        }
    });
}

// x = q, y = 4096 leaves the arctangent index at q itself: one pixel per
// table entry, so a vector path that computes the entries instead of
// loading them must give every one.
TEST(EpcPhase, EveryArctangentEntryOnEveryPath) {
    Rig r;
    r.st->range_mm = 32768;
    r.st->calib.scale_um = 1000;
    r.st->calib.offset_mm = 0;
    // The table length must be a multiple of 64; otherwise the last entries would have no pixel
    // and the loop below would compare guard cells.
    const uint32_t w = 64, h = ARCTAN2_LUT_NUM / w;
    const Raw f(w, h, 4, [](int m, size_t i) -> uint16_t { return m == 3 ? uint16_t(i) : (m == 2 ? 4096 : 0); });
    filtref::for_each_isa([&](const char *isa) {
        SCOPED_TRACE(isa);
        Out o(size_t(w) * h);
        ASSERT_TRUE(calc_dist_4dcs(&r.drv, o.dst.data(), o.conf.data(), f.data(), w, h, kMode4Dcs));
        // With y > 0 and x >= 0 the phase is half a turn plus the table angle, hence 16384 plus
        // the entry.
        for (size_t q = 0; q < ARCTAN2_LUT_NUM; ++q)
            ASSERT_EQ(o.dst[q], 16384 + g_atan2_LUT[q]) << "entry " << q;
    });
}

TEST(EpcKernels, UncalibratedModesMatchTheFormulas) {
    struct Case {
        uint32_t mode, freq, w, h;
        bool high; // samples with bits above the 12 used
    } cases[] = {
        {kMode4Dcs, k12M, 8, 6, true},        {kMode4DcsPairs, k12M, 8, 6, true},
        {kMode4DcsPairs, k12M, 7, 4, false},  {kMode2DcsPairs, k12M, 8, 6, false},
        {kMode2DcsPairs, k12M, 8, 4, true},   {kModeSport, k12M, 8, 6, false},
        {kModeSport, 20000000, 8, 6, false},  {kModeSport, 24000000, 4, 3, false},
        {kModeSport, 30000000, 12, 6, false}, {kMode4Dcs, k12M, 320, 240, false},
        {0x001, k12M, 8, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " freq " << c.freq << " " << c.w << "x" << c.h);
        Rig r;
        // range_mm stays at the 12 MHz value. That is enough here, as kernel and reference read
        // the same State and only the sport sample choice depends on the frequency.
        r.st->mod_freq = c.freq;
        r.st->temp_cb = 437;
        r.st->calib.cal_cb = 400;
        expect_matches(r, random_raw(c.w, c.h, planes_of(c.mode), c.mode + c.w), c.mode,
                       false);
    }
}

// Temperature, scale, system calibration and user offset, in the 32-bit and
// 64-bit arithmetic paths (a long range or a large gain needs the latter).
TEST(EpcKernels, UncalibratedTermsMatchTheFormulas) {
    struct Case {
        int16_t dcb, dib;
        int32_t scale_um, offset_mm, user;
        bool sys, user_en;
        float gain, sys_offset;
        uint32_t range;
    } cases[] = {
        {25, 0, 1000, 0, 0, false, false, 1, 0, 12491},       // t = +2.5 rounds to 3
        {-25, 0, 1000, 0, 0, false, false, 1, 0, 12491},      // t = -2.5 rounds to -3
        {31, -70, 1100, -2000, 15, true, true, 1.02f, 7.9f, 12491},
        {0, 0, 900, -2000, -40, true, true, 0.97f, -3.5f, 6245},
        {0, 0, 1000, -2000, 0, true, false, 3000.0f, 0, 12491}, // wide: large gain
        {0, 0, 1000, 500, 0, false, false, 1, 0, 149896},       // wide: 1 MHz range
    };
    for (const Case &c : cases) {
        // Each set of terms runs in all four modes because the 4-DCS mode rounds its scale
        // differently from the others.
        for (uint32_t mode : kModes) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " dcb " << c.dcb << " range " << c.range);
            Rig r;
            r.st->temp_cb = int16_t(400 + c.dcb);
            r.st->temp_ib = int16_t(300 + c.dib);
            r.st->calib.cal_cb = 400;
            r.st->calib.cal_ib = 300;
            r.st->tcoef_cb = 1.0f;
            r.st->calib.scale_um = c.scale_um;
            r.st->calib.offset_mm = c.offset_mm;
            r.st->offset_mm = c.user;
            r.st->offset_en = c.user_en;
            r.st->sys_calib_en = c.sys;
            r.st->sys_gain = c.gain;
            r.st->sys_offset = c.sys_offset;
            r.st->range_mm = c.range;
            expect_matches(r, random_raw(8, 6, planes_of(mode), mode), mode, false);
        }
    }
}

TEST(EpcKernels, UncalibratedWorkedDistancesAndWrap) {
    // 4-DCS: x = P3 - P1 = 0; y = P2 - P0 > 0 gives phase 16384, < 0 gives 0.
    struct Case {
        int32_t y, calib_offset, dcb;
        uint16_t want;
    } cases[] = {
        {5, 0, 0, 6245},              // half the 12491 mm range
        {-5, -30, 0, 12491 - 30},     // -30 wraps below
        {5, 6251, 0, 5},              // 12496 wraps above
        {5, 0, 25, 6245 - 3},         // temperature offset 2.5 mm rounds away from zero
        {5, 0, -25, 6245 + 3},
    };
    for (const Case &c : cases) {
        Rig r;
        r.st->calib.scale_um = 1000;
        r.st->calib.offset_mm = c.calib_offset;
        r.st->tcoef_cb = 1.0f;
        r.st->temp_cb = int16_t(c.dcb);
        // P2 is the only plane that differs, so x = 0 and y = c.y. One row of four identical
        // pixels is enough, and only the first is checked.
        const Raw f(4, 1, 4, [&](int m, size_t) { return uint16_t(m == 2 ? 2000 + c.y : 2000); });
        Out o(4);
        ASSERT_TRUE(calc_dist_nocalib(&r.drv, o.dst.data(), o.conf.data(), f.data(), 4, 1, kMode4Dcs));
        EXPECT_EQ(o.dst[0], c.want) << c.y << " " << c.calib_offset << " " << c.dcb;
        EXPECT_EQ(o.conf[0], uint32_t(c.y * c.y / 4));
    }
}

TEST(EpcKernels, ClippedSamplesPerMode) {
    // One sample of pixel 0 (pair 0) set to `v`; uncalibrated gives 65500 and
    // confidence 0, calibrated a distance with confidence 0.
    struct Case {
        uint32_t mode;
        int plane;
        uint16_t v;
        bool clipped_uncal, clipped_cal;
    } cases[] = {
        {kMode2DcsPairs, 0, 4095, true, true}, {kMode2DcsPairs, 0, 0, true, true},
        {kMode2DcsPairs, 0, 1, false, true},   {kMode2DcsPairs, 0, 4094, false, true},
        {kMode4DcsPairs, 1, 0x1FFF, true, true}, // masked to 4095 uncalibrated
        {kMode4DcsPairs, 1, 0x1000, true, true}, // masked to 0
        {kMode4Dcs, 0, 4095, false, false},      {kModeSport, 0, 0, true, true},
        {kModeSport, 3, 4095, false, true},      // uncalibrated tests P0 and P1 only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " sample " << c.v);
        Rig r;
        mount_planes(r, 3, 4000, 16000, [](int k, size_t) { return uint16_t(4000 + 6000 * k); });
        const Raw f(4, 4, planes_of(c.mode), [&](int m, size_t i) {
            // The background lies between 1000 and 2000, clear of both sets of clip limits, so
            // only the chosen sample of pixel 0 can clip.
            return uint16_t(m == c.plane && i == 0 ? c.v : 1000 + 300 * m + 50 * (i % 3));
        });
        Out u(16), k(16);
        ASSERT_TRUE(calc_dist_nocalib(&r.drv, u.dst.data(), u.conf.data(), f.data(), 4, 4, c.mode));
        ASSERT_TRUE(calc_dist_calib(&r.drv, k.dst.data(), k.conf.data(), f.data(), 4, 4, c.mode));
        EXPECT_EQ(u.dst[0] == kClipped && u.conf[0] == 0, c.clipped_uncal);
        // Confidence 0 can stand for clipping only because the unclipped cases have large sample
        // differences; in 4-DCS mode P3 - P1 alone is 600.
        EXPECT_EQ(k.conf[0] == 0, c.clipped_cal);
        expect_matches(r, f, c.mode, false);
        expect_matches(r, f, c.mode, true);
    }
}

TEST(EpcKernels, CalibratedModesMatchTheFormulas) {
    Rig r;
    // Three planes; plane 1 equals plane 0 on every 17th pixel (b == a).
    mount_planes(r, 3, 4120, 16120, [](int k, size_t i) {
        if (k == 1 && i % 17 == 0)
            return uint16_t(4000 + (i % 13) * 20);
        // The per-pixel term averages 6 * 20 = 120 over its 13 values, which is where the means
        // 4120 and 16120 passed above come from.
        return uint16_t(4000 + 6000 * k + (i % 13) * 20);
    });
    r.st->temp_cb = 455;
    r.st->temp_ib = 280;
    struct Case {
        uint32_t mode, w, h;
    } cases[] = {{kMode4Dcs, 8, 6}, {kMode4DcsPairs, 8, 6}, {kMode2DcsPairs, 8, 6},
                 {kModeSport, 8, 6}, {kMode2DcsPairs, 320, 240}, {kMode4Dcs, 320, 240},
                 {kMode4Dcs, 4, 5}}; // 20 pixels: vector lanes and a remainder
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.w << "x" << c.h);
        expect_matches(r, random_raw(c.w, c.h, planes_of(c.mode), c.mode * 3 + c.w, true), c.mode, true);
    }
    // A smooth scene: neighbours share their planes.
    const Raw smooth(320, 8, 4, [](int m, size_t i) {
        // P0 and P1 stay at 2048, so x and y trace a circle of radius 2000. A full turn takes
        // about 1885 pixels, or some 17 phase units per pixel, and the 2560 pixels cover more than
        // one turn.
        return uint16_t(m == 2 ? 2048 + 2000 * std::sin(double(i) / 300) : (m == 3 ? 2048 + 2000 * std::cos(double(i) / 300) : 2048));
    });
    expect_matches(r, smooth, kMode4Dcs, true);
    // Large gain and user offset: the 64-bit path.
    r.st->sys_gain = 5000.0f;
    r.st->offset_mm = 1234;
    expect_matches(r, random_raw(8, 6, 4, 99), kMode4Dcs, true);
    // Eight planes under the smooth scene: runs of pixels whose planes
    // differ by one, and steps between them of more.
    Rig r8;
    mount_planes(r8, 8, 4000, 25000, [](int k, size_t i) { return uint16_t(4000 + 3000 * k + (i % 7) * 10); });
    expect_matches(r8, smooth, kMode4Dcs, true);
    const Raw steps(320, 4, 4, [](int m, size_t i) {
        // P3 goes below zero for the larger steps and wraps on purpose: 2048 - 3000 is stored as
        // 64584, and the 16-bit difference to P1 = 2048 is -3000 again.
        return uint16_t(m == 2 ? 2048 + ((i / 5) % 9) * 400 - 1600 : (m == 3 ? 2048 - ((i / 3) % 7) * 500 : 2048));
    });
    expect_matches(r8, steps, kMode4Dcs, true);
}

// Hostile records, where the float steps leave their usual ranges, give
// the portable path's images on every vector path. Equal first and last
// means make the planes per phase unit infinite: the plane index comes
// from infinities, and from a NaN where the phase is the first mean (x = 0,
// y > 0: 16384). Planes one apart and a huge plane step put the positions
// of phases 0 and 16384 (x = 0, y < 0 or y > 0) far beyond int32, where
// they are pinned.
TEST(EpcKernels, CalibratedHostileRecordsGiveThePortableImage) {
    auto axis = [](size_t i) { return i % 2 ? 2005 : 1995; }; // P2 - P0 = +5 or -5
    struct Case {
        const char *what;
        uint16_t mean_first, mean_last;
        uint32_t step_um;
        std::function<uint16_t(int, size_t)> plane, sample;
    } cases[] = {
        {"equal means", 16384, 16384, 300000,
         [](int k, size_t i) { return uint16_t((k == 0 ? 4000 : k == 1 ? 12000 : 14000) + i % 5); },
         [&](int m, size_t i) -> uint16_t {
             if (i % 3 == 0)
                 return m == 2 ? 2005 : 2000;
             return uint16_t(1000 + (i * 7919 + size_t(m) * 104729) % 2000);
         }},
        {"pinned positions", 4000, 16000, 0xF0000000u, [](int k, size_t i) { return uint16_t(4000 + k + i % 3); },
         [&](int m, size_t i) -> uint16_t { return m == 2 ? uint16_t(axis(i)) : 2000; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        mount_planes(r, 3, c.mean_first, c.mean_last, c.plane);
        // Has to follow mount_planes, which sets step_um to 300000.
        r.st->calib.step_um = c.step_um;
        const Raw f(64, 4, 4, c.sample);
        std::vector<uint16_t> want;
        filtref::for_each_isa([&](const char *isa) {
            SCOPED_TRACE(isa);
            Out o(64 * 4);
            ASSERT_TRUE(calc_dist_calib(&r.drv, o.dst.data(), o.conf.data(), f.data(), 64, 4, kMode4Dcs));
            // The first path visited supplies the expected image, so for_each_isa has to start
            // with the portable one. The comparison includes the guard cells and so also catches
            // writes past the image.
            if (want.empty())
                want = o.dst;
            EXPECT_EQ(o.dst, want);
        });
    }
}

// Hand-worked positions on flat planes 4000, 10000, 16000 (R = 787.01 phase
// units per plane, box 773): below the first plane the first pair
// extrapolates, beyond the last the last pair does, and equal neighbours
// give the distance of the lower plane.
TEST(EpcKernels, CalibratedPlaneClampingAndEqualNeighbours) {
    struct Case {
        int32_t y;   // 4-DCS: x = 0, y > 0 gives phase 16384, y < 0 phase 0
        bool equal;  // plane 1 equal to plane 0
        uint16_t want;
    } cases[] = {
        {-5, false, 94},  // j = 0: pos = -4000 R / 6000 + 773 = 248
        {5, false, 913},  // j = 2 clamped to 1: pos = 6384 R / 6000 + R + 773 = 2397
        {-5, true, 294},  // b == a: pos = 773
    };
    for (const Case &c : cases) {
        Rig r;
        mount_planes(r, 3, 4000, 16000,
                     [&](int k, size_t) { return uint16_t(c.equal && k == 1 ? 4000 : 4000 + 6000 * k); });
        const Raw f(4, 1, 4, [&](int m, size_t) { return uint16_t(m == 2 ? 2000 + c.y : 2000); });
        Out o(4);
        ASSERT_TRUE(calc_dist_calib(&r.drv, o.dst.data(), o.conf.data(), f.data(), 4, 1, kMode4Dcs));
        // The position in phase units is scaled to the range and truncated: 248 * 12491 / 32768 =
        // 94.5 gives 94, 2397 gives 913 and 773 gives 294.
        EXPECT_EQ(o.dst[0], c.want) << c.y << " " << c.equal;
    }
}

TEST(EpcKernels, CalibratedNeedsMatchingPayload) {
    Rig r;
    const Raw f(8, 4, 4, [](int m, size_t i) { return uint16_t(100 * m + i); });
    Out o(32);
    auto run = [&] { return calc_dist_calib(&r.drv, o.dst.data(), o.conf.data(), f.data(), 8, 4, kMode4Dcs); };
    EXPECT_FALSE(run()); // nothing mounted
    mount_planes(r, 3, 4000, 16000, [](int k, size_t) { return uint16_t(4000 + 6000 * k); });
    r.st->mod_freq = 24000000;
    EXPECT_FALSE(run()); // mounted for another frequency
    // Restores the matching frequency so that the next refusals can only come from num_dist.
    r.st->mod_freq = k12M;
    r.st->calib.num_dist = 4; // claims more planes than the payload holds
    EXPECT_FALSE(run());
    // A single plane leaves no pair to interpolate between.
    r.st->calib.num_dist = 1;
    EXPECT_FALSE(run());
    // Covers all the refused runs above at once, as they share one Out; it must stay ahead of the
    // successful run, which writes to it.
    EXPECT_TRUE(o.untouched());
    r.st->calib.num_dist = 3;
    // Same rig with the plane count put back: success shows the refusals came from the altered
    // fields and not from the frame or the record.
    EXPECT_TRUE(run());
}

// Refused sizes and modes leave both images untouched, with the messages of
// the calibrated row-pair kernels.
TEST(EpcKernels, RefusedSizesWriteNothing) {
    struct Case {
        bool cal;
        uint32_t mode, w, h;
        const char *message; // nullptr: none
    } cases[] = {
        {false, kMode4Dcs, 3, 3, nullptr},
        {false, kModeSport, 5, 1, nullptr},
        {false, kMode2DcsPairs, 8, 5, nullptr},
        {false, kMode2DcsPairs, 8, 2, nullptr},
        {false, kMode2DcsPairs, 3, 4 * 2 + 2, nullptr}, // 30 pixels
        {false, kMode4DcsPairs, 8, 3, nullptr},
        {false, 0x003, 8, 4, nullptr},
        {true, kMode4DcsPairs, 322, 240, "[calc_dist_calib_drnu_lut_4dcs_mbr] width 322 not support"},
        {true, kMode4DcsPairs, 8, 7, nullptr},
        {true, kMode4DcsPairs, 320, 242, "[calc_dist_calib_drnu_lut_4dcs_mbr] image size 320x242 not support"},
        {true, kMode2DcsPairs, 6, 240, "[calc_dist_calib_drnu_lut_2dcs_mbr] image size 6x240 not support"},
        {true, kMode2DcsPairs, 8, 2, "[calc_dist_calib_drnu_lut_2dcs_mbr] image size 8x2 not support"},
        {true, kMode2DcsPairs, 8, 5, nullptr},
        {true, kMode4Dcs, 320, 244, "[calc_dist_calib_drnu_lut_4dcs] image size 320x244 not support"},
        {true, kModeSport, 640, 480, "[calc_dist_calib_drnu_lut_sport] image size 640x480 not support"},
        {true, kMode4Dcs, 3, 3, nullptr},
        {true, 0x000, 8, 4, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.cal ? "calibrated" : "uncalibrated") << " mode " << c.mode << " "
                                        << c.w << "x" << c.h);
        Rig r;
        // A valid record is mounted in every case, so a calibrated refusal comes from the size or
        // mode and not from a missing payload.
        mount_planes(r, 3, 4000, 16000, [](int k, size_t) { return uint16_t(4000 + 6000 * k); });
        const Raw f(c.w, c.h, 4, [](int, size_t i) { return uint16_t(1000 + i % 2000); });
        const size_t n = size_t(c.w) * c.h;
        Out o(n);
        // Must exist before the kernel call to see its message, and is renewed per case so that
        // the count of one refers to this call alone.
        qvtest::LogCapture log;
        const bool ok = c.cal ? calc_dist_calib(&r.drv, o.dst.data(), o.conf.data(), f.data(), c.w, c.h, c.mode)
                              : calc_dist_nocalib(&r.drv, o.dst.data(), o.conf.data(), f.data(), c.w, c.h, c.mode);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(o.untouched());
        if (c.message) {
            EXPECT_EQ(log.count(QV_LOG_ERR, c.message), 1u);
        }
    }
}

TEST(EpcGray, FastSquareRoot) {
    struct Case {
        uint32_t c;
        uint16_t want;
    } cases[] = {{0, 0}, {2, 1}, {4, 2}, {8, 3}, {16, 4}, {10000, 103}, {1000000, 1000}, {0xFFFFFFFFu, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(fast_sqrt(c.c), c.want) << c.c;
    std::vector<uint32_t> in;
    // Grows by half each time to cover all magnitudes with few values. v * 3 can't overflow: v is
    // below 2^30, so the product stays below 2^32.
    for (uint32_t v = 1; v < (1u << 30); v = v * 3 / 2 + 1)
        in.push_back(v);
    in.push_back(0xFFFFFFFFu);
    filtref::for_each_isa([&](const char *isa) {
        SCOPED_TRACE(isa);
        std::vector<uint16_t> out(in.size() + 1, kGuard);
        fast_sqrt_n(out.data(), in.data(), in.size());
        EXPECT_EQ(out.back(), kGuard);
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(out[i], fast_sqrt(in[i])) << in[i];
            // Accuracy is checked only below 2^30; the all-ones input, where the scalar gives 0,
            // has to agree with the scalar but not with the true root. The bound is 7 percent plus
            // 1, so 103 for 10000 passes.
            if (in[i] < (1u << 30)) {
                const double s = std::sqrt(double(in[i]));
                EXPECT_NEAR(out[i], s, 0.07 * s + 1) << in[i];
            }
        }
    });
}

TEST(EpcGray, EveryModeMatchesTheFormula) {
    struct Case {
        uint32_t mode, w, h;
    } cases[] = {{kMode4Dcs, 8, 6}, {kModeSport, 8, 6}, {kMode4DcsPairs, 8, 6},
                 {kMode2DcsPairs, 8, 6}, {0x001, 4, 4}, {kMode4Dcs, 320, 240}};
    // The sum fits in 32 bits: 12-bit differences reach at most 4095, and twice its square is
    // 33538050.
    auto S = [](int32_t x, int32_t y) { return fast_sqrt(uint32_t((x * x + y * y) >> 2)); };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.w << "x" << c.h);
        const Raw f = random_raw(c.w, c.h, 4, c.mode + c.w, true);
        const size_t n = size_t(c.w) * c.h, w = c.w;
        // Gray masks samples to 12 bits in every mode, unlike the distance reference, so 0x3FFF
        // counts as 4095 and clips.
        auto s = [&](int m, size_t i) { return int32_t(f.at(m, i) & 0xFFF); };
        auto cl = [](std::initializer_list<int32_t> v) {
            for (int32_t x : v)
                if (x == 0 || x == 4095)
                    return true;
            return false;
        };
        filtref::for_each_isa([&](const char *isa) {
            SCOPED_TRACE(isa);
            Rig r;
            std::vector<uint16_t> out(n + 4, kGuard);
            ASSERT_TRUE(calc_gray(&r.drv, out.data(), f.data(), c.w, c.h, c.mode));
            for (size_t i = n; i < out.size(); ++i)
                EXPECT_EQ(out[i], kGuard);
            for (size_t i = 0; i < n; ++i) {
                size_t j = i;
                if ((c.mode & 0xFF) == 1 || c.mode == kMode4DcsPairs)
                    j = (i / w / 2 == c.h / 2 - 1) ? i - 2 * w : i;
                // Two things differ from the distance reference: 4-DCS gray does test for clipping
                // and gives 0, and sport uses P0 and P1 at any frequency. The row-pair branches
                // need no parity swap, since the sum of squares is the same with x and y
                // exchanged.
                uint16_t want;
                if (c.mode == kMode4Dcs)
                    want = cl({s(0, j), s(1, j), s(2, j), s(3, j)}) ? 0 : S(s(3, j) - s(1, j), s(2, j) - s(0, j));
                else if (c.mode == kModeSport)
                    want = cl({s(0, j), s(1, j)}) ? 0 : S(2048 - s(1, j), 2048 - s(0, j));
                else if (c.mode == kMode4DcsPairs)
                    want = cl({s(0, j), s(1, j), s(0, j + 2 * w), s(1, j + 2 * w)})
                               ? 0
                               : S(s(1, j + 2 * w) - s(0, j + 2 * w), s(1, j) - s(0, j));
                else
                    want = cl({s(0, j), s(0, j + 2 * w)}) ? 0 : S(2048 - s(0, j), 2048 - s(0, j + 2 * w));
                ASSERT_EQ(out[i], want) << "pixel " << i;
            }
        });
    }
}

TEST(EpcGray, RefusedModesAndSizesWriteNothing) {
    struct Case {
        uint32_t mode, w, h;
    } cases[] = {{0x003, 8, 4}, {0x000, 8, 4}, {kMode4Dcs, 3, 3}, {kMode2DcsPairs, 8, 5},
                 {kMode2DcsPairs, 8, 2}, {kMode4DcsPairs, 4, 3}};
    Rig r;
    for (const Case &c : cases) {
        const Raw f(c.w, c.h, 4, [](int, size_t i) { return uint16_t(100 + i); });
        std::vector<uint16_t> out(size_t(c.w) * c.h + 4, kGuard);
        EXPECT_FALSE(calc_gray(&r.drv, out.data(), f.data(), c.w, c.h, c.mode)) << c.mode << " " << c.h;
        // Every cell, the four beyond the image included, must still hold the guard. The cast
        // matches the signed type std::count returns.
        EXPECT_EQ(std::count(out.begin(), out.end(), kGuard), ptrdiff_t(out.size()));
    }
}
