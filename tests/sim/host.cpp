/*
 * Plays the host end of the USB protocol through libusb: Host opens a device by its port, sends
 * requests on the control pipe and collects bulk data from endpoint 0x81. Requests and transfers
 * need a successful open() first. The bytes that read_stream gathers go to split_segments, which
 * cuts them into headers and payloads and checks their sums. decode_distance then turns one
 * segment into distances in image order, computed in floating point as a reference to compare
 * against.
 */
#include "host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstring>

namespace simtest {

void configure(const std::string &options) {
    // ASSERT_EQ leaves only this function, so a test carries on after a refused configuration
    // unless it checks for the fatal failure itself.
    char err[256] = "";
    ASSERT_EQ(qvsim_configure(options.c_str(), err, sizeof err), 0) << err;
}

Host::Host() { EXPECT_EQ(libusb_init(&ctx_), 0); }

Host::~Host() {
    // The handle belongs to ctx_, so it has to go before libusb_exit.
    close();
    libusb_exit(ctx_);
}

bool Host::open(uint8_t port) {
    // A second open() drops the earlier handle first. If configuring or claiming fails below,
    // false is returned but h_ stays set until close().
    close();
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n && !h_; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == 0x111B && d.idProduct == 0x1238 && libusb_get_port_number(list[i]) == port &&
            libusb_open(list[i], &h_) != 0)
            h_ = nullptr;
    }
    // The list drops its device references here; an opened handle keeps one of its own, so h_
    // stays valid.
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return h_ && libusb_set_configuration(h_, 1) == 0 && libusb_claim_interface(h_, 0) == 0;
}

void Host::close() {
    if (h_) {
        libusb_release_interface(h_, 0);
        libusb_close(h_);
        h_ = nullptr;
    }
}

namespace {

void LIBUSB_CALL polled_done(libusb_transfer *t) { static_cast<std::atomic<int> *>(t->user_data)->store(1); }

} // namespace

// Returns the byte count or a negative libusb error on both paths. With poll_ set, the wait loop
// handles no libusb events itself, so it ends only once polled_done has been run from elsewhere.
int Host::control(uint8_t type, uint8_t req, uint16_t value, uint8_t *data, uint16_t len) {
    if (!poll_)
        return libusb_control_transfer(h_, type, req, value, 0, data, len, 1000);
    // An asynchronous control transfer keeps the setup packet and data in one buffer, so outgoing
    // data is copied in behind the setup and incoming data is copied back out.
    std::vector<uint8_t> buf(LIBUSB_CONTROL_SETUP_SIZE + len);
    libusb_fill_control_setup(buf.data(), type, req, value, 0, len);
    if (!(type & LIBUSB_ENDPOINT_IN))
        std::copy(data, data + len, buf.begin() + LIBUSB_CONTROL_SETUP_SIZE);
    std::atomic<int> done{0};
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_control_transfer(t, h_, buf.data(), polled_done, &done, 1000);
    int r = libusb_submit_transfer(t);
    if (r == 0) {
        while (!done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A stall gives the same code as the synchronous call; other failures, a timeout included,
        // become LIBUSB_ERROR_IO.
        r = t->status == LIBUSB_TRANSFER_COMPLETED ? t->actual_length
            : t->status == LIBUSB_TRANSFER_STALL   ? LIBUSB_ERROR_PIPE
                                                   : LIBUSB_ERROR_IO;
        if (r > 0 && (type & LIBUSB_ENDPOINT_IN))
            std::copy(buf.begin() + LIBUSB_CONTROL_SETUP_SIZE, buf.begin() + LIBUSB_CONTROL_SETUP_SIZE + r, data);
    }
    libusb_free_transfer(t);
    return r;
}

int Host::out(uint8_t req, uint16_t value, const std::vector<uint8_t> &data) {
    // control() takes a mutable pointer because it serves both directions, hence the copy.
    std::vector<uint8_t> d = data;
    return control(0x22, req, value, d.data(), static_cast<uint16_t>(d.size()));
}

int Host::in(uint8_t req, uint16_t value, uint8_t *data, uint16_t len) { return control(0xA2, req, value, data, len); }

Status Host::status() {
    uint8_t b[63] = {};
    Status s;
    EXPECT_EQ(in(0xB0, 0, b, 63), 63);
    s.state = b[0];
    s.cmd = b[1];
    s.value = b[2];
    // Ends the text inside the buffer even when the reply fills all 63 bytes.
    b[62] = 0;
    s.text = reinterpret_cast<const char *>(b + 3);
    return s;
}

// Sends the request, then polls while the state is 0xFE. Success also needs the status to echo
// this request and the low byte of its value, so a status left by another command does not count.
bool Host::command(uint8_t req, uint16_t value, const std::vector<uint8_t> &data) {
    if (out(req, value, data) != static_cast<int>(data.size()))
        return false;
    Status s;
    do
        s = status();
    while (s.state == 0xFE);
    return s.state != 0xFF && s.cmd == req && s.value == static_cast<uint8_t>(value);
}

bool Host::set_param_u32(uint8_t id, uint32_t v, uint8_t len) {
    std::vector<uint8_t> item(20, 0);
    item[0] = id;
    item[1] = len;
    // Little-endian, and all four bytes are written whatever len says: 0x01020304 goes out as 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i)
        item[2 + i] = static_cast<uint8_t>(v >> (8 * i));
    return command(0xC0, 3, item);
}

// Works in two steps: the command names the ids in 20-byte slots, then a read with the same
// request fetches the filled slots. Each value returned is the 19 bytes after the id, starting
// with the length byte.
bool Host::get_params(const std::vector<uint8_t> &ids, std::vector<std::vector<uint8_t>> *values) {
    std::vector<uint8_t> req(20 * ids.size(), 0);
    for (size_t i = 0; i < ids.size(); ++i)
        req[20 * i] = ids[i];
    if (!command(0xC0, 4, req))
        return false;
    std::vector<uint8_t> rep(req.size());
    if (in(0xC0, 4, rep.data(), static_cast<uint16_t>(rep.size())) != static_cast<int>(rep.size()))
        return false;
    Status s = status();
    if (s.state == 0xFF || s.cmd != 0xC0 || s.value != 4)
        return false;
    values->clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        if (rep[20 * i] != ids[i])
            return false;
        values->emplace_back(rep.begin() + static_cast<long>(20 * i + 1), rep.begin() + static_cast<long>(20 * i + 20));
    }
    return true;
}

