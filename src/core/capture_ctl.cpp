// Capture control of an open device; see capture_ctl.h.
#include "core/capture_ctl.h"

#include "base/log.h"
#include "core/capture.h"
#include "core/retrieval.h"
#include "stream/stream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kPoll = 0; // a retrieval time-out of 0 takes what is ready

void *fn_ptr(auto fn) { return reinterpret_cast<void *>(fn); }

// A configuration change under the control lock, refused while capturing.
template <typename F>
bool while_idle(qvoro_dev_t *dev, void (*refused)(const char *), F change) {
    // The lock is held until the change has finished. A start, which takes the same lock, can't
    // begin a capture while the settings are half written.
    qv::dev::Device *ll = qv::dev::of(dev);
    std::lock_guard<std::mutex> g(ll->ctl_mu);
    if (ll->capturing.load()) {
        refused(nullptr);
        return false;
    }
    return change(ll);
}

// The configuration of an idle device (control lock held).
bool set_config(qv::dev::Device *ll, const qvoro_cap_cfg_t *cfg) {
    qvoro_cap_cfg_t &mine = ll->cap_cfg;
    // The name given back from qvoro_cap_config_get is already ours.
    char *name = mine.save_file_name;
    // A caller may read the configuration, alter a field and set it again; the name pointer then
    // equals ours and the string is kept as it is. Another pointer is duplicated first, and null
    // clears the name. This is the one step that can fail, so it comes before any field is
    // written: when it fails, the old configuration stays whole.
    if (cfg != &mine && cfg->save_file_name != name) {
        char *copy = nullptr;
        if (cfg->save_file_name && !(copy = strdup(cfg->save_file_name))) {
            QV_LOGE("qvoro_cap_config_set", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
            return false;
        }
        // Released only once the copy exists, since the new name may point into the old string.
        free(name);
        name = copy;
    }
    mine.frame_buffer = cfg->frame_buffer;
    mine.en_save_raw = cfg->en_save_raw;
    mine.en_save_dist = cfg->en_save_dist;
    mine.en_save_gray = cfg->en_save_gray;
    mine.save_file_name = name;
    // The callbacks are stored atomically because the two callback setters replace them without
    // the control lock, even during a capture.
    std::atomic_ref(mine.on_frame_ready).store(cfg->on_frame_ready);
    std::atomic_ref(mine.on_error).store(cfg->on_error);
    QV_LOGN("qvoro_cap_config_set", QV_LOG_DBG, "[%s] set callback : on_cap_frdy->%p, on_cap_err->%p\n",
            fn_ptr(cfg->on_frame_ready), fn_ptr(cfg->on_error));
    qv_stream_cfg_t scfg{cfg->frame_buffer};
    qv::stream::set_cfg(ll->stream, &scfg);
    QV_LOGN("qvoro_cap_config_set", QV_LOG_DBG, "[%s] set frame buffer: %d frames\n",
            static_cast<int>(cfg->frame_buffer));
    return true;
}

} // namespace

