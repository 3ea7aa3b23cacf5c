// The libusb-1.0 calls a camera host uses, on the emulated bus. Completion
// callbacks run only inside the event-handling calls, on the thread that
// makes them, as with the real library: submitting only queues a transfer;
// the event handler decides its outcome (data, timeout, stall, cancel, gone
// device) and calls back without the bus lock held.
#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include "bus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

using qvsim::bus;
using qvsim::Camera;
using qvsim::Clock;

namespace {

// Declared ahead so that the context can hold pointers to it; the second unnamed namespace below
// reopens this one and completes the same type.
struct Xfer;

} // namespace

// Fields are read and written under the bus lock. Only the default context is counted through
// refs; one made for an explicit libusb_init pointer is deleted by its first libusb_exit.
struct libusb_context {
    int refs = 1;
    int log_level = 0;
    // Stays set until an event-handling call consumes it, so an interrupt raised while nobody
    // waits ends the next idle wait at once.
    bool interrupted = false;
    // Not owned: the memory belongs to whoever allocated the transfer. Order matters because
    // collect offers camera data to the front entry first.
    std::vector<Xfer *> inflight; // submission order
};

// A snapshot taken when the list was built. Bus, port, address and speed are not refreshed later;
// camera_of compares epoch and gen with the live bus to tell whether the snapshot still applies.
struct libusb_device {
    libusb_context *ctx;
    int refs;
    int cam; // -1: the root hub
    uint32_t epoch, gen;
    uint8_t bus, port, address;
    int speed;
};

// Holds one reference on dev, taken in libusb_open and given back in libusb_close.
struct libusb_device_handle {
    libusb_device *dev;
    // Bit n stands for interface n. Claims are kept per handle, so a claim on one handle does not
    // block another.
    uint32_t claimed = 0;
};

