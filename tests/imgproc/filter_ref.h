// Shared by the filter suites: seeded test images, clamped sample access
// and a guard that runs a test body once per vector path of the filters.
#pragma once

#include "imgproc/filter_common.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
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

// Samples placed against an inaccessible page, right after them (`at_end`)
// or right before them: a kernel that touches memory past that side of the
// image faults. Masked vector loads and stores are out of the sanitizers'
// sight; this catches their lanes that should have been off.
class Guarded {
  public:
    Guarded(size_t n, bool at_end) : n_(n) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        data_bytes_ = (n * sizeof(uint16_t) + page_ - 1) / page_ * page_;
        base_ = static_cast<uint8_t *>(
            mmap(nullptr, data_bytes_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + data_bytes_, page_, PROT_NONE);
        px_ = reinterpret_cast<uint16_t *>(at_end ? base_ + page_ + data_bytes_ - n * sizeof(uint16_t)
                                                  : base_ + page_);
    }
    ~Guarded() { munmap(base_, data_bytes_ + 2 * page_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    uint16_t *px() { return px_; }
    std::vector<uint16_t> copy() const { return {px_, px_ + n_}; }

  private:
    size_t n_, page_, data_bytes_;
    uint8_t *base_;
    uint16_t *px_;
};

// Runs `fn(dst, src, w, h)` on every vector path with source and result
// against a guard page on either side, for widths that leave a short last
// vector (or make only one); the result must be what it is in ordinary
// memory.
inline void expect_stays_inside(const char *name,
                                const std::function<void(uint16_t *, const uint16_t *, int, int)> &fn) {
    const int sizes[][2] = {{2, 2}, {3, 3}, {33, 3}, {47, 2}, {63, 4}, {64, 2}, {97, 3}};
    uint32_t seed = 900;
    for (const auto &sz : sizes) {
        const Img src = random_img(sz[0], sz[1], Mix::depth, seed++);
        for_each_isa([&](const char *isa) {
            std::vector<uint16_t> want(src.px.size());
            fn(want.data(), src.px.data(), src.w, src.h);
            for (bool at_end : {true, false}) {
                Guarded in(src.px.size(), at_end), out(src.px.size(), at_end);
                std::memcpy(in.px(), src.px.data(), src.px.size() * sizeof(uint16_t));
                fn(out.px(), in.px(), src.w, src.h);
                EXPECT_EQ(out.copy(), want) << name << " " << isa << " " << src.w << "x" << src.h;
            }
        });
    }
}

} // namespace filtref
