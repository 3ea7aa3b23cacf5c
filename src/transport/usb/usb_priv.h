// Private record of one open USB camera and the pieces its units share.
#pragma once

#include "base/alloc.h"
#include "transport/lldev.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

namespace qv::usb {

constexpr uint16_t kVendorId = 0x111B;
constexpr uint16_t kProductId = 0x1238;

constexpr uint8_t kReqDev = 0xC0;     // QVORO_USB_REQ_DEV
constexpr uint8_t kReqSensor = 0xC2;  // QVORO_USB_REQ_SENSOR
constexpr uint8_t kReqData = 0xCC;    // QVORO_USB_REQ_DATA
constexpr uint8_t kReqStatus = 0xB0;  // QVORO_USB_REQ_STATUS

constexpr int kRingSize = 16;
constexpr int kBulkBufSize = 153600;
constexpr unsigned char kEpIn = 0x81;
constexpr unsigned char kEpOut = 0x01;
constexpr unsigned kBulkTimeoutMs = 6000;
constexpr unsigned kCmdTimeoutMs = 1000;
constexpr int kStatusLen = 63;
constexpr int kParamWireLen = 20;
constexpr int kParamBatch = 3;
constexpr int kRegBatch = 16;
constexpr int kRegHdrLen = 7;

// Transport errors that commands report (libusb numbering).
constexpr int kErrIo = -1;
constexpr int kErrNoDevice = -4;
constexpr int kErrTimeout = -7;
constexpr int kErrOverflow = -8;
constexpr int kErrPipe = -9;
constexpr int kErrOther = -99;

struct Priv;

// User data of one ring transfer.
struct RingSlot {
    qvoro_lldev_t *lldev = nullptr;
    Priv *priv = nullptr;
    int idx = 0;
    uint32_t gen = 0; // the capture the transfer belongs to
};

struct Priv {
    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
    libusb_transfer *xfer[kRingSize] = {}; // allocated with the record
    // The ring's buffers: all or none. The first capture allocates them and
    // they stay until close, so none exists while no transfer ever used it.
    unsigned char *buf[kRingSize] = {};
    std::atomic<uint8_t> abort{1};
    qvoro_ll_cap_cb_t cap_cb = nullptr;
    void *cap_user = nullptr;
    std::thread thread;
    std::atomic<int32_t> closing{0};
    std::atomic<uint8_t> loop_running{0};
    // The event loop has ended before close: no completion runs any more.
    std::atomic<uint8_t> loop_ended{0};
    std::mutex lock;  // held for the whole of every command
    // Ring transfers submitted and not yet completed for good.
    std::atomic<int> in_flight{0};
    RingSlot slot[kRingSize];
    // Status of each ring transfer's last completion, for the cancel log
    // (the transfer's own field belongs to the stack while in flight).
    std::atomic<int> last_status[kRingSize] = {};
    // Ring transfer i is the stack's (submitted, its completion not yet run
    // for good); it cannot be filled again until it is back.
    std::atomic<uint8_t> busy[kRingSize] = {};
    // Ring transfer i was cancelled since its last submission: it is
    // cancelled (and its line logged) once.
    std::atomic<uint8_t> cancelled[kRingSize] = {};
    // Each capture's number. Completions of a transfer of an ended capture
    // (a stop or failed start whose transfers came back late) reach no
    // callback: the next capture must not hear of them. Read with the
    // callback and changed only under cb_mu, so no such completion is
    // half-way through the callback when a capture ends.
    std::atomic<uint32_t> gen{0};
    std::mutex cb_mu;
    std::mutex idle_mu;
    std::condition_variable idle_cv;
};

inline Priv *priv_of(qvoro_lldev_t *lldev) { return static_cast<Priv *>(lldev->desc.priv); }

// The record is usable for a command: opened and not being closed.
inline bool usable(const Priv *p) { return p && p->ctx && p->handle && !p->closing.load(); }

// A record of the transport's own through the library's allocation path, or
// null when memory runs out: nothing here throws or ends the process.
template <typename T> T *try_new() noexcept {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    static_assert(alignof(T) <= alignof(std::max_align_t));
    void *m = qv::mem::try_alloc(sizeof(T));
    return m ? new (m) T : nullptr;
}
template <typename T> void delete_record(T *p) noexcept {
    if (p) {
        p->~T();
        std::free(p);
    }
}

// Runs `body(p)` under the record's command lock when the device is usable
// (opened and not being closed); `refused` otherwise, without a log line.
template <typename R, typename F> R with_device(qvoro_lldev_t *lldev, R refused, F &&body) {
    Priv *p = lldev ? priv_of(lldev) : nullptr;
    if (!p)
        return refused;
    std::lock_guard<std::mutex> g(p->lock);
    if (!usable(p))
        return refused;
    return body(p);
}

// Waits, holding `g` on `cv`'s mutex, until `done()` or `ms` have passed;
// true when done. Completions run on the event thread only, never on the
// waiting one: once its loop has ended nothing completes any more, and the
// wait ends at once.
template <typename Done>
bool wait_until(Priv *p, std::unique_lock<std::mutex> &g, std::condition_variable &cv, unsigned ms,
                Done &&done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (p->loop_ended.load() || std::chrono::steady_clock::now() >= deadline)
            return false;
        cv.wait_for(g, std::chrono::milliseconds(20));
    }
    return true;
}

