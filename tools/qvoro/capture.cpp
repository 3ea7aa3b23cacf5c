// qvoro capture: frames from a camera to pictures and point clouds.
//
// The road of a frame through the public API: qvoro_cap_get_frames hands a
// raw frame and its information to the application, the readout calls
// decode it into distance (mm) and gray images with the camera's driver,
// the colour map converters turn them into pictures, and the point-cloud
// call projects the distances through the lens (the undistorted camera's
// when the driver undistorts).
#include "image_files.h"
#include "tool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameBytes = 4u << 20;  // room for any raw frame
constexpr int32_t kIrBalance = 640;         // mean amplitude at mid gray
// The third empty retrieval in a row ends the capture; a frame in between starts the count again.
constexpr int kEmptyWaitsAllowed = 2;       // retrievals without a frame in a row

// ---- filters -----------------------------------------------------------------

enum class Arg { None, U8, U16, I32, U16Pair };

// One row ties the command-line name to the library's id and to the argument type that decides how
// parse_filter checks and packs the value. arg_name appears in usage messages only.
struct FilterKind {
    const char *name;
    uint32_t id;
    Arg arg;
    const char *arg_name;
};

const FilterKind kFilters[] = {
    {"undistort", FILTER_ID_UNDISTORT, Arg::None, ""},
    {"pixel-calib", FILTER_ID_PIXEL_CALIB, Arg::None, ""},
    {"spatial", FILTER_ID_SPATIAL, Arg::U8, "LEVEL"},
    {"min-amp", FILTER_ID_MIN_AMP, Arg::U16, "AMPLITUDE"},
    {"auto-intg", FILTER_ID_AUTO_INTG, Arg::U16, "PER_MILLE"},
    {"dcs-check", FILTER_ID_DCS_CHECK, Arg::U16, "VALUE"},
    {"temp-monitor", FILTER_ID_TEMP_MONITOR, Arg::U16, "VALUE"},
    {"hdr", FILTER_ID_HDR, Arg::U16Pair, "T1,T2"},
    {"offset", FILTER_ID_OFFSET, Arg::I32, "MM"},
    {"sport-mode", FILTER_ID_SPORT_MODE, Arg::U8, "MODE"},
    {"sys-calib", FILTER_ID_SYS_CALIB, Arg::None, ""},
    {"raw-div", FILTER_ID_RAW_DIV, Arg::U16, "DIVISOR"},
};

// One --filter request, its argument in the form filter_enable takes.
struct FilterRequest {
    const FilterKind *kind;
    bool off;
    // Holds the packed argument: one byte, a 16-bit or 32-bit integer, or two 16-bit integers. It
    // is aligned for the widest of these because its address is handed to the driver call.
    alignas(4) uint8_t arg[8];
};

// Accepts a string only if all of it is a number. Base 0 also takes hexadecimal and octal, so
// "0x10" is 16 and "010" is 8.
std::optional<long long> parse_int(const std::string &s) {
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would
    // otherwise look like a failure.
    errno = 0;
    const long long v = strtoll(s.c_str(), &end, 0);
    // A character left at end means trailing text, or that no digits were found at all.
    if (errno || *end)
        return std::nullopt;
    return v;
}

std::string filter_names() {
    std::string s;
    for (const FilterKind &k : kFilters)
        s += (s.empty() ? "" : ", ") + std::string(k.name) + (k.arg == Arg::None ? "" : "=" + std::string(k.arg_name));
    return s;
}

