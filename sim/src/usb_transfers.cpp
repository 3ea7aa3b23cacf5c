// The transfer half of the libusb interface. Completion callbacks run only
// inside the event-handling calls, on the thread that makes them, as with
// the real library: submitting only queues a transfer; the event handler
// decides its outcome (data, timeout, stall, cancel, gone device) and calls
// back without the bus lock held.
#include "usb_objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using Lock = std::unique_lock<std::mutex>;

// The host's completion flag may be written by another thread without a
// lock (as real libusb programs do); reading it here is the library's part
// of that arrangement, not a race of the emulator's own state.
__attribute__((no_sanitize("thread"))) bool flag_set(const int *completed) {
    return completed && *reinterpret_cast<const volatile int *>(completed) != 0;
}

// Decides the outcome of every transfer of `ctx` that can complete now, in
// submission order; moves them to `done`. Bus lock held.
void collect(libusb_context *ctx, Clock::time_point now, std::vector<Xfer *> *done, Clock::time_point *wake) {
    for (Xfer *x : ctx->inflight) {
        libusb_transfer *t = pub(x);
        Camera *cam = camera_of(t->dev_handle->dev);
        bool fin = true;
        if (cam && cam->holds_bulk() && t->type == LIBUSB_TRANSFER_TYPE_BULK) {
            fin = false; // held by the camera, even a cancelled one
        } else if (t->type == LIBUSB_TRANSFER_TYPE_BULK && t->endpoint == 0x01 && !x->decided) {
            // A bulk-out the camera held: it reads the data only now, even
            // when the host has cancelled the transfer meanwhile.
            if (cam) {
                cam->bulk_out(t->buffer, t->length);
                x->actual = t->length;
                x->result = x->cancel ? LIBUSB_TRANSFER_CANCELLED : LIBUSB_TRANSFER_COMPLETED;
            } else {
                x->result = LIBUSB_TRANSFER_NO_DEVICE;
            }
        } else if (x->cancel) {
            x->result = LIBUSB_TRANSFER_CANCELLED;
        } else if (x->decided) {
            // the camera answered at submission, even if it left since
        } else if (!cam) {
            x->result = LIBUSB_TRANSFER_NO_DEVICE;
        } else if (cam->take_stall()) {
            x->result = LIBUSB_TRANSFER_STALL;
        } else if (cam->bulk_ready(now) && (x->actual = cam->bulk_fill(t->buffer, t->length, now)) > 0) {
            x->result = LIBUSB_TRANSFER_COMPLETED;
        } else if (now >= x->deadline) {
            x->result = LIBUSB_TRANSFER_TIMED_OUT;
        } else {
            fin = false;
            *wake = std::min({*wake, x->deadline, cam->bulk_next(now)});
        }
        if (fin) {
            x->state = Xfer::Done;
            t->status = x->result;
            t->actual_length = x->actual;
            done->push_back(x);
        }
    }
    if (!done->empty())
        std::erase_if(ctx->inflight, [](Xfer *x) { return x->state == Xfer::Done; });
    for (Xfer *x : *done)
        x->state = Xfer::Idle; // completed: its callback may submit it again
}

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

// The flag of a synchronous call may be read by another thread's event
// handler: it is written and read under the bus lock.
void LIBUSB_CALL sync_done(libusb_transfer *t) {
    std::lock_guard<std::mutex> lk(bus().mu);
    *static_cast<int *>(t->user_data) = 1;
    bus().cv.notify_all();
}

bool sync_finished(const int *done) {
    std::lock_guard<std::mutex> lk(bus().mu);
    return *done != 0;
}

// Runs one transfer to its end on the calling thread, as the synchronous
// libusb calls do.
int run_sync(libusb_transfer *t, int *actual) {
    int done = 0;
    t->callback = sync_done;
    t->user_data = &done;
    int r = libusb_submit_transfer(t);
    if (r < 0)
        return r;
    libusb_context *ctx = t->dev_handle->dev->ctx;
    while (!sync_finished(&done))
        if ((r = libusb_handle_events_completed(ctx, &done)) < 0)
            return r; // called from a completion callback

    *actual = t->actual_length;
    return transfer_error(t->status);
}

} // namespace

