// The capture engine and the retrieval calls end to end: an emulated TI
// camera streams through the USB transport, the test uses the public API.
#include "capture_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qvtest::CaptureTest;
using qvtest::kTiFrame;
using qvtest::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

qvsim_counters_t counters() {
    qvsim_counters_t c{};
    qvsim_get_counters(0, &c);
    return c;
}

// Polls `cond` for up to two seconds.
template <class F> bool eventually(F cond) {
    for (auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(5ms))
        if (cond())
            return true;
    return cond();
}

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

} // namespace

TEST_F(CaptureTest, ConfigurationIsKeptAndRefusedWhileCapturing) {
    open_camera();
    LogCapture log;
    char name[] = "capture.rec";
    qvoro_cap_cfg_t cfg{5, nullptr, nullptr, 1, 0, 1, name};
    ASSERT_TRUE(qvoro_cap_config_set(&h, &cfg));
    name[0] = 'X'; // the library kept its own copy
    qvoro_cap_cfg_t got{};
    ASSERT_TRUE(qvoro_cap_config_get(&h, &got));
    EXPECT_EQ(got.frame_buffer, 5u);
    EXPECT_EQ(got.en_save_raw, 1);
    EXPECT_EQ(got.en_save_gray, 1);
    EXPECT_STREQ(got.save_file_name, "capture.rec");
    // Handing back what config_get gave keeps the library's name intact.
    got.frame_buffer = 6;
    ASSERT_TRUE(qvoro_cap_config_set(&h, &got));
    qvoro_cap_cfg_t again{};
    ASSERT_TRUE(qvoro_cap_config_get(&h, &again));
    EXPECT_STREQ(again.save_file_name, "capture.rec");
    EXPECT_TRUE(log.contains("set frame buffer: 6 frames"));

    EXPECT_TRUE(qvoro_cap_set_frame_buffer(&h, nullptr, 921600));
    EXPECT_TRUE(log.contains("[qvoro_cap_set_frame_buffer] frame buffer: 3 frames"));

    ASSERT_TRUE(qvoro_cap_start(&h));
    // The recording was asked for and is made.
    EXPECT_TRUE(log.contains("[_qvoro_cap_replay_start] enable replay file: capture.rec"));
    EXPECT_EQ(log.count(QV_LOG_WRN, "open replay file capture.rec failed"), 0u);
    EXPECT_TRUE(qvoro_cap_is_ongoing(&h));

    qvoro_cap_cfg_t other{8, nullptr, nullptr, 0, 0, 0, nullptr};
    EXPECT_FALSE(qvoro_cap_config_set(&h, &other));
    EXPECT_TRUE(log.contains("Cannot set capture config when device is closed or capturing"));
    EXPECT_FALSE(qvoro_cap_set_buffer(&h, 4));
    EXPECT_TRUE(log.contains("Set frame buffer is not allowed when device is not open or is capturing"));
    ASSERT_TRUE(qvoro_cap_config_get(&h, &again));
    EXPECT_EQ(again.frame_buffer, 6u);
    // Callbacks may change at any time.
    EXPECT_TRUE(qvoro_cap_set_callback_on_frame_ready(&h, on_frame));
    ASSERT_EQ(qvoro_cap_get_frames(&h, 1, nullptr, 0, nullptr), 1);
    EXPECT_EQ(seen->frames(), 1u);

    EXPECT_TRUE(qvoro_cap_stop(&h));
    EXPECT_TRUE(log.contains("[_qvoro_cap_replay_stop] disable replay saving"));
    EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
    EXPECT_TRUE(qvoro_cap_stop(&h)); // nothing to stop
    std::remove("capture.rec");
}

TEST_F(CaptureTest, StartNeedsAReadyListOfTwoFrames) {
    open_camera();
    LogCapture log;
    ASSERT_TRUE(qvoro_cap_set_buffer(&h, 1));
    EXPECT_FALSE(qvoro_cap_start(&h));
    EXPECT_TRUE(log.contains("capture buffer not set or size is not correct"));
    EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
    EXPECT_EQ(counters().captures_started, 0u);
    EXPECT_EQ(qvoro_cap_get_frame(&h, nullptr, 0, nullptr), QVORO_ERR_CAP_WRONG_STATE);
}

