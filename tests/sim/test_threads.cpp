// The event-handling contract under threads, as the USB transport uses it:
// one event thread per context runs every completion while other threads
// submit, cancel and make synchronous calls; two cameras stream at once.
#include "host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using simtest::configure;
using simtest::Host;

namespace {

// A cap on what done() keeps. The size is tested before a whole transfer is appended, so stream_
// can end up to one transfer (153600 bytes) above 4194304. A wait_bytes() target must stay within
// the cap, or the wait runs into its deadline.
constexpr size_t kKeep = 4 << 20;

// Sixteen bulk-in transfers kept in flight, resubmitted from their
// callbacks until aborted.
class Ring {
public:
    // The host must be open already, since its handle goes into each transfer here. Every transfer
    // also holds this object's address and a pointer into bufs_, so the ring must stay where it is
    // and bufs_ must not be resized.
    explicit Ring(Host &host) : host_(host), bufs_(16, std::vector<uint8_t>(153600)) {
        for (int i = 0; i < 16; ++i) {
            xfer_[i] = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(xfer_[i], host.handle(), 0x81, bufs_[i].data(), 153600, done, this, 6000);
        }
    }
    // Call stop_events() first: destroying a std::thread that was started and not joined
    // terminates the process, and libusb forbids freeing a transfer still in flight.
    ~Ring() {
        for (auto *t : xfer_)
            libusb_free_transfer(t);
    }
    void start_events() {
        events_ = std::thread([this] {
            // Stored by the new thread itself before it handles any event, so a callback run here
            // compares against a value that is already set.
            event_thread_ = std::this_thread::get_id();
            // An idle wait lasts at most 200 ms before closing_ is looked at again.
            timeval tv{0, 200000};
            while (!closing_.load())
                libusb_handle_events_timeout_completed(host_.ctx(), &tv, nullptr);
        });
    }
    void stop_events() {
        // The flag goes up before the wake-up. The other way round, the loop could wake, find it
        // still false and wait again.
        closing_ = true;
        libusb_interrupt_event_handler(host_.ctx());
        events_.join();
    }
    void submit_all() {
        for (auto *t : xfer_)
            ASSERT_EQ(libusb_submit_transfer(t), 0);
    }
    void cancel_all() {
        // Raised before the cancels, so that a cancelled transfer's callback counts it as finished
        // instead of putting it back in flight.
        abort_ = true;
        for (auto *t : xfer_)
            libusb_cancel_transfer(t);
    }
    size_t bytes() const {
        std::lock_guard<std::mutex> lk(mu_);
        return stream_.size();
    }
    bool wait_bytes(size_t n) {
        auto t0 = std::chrono::steady_clock::now();
        while (bytes() < n) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Completions are delivered by the event thread, so this must come before stop_events(). It
    // needs all 16 transfers to have ended.
    bool wait_idle() {
        auto t0 = std::chrono::steady_clock::now();
        while (finished_.load() < 16)
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5))
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }
    std::vector<uint8_t> stream() const {
        std::lock_guard<std::mutex> lk(mu_);
        return stream_;
    }
    int cancelled() const { return cancelled_.load(); }
    int foreign() const { return foreign_.load(); }
    int gone() const { return gone_.load(); }

private:
    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *r = static_cast<Ring *>(t->user_data);
        if (std::this_thread::get_id() != r->event_thread_)
            ++r->foreign_;
        if (t->status == LIBUSB_TRANSFER_CANCELLED)
            ++r->cancelled_;
        if (t->status == LIBUSB_TRANSFER_NO_DEVICE)
            ++r->gone_;
        {
            // The copy has to precede the resubmission below, after which the buffer may be filled
            // again. Partial data of a cancelled transfer is kept too; a length of zero adds
            // nothing.
            std::lock_guard<std::mutex> lk(r->mu_);
            if (r->stream_.size() < kKeep) // the camera does not wait: keep the start
                r->stream_.insert(r->stream_.end(), t->buffer, t->buffer + t->actual_length);
        }
        // When aborting, the submit is not tried. A transfer that is not resubmitted adds one to
        // finished_ and gets no further callback, which is why 16 means idle.
        if (r->abort_.load() || libusb_submit_transfer(t) != 0)
            ++r->finished_;
    }

    Host &host_;
    std::vector<std::vector<uint8_t>> bufs_;
    libusb_transfer *xfer_[16];
    std::thread events_;
    std::thread::id event_thread_;
    std::atomic<bool> closing_{false}, abort_{false};
    std::atomic<int> cancelled_{0}, foreign_{0}, finished_{0}, gone_{0};
    // Guards stream_, which the event thread appends to while the test thread reads it. Mutable
    // because the const readers lock it as well.
    mutable std::mutex mu_;
    std::vector<uint8_t> stream_;
};

} // namespace

