// The EPC driver's private state and the operations its units share.
#pragma once

#include "drivers/drivers.h"
#include "qvoro.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::epc {

constexpr uint32_t kWidth = 320, kHeight = 240, kPixels = kWidth * kHeight;
constexpr uint32_t kFrameBytes = kPixels * 2;
// A reference plane: 20-byte header (distance from the first plane, µm),
// then 320 x 240 phase samples whatever the block's image size says.
constexpr uint32_t kPlaneHdr = 20, kPlaneBytes = kPlaneHdr + kFrameBytes;
constexpr uint32_t kDefaultFreq = 12000000;
constexpr float kLightMmHz = 1.4989622e11f; // range in mm = this / frequency

// The sensor families this driver code serves: EPC (12-bit unsigned
// little-endian samples in the sensor's row order) and IMX (signed 12-bit
// samples in the upper bits of big-endian words, image row order).
enum class Kind { Epc, Imx };

// The log names of a family's operations.
struct LogNames {
    const char *init, *frame_get_info, *frame_decode, *frame_raw_proc, *lens_param_get,
        *on_update_intg_time, *event_freq_change, *calib_save, *filter_enable, *filter_disable,
        *mount, *unmount;
};

// What tells one family from the other to the shared code.
struct Facts {
    Kind kind;
    uint32_t w, h;          // image size; calibration planes hold w x h samples
    uint32_t plane_bytes;   // a calibration plane record: header and w x h samples
    uint32_t default_freq;  // Hz, without calibration
    int32_t default_offset; // mm, without calibration
    LensFamily lens;
    LogNames names;
    uint32_t pixels() const { return w * h; }
};
extern const Facts kEpc, kImx;

// The driver header of a calibration block, as read from the file.
struct DrvHdr {
    uint32_t freq = 0;     // Hz
    float box_len = 0;     // cm
    int16_t temp_cb = 0;   // 0.1 °C
    int16_t temp_ib = 0;
    int8_t num_dist = 0;   // reference planes
    uint32_t img_w = 0;    // 0: 320
    uint32_t img_h = 0;    // 0: 240
    uint32_t scale = 0;    // full scale of the samples; 0: 30000
};

// Mounted calibration data (DRNU reference planes of one frequency).
struct Calib {
    float box_len = 0;
    int32_t num_dist = 0;
    uint32_t step_um = 0;
    int32_t scale_um = 1000;
    int32_t offset_mm = -2000;
    uint32_t plane_bytes = kPlaneBytes;
    int16_t cal_cb = 0, cal_ib = 0;
    uint16_t coef_cnt = 0, mean_first = 0, mean_last = 0;
    DrvHdr drv;
    // Plane records back to back; empty while nothing is mounted. Kept as
    // 16-bit words: plane headers and records have even sizes.
    std::vector<uint16_t> payload;
    bool mounted() const { return !payload.empty(); }
    // Samples of plane k (a family's image of them).
    uint16_t *plane(int32_t k) { return payload.data() + (size_t(k) * plane_bytes + kPlaneHdr) / 2; }
    int32_t plane_dist_um(int32_t k) const;
};

struct State {
    const Facts *fam = &kEpc;
    qv_len_map_t lens_map{};
    // The camera that undistorted images are seen through (K' of lens_map,
    // no distortion); size 0 when the map undistorts no frame.
    qvoro_lens_param_t undistorted_lens{};
    bool pix_calib_en = false;
    bool undistort_en = false;
    bool minamp_en = true;
    bool auto_intg_en = false;
    bool dcs_check_en = false;
    bool temp_mon_en = true;
    bool hdr_en = false;
    bool spatial_en = true;
    bool offset_en = true;
    bool flypix_en = true;
    bool minamp_mask_en = true;
    bool bfps_en = false;
    bool sport_en = false;
    bool sys_calib_en = true;
    bool raw_div_en = true;
    uint32_t flypix_thr = 90000;
    uint16_t minamp_hyst = 10;
    uint16_t minamp_thr = 30;
    uint16_t auto_intg_thr = 0;
    uint16_t dcs_check_arg = 0;
    uint16_t temp_mon_arg = 75;
    int32_t offset_mm = 0;
    uint8_t spatial_level = 5;
    float sys_gain = 1.0f;
    float sys_offset = 0.0f;
    uint16_t raw_div = 200;
    uint8_t bfps_mode = 4;
    uint8_t sport_mode = 0;
    // Frame cache: previous frame, then the newest; see frame_path.cpp.
    qvoro_frame_info_t bfps_info{};
    std::vector<uint8_t> bfps_buf;
    uint32_t bfps_len = 0;  // bytes filled
    uint32_t bfps_roll = 0; // bytes of the newest frame already handed out
    qv_bpf2d_iir_t bpf{};
    std::vector<uint8_t> minamp_mask;
    int16_t temp_cb = 0, temp_ib = 0;
    float tcoef_cb = 13.78f, tcoef_ib = 1.183f;
    uint32_t box_len_mm = 295;
    uint32_t range_mm = 0;
    uint32_t box_len_ph = 0;
    float tcoef_cb_ph = 0, tcoef_ib_ph = 0;
    bool param_local_ok = false;
    std::mutex lock; // the calibration record and raw_buf
    char param_name[64] = {};
    uint32_t mod_freq = 0;
    uint32_t frame_hash = 0;
    std::vector<uint32_t> conf_buf;
    // One decode at a time: it owns the scratch images, conf_buf,
    // frame_hash, the minimum-amplitude mask and bpf while it runs.
    std::mutex decode_lock;
    std::vector<uint32_t> scratch_conf; // kernel confidences, raw order
    std::vector<uint16_t> scratch_img;  // the second image buffer
    std::vector<int16_t> raw_buf; // last format-11 frame, rescaled
    Calib calib;
};

inline State *state(qvoro_drv_t *drv) { return static_cast<State *>(drv->priv); }

extern const qvoro_drv_ops_t drv_ops;

// Mounting for `mod_freq` (1, or -1 and defaults) and unmounting; `lock`
// held by the caller.
int32_t calc_mount_calib(qvoro_drv_t *drv);
void calc_unmount_calib(qvoro_drv_t *drv);

// Float to unsigned with truncation; values beyond the type saturate (a
// hostile calibration block must not make the conversion undefined).
uint32_t trunc_u32(double v);
int32_t trunc_i32(double v);

// The automatic integration-time step run ahead of every decode; `fmt` is
// the frame's format (IMX frames are judged on format 2 only).
void auto_intg_step(qvoro_drv_t *drv, const uint8_t *raw, uint32_t raw_len, uint8_t fmt = 2);

// Raw frame to distance (kind 1) or gray (kind 2); frame_decode.cpp.
int32_t frame_decode(qvoro_drv_t *drv, uint16_t *dst, uint32_t dst_len, int32_t kind,
                     const uint8_t *raw, uint32_t raw_len, const qvoro_frame_info_t *info);

// Operations of the frame path (frame_path.cpp).
bool frame_get_info(qvoro_drv_t *drv, qvoro_frame_info_t *info, const qv_stream_finfo_t *sinfo);
int32_t frame_raw_proc(qvoro_drv_t *drv, uint8_t *buf, int32_t frames, qvoro_frame_info_t *info);
int32_t need_data(qvoro_drv_t *drv, uint8_t *buf, uint32_t buf_len, int32_t frames,
                  qvoro_frame_info_t *info);

// Reads QVORO_PARAM_SYS_CALIB; true with gain and offset when the camera
// marks them valid.
bool read_sys_calib(qvoro_dev_t *dev, float *gain, float *offset);

} // namespace qv::epc
