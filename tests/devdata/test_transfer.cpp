// Data and firmware transfer end to end against an emulated camera's flash:
// images written and read back, the version rules, erase-only, the size
// limits, the camera's refusals, power loss, the restart after a firmware
// image and the progress callback.
#include "base/bytes.h"
#include "devdata/transfer.h"
#include "qvoro.h"
#include "qvoro_sim.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvtest::LogCapture;

constexpr uint32_t kPacket = 65530;

struct Step {
    uint32_t done, total;
    int32_t phase;
};

void record_progress(qvoro_dev_t *, uint32_t done, uint32_t total, int32_t phase, void *user) {
    static_cast<std::vector<Step> *>(user)->push_back({done, total, phase});
}

struct Transfer : ::testing::Test {
    qvtest::TempDir dir;
    qvoro_dev_t dev{};
    std::vector<Step> steps;

    void SetUp() override {
        if (!qv_log_default()->ready) {
            qv_log_init(nullptr, nullptr, "QV");
            qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
        }
        char err[256] = {};
        ASSERT_EQ(qvsim_configure("--cameras 1 --model T0 --pace off", err, sizeof err), 0) << err;
        open();
    }
    void TearDown() override { close(); }
    void open() {
        qvoro_dev_t list[2];
        ASSERT_EQ(qvoro_dev_list(list, 2), 1);
        dev = list[0];
        ASSERT_EQ(qvoro_dev_open(&dev), &dev);
        ASSERT_TRUE(qvoro_xfer_set_progress_cb(&dev, record_progress, &steps));
    }
    void close() {
        if (dev.ll)
            qvoro_dev_close(&dev);
    }
    // Closes the handle, waits until the camera is back on the bus and
    // opens it again.
    void reopen() {
        close();
        for (int i = 0; i < 200 && qvsim_camera_address(0, nullptr, nullptr, nullptr) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open();
    }

    std::string image(size_t size, unsigned seed = 1, const std::string &name = "image.bin") {
        std::vector<char> b(size);
        for (size_t i = 0; i < size; ++i)
            b[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
        const std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
        return path;
    }
    static std::vector<uint8_t> bytes_of(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    // What the camera's area holds; version 65535 and nothing when blank.
    std::vector<uint8_t> area(uint8_t type, uint16_t *version = nullptr) {
        std::vector<uint8_t> out(QVORO_XFER_IMAGE_MAX);
        const long n = qvsim_flash_get(0, type, out.data(), out.size(), version, nullptr);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
    void preset(uint8_t type, uint16_t version, size_t size = 100) {
        std::vector<uint8_t> b(size, 0xA5);
        ASSERT_EQ(qvsim_flash_set(0, type, b.data(), b.size(), version), 0);
    }
    std::vector<uint32_t> done_in(int32_t phase) const {
        std::vector<uint32_t> d;
        for (const Step &s : steps)
            if (s.phase == phase)
                d.push_back(s.done);
        return d;
    }
    uint64_t bytes_received() {
        qvsim_counters_t c{};
        qvsim_get_counters(0, &c);
        return c.bytes_received;
    }
    // Control exchanges of request 0xCC with `value` in the direction given.
    std::vector<qvsim_cmd_t> data_cmds(uint16_t value, bool in) {
        std::vector<qvsim_cmd_t> all(qvsim_cmd_log(0, nullptr, 0));
        all.resize(qvsim_cmd_log(0, all.data(), all.size()));
        std::vector<qvsim_cmd_t> out;
        for (const qvsim_cmd_t &c : all)
            if (c.request == QVORO_USB_REQ_DATA && c.value == value && bool(c.request_type & 0x80) == in)
                out.push_back(c);
        return out;
    }
};

TEST(TransferCrc, Xmodem) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(qv::xfer::crc16_xmodem(check, sizeof check), 0x31C3);
    EXPECT_EQ(qv::xfer::crc16_xmodem(check, 0), 0);
    const uint8_t one[] = {0x80};
    EXPECT_EQ(qv::xfer::crc16_xmodem(one, 1), 0x9188);
}

// Two full packets, and two plus one of a single byte: the camera stores
// the image whole, and reading the area back gives the same bytes.
TEST_F(Transfer, ImagesArriveInPacketsAndReadBackByteForByte) {
    struct Case {
        uint32_t size;
        uint32_t packets;
    };
    for (const Case c : {Case{131060, 2}, Case{131061, 3}}) {
        SCOPED_TRACE(c.size);
        steps.clear();
        qvsim_flash_set(0, 5, nullptr, 0, 0); // blank
        const uint64_t rx0 = bytes_received();
        const std::string path = image(c.size, c.size);
        LogCapture log;
        ASSERT_EQ(qvoro_data_download(&dev, path.c_str(), 5, 7, 0), 1);
        EXPECT_TRUE(log.contains("[qvoro_data_pk_transf] Data transfer finished.\n"));
        EXPECT_TRUE(log.contains("[qvoro_bin_data_write] Upgrade from v65535 to v7\n"));
        EXPECT_EQ(bytes_received() - rx0, uint64_t(c.size) + 6 * c.packets);
        uint16_t version = 0;
        EXPECT_EQ(area(5, &version), bytes_of(path));
        EXPECT_EQ(version, 7);

        std::vector<uint32_t> write = {0};
        for (uint32_t k = 1; k <= c.packets; ++k)
            write.push_back(std::min(k * kPacket, c.size));
        EXPECT_EQ(done_in(QVORO_XFER_PHASE_WRITE), write);
        EXPECT_EQ(done_in(QVORO_XFER_PHASE_ERASE), (std::vector<uint32_t>{0, c.size}));

        const std::string back = dir.file("back.bin");
        ASSERT_EQ(qvoro_data_upload(&dev, 5, back.c_str()), 1);
        EXPECT_EQ(bytes_of(back), bytes_of(path));
        EXPECT_TRUE(log.contains("[qvoro_bin_data_read] Version:7,type:5, addr:0x1f00000,data size:" +
                                 std::to_string(c.size) + "\n"));
    }
}

// Each chunk is addressed (offset and length, acknowledged with the same
// 12 bytes) and then read: 450 bytes at a time, the last the remainder.
TEST_F(Transfer, UploadReadsChunksOf450Bytes) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    ASSERT_EQ(qvsim_flash_set(0, 2, data.data(), data.size(), 3), 0);
    qvsim_cmd_log_clear(0);
    const std::string back = dir.file("area.bin");
    ASSERT_EQ(qvoro_data_upload(&dev, 2, back.c_str()), 1);
    EXPECT_EQ(bytes_of(back), data);

    std::vector<uint32_t> offsets, lengths, reads;
    for (const qvsim_cmd_t &c : data_cmds(17, false))
        if (c.length == 12 && (c.data[4] | c.data[5] << 8)) {
            offsets.push_back(uint32_t(c.data[0] | c.data[1] << 8));
            lengths.push_back(uint32_t(c.data[4] | c.data[5] << 8));
        }
    for (const qvsim_cmd_t &c : data_cmds(17, true))
        if (c.length != 12)
            reads.push_back(c.length);
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 450, 900}));
    EXPECT_EQ(lengths, (std::vector<uint32_t>{450, 450, 100}));
    EXPECT_EQ(reads, (std::vector<uint32_t>{450, 450, 100}));
    EXPECT_EQ(done_in(QVORO_XFER_PHASE_READ), (std::vector<uint32_t>{0, 450, 900, 1000}));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().total, 1000u);
}

