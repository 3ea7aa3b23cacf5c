// The USB bulk ring and the event thread against emulated cameras: data,
// transfer events with resubmission, abort, stop, and the USB connection
// reset.
#include "base/alloc.h"
#include "emu_fixture.h"
#include "support/log_capture.h"
#include "transport/usb/usb_priv.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <mutex>
#include <set>

#include <sys/mman.h>
#include <unistd.h>
#include <cstring>

using namespace std::chrono_literals;
using qvtest::EmuTest;
using qvtest::LogCapture;

namespace {

// Collects what the transport hands to the capture callback (on its thread).
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int32_t> events;
    size_t bytes = 0;
    int abort_after_errors = -1; // call cap_abort after this many error events
    int errors = 0;
    std::set<std::thread::id> threads; // that ran the callback

    static void cb(qvoro_lldev_t *ll, int32_t ev, uint8_t *data, int32_t len, void *user) {
        auto *r = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> g(r->mu);
        r->threads.insert(std::this_thread::get_id());
        r->events.push_back(ev);
        if (ev == QVORO_LL_EVT_DATA && data)
            r->bytes += static_cast<size_t>(len);
        if (ev != QVORO_LL_EVT_DATA && ++r->errors == r->abort_after_errors)
            qvoro_ll_cap_abort(ll);
        r->cv.notify_all();
    }
    size_t count(int32_t ev) {
        std::lock_guard<std::mutex> g(mu);
        return static_cast<size_t>(std::count(events.begin(), events.end(), ev));
    }
    size_t total() {
        std::lock_guard<std::mutex> g(mu);
        return events.size();
    }
    // Waits until `n` events of kind `ev` arrived.
    bool wait(int32_t ev, size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, limit, [&] {
            return static_cast<size_t>(std::count(events.begin(), events.end(), ev)) >= n;
        });
    }
    std::string summary() {
        std::lock_guard<std::mutex> g(mu);
        std::string s;
        for (int32_t e : events)
            s += std::to_string(e) + " ";
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
        bytes = 0;
    }
};

struct StreamTest : EmuTest {
    qvoro_dev_t h{};
    Recorder rec;
    void SetUp() override {
        EmuTest::SetUp();
        bus("--cameras 1 --model T0 --pace off");
        open(0, &h);
    }
    void TearDown() override { qvoro_dev_close(&h); }
    bool start() { return qvoro_ll_cap_start(h.ll, 0, Recorder::cb, &rec); }
};

} // namespace

TEST_F(StreamTest, DataFlowsAndStopDrainsSixteenCancels) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec.wait(QVORO_LL_EVT_DATA, 40, 5s));
    qvsim_counters_t c{};
    qvsim_get_counters(0, &c);
    EXPECT_EQ(c.captures_started, 1u);

    // A silent camera keeps all sixteen transfers waiting.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_SILENT, 1, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    rec.clear();
    LogCapture log;
    ASSERT_TRUE(qvoro_ll_cap_stop(h.ll));
    EXPECT_EQ(rec.count(QVORO_ERR_CAP_CANCEL), 16u); // all back when stop returns
    EXPECT_EQ(log.count("] cancel: status="), 16u); // one line per transfer
    qvsim_get_counters(0, &c);
    EXPECT_EQ(c.captures_stopped, 1u);

    // Nothing is submitted any more, even once the camera talks again.
    qvsim_fault(0, QVSIM_FAULT_SILENT, 0, nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.total(), 16u);
}

// The capture callback runs on the device's event thread and nowhere else:
// once that thread's loop has ended, a command waiting for its reply does
// not run the ring's completions on the caller's thread.
TEST_F(StreamTest, CaptureCallbackRunsOnTheEventThreadOnly) {
    qv::usb::Priv *p = qv::usb::priv_of(h.ll);
    while (!p->loop_running.load())
        std::this_thread::sleep_for(1ms);
    const std::set<std::thread::id> event_thread{p->thread.get_id()};
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec.wait(QVORO_LL_EVT_DATA, 4, 5s));
    {
        LogCapture log;
        ASSERT_EQ(qvsim_fail_event_handling(1), 0);
        for (int i = 0; i < 200 && !log.contains("[_ll_event_loop] Exit ll event loop...\n"); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(log.contains("[_ll_event_loop] Exit ll event loop...\n"));
    }
    EXPECT_FALSE(qvoro_ll_cap_stop(h.ll)); // nothing completes any more
    std::lock_guard<std::mutex> g(rec.mu);
    EXPECT_EQ(rec.threads, event_thread);
}

