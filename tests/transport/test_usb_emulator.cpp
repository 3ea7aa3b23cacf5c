// The USB transport and the device API against emulated cameras: discovery,
// open by entry and by URI, identity, command exchanges and their faults,
// and a camera that leaves the bus.
#include "base/alloc.h"
#include "emu_fixture.h"
#include "support/log_capture.h"
#include "transport/dispatch.h"
#include "transport/registry.h"

#include <chrono>
#include <cstring>

using qvtest::EmuTest;
using qvtest::LogCapture;

namespace {

// Builds the value from bytes, low byte first, so neither host byte order nor alignment matters:
// 0F 00 00 00 gives 15.
uint32_t u32_at(const uint8_t *b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Inverse of u32_at: the low byte goes first and the size of 4 matches the bytes filled in. The
// rest of the value stays zero, so 15 is stored as 0F followed by zeros.
qvoro_param_item_t u32_item(uint32_t id, uint32_t v) {
    qvoro_param_item_t it{id, 4, {}};
    for (int i = 0; i < 4; ++i)
        it.value[i] = static_cast<uint8_t>(v >> (8 * i));
    return it;
}

} // namespace

TEST_F(EmuTest, TwoCamerasListedAndOpenedIndependently) {
    // The serials are given in camera order, separated by a comma, which lets the checks after
    // opening tell which camera answered.
    bus("--cameras 2 --model T0 --pace off --serial "
        "000000010000000200000004,0000000A0000000B0000000C");
    // The array has room for four, so a result of 2 is the number of cameras found and not the
    // capacity.
    qvoro_dev_t list[4];
    ASSERT_EQ(qvoro_dev_list(list, 4), 2);
    uint8_t bus_no, port, addr;
    for (int cam = 0; cam < 2; ++cam) {
        ASSERT_EQ(qvsim_camera_address(cam, &bus_no, &port, &addr), 0);
        EXPECT_EQ(list[cam].if_info.usb.bus, bus_no);
        EXPECT_EQ(list[cam].if_info.usb.port, port);
        EXPECT_EQ(list[cam].if_info.usb.addr, addr);
        EXPECT_EQ(list[cam].if_info.usb.speed, 3); // high speed
    }
    // With room for one entry the count stops at 1, and that entry is the same camera that leads
    // the longer list.
    qvoro_dev_t first[1];
    ASSERT_EQ(qvoro_dev_list(first, 1), 1);
    EXPECT_EQ(memcmp(&first[0].if_info, &list[0].if_info, sizeof list[0].if_info), 0);

    // Opening returns the caller's own entry, so the list elements serve as handles from here on
    // and must outlive the open device.
    ASSERT_EQ(qvoro_dev_open(&list[0]), &list[0]);
    ASSERT_EQ(qvoro_dev_open(&list[1]), &list[1]);
    EXPECT_STREQ(list[0].serial, "000000010000000200000004");
    EXPECT_STREQ(list[1].serial, "0000000A0000000B0000000C");
    // Two cameras of one model still get separate driver objects.
    EXPECT_NE(qv::dev::of(&list[0])->drv, qv::dev::of(&list[1])->drv);

    // Only the second camera is set to 15. The emulator is then asked directly, so the check does
    // not depend on the library's own read path.
    qvoro_param_item_t fps = u32_item(QVORO_PARAM_FRAME_RATE, 15);
    ASSERT_TRUE(qvoro_param_batch_set(&list[1], &fps, 1));
    uint8_t v0[18], v1[18];
    ASSERT_GE(qvsim_param_get(0, QVORO_PARAM_FRAME_RATE, v0), 0);
    ASSERT_GE(qvsim_param_get(1, QVORO_PARAM_FRAME_RATE, v1), 0);
    EXPECT_EQ(u32_at(v1), 15u);
    EXPECT_NE(u32_at(v0), 15u); // the other camera is untouched
    // The host's copy of the rate follows a set made through the same handle; the first handle
    // never had one and still holds 0.
    EXPECT_EQ(qv::dev::of(&list[1])->fps, 15);
    EXPECT_EQ(qv::dev::of(&list[0])->fps, 0);

    qvoro_dev_close(&list[0]);
    // The second camera still answers after the first closed.
    qvoro_param_item_t back = u32_item(QVORO_PARAM_FRAME_RATE, 0);
    // The item starts at 0, so the 15 found afterwards must have come from the camera.
    EXPECT_TRUE(qvoro_param_batch_get(&list[1], &back, 1));
    EXPECT_EQ(back.value[0], 15);
    qvoro_dev_close(&list[1]);
}

TEST_F(EmuTest, IdentityHardwareIdAndDeviceIdAtOpen) {
    qvoro_dev_t h;
    open(0, &h);
    uint8_t prod[18] = {}, sn[18] = {}, sensor[18] = {};
    ASSERT_GE(qvsim_param_get(0, QVORO_PARAM_INFO_PRODUCT, prod), 0);
    ASSERT_GE(qvsim_param_get(0, QVORO_PARAM_INFO_SERIAL, sn), 0);
    ASSERT_GE(qvsim_param_get(0, QVORO_PARAM_INFO_SENSOR, sensor), 0);
    EXPECT_EQ(strncmp(h.product, reinterpret_cast<char *>(prod), 18), 0);
    EXPECT_NE(strstr(h.product, "-T0-"), nullptr);
    uint32_t s0 = u32_at(sn), s1 = u32_at(sn + 4), s2 = u32_at(sn + 8);
    uint32_t p = sensor[0] | sensor[1] << 8, cid = sensor[2] | sensor[3] << 8,
             w = sensor[4] | sensor[5] << 8;
    // The upper half is the XOR of the three serial words, the lower half packs p, w and cid.
    // Serial words 1, 2, 4 with p = 0x8241, w = 1, cid = 2 give 7 above and 0x41010002 below; the
    // shift by 24 keeps only the low byte of p.
    EXPECT_EQ(h.hwid, (uint64_t(s0 ^ s1 ^ s2) << 32) + ((p << 24) | (w << 16) | cid));
    // Only the first serial word counts here. With the same numbers it is 1 ^ 0x10002 = 0x10003,
    // or 65539, and the file checked next would be qvoro_param_65539.bin.
    EXPECT_EQ(qv::dev::of(&h)->dev_id, s0 ^ (cid + w * 65536u));
    char name[96], expect[96];
    // The directory is joined to the file name without adding a separator.
    snprintf(expect, sizeof expect, "%sqvoro_param_%u.bin", qvoro_path_get(), qv::dev::of(&h)->dev_id);
    EXPECT_STREQ(qvoro_get_param_absolute_name(&h, name, sizeof name), expect);
    EXPECT_STREQ(qv::dev::of(&h)->drv->name, "TI OP8241 chip driver");
    qvoro_dev_close(&h);
}

TEST_F(EmuTest, UrisOfEveryForm) {
    uint8_t b, p, a;
    // The second camera is used on purpose: a URI that was ignored would open the first one, the
    // default, and the port in the printed URI would not match.
    ASSERT_EQ(qvsim_camera_address(1, &b, &p, &a), 0);
    char uri[64], got[64];
    // The scheme is in upper case and the address is left out; both are accepted.
    snprintf(uri, sizeof uri, "USB://%u:%u", b, p);
    qvoro_dev_t *d = qvoro_dev_open_by_uri(uri);
    ASSERT_NE(d, nullptr);
    snprintf(uri, sizeof uri, "usb://%03u:%03u:000", b, p);
    EXPECT_STREQ(qvoro_dev_get_uri(d, got, sizeof got), uri);
    qvoro_dev_close(d);

    // The address is recorded but not matched.
    snprintf(uri, sizeof uri, "usb://%u:%u:%u", b, p, (a + 1) % 256);
    // The address in this URI is wrong by construction, and the modulo keeps it within a byte (255
    // becomes 0).
    d = qvoro_dev_open_by_uri(uri);
    ASSERT_NE(d, nullptr);
    qvoro_dev_close(d);

    LogCapture log;
    snprintf(uri, sizeof uri, "usb://%u:%u", b, p + 40);
    EXPECT_EQ(qvoro_dev_open_by_uri(uri), nullptr); // nobody on that port
    EXPECT_EQ(qvoro_dev_open_by_uri("eth://5@10.1.2.3"), nullptr);
    EXPECT_EQ(qvoro_dev_open_by_uri("file://rec/a.oni"), nullptr);
    EXPECT_EQ(qvoro_dev_open_by_uri("capture.oni"), nullptr);
    // These four URIs are well formed, so each gets as far as the open and logs one failure there.
    // The two malformed ones below are reported as wrong URIs instead.
    EXPECT_EQ(log.count("[qvoro_dev_open] open device failed!\n"), 4u);
    EXPECT_EQ(qvoro_dev_open_by_uri("usb://1:x"), nullptr);
    EXPECT_EQ(qvoro_dev_open_by_uri(":"), nullptr);
    EXPECT_EQ(log.count("wrong URI"), 2u);

    // The default device is the first camera.
    d = qvoro_dev_open(nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(qvsim_camera_address(0, &b, &p, &a), 0);
    EXPECT_EQ(d->if_info.usb.port, p);
    EXPECT_EQ(d->if_type, QVORO_DEV_IF_USB);
    qvoro_dev_close(d);
}

TEST_F(EmuTest, ReplugAtANewAddressReopensFromTheOldEntry) {
    qvoro_dev_t list[2];
    ASSERT_EQ(qvoro_dev_list(list, 2), 2);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_UNPLUG, 0, nullptr), 0);
    // A second array keeps list[0] as it was before the unplug, which is the stale entry the
    // reopen needs.
    qvoro_dev_t now[2];
    ASSERT_EQ(qvoro_dev_list(now, 2), 1); // gone
    ASSERT_EQ(qvsim_replug(0), 0);
    uint8_t b, p, a;
    ASSERT_EQ(qvsim_camera_address(0, &b, &p, &a), 0);
    // Without a changed address the reopen would prove nothing, so the test stops here if the
    // camera kept its old one.
    ASSERT_NE(a, list[0].if_info.usb.addr);
    ASSERT_EQ(qvoro_dev_open(&list[0]), &list[0]);
    EXPECT_EQ(list[0].if_info.usb.port, p);
    qvsim_counters_t c{};
    ASSERT_EQ(qvsim_get_counters(0, &c), 0);
    EXPECT_EQ(c.opens, 1u);
    qvoro_dev_close(&list[0]);
}

