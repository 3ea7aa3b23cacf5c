// Loading frames: the call at offset 0 parses the header line and remembers
// it for the file; every call then consumes one whole frame and delivers as
// much of it as the caller has room for.
#include "record/frame_file.h"

#include "base/alloc.h"
#include "base/log.h"
#include "record/frame_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qv::frame {

namespace {

constexpr size_t kHeaderMax = 256;
constexpr size_t kTagMax = 32;

struct Format {
    const char *scan;
    Sample type;
};

// Tried in this order; raw headers need all four fields.
constexpr Format kRawFormats[] = {{"QV_RAW,U32,%d,%d,%d,%32s", Sample::u32},
                                  {"QV_RAW,U16,%d,%d,%d,%32s", Sample::u16}};
constexpr Format kDistFormats[] = {{"QV_DIST,F32,%d,%d", Sample::f32},
                                   {"QV_DIST,U32,%d,%d", Sample::u32},
                                   {"QV_DIST,U16,%d,%d", Sample::u16}};
constexpr Format kGrayFormats[] = {{"QV_GRAY,U8,%d,%d", Sample::u8},
                                   {"QV_GRAY,U16,%d,%d", Sample::u16}};

bool match(Kind kind, const char *line, Geometry *g, char *tag) {
    auto try_formats = [&](const auto &formats, int fields) {
        for (const Format &f : formats) {
            int got = kind == Kind::raw ? sscanf(line, f.scan, &g->w, &g->h, &g->n, tag)
                                        : sscanf(line, f.scan, &g->w, &g->h);
            if (got == fields) {
                g->type = f.type;
                return true;
            }
        }
        return false;
    };
    switch (kind) {
    case Kind::raw:
        return try_formats(kRawFormats, 4);
    case Kind::distance:
        g->n = 1;
        return try_formats(kDistFormats, 2);
    case Kind::gray:
        g->n = 1;
        return try_formats(kGrayFormats, 2);
    }
    return false;
}

// Geometry that cannot describe a frame: negative sizes, or a frame larger
// than the int32 byte counts of the interface.
bool implausible(const Geometry &g) {
    if (g.w < 0 || g.h < 0 || g.n < 0)
        return true;
    return int64_t{g.w} * g.h * g.n * sample_bytes(g.type) > INT32_MAX;
}

// Reads and parses the header line at offset 0 and leaves the file at the
// first sample. A line that does not parse, or runs past 255 characters,
// clears the remembered header.
bool parse_header(const char *fn, int fd, Kind kind, char *tag) {
    char line[kHeaderMax + 1];
    const int64_t got = read_full(fd, line, kHeaderMax);
    if (got <= 0) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] faile to load QV file header\n");
        return false;
    }
    const auto *lf = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(got)));
    const size_t end = lf ? static_cast<size_t>(lf - line) : static_cast<size_t>(got);
    line[end] = '\0';
    Geometry g;
    if ((!lf && got == static_cast<int64_t>(kHeaderMax)) || !match(kind, line, &g, tag) ||
        implausible(g)) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] faile to load QV file header\n");
        remember(fd, kind, Geometry{});
        return false;
    }
    remember(fd, kind, g);
    lseek(fd, static_cast<off_t>(lf ? end + 1 : end), SEEK_SET);
    return true;
}

// Converts one little-endian sample of the file to the caller's type.
template <typename Out> using Convert = Out (*)(const uint8_t *, Sample);

