// Gaussian filters: the 3 x 3 binomial on 16-bit samples and the recursive
// Gaussian of Young and van Vliet (third order, cost independent of sigma)
// on float and 16-bit images, plus the size-checking entries.
#include "imgproc/filters.h"

#include "base/alloc.h"
#include "imgproc/conv.h"
#include "imgproc/filter_common.h"
#include "imgproc/gauss_iir.h"
#include "imgproc/neigh_kernels.h"

#include <cmath>

namespace qv::filt {
// Smooths images with a 3 x 3 kernel or with a recursive Gaussian of free sigma. The recursive
// path turns sigma into four feedback weights, allocates two scratch buffers and runs the
// whole-image pass of gauss_iir.h, in its AVX2 build where the processor allows. 16-bit images are
// widened to float, sent through that same path and narrowed again. The sized entries compare
// dimensions first and filter only on a match; the recursive filters write nothing for null
// pointers or sizes below 1.
void gauss3_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void gauss3_avx512(uint16_t *dst, const uint16_t *src, int w, int h);
void gauss_iir_avx2(float *dst, const float *src, int w, int h, const float coef[4], float *tb, float *wb);
} // namespace qv::filt

namespace {

using namespace qv::filt;

IirCoef iir_coef(float sigma) {
    double q;
    // Large sigmas must be caught first: the root in the next branch has a negative argument once
    // sigma passes about 3.72.
    if (sigma >= 2.5f) {
        q = 0.98711 * sigma - 0.9633;
    } else if (sigma >= 0.5f) {
        const float s = float(std::sqrt(1.0 - 0.26891 * sigma));
        q = 3.97156 - 4.14554 * s;
    } else { // below 0.5 and NaN: the coefficients of sigma 0.5
        return {0.84029317f, 0.170402f, -0.011035039f, 0.00033983588f};
    }
    const double q2 = q * q, q3 = q2 * q;
    const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
    const double b1 = 2.44413 * q + 2.85619 * q2 + 1.26661 * q3;
    const double b2 = -(1.4281 * q2 + 1.26661 * q3);
    const double b3 = 0.422205 * q3;
    const float a1 = float(b1 / b0), a2 = float(b2 / b0), a3 = float(b3 / b0);
    // b is what a1 to a3 leave of 1, so the weights sum to 1 and a flat image keeps its level
    // apart from rounding.
    return {1.0f - (a1 + a2 + a3), a1, a2, a3};
}

void gauss_iir(float *dst, const float *src, int w, int h, float sigma) {
    if (!dst || !src || w < 1 || h < 1)
        return;
    const IirCoef c = iir_coef(sigma);
    // Room for the longest line times the widest lane block: 640 x 480 needs 640 * 32 = 20480
    // floats per buffer, one for the transposed rows and one for the forward pass.
    const size_t len = size_t(w > h ? w : h) * kIirMaxLanes;
    const auto owned = qv::mem::array<float>(2 * len, "qv_gauss2d_iir_f32");
    float *buf = owned.get();
#if defined(QVORO_FILTERS_AVX2)
    if (isa() >= Isa::avx2) {
        // Passed as a plain array because IirCoef is internal to each including unit and so is a
        // different type over there.
        const float coef[4] = {c.b, c.a1, c.a2, c.a3};
        gauss_iir_avx2(dst, src, w, h, coef, buf, buf + len);
        return;
    }
#endif
    iir_image<WideF32>(dst, src, w, h, c, buf, buf + len);
}

void gauss_iir_u16(uint16_t *dst, const uint16_t *src, int w, int h, float sigma) {
    if (!dst || !src || w < 1 || h < 1)
        return;
    const size_t n = size_t(w) * size_t(h);
    const auto owned = qv::mem::array<float>(2 * n, "qv_gauss2d_iir_u16");
    // The first n floats hold the widened input, the next n the filtered result.
    float *f = owned.get();
    // The converters take int32 counts; larger images go in pieces.
    constexpr size_t kPiece = size_t(1) << 30;
    for (size_t i = 0; i < n; i += kPiece)
        qv::conv::u16_f32(f + i, src + i, int32_t(n - i < kPiece ? n - i : kPiece), 1.0f);
    gauss_iir(f + n, f, w, h, sigma);
    // dst is first written here, after src has been read completely, so both may be the same
    // image.
    for (size_t i = 0; i < n; i += kPiece)
        qv::conv::f32_u16(dst + i, f + n + i, int32_t(n - i < kPiece ? n - i : kPiece), 1.0f);
}

// Takes height before width, while the filters take width first; the sized entries swap the order
// when they forward.
bool same_size(const char *name, int dh, int dw, int sh, int sw) {
    if (dw == sw && dh == sh)
        return true;
    QV_LOGE(name, QVORO_FAIL_ARG, "[%s] wrong parameter: src wxh = %dx%d, dst wxh = %dx%d\n", sw, sh, dw, dh);
    return false;
}

} // namespace

namespace qv::img {

void gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) {
    run_kernel(
        "qv_gauss2d_u16_k3", dst, src, width, height, [&] { gauss3_avx512(dst, src, width, height); },
        [&] { gauss3_avx2(dst, src, width, height); },
        [&] { gauss3_image(dst, src, width, height); });
}

void gauss2d_iir_f32(float *dst, const float *src, int width, int height, float sigma) {
    gauss_iir(dst, src, width, height, sigma);
}

void gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int width, int height, float sigma) {
    gauss_iir_u16(dst, src, width, height, sigma);
}

void gauss2d_iir_f32_sized(float *dst, int dst_height, int dst_width, const float *src,
                           int src_height, int src_width, float sigma) {
    if (same_size("qvalgo_gauss2d_iir_f32", dst_height, dst_width, src_height, src_width))
        gauss_iir(dst, src, src_width, src_height, sigma);
}

void gauss2d_iir_u16_sized(uint16_t *dst, int dst_height, int dst_width, const uint16_t *src,
                           int src_height, int src_width, float sigma) {
    if (same_size("qvalgo_gauss2d_iir_u16", dst_height, dst_width, src_height, src_width))
        gauss_iir_u16(dst, src, src_width, src_height, sigma);
}

} // namespace qv::img
