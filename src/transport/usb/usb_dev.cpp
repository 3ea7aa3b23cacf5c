// USB discovery, open and close, and the transport's operations table.
#include "base/log.h"
#include "transport/registry.h"
#include "transport/usb/usb_priv.h"

#include <cstring>

namespace qv::usb {

namespace {

// Kept for contexts created later; one that already exists keeps the level it was given. Atomic,
// as it may be set while another thread opens or lists devices.
std::atomic<int> g_stack_level{0};

// Nothing to prepare globally: each listing and each open creates a libusb context of its own.
bool usb_init() { return true; }
void usb_uninit() {}
void usb_set_debug(uint32_t level) { g_stack_level = stack_level(level); }

// Also takes a record that is only partly built, since libusb_free_transfer() ignores null. No
// ring transfer may be in flight: libusb would complete it into freed memory.
void priv_release(Priv *p) {
    if (!p)
        return;
    for (libusb_transfer *t : p->xfer)
        libusb_free_transfer(t);
    free_ring_buffers(p);
    delete_record(p);
}

// The private record with its ring transfers (the buffers come with the
// first capture), or null when memory runs out: the open then fails.
Priv *priv_alloc() {
    Priv *p = try_new<Priv>();
    if (!p) {
        QV_LOGE("_usb_ll_dev_priv_alloc", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return nullptr;
    }
    // By reference, so each transfer is in the record as soon as it exists and priv_release()
    // finds it when a later one fails.
    for (libusb_transfer *&t : p->xfer) {
        t = libusb_alloc_transfer(0);
        if (!t) {
            QV_LOGE("_usb_ll_dev_priv_alloc", QVORO_FAIL_NOMEM, "[%s] malloc failed!\n");
            priv_release(p);
            return nullptr;
        }
    }
    return p;
}

void priv_free(qvoro_lldev_t *lldev) {
    priv_release(priv_of(lldev));
    // Cleared so that the next open sees no record and allocates a fresh one.
    lldev->desc.priv = nullptr;
}

// The caller owns the context and ends it with libusb_exit() after closing the handles opened from
// it.
libusb_context *new_context(const char *fn) {
    libusb_context *ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r < 0) {
        QV_LOGE(fn, QVORO_FAIL_IO, "[%s]  create usb context failed: %s\n", libusb_error_name(r));
        return nullptr;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, g_stack_level.load());
    return ctx;
}

// Names `dev` in the descriptor; the private record stays.
void fill_desc(qvoro_dev_desc_t *d, libusb_device *dev) {
    memset(&d->if_info, 0, sizeof d->if_info);
    // From here on the descriptor names one particular camera, and a later open looks for that one
    // only.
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

// One device of a bus listing, its descriptor read.
struct Entry {
    int index;
    // Borrowed from the listing: good until the list is freed, unless an open handle holds its own
    // reference.
    libusb_device *dev;
    libusb_device_descriptor dd;
    int bus, port, addr, speed;
};

// Visits the devices of `list` in order until `visit` returns true; one
// whose descriptor cannot be read is logged under `fn` and skipped.
template <typename Visit> void walk(libusb_device **list, ssize_t n, const char *fn, Visit &&visit) {
    for (ssize_t i = 0; i < n; ++i) {
        Entry e{static_cast<int>(i), list[i], {}, 0, 0, 0, 0};
        if (libusb_get_device_descriptor(e.dev, &e.dd) < 0) {
            QV_LOGE(fn, QVORO_FAIL_IO, "[%s]   Failed to get device desc of device %d\n", e.index);
            continue;
        }
        e.bus = libusb_get_bus_number(e.dev);
        e.port = libusb_get_port_number(e.dev);
        e.addr = libusb_get_device_address(e.dev);
        e.speed = libusb_get_device_speed(e.dev);
        if (visit(e))
            return;
    }
}

// Fills at most `max` descriptors and returns how many. They hold numbers, not libusb pointers, so
// they outlive the temporary context used here.
int32_t usb_dev_list(qvoro_dev_desc_t *desc, int32_t max) {
    if (!desc || max <= 0)
        return 0;
    libusb_context *ctx = nullptr;
    libusb_device **list = nullptr;
    // Starts negative so that a failed libusb_init() and a failed listing end in the same branch.
    ssize_t n = -1;
    if (libusb_init(&ctx) >= 0) {
        libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, g_stack_level.load());
        n = libusb_get_device_list(ctx, &list);
    }
    if (n < 0) {
        QV_LOGE("usb_ll_dev_list", QVORO_FAIL_IO, "[%s]   enum usb device failed: %d \n",
                static_cast<int>(n));
        // Null when libusb_init() itself failed; libusb_exit(nullptr) would act on the default
        // context instead.
        if (ctx)
            libusb_exit(ctx);
        return 0;
    }
    QV_LOGN("usb_ll_dev_list", QV_LOG_DBG, "[%s] probe qvoro device (max=%d) in %d usb device\n",
            max, static_cast<int>(n));
    int32_t found = 0;
    walk(list, n, "usb_ll_dev_list", [&](const Entry &e) {
        QV_LOGN("usb_ll_dev_list", QV_LOG_TRC, "[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", e.index,
                e.dd.idVendor, e.dd.idProduct, e.port, e.bus, e.addr);
        if (!is_camera(e.dd))
            return false;
        qvoro_dev_desc_t *d = &desc[found++];
        // Clears the whole entry, the private pointer included; fill_desc() alone would leave that
        // as it was.
        memset(d, 0, sizeof *d);
        fill_desc(d, e.dev);
        QV_LOGN("usb_ll_dev_list", QV_LOG_DBG,
                "[%s]   QVORO device (speed=%d) found @ %03d:%03d:%03d, %p\n",
                int(d->if_info.usb.speed), e.port, e.bus, e.addr, static_cast<void *>(d));
        // Stops the walk once the array is full: with max = 2 the second camera ends it, before
        // desc[2] could be written.
        return found >= max;
    });
    // The list and its device references go before the context they came from.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return found;
}

// The camera the descriptor names (bus and port; the address changes on
// every re-plug), opened, or null.
libusb_device_handle *open_named(qvoro_dev_desc_t &d, const Entry &e) {
    QV_LOGN("_usb_ll_dev_open", QV_LOG_TRC, "[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n",
            e.index, e.dd.idVendor, e.dd.idProduct, e.speed, e.bus, e.port, e.addr);
    if (!is_camera(e.dd) || e.bus != d.if_info.usb.bus || e.port != d.if_info.usb.port)
        return nullptr;
    QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG, "[%s] open qvoro device @ %03d:%03d:%03d\n",
            int(d.if_info.usb.bus), int(d.if_info.usb.port), int(d.if_info.usb.addr));
    libusb_device_handle *h = nullptr;
    int r = libusb_open(e.dev, &h);
    if (r < 0) {
        QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG, "[%s] failed to open this device: %s\n",
                libusb_error_name(r));
        return nullptr;
    }
    // The camera may have come back at another speed after a re-plug, so the descriptor takes the
    // current one.
    d.if_info.usb.speed = static_cast<uint8_t>(e.speed);
    return h;
}

