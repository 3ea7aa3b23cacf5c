// Mounting the DRNU reference planes of the current modulation frequency:
// block selection, temperature repair, scale normalisation, the one-pixel
// repair of older files and the per-pixel line fits behind the derived
// step and offset.
#include "base/alloc.h"
#include "base/log.h"
#include "devdata/param_file.h"
#include "drivers/epc/epc.h"
#include "imgproc/fit.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace qv::epc {

namespace {

using namespace qv::param;

// Loads the reference planes for the current modulation frequency and derives from them the step
// and offset kept in the shared calibration state. load_block copies one block from the file;
// calc_mount_calib then repairs its header fields, checks the sizes, rewrites the samples in place
// and fits a line per pixel. The order matters: sizes are checked before any plane is touched, and
// samples are normalised before they are averaged or fitted. When the data cannot be used,
// fallback empties the block and installs the default scale and offset.
constexpr const char *kLoadName = "_cal_load_calib_data";
constexpr uint8_t kRepairBelowVersion = 150;
// Samples are brought to 32768 counts per unambiguous range, the unit that the distance formulas
// below divide by. A header with scale 0 is taken as 30000.
constexpr uint32_t kFullScale = 32768, kDefaultScale = 30000;

// Decodes field by field from fixed little-endian offsets, so struct padding plays no part. Bytes
// 4 to 7, 12 to 15 and 21 to 24 are not read. The plane count is a signed byte: a stored 200
// becomes -56 and is later rejected as below 2.
DrvHdr parse_drv(const uint8_t *d) {
    DrvHdr h;
    h.freq = get_le32(d);
    h.box_len = bytes::get_f32(d + 8);
    h.temp_cb = static_cast<int16_t>(get_le16(d + 16));
    h.temp_ib = static_cast<int16_t>(get_le16(d + 18));
    h.num_dist = static_cast<int8_t>(d[20]);
    h.img_w = get_le32(d + 25);
    h.img_h = get_le32(d + 29);
    h.scale = get_le32(d + 33);
    return h;
}

// Closes the file on each of load_block's many return paths.
struct File {
    FILE *f;
    ~File() {
        if (f)
            fclose(f);
    }
};

// Bytes left in the file from the current position.
uint64_t remaining(FILE *f) {
    const long here = ftell(f);
    if (here < 0 || fseek(f, 0, SEEK_END) != 0)
        return 0;
    const long end = ftell(f);
    fseek(f, here, SEEK_SET);
    return end > here ? uint64_t(end - here) : 0;
}

// Already is kept apart from Loaded because the mounted samples have been rescaled and shifted in
// place; processing them again would corrupt them.
enum class Load { Failed, Already, Loaded };

// The block for mod_freq (or the first DRNU block when it is 0) into
// calib.drv and calib.payload; `ver` receives the file's version.
Load load_block(State *st, uint8_t *ver_out) {
    Calib &c = st->calib;
    if (c.mounted()) {
        if (c.drv.freq == st->mod_freq) {
            QV_LOGN(kLoadName, QV_LOG_TRC, "[%s] Calib data already loaded: freq=%u\n", c.drv.freq);
            return Load::Already;
        }
        // A block of another frequency is dropped before the file is opened, so a failed load
        // cannot leave old planes behind.
        c.payload = {};
    }
    c.drv = DrvHdr{};
    File file{fopen(st->param_name, "rb")};
    if (!file.f) {
        QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] open calib bin failed: %s\n", st->param_name);
        return Load::Failed;
    }
    uint8_t hdr[kHdrSize];
    if (fread(hdr, 1, sizeof hdr, file.f) != sizeof hdr) {
        QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] read par_qv_hdr failed: %s\n", st->param_name);
        return Load::Failed;
    }
    const uint8_t ver = hdr[kVersion];
    *ver_out = ver;
    // The block headers follow the file header directly, so the reads below walk the file in
    // sequence and every skipped block must be passed over by its exact payload length.
    const uint32_t count = get_le32(hdr + kBlkCount);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t drv[kDrvHdrSize];
        uint32_t plen = 0;
        if (ver < kNewLayoutVersion) {
            uint8_t old[kOldHdrSize];
            if (fread(old, 1, sizeof old, file.f) != sizeof old) {
                QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] read old_hdr failed: %s\n", st->param_name);
                return Load::Failed;
            }
            // In the old layout a block of another type fails the whole load; in the new layout it
            // is skipped.
            if (old[0] != kBlkDrnu) {
                QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] wrong blk param type: %d for (ver%d)\n",
                        int(old[0]), int(ver));
                return Load::Failed;
            }
            // The driver header starts after the type byte. The payload length at offset 22 falls
            // on its bytes 21 to 24, which parse_drv ignores.
            memcpy(drv, old + 1, sizeof drv);
            plen = get_le32(old + kOldPayloadLen);
        } else {
            uint8_t dev[kDevHdrSize];
            if (fread(dev, 1, sizeof dev, file.f) != sizeof dev) {
                QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] read par_dev_hdr failed: %s\n", st->param_name);
                return Load::Failed;
            }
            if (fread(drv, 1, sizeof drv, file.f) != sizeof drv) {
                QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] read par_drv_hdr failed: %s\n", st->param_name);
                return Load::Failed;
            }
            const uint32_t blen = get_le32(dev + 1);
            if (blen < kDrvHdrSize) {
                QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] parse calib file failed: %s\n", st->param_name);
                return Load::Failed;
            }
            // The stored length includes the driver header: 40037 means 40000 payload bytes. The
            // check above keeps this subtraction from wrapping.
            plen = blen - uint32_t(kDrvHdrSize);
            if (dev[0] != kBlkDrnu) {
                fseek(file.f, long(plen), SEEK_CUR);
                continue;
            }
        }
        const DrvHdr h = parse_drv(drv);
        // A modulation frequency of 0 matches any block, so the first DRNU block wins and the
        // mount adopts its frequency.
        if (h.freq != st->mod_freq && st->mod_freq != 0) {
            fseek(file.f, long(plen), SEEK_CUR);
            continue;
        }
        c.drv = h;
        // A length beyond the end of the file is a short read: checked
        // before allocating so a hostile length cannot exhaust memory.
        if (plen == 0 || plen > remaining(file.f)) {
            QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] read drnu.payload failed: %s\n", st->param_name);
            return Load::Failed;
        }
        try {
            // Rounds up to whole words: 5 bytes take 3 words, and the unread half of the last one
            // stays zero.
            c.payload.assign((size_t(plen) + 1) / 2, 0);
        } catch (const std::bad_alloc &) {
            qv::mem::out_of_memory(kLoadName);
        }
        if (fread(c.payload.data(), 1, plen, file.f) != plen) {
            QV_LOGE(kLoadName, QVORO_FAIL_DATA, "[%s] read drnu.payload failed: %s\n", st->param_name);
            c.payload = {};
            return Load::Failed;
        }
        if constexpr (std::endian::native != std::endian::little) {
            // The words were read as stored: little-endian.
            for (uint16_t &w : c.payload)
                w = bytes::get_le16(reinterpret_cast<const uint8_t *>(&w));
        }
        QV_LOGN(kLoadName, QV_LOG_DBG, "[%s] Calib data: freq=%u, ver=%d, ts=%d\n", c.drv.freq,
                int(ver), int(get_le32(hdr + kTimestamp)));
        return Load::Loaded;
    }
    // Reached when no block has the wanted frequency, or when the file has no blocks.
    return Load::Failed;
}

