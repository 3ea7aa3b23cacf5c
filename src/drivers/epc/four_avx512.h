// Four-plane frames (EPC and IMX) with AVX-512: vectors of sixteen pixels
// go from samples to distance, confidence and the row's post step without
// leaving the registers (the block loops store every stage into lane
// arrays). Every step gives what the block loops' step gives, so both give
// the same images.
//
// Included by kernel_loops.h in the AVX-512 unit only.
#pragma once

#include <immintrin.h>

namespace qv::epc::kern {
namespace {

namespace v16 {

using I = __m512i;
using F = __m512;

inline I set(int32_t v) { return _mm512_set1_epi32(v); }

// v / 32768 rounded towards zero, as the integer division does (one shift:
// 512-bit shifts share a single port with the products and the division).
inline I div32768(I v) {
    return _mm512_srai_epi32(_mm512_mask_add_epi32(v, _mm512_movepi32_mask(v), v, _mm512_set1_epi32(32767)), 15);
}

// d < 0: d + range; d > range: d - range.
inline I wrap(I d, I range) {
    d = _mm512_mask_add_epi32(d, _mm512_cmplt_epi32_mask(d, _mm512_setzero_si512()), d, range);
    return _mm512_mask_sub_epi32(d, _mm512_cmpgt_epi32_mask(d, range), d, range);
}

// The steps run on G vectors side by side, each step for all of them before
// the next: one vector's chain (a reciprocal, the arctangent polynomial,
// several products) is long, and G independent ones keep the vector units
// busy.
#define QV_EACH(...)                                                                                                   \
    for (int g = 0; g < G; ++g) {                                                                                      \
        __VA_ARGS__;                                                                                                   \
    }

// The steps of phase_block: ph = (phase15(x, y) + add) mod 32768.
template <int G>
[[gnu::always_inline]] inline void phase(const I *x, const I *y, int32_t add, I *ph) {
    const I zero = _mm512_setzero_si512();
    I a[G], c[G], b[G], q[G];
    __mmask16 k[G];
    QV_EACH(k[g] = _mm512_cmplt_epi32_mask(x[g], zero))
    QV_EACH(a[g] = _mm512_mask_sub_epi32(y[g], k[g], zero, y[g])) // x < 0: -y
    QV_EACH(c[g] = _mm512_abs_epi32(x[g]))
    QV_EACH(b[g] = _mm512_mask_blend_epi32(k[g], set(8192), set(8192 + 16384)))
    QV_EACH(k[g] = _mm512_cmpgt_epi32_mask(a[g], zero))
    QV_EACH(const I a2 = _mm512_mask_blend_epi32(k[g], c[g], a[g]);
            c[g] = _mm512_mask_blend_epi32(k[g], _mm512_sub_epi32(zero, a[g]), c[g]); a[g] = a2)
    QV_EACH(b[g] = _mm512_mask_sub_epi32(b[g], k[g], b[g], set(8192)))
    QV_EACH(k[g] = _mm512_cmpge_epi32_mask(c[g], a[g]))
    QV_EACH(const I a2 = a[g]; a[g] = _mm512_mask_add_epi32(a2, k[g], a2, c[g]);
            c[g] = _mm512_mask_sub_epi32(c[g], k[g], c[g], a2))
    QV_EACH(b[g] = _mm512_mask_add_epi32(b[g], k[g], b[g], set(4096)))
    // x = 0: a straight 16384 or 0 (the table's entry 0 is 0).
    QV_EACH(k[g] = _mm512_cmpeq_epi32_mask(x[g], zero))
    QV_EACH(a[g] = _mm512_mask_mov_epi32(a[g], k[g], set(1)))
    QV_EACH(c[g] = _mm512_mask_mov_epi32(c[g], k[g], zero))
    QV_EACH(b[g] = _mm512_mask_mov_epi32(b[g], k[g],
                                         _mm512_maskz_mov_epi32(_mm512_cmplt_epi32_mask(y[g], zero), set(16384))))
    // q = c * 4096 / a (0 <= c < a <= 65536) from the reciprocal estimate:
    // its error of at most 2^-14 puts q within one of the quotient, and
    // q * a - c * 4096, formed exactly by one fused step, says which way.
    F nf[G], af[G], e[G];
    QV_EACH(nf[g] = _mm512_cvtepi32_ps(_mm512_slli_epi32(c[g], 12)); af[g] = _mm512_cvtepi32_ps(a[g]))
    QV_EACH(q[g] = _mm512_cvttps_epi32(_mm512_mul_ps(nf[g], _mm512_rcp14_ps(af[g]))))
    QV_EACH(e[g] = _mm512_fmsub_ps(_mm512_cvtepi32_ps(q[g]), af[g], nf[g]))
    const F zf = _mm512_setzero_ps();
    QV_EACH(q[g] = _mm512_mask_sub_epi32(q[g], _mm512_cmp_ps_mask(e[g], zf, _CMP_GT_OQ), q[g], set(1)))
    QV_EACH(q[g] = _mm512_mask_add_epi32(q[g], _mm512_cmp_ps_mask(_mm512_add_ps(e[g], af[g]), zf, _CMP_LE_OQ), q[g],
                                         set(1)))
    QV_EACH(q[g] = atan_entry(q[g]))
    QV_EACH(ph[g] = _mm512_and_si512(_mm512_add_epi32(_mm512_add_epi32(b[g], set(16384 + add)), q[g]), set(32767)))
}

// Float to int32 with out-of-range values (and NaN) pinned to the ends:
// the maximum and minimum give their second operand for a NaN, as the
// comparisons of the scalar steps do.
inline I trunc_pin(F v) {
    v = _mm512_max_ps(v, _mm512_set1_ps(-2147483520.0f));
    return _mm512_cvttps_epi32(_mm512_min_ps(v, _mm512_set1_ps(2147483520.0f)));
}

// Uncalibrated distance through the 32-bit steps of nocal_finish (4-DCS:
// never clipped).
struct NoCal {
    static constexpr int kGroup = 5; // vectors side by side; four whole groups to a 320-pixel row
    I range, q, o, l, k;
    I ko;            // k + o: 32-bit sums wrap alike in any order
    bool unit_gain;  // l = 32768: l * v / 32768 is v (nothing wraps here)
    bool unit_scale; // q = 32768 (a scale of 1000 um): likewise
    explicit NoCal(const NoCalConst &c)
        : range(set(int32_t(c.range))), q(set(int32_t(c.q))), o(set(int32_t(c.o))), l(set(int32_t(c.l))),
          k(set(int32_t(c.k))), ko(set(int32_t(uint32_t(c.k) + uint32_t(c.o)))), unit_gain(c.l == 32768),
          unit_scale(c.q == 32768) {}
    template <int G>
    [[gnu::always_inline]] void operator()(const I *ph, size_t, const __mmask16 *, I *d) const {
        // 0 <= ph < 32768 and 0 <= range < 65536 (narrow): ph * range / 32768
        // is the high half of 2 ph * range in 16-bit lanes.
        QV_EACH(d[g] = _mm512_mulhi_epu16(_mm512_slli_epi32(ph[g], 1), range))
        if (!unit_scale)
            QV_EACH(d[g] = div32768(_mm512_mullo_epi32(d[g], q)))
        if (unit_gain)
            QV_EACH(d[g] = wrap(_mm512_add_epi32(d[g], ko), range))
        else
            QV_EACH(d[g] = wrap(_mm512_add_epi32(k, div32768(_mm512_mullo_epi32(l, _mm512_add_epi32(d[g], o)))), range))
    }
};

// Calibrated distance: the steps of cal_finish and cal_distance; lanes
// whose position needs 64-bit arithmetic take the scalar steps.
struct Cal {
    static constexpr int kGroup = 4; // vectors side by side
    const CalConst &c;
    F t, s, r, box, jhi;
    I mean_first, last, stride, range, l, k, u, ku, lim; // ku: k + u (32-bit sums wrap alike in any order)
    bool unit_gain;   // l = 32768: l * v / 32768 is v (within `lim`)
    bool short_range; // 0 <= range < 65536, and `lim` covers one turn
    explicit Cal(const CalConst &cc)
        : c(cc), t(_mm512_set1_ps(cc.t)), s(_mm512_set1_ps(cc.s)), r(_mm512_set1_ps(cc.r)),
          box(_mm512_set1_ps(cc.box_ph)), jhi(_mm512_set1_ps(static_cast<float>(cc.last + 1))),
          mean_first(set(cc.mean_first)), last(set(cc.last)),
          stride(set(static_cast<int32_t>(cc.stride))), range(set(int32_t(cc.range))), l(set(int32_t(cc.l))),
          k(set(int32_t(cc.k))), u(set(int32_t(cc.u))), ku(set(int32_t(uint32_t(cc.k) + uint32_t(cc.u)))),
          lim(set(int32_t(std::clamp<int64_t>(cc.pos_lim, -1, INT32_MAX)))), unit_gain(cc.l == 32768),
          short_range(cc.range >= 0 && cc.range < 65536 && cc.pos_lim >= 32767) {}

