// qvoro view: the camera in the browser.
//
// One thread captures (the caller's): it takes each raw frame, decodes it
// into distance and gray images and publishes one binary message as the
// latest frame; control requests from the pages queue up for it and run
// between frames, so only this thread drives the camera. civetweb serves
// the page's files and runs each page's WebSocket; a sender thread per page
// writes to it. A page holds at most kCredits frames it has not drawn yet:
// a slow page is sent the latest frame when it asks for more, the frames
// in between are skipped, and nothing queues without bound.
#include "view.h"

#include <CLI/CLI.hpp>
#include <civetweb.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace tool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// run hands this size to the driver as the buffer capacity and clamps each frame's reported length
// to it, so the buffer, the call and the clamp have to share the constant.
constexpr uint32_t kFrameBytes = 4u << 20; // room for any raw frame
constexpr int32_t kIrBalance = 640;        // mean amplitude at mid gray
// Checked when a WebSocket asks to connect; a page over the limit gets a 503. It has to stay well
// under civetweb's num_threads in listen.
constexpr size_t kMaxPages = 8;
// A page starts with this many credits, spends one per frame sent and earns one back per "ack", up
// to this number again. With 2, one frame can be on its way while the page draws another.
constexpr int kCredits = 2;
constexpr auto kStatusEvery = std::chrono::milliseconds(500);

// First word of each binary message.
enum : uint32_t { kMsgFrame = 1, kMsgRays = 2, kMsgColours = 3 };
// Each size is the sum of the fields written before the payload: 4+4+6*2 = 20 for a frame, 4+2+2+4
// = 12 for rays, 4+2+2 = 8 for colours. A field added in process, make_rays or colours has to
// change its constant too.
constexpr size_t kFrameHeader = 20, kRaysHeader = 12, kColoursHeader = 8;