// The common exit for unusable data. It also clears a header that load_block may have filled
// before failing, and returns -1 so that callers can return it directly.
int32_t fallback(State *st) {
    Calib &c = st->calib;
    QV_LOGN(st->fam->names.unmount, QV_LOG_DBG, "[%s] Calib data unload [freq=%d]\n",
            int(c.drv.freq));
    c.payload = {};
    c.drv = DrvHdr{};
    c.scale_um = 1000;
    c.offset_mm = st->fam->default_offset;
    QV_LOGN(st->fam->names.mount, QV_LOG_DBG,
            "[%s] No calib data : freq=%d. Use default scale_um/offset_mm = %d/%d\n",
            int(st->mod_freq), 1000, int(c.offset_mm));
    return -1;
}

// The 64-bit sum cannot overflow for any 32-bit count. The mean is truncated (1, 2 and 4 give 2),
// and an empty plane gives 0.
uint16_t plane_mean(const uint16_t *s, uint32_t n) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += s[i];
    return n ? static_cast<uint16_t>(sum / n) : 0;
}

// Logs the scale and offset that the first and middle planes suggest.
void control_print(State *st) {
    Calib &c = st->calib;
    // The same positions as on a 320 x 240 sensor, whatever the family.
    const int32_t mid = c.num_dist / 2;
    const uint16_t *p0 = c.plane(0), *pm = c.plane(mid);
    uint64_t s0 = 0, sm = 0, n = 0;
    for (uint32_t i = 0; i < kPixels; ++i) {
        // The last column is left out of both means.
        if (i % kWidth == kWidth - 1)
            continue;
        s0 += p0[i];
        sm += pm[i];
        ++n;
    }
    const double m0 = double(s0 / n), mm = double(sm / n);
    const float r = kLightMmHz / float(st->mod_freq);
    const double b = 10.0 * double(c.box_len);
    // Converts mean counts to millimetres: a full scale of 32768 counts corresponds to the range
    // `r`.
    const double ph0 = m0 * r / kFullScale, phm = mm * r / kFullScale;
    const double d_mid = c.plane_dist_um(mid);
    const double scale = (std::trunc(d_mid / 1000 + b) - std::trunc(b)) / (phm - ph0);
    const double offset = std::trunc(b) - ph0 * scale;
    QV_LOGN(st->fam->names.mount, QV_LOG_TRC, "[%s] calib scale/offset = %.3f/%.3f\n", scale, offset);
}

} // namespace

