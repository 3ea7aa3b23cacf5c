// Lens undistortion by a precomputed nearest-neighbour map. All lens
// mathematics runs once per lens change; a frame costs one index read and
// one sample copy per pixel.
#include "imgproc/lens.h"

#include "base/alloc.h"
#include "base/log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

// Builds a table that gives, for each output pixel, the index of the source sample to show, then
// applies it to frames. init_map first chooses a new camera matrix from the undistorted outline of
// the image, then takes each output pixel back through that matrix and forward through the lens
// distortion, storing a source index or -1. The undistort calls only read the table and accept
// frames of exactly the size it was built for. The map owns its table from a successful init_map
// until uninit_map.
static_assert(offsetof(qv_len_map_t, map) == 0);
// size at offset 8 right after a pointer holds only with 64-bit pointers; a changed field order or
// type stops the build here.
static_assert(offsetof(qv_len_map_t, size) == 8);
static_assert(offsetof(qv_len_map_t, roi) == 20);
static_assert(offsetof(qv_len_map_t, inited) == 36);
static_assert(sizeof(qv_len_map_t) == 40);
static_assert(offsetof(qvoro_lens_param_t, dcoeff) == 32);
static_assert(offsetof(qvoro_lens_param_t, img_w) == 72);
static_assert(sizeof(qvoro_lens_param_t) == 80);

namespace {

// 3 x 3 row-major camera matrix.
struct Mat3 {
    double m[9];
};

Mat3 camera(double fx, double fy, double cx, double cy) {
    return {{fx, 0, cx, 0, fy, cy, 0, 0, 1}};
}

// Inverse by cofactors; a singular matrix (determinant exactly 0) is left as
// it is and reported.
bool invert(Mat3 &a) {
    const double *m = a.m;
    double c00 = m[4] * m[8] - m[5] * m[7];
    double c01 = m[5] * m[6] - m[3] * m[8];
    double c02 = m[3] * m[7] - m[4] * m[6];
    // For a matrix made by camera() this comes to fx * fy, so only a zero focal length makes it
    // singular, barring underflow.
    double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (det == 0.0)
        return false;
    double d = 1.0 / det;
    // Built in a separate matrix because m still points into a; writing in place would spoil the
    // later cofactors.
    Mat3 r = {{c00 * d, (m[2] * m[7] - m[1] * m[8]) * d, (m[1] * m[5] - m[2] * m[4]) * d, c01 * d,
               (m[0] * m[8] - m[2] * m[6]) * d, (m[2] * m[3] - m[0] * m[5]) * d, c02 * d,
               (m[1] * m[6] - m[0] * m[7]) * d, (m[0] * m[4] - m[1] * m[3]) * d}};
    a = r;
    return true;
}

struct Lens {
    double fx, fy, cx, cy;
    double k1, k2, p1, p2, k3;

    // dcoeff is read as k1, k2, p1, p2, k3: the third radial term comes after the two tangential
    // ones.
    explicit Lens(const qvoro_lens_param_t &p)
        : fx(p.fx), fy(p.fy), cx(p.cx), cy(p.cy), k1(p.dcoeff[0]), k2(p.dcoeff[1]), p1(p.dcoeff[2]),
          p2(p.dcoeff[3]), k3(p.dcoeff[4]) {}

    double radial(double r2) const { return 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2; }