TEST_F(Transfer, UploadEdges) {
    qvtest::TempDir cwd(true);
    // A blank area: nothing to read, no file.
    LogCapture log;
    EXPECT_EQ(qvoro_data_upload(&dev, 9, nullptr), -1);
    EXPECT_TRUE(log.contains("[qvoro_bin_data_read] No valid data to read, please check\n"));
    EXPECT_FALSE(fs::exists("calib.bin"));

    // Without a name the file is calib.bin; an empty area gives an empty file.
    const uint8_t none = 0;
    ASSERT_EQ(qvsim_flash_set(0, 9, &none, 0, 1), 0);
    EXPECT_EQ(qvoro_data_upload(&dev, 9, nullptr), 1);
    ASSERT_TRUE(fs::exists("calib.bin"));
    EXPECT_EQ(fs::file_size("calib.bin"), 0u);

    EXPECT_EQ(qvoro_data_upload(&dev, 9, (dir.path() / "no/such/dir/x.bin").c_str()), -1);
    EXPECT_TRUE(log.contains("[qvoro_bin_data_read] File open failed\n"));
}

// A chunk the camera fails fails the upload and leaves no partial file.
TEST_F(Transfer, FailedChunkRemovesTheFile) {
    preset(4, 1, 2000);
    auto fail_after_first = [](qvoro_dev_t *, uint32_t done, uint32_t, int32_t, void *) {
        if (done == 450)
            qvsim_fault(0, QVSIM_FAULT_FAIL, 1, "flash read error");
    };
    ASSERT_TRUE(qvoro_xfer_set_progress_cb(&dev, fail_after_first, nullptr));
    const std::string out = dir.file("part.bin");
    LogCapture log;
    EXPECT_EQ(qvoro_data_upload(&dev, 4, out.c_str()), -1);
    EXPECT_TRUE(log.contains("[al_get_data_payload] Cmd:(0xcc,0x11) failed\n"));
    EXPECT_FALSE(fs::exists(out));
}

