// The TI OP8241 driver: no private state and no calibration. Each raw pixel
// is one little-endian 32-bit word: 12-bit amplitude in the low half, 12-bit
// phase in the high half.
#include "base/bytes.h"
#include "drivers/drivers.h"

#include <algorithm>

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr uint8_t kBpp = 4;
// Unambiguous range at 48 MHz, millimetres, per 4096 phase steps.
constexpr double kRangeMm = 3122.838020324707;

bool ti_init(qvoro_drv_t *drv, qvoro_dev_t *dev) {
    drv->dev = dev;
    return true;
}

void ti_uninit(qvoro_drv_t *) {}

bool ti_frame_get_info(qvoro_drv_t *, qvoro_frame_info_t *info, const qv_stream_finfo_t *sinfo) {
    if (!info || !sinfo)
        return false;
    info->frame_size = sinfo->frlen;
    info->frame_format = sinfo->frfmt;
    info->frame_idx = sinfo->fridx;
    info->width = kWidth;
    info->height = kHeight;
    info->bpp = kBpp;
    info->rsv0 = 0;
    info->rsv1 = 0;
    return true;
}

// 16-bit millimetres (distance) or amplitude (gray), like the other
// families, so the readout treats every camera alike. Returns bytes written.
int32_t ti_frame_decode(qvoro_drv_t *, uint16_t *dst, uint32_t dst_len, int32_t kind,
                        const uint8_t *raw, uint32_t raw_len, const qvoro_frame_info_t *) {
    if (!dst || !raw || (kind != QVORO_DRV_OUT_DIST && kind != QVORO_DRV_OUT_GRAY))
        return -1;
    const uint32_t n = std::min(raw_len / 4, dst_len / 2);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *w = raw + 4 * i;
        if (kind == QVORO_DRV_OUT_GRAY) {
            dst[i] = static_cast<uint16_t>(qv::bytes::get_le16(w) & 0x0FFF);
        } else {
            uint32_t phase = qv::bytes::get_le16(w + 2) & 0x0FFF;
            dst[i] = static_cast<uint16_t>(phase / 4096.0 * kRangeMm);
        }
    }
    return static_cast<int32_t>(n * 2);
}

// No calibration to load: succeeds with the second value, 0 from the device
// open.
int32_t ti_calib_save(qvoro_drv_t *, int32_t /*unused_a*/, int32_t unused_b, int32_t /*when*/) {
    return unused_b;
}

// Reserved slots: never called by the library (see qvoro.h).
int32_t ti_reserved1(qvoro_drv_t *) { return 0; }
int32_t ti_reserved2(qvoro_drv_t *, int32_t, int32_t b) { return b; }
int32_t ti_reserved3(qvoro_drv_t *) { return 1; }

} // namespace

namespace qv {

// No frame cache, lens record, parameter hooks or filters: those slots stay
// empty, and the library skips them.
const qvoro_drv_ops_t ti_drv_ops = {
    .init = ti_init,
    .uninit = ti_uninit,
    .frame_get_info = ti_frame_get_info,
    .frame_decode = ti_frame_decode,
    .reserved1 = ti_reserved1,
    .reserved2 = ti_reserved2,
    .calib_save = ti_calib_save,
    .reserved3 = ti_reserved3,
};

} // namespace qv
