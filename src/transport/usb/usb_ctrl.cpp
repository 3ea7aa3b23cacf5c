// Vendor control commands of the USB transport: one control transfer, the
// status read-back that acknowledges every command, and the parameter and
// register commands built on them.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "transport/usb/usb_priv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qv::usb {

namespace {

// A lower limit: control() waits longer when the transfer's own timeout calls for it.
constexpr unsigned kCmdWaitMs = 2000;  // host-side bound on one control exchange
constexpr unsigned kReapWaitMs = 2000; // bound on reaping a cancelled transfer

// The encoder and decoder step through the buffer by kParamWireLen; the build stops here if a
// changed struct no longer has that size.
static_assert(sizeof(qvoro_param_wire_t) == kParamWireLen);

// Runs on the thread that handles libusb events. Under s->mu it settles who frees the memory: the
// waiter in run_sync() as long as it still waits, this callback once `abandoned` is set.
void LIBUSB_CALL on_sync_done(libusb_transfer *t) noexcept {
    auto *s = static_cast<SyncState *>(t->user_data);
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL)
        QV_LOGN("_usb_ll_on_cmd_finish", QV_LOG_TRC, "[%s] tx actual_len = %d, status  = %d\n",
                t->actual_length, static_cast<int>(t->status));
    std::unique_lock<std::mutex> g(s->mu);
    if (s->abandoned) {
        // Nobody waits any more: the late completion cleans up.
        g.unlock();
        // The lock is released before this point because the mutex lives in the record being
        // deleted, and a locked mutex must not be destroyed.
        std::free(s->buf);
        delete_record(s);
        libusb_free_transfer(t);
        return;
    }
    s->done = true;
    // Notified with the lock held: the waiter deletes the record as soon as it wakes, and it
    // cannot get past the mutex while the condition variable is still in use here.
    s->cv.notify_all();
}

// The condition is tested under s->mu, so a completion that arrives before the wait begins is
// still seen.
bool wait_done(Priv *p, SyncState *s, unsigned ms) {
    std::unique_lock<std::mutex> g(s->mu);
    return wait_until(p, g, s->cv, ms, [s] { return s->done; });
}

// Copies the whole value field whatever `len` says, so records keep a fixed size and item i starts
// at i * kParamWireLen.
void encode_items(uint8_t *out, const qvoro_param_wire_t *items, int n) {
    for (int i = 0; i < n; ++i, out += kParamWireLen) {
        out[0] = items[i].id;
        out[1] = items[i].len;
        memcpy(out + 2, items[i].value, sizeof items[i].value);
    }
}

// The reverse of encode_items(). The id is taken from the reply too, replacing the one the caller
// asked for.
void decode_items(qvoro_param_wire_t *items, const uint8_t *in, int n) {
    for (int i = 0; i < n; ++i, in += kParamWireLen) {
        items[i].id = in[0];
        items[i].len = in[1];
        memcpy(items[i].value, in + 2, sizeof items[i].value);
    }
}

// control() with the length check of a command: true when exactly `len`
// bytes went through.
bool xfer_ok(Priv *p, bool write, uint8_t cmd, uint16_t value, uint8_t *data, uint32_t len,
             uint32_t timeout_ms) {
    int r = control(p, write, cmd, value, data, len, timeout_ms);
    // A short transfer counts as failure: 10 bytes out of 64 is as bad as an error code. A command
    // without data succeeds with 0.
    if (r == static_cast<int>(len))
        return true;
    QV_LOGE("usb_ll_exe_cmd", QVORO_FAIL_IO, "[%s] exe usb cmd failed: %s\n", libusb_error_name(r));
    return false;
}

} // namespace

// The status is read only when the command went out whole. It reports the value in one byte, so
// only the low byte is compared: 0x0103 is checked as 3. The caller holds the device over both
// steps, or another command's status could come in between.
bool send_checked(Priv *p, uint8_t cmd, uint16_t value, uint8_t *data, uint32_t len) {
    return xfer_ok(p, true, cmd, value, data, len, kCmdTimeoutMs) &&
           check_last_cmd(p, cmd, static_cast<uint8_t>(value));
}

// Turns the library's level into libusb's, which runs the other way: 0 and 1 give 4 (debug), 2
// gives 3, and 5 or more gives 0 (silent).
int stack_level(uint32_t level) {
    static const int map[] = {4, 4, 3, 2, 1, 0};
    return level < 6 ? map[level] : 0;
}