TEST_F(StreamTest, StallsClearTheHaltAndResubmitUntilAbort) {
    qvsim_counters_t before{}, after{};
    qvsim_get_counters(0, &before);
    rec.abort_after_errors = 20;
    LogCapture log;
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec.wait(QVORO_LL_EVT_DATA, 4, 5s));
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_STALL, 1000, nullptr), 0);
    ASSERT_TRUE(rec.wait(QVORO_ERR_CAP_STALL, 20, 5s));
    std::this_thread::sleep_for(300ms);
    size_t stalls = rec.count(QVORO_ERR_CAP_STALL);
    // After the abort only transfers already in flight come back.
    EXPECT_LE(stalls, 20u + 16u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.count(QVORO_ERR_CAP_STALL), stalls);
    qvsim_get_counters(0, &after);
    EXPECT_GE(after.clear_halts - before.clear_halts, stalls); // one per stall (+ start)
    EXPECT_TRUE(log.contains("[on_usb_trans_event] trans["));
    EXPECT_TRUE(log.contains("] stall (last_tx="));
    qvsim_fault(0, QVSIM_FAULT_NONE, 0, nullptr);
    qvoro_ll_cap_stop(h.ll);
}

TEST_F(StreamTest, StartNotAcknowledgedCancelsTheRing) {
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_SILENT, 1, nullptr), 0);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_FAIL, 1, "not now"), 0);
    LogCapture log;
    EXPECT_FALSE(start());
    EXPECT_TRUE(log.contains("[usb_ll_cap_start] qvoro_ll_cap_start failed\n"));
    EXPECT_TRUE(rec.wait(QVORO_ERR_CAP_CANCEL, 16, 3s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.total(), 16u);
}

// Memory that runs out at capture start fails the start and nothing else.
TEST_F(StreamTest, RingThatCannotBeAllocatedFailsTheStartBeforeTheCamera) {
    qvsim_cmd_log_clear(0);
    LogCapture log;
    qv::mem::fail_next(1);
    EXPECT_FALSE(start());
    EXPECT_TRUE(log.contains("[_usb_ll_dev_priv_alloc] malloc failed!\n"));
    EXPECT_EQ(count(0, 0xC2, false, 4), 0u); // no start command went out
    EXPECT_EQ(qv::usb::priv_of(h.ll)->in_flight.load(), 0);
    EXPECT_EQ(qv::usb::priv_of(h.ll)->buf[0], nullptr);
    EXPECT_EQ(rec.total(), 0u);

    ASSERT_TRUE(start());
    EXPECT_TRUE(rec.wait(QVORO_LL_EVT_DATA, 4, 5s));
    EXPECT_TRUE(qvoro_ll_cap_stop(h.ll));
}

// Wherever in the start it strikes, the device stays ready for the next one.
TEST_F(StreamTest, CaptureStartOutOfMemoryLeavesTheDeviceReadyToCapture) {
    qv::mem::fail_next(1);
    EXPECT_FALSE(qvoro_cap_start(&h));
    EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
    ASSERT_TRUE(qvoro_cap_start(&h));
    EXPECT_EQ(qvoro_cap_get_frames(&h, 2, nullptr, 0, nullptr), 2);
    EXPECT_TRUE(qvoro_cap_stop(&h));
}

