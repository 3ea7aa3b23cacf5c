// Data and firmware transfer over request 0xCC: small command and
// acknowledge records on the command channel, image packets on the bulk
// data channel.
#include "devdata/transfer.h"

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "core/lifecycle.h"
#include "transport/dispatch.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace qv::xfer {

namespace {

// Moves images between a file and a camera flash area over one request code. A write loads the
// whole file, compares versions, announces the image, polls acknowledges until the erase ends,
// then sends packets one at a time, each confirmed before the next. A read asks for the area's
// size and fetches it in small chunks into a file. Both directions depend on the command order,
// since each acknowledge is read right after the step it answers. Results separate a local or
// command failure (-1) from a refusal by the camera (0), and only the non-negative ones go through
// the final wait.
constexpr const char *kWrite = "qvoro_bin_data_write";
constexpr const char *kRead = "qvoro_bin_data_read";
constexpr const char *kPackets = "qvoro_data_pk_transf";
constexpr const char *kInfoName = "al_get_data_info";
constexpr const char *kActionName = "al_data_send_action_info";
constexpr const char *kAckName = "al_data_read_action_info";
constexpr const char *kPayloadName = "al_get_data_payload";

constexpr uint32_t kReq = QVORO_USB_REQ_DATA;
// Commands 1 and 7 pass 1 as the second argument of exe_cmd and send a filled record. Commands 0,
// 4 and 17 pass 0 and find the reply in the same buffer.
enum Cmd : uint32_t { kCmdInfo = 0, kCmdAction = 1, kCmdAck = 4, kCmdErase = 7, kCmdPayload = 17 };
constexpr uint32_t kInfoLen = 16, kActionLen = 12, kAckLen = 13, kEraseLen = 13, kPayloadLen = 12;
constexpr uint32_t kInfoTimeout = 1000, kActionTimeout = 10000, kAckTimeout = 50000,
                   kEraseTimeout = 20000, kPayloadTimeout = 1000;

// With the 6-byte head a full packet is 65536 bytes. The erase command also carries this payload
// size, so the two must stay in step.
constexpr uint32_t kPacketPayload = 65530;
constexpr uint32_t kPacketHead = 6;
// Chunk size of the read direction only; writes use kPacketPayload.
constexpr uint32_t kChunk = 450;
constexpr uint32_t kNoData = 0xFFFFFFFFu;
// A stored version of 65000 or more passes the version check whatever version is offered.
constexpr uint16_t kBlankAbove = 64999;
constexpr uint8_t kTypeNoVersionCheck = 3;
// Same value as type 3, but used as the action kind of an erase. The erase command that follows
// still carries the original type.
constexpr uint8_t kKindErase = 3;
// Accepted answers the action record, erasing repeats while the erase runs, and ready must come
// with packet number 0 before data may go.
constexpr uint8_t kAckAccepted = 3, kAckErasing = 4, kAckReady = 1;
constexpr uint32_t kWaitData = 7000, kWaitReset = 10000; // ms

struct Info {
    uint8_t type;
    uint16_t version;
    uint32_t size, addr;
};

// `num` is the index of the packet the camera expects next, so it is 0 before any data and k + 1
// after packet k was taken.
struct Ack {
    uint32_t num = 0;
    uint8_t status = 0;
};

// The logger fills the first %s of the format with `name`, so the arguments here start at the
// request code.
void cmd_failed(const char *name, uint32_t cmd) {
    QV_LOGN(name, QV_LOG_ERR, "[%s] Cmd:(0x%x,0x%x) failed\n", kReq, cmd);
}

// Command 0; a failed command leaves the record as prefilled (the type in
// byte 0, zeros elsewhere).
Info get_data_info(qvoro_lldev_t *ll, uint8_t type) {
    // Byte 0 tells the camera which area is meant, and the reply comes back in the same record.
    uint8_t rec[kInfoLen] = {type};
    if (!qv::ll::exe_cmd(ll, 0, kReq, kCmdInfo, rec, sizeof rec, kInfoTimeout))
        cmd_failed(kInfoName, kCmdInfo);
    // Byte 1 and bytes 12 to 15 of the reply are not used.
    return Info{rec[0], bytes::get_le16(rec + 2), bytes::get_le32(rec + 4), bytes::get_le32(rec + 8)};
}

// Kind at byte 0, version at 2 and size at 4, little-endian, the rest zero. A failure is not
// logged here; the caller reports it.
bool send_action_info(qvoro_lldev_t *ll, uint8_t kind, uint16_t version, uint32_t size) {
    QV_LOGN(kActionName, QV_LOG_TRC, "[%s] type = %hu, version = %hu, size = %d\n",
            uint16_t(kind), version, int(size));
    uint8_t rec[kActionLen] = {kind};
    bytes::put_le16(rec + 2, version);
    bytes::put_le32(rec + 4, size);
    return qv::ll::exe_cmd(ll, 1, kReq, kCmdAction, rec, sizeof rec, kActionTimeout);
}

// Unlike the action record this one is packed without a gap: the size starts at byte 1 and the
// packet payload size at byte 5, leaving bytes 9 to 12 zero.
bool send_erase(qvoro_lldev_t *ll, uint8_t type, uint32_t size) {
    uint8_t rec[kEraseLen] = {type};
    bytes::put_le32(rec + 1, size);
    bytes::put_le32(rec + 5, kPacketPayload);
    return qv::ll::exe_cmd(ll, 1, kReq, kCmdErase, rec, sizeof rec, kEraseTimeout);
}

// Command 4. False on a failed command (logged) or when the record cannot
// be allocated.
bool read_ack(qvoro_lldev_t *ll, Ack *ack) {
    // This allocation reports failure with null, so running out of memory here becomes a failed
    // read for the caller to handle.
    auto rec = qv::mem::try_array<uint8_t>(kAckLen);
    if (!rec) {
        QV_LOGN(kAckName, QV_LOG_ERR, "[%s] malloc failed\n");
        return false;
    }
    memset(rec.get(), 0, kAckLen);
    if (!qv::ll::exe_cmd(ll, 0, kReq, kCmdAck, rec.get(), kAckLen, kAckTimeout)) {
        cmd_failed(kAckName, kCmdAck);
        return false;
    }
    // `ack` is written only after a successful command; on failure the caller's previous values
    // stay.
    ack->num = bytes::get_le32(rec.get());
    ack->status = rec[4];
    return true;
}

// A ready status with a non-zero packet number does not count: the first packet sent is always
// number 0.
bool ready_for_data(const Ack &a) { return a.num == 0 && a.status == kAckReady; }

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Hands `result` back unchanged so that a caller can log and return in one statement.
int32_t upgrade_failed(int32_t result) {
    QV_LOGN(kWrite, QV_LOG_INF, "[%s] Upgrade failed!\n");
    return result;
}

// Packets of kPacketPayload bytes (the last the remainder), each
// acknowledged with the next index before the next goes: 1 when all were,
// 0 when the camera refused one or the data channel sent nothing, below 0
// on a failed acknowledge read or a transport error.
int32_t send_packets(qvoro_lldev_t *ll, const uint8_t *image, uint32_t size, const Progress &progress) {
    // Rounds up: 131061 bytes give (131061 + 65529) / 65530 = 3 packets, the last holding a single
    // byte.
    const uint32_t packets = (size + kPacketPayload - 1) / kPacketPayload;
    // One buffer serves all packets. The last packet may be shorter, so the send length comes from
    // `len` and stale bytes behind it are not sent.
    auto pk = qv::mem::array<uint8_t>(kPacketHead + kPacketPayload, kPackets);
    progress(0, size, QVORO_XFER_PHASE_WRITE);
    for (uint32_t k = 0; k < packets; ++k) {
        const uint32_t off = k * kPacketPayload;
        const uint32_t len = size - off < kPacketPayload ? size - off : kPacketPayload;
        // The checksum covers the payload alone, neither itself nor the length field. The head is
        // the checksum in bytes 0 and 1, then the length in bytes 2 to 5.
        bytes::put_le16(pk.get(), crc16_xmodem(image + off, len));
        bytes::put_le32(pk.get() + 2, len);
        memcpy(pk.get() + kPacketHead, image + off, len);
        const int32_t sent = qv::ll::tx_data(ll, pk.get(), kPacketHead + len);
        // Zero and negative both end the transfer but mean different things to the caller: 0 still
        // goes through finish, a negative value does not.
        if (sent <= 0) {
            if (sent < 0)
                QV_LOGN(kPackets, QV_LOG_ERR, "[%s] tx data failed\n");
            QV_LOGN(kPackets, QV_LOG_INF, "[%s] Data transfer failed D.\n");
            return sent;
        }
        Ack ack;
        if (!read_ack(ll, &ack)) {
            QV_LOGN(kPackets, QV_LOG_INF, "[%s] Data transfer failed C.\n");
            return -1;
        }
        // For k = 2, an answer of 3 moves on, 2 means this packet was not taken, and any other
        // number means the two sides have lost step. Neither mismatch is retried.
        if (ack.num == k) {
            QV_LOGN(kPackets, QV_LOG_INF, "[%s] Data transfer failed A.indx%d, %d\n", int(k), int(k));
            return 0;
        }
        if (ack.num != k + 1) {
            QV_LOGN(kPackets, QV_LOG_INF, "[%s] Data transfer failed B.\n");
            return 0;
        }
        // Reported only after the acknowledge, so progress counts bytes the camera has confirmed;
        // the last call reports exactly `size`.
        progress(off + len, size, QVORO_XFER_PHASE_WRITE);
    }
    QV_LOGN(kPackets, QV_LOG_DBG, "[%s] Data transfer finished.\n");
    return 1;
}

// Sleeps in steps of at most one second so that progress keeps moving: a total of 7000 gives eight
// reports, from 0 to 7000.
void wait_ms(uint32_t total, const Progress &progress) {
    progress(0, total, QVORO_XFER_PHASE_FINISH);
    for (uint32_t done = 0; done < total;) {
        const uint32_t step = total - done < 1000 ? total - done : 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        done += step;
        progress(done, total, QVORO_XFER_PHASE_FINISH);
    }
}

// The end of a transfer that did not fail locally: types 2 and 3 wait for
// the camera to store the image, 0 and 1 reset it and wait for it to
// restart, others return at once. The logs stay silent meanwhile and get
// back the settings in force before.
int32_t finish(qvoro_lldev_t *ll, uint8_t type, int32_t result, const Progress &progress) {
    // The erase type lies above 3, so a refused erase returns from here without a wait or a reset.
    if (type > 3)
        return result;
    const char *dashes = "[%s] ----------------------------------------------------------\n";
    if (type <= 1)
        QV_LOGN(kWrite, QV_LOG_WRN, "[%s]  * Wait board to reset...\n");
    QV_LOGN(kWrite, QV_LOG_WRN, dashes);
    QV_LOGN(kWrite, QV_LOG_WRN, "[%s] !!! DO NOT RESET or POWER OFF the board until return !!!!\n");
    QV_LOGN(kWrite, QV_LOG_WRN, dashes);
    // Taken before the levels are switched off, and after the warnings above, which would
    // otherwise not be printed. `restore` refers to this copy, so it must be declared first and
    // outlive it.
    const qv::lib::LogSettings before = qv::lib::log_settings();
    qv::lib::log_levels(QV_LOG_OFF, QV_LOG_OFF, QV_LOG_OFF);
    struct Restore {
        const qv::lib::LogSettings &s;
        ~Restore() { qv::lib::log_settings_restore(s); }
    } restore{before};
    if (type <= 1) {
        // The reset comes first and the wait covers the restart. It happens for a refused image
        // too, because `result` is not consulted.
        qv::ll::dev_reset(ll, 0);
        wait_ms(kWaitReset, progress);
    } else {
        wait_ms(kWaitData, progress);
    }
    return result;
}

} // namespace