    // The reference samples below and above each lane's phase. Neighbours
    // lie within one plane of each other but for rare steps: the four
    // planes around the first lane's are read plainly and each lane picks
    // its pair, without a branch that goes either way. Else 32-bit gathers
    // ending at each sample (its high half): the word before a plane's
    // first sample is its header, so no read leaves the payload.
    void planes_at(I j, size_t p0, __mmask16 live, I &a, I &b) const {
        const int32_t j0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(j));
        const int32_t base = std::min(std::max(j0 - 1, 0), c.last - 2); // planes base .. base + 3
        const I d = _mm512_sub_epi32(j, set(base));
        if (c.last >= 2 && __mmask16(_mm512_cmple_epu32_mask(d, set(2)) | ~live) == 0xFFFF) {
            const __mmask16 d1 = _mm512_cmpeq_epi32_mask(d, set(1)), d2 = _mm512_cmpeq_epi32_mask(d, set(2));
            const uint16_t *pl = c.planes + static_cast<size_t>(base) * c.stride + p0;
            const __m256i q0 = _mm256_maskz_loadu_epi16(live, pl), q1 = _mm256_maskz_loadu_epi16(live, pl + c.stride),
                          q2 = _mm256_maskz_loadu_epi16(live, pl + 2 * c.stride),
                          q3 = _mm256_maskz_loadu_epi16(live, pl + 3 * c.stride);
            a = _mm512_cvtepu16_epi32(_mm256_mask_blend_epi16(d2, _mm256_mask_blend_epi16(d1, q0, q1), q2));
            b = _mm512_cvtepu16_epi32(_mm256_mask_blend_epi16(d2, _mm256_mask_blend_epi16(d1, q1, q2), q3));
            return;
        }
        const int *g = reinterpret_cast<const int *>(c.planes - 1);
        const I lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const I at = _mm512_add_epi32(_mm512_mullo_epi32(j, stride), _mm512_add_epi32(set(int32_t(p0)), lane));
        const I none = _mm512_setzero_si512();
        a = _mm512_srli_epi32(_mm512_mask_i32gather_epi32(none, live, at, g, 2), 16);
        b = _mm512_srli_epi32(_mm512_mask_i32gather_epi32(none, live, _mm512_add_epi32(at, stride), g, 2), 16);
    }

