// The capture engine: the transport's event handler (parsing and signalling
// on the transport thread), start and stop, and the delivery step that hands
// ready frames to the application on its own threads.
#include "core/capture.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/log.h"
#include "core/params.h"
#include "stream/parser.h"
#include "stream/stream.h"
#include "transport/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

static_assert(sizeof(qvoro_frame_info_t) == 32 && offsetof(qvoro_frame_info_t, timestamp) == 24);
static_assert(offsetof(qvoro_frame_t, data) == 32);
static_assert(offsetof(qvoro_cap_req_t, buf) == 8 && offsetof(qvoro_cap_req_t, info) == 24);

constexpr int32_t kMaxTimeouts = 32;   // the 33rd timeout stops the capture
constexpr int32_t kMaxStalls = 16;     // so does the 17th stall in a row

void signal_one(qv::dev::Device *ll) {
    std::lock_guard<std::mutex> g(ll->mutex);
    ll->cond.notify_one();
}

// A change of the capture's state concerns every waiter, not just one.
void signal_all(qv::dev::Device *ll) {
    std::lock_guard<std::mutex> g(ll->mutex);
    ll->cond.notify_all();
}

// An error for the error callback; a discard report never hides an error
// that stopped the capture, nor a failed recording (reported once, while
// discard counts are reported again with the next discard).
void set_error(qv::dev::Device *ll, int32_t code, int32_t data) {
    const int32_t pending = ll->err.load();
    if (code > 0 && (pending < 0 || (pending == QVORO_ERR_CAP_RECORD && code != pending)))
        return;
    ll->err_data.store(data);
    ll->err.store(code);
}

// Transport gives up: keep the reason for the error callback, stop, abort.
// The reason comes first: a retrieval that sees the stop finds it.
void give_up(qv::dev::Device *ll, int32_t code) {
    set_error(ll, code, 0);
    ll->stop.store(1);
    qv::ll::cap_abort(ll);
}

qvoro_on_frame_ready_t frame_cb(qv::dev::Device *ll) {
    return std::atomic_ref(ll->cap_cfg.on_frame_ready).load();
}

qvoro_on_error_t error_cb(qv::dev::Device *ll) {
    return std::atomic_ref(ll->cap_cfg.on_error).load();
}

// Elapsed milliseconds and thousandths between two wall-clock readings.
void elapsed(const qv_timeval_t &a, const qv_timeval_t &b, int *ms, unsigned *frac) {
    int64_t us = (int64_t(b.sec) - a.sec) * 1000000 + (b.usec - a.usec);
    if (us < 0)
        us = 0;
    *ms = static_cast<int>(us / 1000);
    *frac = static_cast<unsigned>(us % 1000);
}

// Runs the error callback for a pending error. False when delivery must end.
bool report_error(qvoro_dev_t *dev, int32_t *reported) {
    qv::dev::Device *ll = qv::dev::of(dev);
    qvoro_on_error_t cb = error_cb(ll);
    int32_t code = ll->err.load();
    if (cb && code != 0) {
        int32_t data = ll->err_data.load();
        QV_LOGN("_cap_handle_rdy_data", QV_LOG_TRC, "[%s] error cb invoke: %s\n",
                qv::error_name(code));
        if (code < 0 && reported)
            *reported = code;
        bool go_on = cb(dev, code, data);
        // A newer error that arrived meanwhile waits for the next step.
        ll->err.compare_exchange_strong(code, 0);
        if (!go_on) {
            QV_LOGN("_cap_handle_rdy_data", QV_LOG_DBG, "[%s] error cb return false to stop capture\n");
            ll->stop.store(1);
            ll->force_stop.store(1);
            QV_LOGN("_cap_handle_rdy_data", QV_LOG_TRC, "[%s] error callback force cap to stop\n");
            signal_all(ll);
            return false;
        }
    }
    if (ll->force_stop.load()) {
        QV_LOGN("_cap_handle_rdy_data", QV_LOG_TRC, "[%s] error callback force cap to stop\n");
        return false;
    }
    return true;
}

uint32_t ready_frames(qv::dev::Device *ll) {
    qv_stream_state_t st;
    qv::stream::get_state(ll->stream, &st);
    return st.frames_ready;
}

qvoro_cap_req_t *wanting_request(qv::dev::Device *ll) {
    for (qvoro_cap_req_t *r : ll->reqs)
        if (r->remaining > 0)
            return r;
    return nullptr;
}

} // namespace