    // Inverts the distortion of pixel (u, v) by five fixed iterations and
    // projects the result with P.
    void undistort_point(const Mat3 &P, float u, float v, float *ox, float *oy) const {
        // Pixel to normalized ray coordinates; these stay the fixed target while x and y are
        // refined.
        const double x0 = (u - cx) * (1 / fx), y0 = (v - cy) * (1 / fy);
        double x = x0, y = y0;
        // The distortion has no closed inverse, so each pass evaluates it at the current guess and
        // corrects the target with it. With k1 = 0.1, the rest 0 and x0 = 0.5, y0 = 0, x goes 0.5,
        // 0.4878, 0.4884, and distorting 0.4884 gives about 0.5 again. There is no convergence
        // test.
        for (int it = 0; it < 5; ++it) {
            double r2 = x * x + y * y;
            double icdist = 1 / radial(r2);
            double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
            double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
            x = (x0 - dx) * icdist;
            y = (y0 - dy) * icdist;
        }
        const double *p = P.m;
        double xx = p[0] * x + p[1] * y + p[2];
        double yy = p[3] * x + p[4] * y + p[5];
        double ww = p[6] * x + p[7] * y + p[8];
        *ox = static_cast<float>(xx / ww);
        *oy = static_cast<float>(yy / ww);
    }
};

struct RectF {
    float x, y, w, h;
};

// Undistorts a 9 x 9 grid spanning the image (its last row and column one
// past the last pixel). Outer: the bounding box of all points. Inner: the
// rectangle between the innermost points of the border rows and columns.
void undistorted_rects(const Lens &lens, const Mat3 &P, int W, int H, RectF *inner, RectF *outer) {
    float minx = FLT_MAX, maxx = -FLT_MAX, miny = FLT_MAX, maxy = -FLT_MAX;
    // Start values are the opposite extremes, so the first point replaces them. The running value
    // is the first argument of min and max, which makes a NaN coordinate leave it unchanged.
    float left = -FLT_MAX, right = FLT_MAX, top = -FLT_MAX, bottom = FLT_MAX;
    for (int m = 0; m <= 8; ++m) {
        for (int k = 0; k <= 8; ++k) {
            float x, y;
            // For W = 640 the grid columns lie at 0, 80, ... 640.
            lens.undistort_point(P, static_cast<float>(k) * static_cast<float>(W) / 8.0f,
                                 static_cast<float>(m) * static_cast<float>(H) / 8.0f, &x, &y);
            minx = std::min(minx, x);
            maxx = std::max(maxx, x);
            miny = std::min(miny, y);
            maxy = std::max(maxy, y);
            // The left border bends, so its largest x is the first column free of it; the other
            // three sides follow the same idea. Strong distortion can make right - left or bottom
            // - top negative.
            if (k == 0)
                left = std::max(left, x);
            if (k == 8)
                right = std::min(right, x);
            if (m == 0)
                top = std::max(top, y);
            if (m == 8)
                bottom = std::min(bottom, y);
        }
    }
    *outer = {minx, miny, maxx - minx, maxy - miny};
    *inner = {left, top, right - left, bottom - top};
}

// The new camera spreads the whole undistorted outline over the output.
Mat3 new_matrix(const Lens &L, int W, int H) {
    RectF inner, outer;
    // An identity camera leaves the points in normalized coordinates, which the new focal lengths
    // are then derived from.
    undistorted_rects(L, camera(1, 1, 0, 0), W, H, &inner, &outer);
    const float nfx = static_cast<float>(W - 1) / outer.w;
    const float nfy = static_cast<float>(H - 1) / outer.h;
    // Places the outline's left edge at pixel 0 and its right edge at W - 1. With W = 641, outer.x
    // = -0.8 and outer.w = 1.6, nfx is 400 and ncx 320, so -0.8 lands on 0 and 0.8 on 640.
    const float ncx = -nfx * outer.x;
    const float ncy = -nfy * outer.y;
    return camera(nfx, nfy, ncx, ncy);
}

// trunc(v + 0.5), with anything outside the int32 range (or NaN) as `out`.
int32_t round_trunc(double v, int32_t out) {
    double t = v + 0.5;
    // Tested before the cast because converting an out-of-range double to int32 is undefined; the
    // negated form also catches NaN. The cast cuts toward zero, so 2.5 gives 3 and -1.2 gives 0.
    if (!(t > -2147483649.0 && t < 2147483648.0))
        return out;
    return static_cast<int32_t>(t);
}

// Forgets the table without freeing it, so a map that owns one has to pass through uninit_map
// first.
void clear(qv_len_map_t *map) {
    map->map = nullptr;
    map->size = 0;
    map->width = 0;
    map->height = 0;
    map->roi = {0, 0, 0, 0};
    map->inited = false;
}

template <typename T>
int32_t undistort(const char *fn, const qv_len_map_t *map, T *dst, int32_t dst_len, const T *src,
                  int32_t src_w, int32_t src_h, T invalid) {
    if (!map)
        return 0;
    // Equal sizes are what keep each stored index inside src; the loop below has no bounds check
    // of its own.
    if (src_w != map->width || src_h != map->height) {
        QV_LOGE(fn, QVORO_FAIL_ARG, "[%s] Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n",
                map->width, map->height, src_w, src_h);
        return 0;
    }
    // A short dst gets only the first dst_len pixels in row order, a longer one keeps its tail
    // untouched.
    const int32_t n = std::min(dst_len, map->size);
    // Nothing to copy counts as success, even with null buffers, hence the test before the pointer
    // check.
    if (n <= 0)
        return 1;
    if (!dst || !src || !map->map)
        return 0;
    const int32_t *__restrict idx = map->map;
    // The restrict promise means dst must overlap neither src nor the table, so a frame can't be
    // undistorted in place.
    T *__restrict out = dst;
    // Branch-free: a missing source reads pixel 0 and is then replaced.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = idx[i];
        const T s = src[k < 0 ? 0 : k];
        out[i] = k < 0 ? invalid : s;
    }
    return 1;
}

} // namespace

