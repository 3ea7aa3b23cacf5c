// The exported capture and retrieval calls: each checks the handle, runs
// inside the device's API counter and keeps exceptions inside the library.
#include "core/capture.h"
#include "base/log.h"
#include "core/retrieval.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Lets an application configure, start, stop and read a capture through a device handle. Each call
// holds an ApiCall for its whole run and touches the low-level device only once that reports ok.
// Configuration, start and stop are serialised by ctl_mu, while the callbacks are swapped
// atomically because the delivery step reads them without that lock. The retrieval calls pass on
// the stop_epoch they read, which a stop advances, so a wait begun before a stop is not served by
// a later capture.
constexpr uint32_t kBytesPerBufferFrame = 307200;

// Function pointers do not convert to void * by themselves, and %p needs a void *.
void *fn_ptr(auto fn) { return reinterpret_cast<void *>(fn); }

bool set_parser_frames(qvoro_lldev_t *ll, uint32_t frames) {
    qv_stream_cfg_t scfg{frames};
    qv_stream_set_cfg(ll->stream, &scfg);
    QV_LOGN("qvoro_cap_set_buffer", QV_LOG_DBG, "[%s] set frame buffer: %d frames\n",
            static_cast<int>(frames));
    return true;
}

bool set_buffer(qvoro_dev_t *dev, uint32_t frames) {
    qv::ApiCall call(dev);
    if (call.ok()) {
        std::lock_guard<std::mutex> g(dev->ll->ctl_mu);
        // Tested under ctl_mu, so no start can slip in between the check and the change of the
        // parser's setting.
        if (!dev->ll->capturing.load())
            return set_parser_frames(dev->ll, frames);
    }
    QV_LOGN("qvoro_cap_set_buffer", QV_LOG_ERR,
            "[%s]  Set frame buffer is not allowed when device is not open or is capturing\n");
    return false;
}

// Stops a capture from an API call: stop under the control lock, then wait
// for a delivery step in progress on another thread.
bool stop_capture(qvoro_dev_t *dev) {
    qvoro_lldev_t *ll = dev->ll;
    // Stays true when nothing is capturing, so stopping an idle device succeeds.
    bool ok = true;
    {
        std::lock_guard<std::mutex> g(ll->ctl_mu);
        if (ll->capturing.load())
            ok = qv::cap::stop_locked(dev);
    }
    // Runs after ctl_mu is released: a delivery step holds deliver_mu while it runs the callbacks,
    // and a callback that calls into here needs ctl_mu, so waiting with it held could deadlock.
    // deliver_mu is recursive, so a callback may itself stop the capture.
    qv::cap::wait_deliveries(ll);
    return ok;
}

} // namespace

