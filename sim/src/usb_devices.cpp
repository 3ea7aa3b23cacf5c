// The device half of the libusb interface: contexts, the device list and
// descriptors, handles, configuration, interfaces, halts and resets, error
// names.
#include "usb_objects.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace qvsim {

namespace {

// Context used whenever a caller passes null. It is created either by libusb_init(nullptr) or on
// first need by ctx_or_default, and it is read and written under the bus lock. Its refs field
// counts the null-context inits that libusb_exit has to undo.
libusb_context *g_default = nullptr;

} // namespace

// Callers hold the bus lock, since two threads racing here could each create a default context.
libusb_context *ctx_or_default(libusb_context *ctx) {
    if (ctx)
        return ctx;
    if (!g_default)
        g_default = new libusb_context; // implicit default context, as libusb allows
    return g_default;
}

// The camera behind a device, or null when it left the bus since the device
// was listed (or the bus was rebuilt).
Camera *camera_of(const libusb_device *d) {
    // The epoch is compared before the index is used: after a rebuild, the same index may belong
    // to another camera.
    if (d->cam < 0 || d->epoch != bus().epoch)
        return nullptr;
    Camera *c = bus().camera(d->cam);
    // Presence alone is not enough. The gen copied at listing must still match, so an old device
    // object stays dead even if a camera is present again in the same slot.
    return c && c->present && c->gen == d->gen ? c : nullptr;
}

// Needs the bus lock. The predicate also does the work: each matching transfer goes back to Idle
// as it is removed, while the others keep their submission order. No callback runs, so whoever
// waits for one gets no notice.
void drop_inflight(libusb_context *ctx, const libusb_device_handle *h) {
    std::erase_if(ctx->inflight, [h](Xfer *x) {
        if (h && pub(x)->dev_handle != h)
            return false;
        // Idle lets the owner submit the transfer again, and makes libusb_free_transfer skip the
        // removal from a queue whose context may already be deleted.
        x->state = Xfer::Idle;
        return true;
    });
}

} // namespace qvsim

using qvsim::g_default;

namespace {

// The level is stored twice: per context, and once for the whole bus, where the last call wins
// whichever context it named. The caller holds the bus lock.
void set_level(libusb_context *ctx, int level) {
    ctx->log_level = level;
    bus().usb_log_level = level;
}

} // namespace

extern "C" {

// A non-null argument yields a fresh, independent context on each call, whereas null calls share
// one counted default context.
int LIBUSB_CALL libusb_init(libusb_context **ctx) {
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().ensure();
    if (ctx) {
        *ctx = new libusb_context;
        return 0;
    }
    if (g_default)
        ++g_default->refs;
    else
        g_default = new libusb_context;
    return 0;
}

// An explicit context is deleted at once, but the default one only when its count runs out: after
// two libusb_init(nullptr) calls, the first exit takes refs from 2 to 1 and returns, and the
// second reaches 0 and deletes. Handles must be closed beforehand, because libusb_close still
// reads the context through the device.
void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
    std::lock_guard<std::mutex> lk(bus().mu);
    if (!ctx) {
        if (!g_default || --g_default->refs > 0)
            return;
        ctx = g_default;
        // Cleared so that a later null-context call builds a new default instead of using the
        // deleted one.
        g_default = nullptr;
    }
    drop_inflight(ctx, nullptr);
    delete ctx;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *ctx, int level) {
    std::lock_guard<std::mutex> lk(bus().mu);
    set_level(ctx_or_default(ctx), level);
}

int LIBUSB_CALL libusb_set_option(libusb_context *ctx, enum libusb_option option, ...) {
    // The variadic argument is read only for the log level, the one option here that is known to
    // carry an int. Other options are accepted and ignored, apart from UsbDk.
    if (option != LIBUSB_OPTION_LOG_LEVEL)
        return option == LIBUSB_OPTION_USE_USBDK ? LIBUSB_ERROR_NOT_SUPPORTED : 0;
    va_list ap;
    va_start(ap, option);
    int level = va_arg(ap, int);
    va_end(ap);
    if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lk(bus().mu);
    set_level(ctx_or_default(ctx), level);
    return 0;
}

void LIBUSB_CALL libusb_set_log_cb(libusb_context *, libusb_log_cb, int) {}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version v = {1, 0, 26, 11724, "", "camera emulator"};
    return &v;
}

// Hotplug support is answered with 0, so a program has to list the devices again to notice
// arrivals and departures.
int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}

// Errors are negative and transfer statuses positive, so one switch serves both; only 0 is shared,
// hence its double name. The strings are literals and must not be freed.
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

// Unlike libusb_error_name, this knows error codes only; a positive transfer status ends in the
// default text.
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

// Builds new device objects on each call, each with one reference owned by the list, so pointers
// from two listings differ even for the same camera. Compare bus and address instead. The root hub
// comes first, and absent cameras are skipped.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    std::lock_guard<std::mutex> lk(bus().mu);
    ctx = ctx_or_default(ctx);
    bus().tick(Clock::now());
    std::vector<libusb_device *> devs;
    devs.push_back(new libusb_device{ctx, 1, -1, bus().epoch, 0, 1, 0, 1, LIBUSB_SPEED_HIGH});
    // The index i is kept as the device's cam, so it must count absent cameras too; camera_of
    // later looks the camera up by it.
    for (size_t i = 0; i < bus().cams.size(); ++i) {
        Camera *c = bus().cams[i].get();
        if (c->present)
            devs.push_back(new libusb_device{ctx, 1, static_cast<int>(i), bus().epoch, c->gen, c->bus,
                                             c->port, c->address, c->speed});
    }
    // The extra zeroed slot is the null terminator that libusb_free_device_list stops at. With two
    // cameras present, four slots are allocated and 3 is returned.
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
    // Each unref takes the bus lock itself, so this loop must run without it.
    if (unref_devices)
        for (libusb_device **d = list; *d; ++d)
            libusb_unref_device(*d);
    free(list);
}

