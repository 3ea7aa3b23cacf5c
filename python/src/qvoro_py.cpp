// The compiled half of the Python module: devices, frames and capture over
// the C interface. The package qvoro (python/qvoro/__init__.py) adds the
// named ids, the parameter types and the iterator on top.
//
// The GIL is released around every call that can block (open, close,
// commands to the camera, capture start, stop, waits and retrievals, the
// calibration download); the library's frame and error callbacks take it
// back before they touch Python.
#include "qvoro.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// qvoro.Error, handed over by the package when it is imported.
py::object g_error_class;
py::object g_timeout_class;

// A failed call: the library's reason for it on this thread.
struct Failure {
    // The translator puts this before the reason, as in "cannot read registers: <reason>", or uses
    // it alone when the reason is empty.
    std::string what;
    int32_t code;
    std::string reason;
    bool timeout = false;
};

// Copies the code and text of the last failure into the exception. Call it on the thread whose
// call failed and before any other library call, which could replace the stored reason.
[[noreturn]] void fail(const std::string &what) {
    const qvoro_error_t *e = qvoro_last_error();
    throw Failure{what, e->code, e->text};
}

// For failures this layer finds itself: the library logged nothing, so the reason stays empty and
// Python sees only `what`.
[[noreturn]] void fail_plain(const std::string &what, int32_t code = QVORO_FAIL_OTHER) {
    throw Failure{what, code, ""};
}

class Device;

// Devices with Python callbacks, by handle: the library's callbacks carry
// only the handle.
std::mutex g_devices_mu;
// Plain pointers that keep no Device alive. open() enters each device it opens, with or without
// callbacks, and close() removes it; g_devices_mu guards both.
std::map<const qvoro_dev_t *, Device *> g_devices;

// Frame buffers start this large until a frame told its size.
constexpr size_t kFirstFrameBuffer = 8u << 20;

// A frame's bytes and the Device they came from. The readouts need that device's handle, so the
// shared pointer keeps the Device object alive, though not open: checked() tests for a close() in
// between.
class Frame {
public:
    // `size` is the frame's own length and may be less than the allocation: next_frame hands over
    // a buffer made before the frame's size was known.
    Frame(std::shared_ptr<Device> dev, std::unique_ptr<uint8_t[]> data, size_t size,
          const qvoro_frame_info_t &info)
        : dev_(std::move(dev)), data_(std::move(data)), size_(size), info_(info) {}

    const qvoro_frame_info_t &info() const { return info_; }
    size_t size() const { return size_; }
    const uint8_t *data() const { return data_.get(); }
    const std::shared_ptr<Device> &device() const { return dev_; }

private:
    std::shared_ptr<Device> dev_;
    std::unique_ptr<uint8_t[]> data_;
    size_t size_;
    qvoro_frame_info_t info_;
};

// Must be created through a shared_ptr, as open() does: next_frame calls shared_from_this and
// find() calls weak_from_this. It must also stay at one address, since g_devices holds a pointer
// to it and a listed handle is opened in place in own_.
class Device : public std::enable_shared_from_this<Device> {
public:
    // An opened device: a listed handle kept here, or one the library owns.
    static std::shared_ptr<Device> open(const std::string &uri) {
        // Made before the handle is opened, because a listed handle is copied to own_ and opened
        // there. If opening fails, dev_ is still null and the destructor has nothing to close.
        auto d = std::make_shared<Device>();
        qvoro_dev_t *h = nullptr;
        {
            py::gil_scoped_release nogil;
            // No URI means the first listed camera. With none listed, h stays null and is dealt
            // with below, once the GIL is held again.
            if (uri.empty()) {
                qvoro_dev_t list[16];
                const int32_t n = qvoro_dev_list(list, 16);
                if (n > 0) {
                    d->own_ = list[0];
                    h = qvoro_dev_open(&d->own_);
                }
            } else {
                h = qvoro_dev_open_by_uri(uri.c_str());
            }
        }
        if (!h) {
            // An empty list need not leave a failure behind. With no code there is no reason to
            // quote, so the plain message is used; otherwise the library's own reason is reported.
            if (uri.empty() && qvoro_last_error()->code == QVORO_FAIL_NONE)
                fail_plain("no camera found", QVORO_FAIL_DEVICE);
            fail("cannot open " + (uri.empty() ? std::string("the first camera") : uri));
        }
        d->dev_ = h;
        // Taken while holding the GIL. This cannot deadlock with a callback, because find() gives
        // the mutex back before the callback asks for the GIL.
        std::lock_guard<std::mutex> g(g_devices_mu);
        g_devices[h] = d.get();
        return d;
    }

