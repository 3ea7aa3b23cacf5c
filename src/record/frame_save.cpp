// Saving frames: a header line at offset 0, then little-endian samples.
// Samples are converted through a small buffer, so saving allocates nothing.
#include "record/frame_file.h"

#include "base/log.h"
#include "qvoro.h"
#include "record/frame_io.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace qv::frame {

namespace {

constexpr size_t kHeaderMax = 256;

// The exported names the saves log under.
constexpr const char *kSaveRaw = "qvoro_frame_save_raw";
constexpr const char *kSaveDistance = "qvoro_frame_save_distance";
constexpr const char *kSaveGray = "qvoro_frame_save_gray";

// Float to integer toward zero; outside the range of I (and NaN) the
// integer-indefinite value, as the x86 conversion gives it.
template <typename I> I trunc_int(float x) {
    constexpr float limit = -static_cast<float>(std::numeric_limits<I>::min());
    if (x >= -limit && x < limit)
        return static_cast<I>(x);
    return std::numeric_limits<I>::min();
}

// Byte count for the log (the interface's counts are int32).
int32_t bytes_of(int64_t samples, int bytes) { return static_cast<int32_t>(samples * bytes); }

// Frame size w x h x n in samples, or -1 when a factor is not positive or
// the frame would not fit the int32 sample counts of the interface.
int64_t frame_samples(int32_t w, int32_t h, int32_t n) {
    if (w <= 0 || h <= 0 || n <= 0)
        return -1;
    const int64_t s = int64_t{w} * h * n;
    return s > INT32_MAX ? -1 : s;
}

// Encodes `count` samples with encode(i, out) into `bytes` bytes each and
// writes them chunk by chunk.
template <typename Encode> bool write_samples(int fd, int64_t count, int bytes, Encode encode) {
    uint8_t chunk[16384];
    const int64_t per_chunk = static_cast<int64_t>(sizeof chunk) / bytes;
    for (int64_t i = 0; i < count;) {
        const int64_t m = std::min(per_chunk, count - i);
        for (int64_t k = 0; k < m; ++k)
            encode(i + k, chunk + k * bytes);
        if (!write_all(fd, chunk, static_cast<size_t>(m * bytes)))
            return false;
        i += m;
    }
    return true;
}

// What one save writes: "QV_DIST,U16,w,h\n" (raw: "QV_RAW,U16,w,h,n,tag\n")
// when the file is at offset 0, then the samples.
struct Layout {
    const char *kind; // "QV_RAW", "QV_DIST", "QV_GRAY"
    const char *type; // "U16", ...
    int32_t w, h;
    int32_t n = 0;             // raw only
    const char *tag = nullptr; // raw only
};

// A header that would not fit its 256-byte line is refused before anything
// is written.
bool write_header(const char *fn, int fd, const Layout &l) {
    if (position(fd) != 0)
        return true;
    char line[kHeaderMax];
    const int len = l.tag ? snprintf(line, sizeof line, "%s,%s,%d,%d,%d,%s\n", l.kind, l.type, l.w,
                                     l.h, l.n, l.tag)
                          : snprintf(line, sizeof line, "%s,%s,%d,%d\n", l.kind, l.type, l.w, l.h);
    if (len < 0 || static_cast<size_t>(len) >= sizeof line ||
        !write_all(fd, line, static_cast<size_t>(len))) {
        QV_LOGN(fn, QV_LOG_ERR, "[%s] faile to save %s header\n", l.kind);
        return false;
    }
    return true;
}

template <typename Encode>
int32_t save(const char *fn, int fd, const Layout &l, int64_t count, int bytes, Encode encode) {
    if (!write_header(fn, fd, l))
        return 0;
    if (!write_samples(fd, count, bytes, encode)) {
        QV_LOGN(fn, QV_LOG_ERR, "[%s] faile to save %s %s data: %d bytes\n", l.kind, l.type,
                bytes_of(count, bytes));
        return 0;
    }
    return 1;
}

} // namespace

