// Shared by the filter suites: seeded test images, clamped sample access
// and a guard that runs a test body once per vector path of the filters.
#pragma once

#include "imgproc/filter_common.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace filtref {

struct Img {
    int w = 0, h = 0;
    std::vector<uint16_t> px; // exactly w * h samples, so sanitizers see overreads

    Img(int w_, int h_, uint16_t fill = 0) : w(w_), h(h_), px(size_t(w_) * size_t(h_), fill) {}
    uint16_t &at(int x, int y) { return px[size_t(y) * w + x]; }
    // Border rule of every neighbourhood filter: clamp to the nearest pixel.
    uint16_t cl(int x, int y) const {
        x = x < 0 ? 0 : (x >= w ? w - 1 : x);
        y = y < 0 ? 0 : (y >= h ? h - 1 : y);
        return px[size_t(y) * w + x];
    }
};

// Value mixes that stress different paths: full range, a handful of values
// (long runs of equal samples), and depth-like content with holes.
enum class Mix { full, few, depth };

inline Img random_img(int w, int h, Mix mix, uint32_t seed) {
    std::mt19937 rng(seed);
    Img img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t r = rng();
            uint16_t v;
            switch (mix) {
            case Mix::full: v = uint16_t(r); break;
            case Mix::few: {
                static const uint16_t kFew[] = {0, 0, 0, 1000, 1001, 65535};
                v = kFew[r % 6];
                break;
            }
            default: // smooth ramp with noise, some zeros and reserved codes
                v = uint16_t(800 + 3 * x + 2 * y + int(r % 40));
                if (r % 17 == 0) v = 0;
                if (r % 101 == 0) v = 65300;
                if (r % 211 == 0) v = 40000;
            }
            img.at(x, y) = v;
        }
    return img;
}

inline const char *mix_name(Mix m) { return m == Mix::full ? "full" : m == Mix::few ? "few" : "depth"; }

// Runs `body` with the portable kernels, then capped at AVX2 and at
// AVX-512 (each as far as the processor goes), restoring the default
// afterwards.
template <class F> void for_each_isa(F body) {
    using qv::filt::Isa;
    for (Isa isa : {Isa::base, Isa::avx2, Isa::avx512}) {
        qv::filt::set_isa_limit(isa);
        body(isa == Isa::base ? "base" : isa == Isa::avx2 ? "avx2" : "avx512");
    }
    qv::filt::set_isa_limit(Isa::avx512);
}

} // namespace filtref
