// Driver set-up of the EPC and IMX families: init and uninit, loading
// calibration at open, the reaction to frequency changes, the parameter
// hooks, the filter switches and the lens parameters. Both families run
// this code; their facts (sizes, defaults, log names) come from `Facts`.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/device_open.h"
#include "core/params.h"
#include "devdata/calib_download.h"
#include "devdata/param_file.h"
#include "drivers/drivers.h"
#include "drivers/epc/epc.h"
#include "imgproc/filters.h"
#include "imgproc/lens.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace qv::epc {

// Builds, configures and tears down the per-device state of two sensor families. Init stores a
// State in drv->priv, and the other operations reach it from there, so they need a successful init
// first. The calibration load then mounts reference data and settles the modulation frequency;
// later frequency changes remount under `lock` and recompute the values that depend on the range.
// Filter switches change flags and arguments in the same State, and where the camera is involved
// they do so only after it has accepted the setting. One operations table serves both families,
// with the bound Facts deciding where they differ.
const Facts kEpc = {
    Kind::Epc, kWidth, kHeight, kPlaneBytes, kDefaultFreq, -2000, LensFamily::Epc,
    {"epc_init", "epc_frame_get_info", "epc_frame_decode", "epc_frame_raw_proc",
     "epc_lens_param_get", "epc_on_update_intg_time", "epc_event_freq_change", "epc_calib_save",
     "epc_filter_enable", "epc_filter_disable", "epc_calc_mount_calib", "epc_calc_unmount_clib"}};

// Initialised by position, so the values must follow the member order of Facts and LogNames. A
// plane record here takes 20 + 640 * 480 * 2 = 614420 bytes.
const Facts kImx = {
    Kind::Imx, 640, 480, kPlaneHdr + 640 * 480 * 2, 20000000, 0, LensFamily::Imx,
    {"imx_init", "imx_frame_get_info", "imx_frame_decode", "imx_frame_raw_proc",
     "imx_lens_param_get", "imx_on_update_intg_time", "imx_event_freq_change", "imx_calib_save",
     "imx_filter_enable", "imx_filter_disable", "imx_calc_mount_calib", "imx_calc_unmount_clib"}};

