// Exported data and firmware transfer calls: on a transport device record,
// and on a device handle with its progress callback.
#include "api/boundary.h"
#include "devdata/transfer.h"

using qv::api::device_call;
using qv::api::guard;

namespace {

// Takes the name as an argument because its own __func__ would log "wrong_params" instead of the
// exported call.
void wrong_params(const char *fn) { QV_LOGN(fn, QV_LOG_DBG, "[%s] Wrong params\n"); }

// Reads callback and user pointer under one lock, so a transfer can't pair a new callback with an
// old user pointer. The lock is released on return, before the transfer starts, so this function
// does not hold xfer_mu while progress is reported.
qv::xfer::Progress progress_of(qvoro_dev_t *dev) {
    qv::dev::Device *d = qv::dev::of(dev);
    std::lock_guard<std::mutex> g(d->xfer_mu);
    return qv::xfer::Progress{d->xfer_cb, dev, d->xfer_user};
}

} // namespace

extern "C" {

// Works on a transport record, not a device handle: there is no open check and no API counter, so
// the caller must keep the record alive until the call returns. The unnamed argument is ignored.
int32_t qvoro_bin_data_write(qvoro_lldev_t *dev, uint8_t type, uint16_t version, uint32_t,
                             const char *file_name) noexcept {
    return guard(__func__, int32_t{-1}, [&] {
        return dev ? qv::xfer::bin_data_write(dev, type, version, file_name) : int32_t{-1};
    });
}

int32_t qvoro_bin_data_read(qvoro_lldev_t *dev, uint8_t type, const char *file_name) noexcept {
    return guard(__func__, int32_t{-1}, [&] {
        return dev ? qv::xfer::bin_data_read(dev, type, file_name) : int32_t{-1};
    });
}

int32_t qvoro_ll_firmware_upgrade(qvoro_lldev_t *dev, uint8_t type, uint16_t version,
                                  const char *file_name) noexcept {
    // Same transfer as qvoro_bin_data_write; type alone tells the transfer code what is being
    // written.
    return guard(__func__, int32_t{-1}, [&] {
        return dev ? qv::xfer::bin_data_write(dev, type, version, file_name) : int32_t{-1};
    });
}

bool qvoro_xfer_set_progress_cb(qvoro_dev_t *dev, qvoro_xfer_progress_cb_t cb, void *user) noexcept {
    return device_call(__func__, dev, false, [&] {
        qv::dev::Device *d = qv::dev::of(dev);
        std::lock_guard<std::mutex> g(d->xfer_mu);
        d->xfer_cb = cb;
        d->xfer_user = user;
        return true;
    });
}

int32_t qvoro_firmware_upgrade(qvoro_dev_t *dev, uint8_t type, uint16_t version,
                               const char *file_name) noexcept {
    return device_call(__func__, dev, int32_t{-1}, [&] {
        return qv::xfer::bin_data_write(dev->ll, type, version, file_name, progress_of(dev));
    }, wrong_params);
}

// Download means bin_data_write and upload means bin_data_read. Apart from the argument order and
// the ignored last argument, this does the same as qvoro_firmware_upgrade.
int32_t qvoro_data_download(qvoro_dev_t *dev, const char *file_name, uint8_t type, uint16_t version,
                            uint32_t) noexcept {
    return device_call(__func__, dev, int32_t{-1}, [&] {
        return qv::xfer::bin_data_write(dev->ll, type, version, file_name, progress_of(dev));
    }, wrong_params);
}

int32_t qvoro_data_upload(qvoro_dev_t *dev, uint8_t type, const char *file_name) noexcept {
    return device_call(__func__, dev, int32_t{-1}, [&] {
        return qv::xfer::bin_data_read(dev->ll, type, file_name, progress_of(dev));
    }, wrong_params);
}

} // extern "C"