TEST_F(EmuTest, ParameterReadsGoInBatchesOfThree) {
    qvoro_dev_t h;
    open(0, &h);
    // Opening sends commands of its own; clearing the log leaves only those of the batch to count.
    qvsim_cmd_log_clear(0);
    qvoro_param_item_t items[7];
    const uint32_t ids[7] = {1, 2, 3, 5, 6, 7, 12};
    for (int i = 0; i < 7; ++i)
        items[i] = u32_item(ids[i], 0xEEEEEEEE);
    ASSERT_TRUE(qvoro_param_batch_get(&h, items, 7));
    // Seven items split into 3 + 3 + 1. Each batch is one request out and one reply in, and each
    // of these six transfers is followed by a status read.
    EXPECT_EQ(count(0, 0xC0, false, 4), 3u);
    EXPECT_EQ(count(0, 0xC0, true, 4), 3u);
    EXPECT_EQ(count(0, 0xB0, true), 6u);
    std::vector<uint16_t> lengths;
    for (const qvsim_cmd_t &c : cmds(0))
        if (c.request == 0xC0 && (c.request_type & 0x80))
            lengths.push_back(c.length);
    // An item takes 20 bytes on the wire, so the batches ask for 60, 60 and 20.
    EXPECT_EQ(lengths, (std::vector<uint16_t>{60, 60, 20}));
    EXPECT_NE(items[2].value[0], 0xEE);
    EXPECT_STREQ(reinterpret_cast<char *>(items[2].value), h.product);
    qvoro_dev_close(&h);
}