    ~Device() { close(); }

    // The order matters: leave g_devices, close the handle, then drop the callables. A second
    // call, or the destructor after an explicit close, finds dev_ null and returns.
    void close() {
        if (!dev_)
            return;
        qvoro_dev_t *h = dev_;
        {
            std::lock_guard<std::mutex> g(g_devices_mu);
            // From here on, a callback that starts for this handle finds no Device and returns
            // without touching Python.
            g_devices.erase(h);
        }
        // Close waits for callbacks in progress; they need the GIL.
        if (PyGILState_Check()) {
            // gil_scoped_release may only be used by a thread that holds the GIL, hence the check;
            // a thread without it closes directly.
            py::gil_scoped_release nogil;
            qvoro_dev_close(h);
        } else {
            qvoro_dev_close(h);
        }
        dev_ = nullptr;
        // Dropped only after the close, since a callback still in progress could be using them.
        on_frame_ = py::object();
        on_error_ = py::object();
    }

    bool is_open() const { return dev_ != nullptr; }

    // The check for an open device that the methods share. It may throw inside a block that
    // released the GIL: Failure holds only C++ values, and unwinding takes the GIL back before the
    // exception reaches pybind11.
    qvoro_dev_t *handle() const {
        if (!dev_)
            fail_plain("the device is closed", QVORO_FAIL_DEVICE);
        return dev_;
    }

    py::dict identity() const { return describe(*handle()); }

    // Static and taking a bare handle, so that devices() can describe listed cameras that were
    // never opened.
    static py::dict describe(qvoro_dev_t &d) {
        char uri[128] = {};
        py::dict out;
        out["uri"] = qvoro_dev_get_uri(&d, uri, sizeof uri) ? std::string(uri) : std::string();
        // A name may fill its array with no terminating zero, so strnlen bounds the read by the
        // array's size.
        out["product"] = std::string(d.product, strnlen(d.product, sizeof d.product));
        out["vendor"] = std::string(d.vendor, strnlen(d.vendor, sizeof d.vendor));
        out["serial"] = std::string(d.serial, strnlen(d.serial, sizeof d.serial));
        out["hwid"] = d.hwid;
        out["version"] = py::make_tuple(d.version.hw, d.version.sw, d.version.bt);
        out["interface"] = d.if_type;
        return out;
    }

