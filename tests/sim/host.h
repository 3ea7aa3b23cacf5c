// A minimal camera host written against plain libusb, the way a program
// drives the cameras: control commands with status read-back, bulk reads,
// and an independent reader of the segmented stream.
#pragma once

#include "qvoro_sim.h"

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

// Rebuilds the bus; fails the test on a bad option string.
void configure(const std::string &options);

struct Status {
    uint8_t state = 0, cmd = 0, value = 0;
    std::string text;
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Opens the camera at `port`; false when none is there.
    bool open(uint8_t port = 1);
    void close();
    libusb_context *ctx() const { return ctx_; }
    libusb_device_handle *handle() const { return h_; }

    // Control exchanges as asynchronous transfers whose completion this
    // thread polls for, leaving event handling to another thread (as the
    // library's USB transport does); off: synchronous libusb calls.
    void poll_control(bool on) { poll_ = on; }

    // One control exchange; returns libusb's result (bytes or error).
    int out(uint8_t req, uint16_t value, const std::vector<uint8_t> &data);
    int in(uint8_t req, uint16_t value, uint8_t *data, uint16_t len);
    Status status();
    // A command followed by its status read; true when the camera reports
    // it done for (req, value).
    bool command(uint8_t req, uint16_t value, const std::vector<uint8_t> &data);

    bool set_param_u32(uint8_t id, uint32_t v, uint8_t len = 4);
    // Values (length byte + 18 bytes) of up to three ids.
    bool get_params(const std::vector<uint8_t> &ids, std::vector<std::vector<uint8_t>> *values);

    bool start() { return command(0xC2, 4, {0, 0, 0, 0}); }
    bool stop() { return command(0xC2, 5, {0xC2}); }

    // Bulk-in reads of 153600 bytes until `min_bytes` arrived; false on a
    // transfer error (its code in *err when given).
    bool read_stream(size_t min_bytes, std::vector<uint8_t> *out, int *err = nullptr, unsigned timeout_ms = 2000);

private:
    libusb_context *ctx_ = nullptr;
    libusb_device_handle *h_ = nullptr;
    bool poll_ = false;
    int control(uint8_t type, uint8_t req, uint16_t value, uint8_t *data, uint16_t len);
};

// One segment as found in the byte stream.
struct Segment {
    uint16_t sidx, fridx, format;
    uint32_t len, frlen, attr[3], dsum;
    uint8_t flags0, flags1;
    bool hsum_ok, dsum_ok;
    std::vector<uint8_t> payload;
};

// Splits a stream that starts with a header into segments; stops at the
// first incomplete one.
std::vector<Segment> split_segments(const std::vector<uint8_t> &stream);

uint16_t fletcher16(const uint8_t *d, size_t n);

// The frame in `seg` (one frame per segment) decoded to distances in mm,
// image row order, with the host's conventions for each sensor family.
std::vector<double> decode_distance(const std::string &model, const Segment &seg, uint32_t mod_freq);

inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace simtest
