// Recordings against an independent reader and writer of the same format
// (OpenNI2, used here only): it opens what the capture engine records and
// delivers the same depth and IR frames, and our reader opens what its
// recorder writes (depth stored 16zT) and decodes the frames it delivers.
#include "drivers/epc_emu.h"
#include "record/oni_reader.h"

#include <OpenNI.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int32_t kW = 320, kH = 240, kN = kW * kH;
constexpr uint32_t kFrameBytes = kN * 2 * 4;
using Image = std::vector<uint16_t>;

struct Interop : qvtest::EpcEmuTest {
    static void SetUpTestSuite() {
        ASSERT_EQ(openni::OpenNI::initialize(), openni::STATUS_OK)
            << openni::OpenNI::getExtendedError();
    }
    static void TearDownTestSuite() { openni::OpenNI::shutdown(); }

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

// Every frame of one sensor of a recording, as OpenNI2 plays it back.
std::vector<Image> openni_frames(const std::string &file, openni::SensorType type,
                                 openni::PixelFormat format) {
    std::vector<Image> out;
    openni::Device dev;
    EXPECT_EQ(dev.open(file.c_str()), openni::STATUS_OK) << openni::OpenNI::getExtendedError();
    if (!dev.isValid())
        return out;
    openni::VideoStream s;
    EXPECT_EQ(s.create(dev, type), openni::STATUS_OK) << openni::OpenNI::getExtendedError();
    const openni::VideoMode mode = s.getVideoMode();
    EXPECT_EQ(mode.getResolutionX(), kW);
    EXPECT_EQ(mode.getResolutionY(), kH);
    EXPECT_EQ(mode.getPixelFormat(), format);
    openni::PlaybackControl *play = dev.getPlaybackControl();
    const int n = play->getNumberOfFrames(s);
    play->setRepeatEnabled(false);
    play->setSpeed(-1); // as fast as it reads
    EXPECT_EQ(s.start(), openni::STATUS_OK);
    openni::VideoFrameRef f;
    for (int i = 0; i < n && s.readFrame(&f) == openni::STATUS_OK; ++i) {
        EXPECT_EQ(f.getDataSize(), int(kN * 2));
        const auto *p = static_cast<const uint16_t *>(f.getData());
        out.emplace_back(p, p + kN);
    }
    s.stop();
    s.destroy();
    dev.close();
    return out;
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

} // namespace

TEST_F(Interop, OpenNI2PlaysWhatTheCaptureEngineRecords) {
    const std::string file = record(6);
    const auto depth = openni_frames(file, openni::SENSOR_DEPTH, openni::PIXEL_FORMAT_DEPTH_1_MM);
    const auto ir = openni_frames(file, openni::SENSOR_IR, openni::PIXEL_FORMAT_GRAY16);
    ASSERT_EQ(depth.size(), dist.size());
    ASSERT_EQ(ir.size(), gray.size());
    for (size_t i = 0; i < dist.size(); ++i) {
        EXPECT_TRUE(depth[i] == dist[i]) << "depth frame " << i;
        EXPECT_TRUE(ir[i] == gray[i]) << "IR frame " << i;
    }
}

TEST_F(Interop, OurReaderDecodesWhatOpenNI2Records) {
    const std::string ours = record(6);
    const std::string theirs = dir.file("theirs.oni");
    {
        openni::Device dev;
        ASSERT_EQ(dev.open(ours.c_str()), openni::STATUS_OK);
        openni::VideoStream s;
        ASSERT_EQ(s.create(dev, openni::SENSOR_DEPTH), openni::STATUS_OK);
        openni::Recorder rec;
        ASSERT_EQ(rec.create(theirs.c_str()), openni::STATUS_OK);
        ASSERT_EQ(rec.attach(s, false), openni::STATUS_OK); // lossless: 16zT
        openni::PlaybackControl *play = dev.getPlaybackControl();
        play->setRepeatEnabled(false);
        play->setSpeed(-1);
        ASSERT_EQ(s.start(), openni::STATUS_OK);
        ASSERT_EQ(rec.start(), openni::STATUS_OK);
        openni::VideoFrameRef f;
        for (size_t i = 0; i < dist.size(); ++i)
            ASSERT_EQ(s.readFrame(&f), openni::STATUS_OK) << i;
        rec.stop();
        rec.destroy();
        s.stop();
        s.destroy();
        dev.close();
    }
    // Decoded frames are compared, not bytes: its encoder may order the
    // last two bytes of a block differently. Its encoder sizes its value
    // table from the depth node's declared maximum, so the recorded
    // distances (up to the 65500 code) must lie below that maximum to
    // survive.
    const auto decoded = our_frames(theirs, "Depth", qv::oni::Codec::zt16);
    const auto played = openni_frames(theirs, openni::SENSOR_DEPTH, openni::PIXEL_FORMAT_DEPTH_1_MM);
    ASSERT_EQ(decoded.size(), dist.size());
    ASSERT_EQ(played.size(), dist.size());
    for (size_t i = 0; i < dist.size(); ++i) {
        EXPECT_TRUE(decoded[i] == played[i]) << i;
        EXPECT_TRUE(decoded[i] == dist[i]) << i;
    }
}