    // ---- parameters, registers, filters, lens
    py::bytes param_get(uint32_t id) {
        qvoro_param_item_t it{id, 0, {}};
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_param_batch_get(handle(), &it, 1);
        }
        if (!ok)
            fail("cannot read parameter " + std::to_string(id));
        // The length comes from the call's answer; the limit keeps the copy within the value array
        // whatever it says.
        const size_t len = std::min<size_t>(it.len, sizeof it.value);
        return py::bytes(reinterpret_cast<const char *>(it.value), len);
    }

    void param_set(uint32_t id, const py::bytes &value) {
        // A copy in C++ memory, usable while the GIL is released. The bytes go out as given, so
        // byte order is the caller's business.
        const std::string v = value;
        // Checked before the length is narrowed to uint8_t and before the memcpy: 18 bytes pass,
        // 19 throw.
        if (v.size() > sizeof(qvoro_param_item_t::value))
            fail_plain("a parameter value holds at most 18 bytes", QVORO_FAIL_ARG);
        qvoro_param_item_t it{id, static_cast<uint8_t>(v.size()), {}};
        memcpy(it.value, v.data(), v.size());
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_param_batch_set(handle(), &it, 1);
        }
        if (!ok)
            fail("cannot set parameter " + std::to_string(id));
    }

    py::array_t<uint32_t> reg_read(uint32_t base, uint32_t count, uint8_t target) {
        py::array_t<uint32_t> out(count);
        // Fetched while the GIL is held, because array methods are Python calls. The library then
        // writes straight into the array's memory.
        uint32_t *p = out.mutable_data();
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_reg_batch_read(handle(), target, base, p, count);
        }
        if (!ok)
            fail("cannot read registers");
        return out;
    }

    // c_style and forcecast make pybind11 convert other types and layouts to contiguous uint32
    // first, so p can be read as consecutive values. A 2x3 array writes 6 registers, row by row.
    void reg_write(uint32_t base, const py::array_t<uint32_t, py::array::c_style | py::array::forcecast> &values,
                   uint8_t target) {
        const uint32_t *p = values.data();
        const uint32_t n = static_cast<uint32_t>(values.size());
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_reg_batch_write(handle(), target, base, p, n);
        }
        if (!ok)
            fail("cannot write registers");
    }

    void filter(uint32_t id, bool on, const py::object &arg) {
        std::string a;
        if (!arg.is_none())
            a = arg.cast<py::bytes>();
        int32_t r;
        {
            py::gil_scoped_release nogil;
            // None and empty bytes both become a null argument. The library gets a pointer into
            // `a`, which lives until the call has returned.
            void *p = a.empty() ? nullptr : a.data();
            r = on ? qvoro_filter_enable(handle(), id, p) : qvoro_filter_disable(handle(), id);
        }
        // 1 is the only success; 0 reads as "refused" and other values as "failed", for example
        // "filter 3 refused" or "filter off 3 failed".
        if (r != 1)
            fail(std::string(on ? "filter " : "filter off ") + std::to_string(id) +
                 (r == 0 ? " refused" : " failed"));
    }

    py::tuple lens(int32_t w, int32_t h) {
        qvoro_lens_param_t l{};
        if (!qvoro_dev_lens_get(handle(), w, h, &l))
            fail("no lens parameters for " + std::to_string(w) + "x" + std::to_string(h));
        // A plain tuple, so the order is the interface: cx, cy, fx, fy, the five distortion
        // coefficients, then image width and height.
        return py::make_tuple(l.cx, l.cy, l.fx, l.fy,
                              py::make_tuple(l.dcoeff[0], l.dcoeff[1], l.dcoeff[2], l.dcoeff[3],
                                             l.dcoeff[4]),
                              l.img_w, l.img_h);
    }

    // ---- capture
    py::dict config_get() {
        qvoro_cap_cfg_t c{};
        if (!qvoro_cap_config_get(handle(), &c))
            fail("cannot read the capture configuration");
        py::dict out;
        out["frame_buffer"] = c.frame_buffer;
        out["record_raw"] = bool(c.en_save_raw);
        out["record_distance"] = bool(c.en_save_dist);
        out["record_gray"] = bool(c.en_save_gray);
        // The name pointer is null when no file is set, which Python sees as None.
        out["record_file"] = c.save_file_name ? py::cast(std::string(c.save_file_name)) : py::none();
        return out;
    }

    void config_set(uint32_t frame_buffer, bool raw, bool dist, bool gray,
                    const py::object &file) {
        qvoro_cap_cfg_t c{};
        // Starts from the current configuration, so fields not set below keep their values.
        if (!qvoro_cap_config_get(handle(), &c))
            fail("cannot read the capture configuration");
        std::string name = file.is_none() ? std::string() : file.cast<std::string>();
        c.frame_buffer = frame_buffer;
        c.en_save_raw = raw;
        c.en_save_dist = dist;
        c.en_save_gray = gray;
        // Points into `name`, which must therefore stay alive and unchanged until
        // qvoro_cap_config_set returns.
        c.save_file_name = name.empty() ? nullptr : name.data();
        if (!qvoro_cap_config_set(handle(), &c))
            fail("cannot set the capture configuration");
    }

    void start() {
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_cap_start(handle());
        }
        if (!ok)
            fail("cannot start capture");
    }

    void stop() {
        // Stopping a closed device is not an error, so cleanup code can call this after close().
        if (!dev_)
            return;
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_cap_stop(dev_);
        }
        if (!ok)
            fail("cannot stop capture");
    }

    // False for a closed device, where most other methods throw.
    bool is_capturing() const { return dev_ && qvoro_cap_is_ongoing(dev_); }

    // The next frame, waiting up to timeout_ms (negative: without limit):
    // a Frame, None when the time passed, or the int code that ended the
    // capture (QVORO_ERR_CAP_WRONG_STATE when none runs).
    py::object next_frame(int64_t timeout_ms) {
        qvoro_dev_t *h = handle();
        // Also computed for a negative timeout, but then never compared.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // One library call waits only for a while and returns 0 when nothing came, so the loop
        // repeats it until the deadline. At least one attempt is made even with a timeout of 0,
        // and the total can overrun timeout_ms by the last call's wait.
        for (;;) {
            const size_t cap = std::max(frame_hint_, size_t{1});
            // Allocated anew on each pass, because a successful pass gives the buffer away to the
            // Frame. new[] leaves the bytes unset, which spares clearing up to 8 MiB per frame.
            std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
            qvoro_frame_t first{};
            int32_t n;
            {
                py::gil_scoped_release nogil;
                n = qvoro_cap_get_frames(h, 1, buf.get(), static_cast<uint32_t>(cap), &first);
            }
            // Comes before n is looked at: an exception from a Python callback may be the very
            // thing that ended the capture, and it tells the user more than the code would.
            rethrow_callback_error();
            if (n == 1) {
                const size_t size = std::min<size_t>(first.info.frame_size, cap);
                // The first frame replaces the 8 MiB guess, even downwards; after that the hint
                // only grows. With frames of 153600, 100000 and 200000 bytes it goes from 8388608
                // to 153600, stays there, then becomes 200000.
                if (first.info.frame_size > frame_hint_ || frame_hint_ == kFirstFrameBuffer)
                    frame_hint_ = std::max<size_t>(first.info.frame_size, 1);
                return py::cast(Frame(shared_from_this(), std::move(buf), size, first.info));
            }
            // Codes other than -1 say why the capture ended and are returned for the caller to
            // interpret; -1 is a failed call with a reason to fetch.
            if (n < 0 && n != -1)
                return py::int_(n);
            if (n == -1)
                fail("cannot take a frame");
            if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline)
                return py::none();
            // Lets Ctrl-C end a long or unlimited wait: Python only notes the signal, and its
            // handler runs here. If that handler raised, the exception is passed on.
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
        }
    }

    // Delivers frames to the callbacks on this thread: true when the
    // capture stopped, false when timeout_ms passed (0: no limit).
    bool wait(uint32_t timeout_ms) {
        bool r;
        {
            // The library calls frame_ready on this thread during the wait, and that takes the GIL
            // back for each frame.
            py::gil_scoped_release nogil;
            r = qvoro_cap_wait(handle(), timeout_ms);
        }
        // Exceptions from the callbacks were stored, not thrown through the library, so they
        // surface here instead of the result.
        rethrow_callback_error();
        return r;
    }

    void set_on_frame(py::object cb) {
        on_frame_ = std::move(cb);
        install_callbacks();
    }
    void set_on_error(py::object cb) {
        on_error_ = std::move(cb);
        install_callbacks();
    }

    // ---- recordings
    int32_t replay_frame_count() { return qvoro_replay_frame_count(handle()); }
    void replay_seek(uint32_t index) {
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_replay_seek(handle(), index);
        }
        if (!ok)
            fail("cannot seek to frame " + std::to_string(index));
    }

    void load_calibration() {
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = qvoro_param_load_from_dev(handle());
        }
        if (!ok)
            fail("cannot download the calibration");
    }

    // A static function, since a C callback has no object; the handle leads back to the Device.
    // The shared pointer from find() keeps that Device alive until the callback returns.
    static void frame_ready(qvoro_dev_t *h, qvoro_frame_t *f) {
        std::shared_ptr<Device> self = find(h);
        if (!self)
            return;
        py::gil_scoped_acquire gil;
        // None is a real object to pybind11, so it needs its own test besides the null one. While
        // an exception waits to be raised, further frames are dropped.
        if (!self->on_frame_ || self->on_frame_.is_none() || self->callback_error_)
            return;
        // The library's frame lives during this call only: the Frame keeps
        // a copy.
        const size_t size = f->info.frame_size;
        // At least one byte is allocated, so a frame of size 0 still has a valid pointer.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(size, 1)]);
        memcpy(copy.get(), f->data, size);
        try {
            self->on_frame_(Frame(self, std::move(copy), size, f->info));
        } catch (py::error_already_set &e) {
            // Stored because a C++ exception must not unwind through the C library;
            // rethrow_callback_error raises it from next_frame or wait.
            self->callback_error_ = std::make_unique<py::error_already_set>(std::move(e));
            // The waiting call returns and raises it.
            py::gil_scoped_release nogil;
            qvoro_cap_stop(h);
        }
    }

    static bool error_reported(qvoro_dev_t *h, int32_t err, int32_t data) {
        std::shared_ptr<Device> self = find(h);
        if (!self)
            return true;
        py::gil_scoped_acquire gil;
        if (!self->on_error_ || self->on_error_.is_none() || self->callback_error_)
            return true;
        try {
            py::object r = self->on_error_(err, data);
            // A callback that returns nothing counts as true, just like having no callback; a
            // false result or an exception gives false.
            return r.is_none() || r.cast<bool>();
        } catch (py::error_already_set &e) {
            self->callback_error_ = std::make_unique<py::error_already_set>(std::move(e));
            return false;
        }
    }

