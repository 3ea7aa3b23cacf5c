/*
 * Runs each test against one emulated camera and records what the capture callbacks report. SetUp
 * creates the record, open_camera configures the simulator and opens the device, and use_callbacks
 * connects the two. An installed injector hands the transport its own relay at capture start, and
 * the relay passes events on to the engine's callback, replacing some of them.
 */
#include "capture_fixture.h"

#include <string>

namespace qvtest {

namespace {
EventInjector *g_injector = nullptr; // the one installed
} // namespace

// Needs an open device. The ops table is copied so that cap_start alone differs, and a capture
// already running keeps its callback until the next start.
void EventInjector::install(qvoro_dev_t *dev) {
    real_ = dev->ll->desc.ops;
    ops_ = *real_;
    ops_.cap_start = &EventInjector::cap_start;
    dev->ll->desc.ops = &ops_;
    g_injector = this;
}

void EventInjector::replace_next(int32_t event, int n) {
    // Stored before the count, so a relay that sees the new count also sees the new event.
    event_ = event;
    left_ = n;
}

bool EventInjector::cap_start(qvoro_lldev_t *ll, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user) {
    g_injector->cb_ = cb;
    g_injector->user_ = user;
    return g_injector->real_->cap_start(ll, arg, &EventInjector::relay, g_injector);
}

void EventInjector::relay(qvoro_lldev_t *ll, int32_t event, uint8_t *data, int32_t len, void *user) {
    auto *self = static_cast<EventInjector *>(user);
    int left = self->left_.load();
    // Only data events use up the count. A failed exchange reloads left, so two threads cannot
    // both take the last replacement.
    while (left > 0 && event == QVORO_LL_EVT_DATA) {
        if (self->left_.compare_exchange_weak(left, left - 1)) {
            self->cb_.load()(ll, self->event_.load(), data, 0, self->user_.load());
            return;
        }
    }
    self->cb_.load()(ll, event, data, len, self->user_.load());
}

Seen *CaptureTest::seen = nullptr;

void CaptureTest::SetUp() {
    if (!qv_log_default()->ready) {
        qv_log_init(nullptr, nullptr, "QV");
        qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
    }
    seen = new Seen;
}

void CaptureTest::TearDown() {
    // The callbacks use seen unchecked, so the device closes before it is deleted.
    qvoro_dev_close(&h);
    delete seen;
    seen = nullptr;
}

void CaptureTest::open_camera(const char *options) {
    std::string opts = std::string("--cameras 1 --model T0 ") + options;
    char err[256] = {};
    ASSERT_EQ(qvsim_configure(opts.c_str(), err, sizeof err), 0) << err;
    qvoro_dev_t list[2];
    ASSERT_EQ(qvoro_dev_list(list, 2), 1);
    h = list[0];
    ASSERT_EQ(qvoro_dev_open(&h), &h);
}

void CaptureTest::on_frame(qvoro_dev_t *, qvoro_frame_t *f) {
    std::lock_guard<std::mutex> g(seen->mu);
    seen->frame_idx.push_back(f->info.frame_idx);
    seen->data.push_back(f->data);
    seen->sizes.push_back(f->info.frame_size);
}

bool CaptureTest::on_error(qvoro_dev_t *, int32_t err, int32_t data) {
    std::lock_guard<std::mutex> g(seen->mu);
    seen->errors.emplace_back(err, data);
    return seen->error_result.load();
}

void CaptureTest::use_callbacks() {
    ASSERT_TRUE(qvoro_cap_set_callback_on_frame_ready(&h, on_frame));
    ASSERT_TRUE(qvoro_cap_set_callback_on_error(&h, on_error));
}

} // namespace qvtest
