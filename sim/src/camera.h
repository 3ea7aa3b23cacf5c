// One emulated camera: its firmware (control requests, parameters,
// registers, the status block), its bulk stream of segments, its faults and
// its place on the bus. Not thread-safe by itself: the bus lock guards every
// camera.
#pragma once

#include "calib_factory.h"
#include "flash.h"
#include "qvoro_sim.h"
#include "sensor.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace qvsim {

using Clock = std::chrono::steady_clock;

struct CamConfig {
    std::string model = "E2";
    uint32_t serial[3] = {0, 0, 0};
    uint32_t fps = 30;
    bool pace = true;
    std::string scene = "default";
    double noise = 2.0;
    double fpn_mm = 10.0;
    bool drift = true;
    uint16_t format = 2;
    uint32_t seg_len = 0;
    uint32_t frames_per_seg = 1;
    bool checksum = false;
    int speed = 3; // LIBUSB_SPEED_HIGH; 2 is full speed
    std::string calib = "off"; // factory calibration (EPC), see parse_calib_setting
    struct FlashImage {
        uint8_t type;
        uint16_t version;
        std::vector<uint8_t> data;
    };
    std::vector<FlashImage> flash; // areas preset at power-up
    struct Fault {
        int kind;
        int32_t n;
        std::string text;
    };
    std::vector<Fault> faults;
};

// Status block values.
constexpr uint8_t kStatusDone = 0x00, kStatusBusy = 0xFE, kStatusFailed = 0xFF;

// Register target 0 holds the camera's own settings.
constexpr uint32_t kRegFormat = 0, kRegSegLen = 1, kRegFramesPerSeg = 2, kRegChecksum = 3;

class Camera {
public:
    // Builds the camera; false with a message when the settings are unusable.
    bool setup(int index, const CamConfig &cfg, Clock::time_point now, std::string *err);

    // Bus presence. `gen` changes whenever the camera leaves the bus, so
    // devices and handles of an earlier appearance go stale.
    bool present = true;
    uint32_t gen = 0;
    uint8_t bus = 1, port = 1, address = 0;
    int speed = 3;
    // Moves scheduled bus events (leaving after a reset, coming back) along.
    // `next_address` hands out addresses on the bus.
    void tick(Clock::time_point now, uint8_t *next_address);
    Clock::time_point next_event() const; // max() when none
    void unplug();
    void replug(uint8_t addr);

    // A control transfer. False: the camera stalls the request. For
    // device-to-host requests `data` receives up to wLength bytes.
    bool control(const uint8_t setup[8], uint8_t *data, int *actual, Clock::time_point now);

    // Bulk-in: whether a transfer would get bytes now, when the next bytes
    // will be ready (max() when none are coming), and filling a transfer up
    // to the end of the current segment (a short packet ends the transfer).
    bool bulk_ready(Clock::time_point now);
    Clock::time_point bulk_next(Clock::time_point now) const;
    int bulk_fill(uint8_t *buf, int len, Clock::time_point now);
    bool take_stall(); // the next bulk-in transfer stalls
    bool holds_bulk() const { return hold_bulk_; } // no bulk transfer ends
    void bulk_out(const uint8_t *data, int len);
    void clear_halt() { ++counters_.clear_halts; }
    void usb_reset(Clock::time_point now);
    void opened() { ++counters_.opens; }

    // Test interface.
    void set_fault(int kind, int32_t n, const std::string &text, Clock::time_point now);
    bool set_scene(const std::string &scene, std::string *err);
    void set_noise(double sigma) { noise_ = sigma; }
    void set_fpn(double mm) { fpn_mm_ = mm; }
    void set_pacing(bool on, Clock::time_point now);
    void set_drift(bool on) { drift_ = on; }
    bool set_format(uint16_t f);
    // Factory calibration data: made from the pixel model as it is now,
    // described through the calibration-information parameter and streamed
    // in data-upload mode. EPC and IMX cameras only ("off" anywhere).
    bool set_calib(const std::string &setting, std::string *err);
    bool set_segmenting(uint32_t seg_len, uint32_t frames_per_seg, bool checksum);
    Flash &flash() { return flash_; }
    size_t cmd_log(qvsim_cmd_t *out, size_t max) const;
    void cmd_log_clear() { log_.clear(); }
    const qvsim_counters_t &counters() const { return counters_; }
    bool truth(uint16_t fridx, qvsim_frame_truth_t *out) const;
    bool truth_image(uint16_t fridx, int kind, float *out, size_t n) const;
    int param(uint8_t id, uint8_t value[18]) const;
    uint32_t reg(uint8_t target, uint32_t addr) const;
    Family family() const { return fam_; }
    const std::string &product() const { return product_; }
    const std::string &vendor() const { return vendor_; }
    std::string serial_text() const;

private:
    struct Param {
        uint8_t len = 0;
        std::array<uint8_t, 18> v{};
    };
    struct Segment {
        uint8_t hdr[36];
        size_t off;   // into group_
        uint32_t len; // payload bytes
    };