bool Host::read_stream(size_t min_bytes, std::vector<uint8_t> *out, int *err, unsigned timeout_ms) {
    std::vector<uint8_t> buf(153600);
    while (out->size() < min_bytes) {
        int got = 0;
        int r = libusb_bulk_transfer(h_, 0x81, buf.data(), static_cast<int>(buf.size()), &got, timeout_ms);
        // Bytes that arrived before an error are kept, and out may end up longer than min_bytes
        // because whole transfers are appended.
        out->insert(out->end(), buf.begin(), buf.begin() + got);
        if (r != 0) {
            if (err)
                *err = r;
            return false;
        }
    }
    return true;
}

// The second sum makes the result depend on byte order: bytes 1, 2 give a = 3, b = 4, so 0x0403.
uint16_t fletcher16(const uint8_t *d, size_t n) {
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + d[i]) % 255;
        b = (b + a) % 255;
    }
    return static_cast<uint16_t>((b << 8) | a);
}

// An incomplete segment at the end is left out. Bad sums are only flagged, and the length field is
// followed regardless.
std::vector<Segment> split_segments(const std::vector<uint8_t> &s) {
    std::vector<Segment> out;
    size_t pos = 0;
    while (pos + 36 <= s.size()) {
        const uint8_t *h = s.data() + pos;
        Segment g;
        g.sidx = le16(h + 2);
        g.len = le32(h + 4);
        g.frlen = le32(h + 8);
        g.fridx = le16(h + 12);
        g.format = le16(h + 14);
        for (int i = 0; i < 3; ++i)
            g.attr[i] = le32(h + 16 + 4 * i);
        g.dsum = le32(h + 28);
        g.flags0 = h[32];
        g.flags1 = h[33];
        g.hsum_ok = le16(h) == 0x98FB && fletcher16(h, 34) == le16(h + 34);
        if (pos + 36 + g.len > s.size())
            break;
        g.payload.assign(h + 36, h + 36 + g.len);
        uint32_t sum = 0;
        // The sum wraps at 32 bits, and up to three trailing bytes are not counted.
        for (size_t i = 0; i + 4 <= g.len; i += 4)
            sum += le32(g.payload.data() + i);
        g.dsum_ok = sum == g.dsum;
        out.push_back(std::move(g));
        pos += 36 + out.back().len;
    }
    return out;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rows run outwards from the middle: with h = 240, rows 0, 1, 2, 3 map to 119, 120, 118, 121.
int image_row(int i, int h) { return i % 2 == 0 ? h / 2 - 1 - i / 2 : h / 2 + (i - 1) / 2; }

// Phase in [0, 1) of a period from the two DCS differences the decoders use.
double phase(double x, double y) {
    // atan2 gives -0.5 to 0.5 of a period; the negative half moves up by one, so (1, 0) gives 0.75
    // rather than -0.25.
    double p = std::atan2(-x, -y) / (2 * kPi);
    return p < 0 ? p + 1 : p;
}

} // namespace