// Splits NAME or NAME=VALUE at the first '=', finds the table row and packs the value as the row's
// type demands. It throws a usage failure on bad input and touches no camera, so run_capture can
// parse the requests before opening one.
FilterRequest parse_filter(const std::string &text) {
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
    const FilterKind *kind = nullptr;
    for (const FilterKind &k : kFilters)
        if (name == k.name)
            kind = &k;
    if (!kind)
        throw Failure(kExitUsage, "unknown filter '" + name + "'; filters: " + filter_names());
    FilterRequest req{kind, value == "off", {}};
    // "off" is handled before the type checks, so it works for filters with and without a value;
    // arg stays zeroed and unused.
    if (req.off)
        return req;
    const std::string usage = "filter " + name +
                              (kind->arg == Arg::None ? " takes no value (or =off)"
                                                      : " needs a value: " + name + "=" + kind->arg_name + " (or =off)");
    if (kind->arg == Arg::None) {
        // Tests for the '=' itself, not for an empty value, so "undistort=" is refused too.
        if (eq != std::string::npos)
            throw Failure(kExitUsage, usage);
        return req;
    }
    // Checks the range before the caller narrows the number, so "spatial=300" is reported as out
    // of range 0..255 instead of wrapping to 44.
    auto in = [&](long long v, long long lo, long long hi) {
        if (v < lo || v > hi)
            throw Failure(kExitUsage, "filter " + name + ": " + std::to_string(v) +
                                          " is out of range " + std::to_string(lo) + ".." +
                                          std::to_string(hi));
        return v;
    };
    if (kind->arg == Arg::U16Pair) {
        const size_t comma = value.find(',');
        const auto a = parse_int(value.substr(0, comma));
        // Without a comma the second number stays empty, and the test below turns that into the
        // usage message. "hdr=100,2000" gives the pair 100 and 2000.
        const auto b = comma == std::string::npos ? std::nullopt : parse_int(value.substr(comma + 1));
        if (!a || !b)
            throw Failure(kExitUsage, usage);
        const uint16_t t[2] = {static_cast<uint16_t>(in(*a, 0, 65535)),
                               static_cast<uint16_t>(in(*b, 0, 65535))};
        memcpy(req.arg, t, sizeof t);
        return req;
    }
    const auto v = parse_int(value);
    if (!v)
        throw Failure(kExitUsage, usage);
    if (kind->arg == Arg::U8) {
        req.arg[0] = static_cast<uint8_t>(in(*v, 0, 255));
    } else if (kind->arg == Arg::U16) {
        const auto u = static_cast<uint16_t>(in(*v, 0, 65535));
        memcpy(req.arg, &u, sizeof u);
    } else {
        const auto i = static_cast<int32_t>(in(*v, INT32_MIN, INT32_MAX));
        memcpy(req.arg, &i, sizeof i);
    }
    return req;
}

void apply_filter(const Camera &cam, FilterRequest &req, const std::string &details) {
    const int32_t r = req.off ? qvoro_filter_disable(cam.dev(), req.kind->id)
                              : qvoro_filter_enable(cam.dev(), req.kind->id, req.arg);
    // Only a result of exactly 1 counts as success. Anything else throws, because the user asked
    // for this filter by name.
    if (r == 1)
        return;
    throw Failure(kExitDevice, std::string("the camera's driver refused to switch filter ") +
                                   req.kind->name + (req.off ? " off" : " on") + details);
}

// Frames are undistorted by default wherever the driver can: a point cloud
// of a flat wall is then flat. An undistort request on the command line
// decides instead.
enum class Geometry { Undistorted, KeptByRequest, NoUndistortion };

Geometry switch_undistortion(const Camera &cam, const std::vector<FilterRequest> &filters) {
    const FilterRequest *asked = nullptr;
    // The loop runs to the end so that the last undistort request wins, matching the order in
    // which run_capture applies them.
    for (const FilterRequest &f : filters)
        if (f.kind->id == FILTER_ID_UNDISTORT)
            asked = &f;
    // The request itself is applied later by apply_filter, which throws if the driver refuses, so
    // the value returned here holds whenever the capture goes on.
    if (asked)
        return asked->off ? Geometry::KeptByRequest : Geometry::Undistorted;
    // Without a request, a refusal is no error: the capture continues in raw geometry and the
    // summary says so.
    return qvoro_filter_enable(cam.dev(), FILTER_ID_UNDISTORT, nullptr) == 1
               ? Geometry::Undistorted
               : Geometry::NoUndistortion;
}

// IMX cameras start with the spatial filters off (they are on for EPC
// cameras): the tool smooths them alike unless a spatial request decides.
void switch_imx_smoothing(const Camera &cam, const std::vector<FilterRequest> &filters) {
    // A spatial request of either kind, "off" included, leaves the setting to apply_filter.
    for (const FilterRequest &f : filters)
        if (f.kind->id == FILTER_ID_SPATIAL)
            return;
    if (cam.model() != "S1")
        return;
    uint8_t level = 5;
    // The result is not checked: this default is a convenience, and a refusal does not stop the
    // capture.
    qvoro_filter_enable(cam.dev(), FILTER_ID_SPATIAL, &level);
}

const char *geometry_text(Geometry g) {
    switch (g) {
    case Geometry::Undistorted:
        return "lens undistorted";
    case Geometry::KeptByRequest:
        return "raw lens geometry (undistort=off)";
    case Geometry::NoUndistortion:
    default:
        return "raw lens geometry (the driver cannot undistort)";
    }
}