private:
    // Holding the mutex keeps the pointer valid: a Device being destroyed must pass through
    // close(), which needs the same mutex to remove its entry. lock() then gives null if the last
    // owner is already gone.
    static std::shared_ptr<Device> find(const qvoro_dev_t *h) {
        std::lock_guard<std::mutex> g(g_devices_mu);
        auto it = g_devices.find(h);
        if (it == g_devices.end())
            return nullptr;
        // A device being destroyed is no longer shared.
        return it->second->weak_from_this().lock();
    }

    // Sets both callbacks on each change. The tests are for a null object, meaning that no
    // callable was ever set; for None the function stays installed and returns early.
    void install_callbacks() {
        qvoro_cap_set_callback_on_frame_ready(handle(), on_frame_ ? &Device::frame_ready : nullptr);
        qvoro_cap_set_callback_on_error(handle(), on_error_ ? &Device::error_reported : nullptr);
    }

    void rethrow_callback_error() {
        if (callback_error_) {
            // Moved out before the throw, so the stored error is raised once and later frames are
            // delivered again. Needs the GIL.
            std::unique_ptr<py::error_already_set> e = std::move(callback_error_);
            throw std::move(*e);
        }
    }

    // Storage for a listed handle. dev_ may point to it, so the Device must not be copied or
    // moved.
    qvoro_dev_t own_{};
    qvoro_dev_t *dev_ = nullptr;
    // The size of the next buffer to allocate; next_frame adapts it to the frames it gets.
    size_t frame_hint_ = kFirstFrameBuffer;
    py::object on_frame_;
    py::object on_error_;
    // Written by the callbacks and taken by rethrow_callback_error, both under the GIL, which is
    // its only guard. Null means no error is waiting.
    std::unique_ptr<py::error_already_set> callback_error_;
};