// An empty set is one empty command the camera acknowledges; an empty get
// needs no command.
TEST_F(EmuTest, EmptyParameterBatches) {
    qvoro_dev_t h;
    open(0, &h);
    qvsim_cmd_log_clear(0);
    EXPECT_TRUE(qvoro_param_batch_set(&h, nullptr, 0));
    EXPECT_TRUE(qvoro_param_batch_get(&h, nullptr, 0));
    std::vector<std::pair<int, uint16_t>> sent; // (value, length) of each 0xC0 request
    for (const qvsim_cmd_t &c : cmds(0))
        if (c.request == 0xC0)
            sent.emplace_back(c.value, c.length);
    // The single entry belongs to the set (value 3, no data); the get succeeded without adding
    // one.
    EXPECT_EQ(sent, (std::vector<std::pair<int, uint16_t>>{{3, 0}}));
    qvoro_dev_close(&h);
}

TEST_F(EmuTest, RegisterReadsGoInBatchesOfSixteen) {
    qvoro_dev_t h;
    open(0, &h);
    // Each word carries its index in three bytes, for example w[39] = 0xA5272727, so a word that
    // lands in the wrong place or batch shows up in the comparison.
    uint32_t w[40], r[40] = {};
    for (uint32_t i = 0; i < 40; ++i)
        w[i] = 0xA5000000u | (i * 0x10101u);
    qvsim_cmd_log_clear(0);
    ASSERT_TRUE(qvoro_reg_batch_write(&h, 3, 0x200, w, 40));
    EXPECT_EQ(count(0, 0xC2, false, 0), 1u); // one transfer whatever the size
    uint32_t seen = 0;
    // Register addresses advance by one per word, not by four: the last of the 40 words sits at
    // 0x227.
    ASSERT_EQ(qvsim_reg_get(0, 3, 0x200 + 39, &seen), 0);
    EXPECT_EQ(seen, w[39]);

    qvsim_cmd_log_clear(0);
    ASSERT_TRUE(qvoro_reg_batch_read(&h, 3, 0x200, r, 40));
    EXPECT_EQ(memcmp(r, w, sizeof w), 0);
    std::vector<uint16_t> lengths;
    for (const qvsim_cmd_t &c : cmds(0))
        if (c.request == 0xC2 && (c.request_type & 0x80))
            lengths.push_back(c.length);
    // Forty words are read as 16 + 16 + 8, four bytes each. As with parameters, every batch costs
    // two status reads.
    EXPECT_EQ(lengths, (std::vector<uint16_t>{64, 64, 32}));
    EXPECT_EQ(count(0, 0xB0, true), 6u);

    qvsim_cmd_log_clear(0);
    EXPECT_TRUE(qvoro_reg_batch_read(&h, 3, 0x200, r, 0));
    // A write too large for one control transfer never leaves the host.
    std::vector<uint32_t> big(16383);
    // 16383 words are 65532 bytes, right at the edge of what the 16-bit length of a control
    // transfer can express. The log was cleared before the empty read, so it shows that neither
    // call sent anything.
    EXPECT_FALSE(qvoro_reg_batch_write(&h, 3, 0, big.data(), 16383));
    EXPECT_TRUE(cmds(0).empty());
    qvoro_dev_close(&h);
}

