// Least-squares fits and the arctangent table printer.
#include "imgproc/fit.h"

#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace {

// Fits a line or a polynomial to 16-bit samples by least squares and prints an arctangent table as
// C source. The line fit gathers exact integer sums and solves them directly, while the polynomial
// fit solves the normal equations in single precision with Eigen. Both report an impossible fit as
// NaN rather than through a return value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using i128 = __int128;
using u128 = unsigned __int128;

} // namespace

namespace qv::math {

void linear_lsr_u16(const uint16_t *x, const uint16_t *y, int32_t n, float *slope,
                    float *intercept, float *r2) {
    float ignored_slope, ignored_intercept;
    // The quality figure below needs both coefficients, so omitted outputs are pointed at locals.
    if (!slope)
        slope = &ignored_slope;
    if (!intercept)
        intercept = &ignored_intercept;
    if (n < 1 || !x || !y) {
        *slope = *intercept = kNaN;
        if (r2)
            *r2 = kNaN;
        return;
    }
    // 64 bits are enough: 65535 squared times the largest n is about 9.22e18, half of what uint64
    // holds.
    uint64_t sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t xi = x[i], yi = y[i];
        sx += xi;
        sy += yi;
        sxx += xi * xi;
        sxy += xi * yi;
    }
    // The sums are exact; their products are formed wide enough never to
    // wrap, so the fit is exact up to the final conversions to float.
    const u128 un = static_cast<u128>(n);
    // Never negative, so unsigned is fine; the numerators can be and are signed. For (1,3) and
    // (2,5) the sums are 3, 8, 5, 13, giving d = 1, slope 2 and intercept 1. If all x are equal, d
    // and both numerators are 0 and the results are NaN.
    const u128 d = un * sxx - static_cast<u128>(sx) * sx;
    const i128 num_slope =
        static_cast<i128>(un * sxy) - static_cast<i128>(static_cast<u128>(sx) * sy);
    const i128 num_icpt = static_cast<i128>(static_cast<u128>(sxx) * sy) -
                          static_cast<i128>(static_cast<u128>(sx) * sxy);
    const float fd = static_cast<float>(d);
    *slope = static_cast<float>(num_slope) / fd;
    *intercept = static_cast<float>(num_icpt) / fd;
    if (!r2)
        return;
    // Second pass in float, using the rounded coefficients. For (1,5) and (2,5) both sums are 0,
    // and 0 / 0 makes r2 NaN.
    const float mean = static_cast<float>(sy) / static_cast<float>(n);
    float ss_res = 0, ss_tot = 0;
    for (int32_t i = 0; i < n; ++i) {
        const float res =
            static_cast<float>(y[i]) - (static_cast<float>(x[i]) * *slope + *intercept);
        const float dev = static_cast<float>(y[i]) - mean;
        ss_res += res * res;
        ss_tot += dev * dev;
    }
    *r2 = 1 - ss_res / ss_tot;
}

// order counts coefficients, not the degree: 3 fits coef[0] + coef[1] * x + coef[2] * x^2. Missing
// x, y or coef returns without touching r2.
void polynomial_lsr_u16(const uint16_t *x, const uint16_t *y, const float *w, int32_t n,
                        float *coef, int32_t order, float *r2) {
    if (!x || !y || !coef)
        return;
    auto no_fit = [&] {
        for (int32_t j = 0; j < order; ++j)
            coef[j] = kNaN;
        if (r2)
            *r2 = kNaN;
    };
    if (n < 1 || order < 1) {
        no_fit();
        return;
    }
    try {
        Eigen::MatrixXf A(n, order);
        Eigen::VectorXf Y(n);
        for (int32_t i = 0; i < n; ++i) {
            Y(i) = y[i];
            for (int32_t j = 0; j < order; ++j)
                A(i, j) =
                    static_cast<float>(std::pow(static_cast<double>(x[i]), static_cast<double>(j)));
        }
        Eigen::MatrixXf normal;
        Eigen::VectorXf rhs;
        if (w) {
            const Eigen::Map<const Eigen::VectorXf> W(w, n);
            normal = A.transpose() * W.asDiagonal() * A;
            rhs = A.transpose() * W.asDiagonal() * Y;
        } else {
            normal = A.transpose() * A;
            rhs = A.transpose() * Y;
        }
        // Cholesky works only on a positive definite matrix, so its status doubles as the test for
        // a solvable fit.
        const Eigen::LLT<Eigen::MatrixXf> llt(normal);
        if (llt.info() != Eigen::Success) {
            no_fit(); // fewer distinct x than coefficients
            return;
        }
        const Eigen::VectorXf c = llt.solve(rhs);
        for (int32_t j = 0; j < order; ++j)
            coef[j] = c(j);
        if (r2) {
            Eigen::VectorXf res = A * c - Y;
            if (w)
                res = res.cwiseProduct(Eigen::Map<const Eigen::VectorXf>(w, n));
            const float mean = Y.sum() / static_cast<float>(n);
            const float ss_tot = (Y.array() - mean).square().sum();
            *r2 = 1 - res.squaredNorm() / ss_tot;
        }
    } catch (...) {
        // Also reached if the r2 step runs out of memory, in which case coefficients already
        // written are replaced by NaN.
        no_fit(); // out of memory: reported as no fit
    }
}

int32_t lut_print_arctan2(int32_t count) {
    printf("#define ARCTAN2_LUT_NUM %d\n", count);
    printf("const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n");
    if (count <= 0)
        return printf("};\n");
    for (int32_t i = 0; i < count; ++i) {
        // A full turn is 32768 units, and the table covers ratios from 0 to 1: the last entry is
        // 45 degrees, 4096. A count of 1 gives atan2(0, 0), which is 0.
        const double a = std::atan2(static_cast<double>(i), static_cast<double>(count - 1)) *
                         32768 / (2 * std::numbers::pi);
        printf("%u, ", static_cast<unsigned>(static_cast<uint16_t>(std::llround(a))));
        if (i % 16 == 15)
            printf("\n    ");
    }
    // A count divisible by 16 already ended its last row inside the loop.
    if (count % 16 != 0)
        printf("\n");
    // The result is that of this last printf alone, 3 on success, not the total printed.
    return printf("};\n");
}

} // namespace qv::math