// Any camera, for the default device: opened and named in the descriptor,
// or null.
libusb_device_handle *open_any(qvoro_dev_desc_t &d, const Entry &e) {
    if (!is_camera(e.dd))
        return nullptr;
    QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG, "[%s] found qvoro device (speed=%d) @ %03d:%03d:%03d\n",
            e.speed, e.bus, e.port, e.addr);
    // libusb numbers low speed 1, full speed 2 and high speed 3, with 0 for unknown. A slow link
    // only earns a warning; the camera is opened all the same.
    if (e.speed <= 2)
        QV_LOGN("_usb_ll_dev_open", QV_LOG_WRN,
                "[%s] found qvoro device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", e.speed,
                e.bus, e.port, e.addr);
    libusb_device_handle *h = nullptr;
    int r = libusb_open(e.dev, &h);
    if (r < 0) {
        QV_LOGN("_usb_ll_dev_open", QV_LOG_DBG,
                "[%s]   failed to open this device: %s, try next ...\n", libusb_error_name(r));
        return nullptr;
    }
    // Only after a successful open, so a camera that refused leaves no trace in the descriptor and
    // the walk can try the next.
    fill_desc(&d, e.dev);
    return h;
}

// Finds and opens the camera for the descriptor; the handle or null.
libusb_device_handle *find_and_open(qvoro_lldev_t *lldev, libusb_device **list, ssize_t n) {
    qvoro_dev_desc_t &d = lldev->desc;
    const bool named = d.valid; // fill_desc sets it on the way
    libusb_device_handle *h = nullptr;
    // The walk ends at the first camera that opens; one that matches but fails to open does not
    // stop it.
    walk(list, n, "_usb_ll_dev_open", [&](const Entry &e) {
        h = named ? open_named(d, e) : open_any(d, e);
        return h != nullptr;
    });
    return h;
}

// Undoes a failed open: the record goes too when this open created it.
void release_open(qvoro_lldev_t *lldev, libusb_context *ctx, libusb_device_handle *h,
                  bool fresh) {
    // libusb wants the handle closed before its context ends. A record that was there before the
    // open stays, as other threads may hold it.
    if (h)
        libusb_close(h);
    if (ctx)
        libusb_exit(ctx);
    if (fresh)
        priv_free(lldev);
}

} // namespace