// ---- ranges and lenses ---------------------------------------------------------

struct Range {
    uint16_t near_mm, far_mm;
};

// An empty text means no request, and FrameSaver then picks the range from the first frame. The
// checks 0 <= NEAR < FAR <= 60000 come before the casts, so both ends fit in 16 bits.
std::optional<Range> parse_range(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    const size_t colon = text.find(':');
    const auto a = parse_int(text.substr(0, colon));
    const auto b = colon == std::string::npos ? std::nullopt : parse_int(text.substr(colon + 1));
    if (!a || !b || *a < 0 || *b > 60000 || *a >= *b)
        throw Failure(kExitUsage, "--range wants NEAR:FAR in millimetres, 0 <= NEAR < FAR <= 60000");
    return Range{static_cast<uint16_t>(*a), static_cast<uint16_t>(*b)};
}

std::optional<qvoro_pcl_lens_t> parse_lens(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    float v[4];
    char tail;
    // The extra %c catches trailing text: "160,120,200,200x" converts five items, not four, and is
    // refused. The focal tests are written as !(v > 0) so that NaN fails them as well.
    if (sscanf(text.c_str(), "%f,%f,%f,%f%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4 ||
        !(v[2] > 0) || !(v[3] > 0))
        throw Failure(kExitUsage, "--lens wants CX,CY,FX,FY in pixels, focal lengths above 0");
    return qvoro_pcl_lens_t{v[0], v[1], v[2], v[3], 1.0f};
}

// A colour range that spreads the first frame's measured distances (2nd to
// 98th percentile, widened to whole 100 mm) over the palette.
Range auto_range(const std::vector<uint16_t> &dist) {
    std::vector<uint16_t> valid;
    valid.reserve(dist.size());
    for (uint16_t d : dist)
        if (d > 0 && d <= 60000)
            valid.push_back(d);
    // With fewer than two usable distances there is nothing to spread, so a fixed range is used.
    if (valid.size() < 2)
        return {0, 4000};
    auto at = [&](double q) {
        // nth_element reorders only as far as needed to put the wanted value in place. The second
        // call may start from the order the first one left, since it searches the whole vector
        // again.
        auto it = valid.begin() + static_cast<long>(q * double(valid.size() - 1));
        std::nth_element(valid.begin(), it, valid.end());
        return int(*it);
    };
    // The low end is rounded down and the high end up to a multiple of 100: 1234 and 2871 give
    // 1200 to 2900.
    const int lo = at(0.02) / 100 * 100;
    const int hi = std::min(60000, (at(0.98) + 99) / 100 * 100);
    // A flat scene can round both ends to the same value, such as 1200 and 1200. The range is then
    // made 100 mm wide, so NEAR stays below FAR.
    return {static_cast<uint16_t>(lo), static_cast<uint16_t>(hi > lo ? hi : lo + 100)};
}

// ---- capture errors ----------------------------------------------------------

// The callbacks get no user pointer: they report into this record.
struct ErrorReport {
    // Both fields are atomic, so the callback may write them from another thread while the capture
    // loop reads them.
    std::atomic<int32_t> discarded{0};
    std::atomic<int32_t> stopped{0}; // the code that ended the capture, if one did
};
ErrorReport g_report;

bool on_error(qvoro_dev_t *, int32_t err, int32_t data) {
    // This code is tested first so that a discarded frame is not recorded as a stop. The value is
    // stored, not added, because it is already a running total.
    if (err == QVORO_ERR_CAP_FRAME_DISCARD)
        g_report.discarded.store(data); // the capture's total so far
    else if (err < 0)
        g_report.stopped.store(err);
    return true;
}

// ---- progress ------------------------------------------------------------------

struct Progress {
    // Progress is drawn only on a terminal, so output sent to a file or pipe carries no carriage
    // returns or escape codes.
    bool on = isatty(STDOUT_FILENO) == 1;
    void show(int done, int total, double rate, uint32_t dropped, int32_t discarded) {
        if (!on)
            return;
        printf("\r  frame %d/%d  %.1f frames/s  dropped %u  discarded %d ", done, total, rate,
               dropped, discarded);
        // The line has no newline, so a line-buffered terminal would not show it without the
        // flush.
        fflush(stdout);
    }
    void clear() {
        // Returns to the line start and erases to its end, so that the summary or error message
        // does not land on top of old progress text.
        if (on)
            printf("\r\033[K");
    }
};

// ---- one frame -------------------------------------------------------------------

struct Images {
    int w = 0, h = 0;
    std::vector<uint16_t> dist, gray;
    std::vector<uint8_t> rgb, ir;
    std::vector<float> metres, pcl;
    void size_for(const qvoro_frame_info_t &fi) {
        w = static_cast<int>(fi.width);
        h = static_cast<int>(fi.height);
        const size_t n = size_t(w) * size_t(h);
        dist.resize(n);
        gray.resize(n);
        rgb.resize(3 * n);
        ir.resize(n);
        metres.resize(n);
        pcl.resize(3 * n);
    }
    int32_t pixels() const { return w * h; }
};

// Pads the number to four digits: stem "depth", number 7 and "png" give "depth_0007.png". From
// 10000 on the name just grows longer.
std::string numbered(const std::string &dir, const char *stem, int i, const char *ext) {
    char name[64];
    snprintf(name, sizeof name, "%s_%04d.%s", stem, i, ext);
    return (std::filesystem::path(dir) / name).string();
}

void check_written(const std::string &err) {
    if (!err.empty())
        throw Failure(kExitDevice, "cannot write " + err);
}

// Points of measured pixels only, in pixel order, coloured like the depth map.
std::vector<ColouredPoint> measured_points(const Images &im) {
    std::vector<ColouredPoint> pts;
    pts.reserve(im.dist.size());
    for (int32_t i = 0; i < im.pixels(); ++i) {
        const float *p = &im.pcl[3 * size_t(i)];
        const float m = im.metres[size_t(i)];
        // Skips pixels without a distance and the codes above 60000, which become 60 m or more
        // after scaling. A NaN in any coordinate makes the sum NaN, so one test covers all three.
        if (!(m > 0.0f && m < 60.0f) || std::isnan(p[0] + p[1] + p[2]))
            continue;
        const uint8_t *c = &im.rgb[3 * size_t(i)];
        pts.push_back({p[0], p[1], p[2], c[0], c[1], c[2]});
    }
    return pts;
}

// Turns each raw frame into its four files.
class FrameSaver {
public:
    FrameSaver(const CaptureOptions &opt, std::optional<Range> range,
               std::optional<qvoro_pcl_lens_t> lens, std::string details)
        : dir_(opt.out_dir), range_(range), lens_(lens), details_(std::move(details)) {}

    void save(qvoro_dev_t *dev, const uint8_t *raw, int32_t raw_len,
              const qvoro_frame_info_t &fi, int index) {
        decode(dev, raw, raw_len, fi);
        // Without --range, the first frame fixes the range for the whole capture, so that a colour
        // means the same distance in every picture.
        if (!range_)
            range_ = auto_range(im_.dist);
        qvoro_cmap_dist_u16_to_RGB(im_.rgb.data(), int32_t(im_.rgb.size()), im_.dist.data(),
                                   im_.pixels(), QVORO_CMAP_OUTFMT_RGB, range_->near_mm,
                                   range_->far_mm);
        qvoro_cmap_gray_u16_to_IR(im_.ir.data(), int32_t(im_.ir.size()), im_.gray.data(),
                                  im_.pixels(), kIrBalance);
        check_written(write_png_gray16(numbered(dir_, "depth", index, "png"), im_.w, im_.h,
                                       im_.dist.data()));
        check_written(write_png_rgb8(numbered(dir_, "depth_color", index, "png"), im_.w, im_.h,
                                     im_.rgb.data()));
        check_written(write_png_gray8(numbered(dir_, "ir", index, "png"), im_.w, im_.h,
                                      im_.ir.data()));
        // Comes last because the points take their colours from the rgb buffer filled above.
        if (clouds_)
            cloud(dev, fi, index);
    }

    bool clouds() const { return clouds_; }
    // Valid only after a first save(): until then the range may still be empty when none was
    // requested.
    const Range &range() const { return *range_; }
    const Images &images() const { return im_; }

private:
    void decode(qvoro_dev_t *dev, const uint8_t *raw, int32_t raw_len,
                const qvoro_frame_info_t &fi) {
        // Compares the width as well as the pixel count, because 320 x 240 and 240 x 320 have
        // equal counts but different rows.
        if (size_t(fi.width) * fi.height != im_.dist.size() || fi.width != uint32_t(im_.w))
            im_.size_for(fi);
        const int32_t n = im_.pixels();
        // Both calls must report exactly n pixels. The n > 0 test refuses an empty frame, which
        // later code relies on when it indexes the centre pixel and divides by the pixel count.
        if (n > 0 && qvoro_frame_get_dist_u16(dev, im_.dist.data(), n, raw, raw_len, &fi) == n &&
            qvoro_frame_get_gray_u16(dev, im_.gray.data(), n, raw, raw_len, &fi) == n)
            return;
        throw Failure(kExitDevice, "cannot decode frame " + std::to_string(fi.frame_idx) +
                                       " (format " + std::to_string(fi.frame_format) + ", " +
                                       std::to_string(fi.width) + " x " +
                                       std::to_string(fi.height) + ")" + details_);
    }

    void cloud(qvoro_dev_t *dev, const qvoro_frame_info_t &fi, int index) {
        // The same metres qvoro_frame_get_dist_f32 gives, without decoding
        // the frame a second time.
        qv_conv_u16_f32(im_.metres.data(), im_.dist.data(), im_.pixels(), 0.001f);
        const int32_t n = qvoro_frame_get_pcl(dev, im_.pcl.data(), int32_t(im_.pcl.size()),
                                              im_.metres.data(), im_.pixels(), im_.w, im_.h,
                                              lens_ ? &*lens_ : nullptr);
        if (n != im_.pixels()) {
            // Not an error: the pictures of this frame are already written, and later frames skip
            // the cloud step. The summary reports it.
            clouds_ = false; // the lens is missing for good
            return;
        }
        char comment[96];
        snprintf(comment, sizeof comment, "qvoro frame %u, %d x %d, measured pixels only",
                 unsigned(fi.frame_idx), im_.w, im_.h);
        check_written(write_ply(numbered(dir_, "cloud", index, "ply"), measured_points(im_), comment));
    }

    std::string dir_;
    std::optional<Range> range_;
    std::optional<qvoro_pcl_lens_t> lens_;
    std::string details_;
    Images im_;
    bool clouds_ = true;
};

// Frames counted as they arrive.
struct Tally {
    int got = 0;
    uint32_t dropped = 0;
    std::optional<uint16_t> last_idx;
    qvoro_frame_info_t info{};
    Clock::time_point first_at{}, last_at{};

    // Must be called before got is incremented, since got == 0 marks the first frame. run_capture
    // raises got itself, after the frame has been saved.
    void arrived(const qvoro_frame_info_t &fi) {
        last_at = Clock::now();
        if (got == 0)
            first_at = last_at;
        info = fi;
        // Frame indices run on without gaps unless frames were lost (the
        // camera skipped them or the ready list overflowed).
        if (last_idx)
            dropped += static_cast<uint16_t>(fi.frame_idx - *last_idx - 1);
        last_idx = fi.frame_idx;
    }
    double seconds() const { return std::chrono::duration<double>(last_at - first_at).count(); }
    // Counts intervals, not frames: 31 frames over 1.5 s are 30 intervals, so 20 frames/s. A
    // single frame has no interval and gives 0.
    double rate() const { return got > 1 && seconds() > 0 ? (got - 1) / seconds() : 0.0; }
};

// Needs at least one saved frame, because it reads the colour range and the last frame's pixels
// from the saver.
void print_summary(const Camera &cam, const CaptureOptions &opt, const Tally &t,
                   const FrameSaver &saver, Geometry geometry) {
    const Images &im = saver.images();
    const qvoro_frame_info_t &fi = t.info;
    printf("captured %d frames from %s (%s) in %.2f s: %.1f frames/s, %u dropped, %d discarded\n",
           t.got, cam.uri().c_str(), cam.dev()->product, t.seconds(), t.rate(), t.dropped,
           g_report.discarded.load());
    printf("frames: %u x %u, format %u, %s; distance colours %u-%u mm\n", unsigned(fi.width),
           unsigned(fi.height), unsigned(fi.frame_format), geometry_text(geometry),
           unsigned(saver.range().near_mm), unsigned(saver.range().far_mm));
    // Row h/2, column w/2: for 320 x 240 this is 120 * 320 + 160 = 38560.
    const size_t centre = size_t(im.h / 2) * size_t(im.w) + size_t(im.w / 2);
    const auto measured = std::count_if(im.dist.begin(), im.dist.end(),
                                        [](uint16_t d) { return d > 0 && d <= 60000; });
    const uint16_t c = im.dist[centre];
    const std::string centre_text = c == 0       ? "no measurement"
                                    : c > 60000 ? "code " + std::to_string(c) + " (no distance)"
                                                : std::to_string(c) + " mm";
    printf("last frame: centre pixel %s, %.1f %% of pixels measured\n", centre_text.c_str(),
           100.0 * double(measured) / double(im.pixels()));
    printf("wrote %d files to %s: depth_NNNN.png (16-bit, mm), depth_color_NNNN.png, "
           "ir_NNNN.png%s\n",
           t.got * (saver.clouds() ? 4 : 3), opt.out_dir.c_str(),
           saver.clouds() ? ", cloud_NNNN.ply (metres)" : "");
    if (!saver.clouds())
        printf("point clouds skipped: no lens parameters for this camera (give --lens "
               "CX,CY,FX,FY)\n");
}

} // namespace