namespace {

using bytes::get_f32;
using bytes::get_le32;
using bytes::put_le16;
using bytes::put_le32;

constexpr uint8_t kRegTarget = 1;

bool reg_write1(qvoro_dev_t *dev, uint32_t reg, uint32_t v) {
    return qv::dev::reg_write(dev, kRegTarget, reg, &v, 1);
}

// The start-up register sequence of the sensor board.
bool startup_registers(qvoro_dev_t *dev) {
    const uint32_t zeros[3] = {0, 0, 0};
    // The && chain stops at the first failed write, so later registers are not touched after an
    // error.
    bool ok = reg_write1(dev, 0x8B, 2) && qv::dev::reg_write(dev, kRegTarget, 0x71, zeros, 3) &&
              reg_write1(dev, 0xAE, 4);
    // Read-modify-write: bits 4 and 5 are set and the others kept, so 0x05 becomes 0x35. Once `ok`
    // is false the remaining registers are skipped.
    for (uint32_t reg : {0x22u, 0x25u, 0x28u, 0x2Bu}) {
        uint32_t v = 0;
        ok = ok && qv::dev::reg_read(dev, kRegTarget, reg, &v, 1) && reg_write1(dev, reg, v | 0x30);
    }
    if (!ok)
        QV_LOGE("_epc_reg_rw", QVORO_FAIL_IO, "[%s] reg write fail!\n");
    return ok;
}

// Replaces the family's lens record with "lens_param.txt" under the prefix.
void load_lens_file(const char *prefix, LensFamily family) {
    constexpr const char *kName = "_qv_update_len_param";
    // The name is appended without a separator, so the prefix has to end in one. A null prefix
    // gives a path relative to the working directory.
    const std::string path = std::string(prefix ? prefix : "") + "lens_param.txt";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        QV_LOGN(kName, QV_LOG_DBG, "[%s] %s Open failed, use default param\n", path.c_str());
        return;
    }
    // Starting from the family's current record means that a short file replaces only the leading
    // values; six tokens set the four head values and dcoeff[0] and dcoeff[1].
    qvoro_lens_param_t lens = lens_default(family);
    double *head[4] = {&lens.cx, &lens.cy, &lens.fx, &lens.fy};
    static const char *const kHeadFmt[4] = {"[%s] Cx:%3.5f\n", "[%s] Cy:%3.5f\n",
                                            "[%s] Fx:%3.5f\n", "[%s] Fy:%3.5f\n"};
    // The width 127 in the fscanf format leaves room for the terminator; change both together.
    char tok[128];
    int count = 0;
    // Meaning goes by position alone: four head values, five distortion coefficients, width,
    // height. Further tokens are ignored but still counted, so they trigger the warning below.
    while (fscanf(f, "%127s", tok) == 1) {
        if (count < 4) {
            *head[count] = strtod(tok, nullptr);
            QV_LOGN(kName, QV_LOG_DBG, kHeadFmt[count], *head[count]);
        } else if (count < 9) {
            lens.dcoeff[count - 4] = strtod(tok, nullptr);
            QV_LOGN(kName, QV_LOG_DBG, "[%s] dcoeff[%d]:%3.5f\n", count - 4, lens.dcoeff[count - 4]);
        } else if (count == 9) {
            lens.img_w = int32_t(strtol(tok, nullptr, 10));
            QV_LOGN(kName, QV_LOG_DBG, "[%s] img_w = %d\n", lens.img_w);
        } else if (count == 10) {
            lens.img_h = int32_t(strtol(tok, nullptr, 10));
            QV_LOGN(kName, QV_LOG_DBG, "[%s] img_h = %d\n", lens.img_h);
        }
        ++count;
    }
    fclose(f);
    // The record belongs to the family, not to one device: set_up and epc_lens_param_get read it
    // back through lens_default.
    lens_default_set(family, lens);
    if (count != 11)
        QV_LOGN(kName, QV_LOG_WRN, "[%s] len param file %s load failed\n", "lens_param.txt");
}

// Splits `product` at the dashes and compares the second field: "AB-E3-01" matches "E3" and puts
// "AB" into `first`. Three non-empty fields are required, the first two of at most 16 characters.
// `first` needs 17 bytes and is filled even when the model differs.
bool is_model(const char *product, const char *model, char *first = nullptr) {
    char field[3][17] = {};
    if (sscanf(product, "%16[^-]-%16[^-]-%16[^-]", field[0], field[1], field[2]) != 3)
        return false;
    if (first)
        memcpy(first, field[0], 17);
    return strcmp(field[1], model) == 0;
}

bool get_param(qvoro_dev_t *dev, uint32_t id, qvoro_param_item_t *item) {
    *item = qvoro_param_item_t{id, 0, {}};
    return qv::dev::param_get(dev, item, 1);
}

// Values that follow the modulation frequency.
void derive_for_freq(State *st, uint32_t f) {
    // At 12 MHz this gives 12491 mm. Frequency 0 gives range 0, and the early return then keeps
    // the old phase values instead of dividing by zero.
    st->range_mm = f ? trunc_u32(kLightMmHz / float(f)) : 0;
    if (st->range_mm == 0)
        return;
    // Converts millimetres to phase units, 32768 to the full range: 295 mm at a range of 12491 mm
    // gives 773. The product is formed in 64 bits because a long box would overflow 32.
    st->box_len_ph = uint32_t(uint64_t(st->box_len_mm) * 32768 / st->range_mm);
    st->tcoef_cb_ph = st->tcoef_cb * 32768.0f / float(st->range_mm);
    st->tcoef_ib_ph = 32768.0f * st->tcoef_ib / float(st->range_mm);
}