// Each byte enters at the top of the register and is shifted out bit by bit. For the single byte
// 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth drops the
// top bit and leaves 0x1021. Empty input gives 0.
uint16_t crc16_xmodem(const uint8_t *data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// No command reaches the camera until the file has been read completely, so a missing, empty,
// oversized or unreadable file leaves the flash untouched.
int32_t bin_data_write(qvoro_lldev_t *ll, uint8_t type, uint16_t version, const char *path,
                       const Progress &progress) {
    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] name:%s, type:%hu, version:%hu\n", path ? path : "(null)",
            uint16_t(type), version);
    File f(path ? fopen(path, "rb") : nullptr);
    if (!f) {
        QV_LOGN(kWrite, QV_LOG_INF, "[%s] File open failed:%s\n", path ? path : "(null)");
        return -1;
    }
    // Stays -1 when the seek fails, which the range check below rejects together with an empty
    // file.
    long fsize = -1;
    if (fseek(f.get(), 0, SEEK_END) == 0)
        fsize = ftell(f.get());
    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] File size:%d\n", int(fsize));
    if (fsize <= 0 || fsize > long(QVORO_XFER_IMAGE_MAX)) {
        QV_LOGN(kWrite, QV_LOG_ERR, "[%s] Wrong File size:%d\n", int(fsize));
        return upgrade_failed(-1);
    }
    const uint32_t size = uint32_t(fsize);
    auto image = qv::mem::array<uint8_t>(size, kWrite);
    // The size query left the position at the end of the file; without going back the read would
    // return nothing.
    rewind(f.get());
    const size_t got = fread(image.get(), 1, size, f.get());
    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] File read ok,%d\n", int(got));
    if (got != size) {
        QV_LOGN(kWrite, QV_LOG_ERR, "[%s] Firmware image file loading failed.\n");
        return -1;
    }
    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] Firmware image file loaded.\n");
    f.reset();

    const Info info = get_data_info(ll, type);
    QV_LOGN(kWrite, QV_LOG_DBG, "[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", info.version,
            uint16_t(info.type), info.addr, int(info.size));
    // With version 12 stored, 13 is accepted and 12 or lower is refused. Type 3 skips the
    // comparison, but an erase is subject to it like the other types.
    if (!(info.version > kBlankAbove || info.version < version || type == kTypeNoVersionCheck)) {
        QV_LOGN(kWrite, QV_LOG_INF, "[%s] Can't upgrade from %d to %d\n", int(info.version),
                int(version));
        return upgrade_failed(-1);
    }
    QV_LOGN(kWrite, QV_LOG_INF, "[%s] Upgrade from v%d to v%d\n", int(info.version), int(version));
    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] send action info\n");
    const uint8_t kind = type == QVORO_XFER_TYPE_ERASE ? kKindErase : type;
    if (!send_action_info(ll, kind, version, size))
        return upgrade_failed(-1);

    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] send action pack read\n");
    Ack ack;
    if (!read_ack(ll, &ack))
        return upgrade_failed(-1);
    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] read ack: next=%d, status=%d\n", int(ack.num), int(ack.status));
    // The camera must accept the announcement and expect packet 0. Anything else is a refusal, not
    // a local error, so it ends in finish with 0.
    if (ack.status != kAckAccepted || ack.num != 0) {
        QV_LOGN(kWrite, QV_LOG_INF, "[%s] Wrong ACK(NUM:%d,VER:%d)\n", int(ack.num), int(version));
        // The image is no longer needed, so its memory is released before the wait of several
        // seconds.
        image.reset();
        return finish(ll, type, 0, progress);
    }

    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] INFO ack ok\n");
    QV_LOGN(kWrite, QV_LOG_INF, "[%s]  * Erase ...\n");
    progress(0, size, QVORO_XFER_PHASE_ERASE);
    if (!send_erase(ll, type, size)) {
        QV_LOGN(kWrite, QV_LOG_INF, "[%s] wait cfm failed.....\n");
        return upgrade_failed(-1);
    }
    QV_LOGN(kWrite, QV_LOG_TRC, "[%s] loop check.....\n");
    // Reads at least once and ends on a failed read or on a status other than erasing. The last
    // acknowledge stays in `ack` and decides below whether the camera is ready.
    do {
        if (!read_ack(ll, &ack)) {
            QV_LOGN(kWrite, QV_LOG_ERR, "[%s] DATA ACK failed\n");
            return upgrade_failed(-1);
        }
        QV_LOGN(kWrite, QV_LOG_DBG, "[%s] erase ack,%d\n", 1);
    } while (ack.status == kAckErasing);
    QV_LOGN(kWrite, QV_LOG_DBG, "[%s] erase ok,%d\n", 1);
    progress(size, size, QVORO_XFER_PHASE_ERASE);

    // An erase stops here: the file supplied only the size, no packets are sent, and there is no
    // wait or reset.
    if (type == QVORO_XFER_TYPE_ERASE)
        return ready_for_data(ack) ? 1 : 0;

    QV_LOGN(kWrite, QV_LOG_INF, "[%s]  * Write ...\n");
    if (!ready_for_data(ack)) {
        image.reset();
        return finish(ll, type, 0, progress);
    }
    const int32_t result = send_packets(ll, image.get(), size, progress);
    image.reset();
    // A transport or acknowledge failure skips the wait and reset; a refusal (0) and a success (1)
    // both go through finish.
    if (result < 0)
        return upgrade_failed(result);
    return finish(ll, type, result, progress);
}