// ---- readouts of a frame: arrays allocated here, filled by the library.
const qvoro_frame_info_t &checked(const Frame &f) {
    if (!f.device() || !f.device()->is_open())
        fail_plain("the frame's device is closed", QVORO_FAIL_DEVICE);
    // Without a size the readouts would ask for 0 values, and an empty array could pass for a good
    // result.
    if (f.info().width == 0 || f.info().height == 0)
        fail_plain("the frame has no image size", QVORO_FAIL_DATA);
    return f.info();
}

// Shared by the distance and gray readouts: T is the element type and `call` the matching C
// function. The array is allocated and its pointer taken under the GIL, then filled without it.
template <typename T, typename Call> py::array_t<T> image(const Frame &f, const char *what, Call call) {
    const qvoro_frame_info_t &info = checked(f);
    // Rows come first, as numpy expects: a 320x240 frame gives shape (240, 320) and n = 76800.
    py::array_t<T> out({static_cast<py::ssize_t>(info.height), static_cast<py::ssize_t>(info.width)});
    T *dst = out.mutable_data();
    const int32_t n = static_cast<int32_t>(info.width * info.height);
    int32_t got;
    {
        py::gil_scoped_release nogil;
        got = call(f.device()->handle(), dst, n, f.data(), static_cast<int32_t>(f.size()), &info);
    }
    // The library returns how many values it wrote, so anything but the full image is a failure.
    if (got != n)
        fail(std::string("cannot read the ") + what);
    return out;
}