TEST_F(EmuTest, StatusFaultsDecideTheCommand) {
    qvoro_dev_t h;
    open(0, &h);
    qvoro_param_item_t fps = u32_item(QVORO_PARAM_FRAME_RATE, 10);
    uint32_t v = 1;

    // Busy twice, then done: three status reads for one command.
    qvsim_cmd_log_clear(0);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_BUSY, 2, nullptr), 0);
    EXPECT_TRUE(qvoro_param_batch_set(&h, &fps, 1));
    EXPECT_EQ(count(0, 0xB0, true), 3u);

    LogCapture log;
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_WRONG_LAST, 1, nullptr), 0);
    EXPECT_FALSE(qvoro_reg_batch_write(&h, 0, 0, &v, 1));
    EXPECT_EQ(log.count(QV_LOG_WRN, "[usb_ll_check_last_cmd]  last cmd (t="), 1u);
    // The expected type 194 is 0xC2, the register request, and 0 is the value that a register
    // write carries.
    EXPECT_TRUE(log.contains("is not as expect(t=194,v=0)\r\n"));

    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_FAIL, 1, "sensor refused"), 0);
    // 99 differs from the 10 accepted earlier, so the cached rate reveals whether a refused set
    // was recorded.
    fps = u32_item(QVORO_PARAM_FRAME_RATE, 99);
    EXPECT_FALSE(qvoro_param_batch_set(&h, &fps, 1));
    EXPECT_EQ(log.count(QV_LOG_ERR, "[usb_ll_check_last_cmd] sensor refused\n"), 1u);
    EXPECT_EQ(qv::dev::of(&h)->fps, 10); // the refused batch changed nothing

    // Raw access: a read command sends its request, then reads the reply.
    qvsim_cmd_log_clear(0);
    uint8_t data[20] = {QVORO_PARAM_INFO_VENDOR};
    // Both transfers are logged with value 4, the low 16 bits of 0x10004. The reply overwrites the
    // buffer, with the text starting after the two bytes of the id.
    EXPECT_TRUE(qvoro_ll_exe_cmd(h.ll, 0, 0xC0, 0x10004, data, 20, 1000));
    EXPECT_STREQ(reinterpret_cast<char *>(data + 2), h.vendor);
    EXPECT_EQ(count(0, 0xC0, false, 4), 1u);
    EXPECT_EQ(count(0, 0xC0, true, 4), 1u);
    qvoro_dev_close(&h);
}

