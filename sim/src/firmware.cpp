// The camera's control side: vendor requests 0xC0 (device: reset, set and get
// parameters), 0xC2 (sensor: registers, capture start and stop) and 0xB0
// (the 63-byte status block), the parameter and register memory, the bus
// presence and the faults. New request codes slot into command()/reply().
#include "camera.h"
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvsim {

namespace {

// Answers control transfers and moves the camera on and off the bus. control() sorts and logs each
// request, command() carries out host-to-device ones, and reply() fills device-to-host ones.
// Outcomes are left in status_ and status_text_, which the host collects with a status request.
// Reading parameters or registers takes two steps: a command stores what is wanted, and the next
// matching reply delivers it and clears the note. Resets and some faults just set leave_at_ and
// return_at_; tick() acts on them later, so it has to be called regularly.
constexpr uint8_t kReqDev = 0xC0, kReqSensor = 0xC2, kReqStatus = 0xB0, kReqData = 0xCC;
constexpr uint8_t kTypeOut = 0x22, kTypeIn = 0xA2; // class request, endpoint recipient
// Beyond this many records the oldest is dropped.
constexpr size_t kLogMax = 4096;
// Both delays count from the same moment: the camera leaves after 5 ms and returns at 300 ms, so
// it is away for about 295 ms.
constexpr auto kReenumDelay = std::chrono::milliseconds(300);
constexpr auto kLeaveDelay = std::chrono::milliseconds(5);

// Parameter ids the camera gives a meaning to.
enum : uint8_t {
    P_DEV_MODE = 0, P_MOD_FREQ = 1, P_VENDOR = 2, P_PRODUCT = 3, P_SERIAL = 5, P_VERSION = 6,
    P_SENSOR = 7, P_CALIB_INFO = 8, P_MODE = 10, P_FRAME_RATE = 12, P_INTG = 13,
    P_HDR_INTG = 16, P_SYS_CALIB = 18, P_SYS_TIME = 19, P_RAW_DIV = 20
};

// Stops writes by the host. The camera itself changes these through put_param(), which does not
// ask.
bool read_only(uint8_t id) {
    return id == P_VENDOR || id == P_PRODUCT || id == P_SERIAL || id == P_VERSION || id == P_SENSOR ||
           id == P_CALIB_INFO;
}

} // namespace

// The order matters: the family is needed by the scene, the parameters and the calibration, and
// the fixed pattern must be set before the planes are rendered from it. On failure the camera is
// left partly set up and should not be used.
bool Camera::setup(int index, const CamConfig &cfg, Clock::time_point now, std::string *err) {
    index_ = index;
    if (!model_family(cfg.model, &fam_)) {
        *err = "unknown model code '" + cfg.model + "' (T0, E1, E2, E3, E4, S1)";
        return false;
    }
    if (!scene_.build(cfg.scene, fam_, err))
        return false;
    power_on_ = now;
    pace_origin_ = now;
    speed = cfg.speed;
    port = static_cast<uint8_t>(index + 1);
    memcpy(serial_, cfg.serial, sizeof serial_);
    // Three zero words mean that no serial number was given, so one is derived from the index.
    if (!serial_[0] && !serial_[1] && !serial_[2]) {
        serial_[0] = 0x51560000u | static_cast<uint32_t>(index);
        serial_[1] = 0x20261213u;
        // Index in both words the host's device id mixes, without letting
        // them cancel: each camera gets its own id (and calibration file).
        serial_[2] = 0x00C0FFEEu + 2u * static_cast<uint32_t>(index);
    }
    vendor_ = "QVORO";
    product_ = "QVORO-" + cfg.model + (fam_ == Family::IMX ? "-640" : "-320");

    put_param(P_DEV_MODE, "\0", 1);
    // The starting modulation frequency depends on the sensor family.
    uint32_t f = fam_ == Family::EPC ? 12000000u : fam_ == Family::IMX ? 20000000u : 48000000u;
    uint8_t b[18] = {};
    put_le32(b, f);
    put_param(P_MOD_FREQ, b, 4);
    // The length includes the terminating zero: "QVORO-E2-320" is stored with length 13.
    put_param(P_VENDOR, vendor_.c_str(), static_cast<uint8_t>(vendor_.size() + 1));
    put_param(P_PRODUCT, product_.c_str(), static_cast<uint8_t>(product_.size() + 1));
    for (int i = 0; i < 3; ++i)
        put_le32(b + 4 * i, serial_[i]);
    put_param(P_SERIAL, b, 12);
    // `b` is reused for the next parameters; clearing it keeps bytes of the last one from showing
    // up in unset fields.
    memset(b, 0, sizeof b);
    put_le16(b, 2);      // hardware
    put_le16(b + 2, 0x0106); // software
    put_le16(b + 4, 1);  // boot
    put_param(P_VERSION, b, 8);
    memset(b, 0, sizeof b);
    put_le16(b, 1);                                       // part
    // Chip and wafer are the same two values that dev_id() mixes, so they have to change together
    // with it.
    put_le16(b + 2, static_cast<uint16_t>(serial_[2]));   // chip
    put_le16(b + 4, static_cast<uint16_t>(serial_[1] >> 24)); // wafer
    put_param(P_SENSOR, b, 6);
    memset(b, 0, sizeof b);
    put_param(P_CALIB_INFO, b, 18); // no calibration data held yet
    put_le32(b, 2);
    put_param(P_MODE, b, 4);
    put_le32(b, cfg.fps);
    put_param(P_FRAME_RATE, b, 4);
    memset(b, 0, sizeof b);
    put_le16(b, 500);
    put_param(P_INTG, b, 2);
    put_le16(b, 0);
    put_param(P_HDR_INTG, b, 2);
    float gain = 1.0f, offset = 0.0f;
    memcpy(b + 4, &offset, 4);
    memcpy(b + 8, &gain, 4);
    b[16] = 1;
    put_param(P_SYS_CALIB, b, 18);
    memset(b, 0, sizeof b);
    put_le16(b, 200);
    put_param(P_RAW_DIV, b, 2);
    std::string why;
    // put_param() stored the configured rate unchecked, so it goes through the same check here as
    // a rate sent by the host.
    Param check;
    put_le32(check.v.data(), cfg.fps);
    check.len = 4;
    if (!check_param(P_FRAME_RATE, check, &why)) {
        *err = why;
        return false;
    }

    noise_ = cfg.noise;
    fpn_mm_ = cfg.fpn_mm;
    drift_ = cfg.drift;
    pace_ = cfg.pace;
    // Also fails for a format this model's family cannot send.
    if (!set_format(cfg.format)) {
        *err = "model " + cfg.model + " does not send frame format " + std::to_string(cfg.format);
        return false;
    }
    if (!set_segmenting(cfg.seg_len, cfg.frames_per_seg, cfg.checksum)) {
        *err = "bad segmenting (segment length up to 3145727 bytes, 1 to 64 frames per segment)";
        return false;
    }
    if (!set_calib(cfg.calib, err))
        return false;
    for (const auto &img : cfg.flash) {
        if (!flash_.preset(img.type, img.data.data(), img.data.size(), img.version)) {
            *err = "flash image of type " + std::to_string(img.type) + " larger than its area";
            return false;
        }
    }
    // Faults come last, so the set-up above runs without them. An immediate unplug just sets a
    // time here and takes effect at the first tick().
    for (const auto &fl : cfg.faults)
        set_fault(fl.kind, fl.n, fl.text, now);
    counters_.enumerations = 1;
    return true;
}

// For the derived serial of camera 1 the words are 0x51560001, 0x20261213 and 0x00C0FFF0: cid is
// 0xFFF0, w is 0x20, and the id is 0x51560001 ^ 0x0020FFF0 = 0x5176FFF1.
uint32_t Camera::dev_id() const {
    const uint32_t cid = static_cast<uint16_t>(serial_[2]), w = static_cast<uint16_t>(serial_[1] >> 24);
    return serial_[0] ^ (cid + w * 65536u);
}

// Builds everything in locals and stores it at the end, so a failure keeps the previous
// calibration. "off" gives no frequencies, which leaves an empty pack and an all-zero information
// parameter.
bool Camera::set_calib(const std::string &setting, std::string *err) {
    CalibSetting cs;
    if (!parse_calib_setting(setting, &cs, err))
        return false;
    std::vector<uint8_t> pack;
    uint8_t info[18] = {};
    if (!cs.freqs.empty()) {
        if (fam_ == Family::TI) {
            *err = "calibration data is made for EPC and IMX cameras only";
            return false;
        }
        CalibModel m;
        family_size(fam_, &m.w, &m.h);
        m.sensor_rows = fam_ == Family::EPC;
        m.path_offset_mm = path_offset_mm(fam_);
        // Takes the fixed pattern as it is now; a later set_fpn() does not render the planes
        // again.
        m.fpn_mm = fpn_mm_;
        pack = calib_pack(cs, calib_file(cs, m), "qvoro_param_" + std::to_string(dev_id()) + ".bin");
        // An IMX block of five 640 x 480 planes is 3 MB: three fit.
        if (pack.size() > kCalibPackMax) {
            *err = "calibration pack over 10 MiB: fewer frequencies";
            return false;
        }
        // The information parameter is a copy of the 18-byte pack header. It is taken before the
        // damage below, so the host reads good information and then receives a bad pack.
        memcpy(info, pack.data(), sizeof info);
        if (cs.damaged)
            pack[0] = 0; // the host's check of the downloaded pack fails
    }
    calib_pack_ = std::move(pack);
    calib_info_fails_ = cs.no_info;
    put_param(P_CALIB_INFO, info, sizeof info);
    return true;
}

std::string Camera::serial_text() const {
    char s[32];
    snprintf(s, sizeof s, "%08X%08X%08X", serial_[0], serial_[1], serial_[2]);
    return s;
}

// Stores without any check and copies at most 18 bytes; the rest of the value is zero.
void Camera::put_param(uint8_t id, const void *v, uint8_t len) {
    Param p;
    p.len = len;
    memcpy(p.v.data(), v, std::min<size_t>(len, 18));
    params_[id] = p;
}

// An id that was never stored reads as 0, as in param_u16().
uint32_t Camera::param_u32(uint8_t id) const {
    auto it = params_.find(id);
    return it == params_.end() ? 0 : get_le32(it->second.v.data());
}

uint16_t Camera::param_u16(uint8_t id) const {
    auto it = params_.find(id);
    return it == params_.end() ? 0 : get_le16(it->second.v.data());
}

// Copies all 18 bytes and returns the length in use, or -1 for an unknown id.
int Camera::param(uint8_t id, uint8_t value[18]) const {
    auto it = params_.find(id);
    if (it == params_.end())
        return -1;
    memcpy(value, it->second.v.data(), 18);
    return it->second.len;
}

uint32_t Camera::reg(uint8_t target, uint32_t addr) const {
    // The stream settings come from the members and not from regs_, because the test interface can
    // change them without a register write.
    if (target == 0) {
        switch (addr) {
        case kRegFormat: return format_;
        case kRegSegLen: return seg_len_;
        case kRegFramesPerSeg: return frames_per_seg_;
        case kRegChecksum: return checksum_ ? 1 : 0;
        default: break;
        }
    }
    auto it = regs_.find((static_cast<uint64_t>(target) << 32) | addr);
    return it == regs_.end() ? 0 : it->second;
}

// Target 0 registers 0 to 3 are the camera's stream settings.
bool Camera::set_own_register(uint32_t addr, uint32_t v) {
    switch (addr) {
    // The limit is tested before the cast: 0x10002 would otherwise be cut to 2 and accepted.
    case kRegFormat: return v <= 0x1FFF && set_format(static_cast<uint16_t>(v));
    // Each of these three changes one value and passes the other two as they are, so the
    // combination is checked as a whole.
    case kRegSegLen: return set_segmenting(v, frames_per_seg_, checksum_);
    case kRegFramesPerSeg: return set_segmenting(seg_len_, v, checksum_);
    case kRegChecksum: return set_segmenting(seg_len_, frames_per_seg_, v != 0);
    // Other addresses have no effect here; command() stores them as plain registers.
    default: return true;
    }
}

void Camera::fail(const std::string &text) {
    status_ = kStatusFailed;
    // The status block has 63 bytes and the text starts at byte 3, so 59 characters leave a final
    // zero.
    status_text_ = text.substr(0, 59);
}

// Only values the sensor cannot run with are refused; every other id is
// kept as given.
bool Camera::check_param(uint8_t id, const Param &p, std::string *why) const {
    // The length is tested first and the rules per id follow. The first rule that matches writes
    // the message; reaching the last branch means the value is accepted.
    char msg[96];
    uint32_t v32 = get_le32(p.v.data());
    uint16_t v16 = get_le16(p.v.data());
    if (p.len > 18) {
        snprintf(msg, sizeof msg, "parameter %u: bad length %u", id, p.len);
    } else if (read_only(id)) {
        snprintf(msg, sizeof msg, "parameter %u is read-only", id);
    } else if (id == P_MOD_FREQ && (v32 < 1000000 || v32 > 100000000)) {
        snprintf(msg, sizeof msg, "modulation frequency %u Hz out of range", v32);
    } else if (id == P_FRAME_RATE && (v32 < 1 || v32 > 120)) {
        // The normal integration time must be 1 to 4000, while the HDR one may also be 0.
        snprintf(msg, sizeof msg, "frame rate %u out of range", v32);
    } else if ((id == P_INTG && (v16 < 1 || v16 > 4000)) || (id == P_HDR_INTG && v16 > 4000)) {
        snprintf(msg, sizeof msg, "integration time %u out of range", v16);
    } else if (id == P_RAW_DIV && v16 == 0) {
        snprintf(msg, sizeof msg, "raw divisor 0");
    } else {
        return true;
    }
    *why = msg;
    return false;
}

// All or nothing: the batch is checked before any item is stored.
bool Camera::set_params(const uint8_t *data, int len, std::string *why, Clock::time_point now) {
    // An item takes 20 bytes: id, length and 18 bytes of value.
    if (len < 0 || len % 20 != 0) { // an empty block sets nothing
        *why = "bad parameter block length " + std::to_string(len);
        return false;
    }
    std::vector<std::pair<uint8_t, Param>> items;
    for (int i = 0; i < len; i += 20) {
        Param p;
        p.len = data[i + 1];
        memcpy(p.v.data(), data + i + 2, 18);
        if (!check_param(data[i], p, why))
            return false;
        items.emplace_back(data[i], p);
    }
    for (auto &[id, p] : items) {
        // When an id occurs twice in a batch, the later item wins.
        params_[id] = p;
        if (id == P_FRAME_RATE && streaming_) {
            pace_origin_ = now; // keep the new rate from now on
            pace_base_ = frame_seq_;
        }
    }
    return true;
}

// `data` must have room for the wLength bytes named in the setup packet, in both directions.
// Stalled requests are logged too, but change neither the status nor the last command.
bool Camera::control(const uint8_t setup[8], uint8_t *data, int *actual, Clock::time_point now) {
    const uint8_t type = setup[0], req = setup[1];
    const uint16_t value = get_le16(setup + 2), index = get_le16(setup + 4), length = get_le16(setup + 6);
    *actual = 0;
    qvsim_cmd_t rec{};
    rec.seq = log_seq_++;
    rec.request_type = type;
    rec.request = req;
    rec.value = value;
    rec.index = index;
    rec.length = length;

    // The status request is accepted only as a read, the other three in both directions.
    bool known = (req == kReqDev || req == kReqSensor || req == kReqData) ? (type == kTypeOut || type == kTypeIn)
                 : req == kReqStatus                   ? type == kTypeIn
                                                       : false;
    if (!known) {
        rec.stalled = 1;
    } else if (type == kTypeOut) {
        // The log keeps just the first bytes of longer data.
        memcpy(rec.data, data, std::min<size_t>(length, sizeof rec.data));
        command(req, value, data, length, now);
        *actual = length;
    } else {
        *actual = reply(req, value, data, length);
        memcpy(rec.data, data, std::min<size_t>(static_cast<size_t>(*actual), sizeof rec.data));
    }
    // Taken after the request ran, so the record shows its outcome.
    rec.status = status_;
    log_.push_back(rec);
    if (log_.size() > kLogMax)
        log_.pop_front();
    return !rec.stalled;
}

// Assumes success: the status is set to done first, and fail() overrides it. A branch that returns
// without calling fail() therefore reports success, and each error path must call it.
void Camera::command(uint8_t req, uint16_t value, const uint8_t *data, int len, Clock::time_point now) {
    last_cmd_ = req;
    last_value_ = static_cast<uint8_t>(value);
    status_ = kStatusDone;
    status_text_.clear();
    // Replaces the command altogether: it is not carried out. Replies and status reads do not use
    // up the count.
    if (fail_n_ > 0) {
        --fail_n_;
        fail(fail_text_.empty() ? "command failed" : fail_text_);
        return;
    }
    std::string why;
    if (req == kReqDev) {
        switch (value) {
        case 0: // reset a target; 3 is the USB connection
            if (len < 4) {
                fail("reset: target missing");
                return;
            }
            // The stream ends for any reset target, not just for the USB connection.
            stop_stream();
            ++counters_.resets;
            // For target 3 the departure is timed at once. For other targets the camera stays
            // until the host has read the status, and leaves only if the flash asks for a restart.
            if (get_le32(data) == 3)
                usb_reset(now);
            else if (flash_.take_restart())
                leave_on_status_ = true; // a new firmware image runs after a restart
            return;
        case 3:
            if (!set_params(data, len, &why, now))
                fail(why);
            return;
        case 4:
            if (len <= 0 || len % 20 != 0 || len / 20 > 3) {
                fail("get parameters: 1 to 3 items");
                return;
            }
            // Notes the ids only. The values are looked up when the reply is fetched, so a
            // parameter set in between is returned with its new value.
            param_req_.clear();
            for (int i = 0; i < len; i += 20) {
                if (calib_info_fails_ && data[i] == P_CALIB_INFO) {
                    fail("calibration information unreadable");
                    return;
                }
                param_req_.push_back(data[i]);
            }
            return;
        default:
            break;
        }
    } else if (req == kReqSensor) {
        switch (value) {
        case 0: { // register write: target, base, byte count, values
            // The header is 7 bytes: target, 4-byte base, 2-byte count. Writing two registers
            // means a count of 8 and a length of 15.
            if (len < 7 || get_le16(data + 5) % 4 != 0 || get_le16(data + 5) != len - 7) {
                fail("register write: bad header");
                return;
            }
            uint8_t target = data[0];
            uint32_t base = get_le32(data + 1);
            int count = get_le16(data + 5) / 4;
            for (int i = 0; i < count; ++i) {
                uint32_t v = get_le32(data + 7 + 4 * i);
                uint32_t addr = base + static_cast<uint32_t>(i);
                // Unlike a parameter block this is not all or nothing: registers before the
                // refused one keep their new values.
                if (target == 0 && !set_own_register(addr, v)) {
                    fail("register write: value refused");
                    return;
                }
                // The target goes into the upper half of the key, so equal addresses of different
                // targets stay apart: target 1, address 5 is 0x100000005.
                regs_[(static_cast<uint64_t>(target) << 32) | addr] = v;
            }
            return;
        }
        case 1:
            // At most 64 bytes, or 16 registers, per read.
            if (len != 7 || get_le16(data + 5) % 4 != 0 || get_le16(data + 5) > 64) {
                fail("register read: bad header");
                return;
            }
            reg_req_.assign(data, data + 7);
            return;
        case 4:
            start_stream(now);
            return;
        case 5:
            stop_stream();
            ++counters_.captures_stopped;
            return;
        default:
            break;
        }
    } else if (req == kReqData) {
        // The flash judges the request itself and explains a refusal in `why`.
        if (!flash_.command(value, data, len, now, &why))
            fail(why);
        return;
    }
    char msg[64];
    // Reached when the request code is known but its value is not; control() has already stalled
    // other codes.
    snprintf(msg, sizeof msg, "unknown command 0x%02X/%u", req, value);
    fail(msg);
}

int Camera::reply(uint8_t req, uint16_t value, uint8_t *data, int len) {
    // Cleared first, so a failed or partly filled reply reads as zeros.
    memset(data, 0, static_cast<size_t>(len));
    // Reading the status leaves the status and the last command unchanged, so the host can poll it
    // repeatedly.
    if (req == kReqStatus) {
        uint8_t blk[63] = {};
        blk[0] = status_;
        blk[1] = last_cmd_;
        blk[2] = last_value_;
        // One fault at a time: while busy answers remain, the wrong-command count is not used up.
        if (busy_n_ > 0) {
            --busy_n_;
            blk[0] = kStatusBusy;
        } else if (wrong_last_n_ > 0) {
            --wrong_last_n_;
            // Flipping this bit turns 0xC0 into 0xC2 and back.
            blk[1] = static_cast<uint8_t>(last_cmd_ ^ 0x02); // names the other request
        }
        if (status_ == kStatusFailed)
            memcpy(blk + 3, status_text_.c_str(), std::min<size_t>(status_text_.size(), 59));
        // A shorter read gets the first bytes of the block.
        int n = std::min(len, 63);
        memcpy(data, blk, static_cast<size_t>(n));
        // A busy answer does not count as the acknowledgement, so the camera waits for the next
        // read.
        if (leave_on_status_ && blk[0] != kStatusBusy) {
            // The reset is acknowledged; then the camera restarts.
            leave_on_status_ = false;
            const auto now = Clock::now();
            leave_at_ = now + kLeaveDelay;
            return_at_ = no_reenum_ ? Clock::time_point::max() : now + kReenumDelay;
        }
        return n;
    }
    // A data read counts as a command of its own and replaces the previous status.
    last_cmd_ = req;
    last_value_ = static_cast<uint8_t>(value);
    status_ = kStatusDone;
    status_text_.clear();
    if (req == kReqDev && value == 4 && !param_req_.empty()) {
        // Stops at the last item that fits whole: 50 bytes hold two of three requested items, as
        // the third would need 60.
        for (size_t i = 0; i < param_req_.size() && static_cast<int>(20 * i + 20) <= len; ++i) {
            uint8_t *it = data + 20 * i;
            it[0] = param_req_[i];
            auto p = params_.find(param_req_[i]);
            // An unknown id is sent back with length 0 and an empty value.
            if (p != params_.end()) {
                it[1] = p->second.len;
                memcpy(it + 2, p->second.v.data(), 18);
            }
        }
        // One command serves one reply; a second read without a new command fails.
        param_req_.clear();
        return len;
    }
    if (req == kReqSensor && value == 1 && !reg_req_.empty()) {
        uint8_t target = reg_req_[0];
        uint32_t base = get_le32(&reg_req_[1]);
        // Limited by both the noted count and the room in the transfer.
        int count = std::min(get_le16(&reg_req_[5]) / 4, len / 4);
        for (int i = 0; i < count; ++i)
            put_le32(data + 4 * i, reg(target, base + static_cast<uint32_t>(i)));
        reg_req_.clear();
        return len;
    }
    if (req == kReqData) {
        std::string why;
        if (!flash_.reply(value, data, len, Clock::now(), &why))
            fail(why);
        return len;
    }
    // Not a stall: the host receives zeros and learns of the error from the status block.
    fail("no reply pending");
    return len;
}

void Camera::set_fault(int kind, int32_t n, const std::string &text, Clock::time_point now) {
    switch (kind) {
    // Clears the armed faults, but a departure or return that is already scheduled still takes
    // place.
    case QVSIM_FAULT_NONE:
        stall_n_ = corrupt_hdr_n_ = corrupt_pay_n_ = drop_n_ = busy_n_ = wrong_last_n_ = fail_n_ = 0;
        silent_ = no_reenum_ = hold_bulk_ = false;
        unplug_at_frames_ = -1;
        power_loss_after_ = -1;
        break;
    case QVSIM_FAULT_POWER_LOSS: power_loss_after_ = n; break;
    case QVSIM_FAULT_STALL: stall_n_ = n; break;
    case QVSIM_FAULT_SILENT: silent_ = n != 0; break;
    case QVSIM_FAULT_CORRUPT_HEADER: corrupt_hdr_n_ = n; break;
    case QVSIM_FAULT_CORRUPT_PAYLOAD: corrupt_pay_n_ = n; break;
    case QVSIM_FAULT_DROP_SEGMENT: drop_n_ = n; break;
    case QVSIM_FAULT_BUSY: busy_n_ = n; break;
    case QVSIM_FAULT_WRONG_LAST: wrong_last_n_ = n; break;
    case QVSIM_FAULT_FAIL:
        fail_n_ = n;
        fail_text_ = text;
        break;
    case QVSIM_FAULT_UNPLUG:
        // 0 unplugs at the next tick() with no return planned. Otherwise the count starts from the
        // frames already sent: after 100 frames, 5 means at frame 105.
        if (n <= 0) {
            leave_at_ = now;
            return_at_ = Clock::time_point::max();
        } else {
            unplug_at_frames_ = static_cast<int64_t>(counters_.frames_sent) + n;
        }
        break;
    case QVSIM_FAULT_NO_REENUM: no_reenum_ = n != 0; break;
    case QVSIM_FAULT_HOLD_BULK: hold_bulk_ = n != 0; break;
    default: break;
    }
}

// Schedules the departure without waiting for a status read. With re-enumeration turned off the
// return time is max(), so tick() never brings the camera back.
void Camera::usb_reset(Clock::time_point now) {
    stop_stream();
    // The reply to the reset still goes out; then the camera drops off the
    // bus and enumerates again at a new address.
    leave_at_ = now + kLeaveDelay;
    return_at_ = no_reenum_ ? Clock::time_point::max() : now + kReenumDelay;
}

void Camera::unplug() {
    if (!present)
        return;
    present = false;
    // Marks devices and handles of this appearance as stale.
    ++gen;
    stop_stream();
    // An unfinished flash transfer does not survive leaving the bus.
    flash_.abandon();
    leave_on_status_ = false;
}

void Camera::flash_packet(const uint8_t *data, int len) {
    // The count drops once per packet: with 2, two packets are stored and the third loses power.
    // The counter then stands at -1, which switches the fault off.
    if (flash_.receiving() && power_loss_after_ >= 0 && power_loss_after_-- == 0) {
        // The power fails as the packet arrives: nothing of it is stored,
        // the camera drops off the bus and starts again.
        flash_.abandon();
        const auto now = Clock::now();
        leave_at_ = now;
        return_at_ = no_reenum_ ? Clock::time_point::max() : now + kReenumDelay;
        return;
    }
    // Needs at least one byte after the first six. The change is made in a copy because the
    // caller's data is const; for 14 bytes it hits byte 10.
    if (flash_.receiving() && corrupt_pay_n_ > 0 && len > 6) {
        --corrupt_pay_n_;
        std::vector<uint8_t> bad(data, data + len);
        bad[6 + static_cast<size_t>(len - 6) / 2] ^= 0x5A; // the packet's CRC fails
        flash_.packet(bad.data(), len);
        return;
    }
    flash_.packet(data, len);
}

// Parameters, registers and the log are kept over an absence; status and last command start again.
// Clearing both times cancels a return that was still pending after a manual replug.
void Camera::replug(uint8_t addr) {
    present = true;
    address = addr;
    status_ = kStatusDone;
    last_cmd_ = last_value_ = 0;
    ++counters_.enumerations;
    leave_at_ = return_at_ = Clock::time_point::max();
}

void Camera::tick(Clock::time_point now, uint8_t *next_address) {
    // Tested first, so a camera that has sent its last frame leaves in this same call.
    if (unplug_at_frames_ >= 0 && counters_.frames_sent >= static_cast<uint64_t>(unplug_at_frames_)) {
        unplug_at_frames_ = -1;
        leave_at_ = now;
        return_at_ = Clock::time_point::max();
    }
    // Leaving is handled before returning, so when both are due one call does both and the camera
    // gets a new generation and address.
    if (now >= leave_at_) {
        leave_at_ = Clock::time_point::max();
        unplug();
    }
    if (!present && now >= return_at_) {
        replug((*next_address)++);
        // Keeps addresses within 2 to 127, the same rule as in qvsim_replug().
        if (*next_address == 0 || *next_address > 127)
            *next_address = 2;
    }
}

// Gives max() when nothing is scheduled. An unplug set by frame count has no time and does not
// show up here.
Clock::time_point Camera::next_event() const { return std::min(leave_at_, return_at_); }

// Copies from the oldest record on and returns how many are held, even if `max` is smaller.
size_t Camera::cmd_log(qvsim_cmd_t *out, size_t max) const {
    if (out)
        for (size_t i = 0; i < max && i < log_.size(); ++i)
            out[i] = log_[i];
    return log_.size();
}

} // namespace qvsim