// Folds a finished transfer into one int, a byte count or a kErr code. A cancelled transfer is
// reported as a plain I/O error.
int transfer_result(const libusb_transfer *t) {
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return t->actual_length;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
        return kErrIo;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return kErrTimeout;
    case LIBUSB_TRANSFER_STALL:
        return kErrPipe;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return kErrNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
        return kErrOverflow;
    }
    QV_LOGN("usb_ll_exe_cmd", QV_LOG_WRN, "[%s] unrecognised status code %d",
            static_cast<int>(t->status));
    return kErrOther;
}

// Submits `t` and blocks until it completes or times out. The state `s` is used up on all paths
// and must not be touched afterwards. The transfer and its buffer stay the caller's to free,
// except when `*reaped` comes back false: then the late completion owns them.
int run_sync(Priv *p, libusb_transfer *t, SyncState *s, unsigned wait_ms, const char *fn,
             bool *reaped) {
    *reaped = true;
    // Set here, before the submission, because the callback finds its state through user_data;
    // what the caller filled in is overwritten.
    t->user_data = s;
    t->callback = on_sync_done;
    const bool bulk = t->type == LIBUSB_TRANSFER_TYPE_BULK;
    // Without an event loop it would never complete.
    int r = p->loop_ended.load() ? int{LIBUSB_ERROR_IO} : libusb_submit_transfer(t);
    if (r < 0) {
        if (bulk)
            QV_LOGE(fn, QVORO_FAIL_IO, "[%s] trans[%d] issue failed\n", 0);
        else
            QV_LOGE(fn, QVORO_FAIL_IO, "[%s] libusb_submit_transfer failed: r = %d (%s)\n", r,
                    libusb_error_name(r));
        // A transfer that was not submitted gets no callback, so the state can go at once.
        delete_record(s);
        return r;
    }
    if (wait_done(p, s, wait_ms)) {
        delete_record(s);
        return transfer_result(t);
    }
    if (bulk)
        QV_LOGN(fn, QV_LOG_DBG, "[%s] trans[%d] timeout\n", 0);
    else
        QV_LOGN(fn, QV_LOG_DBG, "[%s] control transfer timeout !\n");
    // The transfer is still the stack's: cancel it and wait for its
    // completion before anyone frees it.
    libusb_cancel_transfer(t);
    if (!wait_done(p, s, kReapWaitMs)) {
        // Not completed yet: its memory stays until a completion comes,
        // which then frees it, rather than a late one finding it freed.
        std::lock_guard<std::mutex> g(s->mu);
        // Looked at again under the lock: the completion may have come between the end of the wait
        // and here. Marking it abandoned then would leave the memory to a callback that has
        // already run.
        if (!s->done) {
            s->abandoned = true;
            *reaped = false;
            return kErrTimeout;
        }
    }
    // Reported as a timeout even if the transfer finished with data while it was being cancelled.
    delete_record(s);
    return kErrTimeout;
}

// One control transfer on endpoint zero: returns the bytes moved or an error code. Works on its
// own copy of the data, because an abandoned transfer may still use its buffer after the caller's
// `data` is gone.
int control(Priv *p, bool write, uint8_t cmd, uint16_t value, uint8_t *data, uint32_t len,
            uint32_t timeout_ms) {
    if (!p || !p->handle) {
        QV_LOGE("usb_ll_exe_cmd", QVORO_FAIL_DEVICE, "[%s]  USB handler Is NULL!\r\n");
        return kErrIo;
    }
    if (len > 0xFFFF)
        return kErrOverflow; // wLength is 16 bits wide
    libusb_transfer *t = libusb_alloc_transfer(0);
    // libusb expects the setup packet and the payload in one block, the packet first.
    auto *buf = static_cast<unsigned char *>(qv::mem::try_alloc(len + LIBUSB_CONTROL_SETUP_SIZE));
    SyncState *s = try_new<SyncState>();
    // One branch undoes a partial success: libusb_free_transfer() and free() both accept null.
    if (!t || !buf || !s) {
        QV_LOGE("usb_ll_exe_cmd", QVORO_FAIL_NOMEM, "[%s] no memory\n");
        libusb_free_transfer(t);
        free(buf);
        delete_record(s);
        return kErrOther;
    }
    // 0x22 and 0xA2 differ only in bit 7, USB's direction bit: clear sends to the device, set
    // reads from it.
    libusb_fill_control_setup(buf, write ? 0x22 : 0xA2, cmd, value, 0,
                              static_cast<uint16_t>(len));
    if (write && len)
        memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, data, len);
    libusb_fill_control_transfer(t, p->handle, buf, on_sync_done, nullptr, timeout_ms);
    // Must be known before the submission, since the callback frees this buffer when the transfer
    // is abandoned.
    s->buf = buf;
    // The host waits longer than the transfer's own timeout, so that the
    // stack reports the timeout itself whenever it can.
    bool reaped = true;
    // A timeout of 500 ms waits 2000 ms, one of 5000 ms waits 6000 ms.
    int r = run_sync(p, t, s, std::max(kCmdWaitMs, timeout_ms + 1000), "usb_ll_exe_cmd", &reaped);
    if (!reaped)
        return r; // the transfer and its buffer belong to its completion
    // Only what arrived is copied; after a short read the rest of `data` keeps its old content.
    if (r > 0 && !write)
        memcpy(data, buf + LIBUSB_CONTROL_SETUP_SIZE,
               std::min<size_t>(static_cast<size_t>(r), len));
    libusb_free_transfer(t);
    free(buf);
    return r;
}

