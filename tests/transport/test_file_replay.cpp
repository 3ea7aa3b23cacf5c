// Recordings made by the capture engine and replayed as devices, through
// the public API as an application does it: the same raw frames byte for
// byte, the same decoded images (with the calibration the recording
// carries, from another folder), end of file, restarts, seeks, and the
// stops and closes that must not hang.
#include "drivers/epc_emu.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int32_t kW = 320, kH = 240, kN = kW * kH;
constexpr uint32_t kFrameBytes = kN * 2 * 4;

struct Frames {
    std::vector<std::vector<uint8_t>> raw;
    std::vector<std::vector<uint16_t>> dist, gray;
    std::vector<qvoro_frame_info_t> info;
};

// Distance and gray of one frame.
void decode(qvoro_dev_t *dev, const uint8_t *raw, const qvoro_frame_info_t &info, Frames *out) {
    std::vector<uint16_t> d(kN), g(kN);
    ASSERT_EQ(qvoro_frame_get_dist_u16(dev, d.data(), kN, raw, kFrameBytes, &info), kN);
    ASSERT_EQ(qvoro_frame_get_gray_u16(dev, g.data(), kN, raw, kFrameBytes, &info), kN);
    out->dist.push_back(std::move(d));
    out->gray.push_back(std::move(g));
}

// `n` frames from `dev` one call each, decoded to distance and gray.
void take(qvoro_dev_t *dev, int n, Frames *out) {
    std::vector<uint8_t> buf(kFrameBytes);
    for (int i = 0; i < n; ++i) {
        qvoro_frame_t first{};
        ASSERT_EQ(qvoro_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &first), 1) << i;
        decode(dev, buf.data(), first.info, out);
        out->raw.push_back(buf);
        out->info.push_back(first.info);
    }
}