// The put_ functions write the low byte first whatever the host's byte order, and one byte at a
// time, so p needs no alignment: 0x1234 becomes 34 12.
void put_u16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
// Sends the float's bit pattern, copied with memcpy because reading it through a uint32_t pointer
// would be undefined behaviour. 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
void put_f32(uint8_t *p, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    put_u32(p, bits);
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters for the escape and the terminating zero fit in 8 bytes.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Four 32-bit draws, each padded to 8 hex digits, give 32 characters every time. The padding
// matters: without it small draws would shorten the token.
std::string make_token() {
    std::random_device rd;
    std::string t;
    for (int i = 0; i < 4; ++i) {
        char buf[9];
        snprintf(buf, sizeof buf, "%08x", unsigned(rd()));
        t += buf;
    }
    return t;
}

// Compares without stopping at the first difference: the time a wrong
// token takes tells nothing about the right one.
bool same_secret(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    // Each pair of bytes leaves its differing bits in diff, so it ends at zero only when all pairs
    // match.
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= unsigned(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

// serve_file sends nosniff with this type, so browsers go by it and refuse a script or style sheet
// labelled as something else. A new kind of page file needs its own case here, or it is served as
// application/octet-stream.
const char *mime_of(const fs::path &p) {
    const std::string ext = p.extension().string();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js")
        return "text/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".png")
        return "image/png";
    return "application/octet-stream";
}

// The page files installed with the tool: <prefix>/share/qvoro/view beside
// <prefix>/bin/qvoro (the build tree mirrors that layout).
fs::path default_assets() {
    // /usr/bin/qvoro gives /usr/share/qvoro/view: the first parent_path drops the file name, the
    // second drops bin. If the link cannot be read the result is empty, and listen then reports
    // the page files as missing.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path().parent_path() / "share" / "qvoro" / "view";
}

bool loopback(const std::string &addr) {
    return addr == "127.0.0.1" || addr == "localhost" || addr == "::1" || addr == "[::1]";
}

// The signal handler does nothing but set this flag; run sees it through stop_asked between frames
// and the orderly shutdown happens there.
std::atomic<bool> g_interrupted{false};
extern "C" void on_signal(int) { g_interrupted.store(true); }

// The error callback is given no Viewer, so what it learns passes through these two globals:
// publish_status reports the first, run reads the second when capture has ended without an error
// code of its own.
std::atomic<int32_t> g_discarded{0};
std::atomic<int32_t> g_stopped_by{0};
bool on_cap_error(qvoro_dev_t *, int32_t err, int32_t data) {
    // The discard report is tested first so that it is counted and not mistaken for the reason
    // capture stopped, whatever its sign.
    if (err == QVORO_ERR_CAP_FRAME_DISCARD)
        g_discarded.store(data);
    else if (err < 0)
        g_stopped_by.store(err);
    return true;
}

// A control request, parsed and range-checked on the page's connection
// thread, carried out on the capture thread.
struct Command {
    // name is used by "filter" alone; the other commands carry just a value.
    std::string cmd, name;
    long long value = 0;
    std::promise<std::string> done; // empty: carried out; else why not
};

// Switchable driver filters: 0 switches off, otherwise the value is the
// filter's argument (1 for the switches without one).
struct FilterKind {
    const char *name;
    uint32_t id;
    // on_message accepts 0..max, and carry_out sends the low `bytes` bytes, so max has to fit that
    // width: 255 in one byte, 65535 in two.
    long long max;
    int bytes; // argument width; 0: no argument
};
// A filter's position here is its index in Viewer::filters_, and the constructor relies on
// undistort being entry 0.
const FilterKind kFilters[] = {
    {"undistort", FILTER_ID_UNDISTORT, 1, 0},
    {"pixel-calib", FILTER_ID_PIXEL_CALIB, 1, 0},
    {"sys-calib", FILTER_ID_SYS_CALIB, 1, 0},
    {"spatial", FILTER_ID_SPATIAL, 255, 1},
    {"min-amp", FILTER_ID_MIN_AMP, 65535, 2},
};
constexpr size_t kFilterCount = sizeof kFilters / sizeof kFilters[0];

// Returns null for an unknown name. on_message turns that into an error reply before anything is
// queued, which is why carry_out uses the result unchecked.
const FilterKind *filter_named(const std::string &name) {
    for (const FilterKind &f : kFilters)
        if (name == f.name)
            return &f;
    return nullptr;
}

// One open WebSocket. Viewer::pages_ and the page's sender thread share ownership, while
// civetweb's connection data holds a bare pointer. conn is set before the sender starts and does
// not change afterwards, so it is read without the lock.
struct Page {
    mg_connection *conn = nullptr;
    std::thread sender;
    // Guarded by Viewer::mu_.
    bool closing = false;
    int credits = kCredits;
    // Sequence numbers of the last frame and rays taken for this page. 0 means none yet, as the
    // first ones published are number 1.
    uint64_t sent_frame = 0, sent_rays = 0;
    std::deque<std::string> texts; // hello and replies, in order
    // One slot and not a queue: a newer status overwrites one that has not gone out, so a slow
    // page collects no backlog of them.
    std::string status;            // the latest status not yet sent
    Bytes colours;                 // a colour table asked for
};

// Owns the server, the pages and the capture loop. listen comes first, then run on the capturing
// thread, then shut_down. mu_ guards pages and what is published to them, cmd_mu_ the command
// queue; neither is taken while the other is held, and keeping it so rules out a deadlock between
// them. The capture fields have no lock because one thread changes them, so connection threads
// must go through a Command.
class Viewer {
public:
    Viewer(const Camera &cam, const ViewOptions &opt, std::string details)
        : cam_(cam), dev_(cam.dev()), opt_(opt), details_(std::move(details)),
          token_(make_token()) {
        // A negative count is taken throughout to mean a live camera; zero or more means a
        // recording. It is not changed after this, so connection threads can read it in hello
        // without a lock.
        replay_count_ = qvoro_replay_frame_count(dev_);
        fps_ = cam.param_u32(QVORO_PARAM_FRAME_RATE);
        // Only the low 16 bits are kept, the same two bytes that the "intg" command writes. A
        // recording leaves intg_ at 0.
        if (replay_count_ < 0)
            intg_ = cam.param_u32(QVORO_PARAM_INTG_TIME) & 0xFFFF;
        // Undistorted by default where the driver can, as qvoro capture does.
        filters_[0] = qvoro_filter_enable(dev_, FILTER_ID_UNDISTORT, nullptr) == 1 ? 1 : 0;
    }

    ~Viewer() { shut_down(); }

    // Starts the server and returns the address to open, token included. Throws Failure when the
    // page files are missing or the port cannot be had. Connections may arrive as soon as the
    // handlers are registered, before run is called.
    std::string listen() {
        std::error_code ec;
        const fs::path assets = opt_.assets.empty() ? default_assets() : fs::path(opt_.assets);
        // Resolving links and dots here gives serve_file a fixed prefix to compare with; it
        // resolves the requested file the same way, so a linked install folder still matches.
        assets_ = fs::canonical(assets, ec);
        if (ec || !fs::is_regular_file(assets_ / "index.html"))
            throw Failure(kExitDevice, "the viewer's page files are missing (looked in " +
                                           assets.string() + ")");
        // A bare IPv6 address needs brackets before the port is appended, or its own colons would
        // run into it: ::1 with port 8080 becomes [::1]:8080. One that already has brackets is
        // left alone.
        const bool v6 = opt_.bind.find(':') != std::string::npos && opt_.bind.front() != '[';
        const std::string ports =
            (v6 ? "[" + opt_.bind + "]" : opt_.bind) + ":" + std::to_string(opt_.port);
        // civetweb keeps a worker thread on each open WebSocket, and a command can hold that
        // thread for 10 seconds. With 8 pages allowed, 16 threads leave some to serve files. The
        // list has to end in a null pointer.
        const char *options[] = {"listening_ports", ports.c_str(),
                                 "num_threads", "16",
                                 "request_timeout_ms", "10000",
                                 "enable_directory_listing", "no",
                                 nullptr};
        mg_callbacks callbacks{};
        // A non-zero result tells civetweb the message is dealt with, which keeps its own log
        // output quiet.
        callbacks.log_message = [](const mg_connection *, const char *) { return 1; };
        ctx_ = mg_start(&callbacks, this, options);
        if (!ctx_)
            throw Failure(kExitDevice, "cannot serve on " + ports + " (port in use, or no such "
                                       "address here)");
        mg_set_request_handler(ctx_, "/", on_request, this);
        // Set before the WebSocket handler is registered, since on_ws_connect may compare against
        // it on another thread straight away. It is not written again.
        ws_path_ = "/" + token_ + "/ws";
        mg_set_websocket_handler(ctx_, "/", on_ws_connect, on_ws_ready, on_ws_data,
                                 on_ws_close, this);
        mg_server_port port{};
        // With port 0 the system picks one, so the address has to carry the port civetweb reports
        // and not the one asked for.
        int bound = opt_.port;
        if (mg_get_server_ports(ctx_, 1, &port) == 1)
            bound = port.port;
        const std::string host = loopback(opt_.bind) ? "127.0.0.1" : (v6 ? "[" + opt_.bind + "]" : opt_.bind);
        return "http://" + host + ":" + std::to_string(bound) + "/" + token_ + "/";
    }

    // The capture loop; returns when asked to stop.
    void run(const std::function<bool()> &stop_asked) {
        // Installed before capture starts, so an error during the start is recorded as well.
        qvoro_cap_set_callback_on_error(dev_, on_cap_error);
        start_capture();
        std::vector<uint8_t> raw(kFrameBytes);
        // Due at once, so the first pass publishes a full status before any frame arrives.
        auto next_status = Clock::now();
        while (!stop_asked()) {
            run_commands();
            if (Clock::now() >= next_status) {
                publish_status();
                next_status = Clock::now() + kStatusEvery;
            }
            if (!capturing_) {
                // While paused there is no frame to wait for. A new command ends the wait early,
                // and the 100 ms limit keeps stop_asked and the periodic status going.
                std::unique_lock lk(cmd_mu_);
                cmd_cv_.wait_for(lk, std::chrono::milliseconds(100),
                                 [&] { return !commands_.empty(); });
                continue;
            }
            qvoro_frame_t first{};
            const int32_t r = qvoro_cap_get_frames(dev_, 1, raw.data(), kFrameBytes, &first);
            // Two ways for capture to end: an error code from the call itself, or no frame and a
            // capture no longer running, where the reason is the one on_cap_error stored. No frame
            // from a capture still running just means another pass.
            if (r < 0 || (r == 0 && !qvoro_cap_is_ongoing(dev_))) {
                const int32_t code = r < 0 ? r : g_stopped_by.load();
                qvoro_cap_stop(dev_);
                capturing_ = false;
                if (code == QVORO_ERR_CAP_EOF) {
                    // Being at the count marks the end: the next "play" sees it and starts again
                    // from frame 0.
                    replay_pos_ = replay_count_; // paused at the end
                } else {
                    error_ = std::string("capture stopped: ") + qvoro_error_name(code);
                }
                publish_status();
                continue;
            }
            if (r == 0)
                continue;
            // The frame's reported size may exceed the buffer, so the decoders are told of no more
            // bytes than raw holds.
            const auto len = int32_t(std::min(first.info.frame_size, kFrameBytes));
            process(raw.data(), len, first.info);
        }
    }

    // Can be called twice: run_view calls it and the destructor does again, and the second call
    // finds no server, no capture and an empty queue. The destructor's call matters when an
    // exception skips the first.
    void shut_down() {
        if (ctx_) {
            {
                // The flag is set under mu_ so that no sender can check it, miss the change and
                // then sleep through the notify.
                std::lock_guard lk(mu_);
                stopping_ = true;
            }
            cv_.notify_all();
            mg_stop(ctx_); // closes every page; their close handlers join the senders
            ctx_ = nullptr;
        }
        if (capturing_) {
            qvoro_cap_stop(dev_);
            capturing_ = false;
        }
        // Comes after the capture has stopped, so the device, which belongs to the Camera, is not
        // left set to save.
        stop_recording_config();
        // Requests that arrived too late to run still get an answer.
        std::lock_guard lk(cmd_mu_);
        for (auto &c : commands_)
            c->done.set_value("the viewer is closing");
        commands_.clear();
    }

private:
    // ---- capture thread ------------------------------------------------------

    void start_capture() {
        // Clears the reason a previous capture ended, or run could report that old one for the new
        // capture.
        g_stopped_by.store(0);
        if (!qvoro_cap_start(dev_)) {
            error_ = "capture failed to start" + details_;
            capturing_ = false;
            return;
        }
        capturing_ = true;
        error_.clear();
        // The rate window starts afresh, so time spent paused does not pull the shown frame rate
        // down.
        rate_frames_ = 0;
        rate_from_ = Clock::now();
    }

    // Decodes one raw frame and publishes it. A frame with no pixels, or with a side too large for
    // the message's 16-bit fields, is ignored; one the library cannot decode in full is counted
    // and not shown.
    void process(const uint8_t *raw, int32_t len, const qvoro_frame_info_t &fi) {
        const int w = int(fi.width), h = int(fi.height), n = w * h;
        if (n <= 0 || w > 65535 || h > 65535)
            return;
        // The width is compared too, because 320x240 and 240x320 have the same pixel count but
        // need different rays.
        if (size_t(n) != dist_.size() || w != width_) {
            dist_.resize(size_t(n));
            gray_.resize(size_t(n));
            ir_.resize(size_t(n));
            width_ = w;
            height_ = h;
            rays_dirty_ = true;
        }
        if (qvoro_frame_get_dist_u16(dev_, dist_.data(), n, raw, len, &fi) != n ||
            qvoro_frame_get_gray_u16(dev_, gray_.data(), n, raw, len, &fi) != n) {
            ++undecodable_;
            return;
        }
        qvoro_cmap_gray_u16_to_IR(ir_.data(), n, gray_.data(), n, kIrBalance);
        if (rays_dirty_)
            make_rays();

        // Each frame gets a new buffer: once published it may be read by several senders without a
        // lock, so it must not be written again. At 320x240 it takes 20 + 76800*3 = 230420 bytes,
        // 16-bit distances first and the 8-bit gray image from offset 153620.
        auto msg = std::make_shared<std::vector<uint8_t>>(kFrameHeader + size_t(n) * 3);
        uint8_t *p = msg->data();
        put_u32(p, kMsgFrame);
        // frames_ goes up only further down, so the first frame is number 1.
        put_u32(p + 4, uint32_t(frames_ + 1));
        put_u16(p + 8, uint16_t(w));
        put_u16(p + 10, uint16_t(h));
        put_u16(p + 12, fi.frame_idx);
        put_u16(p + 14, uint16_t(fi.temp_cb));
        put_u16(p + 16, uint16_t(fi.temp_ib));
        put_u16(p + 18, 0);
        uint8_t *d = p + kFrameHeader;
        for (int i = 0; i < n; ++i)
            put_u16(d + 2 * i, dist_[size_t(i)]);
        memcpy(d + 2 * size_t(n), ir_.data(), size_t(n));

        // The 16-bit cast makes the count right across the index's wrap: from 10 to 13 gives 2
        // dropped, from 65535 to 0 gives 0. The first frame has no predecessor to compare with.
        if (frames_ > 0)
            dropped_ += uint16_t(fi.frame_idx - last_idx_ - 1);
        last_idx_ = fi.frame_idx;
        last_info_ = fi;
        ++frames_;
        ++rate_frames_;
        if (replay_count_ >= 0)
            replay_pos_ = std::min(replay_pos_ + 1, replay_count_);
        {
            // Only the pointer is swapped under the lock. A sender still writing the previous
            // frame holds its own reference, and the buffer is freed when the last one lets go.
            std::lock_guard lk(mu_);
            frame_ = std::move(msg);
            ++frame_seq_;
        }
        cv_.notify_all();
    }

    // The point cloud is distance times each pixel's ray: the library's
    // cloud of a distance of 1 m everywhere, made again when the size or the
    // geometry (undistortion) changes.
    void make_rays() {
        // Cleared before the result is known, so a camera without a lens is not asked again on
        // each frame.
        rays_dirty_ = false;
        const int n = width_ * height_;
        std::vector<float> ones(size_t(n), 1.0f), xyz(3 * size_t(n));
        const int32_t got = qvoro_frame_get_pcl(dev_, xyz.data(), int32_t(xyz.size()), ones.data(),
                                                n, width_, height_, nullptr);
        const size_t points = got == n ? size_t(n) : 0; // 0: no lens for this camera
        // Published even with zero points, because send_loop holds a page's frames back until it
        // has been given rays. With points, 320x240 takes 12 + 12*76800 = 921612 bytes.
        auto msg = std::make_shared<std::vector<uint8_t>>(kRaysHeader + 12 * points);
        uint8_t *p = msg->data();
        put_u32(p, kMsgRays);
        put_u16(p + 4, uint16_t(width_));
        put_u16(p + 6, uint16_t(height_));
        put_u32(p + 8, uint32_t(points));
        for (size_t i = 0; i < 3 * points; ++i)
            put_f32(p + kRaysHeader + 4 * i, xyz[i]);
        {
            std::lock_guard lk(mu_);
            rays_ = std::move(msg);
            ++rays_seq_;
        }
        cv_.notify_all();
    }

    void run_commands() {
        // The queue is swapped out so that connection threads can add requests while these run;
        // what they add waits for the next pass.
        std::deque<std::shared_ptr<Command>> todo;
        {
            std::lock_guard lk(cmd_mu_);
            todo.swap(commands_);
        }
        for (auto &c : todo) {
            std::string why;
            // An exception becomes the reply's error text. Every command taken gets its promise
            // set once, and the capture loop carries on.
            try {
                why = carry_out(*c);
            } catch (const std::exception &e) {
                why = e.what();
            }
            c->done.set_value(why);
        }
        // Publishes at once so that the pages see a change without waiting for the next periodic
        // status.
        if (!todo.empty())
            publish_status();
    }

    // Writes the low `bytes` bytes of value, lowest first, as a batch of one: 4000 is 0x0FA0 and
    // is sent as A0 0F. bytes must not exceed the room in the item's value array.
    bool set_param(uint32_t id, uint32_t value, uint8_t bytes) {
        qvoro_param_item_t item{id, bytes, {}};
        for (uint8_t i = 0; i < bytes; ++i)
            item.value[i] = uint8_t(value >> (8 * i));
        return qvoro_param_batch_set(dev_, &item, 1);
    }

    // Runs on the capture thread, between frames. Returns an empty string when carried out,
    // otherwise the reason shown on the page. on_message has already checked ranges and filter
    // names; whether the command suits a camera or a recording is decided here.
    std::string carry_out(const Command &c) {
        if (c.cmd == "fps") {
            if (!set_param(QVORO_PARAM_FRAME_RATE, uint32_t(c.value), 4))
                return "the camera refused frame rate " + std::to_string(c.value);
            // Remembered only after the camera has accepted it, so the status shows the rate in
            // force and not one refused.
            fps_ = uint32_t(c.value);
            return {};
        }
        if (c.cmd == "intg") {
            if (replay_count_ >= 0)
                return "a recording has no integration time to set";
            if (!set_param(QVORO_PARAM_INTG_TIME, uint32_t(c.value), 2))
                return "the camera refused integration time " + std::to_string(c.value);
            intg_ = uint32_t(c.value);
            return {};
        }
        if (c.cmd == "filter") {
            const FilterKind *f = filter_named(c.name);
            // Both pointers lie in kFilters, so their difference is the index that filters_ uses.
            const size_t at = size_t(f - kFilters);
            int32_t r;
            if (c.value == 0) {
                r = qvoro_filter_disable(dev_, f->id);
            } else {
                // The argument is laid out low byte first: min-amp 300 is 0x012C and becomes 2C
                // 01. A plain switch passes a null pointer instead.
                alignas(4) uint8_t arg[4] = {};
                for (int i = 0; i < f->bytes; ++i)
                    arg[i] = uint8_t(c.value >> (8 * i));
                r = qvoro_filter_enable(dev_, f->id, f->bytes ? arg : nullptr);
            }
            if (r != 1)
                return std::string("the camera's driver refused filter ") + f->name;
            filters_[at] = c.value;
            if (f->id == FILTER_ID_UNDISTORT)
                rays_dirty_ = true;
            return {};
        }
        if (c.cmd == "record")
            return c.value ? start_recording() : stop_recording();
        if (c.cmd == "play") {
            if (replay_count_ < 0)
                return "play and pause are for recordings";
            if (!c.value) {
                // Pausing stops the capture altogether; replay_pos_ keeps the place for the next
                // "play".
                if (capturing_)
                    qvoro_cap_stop(dev_);
                capturing_ = false;
                return {};
            }
            if (capturing_)
                return {};
            // Play starts a new capture and then seeks to the remembered place. In a recording of
            // 300 frames, a pause at 120 resumes at 120, while 300, the end, goes back to 0.
            const int32_t from = replay_pos_ >= replay_count_ ? 0 : replay_pos_;
            start_capture();
            if (capturing_ && from > 0)
                qvoro_replay_seek(dev_, uint32_t(from));
            replay_pos_ = from;
            return capturing_ ? "" : error_;
        }
        if (c.cmd == "seek") {
            if (replay_count_ < 0)
                return "seeking is for recordings";
            // Valid frames are 0 to count - 1; on_message has already refused negative numbers.
            if (c.value >= replay_count_)
                return "frame " + std::to_string(c.value) + " is past the recording's end";
            // Paused, there is no capture to move: only replay_pos_ changes, and the next "play"
            // seeks there.
            if (capturing_ && !qvoro_replay_seek(dev_, uint32_t(c.value)))
                return "the recording refused to seek";
            replay_pos_ = int32_t(c.value);
            return {};
        }
        return "unknown command";
    }

    // Asking again while a recording runs succeeds and leaves it alone. The file is named by local
    // time to the second.
    std::string start_recording() {
        if (replay_count_ >= 0)
            return "a recording replays here; record from a camera";
        if (!recording_.empty())
            return {};
        char stamp[32];
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        std::string file = (fs::path(opt_.record_dir) / ("qvoro-view-" + std::string(stamp) + ".oni")).string();
        // Saving is part of the capture configuration, so capture stops, the configuration is
        // read, changed and written back, and capture starts again with it. Reading it first keeps
        // the other settings as they were.
        qvoro_cap_stop(dev_);
        qvoro_cap_cfg_t cfg{};
        qvoro_cap_config_get(dev_, &cfg);
        cfg.en_save_raw = cfg.en_save_dist = cfg.en_save_gray = 1;
        cfg.save_file_name = file.data();
        const bool ok = qvoro_cap_config_set(dev_, &cfg);
        start_capture();
        if (!ok || !fs::exists(file)) {
            stop_recording();
            return "cannot record to " + file + details_;
        }
        // The name doubles as the flag: start_recording, stop_recording and publish_status take a
        // non-empty recording_ to mean a recording is under way.
        recording_ = file;
        return {};
    }

    // With no recording this does nothing, so the live picture is not interrupted. Otherwise
    // saving is switched off between stop and start, or the restarted capture would still be set
    // to save.
    std::string stop_recording() {
        if (recording_.empty())
            return {};
        qvoro_cap_stop(dev_);
        stop_recording_config();
        recording_.clear();
        start_capture();
        return {};
    }

    void stop_recording_config() {
        qvoro_cap_cfg_t cfg{};
        // The configuration is written back only if one of the three save flags was on.
        if (!qvoro_cap_config_get(dev_, &cfg) || !(cfg.en_save_raw || cfg.en_save_dist || cfg.en_save_gray))
            return;
        cfg.en_save_raw = cfg.en_save_dist = cfg.en_save_gray = 0;
        qvoro_cap_config_set(dev_, &cfg);
    }

    // The state every page shows; `control` is filled in per page.
    void publish_status() {
        const double secs = std::chrono::duration<double>(Clock::now() - rate_from_).count();
        // The rate is averaged over at least a second: 30 frames in 2.0 s show as 15.0. Statuses
        // that come sooner repeat the last figure and let the window grow.
        if (secs >= 1.0) {
            rate_ = rate_frames_ / secs;
            rate_frames_ = 0;
            rate_from_ = Clock::now();
        }
        std::error_code ec;
        const double mb = recording_.empty() ? 0.0 : double(fs::file_size(recording_, ec)) / 1e6;
        std::string filters;
        // Builds the inside of a JSON object, such as "undistort":1,"pixel-calib":0, in the order
        // of kFilters.
        for (size_t i = 0; i < kFilterCount; ++i)
            filters += (i ? "," : "") + json_string(kFilters[i].name) + ":" + std::to_string(filters_[i]);
        char buf[512];
        snprintf(buf, sizeof buf,
                 "\"frames\":%llu,\"rate\":%.1f,\"fps\":%u,\"intg\":%u,\"dropped\":%llu,"
                 "\"discarded\":%d,\"undecodable\":%llu,\"frame_idx\":%u,\"temp_cb\":%d,"
                 "\"temp_ib\":%d,\"capturing\":%s,\"replay_pos\":%d,\"rec_mb\":%.1f,",
                 (unsigned long long)frames_, rate_, fps_, intg_, (unsigned long long)dropped_,
                 g_discarded.load(), (unsigned long long)undecodable_, unsigned(last_idx_),
                 last_info_.temp_cb, last_info_.temp_ib, capturing_ ? "true" : "false",
                 replay_pos_, mb);
        // The free-length texts are joined outside the fixed buffer, since a long path or error
        // message could overflow it and cut the JSON short.
        const std::string body = buf + std::string("\"recording\":") + json_string(recording_) +
                                 ",\"error\":" + json_string(error_) + ",\"filters\":{" + filters + "}";
        {
            // The body is built before the lock is taken and kept in status_body_, so that a page
            // opening or closing between two statuses can be given the current one with its own
            // page count and control flag.
            std::lock_guard lk(mu_);
            status_body_ = body;
            for (size_t i = 0; i < pages_.size(); ++i)
                pages_[i]->status = status_for(i);
        }
        cv_.notify_all();
    }

    // Under mu_. The oldest page controls the camera.
    std::string status_for(size_t index) const {
        return "{\"type\":\"status\",\"pages\":" + std::to_string(pages_.size()) +
               ",\"control\":" + (index == 0 ? "true" : "false") + "," + status_body_ + "}";
    }

    // ---- page connections ------------------------------------------------------

    std::string hello() const {
        // The limits below repeat the ranges on_message enforces; change both together, or the
        // page offers values that are then refused.
        std::string filters;
        for (size_t i = 0; i < kFilterCount; ++i)
            filters += std::string(i ? "," : "") + "{\"name\":" + json_string(kFilters[i].name) +
                       ",\"max\":" + std::to_string(kFilters[i].max) + "}";
        return "{\"type\":\"hello\",\"product\":" + json_string(dev_->product) +
               ",\"uri\":" + json_string(cam_.uri()) +
               ",\"replay_frames\":" + std::to_string(replay_count_) +
               ",\"limits\":{\"fps\":[1,120],\"intg\":[1,4000],\"range\":[0,60000]}" +
               ",\"filters\":[" + filters + "]}";
    }

    static int on_request(mg_connection *conn, void *self) {
        // civetweb is C code and an exception must not pass through it, so anything thrown ends
        // here as a 500.
        try {
            return static_cast<Viewer *>(self)->serve_file(conn);
        } catch (...) {
            mg_send_http_error(conn, 500, "%s", "internal error\n");
            return 500;
        }
    }

    int serve_file(mg_connection *conn) {
        const mg_request_info *ri = mg_get_request_info(conn);
        // The raw path: "/TOKEN/a/../b" is judged as sent, not tidied first.
        const std::string path = ri->local_uri_raw ? ri->local_uri_raw : "";
        const size_t slash = path.find('/', 1);
        const std::string token = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (path.empty() || path[0] != '/' || !same_secret(token, token_)) {
            mg_send_http_error(conn, 403, "%s",
                               "Forbidden: open the address qvoro view printed; it carries "
                               "the access key.\n");
            return 403;
        }
        if (strcmp(ri->request_method, "GET") != 0 && strcmp(ri->request_method, "HEAD") != 0) {
            mg_send_http_error(conn, 405, "%s", "Method not allowed\n");
            return 405;
        }
        // For "/TOKEN/app.js" this is "app.js"; "/TOKEN" and "/TOKEN/" both leave it empty and get
        // the start page.
        std::string rel = slash == std::string::npos ? "" : path.substr(slash + 1);
        if (rel.empty())
            rel = "index.html";
        const fs::path wanted = fs::path(rel).lexically_normal();
        std::error_code ec;
        // An absolute rel replaces assets_ when joined: "/TOKEN//etc/hosts" yields /etc/hosts. The
        // result is therefore judged by where it really lies, with links resolved.
        const fs::path file = fs::weakly_canonical(assets_ / wanted, ec);
        // Compares whole path components, so a sibling folder "view2" does not pass for "view" as
        // it would in a plain string prefix test. end reaches assets_.end() only if all of assets_
        // leads the file's path.
        const auto [end, _] = std::mismatch(assets_.begin(), assets_.end(), file.begin(), file.end());
        if (ec || rel.find("..") != std::string::npos || end != assets_.end() ||
            !fs::is_regular_file(file, ec)) {
            mg_send_http_error(conn, 404, "%s", "Not found\n");
            return 404;
        }
        mg_send_mime_file2(conn, file.c_str(), mime_of(file),
                           "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n");
        return 200;
    }

    // Every WebSocket request comes here: civetweb would close one for a
    // path without a handler without a word, and a wrong key earns a 403
    // like any other request.
    static int on_ws_connect(const mg_connection *c, void *self) {
        auto *v = static_cast<Viewer *>(self);
        auto *conn = const_cast<mg_connection *>(c);
        const mg_request_info *ri = mg_get_request_info(conn);
        const std::string path = ri->local_uri_raw ? ri->local_uri_raw : "";
        // civetweb counts the response as begun here: the status line goes out by hand.
        auto refuse = [&](const char *status) {
            mg_printf(conn, "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                            "Connection: close\r\n\r\n%s\n", status, strlen(status) + 1, status);
            return 1; // non-zero refuses
        };
        // The whole path is compared and not just the token, so anything added to it is refused as
        // well.
        if (!same_secret(path, v->ws_path_))
            return refuse("403 Forbidden");
        // pages_ and stopping_ belong to mu_. Returning 0 accepts the connection, and on_ws_ready
        // follows.
        std::lock_guard lk(v->mu_);
        return v->stopping_ || v->pages_.size() >= kMaxPages ? refuse("503 Too many pages") : 0;
    }

    static void on_ws_ready(mg_connection *conn, void *self) {
        auto *v = static_cast<Viewer *>(self);
        auto page = std::make_shared<Page>();
        page->conn = conn;
        // Queued before the page is visible to any other thread, which makes hello the first
        // message sent.
        page->texts.push_back(v->hello());
        {
            std::lock_guard lk(v->mu_);
            v->pages_.push_back(page);
            // The page count has changed, so every page gets a new status, built from the last
            // published body.
            for (size_t i = 0; i < v->pages_.size(); ++i)
                v->pages_[i]->status = v->status_for(i);
        }
        mg_set_user_connection_data(conn, page.get());
        // The thread's copy of the shared pointer keeps the Page alive for as long as send_loop
        // runs, even after pages_ has dropped it.
        page->sender = std::thread([v, page] { v->send_loop(page); });
        v->cv_.notify_all();
    }

    // Returning 1 keeps the connection open and 0 closes it. Frames other than text and close are
    // ignored.
    static int on_ws_data(mg_connection *conn, int bits, char *data, size_t len, void *self) {
        const int opcode = bits & 0x0F;
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
            return 0;
        if (opcode != MG_WEBSOCKET_OPCODE_TEXT)
            return 1;
        auto *v = static_cast<Viewer *>(self);
        auto *page = static_cast<Page *>(mg_get_user_connection_data(conn));
        if (!page)
            return 0;
        // As in on_request, no exception may reach civetweb; here it costs the page its
        // connection.
        try {
            v->on_message(*page, std::string(data, len));
        } catch (...) {
            return 0;
        }
        return 1;
    }

    static void on_ws_close(const mg_connection *conn, void *self) {
        auto *v = static_cast<Viewer *>(self);
        auto *page = static_cast<Page *>(mg_get_user_connection_data(conn));
        if (!page)
            return;
        // Keeps the Page alive past its removal from pages_ until the sender is joined: destroying
        // a std::thread that is still joinable ends the program.
        std::shared_ptr<Page> keep;
        {
            std::lock_guard lk(v->mu_);
            page->closing = true;
            auto it = std::find_if(v->pages_.begin(), v->pages_.end(),
                                   [&](const auto &p) { return p.get() == page; });
            if (it != v->pages_.end()) {
                keep = *it;
                v->pages_.erase(it);
            }
            // The next oldest page takes control.
            for (size_t i = 0; i < v->pages_.size(); ++i)
                v->pages_[i]->status = v->status_for(i);
        }
        v->cv_.notify_all();
        // Joined with mu_ released, because the sender needs that lock to wake up and see closing.
        if (keep && keep->sender.joinable())
            keep->sender.join();
    }

    // The one place that writes WebSocket messages to a page; other threads only fill the Page's
    // slots and notify cv_. It ends when the page closes, the viewer stops or a write fails.
    void send_loop(const std::shared_ptr<Page> &page) {
        std::unique_lock lk(mu_);
        for (;;) {
            // Each condition that can wake the thread must be used up by the code below, or the
            // loop would spin. Frames wait only for some rays to exist, as the same pass sends
            // those first.
            cv_.wait(lk, [&] {
                return page->closing || stopping_ || !page->texts.empty() ||
                       !page->status.empty() || page->colours ||
                       (rays_ && rays_seq_ > page->sent_rays) ||
                       (page->credits > 0 && frame_seq_ > page->sent_frame && rays_seq_ > 0);
            });
            if (page->closing || stopping_)
                return;
            std::deque<std::string> texts;
            texts.swap(page->texts);
            if (!page->status.empty())
                texts.push_back(std::move(page->status));
            // A moved-from string may hold anything, and leftover text would count as another
            // status to send.
            page->status.clear();
            Bytes colours = std::move(page->colours);
            page->colours.reset();
            Bytes rays, frame;
            if (rays_ && rays_seq_ > page->sent_rays) {
                rays = rays_;
                page->sent_rays = rays_seq_;
            }
            // Frames only after the rays they go with.
            if (page->credits > 0 && frame_seq_ > page->sent_frame && page->sent_rays > 0) {
                // Takes the newest frame, whatever lies between. With frames 10 and 11 sent and no
                // credit left, 12 and 13 arrive; the next ack sends 13, and 12 is skipped.
                frame = frame_;
                page->sent_frame = frame_seq_;
                --page->credits;
            }
            // Writing may block on a slow connection, so it happens without mu_; otherwise one
            // page would hold up the capture thread and the others. The local copies keep the data
            // valid meanwhile.
            lk.unlock();
            bool ok = true;
            for (const std::string &t : texts)
                ok = ok && mg_websocket_write(page->conn, MG_WEBSOCKET_OPCODE_TEXT, t.data(), t.size()) > 0;
            // Rays go before the frame, so the page has the geometry by the time the distances
            // arrive. After a failed write, ok skips the rest.
            for (const Bytes &b : {colours, rays, frame})
                if (b)
                    ok = ok && mg_websocket_write(page->conn, MG_WEBSOCKET_OPCODE_BINARY,
                                                  reinterpret_cast<const char *>(b->data()),
                                                  b->size()) > 0;
            lk.lock();
            if (!ok)
                return; // the page went away; its close handler cleans up
        }
    }

    // Only queues the text; the page's sender thread writes it.
    void reply(Page &page, const std::string &cmd, const std::string &error) {
        {
            std::lock_guard lk(mu_);
            page.texts.push_back("{\"type\":\"reply\",\"cmd\":" + json_string(cmd) + ",\"ok\":" +
                                 (error.empty() ? "true" : "false") +
                                 ",\"error\":" + json_string(error) + "}");
        }
        cv_.notify_all();
    }

    // A page's request, form-encoded ("cmd=fps&value=15").
    void on_message(Page &page, const std::string &msg) {
        auto var = [&](const char *name) -> std::optional<std::string> {
            // mg_get_var decodes into this buffer and gives a negative result for a name that is
            // absent or a value that does not fit, so 64 characters or more count as missing.
            char buf[64];
            const int n = mg_get_var(msg.data(), msg.size(), name, buf, sizeof buf);
            return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, size_t(n)));
        };
        auto number = [&](const char *name, long long lo, long long hi) -> std::optional<long long> {
            const auto s = var(name);
            // An empty value has to be refused here: strtoll would make it 0 with nothing left
            // over, which the later test accepts.
            if (!s || s->empty() || s->size() > 12)
                return std::nullopt;
            char *end = nullptr;
            errno = 0;
            const long long v = strtoll(s->c_str(), &end, 10);
            // Anything after the digits refuses the whole value, so "15.5" is an error and not 15.
            if (errno || *end || v < lo || v > hi)
                return std::nullopt;
            return v;
        };
        const std::string cmd = var("cmd").value_or("");
        if (cmd == "ack") {
            {
                std::lock_guard lk(mu_);
                // Capped, so extra acks cannot let a page have more than kCredits frames
                // outstanding.
                page.credits = std::min(page.credits + 1, kCredits);
            }
            cv_.notify_all();
            return;
        }
        if (cmd == "range") { // this page's colours only: any page may ask
            const auto near_mm = number("near", 0, 59999), far_mm = number("far", 1, 60000);
            if (!near_mm || !far_mm || *near_mm >= *far_mm)
                return reply(page, cmd, "range: 0 <= near < far <= 60000 mm, whole millimetres");
            // Built on the page's connection thread without a lock; neither the capture thread nor
            // the camera is involved. The limits above keep both values within 16 bits.
            auto table = colours(uint16_t(*near_mm), uint16_t(*far_mm));
            {
                std::lock_guard lk(mu_);
                page.colours = std::move(table);
            }
            cv_.notify_all();
            return;
        }
        auto c = std::make_shared<Command>();
        c->cmd = cmd;
        std::optional<long long> value;
        if (cmd == "fps")
            value = number("value", 1, 120);
        else if (cmd == "intg")
            value = number("value", 1, 4000);
        else if (cmd == "record" || cmd == "play")
            value = number("value", 0, 1);
        else if (cmd == "seek")
            value = number("value", 0, INT32_MAX);
        else if (cmd == "filter") {
            c->name = var("name").value_or("");
            const FilterKind *f = filter_named(c->name);
            if (!f)
                return reply(page, cmd, "no filter named '" + c->name + "'");
            value = number("value", 0, f->max);
        } else {
            return reply(page, cmd, "unknown command '" + cmd + "'");
        }
        if (!value)
            return reply(page, cmd, "value out of range or not a whole number");
        c->value = *value;
        bool controls;
        {
            std::lock_guard lk(mu_);
            // Control belongs to the front of pages_, the oldest open page. It is checked when the
            // request is queued, not again when it runs.
            controls = !pages_.empty() && pages_.front().get() == &page;
        }
        if (!controls)
            return reply(page, cmd, "another page controls the camera; this one watches");
        std::future<std::string> done = c->done.get_future();
        {
            std::lock_guard lk(cmd_mu_);
            commands_.push_back(c);
        }
        cmd_cv_.notify_all();
        // This holds the page's connection thread, so its later messages wait too. After a timeout
        // the command may still be carried out: the queue's shared pointer keeps the promise alive
        // until it is set.
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return reply(page, cmd, "the camera did not answer in time");
        reply(page, cmd, done.get());
    }

    // The library colour map of every 16-bit distance over near..far, RGBA.
    static Bytes colours(uint16_t near_mm, uint16_t far_mm) {
        // Every possible distance is mapped once, so a table index is the distance itself: the
        // entry for 5000 mm starts at byte 8 + 4*5000 = 20008 of a message of 262152 bytes.
        std::vector<uint16_t> all(65536);
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = uint16_t(i);
        auto msg = std::make_shared<std::vector<uint8_t>>(kColoursHeader + 4 * all.size());
        uint8_t *p = msg->data();
        put_u32(p, kMsgColours);
        put_u16(p + 4, near_mm);
        put_u16(p + 6, far_mm);
        qvoro_cmap_dist_u16_to_RGB(p + kColoursHeader, int32_t(4 * all.size()), all.data(),
                                   int32_t(all.size()), QVORO_CMAP_OUTFMT_RGB32, near_mm, far_mm);
        // The fourth byte of each entry is set to full opacity, whatever the colour map call put
        // there.
        for (size_t i = 0; i < all.size(); ++i)
            p[kColoursHeader + 4 * i + 3] = 255;
        return msg;
    }

    // cam_ and opt_ are references and dev_ comes from the camera, so all three must outlive the
    // Viewer; run_view declares them accordingly.
    const Camera &cam_;
    qvoro_dev_t *dev_;
    const ViewOptions &opt_;
    std::string details_;
    const std::string token_;
    fs::path assets_;
    std::string ws_path_;
    mg_context *ctx_ = nullptr;

    // Capture thread only.
    bool capturing_ = false, rays_dirty_ = true;
    int width_ = 0, height_ = 0;
    std::vector<uint16_t> dist_, gray_;
    std::vector<uint8_t> ir_;
    uint64_t frames_ = 0, dropped_ = 0, undecodable_ = 0;
    uint16_t last_idx_ = 0;
    qvoro_frame_info_t last_info_{};
    uint32_t fps_ = 0, intg_ = 0;
    // Same order as kFilters: 0 for off, otherwise the value last accepted.
    long long filters_[kFilterCount] = {};
    // replay_pos_ is the next frame to play, and equals replay_count_ at the end.
    int32_t replay_count_ = -1, replay_pos_ = 0;
    std::string recording_, error_;
    double rate_ = 0;
    int rate_frames_ = 0;
    Clock::time_point rate_from_ = Clock::now();

    // Pages and what they are sent.
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Page>> pages_; // oldest first
    // The latest message of each kind, shared with the senders and not modified once stored. The
    // sequence numbers go up with each replacement, which is how a sender knows it has something
    // new.
    Bytes frame_, rays_;
    uint64_t frame_seq_ = 0, rays_seq_ = 0;
    // A valid fragment to begin with: a page that connects before the first publish_status still
    // gets well-formed JSON from status_for.
    std::string status_body_ = "\"frames\":0";

    // Requests for the capture thread.
    std::mutex cmd_mu_;
    std::condition_variable cmd_cv_;
    std::deque<std::shared_ptr<Command>> commands_;
};

} // namespace

// CLI11 keeps references to opt's fields and fills them when the arguments are parsed, so opt must
// live until then. The defaults shown in the help are the values the fields hold at this point.
CLI::App *add_view_command(CLI::App &app, ViewOptions &opt) {
    CLI::App *view = app.add_subcommand(
        "view", "Shows a camera (or a recording) live in the browser: distance, infrared, "
                "point cloud and controls");
    view->add_option("uri", opt.uri, "Camera URI; default: the first camera found")
        ->type_name("URI");
    view->add_option("--port", opt.port, "TCP port (0: any free port)")
        ->type_name("N")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    view->add_option("--bind", opt.bind,
                     "Address to serve on; anything but the loopback address lets other "
                     "machines watch and steer the camera (they still need the address printed)")
        ->type_name("ADDR")
        ->capture_default_str();
    view->add_option("--record-dir", opt.record_dir, "Folder for recordings started from the page")
        ->type_name("DIR")
        ->capture_default_str();
    view->add_option("--assets", opt.assets, "Folder of the page files (default: installed "
                                             "with the tool)")
        ->type_name("DIR");
    view->footer("Prints the address to open; it carries a random key, and requests without it "
                 "are refused. The first page opened controls the camera, later ones watch. "
                 "Ctrl-C ends the viewer.");
    return view;
}

int run_view(const Common &common, const ViewOptions &opt) {
    if (mg_init_library(MG_FEATURES_WEBSOCKET) != 1 && !mg_check_feature(MG_FEATURES_WEBSOCKET))
        throw Failure(kExitDevice, "this civetweb build has no WebSocket support");
    // Destroyed in reverse order: the viewer goes first, while the camera and session it uses
    // still exist.
    Session session(common);
    Camera cam(opt.uri, session);
    Viewer viewer(cam, opt, session.details());
    const std::string url = viewer.listen();
    if (!loopback(opt.bind))
        fprintf(stderr, "qvoro: warning: serving on %s: anyone who can reach this address and "
                        "knows the URL can watch and steer the camera\n", opt.bind.c_str());
    printf("qvoro view: %s (%s) at\n  %s\n(Ctrl-C ends)\n", cam.dev()->product, cam.uri().c_str(),
           url.c_str());
    // Into a pipe stdout is buffered in blocks, and whoever waits for the address would not see it
    // until much later.
    fflush(stdout);
    if (opt.on_ready)
        opt.on_ready(url);
    std::function<bool()> stop_asked;
    // A caller with its own stop flag keeps its signal handling untouched. Otherwise the flag is
    // cleared before the handlers go in, so an earlier run's Ctrl-C does not end this one.
    if (opt.stop) {
        stop_asked = [&] { return opt.stop->load(); };
    } else {
        g_interrupted.store(false);
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
        stop_asked = [] { return g_interrupted.load(); };
    }
    viewer.run(stop_asked);
    // Called here and not left to the destructor, because the server has to be stopped before
    // mg_exit_library.
    viewer.shut_down();
    mg_exit_library();
    return kExitOk;
}

} // namespace tool
