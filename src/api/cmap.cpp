// Exported colour map calls and image colouring.
#include "api/boundary.h"
#include "imgproc/cmap.h"

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

// The colour map calls take no device, so they use guard() without a handle check or API counter.
// Keeping one thread from changing a map while another reads it is left to the caller.
void qv_cmap_init(qv_cmap_t *cmap, int32_t count) noexcept {
    guard_void(__func__, [&] { qv::cmap::init(cmap, count); });
}

void qv_cmap_uninit(qv_cmap_t *cmap) noexcept {
    guard_void(__func__, [&] { qv::cmap::uninit(cmap); });
}

void qv_cmap_set_range(qv_cmap_t *cmap, int32_t range_min, int32_t range_max) noexcept {
    guard_void(__func__, [&] { qv::cmap::set_range(cmap, range_min, range_max); });
}

// R is deduced from the failure value, so uint32_t{0} also fixes the type that the result of
// get_color is converted to. After an exception the caller sees 0, and the last error holds the
// reason.
uint32_t qv_cmap_get_color(const qv_cmap_t *cmap, int32_t value) noexcept {
    return guard(__func__, uint32_t{0}, [&] { return qv::cmap::get_color(cmap, value); });
}

uint32_t qv_cmap_get_gray(const qv_cmap_t *cmap, int32_t value) noexcept {
    return guard(__func__, uint32_t{0}, [&] { return qv::cmap::get_gray(cmap, value); });
}

int32_t qvoro_cmap_dist_u16_to_RGB(uint8_t *dst, int32_t dst_len, const uint16_t *src,
                                   int32_t src_len, int32_t outfmt, uint16_t range_min,
                                   uint16_t range_max) noexcept {
    return guard(__func__, int32_t{0}, [&] {
        return qv::cmap::dist_u16_to_rgb(dst, dst_len, src, src_len, outfmt, range_min, range_max);
    });
}

// Runs the same conversion as qvoro_cmap_float; the two differ only in the name that an exception
// is logged under. A change to the arguments here belongs in both.
int32_t qvoro_cmap_dist_f32_to_RGB(uint8_t *dst, int32_t dst_len, const float *src, int32_t src_len,
                                   int32_t outfmt, float range_min, float range_max) noexcept {
    return guard(__func__, int32_t{0}, [&] {
        return qv::cmap::dist_f32_to_rgb(dst, dst_len, src, src_len, outfmt, range_min, range_max);
    });
}

int32_t qvoro_cmap_float(uint8_t *dst, int32_t dst_len, const float *src, int32_t src_len,
                         int32_t outfmt, float range_min, float range_max) noexcept {
    return guard(__func__, int32_t{0}, [&] {
        return qv::cmap::dist_f32_to_rgb(dst, dst_len, src, src_len, outfmt, range_min, range_max);
    });
}

// No value range is passed, unlike in the colour calls; balance is the only setting. An exception
// returns 0.
int32_t qvoro_cmap_gray_u16_to_IR(uint8_t *dst, int32_t dst_len, const uint16_t *src,
                                  int32_t src_len, int32_t balance) noexcept {
    return guard(__func__, int32_t{0},
                 [&] { return qv::cmap::gray_u16_to_ir(dst, dst_len, src, src_len, balance); });
}

int32_t qvoro_cmap_gray_f32_to_IR(uint8_t *dst, int32_t dst_len, const float *src,
                                  int32_t src_len, int32_t balance) noexcept {
    return guard(__func__, int32_t{0},
                 [&] { return qv::cmap::gray_f32_to_ir(dst, dst_len, src, src_len, balance); });
}

} // extern "C"