namespace {

using Lock = std::unique_lock<std::mutex>;

// Private state of a transfer. It goes Idle, InFlight, Done and back to Idle; Done exists only
// while the event handler holds the bus lock, so other calls see just Idle or InFlight.
struct Xfer {
    enum State : uint8_t { Idle, InFlight, Done };
    State state = Idle;
    // Only a request: the transfer stays queued until the next collect turns it into a CANCELLED
    // result.
    bool cancel = false;
    bool decided = false; // control and bulk-out outcomes are known at submit
    libusb_transfer_status result = LIBUSB_TRANSFER_COMPLETED;
    int actual = 0;
    // The maximum time point means no timeout, and it drops out naturally when the earliest wake
    // time is computed.
    Clock::time_point deadline = Clock::time_point::max();
    libusb_context *ctx = nullptr;
};

// The public transfer lives right behind our record in one allocation.
constexpr size_t kHead = (sizeof(Xfer) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
// kHead is the record size rounded up to the strictest alignment, so the public struct is
// correctly aligned: a 40-byte record with 16-byte alignment would give (40 + 15) & ~15 = 48.
libusb_transfer *pub(Xfer *x) { return reinterpret_cast<libusb_transfer *>(reinterpret_cast<char *>(x) + kHead); }
// Valid only for pointers that came from libusb_alloc_transfer; a libusb_transfer placed elsewhere
// has no record in front of it.
Xfer *impl(libusb_transfer *t) { return reinterpret_cast<Xfer *>(reinterpret_cast<char *>(t) - kHead); }

libusb_context *g_default = nullptr; // guarded by the bus lock

// Call with the bus lock held, since it may create and store g_default.
libusb_context *ctx_or_default(libusb_context *ctx) {
    if (ctx)
        return ctx;
    if (!g_default)
        g_default = new libusb_context; // implicit default context, as libusb allows
    return g_default;
}

// The camera behind a device, or null when it left the bus since the device
// was listed (or the bus was rebuilt). Bus lock held.
Camera *camera_of(const libusb_device *d) {
    // The epoch test must precede the lookup: after a rebuild, the stored index could name a
    // different camera. The root hub has no camera and also yields null.
    if (d->cam < 0 || d->epoch != bus().epoch)
        return nullptr;
    Camera *c = bus().camera(d->cam);
    // A camera present in the same slot is not enough. If the device was listed with gen 3 and the
    // slot now has gen 4, the old device counts as gone.
    return c && c->present && c->gen == d->gen ? c : nullptr;
}

// The bus keeps a single level, so the last context to set one decides it for all. Bus lock held.
void set_level(libusb_context *ctx, int level) {
    ctx->log_level = level;
    bus().usb_log_level = level;
}

// The host's completion flag may be written by another thread without a
// lock (as real libusb programs do); reading it here is the library's part
// of that arrangement, not a race of the emulator's own state.
__attribute__((no_sanitize("thread"))) bool flag_set(const int *completed) {
    // The volatile read makes each check load the flag from memory again; a null pointer counts as
    // not set.
    return completed && *reinterpret_cast<const volatile int *>(completed) != 0;
}

// Decides the outcome of every transfer of `ctx` that can complete now, in
// submission order; moves them to `done`. Bus lock held.
void collect(libusb_context *ctx, Clock::time_point now, std::vector<Xfer *> *done, Clock::time_point *wake) {
    // Nothing is erased during this loop, which keeps the iteration valid; finished entries are
    // only marked and then swept out together below.
    for (Xfer *x : ctx->inflight) {
        libusb_transfer *t = pub(x);
        // The handle is still alive here because libusb_close drops its queued transfers before
        // deleting it.
        Camera *cam = camera_of(t->dev_handle->dev);
        bool fin = true;
        // The order of these tests is the priority of outcomes. A cancel overrides even a result
        // decided at submission, and a missing camera overrides everything but a cancel. Past the
        // decided test only bulk-in transfers remain.
        if (x->cancel) {
            x->result = LIBUSB_TRANSFER_CANCELLED;
        } else if (!cam) {
            x->result = LIBUSB_TRANSFER_NO_DEVICE;
        } else if (x->decided) {
            // outcome known since submission
        } else if (cam->take_stall()) {
            // The stall is asked for once per waiting bulk-in transfer, in queue order, and is
            // tested before any data is taken.
            x->result = LIBUSB_TRANSFER_STALL;
        } else if (cam->bulk_ready(now) && (x->actual = cam->bulk_fill(t->buffer, t->length, now)) > 0) {
            // Data is tried before the deadline, so a transfer whose time has just run out still
            // completes if bytes are ready. A fill that returns 0 is no completion and falls
            // through to the deadline test.
            x->result = LIBUSB_TRANSFER_COMPLETED;
        } else if (now >= x->deadline) {
            x->result = LIBUSB_TRANSFER_TIMED_OUT;
        } else {
            // Still pending: the wake time is pulled forward to the earliest moment this transfer
            // could change. With 60 s left to the caller, a deadline in 500 ms and camera data due
            // in 33 ms, the handler sleeps 33 ms.
            fin = false;
            *wake = std::min({*wake, x->deadline, cam->bulk_next(now)});
        }
        if (fin) {
            // Done is the mark that the sweep after the loop looks for; the event handler resets
            // it to Idle before unlocking.
            x->state = Xfer::Done;
            t->status = x->result;
            t->actual_length = x->actual;
            done->push_back(x);
        }
    }
    if (!done->empty())
        std::erase_if(ctx->inflight, [](Xfer *x) { return x->state == Xfer::Done; });
}

// A null handle drops everything on the context. The transfers become Idle with their public
// status untouched, so their owner can still free or resubmit them. Bus lock held.
void drop_inflight(libusb_context *ctx, const libusb_device_handle *h) {
    std::erase_if(ctx->inflight, [h](Xfer *x) {
        if (h && pub(x)->dev_handle != h)
            return false;
        x->state = Xfer::Idle;
        return true;
    });
}

// Maps a final status to the return code of the synchronous calls. Cancelled and general errors
// have no code of their own here and become LIBUSB_ERROR_IO.
int transfer_error(libusb_transfer_status s) {
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
    }
}

void LIBUSB_CALL sync_done(libusb_transfer *t) { *static_cast<int *>(t->user_data) = 1; }

// Runs one transfer to its end on the calling thread, as the synchronous
// libusb calls do.
int run_sync(libusb_transfer *t, int *actual) {
    // The callback writes to this stack variable through user_data, so after a successful submit
    // the function must not return until it is set.
    int done = 0;
    t->callback = sync_done;
    t->user_data = &done;
    // A refused submit leaves the transfer out of the queue, so no callback can follow and
    // returning at once is correct.
    int r = libusb_submit_transfer(t);
    if (r < 0)
        return r;
    libusb_context *ctx = t->dev_handle->dev->ctx;
    // One event call may return after its 60 s limit or after finishing other transfers, hence the
    // loop. Callbacks of unrelated transfers on this context can therefore run inside a
    // synchronous call, and another thread's event call may be the one that sets done.
    while (!done)
        libusb_handle_events_completed(ctx, &done);
    *actual = t->actual_length;
    return transfer_error(t->status);
}

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().ensure();
    if (ctx) {
        *ctx = new libusb_context;
        return 0;
    }
    // Each init with a null pointer shares the one default context and must be matched by its own
    // libusb_exit.
    if (g_default)
        ++g_default->refs;
    else
        g_default = new libusb_context;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (!ctx) {
        // With no default context this does nothing; otherwise only the last reference goes on to
        // the teardown.
        if (!g_default || --g_default->refs > 0)
            return;
        ctx = g_default;
        g_default = nullptr;
    }
    // Must come before the delete: it makes queued transfers Idle, so a later libusb_free_transfer
    // does not reach for the deleted context's queue.
    drop_inflight(ctx, nullptr);
    delete ctx;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *ctx, int level) {
    std::lock_guard<std::mutex> lk(bus().mu);
    set_level(ctx_or_default(ctx), level);
}