extern "C" {

bool qvoro_cap_config_set(qvoro_dev_t *dev, const qvoro_cap_cfg_t *cfg) noexcept {
    if (!dev || !cfg)
        return false;
    qv::ApiCall call(dev);
    qvoro_lldev_t *ll = call.ok() ? dev->ll : nullptr;
    // Declared outside the if so that the lock, once taken, lasts to the end of the function.
    std::unique_lock<std::mutex> g;
    if (ll)
        g = std::unique_lock<std::mutex>(ll->ctl_mu);
    if (!ll || ll->capturing.load()) {
        QV_LOG(QV_LOG_WRN, "[%s] Cannot set capture config when device is closed or capturing\n");
        return false;
    }
    qvoro_cap_cfg_t &mine = ll->cap_cfg;
    // The name given back from qvoro_cap_config_get is already ours.
    char *name = mine.save_file_name;
    // The copy is made before any field changes, so a failed strdup leaves the old configuration
    // whole. When the caller passes our own pointer back, freeing it would leave the stored name
    // dangling, so it is kept as it is.
    if (cfg != &mine && cfg->save_file_name != name) {
        char *copy = nullptr;
        if (cfg->save_file_name && !(copy = strdup(cfg->save_file_name))) {
            QV_LOG(QV_LOG_ERR, "[%s] malloc failed\n");
            return false;
        }
        free(name);
        name = copy;
    }
    mine.frame_buffer = cfg->frame_buffer;
    mine.en_save_raw = cfg->en_save_raw;
    mine.en_save_dist = cfg->en_save_dist;
    mine.en_save_gray = cfg->en_save_gray;
    mine.save_file_name = name;
    std::atomic_ref(mine.on_frame_ready).store(cfg->on_frame_ready);
    std::atomic_ref(mine.on_error).store(cfg->on_error);
    QV_LOG(QV_LOG_DBG, "[%s] set callback : on_cap_frdy->%p, on_cap_err->%p\n",
           fn_ptr(cfg->on_frame_ready), fn_ptr(cfg->on_error));
    qv_stream_cfg_t scfg{cfg->frame_buffer};
    qv_stream_set_cfg(ll->stream, &scfg);
    QV_LOG(QV_LOG_DBG, "[%s] set frame buffer: %d frames\n", static_cast<int>(cfg->frame_buffer));
    return true;
}

bool qvoro_cap_config_get(qvoro_dev_t *dev, qvoro_cap_cfg_t *cfg) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok() || !cfg) {
        qv::log_null_device(__func__);
        return false;
    }
    qvoro_lldev_t *ll = dev->ll;
    std::lock_guard<std::mutex> g(ll->ctl_mu);
    qvoro_cap_cfg_t &mine = ll->cap_cfg;
    cfg->frame_buffer = mine.frame_buffer;
    cfg->on_frame_ready = std::atomic_ref(mine.on_frame_ready).load();
    cfg->on_error = std::atomic_ref(mine.on_error).load();
    cfg->en_save_raw = mine.en_save_raw;
    cfg->en_save_dist = mine.en_save_dist;
    cfg->en_save_gray = mine.en_save_gray;
    // The caller gets the library's own pointer, not a copy: it must not free it, and a later
    // qvoro_cap_config_set with another name ends its life.
    cfg->save_file_name = mine.save_file_name;
    return true;
}

bool qvoro_cap_set_buffer(qvoro_dev_t *dev, uint32_t frames) noexcept { return set_buffer(dev, frames); }

bool qvoro_cap_set_frame_buffer(qvoro_dev_t *dev, void *buffer, uint32_t size) noexcept {
    (void)buffer; // the library keeps frames in its own ready list
    // Rounds down: 921600 bytes give 3 frames, 307199 give 0. A capture does not start while the
    // stream's max_frames is 1 or less.
    const uint32_t frames = size / kBytesPerBufferFrame;
    QV_LOG(QV_LOG_DBG, "[%s] frame buffer: %d frames\n", static_cast<int>(frames));
    return set_buffer(dev, frames);
}

// Allowed during a capture: the delivery step loads the pointer afresh for each frame, so a change
// counts from the next load, though a call already under way still runs the old function.
bool qvoro_cap_set_callback_on_frame_ready(qvoro_dev_t *dev, qvoro_on_frame_ready_t cb) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok()) {
        qv::log_null_device(__func__);
        return false;
    }
    QV_LOG(QV_LOG_DBG, "[%s] set on_cap_frdy to %p\n", fn_ptr(cb));
    std::atomic_ref(dev->ll->cap_cfg.on_frame_ready).store(cb);
    return true;
}

bool qvoro_cap_set_callback_on_error(qvoro_dev_t *dev, qvoro_on_error_t cb) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok()) {
        qv::log_null_device(__func__);
        return false;
    }
    QV_LOG(QV_LOG_DBG, "[%s] set on_cap_err to %p\n", fn_ptr(cb));
    std::atomic_ref(dev->ll->cap_cfg.on_error).store(cb);
    return true;
}

bool qvoro_cap_start(qvoro_dev_t *dev) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok() || !dev->ll->desc.priv) {
        qv::log_null_device(__func__);
        return false;
    }
    // An exception leaving a noexcept function would end the process, so it is turned into a plain
    // failure here.
    try {
        std::lock_guard<std::mutex> g(dev->ll->ctl_mu);
        return qv::cap::start_locked(dev);
    } catch (...) {
        return false;
    }
}

bool qvoro_cap_stop(qvoro_dev_t *dev) noexcept {
    QV_LOG(QV_LOG_DBG, "[%s] Enter\n");
    qv::ApiCall call(dev);
    if (!call.ok()) {
        qv::log_null_device(__func__);
        return false;
    }
    try {
        return stop_capture(dev);
    } catch (...) {
        return false;
    }
}