TEST(EmulatorThreads, EventThreadRunsEveryCompletion) {
    configure("--cameras 2 --model E2,S1 --format 4,10 --pace on,off --fps 100 --noise 0 --drift off");
    Host a, b;
    ASSERT_TRUE(a.open(1));
    ASSERT_TRUE(b.open(2));
    a.poll_control(true);
    b.poll_control(true);
    Ring ra(a), rb(b);
    ra.start_events();
    rb.start_events();
    ra.submit_all();
    rb.submit_all();
    // Commands from two threads while the event threads run.
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    std::thread control([&a] {
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(a.set_param_u32(12, 10 + i));
    });
    // Ten segments of the first camera are 1536360 bytes and three of the second 1843308, both
    // below kKeep.
    EXPECT_TRUE(ra.wait_bytes(10 * (153600 + 36)));
    EXPECT_TRUE(rb.wait_bytes(3 * (614400 + 36)));
    control.join();

    // Cancelled before the cameras stop and with the event threads still running, which have to
    // deliver the cancellations that wait_idle() counts.
    ra.cancel_all();
    rb.cancel_all();
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
    EXPECT_TRUE(ra.wait_idle());
    EXPECT_TRUE(rb.wait_idle());
    ra.stop_events();
    rb.stop_events();

    EXPECT_EQ(ra.foreign(), 0) << "callbacks ran outside the event thread";
    EXPECT_EQ(rb.foreign(), 0);
    EXPECT_GT(ra.cancelled(), 0) << "a paced camera leaves transfers waiting";
    // Whole segments in order; the paced camera may skip frames for a slow
    // host, the unpaced one never does.
    for (Ring *r : {&ra, &rb}) {
        std::vector<simtest::Segment> segs = simtest::split_segments(r->stream());
        ASSERT_GE(segs.size(), 3u);
        for (size_t i = 1; i < segs.size(); ++i) {
            EXPECT_TRUE(segs[i].hsum_ok) << i;
            // The cast brings the difference back to 16 bits, so going from 65535 to 0 gives a
            // step of 1. A repeated frame would give 0.
            uint16_t step = uint16_t(segs[i].fridx - segs[i - 1].fridx);
            if (r == &rb)
                EXPECT_EQ(step, 1) << i;
            else
                EXPECT_GE(step, 1) << i;
        }
    }
}

TEST(EmulatorThreads, CameraLeavingMidStreamEndsTheRing) {
    configure("--pace off --format 4 --noise 0");
    Host host;
    ASSERT_TRUE(host.open());
    host.poll_control(true);
    Ring ring(host);
    ring.start_events();
    ring.submit_all();
    // Set before streaming starts, because an unpaced camera could pass the fifth frame before a
    // later call took effect.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_UNPLUG, 5, nullptr), 0);
    // Unpaced, the camera may be gone before the status could be read.
    ASSERT_EQ(host.out(0xC2, 4, {0, 0, 0, 0}), 4);
    // Every transfer completes with no device and cannot be submitted again.
    EXPECT_TRUE(ring.wait_idle());
    ring.stop_events();
    EXPECT_EQ(ring.foreign(), 0);
    // At least one, not 16: a transfer that completed with data ends when its resubmission fails,
    // which adds to finished_ but not to gone_.
    EXPECT_GE(ring.gone(), 1);
    EXPECT_EQ(ring.stream().size(), 5 * (153600 + 36u)) << "five whole frames, nothing after them";
}