// Reads the status block until the camera is no longer busy. Byte 0 is the state, bytes 1 and 2
// echo the command and its value, and text for an error starts at byte 3.
bool check_last_cmd(Priv *p, uint8_t cmd, uint8_t value) {
    uint8_t st[kStatusLen];
    for (;;) {
        memset(st, 0, sizeof st);
        int r = control(p, false, kReqStatus, 0, st, kStatusLen, kCmdTimeoutMs);
        if (r != kStatusLen) {
            QV_LOGE("usb_ll_check_last_cmd", QVORO_FAIL_IO, "[%s] exe usb cmd failed: %s\n",
                    libusb_error_name(r));
            return false;
        }
        // An echo of another command says nothing about this one, so it fails without asking
        // again.
        if (st[1] != cmd || st[2] != value) {
            QV_LOGN("usb_ll_check_last_cmd", QV_LOG_WRN,
                    "[%s]  last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n", unsigned(st[1]),
                    unsigned(st[2]), unsigned(cmd), unsigned(value));
            return false;
        }
        if (st[0] == 0xFF) {
            // Ends the text inside the buffer, whatever the camera sent, before it is printed as a
            // string.
            st[kStatusLen - 1] = 0;
            QV_LOGE("usb_ll_check_last_cmd", QVORO_FAIL_IO, "[%s] %s\n",
                    reinterpret_cast<const char *>(st + 3));
            return false;
        }
        // 0xFE alone means busy; any state other than that and 0xFF counts as done.
        if (st[0] != 0xFE)
            return true;
        // Busy: ask again.
    }
}

// Runs the whole exchange under one with_device() call. A read first sends `data` to the camera
// and then overwrites it with the answer, so the buffer serves both ways and needs `len` bytes for
// each.
bool exe_cmd(qvoro_lldev_t *lldev, uint8_t write, uint8_t cmd, uint16_t value, uint8_t *data,
             uint32_t len, uint32_t timeout_ms) {
    return with_device(lldev, false, [&](Priv *p) {
        uint8_t v = static_cast<uint8_t>(value);
        if (write)
            return xfer_ok(p, true, cmd, value, data, len, timeout_ms) && check_last_cmd(p, cmd, v);
        return xfer_ok(p, true, cmd, value, data, len, timeout_ms) && check_last_cmd(p, cmd, v) &&
               xfer_ok(p, false, cmd, value, data, len, timeout_ms) && check_last_cmd(p, cmd, v);
    });
}