// Stored 20 takes only newer versions, except for type 3; a blank area
// takes any.
TEST_F(Transfer, VersionRules) {
    struct Case {
        int stored; // -1: blank
        uint16_t requested;
        int32_t result;
    };
    const Case cases[] = {{-1, 0, 1}, {-1, 65535, 1}, {20, 21, 1}, {20, 20, -1}, {20, 3, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stored << " -> " << c.requested);
        if (c.stored < 0)
            qvsim_flash_set(0, 6, nullptr, 0, 0);
        else
            preset(6, uint16_t(c.stored));
        const std::string path = image(300);
        LogCapture log;
        EXPECT_EQ(qvoro_firmware_upgrade(&dev, 6, c.requested, path.c_str()), c.result);
        uint16_t version = 0;
        const std::vector<uint8_t> now = area(6, &version);
        if (c.result == 1) {
            EXPECT_EQ(version, c.requested);
            EXPECT_EQ(now, bytes_of(path));
        } else {
            EXPECT_TRUE(log.contains("[qvoro_bin_data_write] Can't upgrade from 20 to " +
                                     std::to_string(c.requested) + "\n"));
            EXPECT_TRUE(log.contains("[qvoro_bin_data_write] Upgrade failed!\n"));
            EXPECT_EQ(version, 20);
            EXPECT_EQ(now.size(), 100u); // untouched
        }
    }
}

// Type 3 skips the version check, then waits 7 s with the logs silent and
// reports the wait; the logs come back as they were.
TEST_F(Transfer, Type3SkipsTheVersionCheckAndWaits) {
    preset(3, 20);
    qvoro_log_cfg(QV_LOG_ERR, QV_LOG_DBG, QV_LOG_WRN);
    const std::string path = image(70000);
    LogCapture log;
    EXPECT_EQ(qvoro_firmware_upgrade(&dev, 3, 20, path.c_str()), 1);
    EXPECT_EQ(area(3), bytes_of(path));
    EXPECT_TRUE(log.contains("[qvoro_bin_data_write] !!! DO NOT RESET or POWER OFF the board until return !!!!\n"));
    EXPECT_FALSE(log.contains("Wait board to reset"));
    EXPECT_EQ(qv_log_default()->level[QV_LOG_SINK_CONSOLE], QV_LOG_ERR);
    EXPECT_EQ(done_in(QVORO_XFER_PHASE_FINISH),
              (std::vector<uint32_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000}));
    // Phases in order, each with its own total.
    std::vector<int32_t> order;
    for (const Step &s : steps) {
        if (order.empty() || order.back() != s.phase)
            order.push_back(s.phase);
        EXPECT_EQ(s.total, s.phase == QVORO_XFER_PHASE_FINISH ? 7000u : 70000u);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{QVORO_XFER_PHASE_ERASE, QVORO_XFER_PHASE_WRITE,
                                           QVORO_XFER_PHASE_FINISH}));
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_DBG, QV_LOG_OFF);
}

// A firmware image (type 0): the camera is reset with target 0, leaves the
// bus once the reset is acknowledged and comes back with the new image; the
// log settings of before the call are back.
TEST_F(Transfer, FirmwareResetsTheCameraAndTheLogsComeBack) {
    qvoro_log_cfg(QV_LOG_ERR, QV_LOG_DBG, QV_LOG_WRN);
    qv_log_default()->flush[QV_LOG_SINK_CONSOLE] = 1;
    const std::string path = image(131061, 3);
    LogCapture log;
    EXPECT_EQ(qvoro_firmware_upgrade(&dev, 0, 2, path.c_str()), 1);
    EXPECT_TRUE(log.contains("[qvoro_bin_data_write]  * Wait board to reset...\n"));
    EXPECT_EQ(qv_log_default()->level[QV_LOG_SINK_CONSOLE], QV_LOG_ERR);
    EXPECT_EQ(qv_log_default()->flush[QV_LOG_SINK_CONSOLE], 1);
    qvsim_camera_address(0, nullptr, nullptr, nullptr); // lets the bus catch up
    qvsim_counters_t c{};
    qvsim_get_counters(0, &c);
    EXPECT_EQ(c.enumerations, 2u);
    EXPECT_EQ(c.resets, 1u);
    EXPECT_EQ(done_in(QVORO_XFER_PHASE_FINISH).back(), 10000u);

    reopen();
    EXPECT_EQ(qvsim_usb_log_level(), 2); // library level 3 (WRN), as before the call
    uint16_t version = 0;
    EXPECT_EQ(area(0, &version), bytes_of(path));
    EXPECT_EQ(version, 2);
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_DBG, QV_LOG_OFF);
}

