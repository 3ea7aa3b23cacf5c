// Frame readout: raw frames become distance and gray images through the
// device's sensor driver, and distance images become point clouds.
#include "core/capture.h"
#include "core/readout.h"
#include "core/device.h"
#include "base/log.h"
#include "base/numeric.h"
#include "imgproc/cmap.h"
#include "imgproc/conv.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

static_assert(sizeof(qvoro_pcl_lens_t) == 20);
static_assert(offsetof(qvoro_pcl_lens_t, fy) == 12);
static_assert(offsetof(qvoro_pcl_lens_t, scale) == 16);

namespace {

// The shared part of the six image calls logs under this name.
constexpr const char *kCoreName = "_qvoro_frame_get_u16";

// Decodes `src` with the driver into `dst` (u16) or, for float output,
// into the back half of the float array, then widens it in place.
int32_t read_image(qvoro_dev_t *dev, int32_t kind, void *dst, int32_t dst_len,
                   const uint8_t *src, int32_t src_len, const qvoro_frame_info_t *finfo,
                   bool as_float, float scale) {
    if (!dst || !src || !finfo) {
        qv::readout::wrong_params(kCoreName);
        return 0;
    }
    if (int64_t{src_len} < int64_t{finfo->frame_size}) {
        QV_LOGE(kCoreName, QVORO_FAIL_ARG, "[%s] raw frame length too small: datalen=%d, frlen=%d\n",
                src_len, static_cast<int>(finfo->frame_size));
        return 0;
    }
    // Value i of the 16-bit image sits at byte 2 dst_len + 2 i and its float
    // goes to byte 4 i: widening front to back reads each value before any
    // write reaches it, and the back half holds dst_len values even when
    // dst_len is odd.
    uint16_t *out = as_float ? reinterpret_cast<uint16_t *>(static_cast<float *>(dst)) + dst_len
                             : static_cast<uint16_t *>(dst);
    qvoro_drv_t *drv = qv::dev::of(dev)->drv;
    const qvoro_drv_ops_t *ops = drv ? drv->ops : nullptr;
    const int32_t bytes =
        ops && ops->frame_decode
            ? ops->frame_decode(drv, out, 2u * static_cast<uint32_t>(dst_len), kind, src,
                                static_cast<uint32_t>(src_len), finfo)
            : -1;
    if (bytes < 0) {
        QV_LOGE(kCoreName, QVORO_FAIL_DATA, "[%s] raw frame decode to %d failed: %d\n", kind, bytes);
        return 0;
    }
    // A driver never writes beyond what it was given; the clamp keeps the
    // widening inside the caller's array should one claim more.
    const int32_t values = std::min(bytes / 2, dst_len);
    if (values > 0)
        qv::rec::image_decoded(dev, kind, out, 2u * static_cast<uint32_t>(values));
    if (as_float)
        qv::conv::u16_f32(static_cast<float *>(dst), out, values, scale);
    return values;
}

// ---- point clouds ------------------------------------------------------------

struct Lens {
    float cx, cy, fx, fy, scale;
};

// The fourth value of a point: the scaled distance, or its colour.
struct Fourth {
    bool colour;
    qv_cmap_t cmap;
    float of(float ds) const {
        if (!colour)
            return ds;
        return static_cast<float>(qv::cmap::get_color(&cmap, qv::trunc_i32(ds * 1000.0f)));
    }
};

// One point. The camera measures the radial distance along the pixel's ray
// (u, v, 1), u = (c - cx) / fx and v = (r - cy) / fy, so the point is that
// ray scaled to length d: z = d / |(u, v, 1)|, x = u z, y = v z. (Taking
// x = u d as if d were the depth bends a flat wall and leaves the corners of
// a wide lens without a point.) Single precision throughout; a float quotient
// of two floats equals the double quotient rounded to float (53 >= 2 x 24 + 2
// bits), so dividing in float loses nothing.
inline float ray_z(float ds, float u, float v) { return ds / std::sqrt(1.0f + u * u + v * v); }

template <int S>
inline void point(float *o, float d, float c, float v, const Lens &L, const Fourth &f4) {
    if (d <= 0.0f || d >= 60.0f) {
        for (int i = 0; i < S; ++i)
            o[i] = 0.0f;
        return;
    }
    const float ds = d * L.scale;
    const float u = (c - L.cx) / L.fx;
    const float z = ray_z(ds, u, v);
    o[0] = u * z;
    o[1] = v * z;
    o[2] = z;
    if constexpr (S == 4)
        o[3] = f4.of(ds);
}

// Points of columns [0, n) of row r; `tail_free` allows the xyz stores to
// spill one float past the last point (it is written again later).
template <int S>
void row_points(float *out, const float *d, int32_t r, int32_t n, bool tail_free, const Lens &L,
                const Fourth &f4) {
    const float v = (static_cast<float>(r) - L.cy) / L.fy;
    int32_t c = 0;
#if defined(__SSE2__)
    const int32_t vec_end = (S == 3 && !tail_free) ? n - 1 : n;
    const __m128 cx = _mm_set1_ps(L.cx), fx = _mm_set1_ps(L.fx), one = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(L.scale), zero = _mm_setzero_ps();
    const __m128 far = _mm_set1_ps(60.0f), four = _mm_set1_ps(4.0f);
    const __m128 vv = _mm_set1_ps(v), v2 = _mm_mul_ps(vv, vv);
    __m128 col = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    for (; c + 4 <= vec_end; c += 4, col = _mm_add_ps(col, four)) {
        const __m128 dv = _mm_loadu_ps(d + c);
        const __m128 bad = _mm_or_ps(_mm_cmple_ps(dv, zero), _mm_cmpge_ps(dv, far));
        const __m128 ds = _mm_mul_ps(dv, scale);
        const __m128 u = _mm_div_ps(_mm_sub_ps(col, cx), fx);
        // Same order of operations as ray_z, so both paths give the same bits.
        const __m128 n2 = _mm_add_ps(_mm_add_ps(one, _mm_mul_ps(u, u)), v2);
        __m128 z = _mm_div_ps(ds, _mm_sqrt_ps(n2));
        __m128 x = _mm_mul_ps(u, z);
        __m128 y = _mm_mul_ps(vv, z);
        x = _mm_andnot_ps(bad, x);
        y = _mm_andnot_ps(bad, y);
        z = _mm_andnot_ps(bad, z);
        __m128 w = zero;
        if constexpr (S == 4) {
            if (f4.colour) {
                alignas(16) float dsv[4], cv[4];
                _mm_store_ps(dsv, ds);
                for (int i = 0; i < 4; ++i)
                    cv[i] = f4.of(dsv[i]);
                w = _mm_load_ps(cv);
            } else {
                w = ds;
            }
            w = _mm_andnot_ps(bad, w);
        }
        _MM_TRANSPOSE4_PS(x, y, z, w);
        float *o = out + S * c;
        _mm_storeu_ps(o, x);
        _mm_storeu_ps(o + S, y);
        _mm_storeu_ps(o + 2 * S, z);
        _mm_storeu_ps(o + 3 * S, w);
    }
#else
    (void)tail_free;
#endif
    for (; c < n; ++c)
        point<S>(out + S * c, d[c], static_cast<float>(c), v, L, f4);
}

template <int S>
int32_t cloud(float *pcl, int32_t pcl_len, const float *dist, int32_t w, int32_t h,
              const Lens &L, const Fourth &f4) {
    if (!pcl || !dist || w <= 0 || h <= 0 || pcl_len < S)
        return 0;
    // Whole points that fit: the k-th needs S k + S - 1 < pcl_len.
    const int64_t total = std::min<int64_t>(int64_t{w} * h, pcl_len / S);
    for (int64_t first = 0, r = 0; first < total; first += w, ++r) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(w, total - first));
        row_points<S>(pcl + S * first, dist + first, static_cast<int32_t>(r), n,
                      first + n < total, L, f4);
    }
    return static_cast<int32_t>(total);
}

