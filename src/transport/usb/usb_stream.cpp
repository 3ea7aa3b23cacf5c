// The data side of the USB transport: the per-device event thread, the ring
// of bulk-in transfers that carries the frame stream, capture start, stop
// and abort, the bulk-out channel and device reset.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "transport/usb/usb_priv.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qv::usb {

namespace {

void ring_left(Priv *p, int idx) {
    std::lock_guard<std::mutex> g(p->idle_mu);
    p->busy[idx] = 0;
    if (--p->in_flight == 0)
        p->idle_cv.notify_all();
}

bool ring_submit(Priv *p, int idx) {
    p->busy[idx] = 1;
    p->cancelled[idx] = 0;
    ++p->in_flight;
    if (libusb_submit_transfer(p->xfer[idx]) == 0)
        return true;
    ring_left(p, idx);
    return false;
}

// Ends the current capture for the completion handler: transfers of it that
// come back from now on reach no callback.
void end_capture(Priv *p) {
    std::lock_guard<std::mutex> g(p->cb_mu);
    ++p->gen;
}

void clear_halt_in(Priv *p, const char *fn) {
    if (libusb_clear_halt(p->handle, kEpIn) < 0)
        QV_LOGE(fn, QVORO_FAIL_IO, "[%s]  Clear halt failed on EP: %0x!\r\n", 0x81);
}

void LIBUSB_CALL on_usb_trans_event(libusb_transfer *t) noexcept {
    auto *slot = static_cast<RingSlot *>(t->user_data);
    Priv *p = slot->priv;
    const int idx = slot->idx, got = t->actual_length;
    p->last_status[idx] = static_cast<int>(t->status);
    QV_LOG(QV_LOG_TRC, "[%s] trans[%d]: txlen=%d, status = %d\n", idx, got,
           static_cast<int>(t->status));
    std::unique_lock<std::mutex> cg(p->cb_mu);
    if (slot->gen != p->gen.load()) {
        // Its capture has ended: it leaves the ring without a word to the
        // callback, which belongs to another capture by now.
        cg.unlock();
        ring_left(p, idx);
        return;
    }
    int32_t event = QVORO_LL_EVT_DATA;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        event = QVORO_ERR_CAP_CANCEL;
        QV_LOG(QV_LOG_TRC, "[%s] trans[%d] cancelled (last_tx=%d)\n", idx, got);
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        event = QVORO_ERR_CAP_TIMEOUT;
        QV_LOG(QV_LOG_DBG, "[%s] trans[%d] timeout (last_tx=%d)\n", idx, got);
        break;
    case LIBUSB_TRANSFER_STALL:
        event = QVORO_ERR_CAP_STALL;
        clear_halt_in(p, "on_usb_trans_event");
        QV_LOG(QV_LOG_WRN, "[%s] trans[%d] stall (last_tx=%d)\n", idx, got);
        break;
    default:
        event = QVORO_ERR_CAP_UNKNOWN;
        QV_LOG(QV_LOG_WRN, "[%s] trans[%d] error (%d) (last_tx=%d)\n", idx,
               static_cast<int>(t->status), got);
        break;
    }
    if (p->cap_cb)
        p->cap_cb(slot->lldev, event, t->buffer, got, p->cap_user);
    cg.unlock();
    if (!p->abort.load() && t->length > 0) {
        t->timeout = kBulkTimeoutMs;
        QV_LOG(QV_LOG_TRC, "[%s] trans[%d] issue: size=%d \n", idx, t->length);
        p->cancelled[idx] = 0;
        int r = libusb_submit_transfer(t);
        if (r == 0) {
            // A stop that came meanwhile may have missed it: cancel it here.
            if (p->abort.load() && !p->cancelled[idx].exchange(1))
                libusb_cancel_transfer(t);
            return;
        }
        QV_LOG(QV_LOG_ERR, "[%s] Unable to submit URB. libusb error code: %d\n", r);
        // The ring just lost a transfer (a vanished camera loses them all):
        // tell the capture engine, which otherwise might never hear of it.
        cg.lock();
        if (slot->gen == p->gen.load() && p->cap_cb)
            p->cap_cb(slot->lldev, QVORO_ERR_CAP_UNKNOWN, t->buffer, 0, p->cap_user);
        cg.unlock();
    }
    ring_left(p, idx);
}