bool qvoro_cap_is_ongoing(qvoro_dev_t *dev) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok())
        return false;
    // Both flags are needed: a transport that gives up or an error callback that returns false
    // sets stop at once, while capturing stays set until the capture is stopped properly. Until
    // then the configuration calls still refuse.
    return dev->ll->capturing.load() && !dev->ll->stop.load();
}

int32_t qvoro_cap_get_frames(qvoro_dev_t *dev, uint32_t n, void *buf, uint32_t buf_len,
                             qvoro_frame_t *first) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok()) {
        QV_LOGN("_qvoro_cap_get_frames", QV_LOG_DBG, "[%s] Wrong params\n");
        return -1;
    }
    try {
        qvoro_lldev_t *ll = dev->ll;
        const uint32_t epoch = ll->stop_epoch.load();
        // fps_or_default gives at least 1, so the division cannot fail. At 20 fps a frame is
        // allowed 100 + 50 = 150 ms, and 10 frames with the 2000 ms margin wait up to 3500 ms. The
        // sum is made in 64 bits and capped, since a large n would overflow 32.
        const int64_t per_frame = 100 + 1000 / qv::cap::fps_or_default(ll);
        const int64_t timeout = std::min<int64_t>(int64_t(n) * per_frame + 2000, UINT32_MAX);
        qvoro_frame_t frame{};
        int32_t r = qv::cap::get_frames(dev, n, buf, buf_len, &frame.info,
                                        static_cast<uint32_t>(timeout), true, epoch);
        // Written even when the retrieval fails. Only the info part is handed to get_frames, so
        // the data pointer is null here and the pixels are in buf.
        if (first)
            *first = frame;
        return r;
    } catch (...) {
        return -1;
    }
}

int32_t qvoro_cap_get_frame(qvoro_dev_t *dev, void *buf, uint32_t buf_len,
                            qvoro_frame_info_t *info) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok()) {
        QV_LOGN("_qvoro_cap_get_frames", QV_LOG_DBG, "[%s] Wrong params\n");
        return -1;
    }
    try {
        return qv::cap::get_frames(dev, 1, buf, buf_len, info, 0, false,
                                   dev->ll->stop_epoch.load());
    } catch (...) {
        return -1;
    }
}

bool qvoro_cap_snapshot(qvoro_dev_t *dev, void *buf, uint32_t buf_len, qvoro_frame_t *frame) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok()) {
        QV_LOG(QV_LOG_ERR, "[%s] wrong parameters\n");
        return false;
    }
    try {
        qvoro_lldev_t *ll = dev->ll;
        bool started = false;
        {
            std::lock_guard<std::mutex> g(ll->ctl_mu);
            // An idle device is started just for this picture, and started remembers it, so that a
            // capture the application was already running is left running afterwards.
            if (!ll->capturing.load())
                started = qv::cap::start_locked(dev);
        }
        // Computed after the start, which may have refreshed fps from the device. At 20 fps this
        // is 2150 ms, the same as qvoro_cap_get_frames allows for one frame.
        const uint32_t timeout = 2100 + 1000 / qv::cap::fps_or_default(ll);
        qvoro_frame_t got{};
        int32_t r = qv::cap::get_frames(dev, 1, buf, buf_len, &got.info, timeout, true,
                                        ll->stop_epoch.load());
        if (frame)
            *frame = got;
        if (started)
            stop_capture(dev);
        return r > 0;
    } catch (...) {
        return false;
    }
}

bool qvoro_cap_wait(qvoro_dev_t *dev, uint32_t timeout_ms) noexcept {
    QV_LOG(QV_LOG_DBG, "[%s] timeout_msec=%d\n", static_cast<int>(timeout_ms));
    qv::ApiCall call(dev);
    if (!call.ok()) {
        QV_LOG(QV_LOG_DBG, "[%s] Wrong params\n");
        return false;
    }
    try {
        // The call stays counted while it sleeps: device close wakes it (the
        // capture stops) before it frees what the wait sleeps on.
        return qv::cap::wait(dev, timeout_ms, dev->ll->stop_epoch.load());
    } catch (...) {
        return false;
    }
}

} // extern "C"
