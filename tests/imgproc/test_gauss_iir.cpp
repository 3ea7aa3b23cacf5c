// The recursive Gaussian against a double-precision run of the same
// recursion (coefficients derived independently from sigma), the choice of
// coefficients by sigma, odd sizes, in-place use, bit-identical vector
// paths, the 16-bit form and the size-checking entries.
#include "filter_ref.h"
#include "qvoro.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace filtref;

namespace {

// Weights of one recursion step: b for the input sample, a1 to a3 for the three previous outputs,
// nearest first.
struct Coef {
    double b, a1, a2, a3;
};

Coef coef_for(double sigma) {
    // Written as a negated >= so that NaN, for which every comparison is false, also takes the
    // fixed set.
    if (!(sigma >= 0.5))
        return {0.84029317, 0.170402, -0.011035039, 0.00033983588};
    // Two fits for q meet at 2.5 without joining smoothly: just below it q is about 1.598, at 2.5
    // about 1.504. The square root stays real because its branch is used only below 2.5.
    const double q = sigma >= 2.5 ? 0.98711 * sigma - 0.9633 : 3.97156 - 4.14554 * std::sqrt(1 - 0.26891 * sigma);
    const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q * q + 0.422205 * q * q * q;
    const double a1 = (2.44413 * q + 2.85619 * q * q + 1.26661 * q * q * q) / b0;
    const double a2 = -(1.4281 * q * q + 1.26661 * q * q * q) / b0;
    const double a3 = 0.422205 * q * q * q / b0;
    // b is what remains to one, so a constant line passes with unit gain.
    return {1 - (a1 + a2 + a3), a1, a2, a3};
}

// Forward then backward along one line of n samples at stride s.
void line(std::vector<double> &img, size_t start, size_t s, int n, const Coef &c) {
    std::vector<double> w(n);
    // The history starts as three copies of the edge sample, as if the line went on unchanged
    // beyond its end. This also lets lines shorter than three samples work.
    double w1 = img[start], w2 = w1, w3 = w1;
    for (int i = 0; i < n; ++i) {
        w[i] = c.b * img[start + i * s] + c.a1 * w1 + c.a2 * w2 + c.a3 * w3;
        // The oldest value is replaced first; the reverse order would copy the newest into all
        // three.
        w3 = w2, w2 = w1, w1 = w[i];
    }
    // The backward pass runs over the forward results in w, not the input, and starts from the
    // last of them. That cancels the shift of the forward pass.
    double y1 = w[n - 1], y2 = y1, y3 = y1;
    for (int i = n - 1; i >= 0; --i) {
        const double y = c.b * w[i] + c.a1 * y1 + c.a2 * y2 + c.a3 * y3;
        img[start + i * s] = y;
        y3 = y2, y2 = y1, y1 = y;
    }
}

std::vector<double> ref_iir(const std::vector<float> &src, int w, int h, double sigma) {
    std::vector<double> img(src.begin(), src.end());
    const Coef c = coef_for(sigma);
    // Rows are filtered first, and the column pass then reads their results from img. All of it
    // stays in double, so float rounding comes only from the code under test.
    for (int y = 0; y < h; ++y)
        line(img, size_t(y) * w, 1, w, c);
    for (int x = 0; x < w; ++x)
        line(img, size_t(x), size_t(w), h, c);
    return img;
}

std::vector<float> to_float(const Img &img) { return {img.px.begin(), img.px.end()}; }

} // namespace

// Float rounding against the double recursion stays within 1e-5 of the
// sample range (65535); a wrong coefficient or a missed line is far off.
TEST(GaussIir, MatchesDoubleRecursion) {
    // The sizes include single pixels, lines shorter than the three-sample history, and widths
    // such as 37 and 97 that leave a remainder after whole vector blocks.
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {5, 3}, {2, 2}, {37, 11}, {64, 40}, {97, 33}};
    uint32_t seed = 1;
    for (const auto &sz : sizes)
        for (float sigma : {0.2f, 0.8f, 2.4999f, 2.5f, 5.0f, 20.0f}) {
            const std::vector<float> src = to_float(random_img(sz[0], sz[1], Mix::depth, seed++));
            const std::vector<double> want = ref_iir(src, sz[0], sz[1], sigma);
            std::vector<std::vector<float>> outs;
            // The body runs once per instruction set and stores each output; the comparison after
            // it needs at least two.
            for_each_isa([&](const char *isa) {
                std::vector<float> out(src.size(), -1.0f);
                qv_gauss2d_iir_f32(out.data(), src.data(), sz[0], sz[1], sigma);
                // 0.65 is 65535 times 1e-5, rounded down.
                for (size_t i = 0; i < out.size(); ++i)
                    ASSERT_NEAR(out[i], want[i], 0.65) << isa << " sigma " << sigma << " " << sz[0] << "x"
                                                       << sz[1] << " at " << i;
                outs.push_back(out);
            });
            // The tolerance above would hide small differences between vector paths, so the
            // outputs are also compared byte for byte.
            ASSERT_EQ(0, std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(float)))
                << "vector paths differ, sigma " << sigma << " " << sz[0] << "x" << sz[1];
        }
}

