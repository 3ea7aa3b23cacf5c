// USB discovery, open and close, and the transport's operations table.
#include "base/log.h"
#include "transport/registry.h"
#include "transport/usb/usb_priv.h"

#include <cstdlib>
#include <cstring>

namespace qv::usb {

namespace {

std::atomic<int> g_stack_level{0};

bool usb_init() { return true; }
void usb_uninit() {}
void usb_set_debug(uint32_t level) { g_stack_level = stack_level(level); }

Priv *priv_alloc() {
    Priv *p = new (std::nothrow) Priv;
    if (!p) {
        QV_LOGN("_usb_ll_dev_priv_alloc", QV_LOG_ERR, "[%s] malloc failed\n");
        exit(-2);
    }
    for (int i = 0; i < kRingSize; ++i) {
        p->xfer[i] = libusb_alloc_transfer(0);
        p->buf[i] = static_cast<unsigned char *>(malloc(kBulkBufSize));
        if (!p->xfer[i] || !p->buf[i]) {
            QV_LOGN("_usb_ll_dev_priv_alloc", QV_LOG_ERR, "[%s] malloc failed!\n");
            exit(-1);
        }
    }
    return p;
}

void priv_free(qvoro_lldev_t *lldev) {
    Priv *p = priv_of(lldev);
    if (!p)
        return;
    for (int i = 0; i < kRingSize; ++i) {
        libusb_free_transfer(p->xfer[i]);
        free(p->buf[i]);
    }
    delete p;
    lldev->desc.priv = nullptr;
}

libusb_context *new_context(const char *fn) {
    libusb_context *ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r < 0) {
        QV_LOGN(fn, QV_LOG_ERR, "[%s]  create usb context failed: %s\n", libusb_error_name(r));
        return nullptr;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, g_stack_level.load());
    return ctx;
}

// Names `dev` in the descriptor; the private record stays.
void fill_desc(qvoro_dev_desc_t *d, libusb_device *dev) {
    memset(&d->if_info, 0, sizeof d->if_info);
    d->valid = 1;
    d->if_type = QVORO_DEV_IF_USB;
    d->if_info.usb.bus = libusb_get_bus_number(dev);
    d->if_info.usb.port = libusb_get_port_number(dev);
    d->if_info.usb.addr = libusb_get_device_address(dev);
    d->if_info.usb.speed = static_cast<uint8_t>(libusb_get_device_speed(dev));
    d->ops = &usb_ll_ops;
}

bool is_camera(const libusb_device_descriptor &dd) {
    return dd.idVendor == kVendorId && dd.idProduct == kProductId;
}

int32_t usb_dev_list(qvoro_dev_desc_t *desc, int32_t max) {
    if (!desc || max <= 0)
        return 0;
    libusb_context *ctx = nullptr;
    libusb_device **list = nullptr;
    ssize_t n = -1;
    if (libusb_init(&ctx) >= 0) {
        libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, g_stack_level.load());
        n = libusb_get_device_list(ctx, &list);
    }
    if (n < 0) {
        QV_LOGN("usb_ll_dev_list", QV_LOG_ERR, "[%s]   enum usb device failed: %d \n",
                static_cast<int>(n));
        if (ctx)
            libusb_exit(ctx);
        return 0;
    }
    QV_LOGN("usb_ll_dev_list", QV_LOG_DBG, "[%s] probe qvoro device (max=%d) in %d usb device\n",
            max, static_cast<int>(n));
    int32_t found = 0;
    for (ssize_t i = 0; i < n && found < max; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(list[i], &dd) < 0) {
            QV_LOGN("usb_ll_dev_list", QV_LOG_ERR, "[%s]   Failed to get device desc of device %d\n",
                    static_cast<int>(i));
            continue;
        }
        int bus = libusb_get_bus_number(list[i]), port = libusb_get_port_number(list[i]);
        int addr = libusb_get_device_address(list[i]);
        QV_LOGN("usb_ll_dev_list", QV_LOG_TRC, "[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n",
                static_cast<int>(i), dd.idVendor, dd.idProduct, port, bus, addr);
        if (!is_camera(dd))
            continue;
        qvoro_dev_desc_t *d = &desc[found++];
        memset(d, 0, sizeof *d);
        fill_desc(d, list[i]);
        QV_LOGN("usb_ll_dev_list", QV_LOG_DBG,
                "[%s]   QVORO device (speed=%d) found @ %03d:%03d:%03d, %p\n",
                int(d->if_info.usb.speed), port, bus, addr, static_cast<void *>(d));
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return found;
}

