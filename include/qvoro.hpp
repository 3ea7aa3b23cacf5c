/*
 * libqvoro for C++17: a header-only layer over qvoro.h.
 *
 *   qvoro::Library lib;                  // qvoro_init .. qvoro_uninit
 *   qvoro::Device dev;                   // the first camera; or Device("usb://1:2")
 *   dev.set_param<uint32_t>(QVORO_PARAM_FRAME_RATE, 15);
 *   qvoro::Capture cap(dev);             // started here, stopped when it goes
 *   qvoro::Frame f = cap.next();
 *   std::vector<uint16_t> mm = dev.distance(f);
 *
 * Failures throw qvoro::Error, carrying the library's reason for them
 * (qvoro_last_error: its code and error line). Objects own what they open
 * and release it in their destructors, which never throw. Thread rules are
 * the C interface's (qvoro.h): a Device may be used from several threads,
 * a Capture's next() from one at a time.
 */
#ifndef QVORO_HPP
#define QVORO_HPP

#include "qvoro.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__has_include)
#if __has_include(<span>) && __cplusplus >= 202002L
#include <span>
#endif
#endif

namespace qvoro {

#if defined(__cpp_lib_span)
template <typename T> using span = std::span<T>;
#else
/* The part of std::span the readouts use, for C++17. */
template <typename T> class span {
public:
    /* An empty span. */
    constexpr span() noexcept = default;
    /* `size` values at `data`. */
    constexpr span(T *data, size_t size) noexcept : data_(data), size_(size) {}
    /* The values of a contiguous container (vector, array). */
    template <typename C>
    span(C &c) noexcept : data_(c.data()), size_(c.size()) {} // NOLINT: implicit as std::span
    /* The first value. */
    constexpr T *data() const noexcept { return data_; }
    /* The number of values. */
    constexpr size_t size() const noexcept { return size_; }
    /* Value i, unchecked. */
    constexpr T &operator[](size_t i) const noexcept { return data_[i]; }
    /* Iteration from the first value. */
    constexpr T *begin() const noexcept { return data_; }
    /* Iteration's end. */
    constexpr T *end() const noexcept { return data_ + size_; }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};
#endif

/* A failed call: what was asked, and the library's reason (code and error
 * line; code QVORO_FAIL_NONE and an empty reason when it logged none). */
class Error : public std::runtime_error {
public:
    /* what() reads "what: reason", or "what" without a reason. */
    Error(const std::string &what, int32_t code, std::string reason)
        : std::runtime_error(reason.empty() ? what : what + ": " + reason), code_(code),
          reason_(std::move(reason)) {}
    /* QVORO_FAIL_* */
    int32_t code() const noexcept { return code_; }
    /* The library's error line, "[qvoro_dev_open] open device failed!". */
    const std::string &reason() const noexcept { return reason_; }
    /* The code's name, "QVORO_FAIL_DEVICE". */
    const char *code_name() const noexcept { return qvoro_fail_name(code_); }

private:
    int32_t code_;
    std::string reason_;
};

/* Throws the calling thread's last failure; call it right after the call
 * that failed. */
[[noreturn]] inline void throw_last_error(const std::string &what) {
    const qvoro_error_t *e = qvoro_last_error();
    throw Error(what, e->code, e->text);
}

/* The library's lifetime: one per process, before anything else. */
class Library {
public:
    /* qvoro_init with this log file; the destructor calls qvoro_uninit. */
    explicit Library(const char *log_path = nullptr) { qvoro_init(log_path); }
    ~Library() { qvoro_uninit(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};

/* A raw frame with its own copy of the bytes. */
struct Frame {
    qvoro_frame_info_t info{}; /* the frame's information */
    std::vector<uint8_t> raw;  /* its bytes */
    /* Image width in pixels. */
    uint32_t width() const noexcept { return info.width; }
    /* Image height in pixels. */
    uint32_t height() const noexcept { return info.height; }
    /* width x height */
    size_t pixels() const noexcept { return size_t{info.width} * info.height; }
};

/* An open camera or recording. Move-only; closed by its destructor. */
class Device {
public:
    /* The attached cameras, as handles to pass to Device(qvoro_dev_t). */
    static std::vector<qvoro_dev_t> list(int32_t max = 16) {
        std::vector<qvoro_dev_t> out(static_cast<size_t>(max > 0 ? max : 0));
        const int32_t n = qvoro_dev_list(out.data(), max);
        out.resize(static_cast<size_t>(n > 0 ? n : 0));
        return out;
    }

    /* The first camera found. */
    Device() {
        std::vector<qvoro_dev_t> found = list(1);
        if (found.empty())
            throw Error("no camera found", QVORO_FAIL_DEVICE, "");
        own_ = found[0];
        open_listed();
    }
    /* A listed camera. */
    explicit Device(const qvoro_dev_t &listed) : own_(listed) { open_listed(); }
    /* "usb://bus:port[:addr]", "file://rec.oni" or a file name. */
    explicit Device(const std::string &uri) {
        dev_ = qvoro_dev_open_by_uri(uri.c_str());
        if (!dev_)
            throw_last_error("cannot open " + uri);
    }
    ~Device() { close(); }
    /* Takes over o's device; o is closed afterwards. */
    Device(Device &&o) noexcept { take(std::move(o)); }
    /* Closes this device, then takes over o's. */
    Device &operator=(Device &&o) noexcept {
        if (this != &o) {
            close();
            take(std::move(o));
        }
        return *this;
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    /* Closes the device (again: nothing). */
    void close() noexcept {
        if (dev_)
            qvoro_dev_close(dev_);
        dev_ = nullptr;
    }
    /* The handle, NULL when closed. */
    qvoro_dev_t *get() const noexcept { return dev_; }
    /* The handle for the C calls; throws when closed. */
    qvoro_dev_t *handle() const {
        if (!dev_)
            throw Error("the device is closed", QVORO_FAIL_DEVICE, "");
        return dev_;
    }
    /* Where it is: "usb://1:2:3", "file://rec.oni". */
    std::string uri() const {
        char buf[128] = {};
        return qvoro_dev_get_uri(handle(), buf, sizeof buf) ? std::string(buf) : std::string();
    }
    /* The product name, "QVORO-E2-320". */
    std::string product() const { return field(handle()->product, sizeof handle()->product); }
    /* The serial number. */
    std::string serial() const { return field(handle()->serial, sizeof handle()->serial); }

    /* Parameters: the camera's bytes, or an integer read little-endian. */
    std::vector<uint8_t> param_bytes(uint32_t id) const {
        qvoro_param_item_t it{id, 0, {}};
        if (!qvoro_param_batch_get(handle(), &it, 1))
            throw_last_error("cannot read parameter " + std::to_string(id));
        const size_t n = it.len < sizeof it.value ? it.len : sizeof it.value;
        return std::vector<uint8_t>(it.value, it.value + n);
    }
    /* A parameter as an integer of type T, read little-endian. */
    template <typename T> T param(uint32_t id) const {
        static_assert(sizeof(T) <= 8, "integer parameters only");
        const std::vector<uint8_t> b = param_bytes(id);
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T) && i < b.size(); ++i)
            v |= uint64_t{b[i]} << (8 * i);
        return static_cast<T>(v);
    }
    /* Sets a parameter to an integer of type T (sizeof(T) bytes). */
    template <typename T> void set_param(uint32_t id, T value) {
        static_assert(sizeof(T) <= 8, "integer parameters only");
        qvoro_param_item_t it{id, static_cast<uint8_t>(sizeof(T)), {}};
        const uint64_t v = static_cast<uint64_t>(value);
        for (size_t i = 0; i < sizeof(T); ++i)
            it.value[i] = static_cast<uint8_t>(v >> (8 * i));
        if (!qvoro_param_batch_set(handle(), &it, 1))
            throw_last_error("cannot set parameter " + std::to_string(id));
    }

    /* count 32-bit registers from base on a target (0 the sensor). */
    std::vector<uint32_t> read_registers(uint32_t base, uint32_t count, uint8_t target = 0) const {
        std::vector<uint32_t> out(count);
        if (!qvoro_reg_batch_read(handle(), target, base, out.data(), count))
            throw_last_error("cannot read registers");
        return out;
    }
    /* Writes consecutive 32-bit registers from base. */
    void write_registers(uint32_t base, span<const uint32_t> values, uint8_t target = 0) {
        if (!qvoro_reg_batch_write(handle(), target, base, values.data(),
                                   static_cast<uint32_t>(values.size())))
            throw_last_error("cannot write registers");
    }

    /* A FILTER_ID_* on, with the argument that filter takes (or none). */
    void enable_filter(uint32_t id, void *arg = nullptr) {
        if (qvoro_filter_enable(handle(), id, arg) != 1)
            throw_last_error("filter " + std::to_string(id) + " refused");
    }
    /* A FILTER_ID_* off. */
    void disable_filter(uint32_t id) {
        if (qvoro_filter_disable(handle(), id) != 1)
            throw_last_error("filter " + std::to_string(id) + " refused");
    }

    /* The driver's lens parameters for images of w x h pixels. */
    qvoro_lens_param_t lens(int32_t w, int32_t h) const {
        qvoro_lens_param_t l{};
        if (!qvoro_dev_lens_get(handle(), w, h, &l))
            throw_last_error("no lens parameters");
        return l;
    }

    /* Readouts into the caller's span (at least width x height values) or
     * into a new vector. */
    void distance(const Frame &f, span<uint16_t> out) const {
        readout(f, out.size(), out.data(), qvoro_frame_get_dist_u16, "distance");
    }
    /* Distances in metres. */
    void distance_m(const Frame &f, span<float> out) const {
        readout(f, out.size(), out.data(), qvoro_frame_get_dist_f32, "distance");
    }
    /* Gray (amplitude) values. */
    void gray(const Frame &f, span<uint16_t> out) const {
        readout(f, out.size(), out.data(), qvoro_frame_get_gray_u16, "gray image");
    }
    /* Distances in millimetres, in a new vector. */
    std::vector<uint16_t> distance(const Frame &f) const {
        std::vector<uint16_t> v(f.pixels());
        distance(f, span<uint16_t>(v.data(), v.size()));
        return v;
    }
    /* Distances in metres, in a new vector. */
    std::vector<float> distance_m(const Frame &f) const {
        std::vector<float> v(f.pixels());
        distance_m(f, span<float>(v.data(), v.size()));
        return v;
    }
    /* Gray values, in a new vector. */
    std::vector<uint16_t> gray(const Frame &f) const {
        std::vector<uint16_t> v(f.pixels());
        gray(f, span<uint16_t>(v.data(), v.size()));
        return v;
    }
    /* x, y, z per pixel (metres) from a frame's distances in metres; with
     * lens NULL the camera's own. */
    std::vector<float> point_cloud(const Frame &f, const qvoro_pcl_lens_t *lens = nullptr) const {
        const std::vector<float> d = distance_m(f);
        std::vector<float> pts(d.size() * 3);
        const int32_t w = static_cast<int32_t>(f.width()), h = static_cast<int32_t>(f.height());
        if (qvoro_frame_get_pcl(handle(), pts.data(), static_cast<int32_t>(pts.size()), d.data(),
                                static_cast<int32_t>(d.size()), w, h, lens) != w * h)
            throw_last_error("cannot compute the point cloud");
        return pts;
    }

    /* A recording opened as a device: its raw frames (-1 for a camera). */
    int32_t frame_count() const { return qvoro_replay_frame_count(handle()); }
    /* The next frame a replay hands out is frame `index`. */
    void seek(uint32_t index) {
        if (!qvoro_replay_seek(handle(), index))
            throw_last_error("cannot seek to frame " + std::to_string(index));
    }

private:
    static std::string field(const char *s, size_t n) { return std::string(s, strnlen(s, n)); }
    void open_listed() {
        dev_ = qvoro_dev_open(&own_);
        if (!dev_)
            throw_last_error("cannot open the camera");
    }
    void take(Device &&o) noexcept {
        own_ = o.own_;
        // A listed handle lives in the object: it moves with it.
        dev_ = o.dev_ == &o.own_ ? &own_ : o.dev_;
        o.dev_ = nullptr;
    }
    template <typename T, typename Call>
    void readout(const Frame &f, size_t cap, T *dst, Call call, const char *what) const {
        const int32_t n = static_cast<int32_t>(f.pixels());
        if (cap < f.pixels())
            throw Error(std::string("the ") + what + " needs " + std::to_string(n) + " values",
                        QVORO_FAIL_ARG, "");
        if (call(handle(), dst, static_cast<int32_t>(cap), f.raw.data(),
                 static_cast<int32_t>(f.raw.size()), &f.info) != n)
            throw_last_error(std::string("cannot read the ") + what);
    }

    qvoro_dev_t own_{};
    qvoro_dev_t *dev_ = nullptr;
};

/* A running capture: started by the constructor, stopped by the
 * destructor. The device must outlive it; it must not move while a listed
 * handle's capture runs (the handle lives in the Device). */
class Capture {
public:
    /* Starts dev's capture with a ready list of frame_buffer frames. */
    explicit Capture(Device &dev, uint32_t frame_buffer = 10) : dev_(&dev) {
        if (!qvoro_cap_set_buffer(dev.handle(), frame_buffer))
            throw_last_error("cannot set the frame buffer");
        if (!qvoro_cap_start(dev.handle()))
            throw_last_error("cannot start capture");
    }
    ~Capture() {
        if (dev_->get())
            qvoro_cap_stop(dev_->get());
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    /* True while the capture runs. */
    bool ongoing() const { return qvoro_cap_is_ongoing(dev_->handle()); }

    /* The next frame into `f` (its buffer reused): true, or false when the
     * capture ended (the end of a recording, a stop). Throws when no frame
     * came within the library's wait, or on an error that ended it. The
     * buffer is as large as the largest frame so far (8 MiB at first). */
    bool next(Frame &f) {
        if (f.raw.size() < hint_)
            f.raw.resize(hint_);
        qvoro_frame_t first{};
        const int32_t n = qvoro_cap_get_frames(dev_->handle(), 1, f.raw.data(),
                                               static_cast<uint32_t>(f.raw.size()), &first);
        if (n == 1) {
            f.info = first.info;
            hint_ = first.info.frame_size > 0 ? first.info.frame_size : hint_;
            if (first.info.frame_size < f.raw.size())
                f.raw.resize(first.info.frame_size);
            return true;
        }
        if (n == QVORO_ERR_CAP_WRONG_STATE || n == QVORO_ERR_CAP_EOF)
            return false;
        if (n == 0)
            throw Error("no frame in time", QVORO_FAIL_NONE, "");
        if (n == -1)
            throw_last_error("cannot take a frame");
        throw Error(std::string("capture ended: ") + qvoro_error_name(n), QVORO_FAIL_IO, "");
    }
    /* The next frame; throws where next(Frame&) returns false. */
    Frame next() {
        Frame f;
        if (!next(f))
            throw Error("the capture has ended", QVORO_FAIL_STATE, "");
        return f;
    }

private:
    Device *dev_;
    size_t hint_ = 8u << 20;
};

} // namespace qvoro

#endif /* QVORO_HPP */