namespace qv::cap {

void on_capture_event(qvoro_lldev_t *lldev, int32_t event, uint8_t *data, int32_t len, void *) {
    qv::dev::Device *ll = qv::dev::of(lldev);
    switch (event) {
    case QVORO_LL_EVT_DATA:
        ll->stalls.store(0);
        if (qv::stream::feed_input(ll->stream, data, len))
            signal_one(ll);
        break;
    case QVORO_ERR_CAP_CANCEL:
        ll->stop.store(1);
        qv::ll::cap_abort(ll);
        break;
    case QVORO_ERR_CAP_TIMEOUT:
        if (ll->timeouts.fetch_add(1) + 1 > kMaxTimeouts && !ll->stop.load()) {
            QV_LOG(QV_LOG_WRN, "[%s] trans timeout -> stop\n");
            give_up(ll, QVORO_ERR_CAP_TIMEOUT);
        }
        break;
    case QVORO_ERR_CAP_STALL:
        if (ll->stalls.fetch_add(1) + 1 > kMaxStalls && !ll->stop.load()) {
            QV_LOG(QV_LOG_WRN, "[%s] trans stall -> stop\n");
            give_up(ll, QVORO_ERR_CAP_STALL);
        }
        break;
    default:
        // End of a recording, a transfer error: the capture is over. Waiters
        // must hear of it too, or they would sleep to their deadline.
        set_error(ll, event, 0);
        if (!ll->stop.exchange(1))
            qv::ll::cap_abort(ll);
        signal_all(ll);
        return;
    }
    qv_stream_state_t st;
    qv::stream::get_state(ll->stream, &st);
    if (st.frames_discarded > ll->stream_snapshot.frames_discarded) {
        QV_LOG(QV_LOG_DBG, "[%s] trans discard %d frames\n",
               static_cast<int>(st.frames_discarded - ll->stream_snapshot.frames_discarded));
        ll->discarded_total.store(static_cast<int32_t>(st.frames_discarded));
        set_error(ll, QVORO_ERR_CAP_FRAME_DISCARD, static_cast<int32_t>(st.frames_discarded));
    }
    ll->stream_snapshot = st;
    if (event != QVORO_LL_EVT_DATA)
        signal_all(ll);
}

uint32_t deliver(qvoro_dev_t *dev, uint32_t max_frames, bool all, uint32_t epoch,
                 int32_t *reported) {
    qv::dev::Device *ll = qv::dev::of(dev);
    std::lock_guard<std::recursive_mutex> g(ll->deliver_mu);
    if (ll->stop_epoch.load() != epoch)
        return 0;
    // The end of a recording comes after its last frame: frames that
    // arrived before it are handed out first, the end once none is left.
    const bool frames_first = ll->err.load() == QVORO_ERR_CAP_EOF && ready_frames(ll) > 0;
    if (!frames_first && !report_error(dev, reported))
        return 0;
    if (max_frames == 0)
        return 0;

    qvoro_drv_t *drv = ll->drv;
    const qvoro_drv_ops_t *ops = drv ? drv->ops : nullptr;
    uint32_t count = 0;
    bool into_request = false;
    while (ll->stop_epoch.load() == epoch) {
        // The frame leaves the parser uncopied; it is freed after delivery.
        qv_stream_finfo_t sinfo{};
        std::unique_ptr<qv::stream::Node, void (*)(qv::stream::Node *)> node(
            qv::stream::take_ready(ll->stream, &sinfo), qv::stream::release);
        if (!node)
            break;
        if (!ops || !ops->frame_get_info || !ops->frame_get_info(drv, &ll->frame_info, &sinfo)) {
            QV_LOGN("_cap_handle_rdy_data", QV_LOG_ERR, "[%s]  driver frame_get_info failed!\n");
            memset(&ll->frame_info, 0, sizeof ll->frame_info);
        }
        qvoro_on_frame_ready_t on_frame = frame_cb(ll);
        uint8_t *data = node->data(); // what the driver and the callback see
        if (qvoro_cap_req_t *req = wanting_request(ll)) {
            // A frame that fits goes to the caller's buffer and is shown
            // there; one that does not is shown whole and the request gets
            // the part that fits. The driver reworks the request's frames
            // once, when the retrieval hands them out, never here.
            const bool fits = req->buf && req->buf_len >= sinfo.frlen;
            if (fits) {
                memcpy(req->buf, data, sinfo.frlen);
                data = req->buf;
            } else if (req->buf && req->buf_len > 0) {
                memcpy(req->buf, data, req->buf_len);
            }
            if (req->remaining == req->total && req->info)
                *req->info = ll->frame_info;
            if (fits) {
                req->buf += sinfo.frlen;
                req->buf_len -= sinfo.frlen;
            }
            std::atomic_ref(req->remaining).fetch_sub(1);
            into_request = true;
        }
        if (on_frame) {
            qvoro_frame_t frame{ll->frame_info, data};
            unsigned idx = ll->frame_info.frame_idx;
            QV_LOGN("_cap_handle_rdy_data", QV_LOG_TRC, "[%s] frdy cb invoke: %u,%u\n", idx, idx);
            qv_timeval_t t0{}, t1{};
            const bool timed = qv::log_enabled(QV_LOG_DBG);
            if (timed)
                qv::time_now(&t0);
            on_frame(dev, &frame);
            if (timed) {
                qv::time_now(&t1);
                int ms;
                unsigned frac;
                elapsed(t0, t1, &ms, &frac);
                QV_LOGN("_cap_handle_rdy_data", QV_LOG_DBG, "[%s] frdy cb (%u,%u) spends: %d.%03u ms\n",
                        idx, idx, ms, frac);
            }
        }
        ++count;
        if (!all && count >= max_frames)
            break;
    }
    if (frames_first && ready_frames(ll) == 0)
        report_error(dev, reported);
    qvoro_cap_req_t *req = wanting_request(ll);
    QV_LOGN("_cap_handle_rdy_data", QV_LOG_TRC, "[%s] handle %u ready frames (reqmax: %d, rem: %d)\n",
            count, static_cast<int>(max_frames),
            static_cast<int>(req ? req->remaining : max_frames));
    // A request may belong to a thread asleep on the condition.
    if (into_request)
        signal_all(ll);
    return count;
}

bool start_locked(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    if (ll->capturing.load() && stop_locked(dev))
        ll->capturing.store(0);

    qvoro_param_item_t items[2] = {{QVORO_PARAM_FRAME_RATE, 0, {}}, {QVORO_PARAM_MOD_FREQ, 0, {}}};
    if (qv::dev::param_get(dev, items, 2)) {
        ll->fps.store(static_cast<int32_t>(qv::bytes::get_le32(items[0].value)));
        uint32_t freq = qv::bytes::get_le32(items[1].value);
        if (freq != ll->mod_freq) {
            ll->mod_freq = freq;
            if (ll->drv && ll->drv->ops->event_freq_change)
                ll->drv->ops->event_freq_change(ll->drv, freq, 0);
        }
    }
    qv_stream_cfg_t scfg{};
    qv::stream::get_cfg(ll->stream, &scfg);
    if (scfg.max_frames <= 1) {
        QV_LOGE("qvoro_cap_start", QVORO_FAIL_STATE, "[%s]  capture buffer not set or size is not correct \n");
        return false;
    }

    QV_LOGN("_qvoro_cap_start", QV_LOG_TRC, "[%s] Enter ... \n");
    ll->force_stop.store(0);
    ll->err.store(0);
    ll->err_data.store(0);
    ll->timeouts.store(0);
    ll->stalls.store(0);
    ll->discarded_total.store(0);
    qv::stream::reset(ll->stream);
    // The parser counts from zero again, and so must the discard reports.
    qv::stream::get_state(ll->stream, &ll->stream_snapshot);
    if (qv::rec::active(dev))
        qv::rec::capture_stopped(dev);
    qv::rec::capture_started(dev);
    {
        std::lock_guard<std::mutex> g(ll->mutex);
        ll->stop.store(0);
    }

    QV_LOGN("_qvoro_cap_start", QV_LOG_DBG, "[%s] issue start cmd\n");
    bool ok = qv::ll::cap_start(ll, 0, on_capture_event, dev);
    if (ok) {
        ll->capturing.store(1);
    } else {
        // Nothing streams: the device is idle again.
        std::lock_guard<std::mutex> g(ll->mutex);
        ll->stop.store(1);
        ll->cond.notify_all();
    }
    if (!ok)
        qv::rec::capture_stopped(dev);
    return ok;
}

bool stop_locked(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    QV_LOGN("_qvoro_cap_stop", QV_LOG_TRC, "[%s] Enter\n");
    {
        std::lock_guard<std::mutex> g(ll->mutex);
        ll->stop.store(1);
        ll->stop_epoch.fetch_add(1);
    }
    bool ok = qv::ll::cap_stop(ll);
    {
        std::lock_guard<std::mutex> g(ll->mutex);
        ll->cond.notify_all();
    }
    ll->capturing.store(ok ? 0 : 1);
    qv::rec::capture_stopped(dev);
    QV_LOGN("_qvoro_cap_stop", QV_LOG_TRC, "[%s] Exit\n");
    return ok;
}

void wait_deliveries(qv::dev::Device *ll) {
    std::lock_guard<std::recursive_mutex> g(ll->deliver_mu);
}

void close_capture(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    {
        std::lock_guard<std::mutex> g(ll->ctl_mu);
        if (ll->capturing.load()) {
            if (!stop_locked(dev))
                QV_LOGN("qvoro_dev_close", QV_LOG_ERR, "[%s] stop capture failed!\n");
            ll->capturing.store(0);
        } else {
            std::lock_guard<std::mutex> lk(ll->mutex);
            ll->stop.store(1);
            ll->stop_epoch.fetch_add(1);
            ll->cond.notify_all();
        }
    }
    wait_deliveries(ll);
    if (qv::rec::active(dev))
        qv::rec::capture_stopped(dev);
}

void report(qv::dev::Device *ll, int32_t code, int32_t data) { set_error(ll, code, data); }

int32_t fps_or_default(qv::dev::Device *ll) {
    int32_t fps = ll->fps.load();
    if (fps <= 0) {
        fps = 20;
        ll->fps.store(fps);
    }
    return fps;
}

} // namespace qv::cap
