// Frame decoding of the EPC and IMX families: a raw frame to a distance or
// gray image. EPC kernels work in the sensor's row order and the decoder
// reorders after the HDR merge; IMX frames come in image order. The
// confidences of a distance decode stay in conf_buf, keyed by the frame's
// hash, so a gray request on the same frame needs no kernel.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/params.h"
#include "drivers/epc/decode_steps.h"
#include "drivers/epc/epc.h"
#include "drivers/epc/kernel_modes.h"
#include "drivers/epc/kernels.h"
#include "imgproc/conv.h"
#include "imgproc/filters.h"
#include "imgproc/lens.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace qv::epc {

namespace {

constexpr uint8_t kFmtCalibData = 0xAB;

// Process-wide: wall-clock second of the last failed sum check acted upon.
std::atomic<int64_t> g_dcs_fail_sec{0};

struct Frame {
    uint32_t w, h, n;
    uint32_t mode;
};

bool is_imx(const State *st) { return st->fam->kind == Kind::Imx; }

// The work buffers grow on first use; the callers report a failure.
template <typename T> void grow(std::vector<T> &v, uint32_t n) {
    if (!qv::mem::try_grow(v, n))
        throw std::bad_alloc();
}

// A failed sum check takes the frame out once per second and tells the
// camera; within that second failing frames are decoded as usual. IMX
// phase frames are not judged.
bool dcs_check_rejects(qvoro_drv_t *drv, const State *st, const uint8_t *raw, uint8_t fmt, uint32_t n) {
    if (fmt == 2 && dcs_sums_ok(raw, n, is_imx(st)))
        return false;
    if (fmt != 2 && is_imx(st))
        return false;
    qv_timeval_t now;
    qv::time_now(&now);
    int64_t last = g_dcs_fail_sec.load();
    do {
        if (int64_t(now.sec) - last < 1)
            return false;
    } while (!g_dcs_fail_sec.compare_exchange_weak(last, int64_t(now.sec)));
    qvoro_param_item_t item{QVORO_PARAM_ID17, 3, {}};
    item.value[0] = st->dcs_check_arg == 0 ? 1 : 0;
    bytes::put_le16(item.value + 1, st->dcs_check_arg);
    // A row bound to no device (decoding without a camera) has no one to tell.
    if (drv->dev)
        qv::dev::param_set(drv->dev, &item, 1);
    return true;
}

bool calib_applies(State *st) {
    // IMX cameras have no sport mode of their own to rule calibration out.
    if (!st->pix_calib_en || (!is_imx(st) && st->sport_en && st->sport_mode == 1))
        return false;
    std::lock_guard<std::mutex> g(st->lock);
    return st->calib.mounted() && st->calib.drv.freq == st->mod_freq;
}

// The family's distance kernel for the frame: distances into `img`,
// confidences into `conf`; false when it refused (nothing written).
bool distance_kernel(qvoro_drv_t *drv, State *st, uint16_t *img, uint32_t *conf, const uint8_t *raw,
                     const Frame &f) {
    const bool calib = calib_applies(st);
    if (!is_imx(st))
        return calib ? calc_dist_calib(drv, img, conf, raw, f.w, f.h, f.mode)
                     : calc_dist_nocalib(drv, img, conf, raw, f.w, f.h, f.mode);
    if (calib)
        return imx_calc_dist_calib(drv, img, conf, raw, f.w, f.h, f.mode);
    return f.mode == kMode4Dcs ? imx_calc_dist_calib_simple(drv, img, conf, raw, f.w, f.h, f.mode)
                               : imx_calc_dist_phase(drv, img, conf, raw, f.w, f.h, f.mode);
}

// The mask of the minimum-amplitude state, one byte per pixel, grown to the
// frame on first use; false (logged when `log`) when memory runs out.
bool minamp_mask_ready(State *st, uint32_t n, bool log) {
    if (st->minamp_mask.size() >= n)
        return true;
    try {
        st->minamp_mask.assign(n, 0);
        return true;
    } catch (const std::bad_alloc &) {
        // The camera's own code ends the process here; a library fails the
        // decode instead.
        if (log)
            QV_LOGE("_feature_minamp_filter", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        st->minamp_mask = {};
        return false;
    }
}

// Four-plane and sport frames without HDR go from the kernel straight into
// image rows, the minimum amplitude applied row by row: `post` for that,
// false when the frame takes the separate steps.
bool row_post(State *st, const Frame &f, kern::RowPost *post) {
    if (is_imx(st) || st->hdr_en || (f.mode != kMode4Dcs && f.mode != kModeSport))
        return false;
    *post = kern::RowPost{0, {}, nullptr, kRejected};
    if (!st->minamp_en)
        return true;
    if (st->minamp_mask_en && !minamp_mask_ready(st, f.n, false))
        return false; // the separate step tries again, and fails the decode
    post->amp = st->minamp_mask_en ? 2 : 1;
    post->band = amp_band(st->minamp_thr, st->minamp_mask_en ? st->minamp_hyst : 0);
    post->mask = st->minamp_mask.data();
    return true;
}

bool undistorts(const State *st, const Frame &f) {
    return st->undistort_en && st->lens_map.size > 0 && int32_t(f.w) == st->lens_map.width &&
           int32_t(f.h) == st->lens_map.height;
}

// Undistorts `cur` into `other` when the frame has the lens map's size and
// makes it current.
void undistort(State *st, const Frame &f, uint16_t *&cur, uint16_t *&other) {
    if (!undistorts(st, f))
        return;
    if (qv::lens::undistort_u16(&st->lens_map, other, int32_t(f.n), cur, int32_t(f.w),
                                int32_t(f.h), 0))
        std::swap(cur, other);
}

enum class Step { median3, median5, gauss3, bpf, flypix, hole };

// The spatial chain's steps, in order; returns their count.
int chain_steps(const State *st, Step out[5], uint32_t *flypix_thr) {
    int n = 0;
    *flypix_thr = st->flypix_thr;
    if (is_imx(st) && !st->sport_en) {
        out[n++] = Step::median5;
        out[n++] = Step::gauss3;
        if (st->flypix_en)
            out[n++] = Step::flypix;
    } else {
        out[n++] = Step::median3;
        if (!(st->sport_en && st->sport_mode != 0)) {
            // The IMX driver keeps no edge-preserving filter state: the step
            // is left out.
            if (!is_imx(st))
                out[n++] = Step::bpf;
            if (st->flypix_en) {
                out[n++] = Step::flypix;
                if (st->sport_en)
                    *flypix_thr = 2 * st->flypix_thr;
            }
        }
    }
    out[n++] = Step::hole;
    return n;
}

// The distance window follows the chain, whose last step is the hole fill:
// the fill applies it as it writes. False when the window is still to run
// (the fill refused the image).
bool spatial_chain(State *st, const Frame &f, uint16_t *&cur, uint16_t *&other) {
    bool windowed = false;
    const int w = int(f.w), h = int(f.h);
    Step steps[5];
    uint32_t thr = 0;
    const int n = chain_steps(st, steps, &thr);
    for (int i = 0; i < n; ++i) {
        switch (steps[i]) {
        case Step::median3:
            qv::img::median2d_u16(other, cur, w, h, 3);
            break;
        case Step::median5:
            qv::img::median2d_u16(other, cur, w, h, 5);
            break;
        case Step::gauss3:
            qv::img::gauss2d_u16_k3(other, cur, w, h);
            break;
        case Step::bpf:
            qv::img::bpf2d_iir(&st->bpf, other, cur, w, h);
            break;
        case Step::flypix:
            qv::img::flypix_u16_k3(other, cur, w, h, thr);
            break;
        case Step::hole:
            if (i == n - 1)
                windowed = qv::img::fhole_u16_k3_window(other, cur, w, h, dist_window_of(st->range_mm));
            else
                qv::img::fhole_u16_k3(other, cur, w, h, 0);
            break;
        }
        std::swap(cur, other);
    }
    return windowed;
}

int32_t decode_distance(qvoro_drv_t *drv, State *st, uint16_t *dst, const uint8_t *raw,
                        const Frame &f, const qvoro_frame_info_t *info) {
    const char *name = st->fam->names.frame_decode;
    const bool imx = is_imx(st);
    std::lock_guard<std::mutex> g(st->decode_lock);
    st->frame_hash = 0xFFFFFFFF;
    try {
        if (!imx)
            grow(st->scratch_conf, f.n);
        grow(st->scratch_img, f.n);
        grow(st->conf_buf, f.n);
    } catch (const std::bad_alloc &) {
        QV_LOGE(name, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return -1;
    }
    // Each filter step moves the image to the other buffer. The image starts
    // in the buffer that makes the last step land in dst, which saves the
    // final copy.
    const bool spatial = st->spatial_en && st->spatial_level > 1;
    Step steps[5];
    uint32_t unused_thr;
    const uint32_t moves = (spatial ? uint32_t(chain_steps(st, steps, &unused_thr)) : 0) + undistorts(st, f);
    uint16_t *cur = moves % 2 ? st->scratch_img.data() : dst;
    uint16_t *other = moves % 2 ? dst : st->scratch_img.data();
    // EPC kernels write in raw row order into the other buffer, to be
    // reordered into `cur`; IMX kernels write the image in place.
    uint16_t *img = imx ? cur : other;
    uint32_t *conf = imx ? st->conf_buf.data() : st->scratch_conf.data();
    kern::RowPost post;
    const bool rows = row_post(st, f, &post);
    // The row form writes nothing when it refuses: the separate steps then
    // carry on from the refusal as they would have.
    bool fused = false, ran;
    if (rows) {
        uint32_t *image_conf = st->conf_buf.data();
        fused = ran = calib_applies(st) ? calc_dist_calib_rows(drv, cur, image_conf, raw, f.w, f.h, f.mode, post)
                                        : calc_dist_nocalib_rows(drv, cur, image_conf, raw, f.w, f.h, f.mode, post);
    } else {
        ran = distance_kernel(drv, st, img, conf, raw, f);
    }
    if (!fused) {
        if (!ran) {
            // A refused size: carry on with what dst held, without confidence
            // rather than with the last frame's.
            if (img != dst)
                memcpy(img, dst, size_t(f.n) * 2);
            memset(conf, 0, size_t(f.n) * 4);
        }
        if (st->hdr_en)
            hdr_merge(img, conf, f.w, f.h);
        if (!imx) {
            reorder_rows_u32(st->conf_buf.data(), conf, f.w, f.h);
            reorder_rows_u16(cur, img, f.w, f.h);
        }
    }
    st->frame_hash = frame_hash(info);

    if (st->minamp_en && !fused) {
        if (!st->minamp_mask_en)
            minamp_plain(cur, st->conf_buf.data(), f.n, st->minamp_thr);
        else if (!minamp_mask_ready(st, f.n, true))
            return -1;
        else
            minamp_masked(cur, st->conf_buf.data(), st->minamp_mask.data(), f.n, st->minamp_thr,
                          st->minamp_hyst);
    }
    if (!(spatial && spatial_chain(st, f, cur, other)))
        dist_window(cur, f.n, st->range_mm);
    undistort(st, f, cur, other);
    if (cur != dst)
        memcpy(dst, cur, size_t(f.n) * 2);
    return int32_t(f.n * 2);
}

int32_t decode_gray(qvoro_drv_t *drv, State *st, uint16_t *dst, const uint8_t *raw, const Frame &f,
                    const qvoro_frame_info_t *info) {
    const char *name = st->fam->names.frame_decode;
    const bool imx = is_imx(st);
    // IMX phase frames have no gray formula: their gray is the one a
    // distance decode gives, from the kernel's confidences.
    const bool from_kernel = imx && f.mode == kModeImxPhase;
    std::lock_guard<std::mutex> g(st->decode_lock);
    try {
        grow(st->scratch_img, f.n);
        if (st->hdr_en || from_kernel)
            grow(st->scratch_conf, f.n);
    } catch (const std::bad_alloc &) {
        QV_LOGE(name, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return -1;
    }
    uint16_t *cur = st->scratch_img.data(), *other = dst;
    if (st->conf_buf.size() == f.n && frame_hash(info) == st->frame_hash) {
        // Straight into dst unless it is to be undistorted.
        if (!undistorts(st, f))
            std::swap(cur, other);
        fast_sqrt_n(cur, st->conf_buf.data(), f.n);
        QV_LOGN(name, QV_LOG_TRC, "[%s] use confid hash to calc gray ...\n");
    } else if (from_kernel) {
        // dst holds the distances for a moment.
        uint32_t *conf = st->scratch_conf.data();
        if (!distance_kernel(drv, st, dst, conf, raw, f))
            memset(conf, 0, size_t(f.n) * 4);
        if (st->hdr_en)
            hdr_merge(dst, conf, f.w, f.h);
        fast_sqrt_n(cur, conf, f.n);
    } else {
        if (imx)
            imx_calc_gray(drv, dst, raw, f.w, f.h, f.mode);
        else
            calc_gray(drv, dst, raw, f.w, f.h, f.mode);
        if (st->hdr_en) {
            // Gray stands in for the confidence: the brighter pair wins.
            uint32_t *wide = st->scratch_conf.data();
            qv::conv::u16_u32(wide, dst, int32_t(f.n), 1);
            hdr_merge(dst, wide, f.w, f.h);
        }
        if (imx)
            std::swap(cur, other); // image order already
        else
            reorder_rows_u16(cur, dst, f.w, f.h);
    }
    undistort(st, f, cur, other);
    if (cur != dst)
        memcpy(dst, cur, size_t(f.n) * 2);
    return int32_t(f.n * 2);
}

// Planes and kernel mode of a format the family decodes; false otherwise.
bool format_mode(const State *st, uint8_t fmt, uint64_t *planes, uint32_t *mode) {
    if (is_imx(st)) {
        switch (fmt) {
        case 2:
            *planes = 4, *mode = kMode4Dcs;
            return true;
        case 10:
            *planes = 1, *mode = kModeImxPhase;
            return true;
        default:
            return false;
        }
    }
    switch (fmt) {
    case 1:
        *planes = 2, *mode = kMode4DcsPairs;
        return true;
    case 2:
        *planes = 4, *mode = st->sport_en ? kModeSport : kMode4Dcs;
        return true;
    case 4:
    case 10:
        *planes = 1, *mode = kMode2DcsPairs;
        return true;
    default: // 0, 8 and anything unknown
        return false;
    }
}

} // namespace

int32_t frame_decode(qvoro_drv_t *drv, uint16_t *dst, uint32_t dst_len, int32_t kind,
                     const uint8_t *raw, uint32_t raw_len, const qvoro_frame_info_t *info) {
    State *st = drv ? state(drv) : nullptr;
    if (!st || !dst || !raw || !info)
        return -1;
    const char *name = st->fam->names.frame_decode;
    const uint32_t len = std::min(raw_len, info->frame_size);
    const uint8_t fmt = uint8_t(info->frame_format & 0xFF);
    auto_intg_step(drv, raw, len, fmt);

    Frame f{info->width, info->height, 0, 0};
    uint64_t planes = 0;
    if (fmt == kFmtCalibData) {
        QV_LOGN(name, QV_LOG_INF, "[%s] Calibration data frame,size:%d\n", int(info->frame_size));
        return -1;
    }
    if (!format_mode(st, fmt, &planes, &f.mode))
        return -1;
    const uint64_t n = uint64_t(f.w) * f.h;
    // An empty image or one whose byte count does not fit the result is
    // refused like a short buffer.
    if (n == 0 || 2 * n > INT32_MAX || dst_len < 2 * n || len < 2 * planes * n) {
        QV_LOGE(name, QVORO_FAIL_ARG, "[%s] wrong data len: src=%d, dst=%d\n", int(len), int(dst_len));
        return -1;
    }
    f.n = uint32_t(n);
    if (st->dcs_check_en && dcs_check_rejects(drv, st, raw, fmt, f.n))
        return -1;
    if (kind == QVORO_DRV_OUT_DIST)
        return decode_distance(drv, st, dst, raw, f, info);
    if (kind == QVORO_DRV_OUT_GRAY)
        return decode_gray(drv, st, dst, raw, f, info);
    return -1;
}

} // namespace qv::epc
