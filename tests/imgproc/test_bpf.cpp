// The edge-preserving filter against a double-precision run of its row and
// column recursions, its behaviour at flat regions and depth steps, the
// state's set-up refusals and its release.
#include "filter_ref.h"
#include "qvoro.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace filtref;

namespace {

struct Params {
    double ss, sr;
    int rmin, rmax;
};

// Normalised weighted mean as the recursions define it, all in double.
std::vector<double> ref_bpf(const Img &s, const Params &p) {
    const int w = s.w, h = s.h;
    const double g = 1.0 / ((p.rmax - p.rmin + 1) * p.sr);
    auto weight = [&](uint16_t a, uint16_t b) {
        int d = std::abs(int(a) - int(b));
        d = std::min(std::max(d, p.rmin), p.rmax);
        return std::exp(-(d - p.rmin) * g);
    };
    const double ah = std::exp(-std::sqrt(2.0) / (w * p.ss)), av = std::exp(-std::sqrt(2.0) / (h * p.ss));
    std::vector<double> num(size_t(w) * h), den(num.size()), out(num.size());
    for (int y = 0; y < h; ++y) {
        std::vector<double> n1(w), d1(w), n2(w), d2(w);
        n1[0] = s.cl(0, y), d1[0] = 1;
        for (int x = 1; x < w; ++x) {
            const double k = ah * weight(s.cl(x - 1, y), s.cl(x, y));
            n1[x] = k * n1[x - 1] + (1 - ah) * s.cl(x, y);
            d1[x] = k * d1[x - 1] + (1 - ah);
        }
        n2[w - 1] = s.cl(w - 1, y), d2[w - 1] = 1;
        for (int x = w - 2; x >= 0; --x) {
            const double k = ah * weight(s.cl(x, y), s.cl(x + 1, y));
            n2[x] = k * n2[x + 1] + (1 - ah) * s.cl(x, y);
            d2[x] = k * d2[x + 1] + (1 - ah);
        }
        for (int x = 0; x < w; ++x)
            num[size_t(y) * w + x] = n1[x] + n2[x], den[size_t(y) * w + x] = d1[x] + d2[x];
    }
    const double c = 1 / (1 - av);
    for (int x = 0; x < w; ++x) {
        std::vector<double> p1(h), q1(h), p2(h), q2(h);
        auto at = [&](const std::vector<double> &v, int y) { return v[size_t(y) * w + x]; };
        p1[0] = at(num, 0) * c, q1[0] = at(den, 0) * c;
        for (int y = 1; y < h; ++y) {
            const double k = av * weight(s.cl(x, y - 1), s.cl(x, y));
            p1[y] = k * p1[y - 1] + at(num, y), q1[y] = k * q1[y - 1] + at(den, y);
        }
        p2[h - 1] = at(num, h - 1) * c, q2[h - 1] = at(den, h - 1) * c;
        for (int y = h - 2; y >= 0; --y) {
            const double k = av * weight(s.cl(x, y), s.cl(x, y + 1));
            p2[y] = k * p2[y + 1] + at(num, y), q2[y] = k * q2[y + 1] + at(den, y);
        }
        for (int y = 0; y < h; ++y)
            out[size_t(y) * w + x] = (p1[y] + p2[y]) / (q1[y] + q2[y]);
    }
    return out;
}

// A state that is released at the end of the scope.
struct Bpf {
    qv_bpf2d_iir_t s{};
    int ok;
    Bpf(int w, int h, const Params &p)
        : ok(qv_bpf2d_iir_init(&s, uint32_t(w), uint32_t(h), float(p.ss), float(p.sr), uint16_t(p.rmin),
                               uint16_t(p.rmax))) {}
    ~Bpf() { qv_bpf2d_iir_uninit(&s); }
    std::vector<uint16_t> run(const Img &src) {
        std::vector<uint16_t> out(src.px.size(), 0xBEEF);
        qv_bpf2d_iir(&s, out.data(), src.px.data(), src.w, src.h);
        return out;
    }
};

const Params kDriver{0.02, 0.1, 0, 4096}; // the sensor drivers' settings

} // namespace

// Truncation of a float quotient: within one of the double quotient's floor.
TEST(Bpf, MatchesDoubleRecursion) {
    const int sizes[][2] = {{1, 1}, {2, 2}, {1, 6}, {6, 1}, {7, 5}, {19, 9}, {33, 21}, {80, 60}};
    const Params params[] = {kDriver, {0.5, 0.3, 0, 4096}, {0.1, 1.0, 20, 300}, {0.3, 0.05, 0, 65535}};
    uint32_t seed = 3;
    for (const auto &sz : sizes)
        for (const Params &p : params)
            for (Mix mix : {Mix::depth, Mix::full}) {
                const Img src = random_img(sz[0], sz[1], mix, seed++);
                const std::vector<double> want = ref_bpf(src, p);
                Bpf bpf(sz[0], sz[1], p);
                ASSERT_EQ(bpf.ok, 1);
                std::vector<std::vector<uint16_t>> outs;
                for_each_isa([&](const char *isa) {
                    const std::vector<uint16_t> out = bpf.run(src);
                    for (size_t i = 0; i < out.size(); ++i)
                        ASSERT_NEAR(out[i], std::floor(want[i]), 1.0)
                            << isa << " " << sz[0] << "x" << sz[1] << " sr " << p.sr << " at " << i;
                    outs.push_back(out);
                });
                ASSERT_EQ(outs[0], outs[1]) << "vector paths differ";
            }
}