namespace qv::lens {

bool new_camera(const qvoro_lens_param_t &lens, qvoro_lens_param_t *out) {
    if (!out || lens.img_w <= 0 || lens.img_h <= 0)
        return false;
    // Same derivation as in init_map, so the record describes the very matrix its table is built
    // with.
    const Mat3 k = new_matrix(Lens(lens), lens.img_w, lens.img_h);
    *out = qvoro_lens_param_t{k.m[2], k.m[5], k.m[0], k.m[4], {0, 0, 0, 0, 0}, lens.img_w, lens.img_h};
    return true;
}

int32_t init_map(qv_len_map_t *map, const qvoro_lens_param_t *lens) {
    if (!map)
        return 0;
    // Overwrites whatever the map held, so calling this twice without uninit_map leaks the first
    // table. It also leaves a defined empty map on the failure returns below.
    clear(map);
    if (!lens)
        return 0;
    const int32_t W = lens->img_w, H = lens->img_h;
    // An empty image yields an initialized map without a table; the return value is still 0.
    if (W <= 0 || H <= 0) {
        map->width = W;
        map->height = H;
        map->inited = true;
        return 0;
    }
    // Computed in 64 bits since the product can pass int32: 50000 x 50000 is 2.5e9. Indices and
    // size are int32, so larger images are refused.
    const int64_t count = int64_t{W} * H;
    if (count > INT32_MAX)
        return 0;
    auto table = qv::mem::try_array<int32_t>(static_cast<size_t>(count));
    if (!table)
        return 0;

    const Lens L(*lens);
    const Mat3 knew = new_matrix(L, W, H);
    RectF inner, outer;
    // This second run uses the new matrix, so the inner rectangle comes out in output pixels and
    // becomes the region of interest.
    undistorted_rects(L, knew, W, H, &inner, &outer);
    map->roi = {round_trunc(inner.x, 0), round_trunc(inner.y, 0), round_trunc(inner.w, 0),
                round_trunc(inner.h, 0)};

    Mat3 inv = knew;
    invert(inv);
    const double *ir = inv.m;
    int32_t *out = table.get();
    for (int32_t i = 0; i < H; ++i) {
        for (int32_t j = 0; j < W; ++j) {
            double xt = ir[0] * j + ir[1] * i + ir[2];
            double yt = ir[3] * j + ir[4] * i + ir[5];
            double wt = ir[6] * j + ir[7] * i + ir[8];
            double x = xt / wt, y = yt / wt;
            double r2 = x * x + y * y;
            // From output to source the distortion is applied forward, so no iteration is needed
            // and each output pixel gets exactly one entry.
            double kr = L.radial(r2);
            float u = static_cast<float>(
                L.fx * (x * kr + 2 * L.p1 * x * y + L.p2 * (r2 + 2 * x * x)) + L.cx);
            float v = static_cast<float>(
                L.fy * (y * kr + L.p1 * (r2 + 2 * y * y) + 2 * L.p2 * x * y) + L.cy);
            // Overflow and NaN become -1 and fail the range test below like any point outside the
            // image. With W = 640, column 5 of row 2 is stored as 5 + 640 * 2 = 1285.
            int32_t c = round_trunc(u, -1), r = round_trunc(v, -1);
            *out++ = (c >= 0 && c < W && r >= 0 && r < H) ? c + W * r : -1;
        }
    }

    // Ownership passes to the map here, after the last step that can fail; uninit_map releases it
    // with delete[].
    map->map = table.release();
    map->size = static_cast<int32_t>(count);
    map->width = W;
    map->height = H;
    map->inited = true;
    return map->size;
}

// Repeated calls do nothing, since inited is cleared. The sizes stay, and undistort then returns 0
// on the null table.
void uninit_map(qv_len_map_t *map) {
    if (!map || !map->inited)
        return;
    delete[] map->map;
    map->map = nullptr;
    map->inited = false;
}

// Reads inited, so the struct must be zeroed or initialized beforehand. The old table goes first,
// so a failed rebuild leaves no usable map.
int32_t update_map(qv_len_map_t *map, const qvoro_lens_param_t *lens) {
    uninit_map(map);
    return init_map(map, lens);
}

// invalid is cut to 16 bits: -1 fills with 65535, 65536 with 0.
int32_t undistort_u16(const qv_len_map_t *map, uint16_t *dst, int32_t dst_len, const uint16_t *src,
                      int32_t src_w, int32_t src_h, int32_t invalid) {
    return undistort<uint16_t>("qv_calib_len_undistort_u16", map, dst, dst_len, src, src_w, src_h,
                               static_cast<uint16_t>(invalid));
}

int32_t undistort_f32(const qv_len_map_t *map, float *dst, int32_t dst_len, const float *src,
                      int32_t src_w, int32_t src_h, float invalid) {
    return undistort<float>("qv_calib_len_undistort_f32", map, dst, dst_len, src, src_w, src_h, invalid);
}

} // namespace qv::lens