// Pixels that get no value stay at -1. The payload must hold every plane its format reads.
std::vector<double> decode_distance(const std::string &model, const Segment &seg, uint32_t mod_freq) {
    const int w = seg.attr[0] & 0xFFFF, h = seg.attr[0] >> 16;
    const size_t n = static_cast<size_t>(w) * h;
    const int16_t cb = static_cast<int16_t>(seg.attr[1] & 0xFFFF), ib = static_cast<int16_t>(seg.attr[1] >> 16);
    const double drift = std::round((cb * 13.78 + ib * 1.183) / 10.0);
    // Half the speed of light in mm/s over the frequency in Hz: 10 MHz gives about 14990 mm per
    // period.
    const double range = 1.4989622e11 / mod_freq;
    const uint8_t *p = seg.payload.data();
    std::vector<double> d(n, -1);
    if (model == "T0") {
        for (size_t i = 0; i < n; ++i)
            d[i] = (le16(p + 4 * i + 2) & 0xFFF) / 4096.0 * 3122.838020324707;
        return d;
    }
    if (model == "S1") {
        if (seg.format == 10) {
            // Shifts the code by half a period: 0 becomes 0.5 and 16384 becomes 0.
            for (size_t i = 0; i < n; ++i)
                d[i] = ((le16(p + 2 * i) + 16384) % 32768) / 32768.0 * range - drift;
            return d;
        }
        auto s = [&](int plane, size_t i) {
            // Big-endian samples with the value in the top 12 bits; the signed shift keeps the
            // sign, so FF F0 reads as -1.
            return static_cast<double>(static_cast<int16_t>((p[2 * (plane * n + i)] << 8) | p[2 * (plane * n + i) + 1]) >> 4);
        };
        for (size_t i = 0; i < n; ++i)
            d[i] = phase(s(3, i) - s(2, i), s(1, i) - s(0, i)) * range - drift;
        return d;
    }
    // EPC: planes in the sensor's middle-out row order; 2000 mm path offset.
    auto s = [&](int plane, int raw_row, int x) {
        return static_cast<double>(le16(p + 2 * (static_cast<size_t>(plane) * n + static_cast<size_t>(raw_row) * w + x)) & 0xFFF);
    };
    for (int i = 0; i < h; ++i) {
        const int k = i / 2, r = i % 2;
        for (int x = 0; x < w; ++x) {
            double xx, yy;
            if (seg.format == 2) {
                xx = s(3, i, x) - s(1, i, x);
                yy = s(2, i, x) - s(0, i, x);
            } else {
                // With h = 240 this is k = 119, which leaves image rows 0 and 239 at -1.
                if (k + 1 >= h / 2)
                    continue; // the last pair has no successor
                const int a = 2 * k + r, b = 2 * (k + 1) + r; // same position in pairs k, k + 1
                double dk, dk1;
                if (seg.format == 1) {
                    dk = s(1, a, x) - s(0, a, x);
                    dk1 = s(1, b, x) - s(0, b, x);
                } else {
                    // One plane only here, so the middle of the 12-bit range takes the place of
                    // the second sample.
                    dk = 2048 - s(0, a, x);
                    dk1 = 2048 - s(0, b, x);
                }
                // Row pairs alternate between the two differences: xx always comes from the odd
                // pair and yy from the even one, whichever comes first.
                xx = k % 2 == 0 ? dk1 : dk;
                yy = k % 2 == 0 ? dk : dk1;
            }
            d[static_cast<size_t>(image_row(i, h)) * w + x] = phase(xx, yy) * range - 2000 - drift;
        }
    }
    return d;
}

} // namespace simtest