    // Commands (host-to-device) and replies (device-to-host).
    void command(uint8_t req, uint16_t value, const uint8_t *data, int len, Clock::time_point now);
    int reply(uint8_t req, uint16_t value, uint8_t *data, int len);
    bool set_params(const uint8_t *data, int len, std::string *why, Clock::time_point now);
    bool check_param(uint8_t id, const Param &p, std::string *why) const;
    void put_param(uint8_t id, const void *v, uint8_t len);
    uint32_t param_u32(uint8_t id) const;
    uint16_t param_u16(uint8_t id) const;
    void fail(const std::string &text);
    bool set_own_register(uint32_t addr, uint32_t v);
    // An image packet for the flash; the power may fail as it arrives.
    void flash_packet(const uint8_t *data, int len);

    // Stream.
    void start_stream(Clock::time_point now);
    void stop_stream();
    bool frame_due(Clock::time_point now) const;
    Clock::time_point frame_time(uint64_t seq) const;
    void build_group(Clock::time_point now);
    bool uploading() const; // data-upload mode
    Clock::time_point upload_time() const; // when the next pack frame is due
    void build_upload_frame(Clock::time_point now);
    uint32_t dev_id() const; // the host's device id of this camera
    void temperatures(Clock::time_point now, int16_t *cb, int16_t *ib) const;
    SensorState sensor_state(Clock::time_point now) const;

    int index_ = 0;
    Family fam_ = Family::EPC;
    std::string vendor_, product_;
    uint32_t serial_[3] = {0, 0, 0};
    Clock::time_point power_on_;

    std::map<uint8_t, Param> params_;
    std::map<uint64_t, uint32_t> regs_; // (target << 32) | address
    std::vector<uint8_t> param_req_;    // ids asked for by the last get-parameters command
    std::vector<uint8_t> reg_req_;      // 7-byte header of the last register read command

    // Status block.
    uint8_t status_ = kStatusDone, last_cmd_ = 0, last_value_ = 0;
    std::string status_text_;

    // Settings that shape frames.
    Scene scene_;
    uint32_t scene_version_ = 0;
    Synth synth_;
    double noise_ = 0, fpn_mm_ = 0;
    bool drift_ = true, pace_ = true, checksum_ = false;
    uint16_t format_ = 2;
    uint32_t seg_len_ = 0, frames_per_seg_ = 1;

    Flash flash_;

    // Factory calibration pack and the next upload frame.
    std::vector<uint8_t> calib_pack_;
    bool calib_info_fails_ = false;
    uint32_t upload_next_ = 0;
    Clock::time_point upload_origin_;

    // Stream state.
    bool streaming_ = false;
    uint64_t frame_seq_ = 0;
    uint16_t next_fridx_ = 0, next_sidx_ = 0;
    Clock::time_point pace_origin_;
    uint64_t pace_base_ = 0;
    std::vector<uint8_t> group_;
    std::vector<Segment> segs_;
    size_t seg_i_ = 0, seg_pos_ = 0;
    uint32_t group_frames_ = 0; // frames of the group going out, 0 when none

    // Faults.
    int32_t stall_n_ = 0, corrupt_hdr_n_ = 0, corrupt_pay_n_ = 0, drop_n_ = 0;
    int32_t busy_n_ = 0, wrong_last_n_ = 0, fail_n_ = 0;
    std::string fail_text_;
    bool silent_ = false, no_reenum_ = false, hold_bulk_ = false;
    int32_t power_loss_after_ = -1; // image packets stored before the power fails
    bool leave_on_status_ = false;  // restarting: leave once the reset's status is read
    uint32_t rx_sum_ = 0; // of the bulk-out bytes received
    int64_t unplug_at_frames_ = -1;
    Clock::time_point leave_at_ = Clock::time_point::max(), return_at_ = Clock::time_point::max();

    // Records.
    std::deque<qvsim_cmd_t> log_;
    uint32_t log_seq_ = 0;
    qvsim_counters_t counters_{};
    std::array<qvsim_frame_truth_t, 256> truth_{};
    std::array<bool, 256> truth_valid_{};
};

} // namespace qvsim
