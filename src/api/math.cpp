// Exported least-squares fits and the arctangent table printer.
#include "api/boundary.h"
#include "imgproc/fit.h"

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

// With no result to return, an exception may leave slope, intercept and r2 unset. Initialise them
// first or check the last error.
void qv_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int32_t n, float *slope,
                            float *intercept, float *r2) noexcept {
    guard_void(__func__, [&] { qv::math::linear_lsr_u16(x, y, n, slope, intercept, r2); });
}

// The caller provides coef, and only order tells the fit how many coefficients to expect room for.
void qv_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w, int32_t n,
                                float *coef, int32_t order, float *r2) noexcept {
    guard_void(__func__, [&] { qv::math::polynomial_lsr_u16(x, y, w, n, coef, order, r2); });
}

int32_t qv_math_lut_print_arctan2(int32_t count) noexcept {
    // An exception gives -1, not 0.
    return guard(__func__, int32_t{-1}, [&] { return qv::math::lut_print_arctan2(count); });
}

} // extern "C"
