// Reference pieces the decoding tests of both families share: the phase and
// square root written out plainly, the calibrated distance of one pixel, and
// the comparison of a decoded image with the emulator's scene.
#pragma once

#include "drivers/epc/epc.h"
#include "qvoro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

namespace qvtest {

inline int32_t phase15_ref(int32_t x, int32_t y) {
    if (x == 0)
        return y >= 0 ? 16384 : 0;
    int32_t a, c, base;
    if (x < 0)
        a = -y, c = -x, base = 24576;
    else
        a = y, c = x, base = 8192;
    if (a > 0) {
        base -= 8192;
    } else {
        const int32_t t = a;
        a = c, c = -t;
    }
    if (c >= a) {
        const int32_t t = a;
        a = a + c, c = c - t;
        base += 4096;
    }
    return (base + g_atan2_LUT[c * 4096 / a] + 16384) % 32768;
}

inline uint16_t sqrt_bits(uint32_t c) {
    const int32_t b = std::bit_cast<int32_t>(float(c));
    return uint16_t(int32_t(std::bit_cast<float>(((b - 0x800000) >> 1) + 0x20000000)));
}

inline int64_t wrap_ref(int64_t d, int64_t r) { return d < 0 ? d + r : (d > r ? d - r : d); }

// System gain and offset, user offset.
struct FinalRef {
    int64_t l, k, u;
};
inline FinalRef final_ref(const qv::epc::State &st) {
    FinalRef t{32768, 0, 0};
    if (st.sys_calib_en) {
        t.l = int64_t(32768.0f * st.sys_gain);
        t.k = int64_t(st.sys_offset);
    }
    if (st.offset_en)
        t.u = st.offset_mm;
    return t;
}

// The calibrated distance of phase `ph` at payload sample p.
inline int64_t cal_ref(int32_t ph, size_t p, qv::epc::State &st) {
    qv::epc::Calib &c = st.calib;
    const float R = float(c.step_um) * 32768.0f / (float(st.range_mm) * 1000.0f);
    const float S = float(c.num_dist - 1) / float(int(c.mean_last) - int(c.mean_first));
    const float T = float(st.temp_cb - c.cal_cb) * st.tcoef_cb_ph / 10.0f +
                    float(st.temp_ib - c.cal_ib) * st.tcoef_ib_ph / 10.0f;
    const int32_t q = int32_t(float(ph) - T);
    int32_t j = int32_t(float(q - c.mean_first) * S);
    j = j >= c.num_dist - 1 ? c.num_dist - 2 : std::max(j, 0);
    const int32_t a = c.plane(j)[p], b = c.plane(j + 1)[p];
    const int32_t pos = b == a ? int32_t(float(j) * R + float(st.box_len_ph))
                               : int32_t(float(q - a) * R / float(b - a) + float(j) * R + float(st.box_len_ph));
    const FinalRef f = final_ref(st);
    const int64_t d1 = int64_t(pos) * st.range_mm / 32768;
    return wrap_ref(f.k + f.l * (d1 + f.u) / 32768, st.range_mm);
}

// Pixels of the scene's flat surfaces at least `margin` pixels away from any
// depth step of more than 30 mm between neighbours and from the border.
inline std::vector<bool> interior(const std::vector<float> &truth, uint32_t w, uint32_t h, int margin) {
    std::vector<bool> edge(size_t(w) * h, false), in(size_t(w) * h, false);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const float t = truth[y * w + x];
            edge[y * w + x] = (x + 1 < w && std::fabs(truth[y * w + x + 1] - t) > 30) ||
                              (y + 1 < h && std::fabs(truth[(y + 1) * w + x] - t) > 30);
        }
    for (int y = margin; y < int(h) - margin; ++y)
        for (int x = margin; x < int(w) - margin; ++x) {
            bool near = false;
            for (int dy = -margin; dy <= margin && !near; ++dy)
                for (int dx = -margin; dx <= margin && !near; ++dx)
                    near = edge[(y + dy) * w + x + dx];
            in[y * w + x] = !near;
        }
    return in;
}

// Calibrated distances against the scene over interior pixels of several
// frames: an unbiased result everywhere, the tight bound where the light is
// strong (amplitude 200 and up).
struct SceneErrors {
    std::vector<double> all, bright;
    double sum = 0;
    size_t rejected = 0;

    void add(const std::vector<uint16_t> &got, const std::vector<float> &truth, const std::vector<float> &amp,
             const std::vector<bool> &in) {
        for (size_t p = 0; p < got.size(); ++p) {
            if (!in[p])
                continue;
            if (got[p] > 60000) {
                ++rejected;
                continue;
            }
            const double e = double(got[p]) - truth[p];
            sum += e;
            all.push_back(std::fabs(e));
            if (amp[p] >= 200)
                bright.push_back(std::fabs(e));
        }
    }
    // Prints the figures and checks mean, median and the bright 95 %.
    void check(const char *what, size_t min_bright, double median_limit) {
        ASSERT_GT(bright.size(), min_bright);
        std::sort(all.begin(), all.end());
        std::sort(bright.begin(), bright.end());
        const double mean = sum / double(all.size());
        auto pct = [](const std::vector<double> &v, int p) { return v[v.size() * size_t(p) / 100]; };
        printf("%s calibrated error, %zu interior pixels: mean %.2f mm, |e| median %.1f, 95%% %.1f, max %.1f "
               "mm; amplitude >= 200: 95%% %.1f, max %.1f mm; %zu rejected\n",
               what, all.size(), mean, pct(all, 50), pct(all, 95), all.back(), pct(bright, 95), bright.back(),
               rejected);
        EXPECT_LT(rejected, all.size() / 100);
        EXPECT_LT(std::fabs(mean), 2.0);
        EXPECT_LT(pct(all, 50), median_limit);
        EXPECT_LT(pct(bright, 95), 10.0);
    }
};

} // namespace qvtest
