// The operations on the capture path (EPC and IMX): frame information with
// the temperature checks, format-11 rescaling, the E3 frame cache, and the
// automatic integration-time step that decoding runs first.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/params.h"
#include "drivers/epc/epc.h"
#include "drivers/epc/kernel_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace qv::epc {

namespace {

constexpr uint16_t kFmtCalibData = 0xAB;
constexpr uint16_t kFmtRaw4Dcs = 2;
constexpr uint16_t kFmtRawDiv = 11;

// Process-wide: the last temperature-monitor line, the last automatic
// integration step.
std::mutex g_time_mu;
qv_timeval_t g_last_monitor{};
qv_timeval_t g_last_intg{};

// Stores both temperatures, in tenths of a degree; frame_get_info then copies them from the state
// into the frame's record. An IB outside -300..900, or more than 600 away from CB, is replaced by
// CB minus 100: CB 450 with IB 1200 stores 350.
void temperatures(State *st, int16_t cb, int16_t ib) {
    const char *name = st->fam->names.frame_get_info;
    const bool ib_wrong = ib < -300 || ib > 900 || std::abs(int(ib) - int(cb)) > 600;
    if (ib_wrong) {
        // A stored pair exactly 100 apart counts as the trace of an earlier correction and
        // silences the warning. This has to read the old pair, before the assignments at the end.
        const bool corrected_before = st->temp_ib == st->temp_cb - 100 && st->temp_ib != 0;
        if (!corrected_before)
            QV_LOGN(name, QV_LOG_WRN,
                    "[%s] wrong IB temp %d detected: corrected to temp_cb - 10 (reported only "
                    "once)\n",
                    int(ib));
        ib = static_cast<int16_t>(cb - 100);
    } else if (cb < -40 || cb > 1000) {
        QV_LOGN(name, QV_LOG_WRN,
                "[%s] wrong CB temp %d detected: distance value may be wrong \n", int(cb));
    }
    st->temp_cb = cb;
    st->temp_ib = ib;
}

// The interval is shared by all cameras of the process. raw_ib is the reading as received, before
// the correction in temperatures().
void temp_monitor(qvoro_drv_t *drv, State *st, uint16_t fmt, int16_t raw_ib, int16_t cb) {
    if (!st->temp_mon_en || fmt == kFmtCalibData) {
        QV_LOGN("_feature_temp_monitor", QV_LOG_TRC, "[%s] Temp monitor not enable\n");
        return;
    }
    qv_timeval_t now;
    qv::time_now(&now);
    int64_t passed;
    {
        // The lock covers just the check and the new stamp: one thread wins the interval, and the
        // camera query below runs without holding it.
        std::lock_guard<std::mutex> g(g_time_mu);
        passed = int64_t(now.sec) - int64_t(g_last_monitor.sec);
        if (passed <= 9)
            return;
        g_last_monitor = now;
    }
    if (st->fam->kind == Kind::Imx) {
        // IMX lines carry the frame rate as well.
        qvoro_param_item_t fps{QVORO_PARAM_FRAME_RATE, 0, {}};
        if (!drv->dev || !qv::dev::param_get(drv->dev, &fps, 1))
            memset(fps.value, 0, sizeof fps.value);
        QV_LOGN("_feature_temp_monitor", QV_LOG_DBG,
                "[%s] INTERV:%d, IBtemp:%.2f, Tsensor:%.2f, FPS:%d\n", int(passed), raw_ib / 10.0,
                cb / 10.0, int(bytes::get_le32(fps.value)));
    } else {
        QV_LOGN("_feature_temp_monitor", QV_LOG_DBG, "[%s] INTERV:%d, IBtemp:%.2f, Tsensor:%.2f\n",
                int(passed), raw_ib / 10.0, cb / 10.0);
    }
}

// Today's local date with the time of the packed word, read as UTC.
uint32_t frame_time(uint32_t word) {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // Bits 0-4 hold the hour, 5-10 the minute and 11-16 the second: 62893 = 13 + (45 << 5) + (30
    // << 11) gives 13:45:30.
    local.tm_hour = int(word & 0x1F);
    local.tm_min = int(word >> 5 & 0x3F);
    local.tm_sec = int(word >> 11 & 0x3F);
    // timegm applies no time zone, so the hour from the word survives unchanged in the result.
    return static_cast<uint32_t>(timegm(&local));
}

// One frame from the cache into dst (the roll table of the cache), of which
// only the first cap bytes are written (a short destination gets what
// fits); the roll advances as for a whole frame.
void serve(State *st, uint8_t *dst, uint32_t cap) {
    // The cache holds the previous frame at offset 0 and the newest at F, each as four planes of Q
    // bytes. Successive calls step the roll through 0, Q, F/2 and 3F/4, taking that many leading
    // bytes from the newest frame and the rest from the previous one.
    const uint32_t F = st->bfps_info.frame_size, Q = F / 4;
    uint8_t *prev = st->bfps_buf.data(), *next = prev + F;
    const uint32_t roll = st->bfps_roll;
    // The newest frame's leading planes, then the previous frame's others.
    const uint32_t lead = roll == 0 ? 0 : roll == Q || roll == F / 2 ? roll : 3 * F / 4;
    const uint32_t n = std::min(cap, F), head = std::min(n, lead);
    memcpy(dst, next, head);
    memcpy(dst + head, prev + head, n - head);
    if (roll == 0 || lead != 3 * F / 4) {
        st->bfps_roll = lead + Q;
    } else {
        // With three new planes served, the newest frame becomes the previous one. The roll is
        // back at 0, so the next call serves it whole as the last output of the cycle.
        memmove(prev, next, F);
        st->bfps_len = F;
        st->bfps_roll = 0;
    }
}

} // namespace