// Cancels the ring's transfers (all, or only those in flight), one line
// each.
void cancel_ring(Priv *p, const char *fn, bool only_busy) {
    for (int i = 0; i < kRingSize; ++i) {
        if ((only_busy && !p->busy[i].load()) || p->cancelled[i].exchange(1))
            continue;
        libusb_cancel_transfer(p->xfer[i]);
        QV_LOGN(fn, QV_LOG_TRC, "[%s] trans[%d] cancel: status=%d\n", i,
                p->last_status[i].load());
    }
}

// The ring's buffers, allocated by the first capture of the device and kept
// for the next ones. False when memory runs out, with none kept.
bool ring_buffers(Priv *p) {
    if (p->buf[0])
        return true;
    for (unsigned char *&b : p->buf) {
        b = static_cast<unsigned char *>(qv::mem::try_alloc(kBulkBufSize));
        if (!b) {
            QV_LOGE("_usb_ll_dev_priv_alloc", QVORO_FAIL_NOMEM, "[%s] malloc failed!\n");
            free_ring_buffers(p);
            return false;
        }
    }
    return true;
}

} // namespace

void free_ring_buffers(Priv *p) {
    for (unsigned char *&b : p->buf) {
        std::free(b);
        b = nullptr;
    }
}

void event_thread(qvoro_lldev_t *lldev) noexcept {
    Priv *p = priv_of(lldev);
    QV_LOGN("_usb_ll_evt_thread", QV_LOG_DBG, "[%s] enter\n");
    p->loop_running = 1;
    QV_LOGN("_ll_event_loop", QV_LOG_DBG, "[%s] Enter ll event loop...\n");
    while (!p->closing.load()) {
        timeval tv{0, 200000};
        int r = libusb_handle_events_timeout_completed(p->ctx, &tv, nullptr);
        if (r >= 0)
            continue;
        if (r == LIBUSB_ERROR_INTERRUPTED) {
            QV_LOGN("_ll_event_loop", QV_LOG_DBG,
                    "[%s] libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n");
            continue;
        }
        if (r == LIBUSB_ERROR_TIMEOUT) {
            QV_LOGN("_ll_event_loop", QV_LOG_WRN, "[%s] libusb_handle_events timeout \n");
            break;
        }
        QV_LOGE("_ll_event_loop", QVORO_FAIL_IO, "[%s] libusb reports error: %s\n",
                libusb_error_name(r));
        if (r != LIBUSB_ERROR_BUSY && r != LIBUSB_ERROR_OVERFLOW)
            break;
    }
    if (!p->closing.load())
        p->loop_ended = 1;
    p->loop_running = 0;
    QV_LOGN("_ll_event_loop", QV_LOG_DBG, "[%s] Exit ll event loop...\n");
    QV_LOGN("_usb_ll_evt_thread", QV_LOG_DBG, "[%s] exit\n");
}

bool wait_ring(Priv *p, unsigned wait_ms) {
    std::unique_lock<std::mutex> g(p->idle_mu);
    return wait_until(p, g, p->idle_cv, wait_ms, [p] { return p->in_flight.load() == 0; });
}

void drain_ring(Priv *p, unsigned wait_ms) {
    if (p->in_flight.load() == 0)
        return;
    cancel_ring(p, "usb_ll_cap_stop", true);
    wait_ring(p, wait_ms);
}

void cap_abort(qvoro_lldev_t *lldev) {
    if (Priv *p = lldev ? priv_of(lldev) : nullptr)
        p->abort = 1;
}

bool cap_start(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user) {
    return with_device(lldev, false, [&](Priv *p) {
        // Transfers of an earlier capture still in flight (a stop or a failed
        // start whose transfers have not all come back) go first; those of
        // them that never come back stay out of this capture's ring.
        p->abort = 1;
        drain_ring(p, 2000);
        if (!ring_buffers(p))
            return false;
        uint32_t gen;
        {
            std::lock_guard<std::mutex> g(p->cb_mu);
            gen = ++p->gen;
            p->cap_cb = cb;
            p->cap_user = user;
        }
        p->abort = 0;
        clear_halt_in(p, "usb_ll_cap_start");
        for (int i = 0; i < kRingSize; ++i) {
            if (p->busy[i].load()) {
                QV_LOGE("usb_ll_cap_start", QVORO_FAIL_IO, "[%s] trans[%d] issue failed\n", i);
                continue;
            }
            p->slot[i] = RingSlot{lldev, p, i, gen};
            libusb_fill_bulk_transfer(p->xfer[i], p->handle, kEpIn, p->buf[i], kBulkBufSize,
                                      on_usb_trans_event, &p->slot[i], kBulkTimeoutMs);
            if (ring_submit(p, i))
                QV_LOGN("usb_ll_cap_start", QV_LOG_TRC, "[%s] trans[%d] issue: txlen=%d\n", i,
                        kBulkBufSize);
            else
                QV_LOGE("usb_ll_cap_start", QVORO_FAIL_IO, "[%s] trans[%d] issue failed\n", i);
        }
        QV_LOGN("usb_ll_cap_start", QV_LOG_TRC, "[%s] Enter\n");
        uint8_t a[4];
        bytes::put_le32(a, arg);
        if (send_checked(p, kReqSensor, 4, a, sizeof a))
            return true;
        QV_LOGN("usb_ll_cap_start", QV_LOG_WRN, "[%s] qvoro_ll_cap_start failed\n");
        p->abort = 1;
        cancel_ring(p, "usb_ll_cap_start", false);
        // The cancellations reach this capture's callback while it waits;
        // any that come later belong to no capture.
        wait_ring(p, 2000);
        end_capture(p);
        return false;
    });
}

