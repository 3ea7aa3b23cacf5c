// Capture across threads: several waiters, a slow callback, stop and close
// from other threads while retrievals wait. A watchdog ends the process
// should anything deadlock.
#include "capture_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qvtest::CaptureTest;
using Clock = std::chrono::steady_clock;

namespace {

class Watchdog {
public:
    explicit Watchdog(const char *what, std::chrono::seconds limit = 20s)
        : t_([this, what, limit] {
              std::unique_lock<std::mutex> lk(mu_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                  fprintf(stderr, "watchdog: %s did not finish: deadlock\n", what);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

std::atomic<bool> g_stopped{false}; // set once qvoro_cap_stop / close returned
std::atomic<int> g_late{0};         // frames delivered after that
std::atomic<int> g_frames{0};
std::atomic<int> g_stop_at{-1};     // the callback stops the capture at this frame

void slow_frame(qvoro_dev_t *dev, qvoro_frame_t *f) {
    if (g_stopped.load())
        ++g_late;
    if (f->info.frame_size != qvtest::kTiFrame || !f->data)
        ++g_late;
    std::this_thread::sleep_for(3ms);
    if (++g_frames == g_stop_at.load())
        qvoro_cap_stop(dev);
    if (g_stopped.load())
        ++g_late;
}

void other_frame(qvoro_dev_t *, qvoro_frame_t *) {
    if (g_stopped.load())
        ++g_late;
    ++g_frames;
}

struct CaptureThreads : CaptureTest {
    void SetUp() override {
        CaptureTest::SetUp();
        g_stopped = false;
        g_late = 0;
        g_frames = 0;
        g_stop_at = -1;
        open_camera("--fps 120");
        ASSERT_TRUE(qvoro_cap_set_callback_on_frame_ready(&h, slow_frame));
        ASSERT_TRUE(qvoro_cap_start(&h));
    }
    // A retrieval that would wait for hours unless the capture ends. It is
    // pending before anything delivers frames, so every frame delivered
    // until the capture ends is one of its frames too.
    std::future<int32_t> long_retrieval() {
        auto f = std::async(std::launch::async, [this] {
            return qvoro_cap_get_frames(&h, 100000, nullptr, 0, nullptr);
        });
        qv::dev::Device *ll = qv::dev::of(&h);
        for (auto end = Clock::now() + 5s; Clock::now() < end;) {
            {
                std::lock_guard<std::recursive_mutex> g(ll->deliver_mu);
                if (!ll->reqs.empty())
                    break;
            }
            std::this_thread::sleep_for(1ms);
        }
        return f;
    }
    // Woken by the end of the capture, it reports every frame it was given
    // or, when it found the capture already gone, the wrong state.
    static void expect_all_frames_or_wrong_state(int32_t r) {
        if (r != QVORO_ERR_CAP_WRONG_STATE) {
            EXPECT_EQ(r, g_frames.load());
        }
    }
};

} // namespace

TEST_F(CaptureThreads, SeveralWaitersAndARetrievalShareTheFramesUntilAStop) {
    Watchdog dog("stop with waiters");
    auto retrieval = long_retrieval();
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [this] { return qvoro_cap_wait(&h, 0); }));
    // Callbacks change while frames are delivered.
    for (int i = 0; i < 20; ++i) {
        qvoro_cap_set_callback_on_frame_ready(&h, i % 2 ? slow_frame : other_frame);
        std::this_thread::sleep_for(10ms);
    }
    qvoro_cap_set_callback_on_frame_ready(&h, slow_frame);
    for (auto end = Clock::now() + 10s; g_frames.load() < 20 && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(qvoro_cap_stop(&h));
    g_stopped = true;

    for (auto &w : waiters)
        EXPECT_TRUE(w.get());
    EXPECT_GE(g_frames.load(), 20);
    expect_all_frames_or_wrong_state(retrieval.get());
    EXPECT_EQ(g_late.load(), 0);
}

TEST_F(CaptureThreads, CloseWakesWaitingRetrievalsAndDeliversNothingAfter) {
    Watchdog dog("close with waiters");
    auto retrieval = long_retrieval();
    auto waiter = std::async(std::launch::async, [this] { return qvoro_cap_wait(&h, 0); });
    std::this_thread::sleep_for(150ms);
    auto t0 = Clock::now();
    qvoro_dev_close(&h);
    g_stopped = true;
    // Close woke them rather than waiting the 20 s it grants calls.
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(waiter.get());
    expect_all_frames_or_wrong_state(retrieval.get());
    EXPECT_EQ(g_late.load(), 0);
    EXPECT_EQ(qvoro_cap_get_frame(&h, nullptr, 0, nullptr), -1); // closed
}

TEST_F(CaptureThreads, AStopFromInsideTheFrameCallbackEndsTheWait) {
    Watchdog dog("stop inside the callback");
    g_stop_at = 5;
    auto waiter = std::async(std::launch::async, [this] { return qvoro_cap_wait(&h, 0); });
    EXPECT_TRUE(waiter.get());
    g_stopped = true;
    EXPECT_EQ(g_frames.load(), 5);
    EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
    EXPECT_EQ(g_late.load(), 0);
}