// Type 0xFF: action kind 3, the erase request names 0xFF, the area is
// erased while acknowledges answer "erasing", nothing is written and no
// wait follows.
TEST_F(Transfer, EraseOnly) {
    preset(0xFF, 4, 5000);
    qvsim_flash_erase_time(0, 150);
    const uint64_t rx0 = bytes_received();
    const std::string path = image(1000);
    LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 0xFF, 5, 0), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(area(0xFF).size(), 0u);
    EXPECT_EQ(bytes_received(), rx0);
    EXPECT_GT(log.count("[qvoro_bin_data_write] erase ack,1\n"), 1u);
    EXPECT_TRUE(log.contains("[qvoro_bin_data_write] erase ok,1\n"));
    EXPECT_FALSE(log.contains("Write ..."));
    EXPECT_FALSE(log.contains("DO NOT RESET"));
    bool erasing = false; // among the last exchanges the camera kept
    for (const qvsim_cmd_t &c : data_cmds(4, true))
        erasing |= c.data[4] == 4;
    EXPECT_TRUE(erasing);

    // What the records say, with an erase too short to flood the log.
    preset(0xFF, 4, 5000);
    qvsim_flash_erase_time(0, 0);
    qvsim_cmd_log_clear(0);
    EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 0xFF, 5, 0), 1);
    const auto action = data_cmds(1, false), erase = data_cmds(7, false);
    ASSERT_EQ(action.size(), 1u);
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(action[0].data[0], 3);
    EXPECT_EQ(erase[0].data[0], 0xFF);
    EXPECT_EQ(erase[0].data[1] | erase[0].data[2] << 8, 1000);
    EXPECT_EQ(erase[0].data[5] | erase[0].data[6] << 8 | erase[0].data[7] << 16, 65530);
    EXPECT_EQ(area(0xFF).size(), 0u);
}

TEST_F(Transfer, LocalFailures) {
    struct Case {
        long size; // -1: no file
        const char *line;
    };
    const Case cases[] = {
        {-1, "[qvoro_bin_data_write] File open failed:"},
        {0, "[qvoro_bin_data_write] Wrong File size:0\n"},
        {long(QVORO_XFER_IMAGE_MAX) + 1, "[qvoro_bin_data_write] Wrong File size:6291457\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = c.size < 0 ? dir.file("missing.bin") : image(size_t(c.size));
        LogCapture log;
        EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 5, 1, 0), -1);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(area(5).size(), 0u);
    }
    // Handles that are not open.
    qvoro_dev_t closed{};
    LogCapture log;
    EXPECT_EQ(qvoro_firmware_upgrade(nullptr, 5, 1, "x"), -1);
    EXPECT_EQ(qvoro_data_download(&closed, "x", 5, 1, 0), -1);
    EXPECT_EQ(qvoro_data_upload(&closed, 5, "x"), -1);
    EXPECT_TRUE(log.contains("[qvoro_firmware_upgrade] Wrong params\n"));
    EXPECT_TRUE(log.contains("[qvoro_data_download] Wrong params\n"));
    EXPECT_TRUE(log.contains("[qvoro_data_upload] Wrong params\n"));
}

TEST_F(Transfer, LargestImageIsAccepted) {
    const std::string path = image(QVORO_XFER_IMAGE_MAX, 9);
    EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 5, 1, 0), 1);
    EXPECT_EQ(area(5), bytes_of(path));
    EXPECT_EQ(done_in(QVORO_XFER_PHASE_WRITE).size(), 1u + 97u); // 96 full packets and the rest
}