// A capture started while transfers of the one before are still on their
// way back (a refused start, or a stop whose wait for them ran out) streams:
// their late cancellations belong to no capture.
TEST_F(StreamTest, CaptureStartedWhileTheLastOnesTransfersComeBackStreams) {
    for (bool refused_start : {true, false}) {
        SCOPED_TRACE(refused_start ? "after a refused start" : "after a stop that gave up waiting");
        ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_HOLD_BULK, 1, nullptr), 0);
        if (refused_start) {
            // The start reads two parameters first, then the camera refuses.
            ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_FAIL, 2, "not now"), 0);
            ASSERT_FALSE(qvoro_cap_start(&h));
        } else {
            ASSERT_TRUE(qvoro_cap_start(&h));
            ASSERT_TRUE(qvoro_cap_stop(&h));
        }
        // The camera lets go of them while the next start waits for them.
        std::thread release([] {
            std::this_thread::sleep_for(300ms);
            qvsim_fault(0, QVSIM_FAULT_HOLD_BULK, 0, nullptr);
        });
        const bool started = qvoro_cap_start(&h);
        release.join();
        ASSERT_TRUE(started);
        EXPECT_TRUE(qvoro_cap_is_ongoing(&h));
        EXPECT_EQ(qvoro_cap_get_frames(&h, 3, nullptr, 0, nullptr), 3);
        EXPECT_FALSE(qvoro_cap_wait(&h, 50));
        EXPECT_TRUE(qvoro_cap_stop(&h));
    }
}

TEST_F(StreamTest, SilentCameraTimesOutEveryTransferAndResumes) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec.wait(QVORO_LL_EVT_DATA, 4, 5s));
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_SILENT, 1, nullptr), 0);
    ASSERT_TRUE(rec.wait(QVORO_ERR_CAP_TIMEOUT, 16, 9s)); // 6 s per transfer
    // Every timed-out transfer went back out: data flows again.
    qvsim_fault(0, QVSIM_FAULT_SILENT, 0, nullptr);
    size_t data = rec.count(QVORO_LL_EVT_DATA);
    EXPECT_TRUE(rec.wait(QVORO_LL_EVT_DATA, data + 16, 5s));
    EXPECT_TRUE(qvoro_ll_cap_stop(h.ll));
}

TEST_F(StreamTest, VanishedCameraReportsErrorsAndCommandsFail) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec.wait(QVORO_LL_EVT_DATA, 4, 5s));
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_NO_REENUM, 1, nullptr), 0);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_UNPLUG, 0, nullptr), 0);
    EXPECT_TRUE(rec.wait(QVORO_ERR_CAP_UNKNOWN, 1, 5s)) << rec.summary();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(qvoro_ll_cap_stop(h.ll));
    uint8_t b[4] = {};
    LogCapture log;
    EXPECT_LT(qvoro_ll_tx_data(h.ll, b, 4), 0);
    EXPECT_TRUE(log.contains("[usb_ll_tx_data] trans[0] issue failed\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(StreamTest, BulkOutReachesTheCamera) {
    std::vector<uint8_t> block(5000, 0x3C);
    qvsim_counters_t before{}, after{};
    qvsim_get_counters(0, &before);
    EXPECT_EQ(qvoro_ll_tx_data(h.ll, block.data(), static_cast<uint32_t>(block.size())), 5000);
    qvsim_get_counters(0, &after);
    EXPECT_EQ(after.bytes_received - before.bytes_received, 5000u);
}

// A bulk-out transfer the camera keeps, even through its cancellation,
// reads no caller memory after the call returned: the caller's page is gone
// by the time the camera takes the data.
TEST_F(StreamTest, BulkOutKeptByTheCameraLeavesTheCallersMemoryAlone) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    memset(mem, 0x3C, page);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_HOLD_BULK, 1, nullptr), 0);
    {
        LogCapture log;
        EXPECT_EQ(qvoro_ll_tx_data(h.ll, static_cast<uint8_t *>(mem), 4000), -7); // timed out
        EXPECT_TRUE(log.contains("[usb_ll_tx_data] trans[0] timeout\n"));
        EXPECT_FALSE(log.contains("control transfer timeout"));
    }
    munmap(mem, page);
    qvsim_counters_t before{}, after{};
    qvsim_get_counters(0, &before);
    qvsim_fault(0, QVSIM_FAULT_HOLD_BULK, 0, nullptr);
    // The late completion comes (and cleans up) on the event thread.
    for (int i = 0; i < 100 && after.bytes_received < before.bytes_received + 4000; ++i) {
        std::this_thread::sleep_for(10ms);
        qvsim_get_counters(0, &after);
    }
    EXPECT_EQ(after.bytes_received - before.bytes_received, 4000u);
}