TEST_F(CaptureTest, ClosedDevicesAndBadArgumentsAreRefused) {
    qvoro_dev_t closed{};
    LogCapture log;
    EXPECT_FALSE(qvoro_cap_start(&closed));
    EXPECT_TRUE(log.contains("[qvoro_cap_start]  Device handler Is NULL!"));
    EXPECT_FALSE(qvoro_cap_stop(nullptr));
    EXPECT_FALSE(qvoro_cap_config_set(&closed, nullptr));
    EXPECT_EQ(qvoro_cap_get_frames(&closed, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(qvoro_cap_get_frame(nullptr, nullptr, 0, nullptr), -1);
    EXPECT_FALSE(qvoro_cap_snapshot(&closed, nullptr, 0, nullptr));
    EXPECT_FALSE(qvoro_cap_wait(&closed, 10));
    open_camera();
    EXPECT_EQ(qvoro_cap_get_frames(&h, 0, nullptr, 0, nullptr), -1);
    EXPECT_TRUE(log.contains("[_qvoro_cap_get_frames] Wrong params"));
}

TEST_F(CaptureTest, FramesArriveBackToBackWithTheFirstFramesInformation) {
    open_camera();
    use_callbacks();
    ASSERT_TRUE(qvoro_cap_start(&h));
    std::vector<uint8_t> buf(3 * kTiFrame, 0);
    qvoro_frame_t first;
    memset(&first, 0xAB, sizeof first);
    ASSERT_EQ(qvoro_cap_get_frames(&h, 3, buf.data(), uint32_t(buf.size()), &first), 3);
    EXPECT_EQ(first.info.frame_size, kTiFrame);
    EXPECT_EQ(first.info.width, 320u);
    EXPECT_EQ(first.info.height, 240u);
    EXPECT_EQ(first.data, nullptr);
    {
        std::lock_guard<std::mutex> g(seen->mu);
        ASSERT_EQ(seen->frame_idx.size(), 3u);
        EXPECT_EQ(seen->frame_idx[0], first.info.frame_idx);
        // The callback saw each frame where it landed in the caller's buffer.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(seen->data[i], buf.data() + i * kTiFrame) << i;
            // In camera order; a slow host may make the camera skip some.
            if (i > 0) {
                EXPECT_LT(uint16_t(seen->frame_idx[i] - seen->frame_idx[i - 1] - 1), 100) << i;
            }
        }
    }
    // A still scene: every frame holds the same pixels.
    EXPECT_NE(std::count(buf.begin(), buf.begin() + kTiFrame, 0), long(kTiFrame));
    EXPECT_EQ(memcmp(buf.data(), buf.data() + 2 * kTiFrame, kTiFrame), 0);

    // Too little room: the last frame is cut to the space left, while the
    // callback still sees it whole.
    std::vector<uint8_t> small(2 * kTiFrame + 1000, 0);
    ASSERT_EQ(qvoro_cap_get_frames(&h, 3, small.data(), uint32_t(small.size()), nullptr), 3);
    EXPECT_EQ(memcmp(small.data() + 2 * kTiFrame, buf.data(), 1000), 0);
    std::lock_guard<std::mutex> g(seen->mu);
    EXPECT_EQ(seen->sizes.back(), kTiFrame);
    EXPECT_NE(seen->data.back(), small.data() + 2 * kTiFrame);
}

TEST_F(CaptureTest, GetFramesWaitsAtMostItsTimeoutAndGetFrameNeverBlocks) {
    open_camera("--fps 100 --fault 0:silent");
    ASSERT_TRUE(qvoro_cap_start(&h));
    std::vector<uint8_t> buf(kTiFrame);
    auto t0 = Clock::now();
    EXPECT_EQ(qvoro_cap_get_frame(&h, buf.data(), kTiFrame, nullptr), 0);
    EXPECT_LT(ms_since(t0), 500);
    // 1 x 100 + 1 x 1000 / 100 + 2000 ms at 100 frames/s.
    LogCapture log;
    t0 = Clock::now();
    EXPECT_EQ(qvoro_cap_get_frames(&h, 1, buf.data(), kTiFrame, nullptr), 0);
    long waited = ms_since(t0);
    EXPECT_GE(waited, 2100);
    EXPECT_LT(waited, 3500);
    EXPECT_TRUE(log.contains("[_qvoro_cap_get_frames]  timeout ..."));
}

TEST_F(CaptureTest, SnapshotLeavesTheCaptureAsItFoundIt) {
    open_camera();
    std::vector<uint8_t> buf(kTiFrame);
    qvoro_frame_t f{};
    ASSERT_TRUE(qvoro_cap_snapshot(&h, buf.data(), kTiFrame, &f));
    EXPECT_EQ(f.info.frame_size, kTiFrame);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
    EXPECT_EQ(counters().captures_started, 1u);
    EXPECT_EQ(counters().captures_stopped, 1u);

    ASSERT_TRUE(qvoro_cap_start(&h));
    ASSERT_TRUE(qvoro_cap_snapshot(&h, buf.data(), kTiFrame, nullptr));
    EXPECT_TRUE(qvoro_cap_is_ongoing(&h));
    EXPECT_EQ(counters().captures_started, 2u);
    EXPECT_EQ(counters().captures_stopped, 1u);
}

TEST_F(CaptureTest, WaitPumpsTheCallbacksUntilTheDeadlineOrTheStop) {
    open_camera();
    use_callbacks();
    EXPECT_FALSE(qvoro_cap_wait(&h, 0)); // nothing capturing: at once
    ASSERT_TRUE(qvoro_cap_start(&h));
    auto t0 = Clock::now();
    EXPECT_FALSE(qvoro_cap_wait(&h, 300));
    EXPECT_GE(ms_since(t0), 300);
    // 100 frames/s: about 30 frames (fewer on an instrumented build).
    EXPECT_GE(seen->frames(), 3u);

    // A transfer error ends the capture; a wait without limit returns.
    inject.install(&h);
    ASSERT_TRUE(qvoro_cap_start(&h));
    inject.replace_next(QVORO_ERR_CAP_UNKNOWN, 1);
    EXPECT_TRUE(qvoro_cap_wait(&h, 0));
    EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
    auto errs = seen->errs();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], std::make_pair(QVORO_ERR_CAP_UNKNOWN, 0));
}