// What the camera refuses returns 0 with the line of the step that saw it.
TEST_F(Transfer, RefusalsReturnZero) {
    const std::string path = image(131061);
    {
        SCOPED_TRACE("corrupted packet");
        qvsim_fault(0, QVSIM_FAULT_CORRUPT_PAYLOAD, 1, nullptr);
        LogCapture log;
        EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 5, 1, 0), 0);
        EXPECT_TRUE(log.contains("[qvoro_data_pk_transf] Data transfer failed A.indx0, 0\n"));
        EXPECT_FALSE(log.contains("Upgrade failed!"));
        EXPECT_EQ(area(5).size(), 0u); // erased, nothing stored
        EXPECT_EQ(done_in(QVORO_XFER_PHASE_WRITE), std::vector<uint32_t>{0});
    }
    {
        SCOPED_TRACE("image larger than the area");
        qvsim_flash_capacity(0, 7, 100000);
        preset(7, 1);
        LogCapture log;
        EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 7, 2, 0), 0);
        EXPECT_TRUE(log.contains("[qvoro_bin_data_write] Wrong ACK(NUM:0,VER:2)\n"));
        EXPECT_EQ(area(7).size(), 100u); // not erased
    }
    {
        // The data information cannot be read: the host goes on with
        // version 0 and the camera itself refuses the older image.
        SCOPED_TRACE("version refused by the camera");
        preset(8, 20);
        qvsim_fault(0, QVSIM_FAULT_FAIL, 1, "busy flash");
        LogCapture log;
        EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 8, 10, 0), 0);
        EXPECT_TRUE(log.contains("[al_get_data_info] Cmd:(0xcc,0x0) failed\n"));
        EXPECT_TRUE(log.contains("[qvoro_bin_data_write] Wrong ACK(NUM:0,VER:10)\n"));
        EXPECT_EQ(area(8).size(), 100u);
    }
}

// The camera's packet rules driven by hand: a packet sent before the last
// one's acknowledge was read is out of order, and the area stays blank.
TEST_F(Transfer, CameraRefusesAPacketOutOfOrder) {
    qvoro_lldev_t *ll = dev.ll;
    const uint32_t size = 2 * kPacket;
    uint8_t action[12] = {5};
    qv::bytes::put_le16(action + 2, 1);
    qv::bytes::put_le32(action + 4, size);
    ASSERT_TRUE(qvoro_ll_exe_cmd(ll, 1, QVORO_USB_REQ_DATA, 1, action, sizeof action, 1000));
    uint8_t ack[13] = {};
    ASSERT_TRUE(qvoro_ll_exe_cmd(ll, 0, QVORO_USB_REQ_DATA, 4, ack, sizeof ack, 1000));
    EXPECT_EQ(ack[4], 3);
    uint8_t erase[13] = {5};
    qv::bytes::put_le32(erase + 1, size);
    qv::bytes::put_le32(erase + 5, kPacket);
    ASSERT_TRUE(qvoro_ll_exe_cmd(ll, 1, QVORO_USB_REQ_DATA, 7, erase, sizeof erase, 1000));
    do {
        memset(ack, 0, sizeof ack);
        ASSERT_TRUE(qvoro_ll_exe_cmd(ll, 0, QVORO_USB_REQ_DATA, 4, ack, sizeof ack, 1000));
    } while (ack[4] == 4);
    EXPECT_EQ(ack[4], 1);

    std::vector<uint8_t> pk(6 + kPacket, 0x33);
    qv::bytes::put_le16(pk.data(), qv::xfer::crc16_xmodem(pk.data() + 6, kPacket));
    qv::bytes::put_le32(pk.data() + 2, kPacket);
    EXPECT_EQ(qvoro_ll_tx_data(ll, pk.data(), uint32_t(pk.size())), int32_t(pk.size()));
    EXPECT_EQ(qvoro_ll_tx_data(ll, pk.data(), uint32_t(pk.size())), int32_t(pk.size()));
    memset(ack, 0, sizeof ack);
    ASSERT_TRUE(qvoro_ll_exe_cmd(ll, 0, QVORO_USB_REQ_DATA, 4, ack, sizeof ack, 1000));
    EXPECT_EQ(qv::bytes::get_le32(ack), 0u);
    EXPECT_EQ(ack[4], 2);
    uint16_t version = 0;
    EXPECT_EQ(area(5, &version).size(), 0u);
    EXPECT_EQ(version, 65535);
}

// The power fails during the second packet: the transfer fails, the area
// is left blank; once the camera is back a second try succeeds.
TEST_F(Transfer, PowerLossThenRetry) {
    preset(5, 1);
    const std::string path = image(131061, 5);
    qvsim_fault(0, QVSIM_FAULT_POWER_LOSS, 1, nullptr);
    LogCapture log;
    EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 5, 2, 0), -1);
    EXPECT_TRUE(log.contains("[qvoro_data_pk_transf] Data transfer failed C.\n"));
    EXPECT_TRUE(log.contains("[qvoro_bin_data_write] Upgrade failed!\n"));
    uint16_t version = 0;
    EXPECT_EQ(area(5, &version).size(), 0u);
    EXPECT_EQ(version, 65535);

    reopen();
    EXPECT_EQ(qvoro_data_download(&dev, path.c_str(), 5, 2, 0), 1);
    EXPECT_EQ(area(5, &version), bytes_of(path));
    EXPECT_EQ(version, 2);
}

} // namespace
