// Frame retrieval on application threads: the retrieval core behind
// qvoro_cap_get_frames, _get_frame and _snapshot, and the callback pump of
// qvoro_cap_wait. Both run the capture engine's delivery step.
#include "core/capture.h"
#include "base/log.h"
#include "core/retrieval.h"
#include "stream/stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// A request published for the delivery step while a retrieval runs; other
// threads' delivery steps may fill it too.
class Published {
public:
    Published(qv::dev::Device *ll, qvoro_cap_req_t *req) : ll_(ll), req_(req) {
        std::lock_guard<std::recursive_mutex> g(ll_->deliver_mu);
        ll_->reqs.push_back(req_);
    }
    ~Published() { withdraw(); }
    Published(const Published &) = delete;
    Published &operator=(const Published &) = delete;
    void withdraw() {
        if (!req_)
            return;
        std::lock_guard<std::recursive_mutex> g(ll_->deliver_mu);
        std::erase(ll_->reqs, req_);
        req_ = nullptr;
    }

private:
    qv::dev::Device *ll_;
    qvoro_cap_req_t *req_;
};

uint32_t still_wanted(qvoro_cap_req_t &req) { return std::atomic_ref(req.remaining).load(); }

bool stopped_since(qv::dev::Device *ll, uint32_t epoch) {
    return ll->stop.load() || ll->stop_epoch.load() != epoch;
}

uint32_t frames_ready(qv::dev::Device *ll) {
    qv_stream_state_t st;
    qv::stream::get_state(ll->stream, &st);
    return st.frames_ready;
}

// Delivers until the request is served, the capture stops or the deadline
// passes; `reported` receives a stop code the error callback was given.
void wait_for_frames(qvoro_dev_t *dev, qvoro_cap_req_t &req, Clock::time_point deadline,
                     uint32_t epoch, int32_t *reported) {
    qv::dev::Device *ll = qv::dev::of(dev);
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(ll->mutex);
            if (stopped_since(ll, epoch) || still_wanted(req) == 0)
                return;
            bool timed_out = Clock::now() >= deadline;
            if (!timed_out && frames_ready(ll) == 0)
                timed_out = ll->cond.wait_until(lk, deadline) == std::cv_status::timeout;
            if (timed_out) {
                QV_LOGN("_qvoro_cap_get_frames", QV_LOG_INF, "[%s]  timeout ... (%s)\n",
                        strerror(ETIMEDOUT));
                return;
            }
        }
        qv::cap::deliver(dev, still_wanted(req), false, epoch, reported);
    }
}

} // namespace

namespace qv::cap {

int32_t get_frames(qvoro_dev_t *dev, uint32_t n, void *buf, uint32_t buf_len,
                   qvoro_frame_info_t *info_out, uint32_t timeout_ms, bool all, uint32_t epoch) {
    qv::dev::Device *ll = qv::dev::of(dev);
    if (n < 1) {
        QV_LOGN("_qvoro_cap_get_frames", QV_LOG_DBG, "[%s] Wrong params\n");
        return -1;
    }
    qvoro_drv_t *drv = ll->drv;
    const qvoro_drv_ops_t *ops = drv ? drv->ops : nullptr;
    auto *out = static_cast<uint8_t *>(buf);
    for (;;) {
        qvoro_frame_info_t local{};
        // The driver may serve the frames from its own cache.
        int32_t cached = 0;
        if (ops && ops->frame_raw_proc && ops->need_data) {
            do
                cached = ops->need_data(drv, out, buf_len, static_cast<int32_t>(n), &local);
            while (cached == DRV_RET_CONSUMED);
            if (cached > 0) {
                if (info_out)
                    *info_out = local;
                return cached;
            }
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        QV_LOGN("_qvoro_cap_get_frames", QV_LOG_TRC, "[%s] frame_num = %d, timeout_msec=%d\n",
                static_cast<int>(n), static_cast<int>(std::min<uint32_t>(timeout_ms, INT_MAX)));
        qvoro_cap_req_t req{n, n, out, buf_len, &local};
        Published published(ll, &req);

        int32_t result;
        int32_t pending = ll->err.load();
        if (pending >= 0 && timeout_ms > 0 && !ll->stop.load()) {
            // An error that stopped the capture while this call waited is
            // its result too, as for a call that came after it, whether the
            // error callback took it meanwhile or it is still pending.
            int32_t reported = 0;
            wait_for_frames(dev, req, deadline, epoch, &reported);
            pending = reported < 0 ? reported : ll->err.load();
        }
        // Frames that arrived before the end of a recording come first.
        if (pending == QVORO_ERR_CAP_EOF && frames_ready(ll) > 0)
            pending = 0;
        if (pending < 0) {
            deliver(dev, still_wanted(req), all, epoch);
            result = pending;
        } else {
            if (ll->capturing.load()) {
                deliver(dev, still_wanted(req), all, epoch);
                const int32_t got = static_cast<int32_t>(n - still_wanted(req));
                result = cached < 0 ? cached : got;
                if (result > 0)
                    qv::rec::frames_delivered(dev, local, out, buf_len, static_cast<uint32_t>(got));
            } else {
                QV_LOGN("_qvoro_cap_get_frames", QV_LOG_TRC, "[%s] device is not capturing\n");
                deliver(dev, still_wanted(req), all, epoch);
                result = QVORO_ERR_CAP_WRONG_STATE;
            }
        }
        published.withdraw();

        const uint32_t delivered = n - req.remaining;
        if (delivered >= 1) {
            if (info_out)
                *info_out = local;
            // The driver reworks the batch when the caller's buffer holds it
            // whole; a batch it keeps for itself is fetched anew.
            if (out && ops && ops->frame_raw_proc &&
                uint64_t(delivered) * local.frame_size <= buf_len &&
                ops->frame_raw_proc(drv, out, static_cast<int32_t>(delivered), &local) ==
                    DRV_RET_CONSUMED)
                continue;
        }
        return result;
    }
}

bool wait(qvoro_dev_t *dev, uint32_t timeout_ms, uint32_t epoch) {
    qv::dev::Device *ll = qv::dev::of(dev);
    if (!ll->capturing.load()) {
        QV_LOGN("qvoro_cap_wait", QV_LOG_DBG, "[%s] device is not capturing\n");
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ll->err.load() >= 0) {
        {
            std::unique_lock<std::mutex> lk(ll->mutex);
            if (stopped_since(ll, epoch))
                break;
            // Frames already waiting are delivered at once; otherwise the
            // next signal (frames or a change of state) is awaited.
            bool timed_out = timeout_ms > 0 && Clock::now() >= deadline;
            if (!timed_out && frames_ready(ll) == 0) {
                if (timeout_ms == 0)
                    ll->cond.wait(lk);
                else
                    timed_out = ll->cond.wait_until(lk, deadline) == std::cv_status::timeout;
            }
            if (timed_out) {
                QV_LOGN("qvoro_cap_wait", QV_LOG_INF, "[%s]  timeout ...\n");
                return false;
            }
        }
        deliver(dev, INT32_MAX, false, epoch);
        if (stopped_since(ll, epoch))
            return true;
    }
    deliver(dev, INT32_MAX, false, epoch);
    return stopped_since(ll, epoch);
}

} // namespace qv::cap