TEST_F(StreamTest, ConnectionResetReopensWithANewEventThread) {
    // The first event thread must have announced itself before we listen.
    while (!qv::usb::priv_of(h.ll)->loop_running.load())
        std::this_thread::sleep_for(1ms);
    LogCapture log;
    ASSERT_TRUE(qvoro_dev_reset(&h, 3));
    EXPECT_NE(h.ll->desc.priv, nullptr);
    EXPECT_EQ(log.count("[_usb_ll_evt_thread] exit\n"), 1u);
    // The new thread announces itself on its own time.
    for (int i = 0; i < 100 && !log.contains("[_usb_ll_evt_thread] enter\n"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.count("[_usb_ll_evt_thread] enter\n"), 1u);
    EXPECT_TRUE(log.contains("[usb_ll_dev_reset] Reset usb if end. \n"));
    qvsim_counters_t c{};
    qvsim_get_counters(0, &c);
    EXPECT_GE(c.resets, 1u);
    // The re-opened device streams.
    ASSERT_TRUE(start());
    EXPECT_TRUE(rec.wait(QVORO_LL_EVT_DATA, 4, 5s));
    EXPECT_TRUE(qvoro_ll_cap_stop(h.ll));

    // Other targets go to the camera and are acknowledged.
    qvsim_cmd_log_clear(0);
    EXPECT_TRUE(qvoro_dev_reset(&h, 5));
    EXPECT_EQ(count(0, 0xC0, false, 0), 1u);
}

TEST_F(StreamTest, ResetOfACameraThatStaysAwayReportsFailure) {
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_NO_REENUM, 1, nullptr), 0);
    LogCapture log;
    EXPECT_FALSE(qvoro_dev_reset(&h, 3));
    EXPECT_TRUE(log.contains("[usb_ll_dev_reset] reopen device failed!\n"));
    qvoro_param_item_t it{QVORO_PARAM_FRAME_RATE, 0, {}};
    EXPECT_FALSE(qvoro_param_batch_get(&h, &it, 1));
}

TEST_F(EmuTest, CloseWaitsForACommandInProgress) {
    qvoro_dev_t h;
    open(0, &h);
    // A camera busy for a long while keeps the command polling its status.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_BUSY, 3000, nullptr), 0);
    std::atomic<bool> call_done{false};
    qvoro_param_item_t fps{QVORO_PARAM_FRAME_RATE, 4, {12}};
    std::thread caller([&] {
        EXPECT_TRUE(qvoro_param_batch_set(&h, &fps, 1));
        call_done = true;
    });
    while (count(0, 0xB0, true) < 10)
        std::this_thread::sleep_for(1ms);
    qvoro_dev_close(&h);
    EXPECT_TRUE(call_done.load()); // close came back only after the call
    caller.join();
    EXPECT_EQ(h.ll, nullptr);
}

TEST_F(StreamTest, CallsDuringAConnectionResetFailOrSucceedButNeverCrash) {
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0};
    std::thread other([&] {
        qvoro_param_item_t it{QVORO_PARAM_FRAME_RATE, 0, {}};
        while (!stop) {
            (qvoro_param_batch_get(&h, &it, 1) ? ok : failed)++;
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(qvoro_dev_reset(&h, 3));
    stop = true;
    other.join();
    // While the camera was away (at least 200 ms) the calls were refused
    // rather than held until it came back.
    EXPECT_GT(failed.load(), 0);
    qvoro_param_item_t it{QVORO_PARAM_FRAME_RATE, 0, {}};
    EXPECT_TRUE(qvoro_param_batch_get(&h, &it, 1));
}