int LIBUSB_CALL libusb_set_option(libusb_context *ctx, enum libusb_option option, ...) {
    // Options other than the log level are accepted without effect, except USBDK, which is
    // refused. The variadic argument is read only once the option is known to carry an int.
    if (option != LIBUSB_OPTION_LOG_LEVEL)
        return option == LIBUSB_OPTION_USE_USBDK ? LIBUSB_ERROR_NOT_SUPPORTED : 0;
    va_list ap;
    va_start(ap, option);
    int level = va_arg(ap, int);
    va_end(ap);
    // Out-of-range levels are rejected before any state changes; libusb_set_debug stores its level
    // without this test.
    if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lk(bus().mu);
    set_level(ctx_or_default(ctx), level);
    return 0;
}

// The callback is accepted and dropped, so it is never called.
void LIBUSB_CALL libusb_set_log_cb(libusb_context *, libusb_log_cb, int) {}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version v = {1, 0, 26, 11724, "", "camera emulator"};
    return &v;
}

// Hotplug answers 0, which tells a host to list devices again instead of waiting for hotplug
// callbacks.
int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}

// Takes both error codes and transfer statuses in one switch. That works because errors are
// negative and statuses positive; only 0 is shared, and its text names both.
const char *LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default: return "**UNKNOWN**";
    }
}