TEST_F(CaptureTest, ASilentCameraStopsTheCaptureAtThe33rdTimeout) {
    open_camera();
    inject.install(&h);
    use_callbacks();
    ASSERT_TRUE(qvoro_cap_start(&h));
    LogCapture log;
    inject.replace_next(QVORO_ERR_CAP_TIMEOUT, 32);
    ASSERT_TRUE(eventually([&] { return inject.left() == 0; }));
    // Frames flow again; the timeouts only counted.
    ASSERT_EQ(qvoro_cap_get_frames(&h, 2, nullptr, 0, nullptr), 2);
    EXPECT_TRUE(qvoro_cap_is_ongoing(&h));
    EXPECT_TRUE(seen->errs().empty());

    // Timeouts add up over the capture: one more is the 33rd.
    inject.replace_next(QVORO_ERR_CAP_TIMEOUT, 1);
    ASSERT_TRUE(eventually([&] { return !qvoro_cap_is_ongoing(&h); }));
    EXPECT_EQ(log.count(QV_LOG_WRN, "[on_capture_event] trans timeout -> stop"), 1u);
    EXPECT_EQ(qvoro_cap_get_frames(&h, 1, nullptr, 0, nullptr), QVORO_ERR_CAP_TIMEOUT);
    auto errs = seen->errs();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], std::make_pair(QVORO_ERR_CAP_TIMEOUT, 0));
    EXPECT_TRUE(qvoro_cap_stop(&h));
}

TEST_F(CaptureTest, SeventeenStallsInARowStopTheCaptureADataChunkResetsTheCount) {
    open_camera();
    inject.install(&h);
    use_callbacks();
    ASSERT_TRUE(qvoro_cap_start(&h));
    std::vector<uint8_t> buf(kTiFrame);
    for (int round = 0; round < 2; ++round) {
        inject.replace_next(QVORO_ERR_CAP_STALL, 16);
        ASSERT_TRUE(eventually([&] { return inject.left() == 0; }));
        // Empty the ready list: the next frame is made of data that came
        // after the stalls.
        while (qvoro_cap_get_frame(&h, buf.data(), kTiFrame, nullptr) == 1) {
        }
        ASSERT_EQ(qvoro_cap_get_frames(&h, 1, buf.data(), kTiFrame, nullptr), 1) << round;
        EXPECT_TRUE(qvoro_cap_is_ongoing(&h)) << round;
    }
    // The camera stalls 17 times in a row (the emulator's fault).
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_STALL, 17, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return !qvoro_cap_is_ongoing(&h); }));
    EXPECT_EQ(qvoro_cap_get_frames(&h, 1, buf.data(), kTiFrame, nullptr), QVORO_ERR_CAP_STALL);
    auto errs = seen->errs();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], std::make_pair(QVORO_ERR_CAP_STALL, 0));
    qvsim_fault(0, QVSIM_FAULT_NONE, 0, nullptr);
    EXPECT_TRUE(qvoro_cap_stop(&h));
}

