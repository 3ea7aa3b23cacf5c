// Each fault as a libusb program observes it: transfer statuses (stall,
// timeout, cancel, gone device), damaged or missing segments, and the
// camera leaving and coming back on the bus.
#include "host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using simtest::configure;
using simtest::Host;
using simtest::Segment;

namespace {

// Lives on the stack of bulk(), so that function may not return before the callback has run. The
// flag is an int because libusb's completed variants of event handling take an int pointer.
struct Done {
    int flag = 0;
};

// libusb runs this for every way a submitted transfer ends, including timeout and cancel, so it
// judges nothing and leaves the status to bulk().
void LIBUSB_CALL mark(libusb_transfer *t) { static_cast<Done *>(t->user_data)->flag = 1; }

// One asynchronous bulk-in transfer run to completion on this thread;
// returns its status and, optionally, cancels it first.
libusb_transfer_status bulk(Host &host, unsigned timeout_ms, int *actual = nullptr, bool cancel = false) {
    std::vector<uint8_t> buf(153600);
    libusb_transfer *t = libusb_alloc_transfer(0);
    Done d;
    libusb_fill_bulk_transfer(t, host.handle(), 0x81, buf.data(), int(buf.size()), mark, &d, timeout_ms);
    EXPECT_EQ(libusb_submit_transfer(t), 0);
    // No events are handled between the two calls, so the transfer still counts as in flight and a
    // second submit must be refused.
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
    if (cancel) {
        // Cancelling is only a request. The transfer ends later through the callback, so the loop
        // below runs in both cases and the buffer stays in use until then.
        EXPECT_EQ(libusb_cancel_transfer(t), 0);
        EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "already being cancelled";
    }
    while (!d.flag)
        libusb_handle_events_completed(host.ctx(), &d.flag);
    // Status and length live inside the transfer, so both are copied out before it is freed.
    libusb_transfer_status s = t->status;
    if (actual)
        *actual = t->actual_length;
    libusb_free_transfer(t);
    return s;
}

// The ASSERT macros of gtest need a function that returns void. A failed read is therefore only
// recorded here, and the bytes that did arrive are still split.
std::vector<Segment> read_segments(Host &host, size_t bytes) {
    std::vector<uint8_t> s;
    EXPECT_TRUE(host.read_stream(bytes, &s));
    return simtest::split_segments(s);
}

// Takes a fresh device list on each call, so it sees the bus as it is now. When no device sits on
// the port it returns 0 and leaves *address alone, which the replug and reset tests rely on to
// keep an earlier address.
size_t camera_on_port(libusb_context *ctx, uint8_t port, uint8_t *address) {
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    size_t found = 0;
    for (ssize_t i = 0; i < n; ++i)
        if (libusb_get_port_number(list[i]) == port) {
            ++found;
            *address = libusb_get_device_address(list[i]);
        }
    libusb_free_device_list(list, 1);
    return found;
}

} // namespace

