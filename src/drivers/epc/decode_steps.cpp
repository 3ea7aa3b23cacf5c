// Whole-image steps of the EPC frame decoder; see decode_steps.h.
#include "drivers/epc/decode_steps.h"

#include "base/bytes.h"
#include "drivers/epc/amp_rows.h"
#include "drivers/epc/kernel_frames.h"
#include "drivers/epc/kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace qv::epc {

// Steps that run over whole frames around the decoding kernels, each a free function that keeps
// nothing between calls. The HDR merge works in place on rows still in raw order, so it has to
// come before the reordering; the amplitude filters expect image order and so come after it.
// Amplitude filters and distance window both mark a dropped pixel by writing kRejected over its
// value. The only state lasting across frames is the mask that the caller passes to minamp_masked.
static_assert(sizeof(qvoro_frame_info_t) == 32, "the frame hash covers sixteen 16-bit words");
// frame_hash assembles its words field by field, so a moved field would break their match with the
// record's memory order.
static_assert(offsetof(qvoro_frame_info_t, width) == 8 && offsetof(qvoro_frame_info_t, bpp) == 16 &&
              offsetof(qvoro_frame_info_t, temp_cb) == 20 &&
              offsetof(qvoro_frame_info_t, timestamp) == 24);

namespace {

template <typename T> void reorder_rows(T *dst, const T *src, uint32_t w, uint32_t h) {
    // With h = 240, raw rows 0, 1, 2 land on image rows 119, 120, 118, and raw row 239 on 239.
    for (uint32_t i = 0; i < h; ++i)
        memcpy(dst + size_t(image_row(i, h)) * w, src + size_t(i) * w, size_t(w) * sizeof(T));
}

// Confidences are on the scale of squared amplitudes; this is 2000 squared.
constexpr uint32_t kBright = 4000000;

} // namespace

void reorder_rows_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h) {
    reorder_rows(dst, src, w, h);
}

void reorder_rows_u32(uint32_t *dst, const uint32_t *src, uint32_t w, uint32_t h) {
    reorder_rows(dst, src, w, h);
}

void hdr_merge(uint16_t *val, uint32_t *conf, uint32_t w, uint32_t h) {
    const size_t pair = size_t(2) * w;
    for (uint32_t g = 0; g < h / 4; ++g) {
        uint16_t *va = val + g * 2 * pair, *vb = va + pair;
        uint32_t *ca = conf + g * 2 * pair, *cb = ca + pair;
        for (size_t p = 0; p < pair; ++p) {
            // Both values are read before either pair is overwritten. For a = 5000000, b = 3000000
            // pair B wins; with b = 4500000 both are saturated and A wins; equal values below the
            // limit take B.
            const uint32_t a = ca[p], b = cb[p];
            // Pair A wins unless it is darker than B or saturated, but a
            // saturated B loses to any A that saw light at all.
            const bool take_a = (a > b && a < kBright) || (b > kBright && a != 0);
            const uint32_t c = take_a ? a : b;
            const uint16_t v = take_a ? va[p] : vb[p];
            ca[p] = cb[p] = c;
            va[p] = vb[p] = v;
        }
    }
}

uint32_t frame_hash(const qvoro_frame_info_t *info) {
    // The record's words in memory order, little-endian.
    const uint16_t w[16] = {
        uint16_t(info->frame_size),
        uint16_t(info->frame_size >> 16),
        info->frame_format,
        info->frame_idx,
        uint16_t(info->width),
        uint16_t(info->width >> 16),
        uint16_t(info->height),
        uint16_t(info->height >> 16),
        uint16_t(info->bpp | info->rsv0 << 8),
        info->rsv1,
        uint16_t(info->temp_cb),
        uint16_t(info->temp_ib),
        uint16_t(info->timestamp),
        uint16_t(info->timestamp >> 16),
        uint16_t(info->timestamp_frac),
        uint16_t(info->timestamp_frac >> 16),
    };
    // Reducing once at the end is enough: sixteen words of 65535 bring s2 to at most 136 * 65535,
    // well inside 32 bits.
    uint32_t s1 = 0, s2 = 0;
    for (uint16_t v : w) {
        s1 += v;
        s2 += s1;
    }
    return (s2 % 65535) << 16 | (s1 % 65535);
}

bool dcs_sums_ok(const uint8_t *raw, uint32_t n, bool imx) {
    // 4096 plus or minus 79, both ends included.
    auto in_band = [](uint32_t s) { return s >= 4017 && s <= 4175; };
    // The planes lie back to back, so raw must hold 8 * n bytes.
    const uint8_t *p0 = raw, *p1 = raw + 2 * size_t(n), *p2 = p1 + 2 * size_t(n), *p3 = p2 + 2 * size_t(n);
    uint64_t a = 0, b = 0;
    if (imx) {
        // x = P3 - P2, y = P1 - P0: each pair is one axis's two phases.
        for (size_t i = 0; i < n; ++i) {
            a += in_band(uint32_t(imx_sample(p0 + 2 * i) + imx_sample(p1 + 2 * i) + 4096));
            b += in_band(uint32_t(imx_sample(p2 + 2 * i) + imx_sample(p3 + 2 * i) + 4096));
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            a += in_band((bytes::get_le16(p0 + 2 * i) & 0xFFFu) + (bytes::get_le16(p2 + 2 * i) & 0xFFFu));
            b += in_band((bytes::get_le16(p1 + 2 * i) & 0xFFFu) + (bytes::get_le16(p3 + 2 * i) & 0xFFFu));
        }
    }
    // n is tested first to keep an empty frame from dividing by zero. The division truncates, so
    // 609 of 1000 gives 60 and fails, while 610 passes.
    return n && 100 * a / n > 60 && 100 * b / n > 60;
}

void minamp_plain(uint16_t *img, const uint32_t *conf, uint32_t n, uint16_t thr) {
    amp_rows_plain(img, conf, n, amp_band(thr, 0), kRejected);
}

void minamp_masked(uint16_t *img, const uint32_t *conf, uint8_t *mask, uint32_t n, uint16_t thr,
                   uint16_t hyst) {
    const AmpBand b = amp_band(thr, hyst);
    // Branches beat selects here, without the wider vector units: most
    // pixels stay inside the band.
    for (uint32_t p = 0; p < n; ++p) {
        // With thr 30 and hyst 10, 900 switches a pixel on and anything below 800 switches it off;
        // 850 matches neither branch and keeps the previous frame's state.
        const uint32_t c = conf[p];
        if (c >= b.low && c <= b.high)
            mask[p] = 1;
        else if (c < b.off_low || c > b.off_high)
            mask[p] = 0;
        if (!mask[p])
            img[p] = kRejected;
    }
}

qv::img::SampleWindow dist_window_of(uint32_t range_mm) {
    // v > range_mm - 100 for every v once the range is below 100 mm.
    const uint16_t top = uint16_t(range_mm < 100 ? 0 : std::min<uint32_t>(range_mm - 100, 60000));
    return {kWindowLow, top, kWindowCap, kRejected};
}

void dist_window(uint16_t *img, uint32_t n, uint32_t range_mm) {
    kern::loops().window(img, n, dist_window_of(range_mm).top);
}

} // namespace qv::epc
