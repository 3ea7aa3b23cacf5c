// The emulated bus as a libusb program sees it: enumeration and identity,
// control commands with status read-back, parameters, registers, and the
// command-level faults.
#include "host.h"

#include <gtest/gtest.h>

#include <cstring>

using simtest::configure;
using simtest::Host;
using simtest::Status;

namespace {

// Builds one parameter item in the fixed 20-byte layout: id, value length, then the value, with
// zeros up to the end. item(12, {25, 0, 0, 0}) gives 12, 4, 25 and seventeen zeros. The list may
// hold at most 18 bytes, because the copy does not check the room left. Items are joined end to
// end to form a batch.
std::vector<uint8_t> item(uint8_t id, std::initializer_list<uint8_t> v) {
    std::vector<uint8_t> it(20, 0);
    it[0] = id;
    it[1] = static_cast<uint8_t>(v.size());
    std::copy(v.begin(), v.end(), it.begin() + 2);
    return it;
}

} // namespace

TEST(EmulatorBus, EnumeratesCamerasBehindTheRootHub) {
    // Two speeds are given for three cameras, and the last one carries on: port 1 runs at high
    // speed, ports 2 and 3 at full speed.
    configure("--model E2,S1,T0 --serial 0123456789ABCDEF00000001 --speed high,full");
    libusb_context *ctx;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 4);
    std::vector<uint8_t> addresses;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        if (i == 0) { // root hub: listed, not a camera, not openable
            EXPECT_EQ(d.idVendor, 0x1D6B);
            libusb_device_handle *h;
            EXPECT_EQ(libusb_open(list[i], &h), LIBUSB_ERROR_ACCESS);
            continue;
        }
        EXPECT_EQ(d.idVendor, 0x111B);
        EXPECT_EQ(d.idProduct, 0x1238);
        EXPECT_EQ(libusb_get_bus_number(list[i]), 1);
        // The root hub takes entry 0, so the list index of a camera equals its port number.
        EXPECT_EQ(libusb_get_port_number(list[i]), i);
        EXPECT_EQ(libusb_get_device_speed(list[i]), i == 1 ? LIBUSB_SPEED_HIGH : LIBUSB_SPEED_FULL);
        addresses.push_back(libusb_get_device_address(list[i]));
    }
    EXPECT_EQ(addresses, (std::vector<uint8_t>{2, 3, 4}));
    // The list holds references to the devices, so it is released before the context it came from.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);

    // Identity parameters as the host reads them at open.
    Host host;
    ASSERT_TRUE(host.open(1));
    std::vector<std::vector<uint8_t>> v;
    // Each value comes back as a length byte and then its data, so text and numbers start at index
    // 1. The 24 hex digits of the serial form three little-endian words: 0x01234567 at index 1 and
    // 0x00000001 at index 9, 12 bytes in all.
    ASSERT_TRUE(host.get_params({2, 3, 5}, &v));
    EXPECT_STREQ(reinterpret_cast<const char *>(&v[0][1]), "QVORO");
    EXPECT_STREQ(reinterpret_cast<const char *>(&v[1][1]), "QVORO-E2-320");
    EXPECT_EQ(v[2][0], 12);
    EXPECT_EQ(simtest::le32(&v[2][1]), 0x01234567u);
    EXPECT_EQ(simtest::le32(&v[2][9]), 1u);
    ASSERT_TRUE(host.open(2));
    ASSERT_TRUE(host.get_params({3, 1}, &v));
    EXPECT_STREQ(reinterpret_cast<const char *>(&v[0][1]), "QVORO-S1-640");
    EXPECT_EQ(simtest::le32(&v[1][1]), 20000000u); // IMX default modulation
    unsigned char text[64];
    // The call returns the number of ASCII characters, and 12 is the length of QVORO-S1-640. The
    // text itself is not compared.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(host.handle(), 2, text, sizeof text), 12);
    EXPECT_EQ(libusb_claim_interface(host.handle(), 1), LIBUSB_ERROR_NOT_FOUND);
}