TEST(EmulatorFaults, TransferStatuses) {
    configure("--pace off --format 4");
    Host host;
    ASSERT_TRUE(host.open());

    // Nothing is sent before capture starts: the transfer times out, or ends
    // cancelled when the host cancels it.
    EXPECT_EQ(bulk(host, 30), LIBUSB_TRANSFER_TIMED_OUT);
    // A timeout of 0 means no limit in libusb, so the cancel is the only thing that can end this
    // transfer.
    EXPECT_EQ(bulk(host, 0, nullptr, true), LIBUSB_TRANSFER_CANCELLED);

    ASSERT_TRUE(host.start());
    // The count is the number of transfers to stall, and the two reads below use it up.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_STALL, 2, nullptr), 0);
    EXPECT_EQ(bulk(host, 1000), LIBUSB_TRANSFER_STALL);
    EXPECT_EQ(bulk(host, 1000), LIBUSB_TRANSFER_STALL);
    EXPECT_EQ(libusb_clear_halt(host.handle(), 0x81), 0);
    int got = 0;
    // A segment is 36 header bytes plus a 153600-byte frame, 153636 in all. This read fills its
    // 153600-byte buffer and leaves 36 bytes for the next one.
    EXPECT_EQ(bulk(host, 1000, &got), LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(got, 153600) << "a header and most of the first frame";

    // Here the count works as a switch: 1 silences the stream and 0 lets it go on. The read that
    // times out in between uses up no data, so the 36 bytes left over are still delivered
    // afterwards.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_SILENT, 1, nullptr), 0);
    EXPECT_EQ(bulk(host, 30), LIBUSB_TRANSFER_TIMED_OUT);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_SILENT, 0, nullptr), 0);
    EXPECT_EQ(bulk(host, 1000, &got), LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(got, 36) << "the rest of that frame: the segment's end is a short packet";

    qvsim_counters_t c;
    ASSERT_EQ(qvsim_get_counters(0, &c), 0);
    EXPECT_EQ(c.clear_halts, 1u);
    EXPECT_EQ(c.captures_started, 1u);

    // A completion flag already set ends event handling at once.
    int flag = 1;
    // The 5 s limit is far above the 1 s allowed below, so a call that waits out its timeout
    // cannot pass.
    timeval tv{5, 0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_handle_events_timeout_completed(host.ctx(), &tv, &flag), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(EmulatorFaults, DamagedAndMissingSegments) {
    configure("--pace off --format 4 --checksum on --noise 0");
    Host host;
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.start());
    // Two whole segments arrive as reads of 153600, 36, 153600 and 36 bytes, so reading stops
    // exactly on a segment boundary. The next read then begins with a header, as split_segments()
    // requires.
    std::vector<Segment> segs = read_segments(host, 2 * (153600 + 36));
    ASSERT_GE(segs.size(), 2u);
    const uint16_t first = segs[0].fridx;
    EXPECT_TRUE(segs[0].hsum_ok && segs[0].dsum_ok);

    // All three faults are armed before the next read. The dropped frame uses up none of the
    // damage counts: first + 2 is dropped, first + 3 gets a bad header and payload, first + 4 a
    // bad payload, and first + 5 is intact.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_CORRUPT_HEADER, 1, nullptr), 0);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_CORRUPT_PAYLOAD, 2, nullptr), 0);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_DROP_SEGMENT, 1, nullptr), 0);
    // The next frame is dropped whole (one segment per frame); the two after
    // it carry a flipped payload byte, the first of them a broken header.
    segs = read_segments(host, 4 * (153600 + 36));
    ASSERT_GE(segs.size(), 3u);
    EXPECT_EQ(segs[0].fridx, uint16_t(first + 3)) << "frame " << first + 2 << " never arrived";
    // With one segment per frame both counters move together. The dropped segment used up its
    // number too, so a host can see the gap in either.
    EXPECT_EQ(segs[0].sidx, uint16_t(first + 3));
    EXPECT_FALSE(segs[0].hsum_ok);
    EXPECT_FALSE(segs[0].dsum_ok);
    EXPECT_TRUE(segs[1].hsum_ok);
    EXPECT_FALSE(segs[1].dsum_ok);
    EXPECT_TRUE(segs[2].hsum_ok && segs[2].dsum_ok);

    // The simulator keeps a record for a frame that was never sent, so a test can tell a dropped
    // frame from one that never existed.
    qvsim_frame_truth_t t;
    ASSERT_EQ(qvsim_frame_truth(0, uint16_t(first + 2), &t), 0);
    EXPECT_TRUE(t.dropped);
    ASSERT_EQ(qvsim_frame_truth(0, uint16_t(first + 4), &t), 0);
    EXPECT_TRUE(t.corrupted);
    EXPECT_FALSE(t.dropped);
    ASSERT_EQ(qvsim_frame_truth(0, uint16_t(first + 5), &t), 0);
    EXPECT_FALSE(t.corrupted);
}

TEST(EmulatorFaults, UnplugMidStreamAndReplug) {
    configure("--pace off --format 4");
    Host host;
    ASSERT_TRUE(host.open());
    uint8_t addr = 0;
    ASSERT_EQ(camera_on_port(host.ctx(), 1, &addr), 1u);
    ASSERT_TRUE(host.start());
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_UNPLUG, 3, nullptr), 0);

    std::vector<uint8_t> bytes;
    int err = 0;
    // Asks for far more than the three frames left before the unplug, so the read can only end
    // with the error.
    EXPECT_FALSE(host.read_stream(100 * 153600, &bytes, &err));
    EXPECT_EQ(err, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(bytes.size(), 3 * (153600 + 36u)) << "three whole frames, then nothing";

    libusb_transfer *t = libusb_alloc_transfer(0);
    uint8_t b[64];
    // No callback is needed because the submit is expected to fail, and a transfer that was not
    // accepted never completes.
    libusb_fill_bulk_transfer(t, host.handle(), 0x81, b, 64, nullptr, nullptr, 0);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    libusb_free_transfer(t);
    // The bytes are those of stop(), sent through out() because the exact error code matters and
    // command() returns only true or false.
    EXPECT_EQ(host.out(0xC2, 5, {0xC2}), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(camera_on_port(host.ctx(), 1, &addr), 0u);

    ASSERT_EQ(qvsim_replug(0), 0);
    uint8_t again = 0;
    ASSERT_EQ(camera_on_port(host.ctx(), 1, &again), 1u);
    // addr still holds the address from before the unplug, since the lookup that found nothing did
    // not write to it.
    EXPECT_NE(again, addr);
    EXPECT_EQ(host.out(0xC2, 5, {0xC2}), LIBUSB_ERROR_NO_DEVICE) << "the old handle stays dead";
    ASSERT_TRUE(host.open(1));
    EXPECT_TRUE(host.stop());
}

TEST(EmulatorFaults, UsbResetReenumeratesAtANewAddress) {
    configure("--cameras 2");
    Host host;
    ASSERT_TRUE(host.open(2));
    uint8_t before = 0, after = 0;
    ASSERT_EQ(camera_on_port(host.ctx(), 2, &before), 1u);
    // The host sends the reset and does not wait for the status.
    ASSERT_EQ(host.out(0xC0, 0, {3, 0, 0, 0}), 4);
    // The camera must have left the bus by now but not yet be back, so this wait has to stay
    // shorter than its restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(camera_on_port(host.ctx(), 2, &after), 0u) << "off the bus while it restarts";
    uint8_t st[63];
    EXPECT_EQ(host.in(0xB0, 0, st, 63), LIBUSB_ERROR_NO_DEVICE);
    auto t0 = std::chrono::steady_clock::now();
    // Polls every 20 ms for at most 3 s. The loop may also end by running out of time, so the
    // count is asserted again after it.
    while (camera_on_port(host.ctx(), 2, &after) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(camera_on_port(host.ctx(), 2, &after), 1u);
    EXPECT_NE(after, before);
    EXPECT_TRUE(host.open(2));
    EXPECT_TRUE(host.set_param_u32(12, 10));

    // With re-enumeration off the camera stays away.
    ASSERT_EQ(qvsim_fault(1, QVSIM_FAULT_NO_REENUM, 1, nullptr), 0);
    ASSERT_EQ(host.out(0xC0, 0, {3, 0, 0, 0}), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(camera_on_port(host.ctx(), 2, &after), 0u);
    EXPECT_EQ(camera_on_port(host.ctx(), 1, &after), 1u) << "the other camera is untouched";
}
