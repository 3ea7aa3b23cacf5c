// The factory calibration an EPC or IMX camera carries: DRNU reference planes made
// from the camera's own pixel model, stored in the calibration parameter
// file layout, and the pack (plain or zipped) the camera streams in
// data-upload mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

struct CalibSetting {
    std::vector<uint32_t> freqs; // one block per frequency; empty: no calibration
    uint32_t timestamp = 1700000000;
    bool zip = false;
    bool damaged = false; // the streamed pack's header is cleared: the download fails
    bool no_info = false; // reading the calibration information fails
};

// "off", or FREQ[+FREQ...][:ts=N][:zip][:damaged][:noinfo] (frequencies in
// Hz, 1 to 7 of them).
bool parse_calib_setting(const std::string &text, CalibSetting *out, std::string *err);

// What the pixel model needs to render a reference plane.
struct CalibModel {
    int w = 320, h = 240;     // plane image size
    bool sensor_rows = true;  // planes in the EPC sensor's row order, else image order
    int32_t path_offset_mm = 0;
    double fpn_mm = 0;
    int16_t temp_cb = 300, temp_ib = 320; // boards during calibration
};

constexpr uint32_t kCalibFrameBytes = 153600; // pack bytes per upload frame
constexpr uint32_t kCalibPackMax = 10u << 20;  // what a host accepts
constexpr int kCalibPlanes = 5;
constexpr uint32_t kCalibStepMm = 300;
constexpr float kCalibBoxCm = 29.5f; // the first plane's distance

// The calibration parameter file (version 150) for `cs`.
std::vector<uint8_t> calib_file(const CalibSetting &cs, const CalibModel &model);
// The pack: 18-byte header (pack size padded to whole upload frames), then
// the file, or a stored zip archive holding it as `entry_name`.
std::vector<uint8_t> calib_pack(const CalibSetting &cs, const std::vector<uint8_t> &file,
                                const std::string &entry_name);

} // namespace qvsim
