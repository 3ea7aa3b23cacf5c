// Captures from an emulated TI camera through the public API, with a
// transport wrapper that can turn the camera's next transfers into chosen
// transfer events (a camera that times out, stalls or fails on demand).
#pragma once

#include "core/device.h"
#include "qvoro.h"
#include "qvoro_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qvtest {

constexpr uint32_t kTiFrame = 320 * 240 * 4;

// Replaces transfer events of the device it is installed on.
class EventInjector {
public:
    // Binds the device's transport to a wrapper of it (device open).
    void install(qvoro_dev_t *dev);
    // The next n transfers reach the capture engine as `event` (length 0).
    void replace_next(int32_t event, int n);
    int left() const { return left_.load(); }

private:
    static bool cap_start(qvoro_lldev_t *ll, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user);
    static void relay(qvoro_lldev_t *ll, int32_t event, uint8_t *data, int32_t len, void *user);
    qvoro_ll_ops_t ops_{};
    const qvoro_ll_ops_t *real_ = nullptr;
    std::atomic<int32_t> event_{0};
    std::atomic<int> left_{0};
    std::atomic<qvoro_ll_cap_cb_t> cb_{nullptr};
    std::atomic<void *> user_{nullptr};
};

// What the callbacks saw, from any thread.
struct Seen {
    std::mutex mu;
    std::vector<uint16_t> frame_idx;
    std::vector<const uint8_t *> data;
    std::vector<uint32_t> sizes;
    std::vector<std::pair<int32_t, int32_t>> errors;
    std::atomic<bool> error_result{true};

    size_t frames() {
        std::lock_guard<std::mutex> g(mu);
        return frame_idx.size();
    }
    std::vector<std::pair<int32_t, int32_t>> errs() {
        std::lock_guard<std::mutex> g(mu);
        return errors;
    }
};

struct CaptureTest : ::testing::Test {
    EventInjector inject; // outlives the device it may be installed on
    qvoro_dev_t h{};
    static Seen *seen;

    // A fresh bus with one camera; options add to "--model T0".
    void open_camera(const char *options = "--fps 100");
    void SetUp() override;
    void TearDown() override;

    // Callbacks recording into `seen`.
    static void on_frame(qvoro_dev_t *, qvoro_frame_t *f);
    static bool on_error(qvoro_dev_t *, int32_t err, int32_t data);
    void use_callbacks();
};

} // namespace qvtest
