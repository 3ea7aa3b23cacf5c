// Box, flying-pixel and hole-fill filters for 16-bit distance images. The
// out-of-place forms run the vectorised kernels of neigh_kernels.h; the
// in-place hole fills and the nearest-label fill depend on pixels filled
// earlier in the same raster pass and stay scalar.
#include "imgproc/filters.h"

#include "base/alloc.h"
#include "imgproc/filter_common.h"
#include "imgproc/neigh_kernels.h"

#include <cstring>

namespace qv::filt {
// These declarations repeat the signatures of functions defined in units built for AVX2 or
// AVX-512, so a changed parameter list must change in both places; a mismatch shows up only at
// link time.
void box_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void flypix_avx2(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t threshold);
void fhole3_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void fhole3_window_avx2(uint16_t *dst, const uint16_t *src, int w, int h, const qv::img::SampleWindow &win);
void fhole5_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void box_avx512(uint16_t *dst, const uint16_t *src, int w, int h);
void flypix_avx512(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t threshold);
void fhole3_avx512(uint16_t *dst, const uint16_t *src, int w, int h);
void fhole3_window_avx512(uint16_t *dst, const uint16_t *src, int w, int h, const qv::img::SampleWindow &win);
void fhole5_avx512(uint16_t *dst, const uint16_t *src, int w, int h);
} // namespace qv::filt

namespace {

using namespace qv::filt;

// Labels in the nearest-label fill are costs: a measured pixel starts at 1 and a filled one gets
// its source's label plus the steps to it. 999 marks a hole not yet visited and loses to any
// smaller label.
constexpr uint16_t kLabelValid = 1;
constexpr uint16_t kLabelHole = 999;

// Does nothing when both pointers are equal; memmove also copes with buffers that partly overlap.
void copy_image(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (dst != src)
        std::memmove(dst, src, size_t(w) * size_t(h) * sizeof(uint16_t));
}

// In place: the image is its own source, read as filled so far, so pixels
// go strictly one after another.
void fhole3_in_place(uint16_t *img, int w, int h) {
    // The row above and the pixels to the left are already filled when read, so a value can run
    // along a gap: the single row 5 0 0 0 becomes 5 5 5 5 here, but 5 5 0 0 out of place. row3
    // can't replace this loop, because its __restrict output must not overlap the rows it reads.
    for (int y = 0; y < h; ++y) {
        const Rows3 r = rows3(img, w, h, y);
        uint16_t *out = img + size_t(y) * w;
        for (int x = 0; x < w; ++x)
            out[x] = fhole3_px(r.t, r.m, r.b, x > 0 ? x - 1 : 0, x, x + 1 < w ? x + 1 : w - 1);
    }
}

// Every column goes through the clamped form, as fhole5_row also declares its output __restrict.
// Fills can spread from two rows above and two columns to the left.
void fhole5_in_place(uint16_t *img, int w, int h) {
    for (int y = 0; y < h; ++y) {
        const Rows5 rs = rows5(img, w, h, y);
        uint16_t *out = img + size_t(y) * w;
        for (int x = 0; x < w; ++x)
            out[x] = fhole5_clamped(rs, w, x);
    }
}

// A hole fill: in place pixel after pixel, else by the kernels.
template <typename Avx512, typename Avx2, typename Base>
void fhole(const char *name, uint16_t *dst, const uint16_t *src, int w, int h, int in_place,
           void (*fill_in_place)(uint16_t *, int, int), Avx512 &&avx512, Avx2 &&avx2, Base &&base) {
    if (!in_place)
        return run_kernel(name, dst, src, w, h, avx512, avx2, base);
    // Checked before the copy, which takes its byte count from w and h. dst need not equal src: a
    // separate source is copied first and the filling then happens in dst.
    if (!size_ok(name, dst, src, w, h))
        return;
    copy_image(dst, src, w, h);
    fill_in_place(dst, w, h);
}

} // namespace

namespace qv::img {

void box2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) {
    run_kernel(
        "qv_box2d_u16_k3", dst, src, width, height, [&] { box_avx512(dst, src, width, height); },
        [&] { box_avx2(dst, src, width, height); },
        [&] { box_image(dst, src, width, height); });
}