    template <int G>
    [[gnu::always_inline]] void operator()(const I *ph, size_t p0, const __mmask16 *live, I *d) const {
        I q[G], j[G], a[G], b[G], den[G], pos[G];
        F jf[G], at[G]; // at: the position within the planes, as a float
        __mmask16 dz[G];
        QV_EACH(q[g] = _mm512_cvttps_epi32(_mm512_sub_ps(_mm512_cvtepi32_ps(ph[g]), t)))
        QV_EACH(jf[g] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(q[g], mean_first)), s))
        // The scalar steps clamp jf to [-1, last + 1] (NaN to -1) before the
        // conversion and j to [0, last] after it. Below -1 and NaN convert
        // to a negative value (or 0x80000000) that the second clamp takes to
        // 0 all the same; the minimum gives its second operand, jf, for a NaN.
        QV_EACH(jf[g] = _mm512_min_ps(jhi, jf[g]))
        QV_EACH(j[g] = _mm512_min_epi32(_mm512_max_epi32(_mm512_cvttps_epi32(jf[g]), _mm512_setzero_si512()), last))
        QV_EACH(planes_at(j[g], p0 + 16 * size_t(g), live[g], a[g], b[g]))
        // Equal neighbours (den 0) give the distance of plane j.
        QV_EACH(den[g] = _mm512_sub_epi32(b[g], a[g]))
        QV_EACH(dz[g] = _mm512_cmpeq_epi32_mask(den[g], _mm512_setzero_si512()))
        QV_EACH(at[g] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_maskz_sub_epi32(__mmask16(~dz[g]), q[g], a[g])), r))
        QV_EACH(at[g] = _mm512_div_ps(at[g], _mm512_cvtepi32_ps(_mm512_mask_mov_epi32(den[g], dz[g], set(1)))))
        QV_EACH(at[g] = _mm512_add_ps(at[g], _mm512_mul_ps(_mm512_cvtepi32_ps(j[g]), r)))
        QV_EACH(at[g] = _mm512_add_ps(at[g], box))
        // Positions within one turn (0 .. 32767, the usual case) need no
        // limit check, and pos * range / 32768 is the high half of
        // 2 pos * range in 16-bit lanes. There the plain conversion is the
        // pinned one; anything else (0x80000000 beyond int32 or for a NaN)
        // is outside the turn and is converted again, pinned.
        QV_EACH(pos[g] = _mm512_cvttps_epi32(at[g]))
        bool turn = short_range;
        QV_EACH(turn = turn && __mmask16(_mm512_cmplt_epu32_mask(pos[g], set(32768)) | ~live[g]) == 0xFFFF)
        if (turn) {
            QV_EACH(d[g] = _mm512_mulhi_epu16(_mm512_slli_epi32(pos[g], 1), range))
        } else {
            QV_EACH(pos[g] = trunc_pin(at[g]))
            QV_EACH(d[g] = div32768(_mm512_mullo_epi32(pos[g], range)))
        }
        if (unit_gain)
            QV_EACH(d[g] = wrap(_mm512_add_epi32(d[g], ku), range))
        else
            QV_EACH(d[g] = wrap(_mm512_add_epi32(k, div32768(_mm512_mullo_epi32(l, _mm512_add_epi32(d[g], u)))), range))
        // Lanes whose position needs 64-bit arithmetic take the scalar steps.
        for (int g = 0; g < G && !turn; ++g)
            if (__mmask16(_mm512_cmpgt_epi32_mask(_mm512_abs_epi32(pos[g]), lim) & live[g])) {
                alignas(64) int32_t pv[16];
                alignas(32) uint16_t dv[16];
                _mm512_store_si512(pv, pos[g]);
                cal_distance<int64_t>(pv, 16, c, dv);
                d[g] = _mm512_cvtepu16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(dv)));
            }
    }
};

