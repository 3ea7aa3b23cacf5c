// Least-squares fits and the arctangent table printer, as the drivers and
// the exported qv_math_* calls use them. See qvoro.h for what each does.
#pragma once

#include <cstdint>

namespace qv::math {

void linear_lsr_u16(const uint16_t *x, const uint16_t *y, int32_t n, float *slope,
                    float *intercept, float *r2);
// Out of memory gives the no-fit result (NaN coefficients).
void polynomial_lsr_u16(const uint16_t *x, const uint16_t *y, const float *w, int32_t n,
                        float *coef, int32_t order, float *r2);
int32_t lut_print_arctan2(int32_t count);

} // namespace qv::math
