// Recordings against an independent reader and writer of the same format
// (OpenNI2, run as the oni_peer process): it plays what the capture engine
// records and delivers the same depth and IR frames, and our reader opens
// what its recorder writes (depth stored 16zT) and decodes the frames it
// delivers.
#include "drivers/epc_emu.h"
#include "record/oni_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int32_t kW = 320, kH = 240, kN = kW * kH;
constexpr uint32_t kFrameBytes = kN * 2 * 4;
constexpr int kDepth1mm = 100, kGray16 = 203; // the peer's pixel formats
using Image = std::vector<uint16_t>;

// Runs the peer; its standard output, or "" when it failed or crashed.
std::string peer(const std::string &args) {
    const std::string cmd = std::string(QVORO_ONI_PEER) + " " + args + " 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    return pclose(p) == 0 ? out : "";
}

// The frames the peer plays of one sensor, after checking their mode.
std::vector<Image> peer_frames(const std::string &file, const char *sensor, int format,
                               const std::string &scratch) {
    // Its player, too, crashes now and then (seen after the last frame was
    // written): a few tries give a clean run.
    std::string out;
    int w = 0, h = 0, fmt = 0, n = 0, got = 0;
    for (int attempt = 0; attempt < 5 && got != 4; ++attempt) {
        out = peer("play '" + file + "' " + sensor + " '" + scratch + "'");
        got = std::sscanf(out.c_str(), "%d %d %d %d", &w, &h, &fmt, &n);
    }
    EXPECT_EQ(got, 4) << out;
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(fmt, format);
    std::ifstream in(scratch, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.size(), size_t(n) * kN * 2);
    std::vector<Image> frames;
    for (size_t at = 0; at + kN * 2 <= bytes.size(); at += kN * 2) {
        Image img(kN);
        std::memcpy(img.data(), bytes.data() + at, kN * 2);
        frames.push_back(std::move(img));
    }
    return frames;
}

// Every frame of a node, as our reader decodes it.
std::vector<Image> our_frames(const std::string &file, const char *node, qv::oni::Codec codec) {
    std::vector<Image> out;
    auto r = qv::oni::Reader::open(file.c_str());
    EXPECT_NE(r, nullptr);
    qv::oni::RNode *n = r ? r->find_node(node) : nullptr;
    EXPECT_NE(n, nullptr) << node;
    if (!n)
        return out;
    EXPECT_EQ(n->codec, codec);
    Image img(kN);
    while (r->read_node(n, img.data(), kN * 2) == int64_t(kN * 2))
        out.push_back(img);
    return out;
}

struct Interop : qvtest::EpcEmuTest {
    std::vector<Image> dist, gray;

    // `n` frames captured with every recording switch on, decoded as they
    // arrive (which records their distance and gray images).
    std::string record(int n) {
        const std::string file = dir.file("ours.oni");
        bus("--model E2");
        open();
        qvoro_cap_cfg_t cfg{};
        EXPECT_TRUE(qvoro_cap_config_get(&dev, &cfg));
        cfg.en_save_raw = cfg.en_save_dist = cfg.en_save_gray = 1;
        cfg.save_file_name = const_cast<char *>(file.c_str());
        EXPECT_TRUE(qvoro_cap_config_set(&dev, &cfg));
        EXPECT_TRUE(qvoro_cap_start(&dev));
        std::vector<uint8_t> raw(kFrameBytes);
        for (int i = 0; i < n; ++i) {
            qvoro_frame_t f{};
            EXPECT_EQ(qvoro_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &f), 1);
            Image d(kN), g(kN);
            EXPECT_EQ(qvoro_frame_get_dist_u16(&dev, d.data(), kN, raw.data(), kFrameBytes, &f.info), kN);
            EXPECT_EQ(qvoro_frame_get_gray_u16(&dev, g.data(), kN, raw.data(), kFrameBytes, &f.info), kN);
            dist.push_back(std::move(d));
            gray.push_back(std::move(g));
        }
        EXPECT_TRUE(qvoro_cap_stop(&dev));
        close();
        return file;
    }
};

} // namespace

TEST_F(Interop, ThePeerPlaysWhatTheCaptureEngineRecords) {
    const std::string file = record(6);
    const auto depth = peer_frames(file, "depth", kDepth1mm, dir.file("depth.bin"));
    const auto ir = peer_frames(file, "ir", kGray16, dir.file("ir.bin"));
    ASSERT_EQ(depth.size(), dist.size());
    ASSERT_EQ(ir.size(), gray.size());
    for (size_t i = 0; i < dist.size(); ++i) {
        EXPECT_TRUE(depth[i] == dist[i]) << "depth frame " << i;
        EXPECT_TRUE(ir[i] == gray[i]) << "IR frame " << i;
    }
}

TEST_F(Interop, OurReaderDecodesWhatThePeerRecords) {
    const std::string ours = record(6);
    const std::string theirs = dir.file("theirs.oni");
    // Its recorder writes on a thread of its own: at times it crashes, or
    // drops frames still pending when stopped. A few tries give a recording.
    qvoro_rec_node_t node{};
    for (int attempt = 0; attempt < 5 && node.frames == 0; ++attempt) {
        const bool made = !peer("record '" + ours + "' '" + theirs + "'").empty();
        if (made && qvoro_rec_nodes(theirs.c_str(), &node, 1) != 1)
            node = {};
    }
    ASSERT_GT(node.frames, 0u) << "the peer's recorder never made a recording";
    EXPECT_STREQ(node.codec, "16zT");
    EXPECT_EQ(node.width, uint32_t(kW));

    // Decoded frames are compared, not bytes: its encoder may order the last
    // two bytes of a block differently. It sizes its value table from the
    // depth node's declared maximum, so the recorded distances (up to the
    // 65500 code) must lie below that maximum to come through.
    const auto decoded = our_frames(theirs, "Depth", qv::oni::Codec::zt16);
    const auto played = peer_frames(theirs, "depth", kDepth1mm, dir.file("played.bin"));
    ASSERT_EQ(decoded.size(), node.frames);
    ASSERT_EQ(played.size(), decoded.size());
    size_t from = 0; // the frames it kept are ours, in order
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_TRUE(decoded[i] == played[i]) << i;
        while (from < dist.size() && dist[from] != decoded[i])
            ++from;
        EXPECT_LT(from, dist.size()) << "frame " << i << " is none of the recorded ones";
        ++from;
    }
}
