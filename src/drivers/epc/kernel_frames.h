// What the kernel entry points hand to the block loops: the frame, its
// sample arrangement and the constants fixed for the whole frame. One set of
// loops is built per instruction set; `loops()` picks the best one.
#pragma once

#include "base/bytes.h"
#include "drivers/epc/amp_rows.h"

#include <cstddef>
#include <cstdint>

namespace qv::epc {

// An IMX sample: the upper 12 bits of a big-endian word, signed (-2048 ..
// 2047).
inline int32_t imx_sample(const uint8_t *p) {
    return static_cast<int16_t>(bytes::get_be16(p)) >> 4;
}

} // namespace qv::epc

namespace qv::epc::kern {

// Sample arrangements: four planes, two planes in row pairs, one plane in
// row pairs, four planes in sport mode (EPC samples); four IMX planes; one
// plane of little-endian DCS in row pairs never judged clipped (calibrated
// IMX format 10).
enum class Arr { four, four_pairs, two_pairs, sport, imx_four, imx_two_pairs };

// What the output pass does to each finished row when the kernel writes
// image rows (the sensor sends them from the middle outwards): nothing, the
// minimum-amplitude band, or the band with the per-pixel state in `mask`
// (image order).
struct RowPost {
    int amp; // 0, 1 band, 2 band and mask
    AmpBand band;
    uint8_t *mask;
    uint16_t rejected;
};

struct Frame {
    const uint8_t *raw; // little-endian 16-bit samples, any alignment
    uint16_t *dst;
    uint32_t *conf;
    uint32_t w, h;
    // Set: dst and conf in image row order, each row through the post step
    // (the four-plane and sport arrangements only). Null: raw row order.
    const RowPost *rows;
};

// Uncalibrated: distance = wrap(k + l * (d2 + o) / 32768) with d2 from the
// phase through range and scale (mode 4 through q = scale * 32768 / 1000).
struct NoCalConst {
    int64_t range, scale_um, q, o, l, k;
    bool narrow;    // every intermediate value fits 32 bits
    int sport_pick; // sport mode: 0 up to 12 MHz, 1 up to 24 MHz, 2 above
};

// Calibrated: the phase is placed between the pixel's reference planes.
struct CalConst {
    float t, s, r, box_ph;  // temperature drift, planes per phase unit, phase per plane, box
    int32_t mean_first;
    int32_t last;           // highest usable lower plane (planes - 2)
    const uint16_t *planes; // samples of plane 0
    size_t stride;          // 16-bit words from one plane's samples to the next
    int64_t range, l, k, u;
    int64_t pos_lim; // |pos| up to this keeps the distance arithmetic in 32 bits; -1: never
};

// IMX phase words: distance = wrap(o + scale * (phase * range / 32768) /
// 1000), confidence 65536.
struct PhaseConst {
    int64_t range, scale_um, o;
    bool narrow; // every intermediate value fits 32 bits
};

struct LoopSet {
    void (*nocalib)(const Frame &, const NoCalConst &, Arr);
    void (*phase)(const Frame &, const PhaseConst &);
    void (*calib)(const Frame &, const CalConst &, Arr);
    void (*gray)(uint16_t *out, const uint8_t *raw, uint32_t w, uint32_t h, Arr);
    void (*sqrt_n)(uint16_t *out, const uint32_t *c, size_t n);
    // Distances up to 100 mm, above `top` and not above 60000 become the
    // rejected code.
    void (*window)(uint16_t *img, size_t n, uint16_t top);
};

extern const LoopSet loops_base;
extern const LoopSet loops_avx2;   // built on x86-64 only
extern const LoopSet loops_avx512; // built on x86-64 only
const LoopSet &loops();

} // namespace qv::epc::kern