// Finds and opens the camera for the descriptor; the handle or null.
libusb_device_handle *find_and_open(qvoro_lldev_t *lldev, libusb_device **list, ssize_t n) {
    qvoro_dev_desc_t &d = lldev->desc;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(list[i], &dd) < 0) {
            QV_LOGN("_usb_ll_dev_open", QV_LOG_ERR, "[%s]   Failed to get device desc of device %d\n",
                    static_cast<int>(i));
            continue;
        }
        int bus = libusb_get_bus_number(list[i]), port = libusb_get_port_number(list[i]);
        int addr = libusb_get_device_address(list[i]);
        int speed = libusb_get_device_speed(list[i]);
        libusb_device_handle *h = nullptr;
        if (d.valid) {
            QV_LOGN("_usb_ll_dev_open", QV_LOG_TRC, "[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n",
                    static_cast<int>(i), dd.idVendor, dd.idProduct, speed, bus, port, addr);
            // The address changes on every re-plug; bus and port name the socket.
            if (!is_camera(dd) || bus != d.if_info.usb.bus || port != d.if_info.usb.port)
                continue;
            QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG, "[%s] open qvoro device @ %03d:%03d:%03d\n",
                    int(d.if_info.usb.bus), int(d.if_info.usb.port), int(d.if_info.usb.addr));
            int r = libusb_open(list[i], &h);
            if (r < 0) {
                QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG, "[%s] failed to open this device: %s\n",
                        libusb_error_name(r));
                continue;
            }
            d.if_info.usb.speed = static_cast<uint8_t>(speed);
            return h;
        }
        if (!is_camera(dd))
            continue;
        QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG,
                "[%s] found qvoro device (speed=%d) @ %03d:%03d:%03d\n", speed, bus, port, addr);
        if (speed <= 2)
            QV_LOGN("_usb_ll_dev_open", QV_LOG_WRN,
                    "[%s] found qvoro device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", speed,
                    bus, port, addr);
        int r = libusb_open(list[i], &h);
        if (r < 0) {
            QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG,
                    "[%s]   failed to open this device: %s, try next ...\n", libusb_error_name(r));
            continue;
        }
        fill_desc(&d, list[i]);
        return h;
    }
    return nullptr;
}

// Undoes a failed open: the record goes too when this open created it.
void release_open(qvoro_lldev_t *lldev, libusb_context *ctx, libusb_device_handle *h,
                  bool fresh) {
    if (h)
        libusb_close(h);
    if (ctx)
        libusb_exit(ctx);
    if (fresh)
        priv_free(lldev);
}

} // namespace