bool param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) {
    if (!lldev || !priv_of(lldev) || n < 0 || (n > 0 && !items))
        return false;
    // An empty batch is still one (empty) command the camera acknowledges.
    const uint32_t len = static_cast<uint32_t>(n) * kParamWireLen;
    // At least one byte is asked for, so a null result means only that memory ran out.
    auto wire = qv::mem::try_array<uint8_t>(len ? len : 1);
    if (!wire) {
        QV_LOGE("usb_ll_param_set", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return false;
    }
    encode_items(wire.get(), items, n);
    return with_device(lldev, false,
                       [&](Priv *p) { return send_checked(p, kReqDev, 3, wire.get(), len); });
}

// Reads in batches of kParamBatch: a write names the ids, then a read with the same value 4
// fetches the records. A failure ends the call, and batches read before it keep their results.
bool param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) {
    Priv *p = priv_of(lldev);
    if (!p || n < 0 || (n > 0 && !items))
        return false;
    // An empty batch needs no command at all.
    for (int32_t i = 0; i < n; ++i) {
        // Items that are not reached because of a failure stay at length zero; the ids are kept
        // because they say what to read.
        items[i].len = 0;
        memset(items[i].value, 0, sizeof items[i].value);
    }
    uint8_t wire[kParamBatch * kParamWireLen];
    for (int32_t at = 0; at < n; at += kParamBatch) {
        // With n = 2 * kParamBatch + 1 the loop runs three times, the last time for one item.
        int k = std::min<int32_t>(kParamBatch, n - at);
        uint32_t bytes = static_cast<uint32_t>(k * kParamWireLen);
        // Held over both phases, so no other command comes between naming and fetching. It is
        // released after each batch, which is why usable() is asked again.
        std::lock_guard<std::mutex> g(p->lock);
        if (!usable(p))
            return false;
        encode_items(wire, items + at, k);
        if (!send_checked(p, kReqDev, 4, wire, bytes)) {
            QV_LOGE("usb_ll_param_get", QVORO_FAIL_IO, "[%s] write phase failed\n");
            return false;
        }
        if (!xfer_ok(p, false, kReqDev, 4, wire, bytes, kCmdTimeoutMs) ||
            !check_last_cmd(p, kReqDev, 4)) {
            QV_LOGE("usb_ll_param_get", QVORO_FAIL_IO, "[%s] read phase failed\n");
            return false;
        }
        decode_items(items + at, wire, k);
    }
    return true;
}

namespace {

// Target in byte 0, register base in bytes 1 to 4, data length in bytes 5 and 6, both
// little-endian. The length is in bytes: three registers give 12.
void reg_header(uint8_t *h, uint8_t target, uint32_t base, uint16_t count) {
    h[0] = target;
    bytes::put_le32(h + 1, base);
    bytes::put_le16(h + 5, static_cast<uint16_t>(count * 4u));
}

} // namespace

bool reg_write(qvoro_lldev_t *lldev, uint8_t target, uint32_t reg_base, const uint32_t *values,
               uint16_t count) {
    if (!lldev || !priv_of(lldev) || (count && !values))
        return false;
    // Header and values travel as one message: two registers take kRegHdrLen + 8 bytes.
    const uint32_t len = kRegHdrLen + 4u * count;
    auto msg = qv::mem::try_array<uint8_t>(len);
    if (!msg) {
        QV_LOGE("usb_ll_reg_write", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return false;
    }
    reg_header(msg.get(), target, reg_base, count);
    for (uint16_t i = 0; i < count; ++i)
        bytes::put_le32(msg.get() + kRegHdrLen + 4 * i, values[i]);
    return with_device(lldev, false,
                       [&](Priv *p) { return send_checked(p, kReqSensor, 0, msg.get(), len); });
}

// Like param_get(): under one hold of the lock a header names up to kRegBatch registers, then a
// read fetches them. A count of zero succeeds without a command.
bool reg_read(qvoro_lldev_t *lldev, uint8_t target, uint32_t reg_base, uint32_t *values,
              uint16_t count) {
    Priv *p = priv_of(lldev);
    if (!p || (count && !values))
        return false;
    uint8_t hdr[kRegHdrLen];
    uint8_t reply[kRegBatch * 4];
    for (uint16_t done = 0; done < count;) {
        uint16_t k = std::min<uint16_t>(kRegBatch, static_cast<uint16_t>(count - done));
        std::lock_guard<std::mutex> g(p->lock);
        if (!usable(p))
            return false;
        reg_header(hdr, target, reg_base, k);
        if (!send_checked(p, kReqSensor, 1, hdr, kRegHdrLen)) {
            QV_LOGE("usb_ll_reg_read", QVORO_FAIL_IO, "[%s] write phase failed\n");
            return false;
        }
        if (!xfer_ok(p, false, kReqSensor, 1, reply, 4u * k, kCmdTimeoutMs) ||
            !check_last_cmd(p, kReqSensor, 1)) {
            QV_LOGE("usb_ll_reg_read", QVORO_FAIL_IO, "[%s] read phase failed\n");
            return false;
        }
        for (uint16_t i = 0; i < k; ++i)
            values[done + i] = bytes::get_le32(reply + 4 * i);
        // The base moves on by registers, not bytes: after a batch of k it grows by k although 4 *
        // k bytes were read.
        reg_base += k;
        done = static_cast<uint16_t>(done + k);
    }
    return true;
}

} // namespace qv::usb