// `n` frames from `dev`, each taken alone and decoded at once (the
// driver's state follows the frames it is given). A replay runs at its
// recorded rate like a camera, and qvoro_cap_get_frames hands frames beyond
// the ones asked for to the callbacks only: a reader slower than the
// recording (a sanitizer build) would skip frames. Polling takes one frame
// and leaves the rest in the ready list.
void take_all(qvoro_dev_t *dev, int n, Frames *out) {
    std::vector<uint8_t> buf(kFrameBytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (int(out->raw.size()) < n && std::chrono::steady_clock::now() < deadline) {
        qvoro_frame_info_t info{};
        const int32_t r = qvoro_cap_get_frame(dev, buf.data(), kFrameBytes, &info);
        ASSERT_GE(r, 0) << out->raw.size();
        if (r == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        decode(dev, buf.data(), info, out);
        out->raw.push_back(buf);
        out->info.push_back(info);
    }
    ASSERT_EQ(int(out->raw.size()), n);
}

void set_fps(qvoro_dev_t *dev, uint32_t fps) {
    qvoro_param_item_t it{QVORO_PARAM_FRAME_RATE, 4, {}};
    memcpy(it.value, &fps, 4);
    ASSERT_TRUE(qvoro_param_batch_set(dev, &it, 1));
}

struct Replay : qvtest::EpcEmuTest {
    std::string file;
    qvoro_dev_t *rep = nullptr;

    void TearDown() override {
        if (rep)
            qvoro_dev_close(rep);
        EpcEmuTest::TearDown();
    }
    // Records `n` frames of the open camera with every switch on.
    void record(int n, Frames *live) {
        file = dir.file("rec.oni");
        qvoro_cap_cfg_t cfg{};
        ASSERT_TRUE(qvoro_cap_config_get(&dev, &cfg));
        cfg.en_save_raw = cfg.en_save_dist = cfg.en_save_gray = 1;
        cfg.save_file_name = file.data();
        ASSERT_TRUE(qvoro_cap_config_set(&dev, &cfg));
        ASSERT_TRUE(qvoro_cap_start(&dev));
        take(&dev, n, live);
        ASSERT_TRUE(qvoro_cap_stop(&dev));
    }
    // At the recorded rate: qvoro_cap_get_frames hands the frames beyond
    // the ones asked for to the callbacks only, so an unpaced replay read
    // one frame per call would skip frames, as a camera's would.
    void open_replay() {
        rep = qvoro_dev_open_by_uri(("file://" + file).c_str());
        ASSERT_NE(rep, nullptr);
    }
};

} // namespace

TEST_F(Replay, RoundTripFromAnotherFolderWithTheRecordedCalibration) {
    bus("--model E2 --calib 24000000");
    open();
    ASSERT_TRUE(st().calib.mounted());
    Frames live;
    record(5, &live);
    const std::string product = dev.product;
    close();

    // Elsewhere, with no calibration file: the recording brings its own.
    qvtest::TempDir elsewhere;
    qvoro_path_cfg((elsewhere.path().string() + "/").c_str());
    qvtest::LogCapture log;
    open_replay();
    EXPECT_TRUE(log.contains("[_file_ll_dev_open] Extracted calib file `"));
    EXPECT_EQ(rep->product, product);
    EXPECT_EQ(qvoro_replay_frame_count(rep), 5);

    ASSERT_TRUE(qvoro_cap_start(rep));
    Frames back;
    take_all(rep, 5, &back);
    ASSERT_EQ(back.raw.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(back.raw[i] == live.raw[i]);
        EXPECT_TRUE(back.dist[i] == live.dist[i]);
        EXPECT_TRUE(back.gray[i] == live.gray[i]);
        EXPECT_EQ(back.info[i].width, 320u);
        EXPECT_EQ(back.info[i].height, 240u);
        EXPECT_EQ(back.info[i].frame_format, live.info[i].frame_format);
        EXPECT_EQ(back.info[i].frame_idx, i);
    }
    // Then the end of the recording stops the capture.
    std::vector<uint8_t> buf(kFrameBytes);
    qvoro_frame_t f{};
    EXPECT_EQ(qvoro_cap_get_frames(rep, 1, buf.data(), kFrameBytes, &f), QVORO_ERR_CAP_EOF);
    EXPECT_FALSE(qvoro_cap_is_ongoing(rep));
}

TEST_F(Replay, EndOfFileRestartSeekAndParameters) {
    bus("--model E2");
    open();
    Frames live;
    record(6, &live);
    close();
    open_replay();

    std::atomic<int> eofs{0};
    static std::atomic<int> *g_eofs;
    g_eofs = &eofs;
    ASSERT_TRUE(qvoro_cap_set_callback_on_error(rep, [](qvoro_dev_t *, int32_t code, int32_t) {
        if (code == QVORO_ERR_CAP_EOF)
            ++*g_eofs;
        return true;
    }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(qvoro_cap_start(rep));
        Frames back;
        take_all(rep, 6, &back);
        for (int i = 0; i < 6 && i < int(back.raw.size()); ++i)
            EXPECT_TRUE(back.raw[i] == live.raw[i]) << i;
        EXPECT_TRUE(qvoro_cap_wait(rep, 5000));
        EXPECT_FALSE(qvoro_cap_is_ongoing(rep));
        EXPECT_EQ(eofs.load(), round + 1);
    }

    // A seek during a capture: the next frame handed out is the one asked for.
    ASSERT_TRUE(qvoro_cap_stop(rep));
    set_fps(rep, 5); // slow, so frames of before the seek are still on their way
    ASSERT_TRUE(qvoro_cap_start(rep));
    ASSERT_TRUE(qvoro_replay_seek(rep, 4));
    Frames after;
    take_all(rep, 2, &after);
    ASSERT_EQ(after.raw.size(), 2u);
    EXPECT_TRUE(after.raw[0] == live.raw[4]);
    EXPECT_TRUE(after.raw[1] == live.raw[5]);
    EXPECT_FALSE(qvoro_replay_seek(rep, 6));
    EXPECT_EQ(qvoro_replay_seek(&dev, 0), false); // not open
    ASSERT_TRUE(qvoro_cap_stop(rep));

    // The modulation frequency cannot change; a frame rate in the same batch
    // still does. Unknown parameters read as zeros.
    qvoro_param_item_t items[2] = {{QVORO_PARAM_MOD_FREQ, 4, {1, 2, 3, 4}},
                                   {QVORO_PARAM_FRAME_RATE, 4, {7}}};
    EXPECT_FALSE(qvoro_param_batch_set(rep, items, 2));
    qvoro_param_item_t got[2] = {{QVORO_PARAM_FRAME_RATE, 0, {}}, {QVORO_PARAM_INFO_CALIB, 0, {9}}};
    ASSERT_TRUE(qvoro_param_batch_get(rep, got, 2));
    EXPECT_EQ(got[0].value[0], 7);
    EXPECT_EQ(got[1].len, 0);
    EXPECT_EQ(got[1].value[0], 0);
}

// Stopping from the error callback that hears of the end, restarting right
// after the end, and closing while frames flow: none of them hangs.
TEST_F(Replay, StopsRestartsAndClosesNeverHang) {
    bus("--model E2");
    open();
    Frames live;
    record(3, &live);
    close();
    open_replay();

    ASSERT_TRUE(qvoro_cap_set_callback_on_error(rep, [](qvoro_dev_t *d, int32_t code, int32_t) {
        if (code == QVORO_ERR_CAP_EOF) {
            EXPECT_TRUE(qvoro_cap_stop(d));
        }
        return true;
    }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(qvoro_cap_start(rep));
        qvoro_cap_wait(rep, 5000);
        EXPECT_FALSE(qvoro_cap_is_ongoing(rep));
    }
    // A restart at once after the end replays from the first frame.
    ASSERT_TRUE(qvoro_cap_start(rep));
    Frames again;
    take(rep, 1, &again);
    ASSERT_EQ(again.raw.size(), 1u);
    EXPECT_TRUE(again.raw[0] == live.raw[0]);

    // Close while replaying, paced and unpaced.
    for (uint32_t fps : {0u, 30u}) {
        set_fps(rep, fps);
        ASSERT_TRUE(qvoro_cap_start(rep));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qvoro_dev_close(rep);
        rep = nullptr;
        if (fps == 0)
            open_replay();
    }
}

TEST_F(Replay, RecordingsWithoutRawFramesOrNotThereDoNotOpen) {
    bus("--model E2");
    open();
    file = dir.file("depth_only.oni");
    qvoro_cap_cfg_t cfg{};
    ASSERT_TRUE(qvoro_cap_config_get(&dev, &cfg));
    cfg.en_save_dist = 1;
    cfg.save_file_name = file.data();
    ASSERT_TRUE(qvoro_cap_config_set(&dev, &cfg));
    ASSERT_TRUE(qvoro_cap_start(&dev));
    Frames live;
    take(&dev, 2, &live);
    ASSERT_TRUE(qvoro_cap_stop(&dev));

    qvtest::LogCapture log;
    EXPECT_EQ(qvoro_dev_open_by_uri(("file://" + file).c_str()), nullptr);
    EXPECT_TRUE(log.contains("[file_ll_dev_open] No replay stream found in " + file + "\n"));
    EXPECT_EQ(qvoro_dev_open_by_uri(("file://" + dir.file("missing.oni")).c_str()), nullptr);
    EXPECT_EQ(qvoro_replay_frame_count(&dev), -1);
}
