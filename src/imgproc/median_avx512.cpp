// The 3 x 3 and 5 x 5 median kernels built for AVX-512 (this unit alone is
// compiled with AVX-512 and only entered when the processor has it).
#include "imgproc/median_kernels.h"

namespace {

using P = Avx512U16;
using V = __m512i;

// A sorted column vector: lo <= mid <= hi for 32 adjacent columns.
struct Tri {
    V lo, mid, hi;
};

inline Tri sorted(V a, V b, V c) {
    sort3<P>(a, b, c);
    return {a, b, c};
}

// Columns x .. x + 31 of three rows; columns past the last repeat it.
inline Tri cols(const uint16_t *const r[3], int x, int w) {
    if (x >= w)
        return sorted(_mm512_set1_epi16(short(r[0][w - 1])), _mm512_set1_epi16(short(r[1][w - 1])),
                      _mm512_set1_epi16(short(r[2][w - 1])));
    const int n = w - x;
    if (n >= 32)
        return sorted(P::load(r[0] + x), P::load(r[1] + x), P::load(r[2] + x));
    const __mmask32 live = P::first(n);
    auto at = [&](const uint16_t *row) {
        return _mm512_mask_loadu_epi16(_mm512_set1_epi16(short(row[w - 1])), live, row + x);
    };
    return sorted(at(r[0]), at(r[1]), at(r[2]));
}

// The 3 x 3 median with the sorted columns held in registers: the columns
// left and right of each output come from its neighbours by one permute
// each (reading them back from memory at an offset of one would wait for
// the stores just made).
void med3_rows(uint16_t *dst, const uint16_t *src, int w, int h) {
    const V to_left = _mm512_set_epi16(62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
                                       42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31);
    const V to_right = _mm512_set_epi16(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                        13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    auto left = [&](V prev, V cur) { return _mm512_permutex2var_epi16(prev, to_left, cur); };
    auto right = [&](V cur, V next) { return _mm512_permutex2var_epi16(cur, to_right, next); };
    for (int y = 0; y < h; ++y) {
        const uint16_t *r[3] = {src + size_t(y > 0 ? y - 1 : 0) * w, src + size_t(y) * w,
                                src + size_t(y + 1 < h ? y + 1 : h - 1) * w};
        uint16_t *out = dst + size_t(y) * w;
        // Column -1 repeats column 0: only the previous vector's last lane
        // is read.
        Tri prev = sorted(_mm512_set1_epi16(short(r[0][0])), _mm512_set1_epi16(short(r[1][0])),
                          _mm512_set1_epi16(short(r[2][0])));
        Tri cur = cols(r, 0, w);
        for (int x = 0; x < w; x += 32) {
            const Tri next = cols(r, x + 32, w);
            const V lo = P::mx(P::mx(left(prev.lo, cur.lo), cur.lo), right(cur.lo, next.lo));
            const V mid = med3<P>(left(prev.mid, cur.mid), cur.mid, right(cur.mid, next.mid));
            const V hi = P::mn(P::mn(left(prev.hi, cur.hi), cur.hi), right(cur.hi, next.hi));
            const V m = med3<P>(lo, mid, hi);
            if (w - x >= 32) // a masked store costs more, even with every lane set
                P::store(out + x, m);
            else
                _mm512_mask_storeu_epi16(out + x, P::first(w - x), m);
            prev = cur;
            cur = next;
        }
    }
}

} // namespace

namespace qv::filt {

void median3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { med3_rows(dst, src, w, h); }
void median5_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { med5_image<Avx512U16>(dst, src, w, h); }

} // namespace qv::filt