// Library log level 0..5 to libusb verbosity.
int stack_level(uint32_t level);

// Maps a finished transfer to the command result: the actual length, or a
// negative transport error.
int transfer_result(const libusb_transfer *t);

// Completion state of a transfer waited for by run_sync.
struct SyncState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The waiter gave up on the transfer: its completion, should it ever
    // come, frees the transfer, `buf` (from the allocation path) and this.
    bool abandoned = false;
    unsigned char *buf = nullptr;
};

// One asynchronous transfer waited for by the calling thread; it takes `s`
// (from try_new). A transfer that does not finish in time is cancelled and
// reaped before its memory goes, so nothing completes into freed memory;
// `reaped` is false only when even the cancellation never completed: the
// transfer and `s->buf` then belong to its completion (the caller frees
// neither), so its buffer must be one of the transport's own. Its log lines
// are those of a control transfer, or of a bulk one when `t` is bulk.
int run_sync(Priv *p, libusb_transfer *t, SyncState *s, unsigned wait_ms, const char *fn,
             bool *reaped);

// Sends one control request (write) or reads its reply (!write); returns the
// transferred length or a negative error. Caller holds p->lock.
int control(Priv *p, bool write, uint8_t cmd, uint16_t value, uint8_t *data, uint32_t len,
            uint32_t timeout_ms);

// Reads the camera's status until it is not busy; true when it names
// (cmd, value) and did not fail. Caller holds p->lock.
bool check_last_cmd(Priv *p, uint8_t cmd, uint8_t value);

// One host-to-device command with its acknowledgement (timeout 1000 ms).
// Caller holds p->lock.
bool send_checked(Priv *p, uint8_t cmd, uint16_t value, uint8_t *data, uint32_t len);

// Command slots of the operations table.
bool exe_cmd(qvoro_lldev_t *lldev, uint8_t write, uint8_t cmd, uint16_t value, uint8_t *data,
             uint32_t len, uint32_t timeout_ms);
bool param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n);
bool param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n);
bool reg_write(qvoro_lldev_t *lldev, uint8_t target, uint32_t reg_base, const uint32_t *values,
               uint16_t count);
bool reg_read(qvoro_lldev_t *lldev, uint8_t target, uint32_t reg_base, uint32_t *values,
              uint16_t count);

// Opens the camera named by the descriptor (bus and port), or the first
// camera for the default device, into the device's record (created when
// there is none); starts the event thread. Null on failure.
qvoro_lldev_t *open_device(qvoro_lldev_t *lldev);
// Stops the event thread and releases the USB side; the record itself goes
// too unless `keep_record` (a connection reset re-opens into it).
void close_device(qvoro_lldev_t *lldev, bool keep_record);

// Event thread body, ring and streaming operations.
void event_thread(qvoro_lldev_t *lldev) noexcept;
void cap_abort(qvoro_lldev_t *lldev);
bool cap_start(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user);
bool cap_stop(qvoro_lldev_t *lldev);
int32_t tx_data(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len);
bool dev_reset(qvoro_lldev_t *lldev, uint8_t target);
// Cancels every ring transfer in flight and waits until none is left.
void drain_ring(Priv *p, unsigned wait_ms);
// Waits until no ring transfer is in flight any more (at most `wait_ms`).
bool wait_ring(Priv *p, unsigned wait_ms);
// Releases the ring's buffers; no transfer may be in flight.
void free_ring_buffers(Priv *p);

} // namespace qv::usb
