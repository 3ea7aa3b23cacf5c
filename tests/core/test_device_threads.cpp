// Device close against calls in progress on other threads.
#include "qvoro.h"
#include "scripted_transport.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

// Holds one batch read inside the scripted transport, closes the device from another thread and
// checks that the close waits for the read. Two promises set the order: entered tells the test
// that the read has reached the get, release lets it finish. Until then closed must stay false and
// the close count 0.
TEST(DeviceCloseThreads, WaitsForACallInProgressBeforeClosingTheTransport) {
    qvtest::ScriptedTransport usb(0);
    qvtest::Script &cam = usb.script();
    cam.identity("QV-T0-1");
    qvoro_dev_t h{};
    ASSERT_NE(qvoro_dev_open(&h), nullptr);

    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    cam.during_get = [&] {
        // The exchange makes just the first get wait; entered can be set once, and a second
        // set_value would throw.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    qvoro_param_item_t it{QVORO_PARAM_INFO_VENDOR, 0, {}};
    auto call = std::async(std::launch::async, [&] { return qvoro_param_batch_get(&h, &it, 1); });
    entered.get_future().wait();

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        qvoro_dev_close(&h);
        closed = true;
    });
    // Gives a close that did not wait enough time to show itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(cam.closes.load(), 0); // the call still has its transport

    release.set_value();
    EXPECT_TRUE(call.get());
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(cam.closes.load(), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(it.value), "qvoro");

    // Once closed, calls fail instead of reaching the transport.
    qvtest::LogCapture log;
    EXPECT_FALSE(qvoro_param_batch_get(&h, &it, 1));
    EXPECT_TRUE(log.contains("Device handler Is NULL!"));
}
