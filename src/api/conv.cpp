// Exported pixel converters.
#include "api/boundary.h"
#include "imgproc/conv.h"

using qv::api::guard_void;

extern "C" {

// The converters return nothing, so an exception shows only in the log and in the thread's last
// error. Read that before the next guarded call, which clears it. The pointers and n are passed on
// unchecked.
void qv_conv_u16_u8(uint8_t *dst, const uint16_t *src, int32_t n, uint8_t shift) noexcept {
    guard_void(__func__, [&] { qv::conv::u16_u8(dst, src, n, shift); });
}

void qv_conv_u16_f32(float *dst, const uint16_t *src, int32_t n, float scale) noexcept {
    guard_void(__func__, [&] { qv::conv::u16_f32(dst, src, n, scale); });
}

void qv_conv_u16_u32(uint32_t *dst, const uint16_t *src, int32_t n, uint32_t scale) noexcept {
    guard_void(__func__, [&] { qv::conv::u16_u32(dst, src, n, scale); });
}

// The float sources take a scale, where qv_conv_u16_u8 takes a shift for the same destination
// type.
void qv_conv_f32_u8(uint8_t *dst, const float *src, int32_t n, float scale) noexcept {
    guard_void(__func__, [&] { qv::conv::f32_u8(dst, src, n, scale); });
}

void qv_conv_f32_u16(uint16_t *dst, const float *src, int32_t n, float scale) noexcept {
    guard_void(__func__, [&] { qv::conv::f32_u16(dst, src, n, scale); });
}

void qv_conv_f32_u32(uint32_t *dst, const float *src, int32_t n, float scale) noexcept {
    guard_void(__func__, [&] { qv::conv::f32_u32(dst, src, n, scale); });
}

} // extern "C"