// Covers error codes only: a nonzero transfer status gives "Unknown error".
const char *LIBUSB_CALL libusb_strerror(int code) {
    switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown error";
    }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    std::lock_guard<std::mutex> lk(bus().mu);
    ctx = ctx_or_default(ctx);
    // The bus is advanced to the current time before the presence flags are read.
    bus().tick(Clock::now());
    std::vector<libusb_device *> devs;
    // The root hub always comes first, so a successful list has at least one entry even with no
    // camera present.
    devs.push_back(new libusb_device{ctx, 1, -1, bus().epoch, 0, 1, 0, 1, LIBUSB_SPEED_HIGH});
    // The slot index is stored, not the position in the list. With slots 0 and 2 present and 1
    // absent, the list is hub, slot 0, slot 2, and the call returns 3.
    for (size_t i = 0; i < bus().cams.size(); ++i) {
        Camera *c = bus().cams[i].get();
        if (c->present)
            devs.push_back(new libusb_device{ctx, 1, static_cast<int>(i), bus().epoch, c->gen, c->bus,
                                             c->port, c->address, c->speed});
    }
    // One extra zeroed slot ends the array with a null, which is where libusb_free_device_list
    // stops.
    auto **arr = static_cast<libusb_device **>(calloc(devs.size() + 1, sizeof(libusb_device *)));
    if (!arr) {
        for (auto *d : devs)
            delete d;
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(devs.begin(), devs.end(), arr);
    *list = arr;
    return static_cast<ssize_t>(devs.size());
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
    std::lock_guard<std::mutex> lk(bus().mu);
    ++dev->refs;
    return dev;
}

// Takes the bus lock itself, and the mutex is not recursive, so callers must not hold it.
void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
    if (!dev)
        return;
    std::lock_guard<std::mutex> lk(bus().mu);
    if (--dev->refs == 0)
        delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (!list)
        return;
    // With unref_devices at 0 only the array is freed, and the caller still owns one reference per
    // device.
    if (unref_devices)
        for (libusb_device **d = list; *d; ++d)
            libusb_unref_device(*d);
    free(list);
}

// Built from constants and the snapshot alone, so it needs no lock and succeeds even after the
// camera has left.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->bNumConfigurations = 1;
    if (dev->cam < 0) {
        desc->bDeviceClass = LIBUSB_CLASS_HUB;
        desc->idVendor = 0x1D6B;
        desc->idProduct = 0x0002;
        return 0;
    }
    desc->idVendor = 0x111B;
    desc->idProduct = 0x1238;
    desc->bcdDevice = 0x0100;
    // These indexes are the ones libusb_get_string_descriptor_ascii answers: vendor, product and
    // serial text.
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return dev->bus; }
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) { return dev->port; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) { return dev->address; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device *dev) { return dev->speed; }
// Null for cameras as well as for the hub, so the tree cannot be walked upwards.
libusb_device *LIBUSB_CALL libusb_get_parent(libusb_device *) { return nullptr; }

// Every camera sits directly on the root hub, so its path is one port long; the hub's own path is
// empty and returns 0.
int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int len) {
    if (dev->cam < 0)
        return 0;
    if (len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = dev->port;
    return 1;
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint) {
    // 0x81 is the bulk-in endpoint and 0x01 the bulk-out one; the hub has neither.
    if (dev->cam < 0 || (endpoint != 0x81 && endpoint != 0x01))
        return LIBUSB_ERROR_NOT_FOUND;
    return dev->speed >= LIBUSB_SPEED_HIGH ? 512 : 64;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle) {
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().tick(Clock::now());
    // The hub is refused before camera_of, which would otherwise report it as a missing device.
    if (dev->cam < 0)
        return LIBUSB_ERROR_ACCESS;
    Camera *c = camera_of(dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    // The handle's own reference keeps the device alive after the caller frees the list. No
    // exclusivity is enforced: a device may be opened several times.
    ++dev->refs;
    c->opened();
    *handle = new libusb_device_handle{dev};
    return 0;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vid, uint16_t pid) {
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *h = nullptr;
    // A failed listing gives a negative n, so the loop is skipped and list, never assigned, is not
    // freed. A matching device that fails to open does not end the search.
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == vid && d.idProduct == pid && libusb_open(list[i], &h) != 0)
            h = nullptr;
    }
    // Dropping the list's references leaves the opened device alive through the one its handle
    // holds.
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return h;
}