int32_t bin_data_read(qvoro_lldev_t *ll, uint8_t type, const char *path, const Progress &progress) {
    QV_LOGN(kRead, QV_LOG_DBG, "[%s] Get info\n");
    const Info info = get_data_info(ll, type);
    QV_LOGN(kRead, QV_LOG_INF, "[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", info.version,
            uint16_t(info.type), info.addr, int(info.size));
    if (info.size == kNoData) {
        QV_LOGN(kRead, QV_LOG_ERR, "[%s] No valid data to read, please check\n");
        return -1;
    }
    const std::string name = path ? path : "calib.bin";
    // Opening truncates an existing file, so it comes after the size check: when the area holds no
    // data, an earlier file of that name survives.
    File f(fopen(name.c_str(), "w+b"));
    if (!f) {
        QV_LOGN(kRead, QV_LOG_ERR, "[%s] File open failed\n");
        return -1;
    }
    // A chunk: its offset and length in the request, which the camera
    // answers with the same 12 bytes; then a read of the chunk's length
    // whose reply is the chunk.
    auto fetch = [&](uint32_t off, uint32_t len, uint8_t *out) {
        uint8_t req[kPayloadLen] = {};
        bytes::put_le32(req, off);
        bytes::put_le32(req + 4, len);
        uint8_t ack[kPayloadLen];
        // The buffer goes out as the request and comes back as the echo, so `req` keeps an
        // untouched copy to compare with.
        memcpy(ack, req, sizeof ack);
        if (!qv::ll::exe_cmd(ll, 0, kReq, kCmdPayload, ack, sizeof ack, kPayloadTimeout) ||
            memcmp(ack, req, sizeof ack) != 0)
            return false;
        memset(out, 0, len);
        // Same command number as the request step. This second call must follow directly, because
        // only the request before it tells the camera which offset to deliver.
        return qv::ll::exe_cmd(ll, 0, kReq, kCmdPayload, out, len, kPayloadTimeout);
    };
    uint8_t chunk[kChunk];
    bool ok = true;
    progress(0, info.size, QVORO_XFER_PHASE_READ);
    // An area of 1000 bytes is read as 450, 450 and 100. The first failure clears `ok` and ends
    // the loop.
    for (uint32_t off = 0; ok && off < info.size; off += kChunk) {
        const uint32_t len = info.size - off < kChunk ? info.size - off : kChunk;
        if (!fetch(off, len, chunk)) {
            cmd_failed(kPayloadName, kCmdPayload);
            ok = false;
        } else if (fwrite(chunk, 1, len, f.get()) != len) {
            QV_LOGN(kRead, QV_LOG_ERR, "[%s] File write failed\n");
            ok = false;
        } else {
            progress(off + len, info.size, QVORO_XFER_PHASE_READ);
        }
    }
    // Written data may still sit in the stream's buffer, so a full disk can show up only here,
    // before success is reported.
    if (ok && fflush(f.get()) != 0) {
        QV_LOGN(kRead, QV_LOG_ERR, "[%s] File write failed\n");
        ok = false;
    }
    // Closed before the removal below and before the caller can open the finished file.
    f.reset();
    if (!ok) {
        remove(name.c_str());
        return -1;
    }
    return 1;
}

} // namespace qv::xfer
