// The libusb objects of the emulated bus, shared by the device and the
// transfer halves of the libusb interface. Everything here is guarded by the
// bus lock.
#pragma once

#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include "bus.h"

#include <cstddef>
#include <thread>
#include <vector>

namespace qvsim {
struct Xfer;
}

struct libusb_context {
    int refs = 1;
    int log_level = 0;
    bool interrupted = false;
    std::vector<qvsim::Xfer *> inflight; // submission order
    // One thread at a time handles events (the event lock of libusb); the
    // others wait for it to finish a pass and return.
    bool handling = false;
    std::thread::id handler;
    uint64_t passes = 0;
};

struct libusb_device {
    libusb_context *ctx;
    int refs;
    int cam; // -1: the root hub
    uint32_t epoch, gen;
    uint8_t bus, port, address;
    int speed;
};

struct libusb_device_handle {
    libusb_device *dev;
    uint32_t claimed = 0;
};

namespace qvsim {

struct Xfer {
    enum State : uint8_t { Idle, InFlight, Done };
    State state = Idle;
    bool cancel = false;
    bool decided = false; // control and bulk-out outcomes are known at submit
    libusb_transfer_status result = LIBUSB_TRANSFER_COMPLETED;
    int actual = 0;
    Clock::time_point deadline = Clock::time_point::max();
    libusb_context *ctx = nullptr;
};

// The public transfer lives right behind our record in one allocation.
constexpr size_t kHead = (sizeof(Xfer) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
inline libusb_transfer *pub(Xfer *x) { return reinterpret_cast<libusb_transfer *>(reinterpret_cast<char *>(x) + kHead); }
inline Xfer *impl(libusb_transfer *t) { return reinterpret_cast<Xfer *>(reinterpret_cast<char *>(t) - kHead); }

// The implicit default context (null context arguments), created on demand.
libusb_context *ctx_or_default(libusb_context *ctx);
// The camera behind a device, or null when it left the bus since the device
// was listed (or the bus was rebuilt).
Camera *camera_of(const libusb_device *d);
// Forgets the queued transfers of a handle (all of the context's for null).
void drop_inflight(libusb_context *ctx, const libusb_device_handle *h);

} // namespace qvsim

// The libusb entry points live outside the namespace.
using qvsim::bus;
using qvsim::Camera;
using qvsim::camera_of;
using qvsim::Clock;
using qvsim::ctx_or_default;
using qvsim::drop_inflight;
using qvsim::impl;
using qvsim::kHead;
using qvsim::pub;
using qvsim::Xfer;