// Transfers still queued on the handle are dropped without a callback.
void LIBUSB_CALL libusb_close(libusb_device_handle *h) {
    if (!h)
        return;
    // Saved first, because the handle is deleted before the device reference is released.
    libusb_device *dev = h->dev;
    {
        std::lock_guard<std::mutex> lk(bus().mu);
        // Queued transfers go before the handle does, since collect follows dev_handle for each
        // entry. The lock scope then ends because libusb_unref_device locks the same mutex.
        drop_inflight(dev->ctx, h);
        delete h;
    }
    libusb_unref_device(dev);
}

// The pointer is borrowed: no reference is added, so it lasts only as long as the handle or
// another reference does.
libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *h) { return h->dev; }

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *h, int *config) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (!camera_of(h->dev))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *h, int config) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (!camera_of(h->dev))
        return LIBUSB_ERROR_NO_DEVICE;
    // Configuration 1 is the only one; -1, libusb's value for unconfigured, is accepted too but
    // changes nothing.
    return config == 1 || config == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// The four driver calls act as if no kernel driver were ever bound: none is active, and detaching
// or attaching finds nothing.
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int) { return LIBUSB_ERROR_NOT_FOUND; }
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *, int) { return LIBUSB_ERROR_NOT_FOUND; }

// The camera has one interface, number 0.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *h, int iface) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (!camera_of(h->dev))
        return LIBUSB_ERROR_NO_DEVICE;
    if (iface != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // Claiming twice is harmless, and one release undoes both.
    h->claimed |= 1u;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *h, int iface) {
    std::lock_guard<std::mutex> lk(bus().mu);
    // The range test must come before the shift, because shifting a 32-bit value by 32 or more is
    // undefined.
    if (iface < 0 || iface > 31 || !(h->claimed & (1u << iface)))
        return LIBUSB_ERROR_NOT_FOUND;
    h->claimed &= ~(1u << iface);
    // The claim is dropped even when the camera is gone; only the return value reports the loss.
    return camera_of(h->dev) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *h, int iface, int alt) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (!camera_of(h->dev))
        return LIBUSB_ERROR_NO_DEVICE;
    return iface == 0 && alt == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *h, unsigned char endpoint) {
    std::lock_guard<std::mutex> lk(bus().mu);
    Camera *c = camera_of(h->dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    if (endpoint != 0x81 && endpoint != 0x01)
        return LIBUSB_ERROR_NOT_FOUND;
    // Both endpoints lead to the same call, so clearing either one clears the camera's halt.
    c->clear_halt();
    return 0;
}

// A port reset: the camera stops streaming and keeps its address.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle *h) {
    std::lock_guard<std::mutex> lk(bus().mu);
    Camera *c = camera_of(h->dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    // A setup packet in USB layout: the last two bytes, 1 and 0, give a little-endian length of 1,
    // matching the single data byte.
    uint8_t stop[8] = {0x22, 0xC2, 5, 0, 0, 0, 1, 0};
    uint8_t data[1] = {0xC2};
    int actual;
    // Goes straight to the camera's control handler, the one submitted control transfers use, and
    // ignores its result. Transfers already queued stay queued.
    c->control(stop, data, &actual, Clock::now());
    return 0;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t index, unsigned char *data, int length) {
    std::lock_guard<std::mutex> lk(bus().mu);
    Camera *c = camera_of(h->dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    std::string s = index == 1 ? c->vendor() : index == 2 ? c->product() : index == 3 ? c->serial_text() : "";
    // An unknown index, 0 included, or an empty text is reported like the stall a device gives for
    // a missing string.
    if (s.empty())
        return LIBUSB_ERROR_PIPE;
    if (length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // One byte is kept for the terminator: a 10-character text with length 8 copies 7 characters,
    // ends with a zero and returns 7.
    int n = std::min(static_cast<int>(s.size()), length - 1);
    memcpy(data, s.data(), static_cast<size_t>(n));
    data[n] = 0;
    return n;
}

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0)
        return nullptr;
    // Record, public struct and packet descriptors share one zeroed block, so a fresh transfer
    // starts with null pointers, no flags and no timeout.
    size_t size = kHead + sizeof(libusb_transfer) + static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    void *mem = calloc(1, size);
    if (!mem)
        return nullptr;
    Xfer *x = new (mem) Xfer;
    libusb_transfer *t = pub(x);
    t->num_iso_packets = iso_packets;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *t) {
    if (!t)
        return;
    Xfer *x = impl(t);
    {
        std::lock_guard<std::mutex> lk(bus().mu);
        // A queued transfer is taken out of its context first, or collect would later follow a
        // dangling pointer. No callback is made for it.
        if (x->state == Xfer::InFlight)
            std::erase(x->ctx->inflight, x);
    }
    // The buffer is released with free, so a host that sets this flag must have allocated it with
    // malloc or a relative.
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer)
        free(t->buffer);
    x->~Xfer();
    // The block starts at the private record, so x, not t, is the pointer to free.
    free(x);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *t) {
    Xfer *x = impl(t);
    std::lock_guard<std::mutex> lk(bus().mu);
    // A queued transfer cannot be queued twice. Inside its own callback it is already Idle, so
    // resubmitting there works.
    if (x->state != Xfer::Idle)
        return LIBUSB_ERROR_BUSY;
    if (!t->dev_handle || t->length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto now = Clock::now();
    bus().tick(now);
    Camera *c = camera_of(t->dev_handle->dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    // Clears what an earlier run left behind, so the same transfer can be submitted again and
    // again.
    x->cancel = false;
    x->decided = false;
    x->actual = 0;
    t->actual_length = 0;
    x->deadline = t->timeout ? now + std::chrono::milliseconds(t->timeout) : Clock::time_point::max();
    switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
        const int setup = static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE);
        // The first test guarantees that the length bytes can be read. With buffer[6] = 0x02 and
        // buffer[7] = 0x01 the data stage is 258 bytes, so t->length must be at least 266.
        if (t->length < setup || t->length < setup + (t->buffer[6] | (t->buffer[7] << 8)))
            return LIBUSB_ERROR_INVALID_PARAM;
        // The request takes effect on the camera now, during the submit; only the report waits for
        // the event handler. Cancelling later changes the reported status, not what the camera
        // did.
        bool ok = c->control(t->buffer, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, &x->actual, now);
        x->result = ok ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_STALL;
        x->decided = true;
        break;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
        if (t->endpoint == 0x01) {
            // The bytes are handed over at submission and the full length counts as sent, so a
            // bulk-out transfer never waits for its timeout.
            c->bulk_out(t->buffer, t->length);
            x->actual = t->length;
            x->result = LIBUSB_TRANSFER_COMPLETED;
            x->decided = true;
        } else if (t->endpoint != 0x81) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        break;
    // Interrupt and isochronous transfers can be allocated but end here.
    default:
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    // Reached only when every check has passed, so a failed submit leaves the transfer Idle and
    // out of the queue.
    x->ctx = t->dev_handle->dev->ctx;
    x->state = Xfer::InFlight;
    x->ctx->inflight.push_back(x);
    // A handler already asleep chose its wake time without this transfer; waking it makes it
    // collect again.
    bus().cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *t) {
    Xfer *x = impl(t);
    std::lock_guard<std::mutex> lk(bus().mu);
    // A second cancel, or one that comes after the outcome was collected, finds nothing to cancel.
    if (x->state != Xfer::InFlight || x->cancel)
        return LIBUSB_ERROR_NOT_FOUND;
    x->cancel = true;
    bus().cv.notify_all();
    return 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx) {
    std::lock_guard<std::mutex> lk(bus().mu);
    ctx_or_default(ctx)->interrupted = true;
    bus().cv.notify_all();
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv, int *completed) {
    auto now = Clock::now();
    // A null timeout means 60 s. A zero one gives until equal to now, so the loop makes a single
    // pass and returns without sleeping: a poll.
    auto until = tv ? now + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
                    : now + std::chrono::seconds(60);
    std::vector<Xfer *> done;
    {
        Lock lk(bus().mu);
        ctx = ctx_or_default(ctx);
        // Tested under the lock before anything is collected, so a caller whose transfer was
        // finished by another thread returns at once.
        if (flag_set(completed))
            return 0;
        for (;;) {
            now = Clock::now();
            bus().tick(now);
            // Starts from the caller's limit and the bus's next event; collect can only move it
            // earlier.
            auto wake = std::min(until, bus().next_event());
            collect(ctx, now, &done, &wake);
            if (!done.empty()) {
                // Under the lock: a cancel racing with the callbacks below
                // must see these transfers as no longer in flight.
                for (Xfer *x : done)
                    x->state = Xfer::Idle;
                break;
            }
            // Checked after collection, so finished transfers are delivered first and the
            // interrupt stays set for a later call.
            if (ctx->interrupted) {
                ctx->interrupted = false;
                return 0;
            }
            if (flag_set(completed) || now >= until)
                return 0;
            // Releases the lock while sleeping, which lets other threads submit and cancel. An
            // early or spurious wake only causes another pass.
            bus().cv.wait_until(lk, wake);
        }
    }
    // The lock is released by now, so callbacks may call back into these functions, each of which
    // takes it again.
    for (Xfer *x : done) {
        libusb_transfer *t = pub(x); // Idle already: the callback may submit it again
        // Read before the callback: once it ran, the transfer may be freed.
        const bool free_after = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (t->callback)
            t->callback(t);
        if (free_after)
            libusb_free_transfer(t);
    }
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) {
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *h, uint8_t request_type, uint8_t request, uint16_t value,
                                        uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    auto *buf = static_cast<unsigned char *>(malloc(LIBUSB_CONTROL_SETUP_SIZE + length));
    // Either allocation may have failed; both release functions accept null, so one path covers
    // every case.
    if (!t || !buf) {
        free(buf);
        libusb_free_transfer(t);
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_fill_control_setup(buf, request_type, request, value, index, length);
    // Only an outgoing data stage is copied in; for an IN request the space behind the setup
    // packet is left for the camera to fill.
    if (!(request_type & LIBUSB_ENDPOINT_IN) && length)
        memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, data, length);
    // The setup packet must already be in place, because this helper takes the transfer length
    // from it. Callback and user data are left null since run_sync sets its own.
    libusb_fill_control_transfer(t, h, buf, nullptr, nullptr, timeout);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    int actual = 0;
    int r = run_sync(t, &actual);
    // Copied before the transfer is freed, because the flag set above makes that free buf as well.
    if (r == 0 && (request_type & LIBUSB_ENDPOINT_IN))
        memcpy(data, buf + LIBUSB_CONTROL_SETUP_SIZE, static_cast<size_t>(actual));
    libusb_free_transfer(t);
    return r == 0 ? actual : r;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length,
                                     int *transferred, unsigned int timeout) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (!t)
        return LIBUSB_ERROR_NO_MEM;
    // Works directly on the caller's memory, so no free-buffer flag is set and the data needs no
    // copy.
    libusb_fill_bulk_transfer(t, h, endpoint, data, length, nullptr, nullptr, timeout);
    int actual = 0;
    int r = run_sync(t, &actual);
    // Written on failure too: a refused submit reports 0 bytes, and a timeout reports whatever
    // count the transfer ended with.
    if (transferred)
        *transferred = actual;
    libusb_free_transfer(t);
    return r;
}

} // extern "C"