// Swaps the mounted calibration for that of frequency f. The range-dependent values are not
// updated here; callers run derive_for_freq afterwards.
void remount(qvoro_drv_t *drv, uint32_t f) {
    State *st = state(drv);
    QV_LOGN(st->fam->names.event_freq_change, QV_LOG_DBG, "[%s] MOD_FREQ change: %d -> %d HZ\n",
            int(st->mod_freq), int(f));
    // Has to be set before the mount, which selects its data by mod_freq.
    st->mod_freq = f;
    // calc_unmount_calib and calc_mount_calib expect the caller to hold `lock`; one guard over
    // both keeps other lock holders from seeing the gap between them.
    std::lock_guard<std::mutex> g(st->lock);
    calc_unmount_calib(drv);
    calc_mount_calib(drv);
}

void take_sys_calib(qvoro_drv_t *drv) {
    State *st = state(drv);
    float gain = 0, offset = 0;
    // When the read fails or the camera marks the values invalid, the previous gain and offset
    // stay in force.
    if (read_sys_calib(drv->dev, &gain, &offset)) {
        st->sys_gain = gain;
        st->sys_offset = offset;
    }
}

void epc_uninit(qvoro_drv_t *drv) {
    // A null state means that init never got as far as creating one, or that uninit has already
    // run; either way there is nothing to free.
    State *st = state(drv);
    if (!st)
        return;
    qv::img::bpf2d_iir_uninit(&st->bpf);
    qv::lens::uninit_map(&st->lens_map);
    {
        // The inner scope matters: the mutex is a member of State, so the guard must release it
        // before `delete st`.
        std::lock_guard<std::mutex> g(st->lock);
        st->raw_buf = {};
        st->raw_div_en = false;
        calc_unmount_calib(drv);
    }
    delete st;
    drv->priv = nullptr;
}

// The IMX defaults where they differ from the EPC ones.
void imx_defaults(State *st) {
    // Switches not named here, such as temp_mon_en, keep the defaults from State.
    st->minamp_en = st->spatial_en = st->offset_en = st->flypix_en = false;
    st->minamp_mask_en = st->sys_calib_en = st->raw_div_en = false;
    st->minamp_thr = 0;
}

// The rest of init, once the state exists.
void set_up(qvoro_drv_t *drv, qvoro_dev_t *dev) {
    State *st = state(drv);
    const Facts &fam = *st->fam;
    // Must come before lens_default is read, or the undistortion map would be built from the old
    // record. The device's own prefix takes precedence over the global one.
    load_lens_file(dev->prefix ? dev->prefix : path_prefix(), fam.lens);
    const qvoro_lens_param_t lens = lens_default(fam.lens);
    qv::lens::init_map(&st->lens_map, &lens);
    // Frames of the map's size are undistorted (see `undistort` in frame_decode.cpp).
    if (st->lens_map.size > 0)
        qv::lens::new_camera(lens, &st->undistorted_lens);
    // Calib::plane computes its offsets from plane_bytes, so the family's size has to be in place
    // before anything is mounted; Calib itself starts with the EPC size.
    st->calib.plane_bytes = fam.plane_bytes;
    st->calib.offset_mm = fam.default_offset;
    if (fam.kind == Kind::Imx)
        imx_defaults(st);
    char first[17] = {};
    if (fam.kind == Kind::Epc && is_model(dev->product, "E3", first)) {
        st->bfps_en = true;
        QV_LOGN(fam.names.init, QV_LOG_DBG, "[%s] bfps enabled for model: %s-%s\n", first, "E3");
    }
    try {
        st->raw_buf.assign(fam.pixels(), 0);
    } catch (const std::bad_alloc &) {
        qv::mem::out_of_memory(fam.names.init);
    }
    // The IMX chain has no edge-preserving step, so no state for it.
    if (fam.kind == Kind::Epc && !qv::img::bpf2d_iir_init(&st->bpf, kWidth, kHeight, 0.02f, 0.1f, 0, 4096))
        QV_LOGE(fam.names.init, QVORO_FAIL_NOMEM, "[%s] qv_bpf2d_iir_init failed\n");
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // Sets the camera clock: eight value bytes, two little-endian 32-bit words, the seconds first
    // and the microsecond part second.
    qvoro_param_item_t t{QVORO_PARAM_SYS_TIME, 8, {}};
    put_le32(t.value, uint32_t(usec / 1000000));
    put_le32(t.value + 4, uint32_t(usec % 1000000 + 100));
    qv::dev::param_set(dev, &t, 1);
}

