// EPC frame decoding: a raw frame to a distance or gray image. The kernels
// work in the sensor's row order; after the HDR merge everything is in image
// order. The confidences of a distance decode stay in conf_buf, keyed by the
// frame's hash, so a gray request on the same frame needs no kernel.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/params.h"
#include "drivers/epc/decode_steps.h"
#include "drivers/epc/epc.h"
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

constexpr const char *kName = "epc_frame_decode";
constexpr uint8_t kFmtCalibData = 0xAB;

// Process-wide: wall-clock second of the last failed sum check acted upon.
std::atomic<int64_t> g_dcs_fail_sec{0};

struct Frame {
    uint32_t w, h, n;
    uint32_t mode;
};

// The work buffers grow on first use; the callers report a failure.
template <typename T> void grow(std::vector<T> &v, uint32_t n) {
    if (!qv::mem::try_grow(v, n))
        throw std::bad_alloc();
}

// A failed sum check takes the frame out once per second and tells the
// camera; within that second failing frames are decoded as usual.
bool dcs_check_rejects(qvoro_drv_t *drv, const State *st, const uint8_t *raw, uint8_t fmt, uint32_t n) {
    if (fmt == 2 && dcs_sums_ok(raw, n))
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
    if (!st->pix_calib_en || (st->sport_en && st->sport_mode == 1))
        return false;
    std::lock_guard<std::mutex> g(st->lock);
    return st->calib.mounted() && st->calib.drv.freq == st->mod_freq;
}

// Undistorts `cur` into `other` (320 x 240 only) and makes it current.
void undistort(State *st, const Frame &f, uint16_t *&cur, uint16_t *&other) {
    if (!st->undistort_en || f.w != kWidth || f.h != kHeight)
        return;
    // A map of another size leaves `other` untouched: keep the image.
    if (qv::lens::undistort_u16(&st->lens_map, other, int32_t(f.n), cur, int32_t(kWidth),
                                int32_t(kHeight), 0))
        std::swap(cur, other);
}

void spatial_chain(State *st, const Frame &f, uint16_t *&cur, uint16_t *&other) {
    const int w = int(f.w), h = int(f.h);
    auto step = [&](auto &&filter) {
        filter(other, cur);
        std::swap(cur, other);
    };
    step([&](uint16_t *o, const uint16_t *i) { qv::img::median2d_u16(o, i, w, h, 3); });
    if (!(st->sport_en && st->sport_mode != 0)) {
        step([&](uint16_t *o, const uint16_t *i) { qv::img::bpf2d_iir(&st->bpf, o, i, w, h); });
        if (st->flypix_en) {
            const uint32_t thr = st->sport_en ? 2 * st->flypix_thr : st->flypix_thr;
            step([&](uint16_t *o, const uint16_t *i) { qv::img::flypix_u16_k3(o, i, w, h, thr); });
        }
    }
    step([&](uint16_t *o, const uint16_t *i) { qv::img::fhole_u16_k3(o, i, w, h, 0); });
}

