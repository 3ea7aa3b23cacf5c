// Colour maps: the palette record, the library's own colour map and the
// distance and infrared image converters.
#include "imgproc/cmap.h"

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/numeric.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

static_assert(offsetof(qv_cmap_t, count) == 0);
static_assert(offsetof(qv_cmap_t, min) == 4);
static_assert(offsetof(qv_cmap_t, max) == 8);
static_assert(offsetof(qv_cmap_t, scale) == 12);
static_assert(offsetof(qv_cmap_t, gray_scale) == 16);
static_assert(offsetof(qv_cmap_t, palette) == 24);
static_assert(sizeof(qv_cmap_t) == 32);

namespace {

constexpr int32_t kRejected = 65300;
constexpr int32_t kReserved = 65400;
constexpr int32_t kSaturated = 65500;
constexpr uint32_t kReservedColour = 0x8000FF;
constexpr uint32_t kSaturatedColour = 0xFF0EA9;
constexpr uint32_t kWhite = 0xFFFFFF;

using qv::trunc_i32;

// A computed channel: truncated toward zero, low 8 bits.
inline uint32_t channel(float v) { return static_cast<uint32_t>(trunc_i32(v)) & 0xFF; }

uint32_t palette_entry(int32_t i, int32_t count) {
    const float e = static_cast<float>(i) / static_cast<float>(count) - 0.25f;
    uint32_t r = 0, g = 0, b = 0;
    if (e >= 0.125f && e < 0.375f)
        r = channel((e - 0.125f) * 255.0f * 4.0f);
    else if (e >= 0.375f && e < 0.625f)
        r = 255;
    else if (e >= 0.625f && e < 1.125f) {
        const float x = (e - 0.625f) * -255.0f;
        r = channel(x + x + 255.0f);
    }
    if (e >= -0.125f && e < 0.125f)
        g = channel((e + 0.125f) * 255.0f * 4.0f);
    else if (e >= 0.125f && e < 0.375f)
        g = 255;
    else if (e >= 0.375f && e < 0.75f)
        g = channel((e - 0.375f) * -255.0f / 0.375f + 255.0f);
    if (e >= -0.375f && e < -0.125f)
        b = channel((e + 0.375f) * 255.0f * 4.0f);
    else if (e >= -0.125f && e < 0.125f)
        b = 255;
    else if (e >= 0.125f && e < 0.375f)
        b = channel((e - 0.125f) * -255.0f * 4.0f + 255.0f);
    return r | g << 8 | b << 16;
}

// Colour of a value outside (min, max]: only the reserved codes have one.
inline uint32_t outside_colour(int32_t v) {
    return v == kReserved ? kReservedColour : v == kSaturated ? kSaturatedColour : 0;
}

// ---- the library colour map ------------------------------------------------

std::mutex g_lib_mu;
qv_cmap_t g_lib_cmap; // zero (empty, all black) outside qvoro_init .. qvoro_uninit

// ---- distance converters ---------------------------------------------------

// Colour words rearranged for the output layout, so the pixel loop only
// stores them: BGR swaps red and blue, RGB32 keeps the word.
inline uint32_t for_layout(uint32_t c, int32_t outfmt) {
    if (outfmt == QVORO_CMAP_OUTFMT_BGR)
        return (c & 0xFF00) | (c & 0xFF) << 16 | (c >> 16 & 0xFF);
    return c;
}

// Writes n colour words: four bytes each, or three with every store but the
// last one running a byte into the next pixel, which that pixel overwrites.
template <typename ColourOf>
void write_pixels(uint8_t *dst, int32_t n, int32_t outfmt, ColourOf colour_of) {
    if (outfmt == QVORO_CMAP_OUTFMT_RGB32) {
        for (int32_t i = 0; i < n; ++i)
            qv::bytes::put_le32(dst + 4 * static_cast<size_t>(i), colour_of(i));
        return;
    }
    for (int32_t i = 0; i + 1 < n; ++i)
        qv::bytes::put_le32(dst + 3 * static_cast<size_t>(i), colour_of(i));
    uint32_t last = colour_of(n - 1);
    uint8_t *d = dst + 3 * static_cast<size_t>(n - 1);
    d[0] = static_cast<uint8_t>(last);
    d[1] = static_cast<uint8_t>(last >> 8);
    d[2] = static_cast<uint8_t>(last >> 16);
}

// Colours n values given by value_of(i). When the image has more pixels than
// the range has millimetres, the colours of the range are tabulated first
// (exactly qv_cmap_get_color of each value) and each pixel is one lookup.
template <typename ValueOf>
void colourise(const qv_cmap_t &cm, uint8_t *dst, int32_t n, int32_t outfmt, int32_t lowest,
               int32_t highest, ValueOf value_of) {
    const int64_t lo = std::max<int64_t>(cm.min, lowest);
    const int64_t hi = std::min<int64_t>(cm.max, highest);
    const int64_t span = hi - lo + 1;
    if (span > 0 && span <= n) {
        if (auto lut = qv::mem::try_array<uint32_t>(static_cast<size_t>(span))) {
            for (int64_t k = 0; k < span; ++k)
                lut[k] = for_layout(qv::cmap::get_color(&cm, static_cast<int32_t>(lo + k)), outfmt);
            const uint32_t *table = lut.get();
            const uint32_t base = static_cast<uint32_t>(lo), size = static_cast<uint32_t>(span);
            write_pixels(dst, n, outfmt, [&](int32_t i) {
                const int32_t v = value_of(i);
                const uint32_t d = static_cast<uint32_t>(v) - base;
                return d < size ? table[d] : for_layout(outside_colour(v), outfmt);
            });
            return;
        }
    }
    write_pixels(dst, n, outfmt, [&](int32_t i) {
        return for_layout(qv::cmap::get_color(&cm, value_of(i)), outfmt);
    });
}

bool known_layout(int32_t outfmt) {
    return outfmt == QVORO_CMAP_OUTFMT_RGB || outfmt == QVORO_CMAP_OUTFMT_RGB32 ||
           outfmt == QVORO_CMAP_OUTFMT_BGR;
}

// Pixels a converter writes: min(src_len, dst_len / bytes per pixel).
int32_t pixel_count(int32_t dst_len, int32_t src_len, int32_t outfmt) {
    return std::min(src_len, dst_len / (outfmt == QVORO_CMAP_OUTFMT_RGB32 ? 4 : 3));
}

// Sets the library colour map's range, then colours min(src_len, dst_len /
// bytes per pixel) values; returns that count (0 for an unknown layout).
template <typename ValueOf>
int32_t convert(int32_t range_min, int32_t range_max, uint8_t *dst, int32_t dst_len,
                const void *src, int32_t src_len, int32_t outfmt, int32_t lowest, int32_t highest,
                ValueOf value_of) {
    const qv_cmap_t cm = qv::library_cmap_set_range(range_min, range_max);
    if (!known_layout(outfmt))
        return 0;
    const int32_t n = pixel_count(dst_len, src_len, outfmt);
    if (n <= 0)
        return n;
    if (!dst || !src)
        return 0;
    colourise(cm, dst, n, outfmt, lowest, highest, value_of);
    return n;
}

// ---- infrared converters ---------------------------------------------------

// Scales valid samples (below 32768) so that their mean lands on 128 at
// balance 640; invalid samples become 0.
template <typename T, typename IsValid, typename ToInt>
int32_t gray_to_ir(uint8_t *dst, const T *src, int32_t src_len, int32_t balance, IsValid valid,
                   ToInt to_int) {
    if (src_len <= 0 || !dst || !src)
        return src_len;
    int64_t sum = 0, count = 0;
    for (int32_t i = 0; i < src_len; ++i) {
        if (valid(src[i])) {
            sum += to_int(src[i]);
            ++count;
        }
    }
    const int64_t mean = count ? sum / count : 0;
    const int64_t t = int64_t{balance} - 640;
    const int64_t divisor = mean > t ? mean - t : 1;
    for (int32_t i = 0; i < src_len; ++i) {
        if (!valid(src[i])) {
            dst[i] = 0;
            continue;
        }
        const int64_t q = to_int(src[i]) * 128 / divisor;
        dst[i] = static_cast<uint8_t>(std::min<int64_t>(q, 255));
    }
    return src_len;
}

} // namespace