namespace qv::cap {

void config_refused(const char *) {
    QV_LOGN("qvoro_cap_config_set", QV_LOG_WRN,
            "[%s] Cannot set capture config when device is closed or capturing\n");
}

void buffer_refused(const char *) {
    QV_LOGE("qvoro_cap_set_buffer", QVORO_FAIL_STATE,
            "[%s]  Set frame buffer is not allowed when device is not open or is capturing\n");
}

bool config_set(qvoro_dev_t *dev, const qvoro_cap_cfg_t *cfg) {
    return while_idle(dev, config_refused, [&](qv::dev::Device *ll) { return set_config(ll, cfg); });
}

bool config_get(qvoro_dev_t *dev, qvoro_cap_cfg_t *cfg) {
    qv::dev::Device *ll = qv::dev::of(dev);
    std::lock_guard<std::mutex> g(ll->ctl_mu);
    qvoro_cap_cfg_t &mine = ll->cap_cfg;
    cfg->frame_buffer = mine.frame_buffer;
    cfg->on_frame_ready = std::atomic_ref(mine.on_frame_ready).load();
    cfg->on_error = std::atomic_ref(mine.on_error).load();
    cfg->en_save_raw = mine.en_save_raw;
    cfg->en_save_dist = mine.en_save_dist;
    cfg->en_save_gray = mine.en_save_gray;
    // This is the device's own string, not a copy. The caller must not free it, and it dangles
    // once a later configuration brings another name.
    cfg->save_file_name = mine.save_file_name;
    return true;
}

bool set_buffer(qvoro_dev_t *dev, uint32_t frames) {
    return while_idle(dev, buffer_refused, [&](qv::dev::Device *ll) {
        qv_stream_cfg_t scfg{frames};
        qv::stream::set_cfg(ll->stream, &scfg);
        QV_LOGN("qvoro_cap_set_buffer", QV_LOG_DBG, "[%s] set frame buffer: %d frames\n",
                static_cast<int>(frames));
        return true;
    });
}

bool set_on_frame_ready(qvoro_dev_t *dev, qvoro_on_frame_ready_t cb) {
    QV_LOGN("qvoro_cap_set_callback_on_frame_ready", QV_LOG_DBG, "[%s] set on_cap_frdy to %p\n",
            fn_ptr(cb));
    // Takes no control lock and has no idle check, so the callback can be swapped while a capture
    // runs.
    std::atomic_ref(qv::dev::of(dev)->cap_cfg.on_frame_ready).store(cb);
    return true;
}

bool set_on_error(qvoro_dev_t *dev, qvoro_on_error_t cb) {
    QV_LOGN("qvoro_cap_set_callback_on_error", QV_LOG_DBG, "[%s] set on_cap_err to %p\n",
            fn_ptr(cb));
    std::atomic_ref(qv::dev::of(dev)->cap_cfg.on_error).store(cb);
    return true;
}

bool start(qvoro_dev_t *dev) {
    std::lock_guard<std::mutex> g(qv::dev::of(dev)->ctl_mu);
    return start_locked(dev);
}

bool stop(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    bool ok = true;
    {
        // The lock covers only the stop itself. A callback running on another thread may call into
        // the capture API and need this lock, so waiting for its delivery step with the lock held
        // could deadlock. On an idle device the stop is skipped and the result is true, but the
        // wait still happens.
        std::lock_guard<std::mutex> g(ll->ctl_mu);
        if (ll->capturing.load())
            ok = stop_locked(dev);
    }
    wait_deliveries(ll);
    return ok;
}

bool is_ongoing(qvoro_dev_t *dev) {
    const qv::dev::Device *ll = qv::dev::of(dev);
    // A capture whose stop flag is already raised counts as ended, even while the capturing flag
    // is still set. No lock is taken, so the answer may be outdated once the caller sees it.
    return ll->capturing.load() && !ll->stop.load();
}

int32_t get_frames_wait(qvoro_dev_t *dev, uint32_t n, void *buf, uint32_t buf_len,
                        qvoro_frame_t *first) {
    qv::dev::Device *ll = qv::dev::of(dev);
    // Read before anything else, so that a stop made from here on keeps this call from delivering
    // frames.
    const uint32_t epoch = ll->stop_epoch.load();
    // Each frame gets its period plus 100 ms of slack. At 20 frames per second that is 150 ms, so
    // 10 frames wait up to 10 * 150 + 2000 = 3500 ms. The product is formed in 64 bits and capped,
    // because a large n would wrap a 32-bit time-out.
    const int64_t per_frame = 100 + 1000 / fps_or_default(ll);
    const int64_t timeout = std::min<int64_t>(int64_t(n) * per_frame + 2000, UINT32_MAX);
    qvoro_frame_t frame{};
    int32_t r = get_frames(dev, n, buf, buf_len, &frame.info, static_cast<uint32_t>(timeout), true,
                           epoch);
    // Written whatever the result; apart from the frame information, its fields are zero.
    if (first)
        *first = frame;
    return r;
}

int32_t get_frame_poll(qvoro_dev_t *dev, void *buf, uint32_t buf_len, qvoro_frame_info_t *info) {
    return get_frames(dev, 1, buf, buf_len, info, kPoll, false,
                      qv::dev::of(dev)->stop_epoch.load());
}

bool snapshot(qvoro_dev_t *dev, void *buf, uint32_t buf_len, qvoro_frame_t *frame) {
    qv::dev::Device *ll = qv::dev::of(dev);
    bool started = false;
    {
        // The check and the start share one lock, so of two snapshots on an idle device only one
        // starts the capture. A failed start doesn't end the call: the retrieval still runs and
        // its count decides the result.
        std::lock_guard<std::mutex> g(ll->ctl_mu);
        if (!ll->capturing.load())
            started = start_locked(dev);
    }
    const uint32_t timeout = 2100 + 1000 / fps_or_default(ll);
    qvoro_frame_t got{};
    // The epoch is read after the start, so an earlier stop does not count against this retrieval.
    int32_t r = get_frames(dev, 1, buf, buf_len, &got.info, timeout, true, ll->stop_epoch.load());
    if (frame)
        *frame = got;
    // Only the call that started the capture ends it; one that was already running goes on.
    if (started)
        stop(dev);
    return r > 0;
}

bool wait_frames(qvoro_dev_t *dev, uint32_t timeout_ms) {
    // The call stays counted while it sleeps: device close wakes it (the
    // capture stops) before it frees what the wait sleeps on.
    return wait(dev, timeout_ms, qv::dev::of(dev)->stop_epoch.load());
}

} // namespace qv::cap