TEST_F(EmuTest, UnpluggedCameraMakesCallsFailWithoutHanging) {
    qvoro_dev_t h;
    open(0, &h);
    // Set before the unplug, so that the camera cannot come back while the calls below are
    // running.
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_NO_REENUM, 1, nullptr), 0);
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_UNPLUG, 0, nullptr), 0);
    auto t0 = std::chrono::steady_clock::now();
    qvoro_param_item_t it = u32_item(QVORO_PARAM_FRAME_RATE, 0);
    uint32_t v[20];
    EXPECT_FALSE(qvoro_param_batch_get(&h, &it, 1));
    EXPECT_FALSE(qvoro_param_batch_set(&h, &it, 1));
    EXPECT_FALSE(qvoro_reg_batch_read(&h, 0, 0, v, 20));
    EXPECT_FALSE(qvoro_dev_reset(&h, 1));
    // The limit covers all four calls together, including the reset.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    qvoro_dev_close(&h);
    qvoro_dev_t list[2];
    EXPECT_EQ(qvoro_dev_list(list, 2), 1);
}

TEST_F(EmuTest, UsbStackVerbosityFollowsTheLibraryLevel) {
    qvoro_ll_set_debug(2);
    qvoro_dev_t list[1];
    qvoro_dev_list(list, 1);
    // The two scales run in opposite directions: library level 2 gives 3 here, and level 5 gives
    // 0. Each level is followed by a listing before it is checked.
    EXPECT_EQ(qvsim_usb_log_level(), 3);
    qvoro_ll_set_debug(5);
    qvoro_dev_list(list, 1);
    EXPECT_EQ(qvsim_usb_log_level(), 0);
}

TEST_F(EmuTest, OpenWithoutMemoryForTheRecordFailsCleanly) {
    qvoro_lldev_t ll{};
    ll.desc.if_type = QVORO_DEV_IF_ANY;
    LogCapture log;
    // Armed right before the open, so the allocation that fails is the first one the open makes.
    qv::mem::fail_next(1);
    EXPECT_EQ(qv::ll::dev_open(&ll), nullptr);
    EXPECT_TRUE(log.contains("[_usb_ll_dev_priv_alloc] malloc failed\n"));
    // A failed open leaves neither private data nor an operations table behind, which is why the
    // same record can be passed in again below.
    EXPECT_EQ(ll.desc.priv, nullptr);
    EXPECT_EQ(ll.desc.ops, nullptr);
    // The camera is still free for the next attempt.
    ASSERT_EQ(qv::ll::dev_open(&ll), &ll);
    // The record asked for any interface; the open settled on USB and filled in its operations.
    EXPECT_EQ(ll.desc.ops, &qv::usb_ll_ops);
    qv::ll::dev_close(&ll);
    EXPECT_EQ(ll.desc.priv, nullptr);
}