TEST(EmulatorBus, ParametersAreStoredAllOrNothing) {
    configure("--cameras 1");
    Host host;
    ASSERT_TRUE(host.open());
    // A batch with a frame rate and an id the camera does not know.
    std::vector<uint8_t> batch = item(12, {25, 0, 0, 0});
    auto other = item(77, {1, 2, 3});
    batch.insert(batch.end(), other.begin(), other.end());
    // An id the camera does not know does not fail the batch: its bytes are stored as they came
    // and can be read back.
    ASSERT_TRUE(host.command(0xC0, 3, batch));
    std::vector<std::vector<uint8_t>> v;
    ASSERT_TRUE(host.get_params({12, 77, 99}, &v));
    EXPECT_EQ(simtest::le32(&v[0][1]), 25u);
    EXPECT_EQ(v[1][0], 3);
    EXPECT_EQ(v[1][3], 3);
    EXPECT_EQ(v[2][0], 0) << "an id never set reads back empty";

    // One bad item refuses the whole batch, with a reason in the status.
    batch = item(13, {0x58, 0x02});
    // The valid item goes first on purpose. If the camera stored items while checking them, the
    // integration time would already be 600 (0x0258) when the zero frame rate is refused.
    auto bad = item(12, {0, 0, 0, 0});
    batch.insert(batch.end(), bad.begin(), bad.end());
    // The transfer itself succeeds with all 40 bytes; the refusal shows only in the status. out()
    // is used here because command() would reduce that status to false.
    ASSERT_EQ(host.out(0xC0, 3, batch), 40);
    Status s = host.status();
    EXPECT_EQ(s.state, 0xFF);
    EXPECT_EQ(s.cmd, 0xC0);
    EXPECT_EQ(s.value, 3);
    EXPECT_EQ(s.text, "frame rate 0 out of range");
    ASSERT_TRUE(host.get_params({13}, &v));
    EXPECT_EQ(simtest::le16(&v[0][1]), 500u) << "integration time unchanged";

    // Identity is read-only; more than three ids per read are refused.
    EXPECT_FALSE(host.command(0xC0, 3, item(3, {'X', 0})));
    // command() has already read the status once, so this second read also shows that reading does
    // not clear the reason.
    EXPECT_EQ(host.status().text, "parameter 3 is read-only");
    // 80 bytes are four items of 20.
    EXPECT_FALSE(host.command(0xC0, 4, std::vector<uint8_t>(80, 0)));
}

TEST(EmulatorBus, RegistersReadBackInBatches) {
    configure("--cameras 1");
    Host host;
    ASSERT_TRUE(host.open());
    // A register command opens with 7 bytes: the target, a 32-bit base address and a 16-bit byte
    // count, both little-endian. The values follow, 4 bytes each, so two registers need a count of
    // 8.
    std::vector<uint8_t> w = {5, 0x00, 0x10, 0, 0, 8, 0}; // target 5, base 0x1000, 2 registers
    for (uint32_t v : {0xDEADBEEFu, 7u})
        for (int i = 0; i < 4; ++i)
            w.push_back(static_cast<uint8_t>(v >> (8 * i)));
    ASSERT_TRUE(host.command(0xC2, 0, w));
    // Reading takes two steps: this command names the range, then an IN request with the same
    // value fetches it. Addresses step by one per register, so 12 bytes from 0x0FFF cover one
    // register never written, which reads 0, and the two written above.
    ASSERT_TRUE(host.command(0xC2, 1, {5, 0xFF, 0x0F, 0, 0, 12, 0})); // 0x0FFF .. 0x1001
    uint8_t r[12];
    ASSERT_EQ(host.in(0xC2, 1, r, 12), 12);
    EXPECT_EQ(simtest::le32(r), 0u);
    EXPECT_EQ(simtest::le32(r + 4), 0xDEADBEEFu);
    EXPECT_EQ(simtest::le32(r + 8), 7u);
    EXPECT_EQ(host.status().state, 0x00);

    // A byte count that does not match the values is refused; reads are
    // limited to 16 registers.
    EXPECT_FALSE(host.command(0xC2, 0, {5, 0, 0, 0, 0, 8, 0, 1, 2, 3, 4}));
    // 68 bytes are 17 registers, one over the limit.
    EXPECT_FALSE(host.command(0xC2, 1, {5, 0, 0, 0, 0, 68, 0}));
    // The camera's own settings live in target 0 and are checked.
    EXPECT_TRUE(host.command(0xC2, 0, {0, 0, 0, 0, 0, 4, 0, 4, 0, 0, 0}));
    uint32_t fmt = 0;
    // Simulator calls count cameras from 0 while Host::open() takes a port from 1, so camera 0 is
    // the one on port 1. This reads the register without going over USB.
    ASSERT_EQ(qvsim_reg_get(0, 0, 0, &fmt), 0);
    EXPECT_EQ(fmt, 4u);
    EXPECT_FALSE(host.command(0xC2, 0, {0, 0, 0, 0, 0, 4, 0, 3, 0, 0, 0}));
}

