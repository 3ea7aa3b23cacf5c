// The camera's flash: one area per data type with its stored version, size
// and address, and the transfer protocol of request 0xCC that writes an
// image into an area (action information, erase, CRC-checked packets on
// the bulk-out pipe, one acknowledge each) or reads an area back in chunks.
// Not thread-safe by itself: the bus lock guards it with its camera.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvsim {

class Flash {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint16_t kBlank = 0xFFFF;       // version of a blank area
    static constexpr uint32_t kAreaMax = 6291456;    // default area size
    static constexpr uint32_t kPacketPayload = 65530;

    struct Area {
        uint16_t version = kBlank;
        bool valid = false; // holds an image (blank otherwise)
        std::vector<uint8_t> data;
        uint32_t capacity = kAreaMax;
        uint32_t address = 0;
    };

    // Presets an area (null data: blank); false when it does not fit.
    bool preset(uint8_t type, const uint8_t *data, size_t len, uint16_t version);
    const Area &area(uint8_t type) { return at(type); }
    void set_capacity(uint8_t type, uint32_t bytes) { at(type).capacity = bytes; }
    void set_erase_time(uint32_t ms) { erase_time_ = std::chrono::milliseconds(ms); }

    // One 0xCC command (host-to-device) and its reply (device-to-host);
    // false with a reason fails the command. A refused image is not a
    // failed command: the acknowledge tells the host.
    bool command(uint16_t value, const uint8_t *data, int len, Clock::time_point now, std::string *why);
    bool reply(uint16_t value, uint8_t *data, int len, Clock::time_point now, std::string *why);
    // True while image packets are expected.
    bool receiving() const { return state_ == State::Receiving; }
    // An image packet from the bulk-out pipe.
    void packet(const uint8_t *data, int len);
    // The power failed or the camera left the bus: a transfer in progress
    // ends, its erased area stays blank.
    void abandon();
    // A type 0 or 1 image was stored: the next reset restarts the camera.
    bool take_restart() {
        bool r = restart_;
        restart_ = false;
        return r;
    }

private:
    enum class State { Idle, Accepted, Refused, Erasing, Receiving, Done };
    Area &at(uint8_t type);
    void refuse(uint32_t num);
    void settle(Clock::time_point now); // an erase that has run its time

    std::map<uint8_t, Area> areas_;
    std::chrono::milliseconds erase_time_{50};
    State state_ = State::Idle;
    uint8_t kind_ = 0, type_ = 0;  // from the action information and the erase request
    uint16_t version_ = 0;
    uint32_t size_ = 0;
    Clock::time_point erase_end_;
    std::vector<uint8_t> image_;   // packets received so far
    uint32_t next_ = 0;            // next packet index
    bool ack_read_ = true;         // the last packet's acknowledge was read
    uint32_t ack_num_ = 0;
    uint8_t ack_status_ = 0;
    bool restart_ = false;
    uint8_t info_type_ = 0;        // of the last data information request
    bool chunk_pending_ = false;   // a chunk was addressed, its data read comes next
    uint32_t chunk_off_ = 0, chunk_len_ = 0;
    int pending_ = -1;             // command whose reply is due
    std::vector<uint8_t> reply_;
};

} // namespace qvsim
