// The steps of the EPC frame decoder between the kernels and the spatial
// filters: row order, HDR merge, frame hash, sum check, minimum-amplitude
// filter and distance window. Plain functions over whole images, so tests
// and benchmarks can run each one alone.
#pragma once

#include "imgproc/filters.h"
#include "qvoro.h"

#include <cstdint>

namespace qv::epc {

// Image row of raw row i: the sensor sends each plane from the middle
// outwards in pairs. An odd height leaves one raw row over, the last one,
// which stays last.
inline uint32_t image_row(uint32_t i, uint32_t h) {
    if (h % 2 == 1 && i == h - 1)
        return i;
    return i % 2 == 0 ? h / 2 - 1 - i / 2 : h / 2 + (i - 1) / 2;
}

// Whole rows from raw order (src) into image order (dst); distinct buffers.
void reorder_rows_u16(uint16_t *dst, const uint16_t *src, uint32_t w, uint32_t h);
void reorder_rows_u32(uint32_t *dst, const uint32_t *src, uint32_t w, uint32_t h);

// HDR merge in raw order: in every complete group of four rows, pair A (rows
// 0, 1) and pair B (rows 2, 3) were exposed differently; per position the
// better-exposed pair's value and confidence go into both. Rows of a last,
// incomplete group are left alone.
void hdr_merge(uint16_t *val, uint32_t *conf, uint32_t w, uint32_t h);

// Fletcher-style hash of the information record's sixteen 16-bit words.
uint32_t frame_hash(const qvoro_frame_info_t *info);

// The DCS sum check of a four-plane frame (n pixels per plane): true when
// more than 60 % of the pixels have DCS0 + DCS2 near 4096, and as many
// DCS1 + DCS3. IMX frames (`imx`) are judged on the EPC scale (sample +
// 2048) over their opposite-phase planes, P0 + P1 and P2 + P3.
bool dcs_sums_ok(const uint8_t *raw, uint32_t n, bool imx = false);

// Minimum amplitude on image `img` with confidences `conf` (n pixels, image
// order) and threshold amplitude `thr`: pixels outside [thr^2, (2048 -
// thr)^2] become the rejected code.
void minamp_plain(uint16_t *img, const uint32_t *conf, uint32_t n, uint16_t thr);
// The same with a per-pixel state kept in `mask` across frames: a pixel
// turns valid inside the band and invalid only hyst^2 beyond it.
void minamp_masked(uint16_t *img, const uint32_t *conf, uint8_t *mask, uint32_t n, uint16_t thr,
                   uint16_t hyst);

// Distances up to 100 mm and within 100 mm of the range's end become the
// rejected code; codes above 60000 pass.
constexpr uint16_t kWindowLow = 100, kWindowCap = 60000;
void dist_window(uint16_t *img, uint32_t n, uint32_t range_mm);
// The same window for a filter to apply to what it writes.
qv::img::SampleWindow dist_window_of(uint32_t range_mm);

} // namespace qv::epc