bool init_family(qvoro_drv_t *drv, qvoro_dev_t *dev, const Facts &fam) {
    drv->dev = dev;
    // Runs before the State exists, so a failed register sequence can return without anything to
    // release. IMX devices skip it.
    if (fam.kind == Kind::Epc && !startup_registers(dev))
        return false;
    // Ownership passes to drv->priv; epc_uninit deletes it.
    drv->priv = qv::mem::make<State>(fam.names.init).release();
    // State starts out with the EPC facts, so the family must be bound before set_up reads sizes
    // and defaults from it.
    state(drv)->fam = &fam;
    try {
        set_up(drv, dev);
    } catch (...) { // out of memory: the device open fails, nothing kept
        epc_uninit(drv);
        throw;
    }
    return true;
}

bool epc_init(qvoro_drv_t *drv, qvoro_dev_t *dev) { return init_family(drv, dev, kEpc); }
bool imx_init(qvoro_drv_t *drv, qvoro_dev_t *dev) { return init_family(drv, dev, kImx); }

// Loads the calibration at device open (see calib_save in qvoro.h).
int32_t epc_calib_save(qvoro_drv_t *drv, int32_t /*unused_a*/, int32_t /*unused_b*/,
                       int32_t /*when*/) {
    State *st = state(drv);
    const char *name = st->fam->names.calib_save;
    const uint32_t fallback_freq = st->fam->default_freq;
    qvoro_dev_t *dev = drv->dev;
    // A name cut to the buffer could be another file: without the whole name
    // there is no calibration, and the driver runs on the defaults.
    if (!qv::dev::param_file_path_whole(dev, st->param_name, sizeof st->param_name, name) ||
        !st->param_name[0]) {
        // mod_freq is 0 after init, so the first open also remounts here, for the family's default
        // frequency. The derived values are refreshed in either case, and -1 reports the missing
        // name.
        QV_LOGN(name, QV_LOG_ERR, "[%s] cannot get param name!\n");
        st->param_name[0] = '\0';
        st->param_local_ok = false;
        if (st->mod_freq != fallback_freq)
            remount(drv, fallback_freq);
        derive_for_freq(st, fallback_freq);
        return -1;
    }
    QV_LOGN(name, QV_LOG_DBG, "[%s] param_name:%s\n", st->param_name);
    qvoro_param_t file;
    st->param_local_ok = qv::param::open_file(&file, st->param_name) == 1;
    // The camera's calibration time stamp, when it could be read.
    bool dev_ts_known = false;
    uint32_t dev_ts = 0;
    if (st->param_local_ok) {
        // Even a local file that opens is compared with the camera first. If the camera's record
        // cannot be read, the file is set aside for a download attempt and may still be accepted
        // after it.
        qvoro_param_item_t info;
        if (!get_param(dev, QVORO_PARAM_INFO_CALIB, &info)) {
            QV_LOGE(name, QVORO_FAIL_IO, "[%s]  get PARAM_INFO_CALIB failed!\n");
            st->param_local_ok = false;
        } else {
            if (info.value[0] == 0)
                QV_LOGN(name, QV_LOG_DBG, "[%s]  No valid calib data on dev, use local cache!\n");
            // The camera's stamp sits at bytes 6 to 9 of the value, the file's at bytes 1 to 4 of
            // its header. Only a strictly newer camera stamp makes the file outdated; equal stamps
            // keep it.
            dev_ts = get_le32(info.value + 6);
            dev_ts_known = true;
            const uint32_t local_ts = get_le32(file.header + 1);
            if (dev_ts > local_ts) {
                QV_LOGN(name, QV_LOG_DBG, "[%s] local param (ts=%u) is not up-to-date (dev ts=%u)\n",
                        local_ts, dev_ts);
                st->param_local_ok = false;
            }
        }
        qv::param::close(&file);
    }
    uint32_t f = fallback_freq;
    if (!st->param_local_ok) {
        QV_LOGN(name, QV_LOG_DBG, "[%s] Try to load calib data from device\n");
        // Whatever the result, the file is opened again under the same name below, so acceptance
        // rests on that check and not on `loaded` alone.
        const bool loaded = qv::calib::load_from_dev(dev);
        if (loaded)
            QV_LOGN(name, QV_LOG_TRC, "[%s] Load calibration data from device OK\n");
        else
            QV_LOGN(name, QV_LOG_TRC, "[%s] Load calibration data from device failed\n");
        // After a failed download the local file is still used when it
        // verifies and is not older than the camera's calibration (or the
        // camera's time stamp could not be read): never a file just judged
        // out of date.
        st->param_local_ok = qv::param::open_file(&file, st->param_name) == 1;
        if (st->param_local_ok) {
            if (!loaded && dev_ts_known && dev_ts > get_le32(file.header + 1))
                st->param_local_ok = false;
            qv::param::close(&file);
        }
    }
    if (st->param_local_ok) {
        // Zero serves as a marker: if it is still there after the mount, no frequency came out of
        // the calibration and f stays at the default.
        st->mod_freq = 0;
        {
            std::lock_guard<std::mutex> g(st->lock);
            calc_mount_calib(drv);
        }
        if (st->mod_freq != 0) {
            f = st->mod_freq;
            st->pix_calib_en = true;
        }
        // The camera is switched to the calibration's frequency only if its current one could be
        // read and differs, which saves a needless write.
        qvoro_param_item_t freq;
        if (get_param(dev, QVORO_PARAM_MOD_FREQ, &freq) && get_le32(freq.value) != f)
            qv::dev::param_set_u32(dev, QVORO_PARAM_MOD_FREQ, 4, f);
    }
    // After a successful mount the two are equal and nothing is done again. Otherwise mod_freq is
    // still 0 or an older value, and the default frequency is mounted.
    if (f != st->mod_freq)
        remount(drv, f);
    derive_for_freq(st, f);
    return 0;
}

