// Recursive edge-preserving (bilateral) filter: first-order recursions along
// rows and then columns, both directions, each step weakened by a range
// weight of the two adjacent source samples, normalised by the same
// recursions run on ones. Buffers live in the caller's state record.
#include "imgproc/filters.h"

#include "base/alloc.h"
#include "imgproc/bpf_kernels.h"
#include "imgproc/filter_common.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// The record is shared with callers (the sensor drivers embed it): its
// layout on 64-bit targets is fixed.
static_assert(sizeof(void *) != 8 || sizeof(qv_bpf2d_iir_t) == 120, "qv_bpf2d_iir_t layout");
// The row pass, the column pass and outside callers share this record, so a field can only be
// moved together with everything that embeds it.
static_assert(offsetof(qv_bpf2d_iir_t, range_table) == 24, "qv_bpf2d_iir_t layout");
static_assert(sizeof(void *) != 8 || offsetof(qv_bpf2d_iir_t, count) == 32, "qv_bpf2d_iir_t layout");
static_assert(sizeof(void *) != 8 || offsetof(qv_bpf2d_iir_t, output) == 48, "qv_bpf2d_iir_t layout");
static_assert(sizeof(void *) != 8 || offsetof(qv_bpf2d_iir_t, line_buf) == 72, "qv_bpf2d_iir_t layout");

namespace qv::filt {
void bpf_avx2(const BpfPass &p, uint16_t *dst, const uint16_t *src, int w, int h, float *row_num,
              float *row_den);
void bpf_avx512(const BpfPass &p, uint16_t *dst, const uint16_t *src, int w, int h, float *row_num,
                float *row_den);
} // namespace qv::filt

namespace {

using namespace qv::filt;

constexpr uint32_t kMaxSide = 40960;
constexpr size_t kLine = 64;

// Bytes rounded up to whole cache lines (aligned allocations take those).
size_t lines_of(size_t bytes) { return (bytes + kLine - 1) / kLine * kLine; }

// Also the cleanup of a half-finished init: pointers not reached yet are null, which free accepts.
// Clearing them makes a second release harmless and makes bpf2d_iir refuse the record.
void release(qv_bpf2d_iir_t *s) {
    std::free(s->range_table);
    std::free(s->row_num);
    std::free(s->row_den);
    for (float *&b : s->line_buf) {
        std::free(b);
        b = nullptr;
    }
    s->range_table = s->row_num = s->row_den = nullptr;
}

} // namespace

namespace qv::img {

int bpf2d_iir_init(qv_bpf2d_iir_t *state, uint32_t width, uint32_t height, float sigma_spatial,
                   float sigma_range, uint16_t range_min, uint16_t range_max) {
    if (!state)
        return 0;
    std::memset(state, 0, sizeof *state);
    if (width > kMaxSide || height > kMaxSide) {
        QV_LOGE("qv_bpf2d_iir_init", QVORO_FAIL_ARG, "[%s] wrong image width or height: w=%u, h=%u\n",
                width, height);
        return 0;
    }
    if (range_max < range_min) {
        QV_LOGE("qv_bpf2d_iir_init", QVORO_FAIL_ARG, "[%s] wrong range: min=%u, max=%u\n",
                unsigned(range_min), unsigned(range_max));
        return 0;
    }
    state->width = width;
    state->height = height;
    state->sigma_spatial = sigma_spatial;
    state->sigma_range = sigma_range;
    state->range_min = range_min;
    state->range_max = range_max;
    state->count = uint32_t(range_max - range_min) + 1;

    bool ok = (state->range_table =
                   static_cast<float *>(qv::mem::try_alloc(state->count * sizeof(float))));
    if (ok) {
        // Equal samples always weigh 1: with a range sigma of 0, g is
        // infinite and 0 * g would make the first weight NaN.
        const float g = 1.0f / (float(state->count) * sigma_range);
        state->range_table[0] = 1.0f;
        for (uint32_t i = 1; i < state->count; ++i)
            state->range_table[i] = float(std::exp(-double(float(i) * g)));
    }
    state->alpha_h = float(std::exp(-std::sqrt(2.0) / double(float(width) * sigma_spatial)));
    state->alpha_v = float(std::exp(-std::sqrt(2.0) / double(float(height) * sigma_spatial)));

    // The passes move whole 64-byte vectors: buffers on cache lines keep
    // each in one line.
    const size_t pixels = size_t(width) * height, side = width > height ? width : height;
    const size_t plane = lines_of((pixels ? pixels : 1) * sizeof(float)),
                 line = lines_of(size_t(kBpfLanes) * (side ? side : 1) * sizeof(float));
    ok = ok && (state->row_num = static_cast<float *>(qv::mem::try_alloc_aligned(kLine, plane)));
    ok = ok && (state->row_den = static_cast<float *>(qv::mem::try_alloc_aligned(kLine, plane)));
    for (float *&b : state->line_buf)
        ok = ok && (b = static_cast<float *>(qv::mem::try_alloc_aligned(kLine, line)));
    if (!ok) {
        QV_LOGE("qv_bpf2d_iir_init", QVORO_FAIL_NOMEM, "[%s] cannot malloc buffers for BPF\n");
        release(state);
        return 0;
    }
    return 1;
}

// The size must equal the one given to init, since the buffers were made for it. dst may be src
// itself: the row pass reads the whole image before anything is written, and each column strip
// reads its samples before storing results.
void bpf2d_iir(qv_bpf2d_iir_t *state, uint16_t *dst, const uint16_t *src, int width, int height) {
    if (!state || !dst || !src || !state->range_table || width < 1 || height < 1 ||
        uint32_t(width) != state->width || uint32_t(height) != state->height) {
        QV_LOGE("qv_bpf2d_iir", QVORO_FAIL_ARG, "[%s] wrong parameters\n");
        return;
    }
    // Only remembers the caller's buffer; release does not free it.
    state->output = dst;
    BpfPass p{state->range_table, int(state->count), state->range_min, state->range_max, state->alpha_h,
              state->alpha_v, {}};
    for (int i = 0; i < 6; ++i)
        p.lb[i] = state->line_buf[i];
#if defined(QVORO_FILTERS_AVX2)
    // The exact test comes first because the following one also holds for AVX-512.
    if (isa() == Isa::avx512)
        return bpf_avx512(p, dst, src, width, height, state->row_num, state->row_den);
    if (isa() >= Isa::avx2)
        return bpf_avx2(p, dst, src, width, height, state->row_num, state->row_den);
#endif
    bpf_image<WideF32>(p, dst, src, width, height, state->row_num, state->row_den);
}

void bpf2d_iir_uninit(qv_bpf2d_iir_t *state) {
    if (state)
        release(state);
}

} // namespace qv::img