// `fourth` picks the layout: 0 gives x, y, z; other values add a fourth column through the xyzd
// call, and 2 also sets that call's flag.
py::array_t<float> point_cloud(const Frame &f, const py::object &lens, int fourth) {
    const qvoro_frame_info_t &info = checked(f);
    const int32_t w = static_cast<int32_t>(info.width), h = static_cast<int32_t>(info.height);
    // The points are computed from distances in metres, so these are read first; a failure there
    // is raised with its own message.
    py::array_t<float> dist = image<float>(f, "distance", qvoro_frame_get_dist_f32);
    qvoro_pcl_lens_t pl{};
    const bool given = !lens.is_none();
    // The attributes are read into a C struct now, because Python objects cannot be touched once
    // the GIL is released. With lens None a null pointer is passed instead.
    if (given)
        pl = {lens.attr("cx").cast<float>(), lens.attr("cy").cast<float>(),
              lens.attr("fx").cast<float>(), lens.attr("fy").cast<float>(),
              lens.attr("scale").cast<float>()};
    const int cols = fourth ? 4 : 3;
    // One row per pixel: 320x240 with three columns gives shape (76800, 3) and len = 230400.
    py::array_t<float> out({static_cast<py::ssize_t>(w) * h, static_cast<py::ssize_t>(cols)});
    float *dst = out.mutable_data();
    const float *d = dist.data();
    int32_t got;
    {
        py::gil_scoped_release nogil;
        const int32_t len = w * h * cols;
        got = fourth ? qvoro_frame_get_pcl_xyzd(f.device()->handle(), dst, len, d, w * h, w, h,
                                                fourth == 2, given ? &pl : nullptr)
                     : qvoro_frame_get_pcl(f.device()->handle(), dst, len, d, w * h, w, h,
                                           given ? &pl : nullptr);
    }
    // The result counts points, not floats: 76800 in that example, whatever the number of columns.
    if (got != w * h)
        fail("cannot compute the point cloud");
    return out;
}