void epc_event_freq_change(qvoro_drv_t *drv, uint32_t f, int32_t) {
    State *st = state(drv);
    // An unchanged frequency skips the costly remount, but the derived values and the system
    // calibration are refreshed all the same.
    if (f != st->mod_freq)
        remount(drv, f);
    derive_for_freq(st, f);
    take_sys_calib(drv);
}

void epc_on_update_intg_time(qvoro_drv_t *drv, uint16_t value, int32_t which) {
    State *st = state(drv);
    // Only time 1 decides about HDR, any non-zero value turning it on; other indices are just
    // logged.
    if (which == 1)
        st->hdr_en = value != 0;
    QV_LOGN(st->fam->names.on_update_intg_time, QV_LOG_DBG, "[%s] intg%d: %d, hdr_en=%d\n", int(which),
            int(value), int(st->hdr_en));
}

void epc_on_update_mode(qvoro_drv_t *drv, uint32_t mode) {
    State *st = state(drv);
    // Camera mode 1 is sport mode 0 and camera mode 4 is sport mode 1, matching the first two
    // entries of kModeValue; any other mode turns sport off.
    st->sport_en = mode == 1 || mode == 4;
    st->sport_mode = mode == 4 ? 1 : 0;
    take_sys_calib(drv);
}

// A divisor of 0 becomes 1, as in epc_filter_enable, so raw_div is never zero.
void epc_on_update_raw_div(qvoro_drv_t *drv, uint16_t div) { state(drv)->raw_div = div ? div : 1; }

// Copies sizeof(T) bytes from the caller's argument, so the caller must supply that many for the
// filter in question. memcpy makes no demand on the pointer's alignment; a null argument returns
// false and leaves `out` alone.
template <typename T> bool arg_of(void *arg, T *out) {
    if (!arg)
        return false;
    memcpy(out, arg, sizeof *out);
    return true;
}

