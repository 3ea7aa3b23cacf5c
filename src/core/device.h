// The device room's record of an open device and the helpers every device call uses:
// the handle check and the API counter that device close waits for.
#pragma once

#include "qvoro.h"
#include "transport/lldev.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::rec {
struct Recording;
}

namespace qv::dev {

// The device room's record of an open device: the transport-level record
// (the description, all that transports see) extended with the capture
// state. Created by device open, freed by close. Fields the transport thread
// and application threads share are atomics or guarded as noted.
struct Device : qvoro_lldev {
    qvoro_drv_t *drv;  // this device's own copy of its registry row
    uint32_t dev_id;
    uint8_t opened;
    std::atomic<uint8_t> capturing{0};
    qvoro_cap_cfg_t cap_cfg;  // callbacks are read and written atomically
    // The capture's recording, from start to stop (rec_mu; assigned under
    // ctl_mu too). Retrieval and readout append to it from any thread.
    std::shared_ptr<qv::rec::Recording> rec;
    std::mutex rec_mu;
    qv_stream_t *stream;
    qv_stream_state_t stream_snapshot;  // transport thread: after the last event
    qvoro_frame_info_t frame_info;  // of the frame delivered last (deliver_mu)
    std::atomic<int32_t> stop{0};
    std::atomic<int32_t> timeouts{0};
    std::atomic<int32_t> stalls{0};
    std::atomic<int32_t> discarded_total{0};
    std::atomic<int32_t> err{0};
    std::atomic<uint8_t> force_stop{0};
    std::atomic<int32_t> err_data{0};
    std::atomic<int32_t> fps{0};
    uint32_t mod_freq;
    std::condition_variable cond;  // frames ready or capture state changed
    std::mutex mutex;              // paired with cond

    // Capture control: start, stop and configuration one at a time.
    std::mutex ctl_mu;
    // One delivery step at a time; a stop waits for the step in progress.
    // Recursive: callbacks may call back into the capture API.
    std::recursive_mutex deliver_mu;
    // Pending frame requests of retrieval calls, oldest first (deliver_mu).
    std::vector<qvoro_cap_req_t *> reqs;
    // Counts qvoro_cap_stop calls: a call that began before a stop delivers
    // nothing after it.
    std::atomic<uint32_t> stop_epoch{0};
    // Progress callback of data transfers through the handle (xfer_mu).
    qvoro_xfer_progress_cb_t xfer_cb = nullptr;
    void *xfer_user = nullptr;
    std::mutex xfer_mu;
};

// The record behind a handle's (or a transport callback's) pointer.
inline Device *of(qvoro_dev_t *dev) { return static_cast<Device *>(dev->ll); }
inline Device *of(qvoro_lldev_t *ll) { return static_cast<Device *>(ll); }
inline const Device *of(const qvoro_dev_t *dev) { return static_cast<const Device *>(dev->ll); }

} // namespace qv::dev

namespace qv {

// The handle is open: it has a transport record marked opened.
bool dev_is_open(const qvoro_dev_t *dev);

// Brackets one API call on a device with its call counter. `ok()` is false
// when the device was not open at entry; the counter is then untouched.
// Taking the counter and checking `opened` happen under one lock, so a call
// either is counted before close starts waiting or sees the device closed.
class ApiCall {
public:
    explicit ApiCall(qvoro_dev_t *dev);
    ~ApiCall();
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;
    bool ok() const { return dev_ != nullptr; }

private:
    qvoro_dev_t *dev_ = nullptr;
};

// Logs "[<fn>]  Device handler Is NULL!\r\n" at error level.
void log_null_device(const char *fn);

} // namespace qv