// The post step of amp_rows_plain / amp_rows_masked, its constants held
// in registers for a whole run (read through the RowPost pointer, they
// would be read again after every store of a mask byte).
struct Post {
    int amp = 0; // 0: nothing to do
    I rej, low, high, off_low, off_high;
    explicit Post(const RowPost *p) : Post(p ? *p : RowPost{}) {}
    explicit Post(const RowPost &p)
        : amp(p.amp), rej(set(p.rejected)), low(set(int32_t(p.band.low))), high(set(int32_t(p.band.high))),
          off_low(set(int32_t(p.band.off_low))), off_high(set(int32_t(p.band.off_high))) {}
    I operator()(I d, I conf, uint8_t *mask, __mmask16 live) const {
        if (amp == 1)
            return _mm512_mask_mov_epi32(d, _mm512_cmpgt_epu32_mask(conf, high) | _mm512_cmplt_epu32_mask(conf, low),
                                         rej);
        const __mmask16 in = _mm512_cmpge_epu32_mask(conf, low) & _mm512_cmple_epu32_mask(conf, high);
        const __mmask16 out = _mm512_cmplt_epu32_mask(conf, off_low) | _mm512_cmpgt_epu32_mask(conf, off_high);
        __m128i m = _mm_maskz_loadu_epi8(live, mask);
        m = _mm_mask_mov_epi8(m, out, _mm_setzero_si128());
        m = _mm_mask_mov_epi8(m, in, _mm_set1_epi8(1));
        _mm_mask_storeu_epi8(mask, live, m);
        return _mm512_mask_mov_epi32(rej, _mm_test_epi8_mask(m, m), d);
    }
};