// Switches whose enable takes a 16-bit argument into a field of its own.
struct ArgSwitch {
    uint32_t id;
    bool State::*flag;
    uint16_t State::*arg;
};
// epc_filter_enable searches this table before its switch, so a case added there for one of these
// IDs would never be reached.
constexpr ArgSwitch kArgSwitches[] = {
    {FILTER_ID_MIN_AMP, &State::minamp_en, &State::minamp_thr},
    {FILTER_ID_AUTO_INTG, &State::auto_intg_en, &State::auto_intg_thr},
    {FILTER_ID_DCS_CHECK, &State::dcs_check_en, &State::dcs_check_arg},
    {FILTER_ID_TEMP_MONITOR, &State::temp_mon_en, &State::temp_mon_arg},
};

// Switches whose disable clears their flag and nothing else.
struct FlagSwitch {
    uint32_t id;
    bool State::*flag;
};
// Disabling through this table keeps the stored argument. Minimum amplitude and automatic
// integration are absent because their disable also resets other state.
constexpr FlagSwitch kFlagSwitches[] = {
    {FILTER_ID_UNDISTORT, &State::undistort_en}, {FILTER_ID_DCS_CHECK, &State::dcs_check_en},
    {FILTER_ID_TEMP_MONITOR, &State::temp_mon_en}, {FILTER_ID_OFFSET, &State::offset_en},
    {FILTER_ID_SYS_CALIB, &State::sys_calib_en},   {FILTER_ID_RAW_DIV, &State::raw_div_en},
};

