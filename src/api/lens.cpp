// Exported lens undistortion calls.
#include "api/boundary.h"
#include "imgproc/lens.h"

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

// The map must go through init before it is updated or used, and through uninit at the end. An
// exception returns 0.
int32_t qv_calib_len_init_map(qv_len_map_t *map, const qvoro_lens_param_t *lens) noexcept {
    return guard(__func__, int32_t{0}, [&] { return qv::lens::init_map(map, lens); });
}

// Writes to the map that the undistort calls read, and no lock is taken here, so don't run it
// alongside them.
int32_t qv_calib_len_update_map(qv_len_map_t *map, const qvoro_lens_param_t *lens) noexcept {
    return guard(__func__, int32_t{0}, [&] { return qv::lens::update_map(map, lens); });
}

void qv_calib_len_uninit_map(qv_len_map_t *map) noexcept {
    guard_void(__func__, [&] { qv::lens::uninit_map(map); });
}

// The source has a width and height but the destination only a length. The fill value invalid is
// an int32_t here and a float in the f32 call.
int32_t qv_calib_len_undistort_u16(const qv_len_map_t *map, uint16_t *dst, int32_t dst_len,
                                   const uint16_t *src, int32_t src_w, int32_t src_h,
                                   int32_t invalid) noexcept {
    return guard(__func__, int32_t{0}, [&] {
        return qv::lens::undistort_u16(map, dst, dst_len, src, src_w, src_h, invalid);
    });
}

int32_t qv_calib_len_undistort_f32(const qv_len_map_t *map, float *dst, int32_t dst_len,
                                   const float *src, int32_t src_w, int32_t src_h,
                                   float invalid) noexcept {
    return guard(__func__, int32_t{0}, [&] {
        return qv::lens::undistort_f32(map, dst, dst_len, src, src_w, src_h, invalid);
    });
}

} // extern "C"