TEST_F(CaptureTest, BrokenFramesAreReportedWithTheCaptureTotal) {
    open_camera("--fps 100 --checksum on");
    use_callbacks();
    ASSERT_TRUE(qvoro_cap_start(&h));
    auto last_report = [&] {
        qvoro_cap_get_frame(&h, nullptr, 0, nullptr);
        auto e = seen->errs();
        return e.empty() ? -1 : e.back().second;
    };
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_CORRUPT_PAYLOAD, 1, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return last_report() == 1; }));
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_CORRUPT_PAYLOAD, 2, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return last_report() == 3; }));
    auto errs = seen->errs();
    for (size_t i = 0; i < errs.size(); ++i) {
        EXPECT_EQ(errs[i].first, QVORO_ERR_CAP_FRAME_DISCARD);
        if (i > 0) {
            EXPECT_GT(errs[i].second, errs[i - 1].second); // each discard once
        }
    }
    EXPECT_TRUE(qvoro_cap_is_ongoing(&h)); // broken frames do not stop it
}

TEST_F(CaptureTest, AFullReadyListDropsTheOldestFramesSilently) {
    open_camera("--pace off");
    use_callbacks();
    ASSERT_TRUE(qvoro_cap_set_buffer(&h, 3));
    ASSERT_TRUE(qvoro_cap_start(&h));
    std::this_thread::sleep_for(100ms); // nobody fetches
    ASSERT_TRUE(qvoro_cap_stop(&h));
    ASSERT_GT(counters().frames_sent, 10u);

    // Stopped: frames still held are handed out, the result says so.
    std::vector<uint8_t> buf(kTiFrame);
    qvoro_frame_t first{};
    EXPECT_EQ(qvoro_cap_get_frames(&h, 1, buf.data(), kTiFrame, &first), QVORO_ERR_CAP_WRONG_STATE);
    {
        std::lock_guard<std::mutex> g(seen->mu);
        ASSERT_EQ(seen->frame_idx.size(), 3u); // the newest three
        EXPECT_GT(seen->frame_idx[0], 0);
        EXPECT_EQ(seen->frame_idx[0], first.info.frame_idx);
        EXPECT_EQ(seen->frame_idx[2], uint16_t(seen->frame_idx[0] + 2));
        EXPECT_TRUE(seen->errors.empty());
    }
    EXPECT_EQ(qvoro_cap_get_frame(&h, buf.data(), kTiFrame, nullptr), QVORO_ERR_CAP_WRONG_STATE);
    EXPECT_EQ(seen->frames(), 3u);
}

TEST_F(CaptureTest, AnErrorCallbackReturningFalseEndsDelivery) {
    open_camera("--fps 100 --checksum on");
    use_callbacks();
    seen->error_result = false;
    ASSERT_TRUE(qvoro_cap_start(&h));
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_CORRUPT_PAYLOAD, 1, nullptr), 0);
    ASSERT_TRUE(eventually([&] {
        qvoro_cap_get_frame(&h, nullptr, 0, nullptr);
        return !seen->errs().empty();
    }));
    EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
    size_t frames = seen->frames();
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    EXPECT_EQ(qvoro_cap_get_frame(&h, nullptr, 0, nullptr), 0);
    EXPECT_EQ(qvoro_cap_get_frames(&h, 1, nullptr, 0, nullptr), 0);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_EQ(seen->frames(), frames);
    EXPECT_TRUE(qvoro_cap_stop(&h));

    // The next start delivers again.
    seen->error_result = true;
    ASSERT_TRUE(qvoro_cap_start(&h));
    EXPECT_EQ(qvoro_cap_get_frames(&h, 1, nullptr, 0, nullptr), 1);
}

TEST_F(CaptureTest, StartingTwiceRestartsTheCapture) {
    open_camera();
    ASSERT_TRUE(qvoro_cap_start(&h));
    ASSERT_EQ(qvoro_cap_get_frames(&h, 1, nullptr, 0, nullptr), 1);
    LogCapture log;
    ASSERT_TRUE(qvoro_cap_start(&h));
    EXPECT_EQ(log.count("[_qvoro_cap_stop] Enter"), 1u);
    EXPECT_EQ(counters().captures_started, 2u);
    EXPECT_EQ(counters().captures_stopped, 1u);
    EXPECT_TRUE(qvoro_cap_is_ongoing(&h));
    EXPECT_EQ(qvoro_cap_get_frames(&h, 2, nullptr, 0, nullptr), 2);
}