// Live lanes of the vector starting `o` pixels into a run of n.
inline __mmask16 live_at(size_t o, size_t n) {
    return o >= n ? 0 : (n - o >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - o)) - 1));
}

// Sixteen samples of one plane: EPC samples as they are, IMX samples as
// the signed upper 12 bits of big-endian words.
template <bool Imx>
inline __m256i sample16(const uint8_t *s, __mmask16 live) {
    const __m256i v = _mm256_maskz_loadu_epi16(live, s);
    if constexpr (!Imx)
        return v;
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                          6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_srai_epi16(_mm256_shuffle_epi8(v, swap), 4);
}

// The first stage on G vectors from pixel i0 (run offset o) of the four
// planes: phases into ph (offset o of the chunk) and confidences into conf.
template <bool Imx, int G, bool Full>
[[gnu::always_inline]] inline void four_phases(const Planes &P, size_t i0, size_t o, size_t n, int32_t *ph,
                                               uint32_t *conf) {
    I x[G], y[G], cf[G], p[G];
    __mmask16 live[G];
    const size_t pb = 2 * P.np;
    QV_EACH(live[g] = Full ? __mmask16(0xFFFF) : live_at(o + 16 * g, n))
    // EPC: x = P3 - P1, y = P2 - P0 as 16-bit differences; IMX: x = P3 - P2,
    // y = P1 - P0 (12-bit samples: nothing wraps).
    QV_EACH(const uint8_t *s = P.raw + 2 * (i0 + o + 16 * g);
            const __m256i s0 = sample16<Imx>(s, live[g]), s1 = sample16<Imx>(s + pb, live[g]),
                          s2 = sample16<Imx>(s + 2 * pb, live[g]), s3 = sample16<Imx>(s + 3 * pb, live[g]);
            x[g] = _mm512_cvtepi16_epi32(_mm256_sub_epi16(s3, Imx ? s2 : s1));
            y[g] = _mm512_cvtepi16_epi32(_mm256_sub_epi16(Imx ? s1 : s2, s0)))
    // x * x + y * y of the 16-bit pairs; 2^31 (both -32768) wraps to the
    // same unsigned value.
    QV_EACH(const I xy = _mm512_mask_blend_epi16(0xAAAAAAAA, x[g], _mm512_slli_epi32(y[g], 16));
            cf[g] = _mm512_srli_epi32(_mm512_madd_epi16(xy, xy), 2))
    phase<G>(x, y, 0, p);
    QV_EACH(_mm512_store_si512(ph + 16 * g, p[g]); _mm512_mask_storeu_epi32(conf + o + 16 * g, live[g], cf[g]))
}

