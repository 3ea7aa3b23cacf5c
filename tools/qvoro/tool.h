// Shared pieces of the qvoro command-line tool: failures with their exit
// codes, the library session, opening a camera and reading parameters.
// Everything here goes through the public API (qvoro.h) only.
#pragma once

#include <qvoro.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitDevice = 2; // the camera (or the output) failed

// A failure that ends the command: one line for the standard error stream.
struct Failure : std::runtime_error {
    int code;
    Failure(int exit_code, const std::string &what) : std::runtime_error(what), code(exit_code) {}
};

// Options every command shares.
struct Common {
    std::string log_file = "qvoro.log";
    uint32_t log_level = QV_LOG_OFF; // console threshold
};

// qvoro_init / qvoro_uninit around a command, with the log configured.
class Session {
public:
    explicit Session(const Common &common);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // " (details in <log file>)", for failure messages.
    const std::string &details() const { return details_; }

private:
    std::string details_;
};

// An open camera, closed when it goes out of scope.
class Camera {
public:
    // The first camera found when `uri` is empty, else the one the URI names.
    Camera(const std::string &uri, const Session &session);
    // A listed handle.
    Camera(const qvoro_dev_t &listed, const Session &session);
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    qvoro_dev_t *dev() const { return dev_; }
    std::string uri() const;
    // Middle token of the product string ("E2").
    std::string model() const;
    // Display name of the sensor driver serving the model.
    std::string driver() const;
    // The device id the library derived (names the calibration cache).
    std::string calib_file() const;
    uint32_t device_id() const;

    // Parameter access; a refusal throws a device failure.
    qvoro_param_item_t param_get(uint32_t id) const;
    uint32_t param_u32(uint32_t id) const;
    void param_set(const qvoro_param_item_t &item) const;
    // QVORO_PARAM_FRAME_RATE, frames/s.
    void set_frame_rate(uint32_t fps) const;

private:
    std::unique_ptr<qvoro_dev_t> listed_; // storage of a listed handle
    qvoro_dev_t *dev_ = nullptr;
    std::string details_;
};

// Cameras on the bus (their handles, not opened).
std::vector<qvoro_dev_t> list_cameras();

// Little-endian value of the first `len` (up to 4) bytes.
uint32_t le_value(const uint8_t *bytes, unsigned len);

// Commands; each returns the exit code or throws Failure.
int run_list(const Common &common);
int run_info(const Common &common, const std::string &uri);

struct CaptureOptions {
    std::string uri;
    int frames = 0;
    std::string out_dir;
    int fps = 0;                      // 0: keep the camera's rate
    std::vector<std::string> filters; // NAME or NAME=ARG
    std::string range;                // "NEAR:FAR" mm; empty: from the first frame
    std::string lens;                 // "CX,CY,FX,FY" pixels; empty: the driver's
};
int run_capture(const Common &common, const CaptureOptions &opt);

struct RecordOptions {
    std::string uri;
    int frames = 0;
    std::string out;
    int fps = 0;
    bool raw = false, depth = false, ir = false; // none given: all three
};
int run_record(const Common &common, const RecordOptions &opt);
int run_play(const Common &common, const std::string &file);

int run_param(const Common &common, const std::string &uri, bool set, uint32_t id,
              const std::string &value, int len);
int run_reg(const Common &common, const std::string &uri, bool write, uint32_t target,
            uint32_t base, const std::vector<uint32_t> &values, uint32_t count);

// qvoro fw upgrade, qvoro data write (firmware false) and qvoro data read.
struct TransferOptions {
    std::string uri;
    std::string file; // image to write, or the file read into
    uint32_t type = 0;
    uint32_t version = 0;
};
int run_transfer_write(const Common &common, const TransferOptions &opt, bool firmware);
int run_transfer_read(const Common &common, const TransferOptions &opt);

} // namespace tool