namespace qv {

void library_cmap_init() {
    std::lock_guard<std::mutex> lock(g_lib_mu);
    cmap::init(&g_lib_cmap, kLibraryCmapEntries);
}

void library_cmap_uninit() {
    std::lock_guard<std::mutex> lock(g_lib_mu);
    cmap::uninit(&g_lib_cmap);
}

qv_cmap_t library_cmap() {
    std::lock_guard<std::mutex> lock(g_lib_mu);
    return g_lib_cmap;
}

qv_cmap_t library_cmap_set_range(int32_t range_min, int32_t range_max) {
    std::lock_guard<std::mutex> lock(g_lib_mu);
    cmap::set_range(&g_lib_cmap, range_min, range_max);
    return g_lib_cmap;
}

} // namespace qv

namespace qv::cmap {

void init(qv_cmap_t *cmap, int32_t count) {
    if (!cmap)
        return;
    cmap->min = 0;
    cmap->max = 4000;
    cmap->gray_scale = 0.06375f;
    cmap->palette = nullptr;
    cmap->count = 0;
    cmap->scale = 0;
    if (count <= 0)
        return;
    // Without a palette the record stays empty: every lookup is black.
    auto palette = qv::mem::try_array<uint32_t>(static_cast<size_t>(count));
    if (!palette)
        return;
    for (int32_t i = 0; i < count; ++i)
        palette[i] = palette_entry(i, count);
    cmap->palette = palette.release();
    cmap->count = count;
    cmap->scale = static_cast<float>(count) / 4000.0f;
}

void uninit(qv_cmap_t *cmap) {
    if (!cmap)
        return;
    delete[] cmap->palette;
    // Cleared so that a stray use afterwards colours black instead of
    // reading freed memory.
    cmap->palette = nullptr;
    cmap->count = 0;
}

void set_range(qv_cmap_t *cmap, int32_t range_min, int32_t range_max) {
    if (!cmap)
        return;
    if (range_min == range_max) {
        cmap->gray_scale = 255.0f;
        cmap->scale = static_cast<float>(cmap->count);
        return;
    }
    cmap->min = std::min(range_min, range_max);
    cmap->max = std::max(range_min, range_max);
    const int64_t width = int64_t{cmap->max} - cmap->min;
    cmap->gray_scale = static_cast<float>(255.0 / static_cast<double>(width));
    cmap->scale = static_cast<float>(cmap->count) / static_cast<float>(width);
}

uint32_t get_color(const qv_cmap_t *cmap, int32_t value) {
    if (value == kRejected)
        return 0;
    if (value == kReserved)
        return kReservedColour;
    if (value == kSaturated)
        return kSaturatedColour;
    if (!cmap || !cmap->palette || cmap->count <= 0 || value <= cmap->min || value > cmap->max)
        return 0;
    const float offset = static_cast<float>(int64_t{value} - cmap->min);
    const int64_t k = int64_t{cmap->count} - trunc_i32(offset * cmap->scale);
    if (k <= 0)
        return cmap->palette[0];
    if (k >= cmap->count)
        return cmap->palette[cmap->count - 1];
    return cmap->palette[k];
}

uint32_t get_gray(const qv_cmap_t *cmap, int32_t value) {
    if (value == kReserved)
        return kReservedColour;
    if (value == kSaturated)
        return kSaturatedColour;
    if (!cmap)
        return 0;
    if (value > cmap->max)
        return kWhite;
    if (value < cmap->min)
        return 0;
    const float offset = static_cast<float>(int64_t{value} - cmap->min);
    const uint32_t g = static_cast<uint32_t>(trunc_i32(offset * cmap->gray_scale)) & 0xFF;
    return g | g << 8 | g << 16;
}

int32_t dist_u16_to_rgb(uint8_t *dst, int32_t dst_len, const uint16_t *src, int32_t src_len,
                        int32_t outfmt, uint16_t range_min, uint16_t range_max) {
    return convert(range_min, range_max, dst, dst_len, src, src_len, outfmt, 0, 65535,
                   [src](int32_t i) { return int32_t{src[i]}; });
}

int32_t dist_f32_to_rgb(uint8_t *dst, int32_t dst_len, const float *src, int32_t src_len,
                        int32_t outfmt, float range_min, float range_max) {
    return convert(trunc_i32(1000.0f * range_min), trunc_i32(1000.0f * range_max), dst, dst_len,
                   src, src_len, outfmt, INT32_MIN, INT32_MAX,
                   [src](int32_t i) { return trunc_i32(1000.0f * src[i]); });
}

int32_t gray_u16_to_ir(uint8_t *dst, int32_t /*dst_len*/, const uint16_t *src, int32_t src_len,
                       int32_t balance) {
    return gray_to_ir(
        dst, src, src_len, balance, [](uint16_t s) { return s < 32768; },
        [](uint16_t s) { return int64_t{s}; });
}

int32_t gray_f32_to_ir(uint8_t *dst, int32_t /*dst_len*/, const float *src, int32_t src_len,
                       int32_t balance) {
    return gray_to_ir(
        dst, src, src_len, balance, [](float s) { return s < 32768.0f; },
        [](float s) { return int64_t{trunc_i32(s)}; });
}

} // namespace qv::cmap