// The caller's lens, else the driver's for w x h with scale 1.
bool lens_for(qvoro_dev_t *dev, const qvoro_pcl_lens_t *lens, int32_t w, int32_t h, Lens *out,
              const char *fn) {
    if (lens) {
        *out = {lens->cx, lens->cy, lens->fx, lens->fy, lens->scale};
        return true;
    }
    qvoro_drv_t *drv = qv::dev::of(dev)->drv;
    if (!drv || !drv->ops || !drv->ops->lens_param_get) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] Cannot generate PCL: no lens parameter in driver.\n");
        return false;
    }
    qvoro_lens_param_t lp{};
    if (!drv->ops->lens_param_get(drv, &lp, w, h))
        return false;
    // Rounded to the caller record's precision, so both sources compute alike.
    *out = {static_cast<float>(lp.cx), static_cast<float>(lp.cy), static_cast<float>(lp.fx),
            static_cast<float>(lp.fy), 1.0f};
    return true;
}

template <int S>
int32_t get_pcl(const char *fn, qvoro_dev_t *dev, float *pcl, int32_t pcl_len, const float *dist,
                int32_t w, int32_t h, bool colour, const qvoro_pcl_lens_t *lens) {
    Lens L{};
    if (!lens_for(dev, lens, w, h, &L, fn))
        return 0;
    Fourth f4{colour, colour ? qv::library_cmap() : qv_cmap_t{}};
    return cloud<S>(pcl, pcl_len, dist, w, h, L, f4);
}

} // namespace

namespace qv::readout {

bool dst_fits(const char *fn, int32_t dst_len, const qvoro_frame_info_t *finfo) {
    if (finfo && (dst_len < 0 || int64_t{dst_len} < int64_t{finfo->width} * finfo->height)) {
        QV_LOGE(fn, QVORO_FAIL_ARG, "[%s] wrong dst_len: %d (wxh=%dx%d)\n", dst_len,
                static_cast<int>(finfo->width), static_cast<int>(finfo->height));
        return false;
    }
    return true;
}

void wrong_params(const char *) { QV_LOGN(kCoreName, QV_LOG_DBG, "[%s] Wrong params\n"); }

int32_t image_u16(qvoro_dev_t *dev, int32_t kind, uint16_t *dst, int32_t dst_len,
                  const uint8_t *src, int32_t src_len, const qvoro_frame_info_t *finfo) {
    return read_image(dev, kind, dst, dst_len, src, src_len, finfo, false, 1.0f);
}

int32_t image_f32(qvoro_dev_t *dev, int32_t kind, float scale, float *dst, int32_t dst_len,
                  const uint8_t *src, int32_t src_len, const qvoro_frame_info_t *finfo) {
    return read_image(dev, kind, dst, dst_len, src, src_len, finfo, true, scale);
}

int32_t point_cloud(const char *fn, qvoro_dev_t *dev, float *pcl, int32_t pcl_len,
                    const float *dist, int32_t w, int32_t h, bool with_fourth, bool colour,
                    const qvoro_pcl_lens_t *lens) {
    return with_fourth ? get_pcl<4>(fn, dev, pcl, pcl_len, dist, w, h, colour, lens)
                       : get_pcl<3>(fn, dev, pcl, pcl_len, dist, w, h, false, lens);
}

} // namespace qv::readout