bool epc_filter_enable(qvoro_drv_t *drv, uint32_t id, void *arg) {
    State *st = state(drv);
    const char *name = st->fam->names.filter_enable;
    // The IMX test below compares by order, so the IDs that IMX lacks must stay at the end of the
    // numbering; a new ID above them is refused for IMX as well.
    const bool imx = st->fam->kind == Kind::Imx;
    // IMX cameras have no sport mode, system calibration or raw divisor.
    if (imx && id >= FILTER_ID_SPORT_MODE)
        return false;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    for (const ArgSwitch &sw : kArgSwitches) {
        if (sw.id != id)
            continue;
        // Checked before anything is written, so a missing argument leaves both the switch and its
        // old value as they were.
        if (!arg_of(arg, &u16))
            return false;
        st->*sw.flag = true;
        st->*sw.arg = u16;
        return true;
    }
    switch (id) {
    case FILTER_ID_UNDISTORT:
        st->undistort_en = true;
        return true;
    case FILTER_ID_SPATIAL:
        if (!arg_of(arg, &u8))
            return false;
        st->spatial_en = true;
        st->spatial_level = u8;
        return true;
    case FILTER_ID_RAW_DIV: {
        if (!arg_of(arg, &u16))
            return false;
        // raw_buf is guarded by `lock`. It is allocated again here if it is empty, and the switch
        // goes on only once the buffer exists.
        std::lock_guard<std::mutex> g(st->lock);
        if (st->raw_buf.empty()) {
            try {
                st->raw_buf.assign(st->fam->pixels(), 0);
            } catch (const std::bad_alloc &) {
                QV_LOGE(name, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
                return false;
            }
        }
        st->raw_div_en = true;
        st->raw_div = u16 ? u16 : 1;
        return true;
    }
    case FILTER_ID_PIXEL_CALIB: {
        st->pix_calib_en = true;
        bool match;
        {
            // Held just for the comparison, since a remount may replace the calibration record at
            // the same time.
            std::lock_guard<std::mutex> g(st->lock);
            match = st->calib.mounted() && st->calib.drv.freq == st->mod_freq;
        }
        // Pixel calibration needs data mounted for exactly the current frequency, and on EPC it is
        // also refused while a sport mode other than 0 is active.
        if (!match || (!imx && st->sport_en && st->sport_mode != 0))
            return false;
        QV_LOGN(name, QV_LOG_DBG, "[%s] pix calib enabled\n");
        return true;
    }
    case FILTER_ID_HDR: {
        // Two 16-bit times: the normal integration time, then the HDR one. They go to the camera
        // in one request, and hdr_en follows only on success.
        uint16_t t[2];
        if (!arg_of(arg, &t))
            return false;
        qvoro_param_item_t items[2] = {{QVORO_PARAM_INTG_TIME, 2, {}},
                                       {QVORO_PARAM_HDR_INTG_TIME, 2, {}}};
        put_le16(items[0].value, t[0]);
        put_le16(items[1].value, t[1]);
        if (!qv::dev::param_set(drv->dev, items, 2)) {
            QV_LOGE(name, QVORO_FAIL_IO, "[%s] enable HDR failed\n");
            return false;
        }
        st->hdr_en = true;
        return true;
    }
    case FILTER_ID_OFFSET: {
        int32_t off = 0;
        if (!arg_of(arg, &off))
            return false;
        if (off != st->offset_mm)
            QV_LOGN(name, QV_LOG_DBG, "[%s] offset_mm: %d -> %d\n", int(st->offset_mm), int(off));
        st->offset_mm = off;
        st->offset_en = true;
        return true;
    }
    case FILTER_ID_SPORT_MODE: {
        if (!arg_of(arg, &u8))
            return false;
        QV_LOGN(name, QV_LOG_DBG, "[%s] Enable sport mode: %d\n", int(u8));
        // Indexed by sport mode: 0, 1, 2 are sent as 1, 4, 2. The range check has to stay ahead of
        // the lookup.
        static const uint32_t kModeValue[3] = {1, 4, 2};
        if (u8 > 2) {
            QV_LOGN(name, QV_LOG_DBG, "[%s] wrong SPORT MODE: %d\n", int(u8));
            return false;
        }
        if (!qv::dev::param_set_u32(drv->dev, QVORO_PARAM_MODE, 4, kModeValue[u8])) {
            QV_LOGE(name, QVORO_FAIL_IO, u8 == 0 ? "[%s] enable SPORT MODE 0 failed\n"
                                               : "[%s] enable SPORT MODE 1 failed\n");
            return false;
        }
        st->sport_en = true;
        st->sport_mode = u8;
        return true;
    }
    case FILTER_ID_SYS_CALIB: {
        QV_LOGN(name, QV_LOG_DBG, "[%s] Enable sys calib\n");
        // Read into locals, so a failed read leaves the switch, gain and offset in State
        // unchanged.
        float gain = 0, offset = 0;
        if (!read_sys_calib(drv->dev, &gain, &offset)) {
            QV_LOGN(name, QV_LOG_DBG, "[%s] Sys calib param not valid\n");
            return false;
        }
        st->sys_calib_en = true;
        st->sys_gain = gain;
        st->sys_offset = offset;
        return true;
    }
    default:
        return false;
    }
}

bool epc_filter_disable(qvoro_drv_t *drv, uint32_t id) {
    State *st = state(drv);
    const char *name = st->fam->names.filter_disable;
    // Sport mode is never enabled on IMX, so disabling it succeeds without a write to the camera.
    if (id == FILTER_ID_SPORT_MODE && st->fam->kind == Kind::Imx)
        return true;
    for (const FlagSwitch &sw : kFlagSwitches) {
        if (sw.id == id) {
            st->*sw.flag = false;
            return true;
        }
    }
    switch (id) {
    case FILTER_ID_PIXEL_CALIB:
        st->pix_calib_en = false;
        QV_LOGN(name, QV_LOG_DBG, "[%s] pix calib disabled\n");
        return true;
    // The level is cleared too; enabling the filter again has to bring its own level.
    case FILTER_ID_SPATIAL:
        st->spatial_en = false;
        st->spatial_level = 0;
        return true;
    case FILTER_ID_MIN_AMP: {
        std::lock_guard<std::mutex> g(st->decode_lock); // a decode may be using the mask
        st->minamp_en = false;
        st->minamp_mask = {};
        return true;
    }
    case FILTER_ID_AUTO_INTG:
        st->auto_intg_en = false;
        st->auto_intg_thr = 0;
        return true;
    case FILTER_ID_HDR:
        // An HDR time of 0 is what turns HDR off on the camera. If the write fails, hdr_en stays
        // on so that the state still matches the camera.
        if (!qv::dev::param_set_u32(drv->dev, QVORO_PARAM_HDR_INTG_TIME, 2, 0)) {
            QV_LOGE(name, QVORO_FAIL_IO, "[%s] disable HDR failed\n");
            return false;
        }
        st->hdr_en = false;
        return true;
    case FILTER_ID_SPORT_MODE:
        // Mode 2 is one that epc_on_update_mode takes as sport off. sport_mode keeps its value,
        // which pixel calibration ignores while sport_en is false.
        if (!qv::dev::param_set_u32(drv->dev, QVORO_PARAM_MODE, 4, 2)) {
            QV_LOGE(name, QVORO_FAIL_IO, "[%s] disable sport mode failed\n");
            return false;
        }
        QV_LOGN(name, QV_LOG_DBG, "[%s] Disable sport mode\n");
        st->sport_en = false;
        return true;
    default:
        // Unknown IDs count as already disabled, whereas epc_filter_enable returns false for them.
        return true;
    }
}

// Images of the size the driver undistorts are, with undistortion on, seen
// through the undistortion's new camera, not the lens itself.
bool epc_lens_param_get(qvoro_drv_t *drv, qvoro_lens_param_t *lens, int32_t w, int32_t h) {
    const State *st = drv ? state(drv) : nullptr;
    // The size must match exactly. Other sizes, or undistortion switched off, fall through to the
    // family's record scaled to w x h.
    if (lens && st && st->undistort_en && st->undistorted_lens.img_w == w &&
        st->undistorted_lens.img_h == h) {
        *lens = st->undistorted_lens;
        return true;
    }
    if (!st)
        return false;
    return lens_param_scale(lens_default(st->fam->lens), lens, w, h, st->fam->names.lens_param_get);
}

// Reserved slots: never called by the library (see qvoro.h).
int32_t epc_reserved1(qvoro_drv_t *) { return 0; }
int32_t epc_reserved2(qvoro_drv_t *, int32_t, int32_t) { return 0; }
int32_t epc_reserved3(qvoro_drv_t *) { return 1; }

} // namespace