template <typename Out>
int32_t load_frame(const char *fn, Kind kind, int fd, Out *dst, int32_t cap, Geometry *out,
                   char *tag, Convert<Out> convert) {
    if (!dst)
        return 0;
    if (position(fd) == 0 && !parse_header(fn, fd, kind, tag))
        return 0;
    const Geometry g = remembered(fd, kind);
    if (g.w == 0 || g.h == 0 || g.n == 0)
        return 0;
    const size_t size = static_cast<size_t>(sample_bytes(g.type));
    const int64_t samples = int64_t{g.w} * g.h * g.n;
    const int64_t frame_bytes = samples * static_cast<int64_t>(size);
    const int64_t deliver = std::clamp<int64_t>(cap, 0, samples);

    // Only the delivered part is kept; the rest of the frame is read past,
    // so a file's geometry never decides how much memory is taken.
    auto kept = qv::mem::try_array<uint8_t>(static_cast<size_t>(deliver) * size + 1);
    if (!kept) {
        QV_LOGE(fn, QVORO_FAIL_NOMEM, "[%s] malloc failed!\n");
        return 0;
    }
    const size_t kept_bytes = static_cast<size_t>(deliver) * size;
    int64_t total = read_full(fd, kept.get(), kept_bytes);
    if (total == static_cast<int64_t>(kept_bytes)) {
        uint8_t skip[16384];
        while (total < frame_bytes) {
            const int64_t want = std::min<int64_t>(frame_bytes - total, sizeof skip);
            const int64_t got = read_full(fd, skip, static_cast<size_t>(want));
            if (got > 0)
                total += got;
            if (got < want)
                break;
        }
    }
    if (total == 0)
        return 0; // end of the file
    if (total < frame_bytes) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] read %d date failed: ret= %d\n",
                static_cast<int32_t>(frame_bytes), static_cast<int32_t>(total));
        return 0;
    }
    for (int64_t i = 0; i < deliver; ++i)
        dst[i] = convert(kept.get() + i * static_cast<int64_t>(size), g.type);
    *out = g;
    return static_cast<int32_t>(deliver);
}

void deliver_size(const Geometry &g, int32_t *w, int32_t *h) {
    if (w)
        *w = g.w;
    if (h)
        *h = g.h;
}

// Distance and gray loads: float samples, and the frame's size once a
// header is known.
int32_t load_image(const char *fn, Kind kind, int fd, float *dst, int32_t cap, int32_t *w,
                   int32_t *h, Convert<float> convert) {
    Geometry g;
    const int32_t got = load_frame<float>(fn, kind, fd, dst, cap, &g, nullptr, convert);
    if (g.type != Sample::none)
        deliver_size(g, w, h);
    return got;
}

} // namespace

int32_t load_raw(int32_t fd, uint16_t *dst, int32_t cap, int32_t *w, int32_t *h, int32_t *n,
                 char *tag, int32_t tag_size) {
    char parsed_tag[kTagMax + 1] = {};
    Geometry g;
    const int32_t got = load_frame<uint16_t>(
        "qvoro_frame_load_raw", Kind::raw, fd, dst, cap, &g, parsed_tag,
        [](const uint8_t *p, Sample t) {
            return t == Sample::u32 ? static_cast<uint16_t>(get_le32(p)) : get_le16(p);
        });
    if (g.type == Sample::none)
        return 0;
    deliver_size(g, w, h);
    if (n)
        *n = g.n;
    // The tag comes only with the call that parsed the header (else empty),
    // cut to the caller's buffer.
    if (tag && tag_size > 0) {
        const size_t len = std::min(strlen(parsed_tag), static_cast<size_t>(tag_size) - 1);
        memcpy(tag, parsed_tag, len);
        tag[len] = '\0';
    }
    return got;
}

int32_t load_distance(int32_t fd, float *dst, int32_t cap, int32_t *w, int32_t *h) {
    return load_image("qvoro_frame_load_distance", Kind::distance, fd, dst, cap, w, h,
                      [](const uint8_t *p, Sample t) {
                          if (t == Sample::f32)
                              return get_f32(p);
                          const uint32_t mm = t == Sample::u32 ? get_le32(p) : get_le16(p);
                          return static_cast<float>(mm) / 1000.0f;
                      });
}

int32_t load_gray(int32_t fd, float *dst, int32_t cap, int32_t *w, int32_t *h) {
    return load_image("qvoro_frame_load_gray", Kind::gray, fd, dst, cap, w, h,
                      [](const uint8_t *p, Sample t) {
                          return static_cast<float>(t == Sample::u8 ? *p : get_le16(p));
                      });
}

} // namespace qv::frame
