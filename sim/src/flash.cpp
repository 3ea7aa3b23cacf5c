// The flash areas and the transfer protocol of request 0xCC.
#include "flash.h"
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvsim {

namespace {

// Runs uploads and read-backs as a dialogue: command() takes a request and notes in pending_ which
// answer is due, and reply() hands that answer over once. An upload goes action, erase,
// acknowledge reads until the erase time has passed, then packets with an acknowledge read between
// each two. state_ gates these steps, and a refused one means starting again with a new action. A
// read-back needs a data information request first, which picks the area, then alternates between
// addressing a chunk and fetching it.
enum : uint16_t { kInfo = 0, kAction = 1, kAck = 4, kErase = 7, kPayload = 17 };
constexpr uint8_t kAckRefused = 2, kAckAccepted = 3, kAckErasing = 4, kAckReady = 1;
constexpr uint8_t kKindErase = 3, kTypeErase = 0xFF;
// Stored versions from 65000 up let any new version in, which includes the 65535 of a blank area.
constexpr uint16_t kNewestBlank = 64999; // above: the area counts as blank
// The stride equals kAreaMax, so areas of default size lie end to end: type 1 starts at
// 0x00700000.
constexpr uint32_t kAreaBase = 0x00100000, kAreaStride = 0x00600000;
constexpr uint32_t kChunkMax = 4096;

// Works high bit first from a start value of 0. For the single byte 0x01, crc starts as 0x0100,
// seven shifts make it 0x8000, and the eighth drops the top bit and leaves 0x1021.
uint16_t crc16_xmodem(const uint8_t *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bool length_is(int len, int want, const char *what, std::string *why) {
    if (len == want)
        return true;
    char msg[64];
    snprintf(msg, sizeof msg, "%s: %d bytes, expected %d", what, len, want);
    *why = msg;
    return false;
}

} // namespace

Flash::Area &Flash::at(uint8_t type) {
    auto it = areas_.find(type);
    if (it == areas_.end()) {
        it = areas_.emplace(type, Area{}).first;
        it->second.address = kAreaBase + kAreaStride * type;
    }
    return it->second;
}

bool Flash::preset(uint8_t type, const uint8_t *data, size_t len, uint16_t version) {
    Area &a = at(type);
    if (data && len > a.capacity)
        return false;
    a.valid = data != nullptr;
    a.version = data ? version : kBlank;
    a.data.assign(data, data ? data + len : data);
    return true;
}

void Flash::refuse(uint32_t num) {
    state_ = State::Refused;
    ack_num_ = num;
    ack_status_ = kAckRefused;
    image_.clear();
}

void Flash::abandon() {
    // Done stays, because its image has already been moved into the area.
    if (state_ != State::Idle && state_ != State::Done)
        state_ = State::Idle;
    image_.clear();
    chunk_pending_ = false;
    pending_ = -1;
}

// Only reading an acknowledge gets here, so the host must poll after an erase: packets sent before
// such a read are refused even when the erase time is over.
void Flash::settle(Clock::time_point now) {
    if (state_ != State::Erasing || now < erase_end_)
        return;
    ack_num_ = 0;
    ack_status_ = kAckReady;
    state_ = type_ == kTypeErase ? State::Done : State::Receiving;
}

bool Flash::command(uint16_t value, const uint8_t *data, int len, Clock::time_point now,
                    std::string *why) {
    // A new command drops a reply that was not collected.
    pending_ = -1;
    switch (value) {
    case kInfo: {
        if (!length_is(len, 16, "data information", why))
            return false;
        info_type_ = data[0];
        const Area &a = at(info_type_);
        reply_.assign(16, 0);
        reply_[0] = info_type_;
        put_le16(&reply_[2], a.valid ? a.version : kBlank);
        put_le32(&reply_[4], a.valid ? static_cast<uint32_t>(a.data.size()) : 0xFFFFFFFFu);
        put_le32(&reply_[8], a.address);
        pending_ = kInfo;
        return true;
    }
    case kAction: {
        if (!length_is(len, 12, "action information", why))
            return false;
        // A new action ends any transfer in progress.
        image_.clear();
        kind_ = data[0];
        version_ = get_le16(data + 2);
        size_ = get_le32(data + 4);
        const Area &a = at(kind_);
        const uint16_t stored = a.valid ? a.version : kBlank;
        // With version 5 stored, 6 passes and another 5 is refused. Kind 3 skips this test but not
        // the size limits below.
        const bool version_ok = kind_ == kKindErase || stored > kNewestBlank || version_ > stored;
        if (!version_ok || size_ == 0 || size_ > a.capacity) {
            refuse(0);
            return true;
        }
        state_ = State::Accepted;
        ack_num_ = 0;
        ack_status_ = kAckAccepted;
        return true;
    }
    case kAck:
        if (!length_is(len, 13, "acknowledge", why))
            return false;
        pending_ = kAck;
        return true;
    case kErase: {
        if (!length_is(len, 13, "erase", why))
            return false;
        const uint8_t type = data[0];
        // Kind 3 may name its own type or 0xFF here; the latter ends in Done after the erase,
        // without packets.
        const bool same_type = type == kind_ || (type == kTypeErase && kind_ == kKindErase);
        if (state_ != State::Accepted || !same_type || get_le32(data + 1) != size_ ||
            get_le32(data + 5) != kPacketPayload || size_ > at(type).capacity) {
            refuse(0);
            return true;
        }
        type_ = type;
        Area &a = at(type);
        // The area is blank from here on, so a transfer that fails later does not bring the old
        // image back.
        a.valid = false;
        a.version = kBlank;
        a.data.clear();
        state_ = State::Erasing;
        erase_end_ = now + erase_time_;
        ack_num_ = 0;
        ack_status_ = kAckErasing;
        next_ = 0;
        ack_read_ = true;
        return true;
    }
    case kPayload:
        if (!chunk_pending_) {
            if (!length_is(len, 12, "payload request", why))
                return false;
            const uint32_t off = get_le32(data), n = get_le32(data + 4);
            const Area &a = at(info_type_);
            // Subtracting off, once it is known to be within the data, avoids the wrap that off +
            // n could have. With 10000 bytes stored, offset 8000 leaves 2000, so a request for
            // 4096 fails.
            if (!a.valid || n == 0 || n > kChunkMax || off > a.data.size() || n > a.data.size() - off) {
                *why = "payload request outside the data";
                return false;
            }
            chunk_off_ = off;
            chunk_len_ = n;
            chunk_pending_ = true;
            reply_.assign(data, data + 12); // the request is its own acknowledge
        } else {
            // Cleared before the length check, so a read of the wrong length means addressing the
            // chunk again.
            chunk_pending_ = false;
            if (!length_is(len, static_cast<int>(chunk_len_), "payload read", why))
                return false;
            const Area &a = at(info_type_);
            reply_.assign(a.data.begin() + chunk_off_, a.data.begin() + chunk_off_ + chunk_len_);
        }
        pending_ = kPayload;
        return true;
    default:
        break;
    }
    char msg[64];
    snprintf(msg, sizeof msg, "unknown command 0xCC/%u", value);
    *why = msg;
    return false;
}

bool Flash::reply(uint16_t value, uint8_t *data, int len, Clock::time_point now, std::string *why) {
    if (pending_ != value) {
        *why = "no reply pending";
        return false;
    }
    pending_ = -1;
    if (value == kAck) {
        settle(now);
        reply_.assign(13, 0);
        put_le32(&reply_[0], ack_num_);
        reply_[4] = ack_status_;
        ack_read_ = true;
    }
    memcpy(data, reply_.data(), std::min(reply_.size(), static_cast<size_t>(len)));
    return true;
}

void Flash::packet(const uint8_t *data, int len) {
    if (state_ != State::Receiving || !ack_read_) {
        // Not expected now (no transfer, or the last acknowledge unread).
        if (state_ != State::Idle)
            refuse(0);
        return;
    }
    ack_read_ = false;
    // An image of 100000 bytes takes two packets: 65530 bytes of payload (65536 with the header),
    // then 34470 (34476).
    const uint32_t at_off = next_ * kPacketPayload;
    const uint32_t want = std::min(kPacketPayload, size_ - at_off);
    if (len < 6 || get_le32(data + 2) != want || static_cast<uint32_t>(len) != 6 + want ||
        get_le16(data) != crc16_xmodem(data + 6, want)) {
        refuse(next_);
        return;
    }
    image_.insert(image_.end(), data + 6, data + 6 + want);
    ++next_;
    // A good packet is acknowledged with the count so far, a bad one with its own index from 0. So
    // number 1 means either one packet stored or the second one refused; the status tells which.
    ack_num_ = next_;
    ack_status_ = kAckReady;
    if (image_.size() < size_)
        return;
    Area &a = at(type_);
    a.data = std::move(image_);
    image_.clear();
    a.valid = true;
    a.version = version_;
    state_ = State::Done;
    restart_ = type_ <= 1;
}

} // namespace qvsim