bool cap_stop(qvoro_lldev_t *lldev) {
    return with_device(lldev, false, [](Priv *p) {
        p->abort = 1;
        cancel_ring(p, "usb_ll_cap_stop", false);
        uint8_t b = kReqSensor;
        bool ok = send_checked(p, kReqSensor, 5, &b, 1);
        cancel_ring(p, "usb_ll_cap_stop", true); // one resubmitted meanwhile
        // The cancelled transfers report their -3 on the event thread; once
        // they are all back no chunk can arrive any more. Those that miss
        // the wait belong to no capture.
        wait_ring(p, 2000);
        end_capture(p);
        return ok;
    });
}

int32_t tx_data(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len) {
    return with_device(lldev, int32_t{kErrNoDevice}, [&](Priv *p) -> int32_t {
        // The transfer sends a copy of the transport's own: should even its
        // cancellation never complete, the call still returns and leaves
        // the caller's memory alone.
        libusb_transfer *t = libusb_alloc_transfer(0);
        SyncState *s = try_new<SyncState>();
        auto *copy = static_cast<unsigned char *>(qv::mem::try_alloc(len ? len : 1));
        if (!t || !s || !copy) {
            QV_LOGE("usb_ll_tx_data", QVORO_FAIL_NOMEM, "[%s] no memory\n");
            libusb_free_transfer(t);
            delete_record(s);
            std::free(copy);
            return 0;
        }
        if (len)
            memcpy(copy, data, len);
        s->buf = copy;
        libusb_fill_bulk_transfer(t, p->handle, kEpOut, copy, static_cast<int>(len), nullptr,
                                  nullptr, kBulkTimeoutMs);
        QV_LOGN("usb_ll_tx_data", QV_LOG_TRC, "[%s] trans[%d] issue: txlen=%d\n", 0,
                static_cast<int>(len));
        bool reaped = true;
        int r = run_sync(p, t, s, kBulkTimeoutMs + 2000, "usb_ll_tx_data", &reaped);
        if (reaped) {
            libusb_free_transfer(t);
            std::free(copy);
        }
        return r;
    });
}

bool dev_reset(qvoro_lldev_t *lldev, uint8_t target) {
    // Every target but 3 is one acknowledged command; 3 resets the USB
    // connection, which re-opens the device once the command lock is free.
    enum Outcome { kRefused, kFailed, kDone, kReconnect };
    Outcome o = with_device(lldev, kRefused, [&](Priv *p) {
        QV_LOGN("usb_ll_dev_reset", QV_LOG_TRC, "[%s] rest device (target=%d)\n", int(target));
        uint8_t a[4];
        bytes::put_le32(a, target);
        if (target != 3)
            return send_checked(p, kReqDev, 0, a, sizeof a) ? kDone : kFailed;
        QV_LOGN("usb_ll_dev_reset", QV_LOG_TRC, "[%s] Reset usb if (timeout = %d ms) ...\n", 3000);
        control(p, true, kReqDev, 0, a, sizeof a, kCmdTimeoutMs);
        return kReconnect;
    });
    if (o != kReconnect)
        return o == kDone;
    close_device(lldev, true);
    bool back = false;
    for (int i = 0; i < 15 && !back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        back = open_device(lldev) != nullptr;
    }
    if (!back)
        QV_LOGN("usb_ll_dev_reset", QV_LOG_WRN, "[%s] reopen device failed!\n");
    QV_LOGN("usb_ll_dev_reset", QV_LOG_TRC, "[%s] Reset usb if end. \n");
    return back;
}

} // namespace qv::usb