// Converting an out-of-range double to an integer is undefined, so the value is clamped first:
// 12.9 gives 12, -3 gives 0, 5e9 gives the maximum. The negated comparison also sends NaN to 0.
uint32_t trunc_u32(double v) {
    if (!(v > 0))
        return 0;
    return v >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

// The signed counterpart: truncates toward zero, clamps at both ends and turns NaN into 0.
int32_t trunc_i32(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Words 0x86A0 and 0x0001 combine to 0x000186A0, that is 100000 µm. The plane offset is in bytes
// and is halved because the payload is held in 16-bit words.
int32_t Calib::plane_dist_um(int32_t k) const {
    // The plane header's first 32-bit value, as the two 16-bit words it was
    // loaded into, low word first.
    const uint16_t *w = payload.data() + size_t(k) * plane_bytes / 2;
    return static_cast<int32_t>(uint32_t(w[0]) | uint32_t(w[1]) << 16);
}

int32_t calc_mount_calib(qvoro_drv_t *drv) {
    State *st = state(drv);
    Calib &c = st->calib;
    const Facts &fam = *st->fam;
    const char *mount_name = fam.names.mount;
    const bool imx = fam.kind == Kind::Imx;
    QV_LOGN(mount_name, QV_LOG_TRC, "[%s] Mount\n");
    if (!st->param_local_ok)
        return fallback(st);
    uint8_t ver = 0;
    const Load got = load_block(st, &ver);
    if (got == Load::Failed)
        return fallback(st);
    // Step, offset and box values from the earlier mount are still in the state, so nothing is
    // recomputed.
    if (got == Load::Already)
        return 1;
    // Must precede the size check and the range formulas, which need a non-zero frequency.
    if (st->mod_freq == 0)
        st->mod_freq = c.drv.freq;

    DrvHdr &d = c.drv;
    // A value outside -200 to 900 is replaced by the other sensor's reading less 100: a temp_cb of
    // 350 gives 250.
    if (d.temp_ib < -200 || d.temp_ib > 900) {
        QV_LOGN(mount_name, QV_LOG_WRN, "[%s] wrong IB calib temp %d\n", int(d.temp_ib));
        d.temp_ib = static_cast<int16_t>(d.temp_cb - 100);
    }
    // A line needs two points. The test also removes negative counts before they are used as
    // sizes.
    if (d.num_dist < 2) {
        QV_LOGN(mount_name, QV_LOG_WRN, "[%s] wrong num_dist in calib data: %d\n", int(d.num_dist));
        return fallback(st);
    }
    // Zero dimensions and a zero scale mean "not given" and take defaults here, which also keeps
    // the later divisions by them valid.
    if (d.img_w == 0)
        d.img_w = fam.w;
    if (d.img_h == 0)
        d.img_h = fam.h;
    if (d.scale == 0)
        d.scale = kDefaultScale;
    // Planes hold the family's image whatever the header says, and the file
    // must hold every plane the header promises.
    const uint64_t area = uint64_t(d.img_w) * d.img_h;
    const uint64_t need = uint64_t(d.num_dist) * fam.plane_bytes;
    if (area > fam.pixels() || need > c.payload.size() * 2 || st->mod_freq == 0) {
        QV_LOGE(mount_name, QVORO_FAIL_DATA,
                "[%s] unusable calib block: %ux%u, %d planes in %zu bytes, freq=%u\n", d.img_w,
                d.img_h, int(d.num_dist), c.payload.size() * 2, st->mod_freq);
        return fallback(st);
    }
    const uint32_t n = static_cast<uint32_t>(area);
    const int32_t planes = d.num_dist;

    if (d.scale != kFullScale) {
        QV_LOGN(mount_name, QV_LOG_DBG, "[%s] scale %d -> %d\n", int(d.scale), int(kFullScale));
        for (int32_t k = 0; k < planes; ++k) {
            uint16_t *s = c.plane(k);
            // 15000 at scale 30000 becomes 16384. The product fits 32 bits even for the largest
            // sample, 65535 * 32768.
            for (uint32_t i = 0; i < n; ++i)
                s[i] = static_cast<uint16_t>(uint32_t(s[i]) * kFullScale / d.scale);
        }
    }
    if (ver < kRepairBelowVersion) {
        // Older calibration stations stored each row pair one sample early.
        QV_LOGN(mount_name, QV_LOG_DBG, "[%s] Fix 1 pix calib issue of ref images: ver=%u\n",
                unsigned(ver));
        // Two rows form one unit: at width 320 samples 0 to 638 move to 1 to 639, and sample 0
        // keeps its value, so the first two end up equal. The last sample of each pair of rows is
        // lost.
        const uint32_t blk = 2 * d.img_w;
        for (int32_t k = 0; k < planes; ++k) {
            uint16_t *s = c.plane(k);
            for (uint32_t start = 0; start < n; start += blk) {
                const uint32_t end = start + blk < fam.pixels() ? start + blk : fam.pixels();
                if (end - start < 2)
                    continue;
                // Source and destination overlap, so memcpy would not do.
                memmove(s + start + 1, s + start, (end - start - 1) * sizeof *s);
                s[start] = s[start + 1];
            }
        }
    }

    // The file gives the box length in centimetres: 30.0 becomes 300 mm.
    st->box_len_mm = trunc_u32(10.0f * d.box_len);
    st->range_mm = trunc_u32(kLightMmHz / float(st->mod_freq));
    // The box length as a phase, in counts of 32768 per range. At very high frequencies the range
    // can truncate to 0, hence the guard.
    st->box_len_ph = st->range_mm ? uint32_t(uint64_t(st->box_len_mm) * kFullScale / st->range_mm) : 0;
    c.box_len = d.box_len;
    c.cal_cb = d.temp_cb;
    c.cal_ib = d.temp_ib;
    c.num_dist = planes;
    // The spacing as recorded in plane 1's header. It is only logged as the original step; the fit
    // below replaces it.
    c.step_um = static_cast<uint32_t>(c.plane_dist_um(1));

    control_print(st);

    c.coef_cnt = static_cast<uint16_t>(planes < 5 ? planes : 5);
    QV_LOGN(mount_name, QV_LOG_DBG, "[%s] Re-calc DRNU step: orig step = %.3f\n",
            c.step_um / 1000.0);

    // Room for x and y together. The plane count comes from a signed byte, so it is at most 127
    // and needs at most 254 entries.
    uint16_t work[2 * 128];
    uint16_t *x = work, *y = work + planes;
    for (int32_t k = 0; k < planes; ++k)
        x[k] = static_cast<uint16_t>(k);
    double sum_k = 0, sum_b = 0;
    uint32_t good = 0;
    // Resolves the plane addresses once, because the loop below visits every plane again for each
    // pixel.
    std::vector<const uint16_t *> plane_ptr(static_cast<size_t>(planes), nullptr);
    for (int32_t k = 0; k < planes; ++k)
        plane_ptr[size_t(k)] = c.plane(k);
    for (uint32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < planes; ++k)
            y[k] = plane_ptr[size_t(k)][i];
        float slope = 0, icpt = 0, r2 = 0;
        qv::math::linear_lsr_u16(x, y, planes, &slope, &icpt, &r2);
        // A pixel counts only when its samples lie almost exactly on a line that is not flat.
        // Rejected pixels are left out of both sums but stay in the planes.
        if (r2 < 0.998f || slope == 0.0f) {
            if (imx)
                QV_LOGN(mount_name, QV_LOG_TRC, "[%s] calib pix @ %d is not good: r = %f\n", int(i),
                        double(r2));
            continue;
        }
        sum_k += slope;
        sum_b += icpt;
        ++good;
    }
    // Without a usable pixel the averages below would divide by zero.
    if (good == 0) {
        QV_LOGE(mount_name, QVORO_FAIL_DATA, "[%s] All pixel calib data is wrong!\n");
        return fallback(st);
    }
    // The average line: K counts per plane step and B counts at plane 0.
    const float K = float(sum_k / good), B = float(sum_b / good);
    if (good != n) {
        const uint32_t bad = n - good;
        if (imx)
            QV_LOGN(mount_name, QV_LOG_WRN, "[%s] Calib data of %u (%u %%) pixels are NG\n", bad,
                    unsigned(uint64_t(bad) * 100 / n));
        else
            QV_LOGN(mount_name, QV_LOG_DBG,
                    "[%s] Calib data of %u (%u %%) pixels are NG [LSR: %u NG pixels]\n", bad,
                    unsigned(uint64_t(bad) * 100 / n), n);
    }
    const float f = float(st->mod_freq);
    const float c_light = 149896220.0f;
    c.scale_um = 1000;
    // Converts counts to micrometres using half the speed of light in m/s. At 20 MHz the range is
    // about 7.495 m, so one count is about 0.2287 mm and K = 1000 gives a step near 228.7 mm.
    c.step_um = trunc_u32(K * 1000000.0f * c_light / f / 32768.0f);
    // The offset is what must be added to the measured distance at plane 0 to reach the true box
    // length. At 20 MHz with a 30 cm box and B = 1000, 300 - 228.7 truncates to 71 mm.
    c.offset_mm = trunc_i32(10.0f * c.box_len - 1000.0f * B * c_light / f / 32768.0f);
    // Taken from the normalised and shifted samples, over all pixels, including those the fit
    // rejected.
    c.mean_first = plane_mean(c.plane(0), n);
    c.mean_last = plane_mean(c.plane(planes - 1), n);
    if (imx)
        QV_LOGN(mount_name, QV_LOG_DBG,
                "[%s] Calib data loaded [freq=%d, %s]: box_len: %.1f cm, temp: cb=%d, ib=%d, step "
                "mm = %.3f, scale_um/offset_mm = %d/%d\n",
                int(d.freq), "DRNU_LUT", double(c.box_len), int(c.cal_cb), int(c.cal_ib),
                c.step_um / 1000.0, int(c.scale_um), int(c.offset_mm));
    else
        QV_LOGN(mount_name, QV_LOG_DBG,
                "[%s] Calib data loaded [freq=%d, %s (coef_cnt=%d)]: box_len: %.1f cm, temp: cb=%d, "
                "ib=%d, step mm = %.3f, scale_um/offset_mm = %d/%d\n",
                int(d.freq), "DRNU_LUT", int(c.coef_cnt), double(c.box_len), int(c.cal_cb),
                int(c.cal_ib), c.step_um / 1000.0, int(c.scale_um), int(c.offset_mm));
    return 1;
}

// Empties the planes and the block header but leaves scale, step and offset as they are; only
// fallback resets scale and offset to the defaults.
void calc_unmount_calib(qvoro_drv_t *drv) {
    Calib &c = state(drv)->calib;
    QV_LOGN(state(drv)->fam->names.unmount, QV_LOG_DBG, "[%s] Calib data unload [freq=%d]\n",
            int(c.drv.freq));
    c.payload = {};
    c.drv = DrvHdr{};
}

} // namespace qv::epc