py::list rec_nodes(const std::string &path) {
    // Called twice: first without a buffer, to learn the number of nodes, then to fill a vector of
    // that size.
    const int32_t n = qvoro_rec_nodes(path.c_str(), nullptr, 0);
    if (n < 0)
        fail(path + " is not a readable recording");
    std::vector<qvoro_rec_node_t> nodes(static_cast<size_t>(n));
    const int32_t got = qvoro_rec_nodes(path.c_str(), nodes.data(), n);
    py::list out;
    // The second call may report fewer nodes, or an error; the smaller count keeps the loop to
    // entries that were filled, and a negative one gives an empty list.
    for (int32_t i = 0; i < std::min(n, got); ++i) {
        const qvoro_rec_node_t &r = nodes[static_cast<size_t>(i)];
        py::dict d;
        d["name"] = std::string(r.name, strnlen(r.name, sizeof r.name));
        d["type"] = r.type;
        d["frames"] = r.frames;
        d["width"] = r.width;
        d["height"] = r.height;
        d["codec"] = std::string(r.codec, strnlen(r.codec, sizeof r.codec));
        d["min_timestamp_us"] = r.min_timestamp_us;
        d["max_timestamp_us"] = r.max_timestamp_us;
        out.append(d);
    }
    return out;
}

py::list devices() {
    qvoro_dev_t list[16];
    int32_t n;
    {
        py::gil_scoped_release nogil;
        n = qvoro_dev_list(list, 16);
    }
    py::list out;
    // A negative count from the listing skips the loop, so the caller gets an empty list, not an
    // exception.
    for (int32_t i = 0; i < n; ++i)
        out.append(Device::describe(list[i]));
    return out;
}

} // namespace