// Byte 16 is the valid mark, with the offset as a float at byte 4 and the gain at byte 8. On false
// neither output is written.
bool read_sys_calib(qvoro_dev_t *dev, float *gain, float *offset) {
    qvoro_param_item_t item;
    if (!get_param(dev, QVORO_PARAM_SYS_CALIB, &item) || item.value[16] == 0)
        return false;
    *offset = get_f32(item.value + 4);
    *gain = get_f32(item.value + 8);
    return true;
}

namespace {

// Designated initialisers must keep the order in which qvoro_drv_ops_t declares its members, or
// this does not compile.
constexpr qvoro_drv_ops_t kOps = {
    .init = epc_init,
    .uninit = epc_uninit,
    .frame_get_info = frame_get_info,
    .frame_decode = frame_decode,
    .need_data = need_data,
    .frame_raw_proc = frame_raw_proc,
    .lens_param_get = epc_lens_param_get,
    .reserved1 = epc_reserved1,
    .on_update_intg_time = epc_on_update_intg_time,
    .on_update_mode = epc_on_update_mode,
    .event_freq_change = epc_event_freq_change,
    .on_update_raw_div = epc_on_update_raw_div,
    .reserved2 = epc_reserved2,
    .calib_save = epc_calib_save,
    .reserved3 = epc_reserved3,
    .filter_enable = epc_filter_enable,
    .filter_disable = epc_filter_disable,
};

// The IMX operations are the EPC ones; init binds the IMX facts.
constexpr qvoro_drv_ops_t imx_ops() {
    // Works on a copy, so kOps keeps epc_init. The shared functions tell the families apart at run
    // time through State::fam.
    qvoro_drv_ops_t ops = kOps;
    ops.init = imx_init;
    return ops;
}

} // namespace

const qvoro_drv_ops_t drv_ops = kOps;
const qvoro_drv_ops_t imx_drv_ops = imx_ops();

} // namespace qv::epc
