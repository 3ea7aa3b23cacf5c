// The bulk stream as a host reads it: segment headers, frames of every
// sensor family and format decoded back to the scene with the host's
// conventions, HDR row groups, clipping, segmenting and pacing.
#include "host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

using simtest::configure;
using simtest::Host;
using simtest::Segment;

namespace {

// Starts capture and returns the segments of at least `frames` frames.
std::vector<Segment> capture(Host &host, size_t frames, size_t frame_bytes) {
    // Adds one 36-byte header per frame to the read size, so callers that split frames must
    // include the further headers in frame_bytes. Stopping afterwards lets the same host capture
    // again with other settings. An incomplete segment at the end is left out by split_segments().
    EXPECT_TRUE(host.start());
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(host.read_stream(frames * (frame_bytes + 36), &bytes));
    EXPECT_TRUE(host.stop());
    return simtest::split_segments(bytes);
}

// EPC amplitude of raw row `i`, column `x` of a four-plane frame.
double epc_amplitude(const Segment &s, int i, int x) {
    // The planes lie one after another, each with n samples of 16 bits, so plane pl starts at byte
    // 2 * pl * n. Opposite planes are subtracted, which cancels any common offset and leaves twice
    // the amplitude, hence the division by 4 under the root. Differences of 600 and 800 give
    // sqrt(1000000 / 4) = 500.
    const size_t n = 320 * 240;
    auto v = [&](int pl) { return double(simtest::le16(&s.payload[2 * (pl * n + size_t(i) * 320 + x)])); };
    return std::sqrt((std::pow(v(3) - v(1), 2) + std::pow(v(2) - v(0), 2)) / 4);
}

} // namespace

// One row of the decoding test. The scene is passed on as an option value, the modulation
// frequency is in Hz, and frame_bytes counts samples without the header: four planes of 320 * 240
// samples of 2 bytes make 614400.
struct FrameCase {
    const char *model;
    uint16_t format;
    const char *scene;
    uint32_t frame_bytes;
    uint32_t mod_freq;
};

class EmulatorFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(EmulatorFrames, DecodeBackToTheScene) {
    const FrameCase &c = GetParam();
    // Noise and fixed pattern are off, so integer rounding is what the tolerance below has to
    // cover. Pacing is off so that frames need not wait for their period.
    configure(std::string("--model ") + c.model + " --format " + std::to_string(c.format) +
              " --scene " + c.scene + " --pace off --noise 0 --fpn 0");
    Host host;
    ASSERT_TRUE(host.open());
    std::vector<Segment> segs = capture(host, 2, c.frame_bytes);
    ASSERT_GE(segs.size(), 2u);
    // Uses the second frame, so that the step in frame index from the first can be checked too.
    const Segment &s = segs[1];
    EXPECT_TRUE(s.hsum_ok);
    EXPECT_EQ(s.flags0, 1);
    EXPECT_EQ(s.flags1, 0);
    EXPECT_EQ(s.len, c.frame_bytes);
    EXPECT_EQ(s.frlen, c.frame_bytes);
    EXPECT_EQ(s.format, c.format);
    EXPECT_EQ(s.fridx, uint16_t(segs[0].fridx + 1));

    qvsim_frame_truth_t t;
    ASSERT_EQ(qvsim_frame_truth(0, s.fridx, &t), 0);
    // Width sits in the low half and height in the high half: 320 x 240 gives 0x00F00140.
    EXPECT_EQ(s.attr[0], uint32_t(t.width) | (uint32_t(t.height) << 16));
    // Going through uint16_t first keeps a negative temperature from spreading its sign bits over
    // the other half: -5 becomes 0xFFFB and nothing more.
    EXPECT_EQ(s.attr[1], uint32_t(uint16_t(t.temp_cb)) | (uint32_t(uint16_t(t.temp_ib)) << 16));
    EXPECT_EQ(s.attr[2], t.time_word);
    // The low 5 bits stay below 24, the next 6 below 60, and the top 15 bits count the fraction of
    // a second: 15625 * 64 us = 1 s. Bits 11 to 16 are not checked.
    EXPECT_LT(t.time_word & 0x1F, 24u);
    EXPECT_LT((t.time_word >> 5) & 0x3F, 60u);
    EXPECT_LT((t.time_word >> 17), 15625u) << "sub-second count in 64 us steps";
    EXPECT_EQ(t.mod_freq, c.mod_freq);

