// The minimum-amplitude band and its test over a run of pixels, for the
// kernels' output pass (which applies it row by row while the row is still
// in cache). Written with masks instead of branches so the loops vectorise.
//
// Included by more than one unit with different instruction sets: keep
// everything here internal to the including unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qv::epc {

// Confidences inside [low, high] are valid; with the per-pixel state, a
// valid pixel turns invalid only below `off_low` or above `off_high`.
struct AmpBand {
    uint32_t low, high, off_low, off_high;
};

// The band of threshold amplitude `thr` with hysteresis `hyst`.
inline AmpBand amp_band(uint16_t thr, uint16_t hyst) {
    const uint32_t low = uint32_t(thr) * thr;
    const int32_t d = 2048 - int32_t(thr);
    const uint32_t high = uint32_t(int64_t(d) * d);
    const uint64_t hy = uint64_t(hyst) * hyst;
    // c + hy < low and c > high + hy without overflow: below `off_low` (0,
    // so never, when hy >= low) or above `off_high` (never past 32 bits).
    return {low, high, hy < low ? uint32_t(low - hy) : 0, uint32_t(std::min<uint64_t>(high + hy, UINT32_MAX))};
}

namespace {

inline void amp_rows_plain(uint16_t *img, const uint32_t *conf, size_t n, const AmpBand &b, uint16_t rejected) {
    for (size_t p = 0; p < n; ++p)
        img[p] = conf[p] > b.high || conf[p] < b.low ? rejected : img[p];
}

inline void amp_rows_masked(uint16_t *img, const uint32_t *conf, uint8_t *mask, size_t n, const AmpBand &b,
                            uint16_t rejected) {
    for (size_t p = 0; p < n; ++p) {
        const uint32_t c = conf[p];
        const uint32_t in = -uint32_t(c >= b.low) & -uint32_t(c <= b.high);
        const uint32_t out = -uint32_t(c < b.off_low) | -uint32_t(c > b.off_high);
        const uint32_t m = (in & 1) | (~(in | out) & mask[p]);
        mask[p] = uint8_t(m);
        img[p] = m ? img[p] : rejected;
    }
}

} // namespace

} // namespace qv::epc