// The name must match the extension's file name, because Python derives the init function it looks
// for from it.
PYBIND11_MODULE(_qvoro, m) {
    m.doc() = "Compiled half of the qvoro package; use the package qvoro.";

    // Runs when a bound function lets an exception out. Only Failure is handled; others leave
    // through the rethrow, and pybind11 offers them to its next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const Failure &f) {
            py::object cls = f.timeout ? g_timeout_class : g_error_class;
            // Until _set_error_classes has run there is no class to use, so RuntimeError stands
            // in.
            if (!cls)
                cls = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
            std::string msg = f.what;
            if (!f.reason.empty())
                msg += ": " + f.reason;
            // RuntimeError gets the message alone. The package's classes are called with message,
            // code and reason, so their constructors must accept these three.
            py::object err = cls.is(py::reinterpret_borrow<py::object>(PyExc_RuntimeError))
                                 ? cls(msg)
                                 : cls(msg, f.code, f.reason);
            // Raises the finished instance, so what its constructor stored is there for the
            // handler.
            PyErr_SetObject(cls.ptr(), err.ptr());
        }
    });

    m.def("_set_error_classes", [](py::object error, py::object timeout) {
        g_error_class = std::move(error);
        g_timeout_class = std::move(timeout);
    });
    m.def("init", [](const std::string &log_path, uint32_t console, uint32_t file) {
        qvoro_init(log_path.c_str());
        qvoro_log_cfg(console, file, QV_LOG_ERR);
    });
    m.def("uninit", [] {
        py::gil_scoped_release nogil;
        qvoro_uninit();
    });
    m.def("log_levels", [](uint32_t console, uint32_t file) {
        qvoro_log_cfg(console, file, QV_LOG_ERR);
    });
    m.def("version", [] { return std::string(QVORO_VERSION_STRING); });
    m.def("fail_name", [](int32_t code) { return std::string(qvoro_fail_name(code)); });
    m.def("capture_error_name", [](int32_t code) { return std::string(qvoro_error_name(code)); });
    m.def("devices", &devices);
    m.def("rec_nodes", &rec_nodes);
    m.def("open", &Device::open, py::arg("uri") = std::string());

    py::class_<qvoro_frame_info_t>(m, "FrameInfo")
        .def_readonly("frame_size", &qvoro_frame_info_t::frame_size)
        .def_readonly("frame_format", &qvoro_frame_info_t::frame_format)
        .def_readonly("frame_idx", &qvoro_frame_info_t::frame_idx)
        .def_readonly("width", &qvoro_frame_info_t::width)
        .def_readonly("height", &qvoro_frame_info_t::height)
        .def_readonly("bpp", &qvoro_frame_info_t::bpp)
        .def_readonly("temp_cb", &qvoro_frame_info_t::temp_cb)
        .def_readonly("temp_ib", &qvoro_frame_info_t::temp_ib)
        .def_readonly("timestamp", &qvoro_frame_info_t::timestamp)
        .def_readonly("timestamp_frac", &qvoro_frame_info_t::timestamp_frac)
        .def("__repr__", [](const qvoro_frame_info_t &i) {
            // Reads like "FrameInfo(idx=7, format=2, 320x240, size=153600)".
            return "FrameInfo(idx=" + std::to_string(i.frame_idx) + ", format=" +
                   std::to_string(i.frame_format) + ", " + std::to_string(i.width) + "x" +
                   std::to_string(i.height) + ", size=" + std::to_string(i.frame_size) + ")";
        });

    py::class_<Frame>(m, "Frame", py::buffer_protocol())
        .def_buffer([](Frame &f) {
            // The view shares the frame's memory without a copy, and Python keeps the Frame alive
            // while a view exists. The const_cast is only for buffer_info's signature; the final
            // `true` marks the buffer read-only.
            return py::buffer_info(const_cast<uint8_t *>(f.data()), 1,
                                   py::format_descriptor<uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(f.size())}, {py::ssize_t{1}}, true);
        })
        .def_property_readonly("raw", [](py::object self) { return py::memoryview(self); })
        .def_property_readonly("info", [](const Frame &f) { return f.info(); })
        .def_property_readonly("width", [](const Frame &f) { return f.info().width; })
        .def_property_readonly("height", [](const Frame &f) { return f.info().height; })
        .def_property_readonly("index", [](const Frame &f) { return f.info().frame_idx; })
        .def("distance", [](const Frame &f) {
            return image<uint16_t>(f, "distance", qvoro_frame_get_dist_u16);
        })
        .def("distance_m", [](const Frame &f) {
            return image<float>(f, "distance", qvoro_frame_get_dist_f32);
        })
        .def("_gray_u16", [](const Frame &f) {
            return image<uint16_t>(f, "gray image", qvoro_frame_get_gray_u16);
        })
        .def("_gray_f32", [](const Frame &f) {
            return image<float>(f, "gray image", qvoro_frame_get_gray_f32);
        })
        .def("_point_cloud", &point_cloud)
        .def("__len__", [](const Frame &f) { return f.size(); });

    // The shared_ptr holder lets Python and the Frames own a Device together: a frame that
    // outlives the script's last reference to the device still has a valid object behind it.
    py::class_<Device, std::shared_ptr<Device>>(m, "Device")
        .def("close", &Device::close)
        .def_property_readonly("is_open", &Device::is_open)
        .def("_identity", &Device::identity)
        .def("_param_get", &Device::param_get)
        .def("_param_set", &Device::param_set)
        .def("_reg_read", &Device::reg_read)
        .def("_reg_write", &Device::reg_write)
        .def("_filter", &Device::filter)
        .def("_lens", &Device::lens)
        .def("_config_get", &Device::config_get)
        .def("_config_set", &Device::config_set)
        .def("start", &Device::start)
        .def("stop", &Device::stop)
        .def_property_readonly("is_capturing", &Device::is_capturing)
        .def("_next_frame", &Device::next_frame)
        .def("_wait", &Device::wait)
        .def("_set_on_frame", &Device::set_on_frame)
        .def("_set_on_error", &Device::set_on_error)
        .def("_replay_frame_count", &Device::replay_frame_count)
        .def("_replay_seek", &Device::replay_seek)
        .def("load_calibration", &Device::load_calibration);
}