TEST(EmulatorBus, StatusFaultsAndTheCommandLog) {
    configure("--cameras 1");
    Host host;
    ASSERT_TRUE(host.open());
    // Drops whatever was logged while opening, so the counts below start from zero.
    qvsim_cmd_log_clear(0);

    // The next two status reads answer busy (0xFE). The host has to read again until the state
    // changes, and the call below still succeeds.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_BUSY, 2, nullptr), 0);
    ASSERT_TRUE(host.set_param_u32(12, 15));
    // One command, then busy, busy, done: four exchanges.
    std::vector<qvsim_cmd_t> log(16);
    ASSERT_EQ(qvsim_cmd_log(0, log.data(), log.size()), 4u);
    EXPECT_EQ(log[0].request, 0xC0);
    EXPECT_EQ(log[0].request_type, 0x22);
    EXPECT_EQ(log[0].value, 3);
    EXPECT_EQ(log[0].length, 20);
    EXPECT_EQ(log[0].data[0], 12);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(log[i].request, 0xB0);
        EXPECT_EQ(log[i].request_type, 0xA2);
        EXPECT_EQ(log[i].data[0], i < 3 ? 0xFE : 0x00);
    }

    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_WRONG_LAST, 1, nullptr), 0);
    ASSERT_EQ(host.out(0xC2, 0, {1, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0}), 11);
    // 0xC0 was the request of set_param_u32() above, while 0xC2 was just sent. The fault is armed
    // for one read, so the second read names the right command.
    Status s = host.status();
    EXPECT_EQ(s.cmd, 0xC0) << "the status names another command";
    EXPECT_EQ(host.status().cmd, 0xC2) << "once";

    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_FAIL, 1, "sensor not ready"), 0);
    EXPECT_FALSE(host.start());
    s = host.status();
    EXPECT_EQ(s.state, 0xFF);
    EXPECT_EQ(s.text, "sensor not ready");
    qvsim_counters_t c;
    ASSERT_EQ(qvsim_get_counters(0, &c), 0);
    EXPECT_EQ(c.captures_started, 0u) << "a failed command is not carried out";

    // Requests the camera does not know stall the control pipe.
    uint8_t b[4];
    EXPECT_EQ(libusb_control_transfer(host.handle(), 0xC0, 0x42, 0, 0, b, 4, 100), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(host.out(0xB0, 0, {}), LIBUSB_ERROR_PIPE) << "status is read-only";
    // The log holds the 4 exchanges counted above, 3 for the register write and its two status
    // reads, 2 inside start(), 1 status read and the 2 stalled requests: 12, with the stalled ones
    // at 10 and 11.
    ASSERT_EQ(qvsim_cmd_log(0, log.data(), log.size()), 12u);
    EXPECT_TRUE(log[10].stalled);
    EXPECT_TRUE(log[11].stalled);
}

TEST(EmulatorBus, LogLevelOfTheLastContext) {
    libusb_context *ctx;
    ASSERT_EQ(libusb_init(&ctx), 0);
    EXPECT_EQ(libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, 3), 0);
    EXPECT_EQ(qvsim_usb_log_level(), 3);
    libusb_exit(ctx);
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_PIPE), "LIBUSB_ERROR_PIPE");
}