qvoro_lldev_t *open_device(qvoro_lldev_t *lldev) {
    if (lldev->desc.if_type != QVORO_DEV_IF_USB && lldev->desc.if_type != QVORO_DEV_IF_ANY)
        return nullptr;
    // A record kept over a connection reset is reused: calls on other
    // threads may hold it and are refused until the device is back.
    const bool fresh = lldev->desc.priv == nullptr;
    if (fresh)
        lldev->desc.priv = priv_alloc();
    Priv *p = priv_of(lldev);
    QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG, "[%s]  create usb context\n");
    libusb_context *ctx = new_context("_usb_ll_dev_open");
    if (!ctx) {
        release_open(lldev, nullptr, nullptr, fresh);
        return nullptr;
    }
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        QV_LOGN("_usb_ll_dev_open", QV_LOG_ERR, "[%s]   enum libusb device failed: %d \n",
                static_cast<int>(n));
        release_open(lldev, ctx, nullptr, fresh);
        return nullptr;
    }
    QV_LOGN("_usb_ll_dev_open", QV_LOG_TRC, "[%s]   %d usb device found \n", static_cast<int>(n));
    libusb_device_handle *h = find_and_open(lldev, list, n);
    libusb_free_device_list(list, 1);
    if (!h) {
        release_open(lldev, ctx, nullptr, fresh);
        return nullptr;
    }
    if (lldev->desc.if_type != QVORO_DEV_IF_USB)
        lldev->desc.if_type = QVORO_DEV_IF_USB;
    int r = libusb_set_configuration(h, 1);
    if (r < 0) {
        QV_LOGN("_usb_ll_dev_open", QV_LOG_ERR, "[%s] libusb_set_configuration failed: %s\n",
                libusb_error_name(r));
        release_open(lldev, ctx, h, fresh);
        return nullptr;
    }
    libusb_set_auto_detach_kernel_driver(h, 1);
    r = libusb_claim_interface(h, 0);
    if (r < 0)
        r = libusb_claim_interface(h, 1);
    if (r < 0) {
        QV_LOGN("_usb_ll_dev_open", QV_LOG_ERR, "[%s] libusb_claim_interface failed: %s\n",
                libusb_error_name(r));
        release_open(lldev, ctx, h, fresh);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->ctx = ctx;
        p->handle = h;
        p->loop_running = 0;
        p->closing = 0;
        p->abort = 1;
        try {
            p->thread = std::thread(event_thread, lldev);
        } catch (...) {
            QV_LOGN("_usb_ll_dev_open", QV_LOG_ERR, "[%s]  create evt thread failed\n");
            p->ctx = nullptr;
            p->handle = nullptr;
            libusb_release_interface(h, 0);
            libusb_release_interface(h, 1);
            release_open(lldev, ctx, h, fresh);
            return nullptr;
        }
    }
    if (lldev->desc.ops != &usb_ll_ops) // a re-open finds itself bound already
        lldev->desc.ops = &usb_ll_ops;
    return lldev;
}

void close_device(qvoro_lldev_t *lldev, bool keep_record) {
    Priv *p = priv_of(lldev);
    if (!p || !p->ctx || !p->handle) {
        QV_LOGN("usb_ll_dev_close", QV_LOG_WRN, "[%s] device no need to closed!\n");
        if (p && !keep_record)
            priv_free(lldev);
        return;
    }
    // Ring transfers still in flight must finish on the event thread before
    // it stops; otherwise they would complete into freed buffers.
    p->abort = 1;
    drain_ring(p, 2000);
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (!p->closing) {
            QV_LOGN("usb_ll_dev_close", QV_LOG_DBG, "[%s] stop evt thread...\n");
            p->closing = 1;
            libusb_interrupt_event_handler(p->ctx); // end its wait for events now
        }
        if (p->thread.joinable())
            p->thread.join();
        libusb_release_interface(p->handle, 0);
        libusb_release_interface(p->handle, 1);
        libusb_close(p->handle);
        libusb_exit(p->ctx);
        p->handle = nullptr;
        p->ctx = nullptr;
    }
    if (!keep_record)
        priv_free(lldev);
}

namespace {

qvoro_lldev_t *usb_dev_open(qvoro_lldev_t *lldev) { return lldev ? open_device(lldev) : nullptr; }

qvoro_lldev_t *usb_dev_open_by_fd(qvoro_lldev_t *lldev, int32_t) { return usb_dev_open(lldev); }

void usb_dev_close(qvoro_lldev_t *lldev) {
    if (lldev && lldev->desc.if_type == QVORO_DEV_IF_USB)
        close_device(lldev, false);
}

} // namespace

} // namespace qv::usb

namespace qv {

const qvoro_ll_ops_t usb_ll_ops = {
    usb::usb_init,      usb::usb_uninit,  usb::usb_set_debug, usb::usb_dev_open,
    usb::usb_dev_open_by_fd, usb::usb_dev_close, usb::usb_dev_list, usb::exe_cmd,
    usb::tx_data,       usb::cap_abort,   usb::cap_start,     usb::cap_stop,
    usb::dev_reset,     usb::reg_write,   usb::reg_read,      usb::param_set,
    usb::param_get,
};

} // namespace qv