bool frame_get_info(qvoro_drv_t *drv, qvoro_frame_info_t *info, const qv_stream_finfo_t *sinfo) {
    State *st = state(drv);
    if (!info || !sinfo)
        return false;
    const int16_t cb = static_cast<int16_t>(sinfo->attr1 & 0xFFFF);
    const int16_t raw_ib = static_cast<int16_t>(sinfo->attr1 >> 16);
    // Has to run before the record is filled, since both branches below take the temperatures from
    // the state.
    temperatures(st, cb, raw_ib);
    const bool imx = st->fam->kind == Kind::Imx;
    const char *name = st->fam->names.frame_get_info;

    memset(info, 0, sizeof *info);
    uint32_t w = sinfo->attr0 & 0xFFFF, h = sinfo->attr0 >> 16;
    if (w == 0)
        w = kWidth;
    if (h == 0)
        h = kHeight;
    const uint32_t size = sinfo->frlen;
    if (imx)
        QV_LOGN(name, QV_LOG_TRC, "[%s] frame: fmt=%d, sz=%d, wxh = %dx%d\n", int(sinfo->frfmt),
                int(size), int(w), int(h));
    temp_monitor(drv, st, sinfo->frfmt, raw_ib, cb);
    if (sinfo->frfmt >= 256) {
        // Raw information frames carry their own words in the record.
        info->width = sinfo->attr0;
        info->height = sinfo->attr1;
        uint8_t a2[4];
        bytes::put_le32(a2, sinfo->attr2);
        info->bpp = a2[0];
        info->rsv0 = a2[1];
        info->rsv1 = bytes::get_le16(a2 + 2);
        info->frame_size = size;
        info->frame_format = sinfo->frfmt;
        info->frame_idx = sinfo->fridx;
        info->temp_cb = st->temp_cb;
        info->temp_ib = st->temp_ib;
        if (imx)
            QV_LOGN(name, QV_LOG_DBG, "[%s] idx:%d,%d\n", int(sinfo->fridx), int(sinfo->frfmt));
        else
            printf("idx:%d,%d\n", int(sinfo->fridx), int(sinfo->frfmt));
    } else {
        // The size must be a whole number of bytes per pixel, or bpp below would be rounded down;
        // four 16-bit planes give 8. Calibration data is exempt.
        if (sinfo->frfmt != kFmtCalibData && size % (w * h) != 0) {
            if (imx) // IMX drivers refuse such frames silently
                return false;
            QV_LOGE(name, QVORO_FAIL_DATA, "[%s] Wrong frame size%d,%d\n", int(size),
                    int(sinfo->frfmt));
            return false;
        }
        info->frame_size = size;
        info->frame_format = sinfo->frfmt;
        info->frame_idx = sinfo->fridx;
        info->width = w;
        info->height = h;
        info->bpp = static_cast<uint8_t>(size / w / h);
        info->temp_cb = st->temp_cb;
        info->temp_ib = st->temp_ib;
    }
    info->timestamp = frame_time(sinfo->attr2);
    info->timestamp_frac = (sinfo->attr2 >> 17) * 64;
    return true;
}