int run_capture(const Common &common, const CaptureOptions &opt) {
    // Everything the command line can get wrong is checked before the
    // camera is touched.
    std::vector<FilterRequest> filters;
    for (const std::string &f : opt.filters)
        filters.push_back(parse_filter(f));
    const std::optional<Range> range = parse_range(opt.range);
    const std::optional<qvoro_pcl_lens_t> lens = parse_lens(opt.lens);

    std::error_code ec;
    std::filesystem::create_directories(opt.out_dir, ec);
    if (ec)
        throw Failure(kExitDevice, "cannot create " + opt.out_dir + ": " + ec.message());

    // Declared before the camera so that the camera is closed before the library is shut down, on
    // errors as well.
    Session session(common);
    Camera cam(opt.uri, session);
    qvoro_dev_t *dev = cam.dev();
    if (opt.fps > 0)
        cam.set_frame_rate(static_cast<uint32_t>(opt.fps));
    // The defaults are switched before the explicit requests below, so a request has the last
    // word.
    const Geometry geometry = switch_undistortion(cam, filters);
    switch_imx_smoothing(cam, filters);
    for (FilterRequest &f : filters)
        apply_filter(cam, f, session.details());

    // Registered before the start, so that an error raised right after it is not missed.
    qvoro_cap_set_callback_on_error(dev, on_error);
    if (!qvoro_cap_start(dev))
        throw Failure(kExitDevice, "capture failed to start" + session.details());

    std::vector<uint8_t> raw(kFrameBytes);
    FrameSaver saver(opt, range, lens, session.details());
    Progress progress;
    Tally tally;
    int empty_waits = 0;
    try {
        while (tally.got < opt.frames) {
            qvoro_frame_t first{};
            const int32_t r = qvoro_cap_get_frames(dev, 1, raw.data(), kFrameBytes, &first);
            if (r < 0)
                throw Failure(kExitDevice, std::string("capture stopped: ") +
                                               qvoro_error_name(r) + session.details());
            // The callback took the code that ended the capture (the end of
            // a recording, say): no frame will come.
            if (r == 0 && g_report.stopped.load() < 0 && !qvoro_cap_is_ongoing(dev))
                throw Failure(kExitDevice, std::string("capture stopped after ") +
                                               std::to_string(tally.got) + " frame(s): " +
                                               qvoro_error_name(g_report.stopped.load()) +
                                               session.details());
            if (r == 0) {
                if (++empty_waits > kEmptyWaitsAllowed)
                    throw Failure(kExitDevice, "capture failed: no frame arrived" +
                                                   session.details());
                continue;
            }
            empty_waits = 0;
            tally.arrived(first.info);
            // Limits the reported size to the buffer, so the decoder is never told to read past
            // the end of raw.
            const auto raw_len = static_cast<int32_t>(std::min(first.info.frame_size, kFrameBytes));
            saver.save(dev, raw.data(), raw_len, first.info, tally.got);
            ++tally.got;
            progress.show(tally.got, opt.frames, tally.rate(), tally.dropped,
                          g_report.discarded.load());
        }
    } catch (...) {
        progress.clear();
        // Stops the capture while the buffer and the camera still exist, then rethrows the same
        // exception for the caller to report.
        qvoro_cap_stop(dev);
        throw;
    }
    qvoro_cap_stop(dev);
    progress.clear();
    print_summary(cam, opt, tally, saver, geometry);
    return kExitOk;
}

} // namespace tool