extern "C" {

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0)
        return nullptr;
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
        if (x->state == Xfer::InFlight)
            std::erase(x->ctx->inflight, x);
    }
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer)
        free(t->buffer);
    x->~Xfer();
    free(x);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *t) {
    Xfer *x = impl(t);
    std::lock_guard<std::mutex> lk(bus().mu);
    if (x->state != Xfer::Idle)
        return LIBUSB_ERROR_BUSY;
    if (!t->dev_handle || t->length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto now = Clock::now();
    bus().tick(now);
    Camera *c = camera_of(t->dev_handle->dev);
    if (!c)
        return LIBUSB_ERROR_NO_DEVICE;
    x->cancel = false;
    x->decided = false;
    x->actual = 0;
    t->actual_length = 0;
    x->deadline = t->timeout ? now + std::chrono::milliseconds(t->timeout) : Clock::time_point::max();
    switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
        const int setup = static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE);
        if (t->length < setup || t->length < setup + (t->buffer[6] | (t->buffer[7] << 8)))
            return LIBUSB_ERROR_INVALID_PARAM;
        bool ok = c->control(t->buffer, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, &x->actual, now);
        x->result = ok ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_STALL;
        x->decided = true;
        break;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
        if (t->endpoint == 0x01 && c->holds_bulk()) {
            // decided when the camera lets go of it
        } else if (t->endpoint == 0x01) {
            c->bulk_out(t->buffer, t->length);
            x->actual = t->length;
            x->result = LIBUSB_TRANSFER_COMPLETED;
            x->decided = true;
        } else if (t->endpoint != 0x81) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        break;
    default:
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    x->ctx = t->dev_handle->dev->ctx;
    x->state = Xfer::InFlight;
    x->ctx->inflight.push_back(x);
    bus().cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *t) {
    Xfer *x = impl(t);
    std::lock_guard<std::mutex> lk(bus().mu);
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
    auto until = tv ? now + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
                    : now + std::chrono::seconds(60);
    std::vector<Xfer *> done;
    Lock lk(bus().mu);
    ctx = ctx_or_default(ctx);
    if (flag_set(completed))
        return 0;
    if (bus().failing_event_calls > 0) {
        --bus().failing_event_calls;
        return LIBUSB_ERROR_OTHER;
    }
    if (ctx->handling) {
        if (ctx->handler == std::this_thread::get_id())
            return LIBUSB_ERROR_BUSY; // from inside a completion callback
        const uint64_t pass = ctx->passes;
        bus().cv.wait_until(lk, until, [&] { return ctx->passes != pass || !ctx->handling || flag_set(completed); });
        return 0;
    }
    ctx->handling = true;
    ctx->handler = std::this_thread::get_id();
    for (;;) {
        now = Clock::now();
        bus().tick(now);
        auto wake = std::min(until, bus().next_event());
        collect(ctx, now, &done, &wake);
        if (ctx->interrupted) {
            ctx->interrupted = false; // one interruption ends one call
            break;
        }
        if (!done.empty() || flag_set(completed) || now >= until)
            break;
        bus().cv.wait_until(lk, wake);
    }
    if (!done.empty()) {
        lk.unlock();
        for (Xfer *x : done) {
            // The owner may free the transfer as soon as its callback ran:
            // nothing of it is read afterwards.
            libusb_transfer *t = pub(x);
            const bool free_it = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
            if (t->callback)
                t->callback(t);
            if (free_it)
                libusb_free_transfer(t);
        }
        lk.lock();
    }
    ctx->handling = false;
    ++ctx->passes;
    bus().cv.notify_all();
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
    if (!t || !buf) {
        free(buf);
        libusb_free_transfer(t);
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_fill_control_setup(buf, request_type, request, value, index, length);
    if (!(request_type & LIBUSB_ENDPOINT_IN) && length)
        memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, data, length);
    libusb_fill_control_transfer(t, h, buf, nullptr, nullptr, timeout);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    int actual = 0;
    int r = run_sync(t, &actual);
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
    libusb_fill_bulk_transfer(t, h, endpoint, data, length, nullptr, nullptr, timeout);
    int actual = 0;
    int r = run_sync(t, &actual);
    if (transferred)
        *transferred = actual;
    libusb_free_transfer(t);
    return r;
}

} // extern "C"
