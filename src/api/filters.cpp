// Exported spatial filters. Out of memory inside a filter ends the call with
// its log line; dst is then left untouched.
#include "api/boundary.h"
#include "imgproc/filters.h"

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

// The filters return nothing, so a caller learns of an exception only from the log or the thread's
// last error, which guard() clears on entry. The sizes are passed on unchecked.
void qv_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) noexcept {
    guard_void(__func__, [&] { qv::img::median2d_u16_k3(dst, src, width, height); });
}

void qv_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height) noexcept {
    guard_void(__func__, [&] { qv::img::median2d_u16_k5(dst, src, width, height); });
}

// The kernel size is chosen at run time here; the _k3 and _k5 calls have it fixed by the function
// they forward to.
void qv_median2d_u16(uint16_t *dst, const uint16_t *src, int width, int height,
                     int kernel) noexcept {
    guard_void(__func__, [&] { qv::img::median2d_u16(dst, src, width, height, kernel); });
}

void qv_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) noexcept {
    guard_void(__func__, [&] { qv::img::gauss2d_u16_k3(dst, src, width, height); });
}

void qv_gauss2d_iir_f32(float *dst, const float *src, int width, int height, float sigma) noexcept {
    guard_void(__func__, [&] { qv::img::gauss2d_iir_f32(dst, src, width, height, sigma); });
}

void qv_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int width, int height,
                        float sigma) noexcept {
    guard_void(__func__, [&] { qv::img::gauss2d_iir_u16(dst, src, width, height, sigma); });
}

// Takes height before width, the reverse of qv_gauss2d_iir_f32. The arguments are plain ints, so a
// swapped pair compiles without complaint: a 640 by 480 image is passed as 480, 640. Source and
// destination sizes are given separately.
void qvalgo_gauss2d_iir_f32(float *dst, int dst_height, int dst_width, const float *src,
                            int src_height, int src_width, float sigma) noexcept {
    guard_void(__func__, [&] {
        qv::img::gauss2d_iir_f32_sized(dst, dst_height, dst_width, src, src_height, src_width,
                                       sigma);
    });
}

void qvalgo_gauss2d_iir_u16(uint16_t *dst, int dst_height, int dst_width, const uint16_t *src,
                            int src_height, int src_width, float sigma) noexcept {
    guard_void(__func__, [&] {
        // The order is height, width for both images, and must stay in step with the signature
        // above.
        qv::img::gauss2d_iir_u16_sized(dst, dst_height, dst_width, src, src_height, src_width,
                                       sigma);
    });
}

// First of three calls that share state: init, then qv_bpf2d_iir for the frames, then uninit. An
// exception returns 0, and the state should then not be used for filtering.
int qv_bpf2d_iir_init(qv_bpf2d_iir_t *state, uint32_t width, uint32_t height, float sigma_spatial,
                      float sigma_range, uint16_t range_min, uint16_t range_max) noexcept {
    return guard(__func__, 0, [&] {
        return qv::img::bpf2d_iir_init(state, width, height, sigma_spatial, sigma_range, range_min,
                                       range_max);
    });
}

// Sigmas and range are not arguments here, as they were given to init. Since state is not const,
// one state should not be shared by threads filtering at the same time.
void qv_bpf2d_iir(qv_bpf2d_iir_t *state, uint16_t *dst, const uint16_t *src, int width,
                  int height) noexcept {
    guard_void(__func__, [&] { qv::img::bpf2d_iir(state, dst, src, width, height); });
}

void qv_bpf2d_iir_uninit(qv_bpf2d_iir_t *state) noexcept {
    guard_void(__func__, [&] { qv::img::bpf2d_iir_uninit(state); });
}

void qv_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) noexcept {
    guard_void(__func__, [&] { qv::img::box2d_u16_k3(dst, src, width, height); });
}

void qv_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height,
                      uint32_t threshold) noexcept {
    guard_void(__func__, [&] { qv::img::flypix_u16_k3(dst, src, width, height, threshold); });
}

// in_place is passed on as a plain int and is not compared with the pointers here, so the caller
// must keep it in line with whether dst and src are the same buffer.
void qv_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height,
                     int in_place) noexcept {
    guard_void(__func__, [&] { qv::img::fhole_u16_k3(dst, src, width, height, in_place); });
}

void qv_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height,
                     int in_place) noexcept {
    guard_void(__func__, [&] { qv::img::fhole_u16_k5(dst, src, width, height, in_place); });
}

// The only one of the hole filling calls without an in_place argument.
void qv_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int width, int height) noexcept {
    guard_void(__func__, [&] { qv::img::fhole_u16_edt3(dst, src, width, height); });
}

} // extern "C"
