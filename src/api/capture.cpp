// Exported capture and retrieval calls.
#include "api/boundary.h"
#include "core/capture_ctl.h"

#include <climits>
#include <cstdint>

using qv::api::device_call;
using qv::api::no_line;

namespace {

// Divisor that turns a byte size into a frame count in qvoro_cap_set_frame_buffer; it plays no
// part in how frames are stored.
constexpr uint32_t kBytesPerBufferFrame = 307200;

// Ignores the name it is given and logs under a fixed one, so a refused qvoro_cap_get_frame and a
// refused qvoro_cap_get_frames leave the same line.
void get_frames_closed(const char *) {
    QV_LOGN("_qvoro_cap_get_frames", QV_LOG_DBG, "[%s] Wrong params\n");
}

} // namespace

extern "C" {

bool qvoro_cap_config_set(qvoro_dev_t *dev, const qvoro_cap_cfg_t *cfg) noexcept {
    // Returns before guard() runs, so a null dev or cfg logs nothing here and leaves the thread's
    // last error as it was. A closed handle goes on to device_call() and gets config_refused.
    if (!dev || !cfg)
        return false;
    return device_call(__func__, dev, false, [&] { return qv::cap::config_set(dev, cfg); },
                       qv::cap::config_refused);
}

bool qvoro_cap_config_get(qvoro_dev_t *dev, qvoro_cap_cfg_t *cfg) noexcept {
    return device_call(__func__, dev, false, [&] {
        if (!cfg) {
            // The name is spelled out because __func__ inside a lambda would give "operator()".
            qv::log_null_device("qvoro_cap_config_get");
            return false;
        }
        return qv::cap::config_get(dev, cfg);
    });
}

bool qvoro_cap_set_buffer(qvoro_dev_t *dev, uint32_t frames) noexcept {
    return device_call(__func__, dev, false, [&] { return qv::cap::set_buffer(dev, frames); },
                       qv::cap::buffer_refused);
}

bool qvoro_cap_set_frame_buffer(qvoro_dev_t *dev, void *buffer, uint32_t size) noexcept {
    (void)buffer; // the library keeps frames in its own ready list
    // Whole frames only, the remainder is dropped: a size of 1000000 gives 3, and a size below
    // 307200 passes 0 on to set_buffer.
    const uint32_t frames = size / kBytesPerBufferFrame;
    QV_LOG(QV_LOG_DBG, "[%s] frame buffer: %d frames\n", static_cast<int>(frames));
    return device_call(__func__, dev, false, [&] { return qv::cap::set_buffer(dev, frames); },
                       qv::cap::buffer_refused);
}

bool qvoro_cap_set_callback_on_frame_ready(qvoro_dev_t *dev, qvoro_on_frame_ready_t cb) noexcept {
    return device_call(__func__, dev, false, [&] { return qv::cap::set_on_frame_ready(dev, cb); });
}

bool qvoro_cap_set_callback_on_error(qvoro_dev_t *dev, qvoro_on_error_t cb) noexcept {
    return device_call(__func__, dev, false, [&] { return qv::cap::set_on_error(dev, cb); });
}

bool qvoro_cap_start(qvoro_dev_t *dev) noexcept {
    return device_call(__func__, dev, false, [&] {
        // dev->ll may be read only here in the body, after device_call() has accepted the handle.
        if (!dev->ll->desc.priv) {
            qv::log_null_device("qvoro_cap_start");
            return false;
        }
        return qv::cap::start(dev);
    });
}

bool qvoro_cap_stop(qvoro_dev_t *dev) noexcept {
    // Logged ahead of the handle check, so the line also appears for a null or closed handle.
    QV_LOG(QV_LOG_DBG, "[%s] Enter\n");
    return device_call(__func__, dev, false, [&] { return qv::cap::stop(dev); });
}

bool qvoro_cap_is_ongoing(qvoro_dev_t *dev) noexcept {
    // no_line keeps a refused handle quiet. The false it returns looks the same as "not
    // capturing".
    return device_call(__func__, dev, false, [&] { return qv::cap::is_ongoing(dev); }, no_line);
}

int32_t qvoro_cap_get_frames(qvoro_dev_t *dev, uint32_t n, void *buf, uint32_t buf_len,
                             qvoro_frame_t *first) noexcept {
    // The API counter is held for as long as the body runs, and device close waits for it, so a
    // call still inside get_frames_wait holds up a close on another thread.
    return device_call(__func__, dev, int32_t{-1},
                       [&] { return qv::cap::get_frames_wait(dev, n, buf, buf_len, first); },
                       get_frames_closed);
}

int32_t qvoro_cap_get_frame(qvoro_dev_t *dev, void *buf, uint32_t buf_len,
                            qvoro_frame_info_t *info) noexcept {
    return device_call(__func__, dev, int32_t{-1},
                       [&] { return qv::cap::get_frame_poll(dev, buf, buf_len, info); },
                       get_frames_closed);
}

bool qvoro_cap_snapshot(qvoro_dev_t *dev, void *buf, uint32_t buf_len,
                        qvoro_frame_t *frame) noexcept {
    return device_call(__func__, dev, false,
                       [&] { return qv::cap::snapshot(dev, buf, buf_len, frame); },
                       [](const char *fn) { QV_LOGE(fn, QVORO_FAIL_ARG, "[%s] wrong parameters\n"); });
}

bool qvoro_cap_wait(qvoro_dev_t *dev, uint32_t timeout_ms) noexcept {
    // The cast is for %d only: 4294967295 prints as -1, while wait_frames gets the full unsigned
    // value.
    QV_LOG(QV_LOG_DBG, "[%s] timeout_msec=%d\n", static_cast<int>(timeout_ms));
    return device_call(__func__, dev, false, [&] { return qv::cap::wait_frames(dev, timeout_ms); },
                       [](const char *fn) { QV_LOGN(fn, QV_LOG_DBG, "[%s] Wrong params\n"); });
}

int32_t qvoro_replay_frame_count(qvoro_dev_t *dev) noexcept {
    return device_call(__func__, dev, int32_t{-1}, [&] {
        const int64_t n = qv::cap::replay_frame_count(dev);
        // Clamps instead of letting the cast wrap: 3000000000 frames come back as 2147483647. -1
        // is the value for a refused handle or an exception.
        return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    });
}

bool qvoro_replay_seek(qvoro_dev_t *dev, uint32_t index) noexcept {
    return device_call(__func__, dev, false, [&] { return qv::cap::replay_seek(dev, index); });
}

} // extern "C"