// Below 0.5 (and NaN) the coefficients are fixed: those of 0.5 to about
// seven digits.
TEST(GaussIir, SmallSigmasAndNanShareCoefficients) {
    const Img img = random_img(23, 9, Mix::full, 5);
    const std::vector<float> src = to_float(img);
    std::vector<float> a(src.size()), b(src.size()), c(src.size());
    qv_gauss2d_iir_f32(a.data(), src.data(), 23, 9, 0.5f);
    qv_gauss2d_iir_f32(b.data(), src.data(), 23, 9, 0.2f);
    qv_gauss2d_iir_f32(c.data(), src.data(), 23, 9, std::numeric_limits<float>::quiet_NaN());
    // 0.2 and NaN take the same fixed set, so their outputs must agree bit for bit. 0.5 goes
    // through the formula and can only come close.
    EXPECT_EQ(0, std::memcmp(b.data(), c.data(), b.size() * sizeof(float)));
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 0.05f) << i;
}

TEST(GaussIir, ConstantStaysAndInPlaceMatches) {
    std::vector<float> flat(40 * 30, 1234.5f), out(flat.size());
    qv_gauss2d_iir_f32(out.data(), flat.data(), 40, 30, 7.0f);
    for (float v : out) // float rounding of gains that sum to one
        ASSERT_NEAR(v, 1234.5f, 1234.5f * 2e-5f);

    // In-place use must give the same bits, which fails if a line is overwritten before it has
    // been fully read.
    const std::vector<float> src = to_float(random_img(41, 29, Mix::depth, 9));
    std::vector<float> apart(src.size()), same = src;
    qv_gauss2d_iir_f32(apart.data(), src.data(), 41, 29, 3.0f);
    qv_gauss2d_iir_f32(same.data(), same.data(), 41, 29, 3.0f);
    EXPECT_EQ(0, std::memcmp(apart.data(), same.data(), same.size() * sizeof(float)));
}

// The 16-bit form is the float form between the two converters.
TEST(GaussIir, U16IsFloatFormBetweenConverters) {
    const Img src = random_img(33, 17, Mix::depth, 11);
    const int n = int(src.px.size());
    std::vector<float> f(n), g(n);
    qv_conv_u16_f32(f.data(), src.px.data(), n, 1.0f);
    qv_gauss2d_iir_f32(g.data(), f.data(), 33, 17, 4.0f);
    std::vector<uint16_t> want(n), out(n, 0xBEEF), algo(n, 0xBEEF);
    // The conversion back truncates, so a filtered 99.9 becomes 99. An implementation that rounds
    // would not match.
    qv_conv_f32_u16(want.data(), g.data(), n, 1.0f);
    qv_gauss2d_iir_u16(out.data(), src.px.data(), 33, 17, 4.0f);
    // These entries take height before width, so the 33 by 17 image is passed as 17, 33.
    qvalgo_gauss2d_iir_u16(algo.data(), 17, 33, src.px.data(), 17, 33, 4.0f);
    EXPECT_EQ(out, want);
    EXPECT_EQ(algo, want);

    std::vector<float> fa(n, -1.0f);
    qvalgo_gauss2d_iir_f32(fa.data(), 17, 33, f.data(), 17, 33, 4.0f);
    EXPECT_EQ(0, std::memcmp(fa.data(), g.data(), g.size() * sizeof(float)));
}

TEST(GaussIir, SizeCheckingEntriesRefuseMismatch) {
    qvtest::LogCapture log;
    // Both shapes have 76800 pixels, so comparing areas would accept the call; the sides must be
    // compared. The fill value shows that a refused call writes nothing.
    std::vector<uint16_t> src(320 * 240, 100), dst(320 * 240, 0xABCD);
    qvalgo_gauss2d_iir_u16(dst.data(), 320, 240, src.data(), 240, 320, 2.0f);
    // The arguments are height then width, so 240, 320 for the source is logged as 320x240.
    EXPECT_EQ(log.count(QV_LOG_ERR,
                        "[qvalgo_gauss2d_iir_u16] wrong parameter: src wxh = 320x240, dst wxh = 240x320\n"),
              1u);
    EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 0xABCD));

    std::vector<float> fs(12, 1.0f), fd(12, -1.0f);
    qvalgo_gauss2d_iir_f32(fd.data(), 3, 4, fs.data(), 4, 3, 2.0f);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qvalgo_gauss2d_iir_f32] wrong parameter: src wxh = 3x4, dst wxh = 4x3\n"),
              1u);
    EXPECT_EQ(fd, std::vector<float>(12, -1.0f));
}