    std::vector<float> truth(size_t(t.width) * t.height), amp(truth.size());
    // Kind 1 asks for the distances in mm and kind 2 for the amplitudes. The call returns the
    // number of pixels, which must match the buffer.
    ASSERT_EQ(qvsim_truth_image(0, s.fridx, 1, truth.data(), truth.size()), int(truth.size()));
    ASSERT_EQ(qvsim_truth_image(0, s.fridx, 2, amp.data(), amp.size()), int(amp.size()));
    std::vector<double> d = simtest::decode_distance(c.model, s, c.mod_freq);
    // Integer samples bound the phase error by about 0.75 / amplitude rad.
    const double per_rad = 1.4989622e11 / c.mod_freq / (2 * 3.14159265358979);
    size_t checked = 0, off = 0;
    for (size_t p = 0; p < d.size(); ++p) {
        if (d[p] == -1)
            continue; // no decode for this pixel (last row pair)
        double tol = 2 + (std::string(c.model) == "T0" ? 0 : per_rad * 0.75 / amp[p]);
        ++checked;
        // off++ runs only for pixels beyond the tolerance, so it counts all of them while the
        // messages stop after five.
        if (std::abs(d[p] - truth[p]) > tol && off++ < 5)
            ADD_FAILURE() << "pixel " << p << ": decoded " << d[p] << " mm, scene " << truth[p] << " mm";
    }
    // Without this, a decoder that marked every pixel as undecodable would pass.
    EXPECT_GT(checked, d.size() * 9 / 10);
    EXPECT_EQ(off, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AllFamilies, EmulatorFrames,
    ::testing::Values(FrameCase{"E2", 2, "default", 614400, 12000000}, FrameCase{"E1", 1, "ramp:1200:5000", 307200, 12000000},
                      FrameCase{"E3", 4, "ramp:1200:5000", 153600, 12000000},
                      FrameCase{"E4", 10, "ramp:1200:5000", 153600, 12000000},
                      FrameCase{"S1", 2, "default", 2457600, 20000000},
                      FrameCase{"S1", 10, "default", 614400, 20000000},
                      FrameCase{"T0", 2, "flat:1500", 307200, 48000000}),
    [](const ::testing::TestParamInfo<FrameCase> &i) {
        // gtest needs unique names made of letters, digits and underscores. S1 appears twice, so
        // the format is part of the name.
        return std::string(i.param.model) + "_format" + std::to_string(i.param.format);
    });

// The default room seen through each family's lens: every pixel's scene
// distance, divided by the length of the ray the lens bends onto it (found
// here by plain fixed-point steps), is the depth of the surface its
// reflectivity names: wall 3500 mm, floor 1000 mm below the camera, the box
// fronts at 2200 and 1200 mm.
TEST(EmulatorScene, TheRoomIsSeenThroughTheFamilysLens) {
    // Optical centre and focal lengths are in pixels. In k, entries 0, 1 and 4 are the radial
    // terms and 2 and 3 the tangential ones, as used in the loop below. The S1 values are those of
    // E2 doubled, to match twice the resolution; T0 has no distortion.
    struct Lens {
        const char *model;
        int w, h;
        double cx, cy, fx, fy, k[5];
    };
    const double epc[5] = {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954};
    const Lens lenses[] = {
        {"E2", 320, 240, 157.262, 122.083, 210.783, 204.817, {epc[0], epc[1], epc[2], epc[3], epc[4]}},
        {"S1", 640, 480, 314.524, 244.166, 421.566, 409.634, {epc[0], epc[1], epc[2], epc[3], epc[4]}},
        {"T0", 320, 240, 159.5, 119.5, 160, 160, {0, 0, 0, 0, 0}},
    };
    for (const Lens &L : lenses) {
        SCOPED_TRACE(L.model);
        configure(std::string("--model ") + L.model + " --pace off --noise 0 --fpn 0");
        Host host;
        ASSERT_TRUE(host.open());
        std::vector<Segment> segs = capture(host, 1, L.w == 640 ? 2457600 : L.model[0] == 'T' ? 307200 : 614400);
        ASSERT_FALSE(segs.empty());
        const size_t n = size_t(L.w) * L.h;
        std::vector<float> truth(n), amp(n);
        ASSERT_EQ(qvsim_truth_image(0, segs[0].fridx, 1, truth.data(), n), int(n));
        ASSERT_EQ(qvsim_truth_image(0, segs[0].fridx, 2, amp.data(), n), int(n));
        size_t count[4] = {}, off = 0;
        for (int v = 0; v < L.h; ++v)
            for (int u = 0; u < L.w; ++u) {
                const size_t p = size_t(v) * L.w + u;
                // The pixel's position on the image plane at depth 1, still with the lens
                // distortion in it. It is also the first guess for the undistorted ray.
                const double xd = (u - L.cx) / L.fx, yd = (v - L.cy) / L.fy;
                double x = xd, y = yd;
                // The distortion has no simple inverse, so each step takes the tangential shift
                // and radial factor at the current guess and removes them from the distorted
                // point. For T0 the shift is 0 and the factor 1, so the first step already
                // settles.
                for (int i = 0; i < 1000; ++i) {
                    const double r2 = x * x + y * y;
                    const double kr = 1 + L.k[0] * r2 + L.k[1] * r2 * r2 + L.k[4] * r2 * r2 * r2;
                    const double nx = (xd - 2 * L.k[2] * x * y - L.k[3] * (r2 + 2 * x * x)) / kr;
                    const double ny = (yd - L.k[2] * (r2 + 2 * y * y) - 2 * L.k[3] * x * y) / kr;
                    // Has to be worked out before x and y are overwritten, or the change would
                    // always be 0.
                    const bool settled = std::fabs(nx - x) + std::fabs(ny - y) < 1e-13;
                    x = nx, y = ny;
                    if (settled)
                        break;
                }
                // The truth is measured along the ray (x, y, 1), so dividing by its length gives
                // the depth. With x = 0.75 and y = 0 the length is 1.25, and 5000 mm become 4000
                // mm.
                const double z = truth[p] / std::sqrt(1 + x * x + y * y), m = truth[p] / 1000.0;
                // Amplitude falls with the square of the distance, so multiplying by metres
                // squared recovers the reflectivity. The wall straight ahead at 3.5 m has
                // amplitude 2000 * 0.7 / 12.25 = 114.3, which gives back 0.7.
                const double refl = amp[p] * m * m / 2000.0; // at integration 500
                int kind;
                // The depth the surface should have. A ray meets the floor where depth * y = 1000,
                // so y = 0.5 gives 2000 mm. Any reflectivity not matched below counts as the
                // nearer box, so a wrong one shows up as a depth error against 1200.
                double want;
                if (std::fabs(refl - 0.7) < 0.01)
                    kind = 0, want = 3500;
                else if (std::fabs(refl - 0.5) < 0.01)
                    kind = 1, want = 1000 / y;
                else if (std::fabs(refl - 0.6) < 0.01)
                    kind = 2, want = 2200;
                else
                    kind = 3, want = 1200;
                ++count[kind];
                if (std::fabs(z - want) > 0.01 && off++ < 5)
                    ADD_FAILURE() << "pixel " << u << "," << v << ": depth " << z << " mm, surface " << kind
                                  << " at " << want << " mm";
            }
        EXPECT_EQ(off, 0u);
        // Minimum shares per surface, so that a missing surface cannot go unnoticed: for 320 x 240
        // pixels they are 25600, 7680, 3840 and 1920.
        EXPECT_GT(count[0], n / 3);
        EXPECT_GT(count[1], n / 10);
        EXPECT_GT(count[2], n / 20);
        EXPECT_GT(count[3], n / 40);
    }
}

TEST(EmulatorStream, HdrRowGroupsAndClipping) {
    configure("--scene flat:1000 --pace off --noise 0 --fpn 0");
    Host host;
    ASSERT_TRUE(host.open());
    // Parameter 16 holds the second exposure in two bytes. The first stays at its default of 500,
    // and since amplitude grows with exposure time, a0 should be twice a2.
    ASSERT_TRUE(host.set_param_u32(16, 250, 2)); // second exposure at half the time
    std::vector<Segment> segs = capture(host, 1, 614400);
    ASSERT_FALSE(segs.empty());
    double a0 = epc_amplitude(segs[0], 0, 100), a2 = epc_amplitude(segs[0], 2, 100);
    EXPECT_NEAR(a0, 2 * a2, 2.0) << "raw rows 2 and 3 of each group of four carry the second exposure";
    EXPECT_NEAR(epc_amplitude(segs[0], 5, 7), a0, 1.0);
    // Row 239 is 3 modulo 4, so it has the second exposure, while row 5 is 1 modulo 4 and has the
    // first.
    EXPECT_NEAR(epc_amplitude(segs[0], 239, 319), a2, 1.0);
    qvsim_frame_truth_t t;
    ASSERT_EQ(qvsim_frame_truth(0, segs[0].fridx, &t), 0);
    EXPECT_EQ(t.intg[1], 250);

    // Long integration at 1 m drives the samples into both rails.
    ASSERT_TRUE(host.set_param_u32(16, 0, 2));
    // Eight times the default of 500, so the amplitude would be eight times as large if the
    // samples were not limited to 0 and 4095.
    ASSERT_TRUE(host.set_param_u32(13, 4000, 2));
    segs = capture(host, 1, 614400);
    ASSERT_FALSE(segs.empty());
    size_t lo = 0, hi = 0;
    for (size_t i = 0; i < segs[0].len; i += 2) {
        uint16_t v = simtest::le16(&segs[0].payload[i]);
        lo += v == 0;
        hi += v == 4095;
    }
    EXPECT_GT(lo, 0u);
    EXPECT_GT(hi, 0u);
}

TEST(EmulatorStream, NoiseVariesFixedPatternStays) {
    struct Case {
        const char *model;
        uint32_t bytes, freq;
    };
    for (const Case &c : {Case{"E2", 614400, 12000000}, Case{"S1", 2457600, 20000000}}) {
        SCOPED_TRACE(c.model);
        // Drift is off as well, so noise is the only thing that can make the two payloads differ.
        configure(std::string("--model ") + c.model + " --scene flat:2000 --pace off --noise 3 --fpn 0 --drift off");
        Host host;
        ASSERT_TRUE(host.open());
        std::vector<Segment> segs = capture(host, 2, c.bytes);
        ASSERT_GE(segs.size(), 2u);
        EXPECT_NE(segs[0].payload, segs[1].payload);
        // Noise spreads the decoded wall around its true distance.
        std::vector<double> d = simtest::decode_distance(c.model, segs[0], c.freq);
        // The signed mean shows that noise does not shift the wall, and the mean absolute error
        // shows that noise is there at all and stays moderate. Either one alone would miss a fault
        // in the other.
        double sum = 0, abs_sum = 0;
        for (double v : d) {
            sum += v - 2000;
            abs_sum += std::abs(v - 2000);
        }
        EXPECT_LT(std::abs(sum / d.size()), 4.0); // rounding of the flat samples, not noise
        EXPECT_GT(abs_sum / d.size(), 1.0);
        EXPECT_LT(abs_sum / d.size(), 20.0);
    }

    configure("--scene flat:2000 --pace off --noise 0 --fpn 25 --drift off");
    Host host;
    ASSERT_TRUE(host.open());
    std::vector<Segment> segs = capture(host, 2, 614400);
    ASSERT_GE(segs.size(), 2u);
    // With noise and drift off the per-pixel offsets must be the same in every frame, so whole
    // payloads can be compared.
    EXPECT_EQ(segs[0].payload, segs[1].payload);
    std::vector<double> d = simtest::decode_distance("E2", segs[0], 12000000);
    auto [mn, mx] = std::minmax_element(d.begin(), d.end());
    EXPECT_GT(*mx - *mn, 30) << "per-pixel offsets spread the flat wall";
    // Fits offsets of at most 25 mm either way, a spread of 50 mm, with 2 mm left for rounding.
    EXPECT_LT(*mx - *mn, 52);
}

TEST(EmulatorStream, SegmentingAndChecksums) {
    configure("--pace off --segment 100000 --checksum on");
    Host host;
    ASSERT_TRUE(host.open());
    // A frame of 614400 bytes becomes six segments of 100000 and one of 14400, so it carries seven
    // headers. capture() adds one of them and the other six are added here.
    std::vector<Segment> segs = capture(host, 2, 614400 + 6 * 36);
    ASSERT_GE(segs.size(), 14u);
    for (size_t i = 0; i < 14; ++i) {
        const Segment &s = segs[i];
        EXPECT_TRUE(s.hsum_ok && s.dsum_ok) << i;
        // Seven segments make a frame, so i % 7 == 0 is the first of each. The frame index moves
        // on every seven segments, the segment index with each one.
        EXPECT_EQ(s.flags0, i % 7 == 0 ? 1 : 0) << i;
        EXPECT_EQ(s.flags1, 1);
        EXPECT_EQ(s.len, i % 7 == 6 ? 14400u : 100000u) << i;
        EXPECT_EQ(s.fridx, uint16_t(segs[0].fridx + i / 7)) << i;
        EXPECT_EQ(s.sidx, uint16_t(segs[0].sidx + i)) << i;
    }

    // From here a segment carries three whole frames and the data checksum is off, so its field
    // reads 0.
    ASSERT_EQ(qvsim_set_segmenting(0, 0, 3, 0), 0);
    // Six frames with six headers are 3686616 bytes, while two three-frame segments need only
    // 3686472, so both are complete in the read.
    segs = capture(host, 6, 614400);
    ASSERT_GE(segs.size(), 2u);
    EXPECT_EQ(segs[0].len, 3u * 614400);
    // frlen stays the size of one frame even when len covers three.
    EXPECT_EQ(segs[0].frlen, 614400u);
    EXPECT_EQ(segs[1].fridx, uint16_t(segs[0].fridx + 3));
    EXPECT_EQ(segs[0].dsum, 0u);
}

TEST(EmulatorStream, PacingKeepsTheFrameRate) {
    configure("--fps 50 --pace on --format 4 --drift off");
    Host host;
    ASSERT_TRUE(host.open());
    // Taken before the start command, so setup and stop time can only lengthen the measurement,
    // which is harmless for a lower bound.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Segment> segs = capture(host, 6, 153600);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(segs.size(), 6u);
    // A slow host may make the camera skip frames, never get them early.
    for (size_t i = 1; i < segs.size(); ++i)
        EXPECT_GT(uint16_t(segs[i].fridx - segs[0].fridx), uint16_t(segs[i - 1].fridx - segs[0].fridx));
    // One period of slack: the camera's start and the host's clock are not
    // read at the same instant, and a loaded machine stretches either side.
    EXPECT_GE(ms, (segs[5].fridx - segs[0].fridx) * 20) << "frames never arrive ahead of their period";
}