int32_t save_raw(int32_t fd, int32_t fmt, const uint16_t *raw, int32_t len, int32_t w, int32_t h,
                 int32_t n, const char *tag) {
    const int64_t frame = frame_samples(w, h, n);
    if (frame < 0 || len < 0 || len % frame != 0 || (len > 0 && !raw)) {
        QV_LOGE(kSaveRaw, QVORO_FAIL_ARG, "[%s] wrong param: raw_len=%d, w=%d, h=%d\n", len, w, h);
        return 0;
    }
    if (fmt != QVORO_FRAME_SAVE_U32 && fmt != QVORO_FRAME_SAVE_U16) {
        QV_LOGE(kSaveRaw, QVORO_FAIL_ARG, "[%s] wrong raw save format: %d\n", fmt);
        return 0;
    }
    const Layout l{"QV_RAW", fmt == QVORO_FRAME_SAVE_U32 ? "U32" : "U16", w, h, n, tag ? tag : ""};
    if (fmt == QVORO_FRAME_SAVE_U32)
        return save(kSaveRaw, fd, l, len, 4, [raw](int64_t i, uint8_t *o) { put_le32(o, raw[i]); });
    return save(kSaveRaw, fd, l, len, 2, [raw](int64_t i, uint8_t *o) { put_le16(o, raw[i]); });
}

int32_t save_distance(int32_t fd, int32_t fmt, const float *dist, int32_t len, int32_t w,
                      int32_t h) {
    const int64_t frame = frame_samples(w, h, 1);
    if (frame < 0 || len < 0 || (len >= frame && !dist)) {
        QV_LOGE(kSaveDistance, QVORO_FAIL_ARG, "[%s] wrong param: raw_len=%d, w=%d, h=%d\n", len, w, h);
        return 0;
    }
    const int32_t count = static_cast<int32_t>(len / frame * frame);
    switch (fmt) {
    case QVORO_FRAME_SAVE_F32:
        return save(kSaveDistance, fd, {"QV_DIST", "F32", w, h}, count, 4,
                    [dist](int64_t i, uint8_t *o) { put_f32(o, dist[i]); });
    case QVORO_FRAME_SAVE_U32:
        // Through 64 bits, so millimetres from 2^31 up to 2^32 stay exact and
        // negative values wrap.
        return save(kSaveDistance, fd, {"QV_DIST", "U32", w, h}, count, 4,
                    [dist](int64_t i, uint8_t *o) {
                        put_le32(o, static_cast<uint32_t>(trunc_int<int64_t>(dist[i] * 1000.0f)));
                    });
    case QVORO_FRAME_SAVE_U16:
        return save(kSaveDistance, fd, {"QV_DIST", "U16", w, h}, count, 2,
                    [dist](int64_t i, uint8_t *o) {
                        put_le16(o, static_cast<uint16_t>(trunc_int<int32_t>(dist[i] * 1000.0f)));
                    });
    default:
        QV_LOGE(kSaveDistance, QVORO_FAIL_ARG, "[%s] wrong distance save format: %d\n", fmt);
        return 0;
    }
}

int32_t save_gray(int32_t fd, int32_t fmt, const float *gray, int32_t len, int32_t w, int32_t h) {
    const int64_t frame = frame_samples(w, h, 1);
    if (frame < 0 || len < 0 || (len > 0 && !gray)) {
        QV_LOGE(kSaveGray, QVORO_FAIL_ARG, "[%s] wrong param: raw_len=%d, w=%d, h=%d\n", len, w, h);
        return 0;
    }
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(len, frame));
    switch (fmt) {
    case QVORO_FRAME_SAVE_U8:
        return save(kSaveGray, fd, {"QV_GRAY", "U8", w, h}, count, 1, [gray](int64_t i, uint8_t *o) {
            *o = static_cast<uint8_t>(trunc_int<int32_t>(gray[i]));
        });
    case QVORO_FRAME_SAVE_U16:
        return save(kSaveGray, fd, {"QV_GRAY", "U16", w, h}, count, 2,
                    [gray](int64_t i, uint8_t *o) {
                        put_le16(o, static_cast<uint16_t>(trunc_int<int32_t>(gray[i])));
                    });
    default:
        QV_LOGE(kSaveGray, QVORO_FAIL_ARG, "[%s] wrong gray save format: %d\n", fmt);
        return 0;
    }
}

} // namespace qv::frame