// The second stage on G vectors at run offset o: distances from the phases
// through `finish` and the post step, when given, with `mask` the run's
// per-pixel state.
template <int G, bool Full, class Finish>
[[gnu::always_inline]] inline void four_distances(const int32_t *ph, size_t i0, size_t o, size_t n, uint16_t *dst,
                                                  const uint32_t *conf, const Post &post, uint8_t *mask,
                                                  const Finish &finish) {
    I v[G], d[G];
    __mmask16 live[G];
    QV_EACH(live[g] = Full ? __mmask16(0xFFFF) : live_at(o + 16 * g, n); v[g] = _mm512_load_si512(ph + 16 * g))
    finish.template operator()<G>(v, i0 + o, live, d);
    if (post.amp != 0)
        QV_EACH(d[g] = post(d[g], _mm512_maskz_loadu_epi32(live[g], conf + o + 16 * g),
                            mask ? mask + o + 16 * g : nullptr, live[g]))
    QV_EACH(_mm256_mask_storeu_epi16(dst + o + 16 * g, live[g], _mm512_cvtepi32_epi16(d[g])))
}

// Pixels i0 .. i0 + n - 1 of the four planes, a chunk at a time: all
// phases of the chunk, then all distances. One vector's way from the
// samples to its distance is a long chain of dependent steps; in two
// stages each loop's steps are short and independent from one group of
// vectors to the next, so the processor overlaps the groups.
template <bool Imx, class Finish>
void four_run(const Planes &P, size_t i0, size_t n, uint16_t *dst, uint32_t *conf, const RowPost *p,
              uint8_t *mask, const Finish &finish) {
    constexpr int G = Finish::kGroup;
    constexpr size_t kChunk = 320;
    const Post post(p);
    alignas(64) int32_t ph[kChunk];
    for (size_t c0 = 0; c0 < n; c0 += kChunk) {
        const size_t m = std::min(kChunk, n - c0), at = i0 + c0;
        uint32_t *cc = conf + c0;
        // Vectors inside the chunk take masks known at compile time (masked
        // loads and stores with run-time masks cost more on some
        // processors, even with every lane set); only a last short one not.
        size_t o = 0;
        for (; o + 16 * G <= m; o += 16 * G)
            four_phases<Imx, G, true>(P, at, o, m, ph + o, cc);
        for (; o + 16 <= m; o += 16)
            four_phases<Imx, 1, true>(P, at, o, m, ph + o, cc);
        if (o < m)
            four_phases<Imx, 1, false>(P, at, o, m, ph + o, cc);
        uint16_t *dc = dst + c0;
        uint8_t *mc = mask ? mask + c0 : nullptr;
        for (o = 0; o + 16 * G <= m; o += 16 * G)
            four_distances<G, true>(ph + o, at, o, m, dc, cc, post, mc, finish);
        for (; o + 16 <= m; o += 16)
            four_distances<1, true>(ph + o, at, o, m, dc, cc, post, mc, finish);
        if (o < m)
            four_distances<1, false>(ph + o, at, o, m, dc, cc, post, mc, finish);
    }
}

// The whole frame (EPC or IMX four planes), in raw order or row by row
// into image order.
template <class Finish>
void four_frame(const Frame &f, Arr arr, const Finish &finish) {
    const Planes P{f.raw, size_t(f.w) * f.h};
    if (arr == Arr::imx_four)
        return four_run<true>(P, 0, P.np, f.dst, f.conf, nullptr, nullptr, finish);
    if (!f.rows)
        return four_run<false>(P, 0, P.np, f.dst, f.conf, nullptr, nullptr, finish);
    const RowPost *p = f.rows;
    for (uint32_t r = 0; r < f.h; ++r) {
        const size_t at = size_t(image_row(r, f.h)) * f.w;
        four_run<false>(P, size_t(r) * f.w, f.w, f.dst + at, f.conf + at, p, p->amp == 2 ? p->mask + at : nullptr,
                        finish);
    }
}

#undef QV_EACH

} // namespace v16

} // namespace
} // namespace qv::epc::kern