// Depends only on whether the device is the hub, so it needs no lock and still succeeds after the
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
    // These indices are the ones libusb_get_string_descriptor_ascii answers; the hub leaves them
    // at 0, which means no string.
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    return 0;
}

// These getters return values copied when the device was listed, so they keep answering after an
// unplug.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return dev->bus; }
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) { return dev->port; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) { return dev->address; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device *dev) { return dev->speed; }
libusb_device *LIBUSB_CALL libusb_get_parent(libusb_device *) { return nullptr; }

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int len) {
    if (dev->cam < 0)
        return 0;
    // Cameras sit directly on the root hub, so the port path is a single entry and one byte of
    // room is enough.
    if (len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = dev->port;
    return 1;
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint) {
    if (dev->cam < 0 || (endpoint != 0x81 && endpoint != 0x01))
        return LIBUSB_ERROR_NOT_FOUND;
    return dev->speed >= LIBUSB_SPEED_HIGH ? 512 : 64;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle) {
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().tick(Clock::now());
    if (dev->cam < 0)
        return LIBUSB_ERROR_ACCESS;
    Camera *c = camera_of(dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    // The handle holds its own reference, so the device outlives a list freed with unref_devices
    // set. libusb_close gives it back.
    ++dev->refs;
    c->opened();
    *handle = new libusb_device_handle{dev};
    return 0;
}

// Takes no lock itself, because the functions it calls each lock the non-recursive bus mutex. A
// match that fails to open is passed over and the search goes on to the next one.
libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vid, uint16_t pid) {
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == vid && d.idProduct == pid && libusb_open(list[i], &h) != 0)
            h = nullptr;
    }
    // When listing failed, list was never set and must not be freed. Otherwise the opened device
    // drops from two references to one, the handle's.
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return h;
}

// Transfers still queued on the handle are dropped without a callback.
void LIBUSB_CALL libusb_close(libusb_device_handle *h) {
    if (!h)
        return;
    // Saved first because the handle is deleted before the device reference is released. The inner
    // block ends the lock in time for libusb_unref_device, which would otherwise deadlock on it.
    libusb_device *dev = h->dev;
    {
        std::lock_guard<std::mutex> lk(bus().mu);
        drop_inflight(dev->ctx, h);
        delete h;
    }
    libusb_unref_device(dev);
}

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
    // Configuration 1 is the only one, and -1 is libusb's request for the unconfigured state.
    // Neither is stored, so libusb_get_configuration still reports 1.
    return config == 1 || config == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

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
    // Bit n of claimed stands for interface n. Claiming again is harmless, and the claim is
    // recorded on this handle alone.
    h->claimed |= 1u;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *h, int iface) {
    std::lock_guard<std::mutex> lk(bus().mu);
    // The range check keeps the shift within the 32-bit mask. A second release finds bit 0 already
    // clear and returns NOT_FOUND.
    if (iface < 0 || iface > 31 || !(h->claimed & (1u << iface)))
        return LIBUSB_ERROR_NOT_FOUND;
    // The claim is dropped even when the camera has gone; only the return value tells the
    // difference.
    h->claimed &= ~(1u << iface);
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
    // Both endpoints lead to the same call, so the halt is not tracked per endpoint here.
    c->clear_halt();
    return 0;
}

// A port reset: the camera stops streaming and keeps its address.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle *h) {
    std::lock_guard<std::mutex> lk(bus().mu);
    Camera *c = camera_of(h->dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    // A setup packet handed straight to the camera, since the bus lock is already held and a
    // queued transfer would take it again. Its last two bytes are the data length, low byte first:
    // 1, 0 gives 1, the size of data. The camera's answer does not affect the result.
    uint8_t stop[8] = {0x22, 0xC2, 5, 0, 0, 0, 1, 0};
    uint8_t data[1] = {0xC2};
    int actual;
    c->control(stop, data, &actual, Clock::now());
    return 0;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t index, unsigned char *data, int length) {
    std::lock_guard<std::mutex> lk(bus().mu);
    Camera *c = camera_of(h->dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    std::string s = index == 1 ? c->vendor() : index == 2 ? c->product() : index == 3 ? c->serial_text() : "";
    // An empty text is reported as a stall, before the buffer length is even looked at.
    if (s.empty())
        return LIBUSB_ERROR_PIPE;
    if (length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // One byte is reserved for the terminator, which the return value leaves out. An 8-character
    // text with length 5 copies 4 characters, writes the zero at data[4] and returns 4; length 1
    // gives just the terminator and 0.
    int n = std::min(static_cast<int>(s.size()), length - 1);
    memcpy(data, s.data(), static_cast<size_t>(n));
    data[n] = 0;
    return n;
}

} // extern "C"