// The range weights come from registers for small differences and from
// the table for the rest; tables shorter than the registers take the table
// alone. Every path gives the bits of the portable one, whatever the table
// length and the values (steps to the largest difference, equal runs).
TEST(Bpf, EveryPathGivesThePortableBits) {
    const Params params[] = {{0.02, 0.1, 0, 0},     {0.02, 0.1, 5, 70},  {0.02, 0.1, 0, 126},
                             {0.02, 0.1, 0, 127},   {0.02, 0.1, 0, 128}, {0.02, 0.1, 100, 300},
                             {0.02, 0.1, 0, 4096}, {0.3, 0.05, 0, 65535}};
    // 93 x 99 gives every pass each of its block widths on every path:
    // strips of two vectors, of one and single columns; blocks of two and
    // one vectors of rows and single rows.
    const int sizes[][2] = {{67, 45}, {93, 99}};
    uint32_t seed = 11;
    for (const auto &sz : sizes)
        for (const Params &p : params)
            for (Mix mix : {Mix::depth, Mix::full, Mix::few}) {
                const Img src = random_img(sz[0], sz[1], mix, seed++);
                Bpf bpf(sz[0], sz[1], p);
                ASSERT_EQ(bpf.ok, 1);
                std::vector<std::vector<uint16_t>> outs;
                for_each_isa([&](const char *) { outs.push_back(bpf.run(src)); });
                for (size_t k = 1; k < outs.size(); ++k)
                    ASSERT_EQ(outs[k], outs[0]) << "path " << k << " " << sz[0] << "x" << sz[1] << " range "
                                                << p.rmin << ".." << p.rmax << " " << mix_name(mix);
            }
}

TEST(Bpf, FlatRegionsStayAndStepsAreNotCrossed) {
    Bpf bpf(320, 240, kDriver);
    ASSERT_EQ(bpf.ok, 1);
    for (uint16_t v : {1500, 777, 4000}) {
        Img flat(320, 240, v);
        EXPECT_EQ(bpf.run(flat), flat.px) << v;
    }
    // A range sigma of 0 still smooths equal samples (weight 1) and stops
    // at any difference.
    Bpf sharp(320, 240, {0.02, 0.0, 0, 4096});
    ASSERT_EQ(sharp.ok, 1);
    EXPECT_EQ(sharp.run(Img(320, 240, 1500)), Img(320, 240, 1500).px);

    Img step(320, 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            step.at(x, y) = x < 160 ? 1000 : 5200;
    const std::vector<uint16_t> out = bpf.run(step);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], step.px[i], 1.0) << i;
    const std::vector<uint16_t> kept = sharp.run(step);
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_NEAR(kept[i], step.px[i], 1.0) << i;
}

TEST(Bpf, RefusesWrongCalls) {
    qvtest::LogCapture log;
    Bpf bpf(8, 6, kDriver);
    ASSERT_EQ(bpf.ok, 1);
    std::vector<uint16_t> src(8 * 6, 100), dst(8 * 6, 0xABCD);
    qv_bpf2d_iir(&bpf.s, dst.data(), src.data(), 6, 8);
    qv_bpf2d_iir(&bpf.s, dst.data(), src.data(), 8, 5);
    qv_bpf2d_iir(&bpf.s, nullptr, src.data(), 8, 6);
    qv_bpf2d_iir(&bpf.s, dst.data(), nullptr, 8, 6);
    qv_bpf2d_iir(nullptr, dst.data(), src.data(), 8, 6);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qv_bpf2d_iir] wrong parameters\n"), 5u);
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 0xABCD));
}

TEST(Bpf, InitRefusesAndReleaseIsHarmless) {
    qvtest::LogCapture log;
    struct Case {
        uint32_t w, h;
        uint16_t rmin, rmax;
        const char *msg;
    } cases[] = {
        {40961, 10, 0, 4096, "[qv_bpf2d_iir_init] wrong image width or height: w=40961, h=10\n"},
        {10, 40961, 0, 4096, "[qv_bpf2d_iir_init] wrong image width or height: w=10, h=40961\n"},
        {10, 10, 500, 499, "[qv_bpf2d_iir_init] wrong range"},
    };
    for (const Case &c : cases) {
        qv_bpf2d_iir_t s;
        std::memset(&s, 0x5A, sizeof s);
        EXPECT_EQ(qv_bpf2d_iir_init(&s, c.w, c.h, 0.02f, 0.1f, c.rmin, c.rmax), 0) << c.msg;
        EXPECT_EQ(log.count(QV_LOG_ERR, c.msg), 1u) << c.msg;
        EXPECT_EQ(s.range_table, nullptr);
        EXPECT_EQ(s.row_num, nullptr);
        EXPECT_EQ(s.line_buf[5], nullptr);
        qv_bpf2d_iir_uninit(&s); // after a failed init
        std::vector<uint16_t> src(100, 1), dst(100, 7);
        qv_bpf2d_iir(&s, dst.data(), src.data(), 10, 10);
        EXPECT_EQ(dst[0], 7);
    }
    qv_bpf2d_iir_t s{};
    ASSERT_EQ(qv_bpf2d_iir_init(&s, 40960, 1, 0.02f, 0.1f, 7, 7), 1); // largest side, one-entry range
    EXPECT_EQ(s.count, 1u);
    qv_bpf2d_iir_uninit(&s);
    qv_bpf2d_iir_uninit(&s);
    qv_bpf2d_iir_uninit(nullptr);
    EXPECT_EQ(s.range_table, nullptr);
}