namespace {

// A driver with a frame cache: the TI operations plus need_data and
// frame_raw_proc scripted by the test.
struct CacheScript {
    int consumed_need = 0;      // need_data answers DRV_RET_CONSUMED this often first
    int32_t need_result = 0;    // then this
    int consume_every = 0;      // frame_raw_proc keeps every k-th single frame
    int consume_batches = 0;    // and this many whole batches
    std::vector<int32_t> raw_calls; // frames per frame_raw_proc call
    int singles = 0;
};
CacheScript g_cache;

int32_t cache_need(qvoro_drv_t *, uint8_t *, uint32_t, int32_t, qvoro_frame_info_t *info) {
    if (g_cache.consumed_need > 0) {
        --g_cache.consumed_need;
        return DRV_RET_CONSUMED;
    }
    if (g_cache.need_result > 0)
        info->frame_idx = 4242;
    return g_cache.need_result;
}

int32_t cache_raw(qvoro_drv_t *, uint8_t *, int32_t frames, qvoro_frame_info_t *) {
    g_cache.raw_calls.push_back(frames);
    if (frames == 1 && g_cache.consume_every && ++g_cache.singles % g_cache.consume_every == 0)
        return DRV_RET_CONSUMED;
    if (frames > 1 && g_cache.consume_batches > 0) {
        --g_cache.consume_batches;
        return DRV_RET_CONSUMED;
    }
    return 0;
}

struct CachingDriverTest : CaptureTest {
    qvoro_drv_t *row = nullptr;
    const qvoro_drv_ops_t *saved = nullptr;
    qvoro_drv_ops_t ops{};
    void SetUp() override {
        CaptureTest::SetUp();
        g_cache = CacheScript{};
        qvoro_dev_t probe{};
        strcpy(probe.product, "QVORO-T0-320");
        row = qvoro_drv_find(&probe);
        ASSERT_NE(row, nullptr);
        saved = row->ops;
        ops = *saved;
        ops.need_data = cache_need;
        ops.frame_raw_proc = cache_raw;
        row->ops = &ops;
        open_camera();
        use_callbacks();
    }
    void TearDown() override {
        CaptureTest::TearDown();
        row->ops = saved;
    }
};

} // namespace

TEST_F(CachingDriverTest, FramesFromTheDriversCacheSkipTheStream) {
    g_cache.consumed_need = 2;
    g_cache.need_result = 2;
    qvoro_frame_t first{};
    // Served without a capture and without touching the parser.
    EXPECT_EQ(qvoro_cap_get_frames(&h, 2, nullptr, 0, &first), 2);
    EXPECT_EQ(first.info.frame_idx, 4242);
    EXPECT_EQ(seen->frames(), 0u);
    EXPECT_TRUE(g_cache.raw_calls.empty());
    EXPECT_EQ(counters().captures_started, 0u);

    // A negative answer is the result once the stream was asked.
    g_cache.need_result = QVORO_ERR_CAP_ERROR;
    ASSERT_TRUE(qvoro_cap_start(&h));
    EXPECT_EQ(qvoro_cap_get_frames(&h, 1, nullptr, 0, nullptr), QVORO_ERR_CAP_ERROR);
}

TEST_F(CachingDriverTest, TheDriverReworksEachRetrievedBatchOnce) {
    ASSERT_TRUE(qvoro_cap_start(&h));
    std::vector<uint8_t> buf(3 * kTiFrame);
    const auto len = uint32_t(buf.size());
    // The batch in the caller's buffer, once; its frames on their way there
    // are not shown to the driver.
    ASSERT_EQ(qvoro_cap_get_frames(&h, 3, buf.data(), len, nullptr), 3);
    EXPECT_EQ(g_cache.raw_calls, (std::vector<int32_t>{3}));

    // Single frames: one the driver keeps is replaced by a new one.
    g_cache = CacheScript{};
    g_cache.consume_every = 2;
    ASSERT_EQ(qvoro_cap_get_frames(&h, 1, buf.data(), len, nullptr), 1);
    ASSERT_EQ(qvoro_cap_get_frames(&h, 1, buf.data(), len, nullptr), 1);
    EXPECT_EQ(g_cache.raw_calls, (std::vector<int32_t>{1, 1, 1}));

    // A batch the driver keeps is fetched anew.
    g_cache = CacheScript{};
    g_cache.consume_batches = 1;
    ASSERT_EQ(qvoro_cap_get_frames(&h, 2, buf.data(), len, nullptr), 2);
    EXPECT_EQ(g_cache.raw_calls, (std::vector<int32_t>{2, 2}));

    // A buffer without room for the batch: no call at all.
    g_cache = CacheScript{};
    ASSERT_EQ(qvoro_cap_get_frames(&h, 2, buf.data(), kTiFrame + 10, nullptr), 2);
    EXPECT_TRUE(g_cache.raw_calls.empty());
}