// Opens the camera named in the descriptor, or the first one that opens, and starts its event
// thread. The handle and context stay local until the interface is claimed, so a failure up to
// then has nothing to take back from the record.
qvoro_lldev_t *open_device(qvoro_lldev_t *lldev) {
    if (lldev->desc.if_type != QVORO_DEV_IF_USB && lldev->desc.if_type != QVORO_DEV_IF_ANY)
        return nullptr;
    // A record kept over a connection reset is reused: calls on other
    // threads may hold it and are refused until the device is back.
    const bool fresh = lldev->desc.priv == nullptr;
    if (fresh) {
        lldev->desc.priv = priv_alloc();
        if (!lldev->desc.priv)
            return nullptr;
    }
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
        QV_LOGE("_usb_ll_dev_open", QVORO_FAIL_IO, "[%s]   enum libusb device failed: %d \n",
                static_cast<int>(n));
        release_open(lldev, ctx, nullptr, fresh);
        return nullptr;
    }
    QV_LOGN("_usb_ll_dev_open", QV_LOG_TRC, "[%s]   %d usb device found \n", static_cast<int>(n));
    libusb_device_handle *h = find_and_open(lldev, list, n);
    // The opened handle keeps its own reference to the device, so dropping the list's references
    // does not invalidate it.
    libusb_free_device_list(list, 1);
    if (!h) {
        release_open(lldev, ctx, nullptr, fresh);
        return nullptr;
    }
    if (lldev->desc.if_type != QVORO_DEV_IF_USB)
        lldev->desc.if_type = QVORO_DEV_IF_USB;
    // Done before claiming: libusb refuses to change the configuration while an interface is
    // claimed.
    int r = libusb_set_configuration(h, 1);
    if (r < 0) {
        QV_LOGE("_usb_ll_dev_open", QVORO_FAIL_IO, "[%s] libusb_set_configuration failed: %s\n",
                libusb_error_name(r));
        release_open(lldev, ctx, h, fresh);
        return nullptr;
    }
    // Has to precede the claim, which is when a kernel driver gets detached. The result is ignored
    // because some platforms do not support it.
    libusb_set_auto_detach_kernel_driver(h, 1);
    r = libusb_claim_interface(h, 0);
    // Interface 1 is tried only when 0 is refused, so a single interface is claimed. The release
    // code names both, as releasing an unclaimed one merely returns an error.
    if (r < 0)
        r = libusb_claim_interface(h, 1);
    if (r < 0) {
        QV_LOGE("_usb_ll_dev_open", QVORO_FAIL_IO, "[%s] libusb_claim_interface failed: %s\n",
                libusb_error_name(r));
        release_open(lldev, ctx, h, fresh);
        return nullptr;
    }
    {
        // Context, handle and flags change together under the lock, so a caller that takes it sees
        // the device either fully open or not at all.
        std::lock_guard<std::mutex> g(p->lock);
        p->ctx = ctx;
        p->handle = h;
        p->loop_running = 0;
        // Left over from the previous connection on a kept record; while it is set, run_sync()
        // refuses to submit.
        p->loop_ended = 0;
        p->closing = 0;
        p->abort = 1;
        try {
            // std::thread throws when the system cannot start a thread, hence the try block around
            // it.
            p->thread = std::thread(event_thread, lldev);
        } catch (...) {
            QV_LOGE("_usb_ll_dev_open", QVORO_FAIL_IO, "[%s]  create evt thread failed\n");
            // Taken back before the handle is closed, so a kept record does not point at a dead
            // one.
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

// Shuts down in a fixed order: stop the ring, end the event thread, release the interfaces, close
// the handle, end the context. With `keep_record` the private record survives for a later
// open_device().
void close_device(qvoro_lldev_t *lldev, bool keep_record) {
    Priv *p = priv_of(lldev);
    if (!p || !p->ctx || !p->handle) {
        QV_LOGN("usb_ll_dev_close", QV_LOG_WRN, "[%s] device no need to closed!\n");
        // A device that is not open may still have a record, kept from a reset, and it is freed
        // here.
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
            // Set before the interrupt, so the event thread finds the request when its wait ends.
            p->closing = 1;
            libusb_interrupt_event_handler(p->ctx); // end its wait for events now
        }
        // Joined with p->lock held, so the event thread must not need that lock to finish. Callers
        // waiting for it get in only after the handle is null.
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

// The file descriptor is ignored; the camera is searched for as in a plain open.
qvoro_lldev_t *usb_dev_open_by_fd(qvoro_lldev_t *lldev, int32_t) { return usb_dev_open(lldev); }

// Checks the interface type first, because `priv` of another transport's device is a different
// kind of record.
void usb_dev_close(qvoro_lldev_t *lldev) {
    if (lldev && lldev->desc.if_type == QVORO_DEV_IF_USB)
        close_device(lldev, false);
}

} // namespace

} // namespace qv::usb

namespace qv {

// Devices reach these functions through desc.ops, set by fill_desc() and open_device(). An
// operation left out of the list would be a null pointer.
const qvoro_ll_ops_t usb_ll_ops = {
    .init = usb::usb_init,
    .uninit = usb::usb_uninit,
    .set_debug = usb::usb_set_debug,
    .dev_open = usb::usb_dev_open,
    .dev_open_by_fd = usb::usb_dev_open_by_fd,
    .dev_close = usb::usb_dev_close,
    .dev_list = usb::usb_dev_list,
    .exe_cmd = usb::exe_cmd,
    .tx_data = usb::tx_data,
    .cap_abort = usb::cap_abort,
    .cap_start = usb::cap_start,
    .cap_stop = usb::cap_stop,
    .dev_reset = usb::dev_reset,
    .reg_write = usb::reg_write,
    .reg_read = usb::reg_read,
    .param_set = usb::param_set,
    .param_get = usb::param_get,
};

} // namespace qv