int32_t decode_distance(qvoro_drv_t *drv, State *st, uint16_t *dst, const uint8_t *raw,
                        const Frame &f, const qvoro_frame_info_t *info) {
    std::lock_guard<std::mutex> g(st->decode_lock);
    st->frame_hash = 0xFFFFFFFF;
    try {
        grow(st->scratch_conf, f.n);
        grow(st->scratch_img, f.n);
        grow(st->conf_buf, f.n);
    } catch (const std::bad_alloc &) {
        QV_LOGE(kName, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return -1;
    }
    // Each filter step moves the image to the other buffer. The kernel
    // writes into the buffer that makes the last step land in dst, which
    // saves the final copy.
    const bool spatial = st->spatial_en && st->spatial_level > 1;
    const bool smooth = !(st->sport_en && st->sport_mode != 0);
    const uint32_t moves = (spatial ? 2 + (smooth ? 1 + st->flypix_en : 0) : 0) +
                           (st->undistort_en && f.w == kWidth && f.h == kHeight);
    uint16_t *raw_img = moves % 2 ? dst : st->scratch_img.data();
    uint16_t *cur = moves % 2 ? st->scratch_img.data() : dst, *other = raw_img;

    uint32_t *conf = st->scratch_conf.data();
    const bool ok = calib_applies(st) ? calc_dist_calib(drv, raw_img, conf, raw, f.w, f.h, f.mode)
                                      : calc_dist_nocalib(drv, raw_img, conf, raw, f.w, f.h, f.mode);
    if (!ok) {
        // A refused size: carry on with what dst held, without confidence
        // rather than with the last frame's.
        if (raw_img != dst)
            memcpy(raw_img, dst, size_t(f.n) * 2);
        memset(conf, 0, size_t(f.n) * 4);
    }
    if (st->hdr_en)
        hdr_merge(raw_img, conf, f.w, f.h);
    reorder_rows_u32(st->conf_buf.data(), conf, f.w, f.h);
    reorder_rows_u16(cur, raw_img, f.w, f.h);
    st->frame_hash = frame_hash(info);

    if (st->minamp_en) {
        if (!st->minamp_mask_en) {
            minamp_plain(cur, st->conf_buf.data(), f.n, st->minamp_thr);
        } else {
            if (st->minamp_mask.size() < f.n) {
                try {
                    st->minamp_mask.assign(f.n, 0);
                } catch (const std::bad_alloc &) {
                    // The camera's own code ends the process here; a library
                    // fails the decode instead.
                    QV_LOGE("_feature_minamp_filter", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
                    st->minamp_mask = {};
                    return -1;
                }
            }
            minamp_masked(cur, st->conf_buf.data(), st->minamp_mask.data(), f.n, st->minamp_thr,
                          st->minamp_hyst);
        }
    }
    if (spatial)
        spatial_chain(st, f, cur, other);
    dist_window(cur, f.n, st->range_mm);
    undistort(st, f, cur, other);
    if (cur != dst)
        memcpy(dst, cur, size_t(f.n) * 2);
    return int32_t(f.n * 2);
}

int32_t decode_gray(qvoro_drv_t *drv, State *st, uint16_t *dst, const uint8_t *raw, const Frame &f,
                    const qvoro_frame_info_t *info) {
    std::lock_guard<std::mutex> g(st->decode_lock);
    try {
        grow(st->scratch_img, f.n);
        if (st->hdr_en)
            grow(st->scratch_conf, f.n);
    } catch (const std::bad_alloc &) {
        QV_LOGE(kName, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return -1;
    }
    uint16_t *cur = st->scratch_img.data(), *other = dst;
    if (st->conf_buf.size() == f.n && frame_hash(info) == st->frame_hash) {
        // Straight into dst unless it is to be undistorted.
        if (!st->undistort_en)
            std::swap(cur, other);
        fast_sqrt_n(cur, st->conf_buf.data(), f.n);
        QV_LOGN(kName, QV_LOG_TRC, "[%s] use confid hash to calc gray ...\n");
    } else {
        calc_gray(drv, dst, raw, f.w, f.h, f.mode);
        if (st->hdr_en) {
            // Gray stands in for the confidence: the brighter pair wins.
            uint32_t *wide = st->scratch_conf.data();
            qv::conv::u16_u32(wide, dst, int32_t(f.n), 1);
            hdr_merge(dst, wide, f.w, f.h);
        }
        reorder_rows_u16(cur, dst, f.w, f.h);
    }
    undistort(st, f, cur, other);
    if (cur != dst)
        memcpy(dst, cur, size_t(f.n) * 2);
    return int32_t(f.n * 2);
}

} // namespace

int32_t frame_decode(qvoro_drv_t *drv, uint16_t *dst, uint32_t dst_len, int32_t kind,
                     const uint8_t *raw, uint32_t raw_len, const qvoro_frame_info_t *info) {
    State *st = drv ? state(drv) : nullptr;
    if (!st || !dst || !raw || !info)
        return -1;
    const uint32_t len = std::min(raw_len, info->frame_size);
    auto_intg_step(drv, raw, len);

    const uint8_t fmt = uint8_t(info->frame_format & 0xFF);
    Frame f{info->width, info->height, 0, 0};
    uint64_t planes;
    switch (fmt) {
    case 1:
        planes = 2, f.mode = kMode4DcsPairs;
        break;
    case 2:
        planes = 4, f.mode = st->sport_en ? kModeSport : kMode4Dcs;
        break;
    case 4:
    case 10:
        planes = 1, f.mode = kMode2DcsPairs;
        break;
    case kFmtCalibData:
        QV_LOGN(kName, QV_LOG_INF, "[%s] Calibration data frame,size:%d\n", int(info->frame_size));
        return -1;
    default: // 0, 8 and anything unknown
        return -1;
    }
    const uint64_t n = uint64_t(f.w) * f.h;
    // An empty image or one whose byte count does not fit the result is
    // refused like a short buffer.
    if (n == 0 || 2 * n > INT32_MAX || dst_len < 2 * n || len < 2 * planes * n) {
        QV_LOGE(kName, QVORO_FAIL_ARG, "[%s] wrong data len: src=%d, dst=%d\n", int(len), int(dst_len));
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
