// The element-wise pixel converters. See qvoro.h (qv_conv_*) for the rules:
// float products in single precision, truncation toward zero with
// 0x80000000 outside the int32 range, wrap-around to the destination width.
#pragma once

#include <cstdint>

namespace qv::conv {

void u16_u8(uint8_t *dst, const uint16_t *src, int32_t n, uint8_t shift);
// May convert in place with the samples in the back half of `dst`.
void u16_f32(float *dst, const uint16_t *src, int32_t n, float scale);
void u16_u32(uint32_t *dst, const uint16_t *src, int32_t n, uint32_t scale);
void f32_u8(uint8_t *dst, const float *src, int32_t n, float scale);
void f32_u16(uint16_t *dst, const float *src, int32_t n, float scale);
void f32_u32(uint32_t *dst, const float *src, int32_t n, float scale);

} // namespace qv::conv