// A format-11 frame ends up in raw_buf and is reported as consumed. When the frame cache is
// active, buf is overwritten with the cache's next output and 0 is returned.
int32_t frame_raw_proc(qvoro_drv_t *drv, uint8_t *buf, int32_t frames, qvoro_frame_info_t *info) {
    State *st = state(drv);
    if (frames != 1 || !buf || !info)
        return 0;
    const uint32_t size = info->frame_size;
    if ((info->frame_format & 0xFF) == kFmtRawDiv) {
        std::lock_guard<std::mutex> g(st->lock);
        bool have = true;
        if (st->raw_buf.size() * 2 != size) {
            try {
                st->raw_buf.assign(size / 2, 0);
            } catch (const std::bad_alloc &) {
                QV_LOGE(st->fam->names.frame_raw_proc, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
                st->raw_buf = {};
                have = false;
            }
        }
        if (have) {
            // Takes off the 2048 offset, then divides toward zero: 2548 with a divisor of 4 gives
            // 125. A divisor of 0 counts as 1, and with raw_div_en off the buffer is filled with
            // zeros.
            const int32_t div = st->raw_div ? st->raw_div : 1, en = st->raw_div_en ? 1 : 0;
            for (uint32_t i = 0; i < size / 2; ++i) {
                const int32_t s = bytes::get_le16(buf + 2 * i);
                st->raw_buf[i] = static_cast<int16_t>((s - 2048) / div * en);
            }
        }
        return DRV_RET_CONSUMED;
    }
    if (!st->bfps_en || st->sport_en || info->frame_format != kFmtRaw4Dcs || size == 0)
        return 0;
    const uint32_t F = st->bfps_info.frame_size;
    // The cache also restarts when more than one frame is still stored, because need_data was not
    // called often enough to finish the cycle. Past this block bfps_len is 0 or one frame, so the
    // copy below ends at two frames at most.
    if (st->bfps_buf.empty() || size != F || size < st->bfps_len) {
        if (!st->bfps_buf.empty())
            QV_LOGN(st->fam->names.frame_raw_proc, QV_LOG_DBG,
                    "[%s] realloc bfps buffer since frame size changed : %d -> %d (blen=%d, "
                    "fsz=%d)\n",
                    int(F), int(size), int(st->bfps_len), int(size));
        st->bfps_buf = {};
        st->bfps_len = 0;
        st->bfps_roll = 0;
        QV_LOGN(st->fam->names.frame_raw_proc, QV_LOG_DBG, "[%s] alloc bfps buffer: frbuf_idx=%d, fsize=%d, fidx=%d\n",
                int(st->bfps_len), int(size), int(info->frame_idx));
        try {
            st->bfps_buf.assign(size_t(size) * 4, 0);
        } catch (const std::bad_alloc &) {
            qv::mem::out_of_memory(st->fam->names.frame_raw_proc);
        }
    }
    QV_LOGN(st->fam->names.frame_raw_proc, QV_LOG_TRC, "[%s] bfps cache frame: buflen=%d, fridx=%d, frsz=%d",
            int(st->bfps_len), int(info->frame_idx), int(size));
    // serve() takes the frame size from this record, so it must be stored first; need_data also
    // hands it out with each repeated frame.
    st->bfps_info = *info;
    memcpy(st->bfps_buf.data() + st->bfps_len, buf, size);
    st->bfps_len += size;
    serve(st, buf, size);
    return 0;
}

int32_t need_data(qvoro_drv_t *drv, uint8_t *buf, uint32_t buf_len, int32_t frames,
                  qvoro_frame_info_t *info) {
    // Supplies the extra frames between two captures. Once the cache runs, a new frame B after A
    // raises bfps_len to 2F: frame_raw_proc serves one plane of B with three of A, then three
    // calls here give two planes of B, three planes of B, and B whole. The next call finds
    // bfps_len at F, below F + Q, and returns 0 until another frame arrives.
    State *st = state(drv);
    if (!buf || !info || !st->bfps_en || frames != 1 || st->sport_en ||
        st->bfps_info.frame_format != kFmtRaw4Dcs)
        return 0;
    const uint32_t F = st->bfps_info.frame_size;
    if (st->bfps_buf.empty() || F == 0 || st->bfps_len < F + st->bfps_roll)
        return 0;
    QV_LOGN("_feature_bfps_need_data", QV_LOG_TRC, "[%s] bfps: frbuf=%p, frbuf_len=%d, fs=%d, roll=%d\n",
            static_cast<void *>(st->bfps_buf.data()), int(st->bfps_len), int(F), int(st->bfps_roll));
    serve(st, buf, buf_len);
    *info = st->bfps_info;
    return 1;
}

// Judges the exposure from this frame's samples and adjusts the camera's setting; the frame being
// decoded is not altered.
void auto_intg_step(qvoro_drv_t *drv, const uint8_t *raw, uint32_t raw_len, uint8_t fmt) {
    State *st = state(drv);
    if (!st->auto_intg_en || st->auto_intg_thr == 0 || st->hdr_en)
        return;
    // IMX phase words and calibrated DCS pairs say nothing about exposure.
    const bool imx = st->fam->kind == Kind::Imx;
    if (imx && fmt != 2)
        return;
    qv_timeval_t now;
    qv::time_now(&now);
    {
        std::lock_guard<std::mutex> g(g_time_mu);
        const int64_t elapsed = (int64_t(now.usec) - int64_t(g_last_intg.usec)) / 1000 +
                                (int64_t(now.sec) - int64_t(g_last_intg.sec)) * 1000;
        if (g_last_intg.sec != 0 && elapsed <= 1)
            return;
    }
    const uint32_t n = raw ? raw_len / 2 : 0;
    uint32_t bad = 0, high = 0, low = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // IMX samples are judged on the EPC scale: v + 2048.
        const uint16_t v = imx ? uint16_t(imx_sample(raw + 2 * i) + 2048) : bytes::get_le16(raw + 2 * i);
        if (v <= 1 || v >= 4095)
            ++bad;
        else if (v <= 511)
            ++low;
        else if (v >= 3585)
            ++high;
    }
    // Counted per thousand, not per cent, and compared with the threshold on that scale. The
    // 64-bit product keeps bad * 1000 from overflowing above about 4.29 million samples.
    const uint32_t bad_pct = n ? uint32_t(uint64_t(bad) * 1000 / n) : 0;
    const uint32_t thr = st->auto_intg_thr;
    QV_LOGN("_feature_auto_intg_calc_step", QV_LOG_TRC,
            "[%s] bad_pct:%d, bad_cnt:%d, cnt_high/low:%d,%d sat_ratio: %d,\n", int(bad_pct),
            int(bad), int(high), int(low), int(thr));
    int32_t step;
    // Many bad samples shorten the time in proportion: 37 per thousand gives -30. From 1 to 9 per
    // thousand the cut is a flat 10 and also needs more than 512 high samples; failing that, the
    // last branch decides.
    if (bad_pct >= thr && bad_pct >= 10)
        step = -10 * int32_t(bad_pct / 10);
    else if (bad_pct >= thr && bad_pct > 0 && high > 512)
        step = -10;
    else
        step = (high <= 10 && low <= 512) ? 50 : 0;

    qvoro_param_item_t item{QVORO_PARAM_INTG_TIME, 0, {}};
    if (!qv::dev::param_get(drv->dev, &item, 1)) {
        QV_LOGE("_feature_auto_intg", QVORO_FAIL_IO, "[%s] get intg failed\n");
        return;
    }
    const int32_t cur = bytes::get_le16(item.value);
    // The limits apply even with a step of 0, so a setting of 2000 is brought to 1500; 60 with a
    // step of -30 stops at 50.
    int32_t next = cur + step;
    if (next > 1500)
        next = 1500;
    if (next < 50)
        next = 50;
    if (next != cur) {
        QV_LOGN("_feature_auto_intg", QV_LOG_DBG, "[%s] AUTO_INTG: %d->%d\n", int(cur), int(next));
        if (!qv::dev::param_set_u32(drv->dev, QVORO_PARAM_INTG_TIME, 2, uint32_t(next)))
            QV_LOGE("_feature_auto_intg", QVORO_FAIL_IO, "[%s] adjust intg from %d to %d failed\n",
                    int(cur), int(next));
    }
    // Stamped with the time taken before the samples were counted, also when nothing changed or
    // the write failed. A failed read returns earlier and keeps the old stamp.
    std::lock_guard<std::mutex> g(g_time_mu);
    g_last_intg = now;
}

} // namespace qv::epc