// The threshold is passed on unscaled. The baseline kernel divides it by 16 because it quarters
// the samples, which shrinks a squared gradient 16 times: 1600 gives a limit of 100, so a sum of
// 100 keeps the pixel and 101 zeroes it.
void flypix_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, uint32_t threshold) {
    run_kernel(
        "qv_flypix_u16_k3", dst, src, width, height,
        [&] { flypix_avx512(dst, src, width, height, threshold); },
        [&] { flypix_avx2(dst, src, width, height, threshold); },
        [&] { flypix_image(dst, src, width, height, threshold); });
}

void fhole_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, int in_place) {
    fhole(
        "qv_fhole_u16_k3", dst, src, width, height, in_place, fhole3_in_place,
        [&] { fhole3_avx512(dst, src, width, height); }, [&] { fhole3_avx2(dst, src, width, height); },
        [&] { fhole3_image(dst, src, width, height); });
}

// Each pixel is filled and then mapped through the window in one pass. Neighbours come from src,
// so win.code never feeds another pixel's fill.
bool fhole_u16_k3_window(uint16_t *dst, const uint16_t *src, int width, int height, const SampleWindow &win) {
    const char *name = "qv_fhole_u16_k3";
    // Tested here as well, so that the caller learns from false that no kernel ran.
    if (!size_ok(name, dst, src, width, height))
        return false;
    run_kernel(
        name, dst, src, width, height, [&] { fhole3_window_avx512(dst, src, width, height, win); },
        [&] { fhole3_window_avx2(dst, src, width, height, win); },
        [&] { fhole3_window_image(dst, src, width, height, win); });
    return true;
}

void fhole_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height, int in_place) {
    fhole(
        "qv_fhole_u16_k5", dst, src, width, height, in_place, fhole5_in_place,
        [&] { fhole5_avx512(dst, src, width, height); }, [&] { fhole5_avx2(dst, src, width, height); },
        [&] { fhole5_image(dst, src, width, height); });
}

// One raster pass gives each hole the value of its lowest-labelled neighbour, so earlier fills
// serve as sources for later ones. A hole whose neighbours are all unfilled copies a value that is
// still a hole.
void fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int width, int height) {
    if (!size_ok("qv_fhole_u16_edt3", dst, src, width, height))
        return;
    const size_t n = size_t(width) * size_t(height);
    // Taken before dst changes, so running out of memory leaves it untouched.
    const auto owned = qv::mem::array<uint16_t>(n, "qv_fhole_u16_edt3");
    uint16_t *label = owned.get();
    copy_image(dst, src, width, height);
    // Samples are read as signed, so 0 and anything from 0x8000 up count as holes.
    for (size_t i = 0; i < n; ++i)
        label[i] = int16_t(dst[i]) > 0 ? kLabelValid : kLabelHole;

    // Neighbour priority among equal labels.
    static const int kOff[8][2] = {{-1, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {1, 1}, {0, -1}, {0, 1}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            if (label[i] != kLabelHole)
                continue;
            int bx = 0, by = 0;
            uint16_t best = 0xFFFF;
            for (const auto &o : kOff) {
                // Clamping may land on the pixel itself, whose 999 loses to any measured
                // neighbour.
                const int nx = clampi(x + o[0], 0, width - 1), ny = clampi(y + o[1], 0, height - 1);
                const uint16_t l = label[size_t(ny) * width + nx];
                // The strict comparison keeps the first of equal labels, which is what makes the
                // order of kOff matter.
                if (l < best) {
                    best = l;
                    bx = nx;
                    by = ny;
                }
            }
            dst[i] = dst[size_t(by) * width + bx];
            // The cost uses the clamped position, not the offset: a source labelled 1 gives 2 from
            // the side and 3 from a diagonal, but in the top row the upper-left offset clamps to
            // the left pixel and gives 2.
            label[i] = uint16_t(best + (bx > x ? bx - x : x - bx) + (by > y ? by - y : y - by));
        }
}

} // namespace qv::img
