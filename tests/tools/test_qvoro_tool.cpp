// The qvoro tool as a user runs it: each case starts it through the
// emulator's launcher in a scratch directory and checks its exit code, its
// output and the files it wrote. The pictures and clouds are read back with
// libpng and compared with the emulator's ground truth, which this process
// obtains from an emulated camera configured alike.
#include "drivers/drivers.h"
#include "qvoro.h"
#include "qvoro_sim.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using qvtest::TempDir;

namespace {

constexpr int kW = 320, kH = 240, kN = kW * kH;

struct Result {
    int code = -1;
    std::string out, err;
};

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    return w;
}

// qvoro-sim SIM_OPTIONS -- qvoro ARGS, in `dir`, the log kept there too.
Result run_tool(const TempDir &dir, const std::string &sim_options,
                const std::vector<std::string> &args) {
    std::vector<std::string> argv = {QVORO_SIM_LAUNCHER};
    for (const std::string &w : words(sim_options))
        argv.push_back(w);
    argv.push_back("--");
    argv.push_back(QVORO_TOOL);
    for (const std::string &a : args)
        argv.push_back(a);
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    const std::string where = dir.path().string();

    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(where.c_str()) != 0)
            _exit(127);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    r.out = qvtest::read_file(out);
    r.err = qvtest::read_file(err);
    return r;
}

// ---- reading the files back ---------------------------------------------------

struct Png {
    int width = 0, height = 0, bit_depth = 0, colour_type = -1;
    std::vector<uint16_t> samples; // host order, channels interleaved
};

// Classic libpng reading: the samples as stored, no gamma handling.
// Nothing with a destructor lives across the setjmp.
bool read_png_rows(FILE *fp, Png *img, std::vector<uint8_t> *bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    img->width = static_cast<int>(png_get_image_width(png, info));
    img->height = static_cast<int>(png_get_image_height(png, info));
    img->bit_depth = png_get_bit_depth(png, info);
    img->colour_type = png_get_color_type(png, info);
    const size_t row = png_get_rowbytes(png, info);
    bytes->resize(row * static_cast<size_t>(img->height));
    for (int r = 0; r < img->height; ++r)
        png_read_row(png, bytes->data() + row * static_cast<size_t>(r), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

Png read_png(const std::string &path) {
    Png img;
    std::vector<uint8_t> bytes;
    FILE *fp = fopen(path.c_str(), "rb");
    const bool ok = fp && read_png_rows(fp, &img, &bytes);
    if (fp)
        fclose(fp);
    if (!ok) {
        ADD_FAILURE() << "not a readable PNG: " << path;
        return {};
    }
    if (img.bit_depth == 16) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            img.samples.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    } else {
        img.samples.assign(bytes.begin(), bytes.end());
    }
    return img;
}

struct Vertex {
    float x, y, z;
    uint8_t rgb[3];
};

float le_f32(const uint8_t *p) {
    const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                       uint32_t(p[3]) << 24;
    float f;
    memcpy(&f, &u, 4);
    return f;
}

std::vector<Vertex> read_ply(const std::string &path) {
    const std::string data = qvtest::read_file(path);
    const std::string end = "end_header\n";
    const size_t body = data.find(end);
    if (body == std::string::npos) {
        ADD_FAILURE() << "no PLY header in " << path;
        return {};
    }
    const std::string header = data.substr(0, body);
    const size_t at = header.find("element vertex ");
    const size_t count = at == std::string::npos ? 0 : std::stoul(header.substr(at + 15));
    EXPECT_EQ(header.rfind("ply\nformat binary_little_endian 1.0\n", 0), 0u) << header;
    EXPECT_NE(header.find("property float x\nproperty float y\nproperty float z\n"
                          "property uchar red\nproperty uchar green\nproperty uchar blue\n"),
              std::string::npos)
        << header;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data() + body + end.size());
    EXPECT_EQ(data.size() - body - end.size(), count * 15) << "body size of " << path;
    std::vector<Vertex> v(std::min(count, (data.size() - body - end.size()) / 15));
    for (Vertex &x : v) {
        x = {le_f32(p), le_f32(p + 4), le_f32(p + 8), {p[12], p[13], p[14]}};
        p += 15;
    }
    return v;
}

// ---- ground truth ------------------------------------------------------------

// Pixels away from any edge of the scene: the truth is planar-smooth over
// their whole 5 x 5 neighbourhood (small second differences).
std::vector<bool> flat_interior(const std::vector<float> &t) {
    auto at = [&](int c, int r) { return t[size_t(r) * kW + size_t(c)]; };
    std::vector<bool> smooth(kN, false), inner(kN, false);
    for (int r = 1; r + 1 < kH; ++r)
        for (int c = 1; c + 1 < kW; ++c)
            smooth[size_t(r) * kW + size_t(c)] =
                std::fabs(at(c - 1, r) + at(c + 1, r) - 2 * at(c, r)) < 3.0f &&
                std::fabs(at(c, r - 1) + at(c, r + 1) - 2 * at(c, r)) < 3.0f;
    for (int r = 3; r + 3 < kH; ++r)
        for (int c = 3; c + 3 < kW; ++c) {
            bool all = true;
            for (int dr = -2; dr <= 2 && all; ++dr)
                for (int dc = -2; dc <= 2 && all; ++dc)
                    all = smooth[size_t(r + dr) * kW + size_t(c + dc)];
            inner[size_t(r) * kW + size_t(c)] = all;
        }
    return inner;
}

// An emulated camera in this process, configured like the tool's, with one
// frame captured so the emulator answers truth questions about it. With
// `undistorted` the truth is seen as the tool sees EPC frames by default:
// through the driver's undistortion map, and this camera's clouds use the
// undistorted lens too.
struct Truth {
    TempDir cwd{true}; // calibration files of the camera go here
    qvoro_dev_t h{};
    std::vector<float> dist_mm, amplitude;
    // Flat interior pixels (see flat_interior), and those of them on the
    // back wall (told apart from the floor by its reflectivity).
    std::vector<bool> interior, wall;

    explicit Truth(const std::string &options, bool undistorted = false) {
        // The library colour map the expected colours come from is built by
        // qvoro_init (once per process).
        static TempDir logs;
        qvoro_init(logs.file("qvoro.log").c_str());
        char err[256];
        if (qvsim_configure(options.c_str(), err, sizeof err) != 0) {
            ADD_FAILURE() << err;
            return;
        }
        qvoro_dev_t list[1];
        if (qvoro_dev_list(list, 1) != 1 || (h = list[0], qvoro_dev_open(&h) != &h)) {
            ADD_FAILURE() << "no emulated camera";
            return;
        }
        std::vector<uint8_t> raw(1 << 21);
        qvoro_frame_t f{};
        if (!qvoro_cap_snapshot(&h, raw.data(), uint32_t(raw.size()), &f)) {
            ADD_FAILURE() << "no frame";
            return;
        }
        dist_mm.resize(kN);
        amplitude.resize(kN);
        EXPECT_EQ(qvsim_truth_image(0, f.info.frame_idx, 1, dist_mm.data(), kN), kN);
        EXPECT_EQ(qvsim_truth_image(0, f.info.frame_idx, 2, amplitude.data(), kN), kN);
        interior = flat_interior(dist_mm);
        wall.assign(kN, false);
        for (size_t p = 0; p < size_t(kN); ++p) {
            const double m = dist_mm[p] / 1000.0; // amplitude 2000 refl / m^2 at integration 500
            wall[p] = interior[p] && std::fabs(amplitude[p] * m * m / 2000.0 - 0.7) < 0.02;
        }
        if (undistorted)
            undistort();
    }
    ~Truth() { qvoro_dev_close(&h); }

    void undistort() {
        ASSERT_EQ(qvoro_filter_enable(&h, FILTER_ID_UNDISTORT, nullptr), 1);
        const qvoro_lens_param_t lens = qv::lens_default(qv::LensFamily::Epc);
        qv_len_map_t map{};
        ASSERT_EQ(qv_calib_len_init_map(&map, &lens), kN);
        const std::vector<float> d = dist_mm, a = amplitude;
        const std::vector<bool> in = interior, on_wall = wall;
        for (size_t p = 0; p < size_t(kN); ++p) {
            const int32_t s = map.map[p];
            dist_mm[p] = s < 0 ? NAN : d[size_t(s)];
            amplitude[p] = s < 0 ? NAN : a[size_t(s)];
            interior[p] = s >= 0 && in[size_t(s)];
            wall[p] = s >= 0 && on_wall[size_t(s)];
        }
        qv_calib_len_uninit_map(&map);
    }
};

std::string frame_file(const TempDir &dir, const char *stem, int i, const char *ext) {
    char name[64];
    snprintf(name, sizeof name, "out/%s_%04d.%s", stem, i, ext);
    return dir.file(name);
}

// The files of a capture against the truth: distances within `tol_mm` on
// flat interior pixels (no limit when negative; most measured), colours exactly the library colour map of those
// distances over `range`, the infrared picture the truth's amplitudes (or at
// least not flat), and the cloud
// exactly the library's points of the measured pixels, coloured alike.
void check_capture(const TempDir &dir, int frames, Truth &truth, float tol_mm,
                   uint16_t range_min, uint16_t range_max, const qvoro_pcl_lens_t *lens,
                   bool ir_from_truth) {
    const std::vector<bool> &interior = truth.interior;
    size_t checked = 0;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Png depth = read_png(frame_file(dir, "depth", i, "png"));
        const Png colour = read_png(frame_file(dir, "depth_color", i, "png"));
        const Png ir = read_png(frame_file(dir, "ir", i, "png"));
        ASSERT_EQ(std::vector<int>({depth.width, depth.height, depth.bit_depth, depth.colour_type}),
                  std::vector<int>({kW, kH, 16, PNG_COLOR_TYPE_GRAY}));
        ASSERT_EQ(std::vector<int>({colour.width, colour.height, colour.bit_depth, colour.colour_type}),
                  std::vector<int>({kW, kH, 8, PNG_COLOR_TYPE_RGB}));
        ASSERT_EQ(std::vector<int>({ir.width, ir.height, ir.bit_depth, ir.colour_type}),
                  std::vector<int>({kW, kH, 8, PNG_COLOR_TYPE_GRAY}));

        // Pixels the decoder marks (0, codes above 60000) hold no distance;
        // most interior pixels must be measured (dim ones may be filtered).
        double worst = 0, sum = 0;
        size_t interior_n = 0, measured = 0;
        for (size_t p = 0; p < size_t(kN); ++p) {
            if (!interior[p])
                continue;
            ++interior_n;
            if (depth.samples[p] == 0 || depth.samples[p] > 60000)
                continue;
            ++measured;
            const double e = std::fabs(double(depth.samples[p]) - truth.dist_mm[p]);
            worst = std::max(worst, e);
            sum += e;

        }
        checked += measured;
        if (tol_mm >= 0) {
            EXPECT_LE(worst, tol_mm);
        }
        EXPECT_GE(measured, interior_n * 90 / 100) << measured << " of " << interior_n;
        if (i == 0 && tol_mm >= 0)
            printf("distance error on %zu flat interior pixels: mean %.2f mm, max %.2f mm\n",
                   measured, measured ? sum / double(measured) : 0.0, worst);

        std::vector<uint8_t> want_rgb(3 * size_t(kN));
        std::vector<uint16_t> mm(depth.samples.begin(), depth.samples.end());
        qvoro_cmap_dist_u16_to_RGB(want_rgb.data(), int32_t(want_rgb.size()), mm.data(), kN,
                                   QVORO_CMAP_OUTFMT_RGB, range_min, range_max);
        EXPECT_TRUE(std::equal(want_rgb.begin(), want_rgb.end(), colour.samples.begin()));

        if (ir_from_truth) {
            // Gray is the first exposure's amplitude as sent (12 bits),
            // scaled so the mean lands on 128.
            std::vector<int64_t> amp(kN);
            int64_t sum = 0;
            for (size_t p = 0; p < size_t(kN); ++p)
                sum += amp[p] = std::clamp<int64_t>(std::lround(truth.amplitude[p]), 0, 4095);
            const int64_t mean = sum / kN;
            int worst_ir = 0;
            for (size_t p = 0; p < size_t(kN); ++p)
                worst_ir = std::max(worst_ir, std::abs(int(ir.samples[p]) -
                                                       int(std::min<int64_t>(255, amp[p] * 128 / mean))));
            EXPECT_LE(worst_ir, 1);
        } else {
            const auto [lo, hi] = std::minmax_element(ir.samples.begin(), ir.samples.end());
            EXPECT_GT(int(*hi) - int(*lo), 50) << "infrared picture without contrast";
        }

        // The cloud: the library's points for these distances, measured
        // pixels only, in pixel order.
        std::vector<float> metres(kN), pcl(3 * size_t(kN));
        qv_conv_u16_f32(metres.data(), mm.data(), kN, 0.001f);
        ASSERT_EQ(qvoro_frame_get_pcl(&truth.h, pcl.data(), 3 * kN, metres.data(), kN, kW, kH, lens),
                  kN);
        const std::vector<Vertex> cloud = read_ply(frame_file(dir, "cloud", i, "ply"));
        size_t k = 0;
        for (size_t p = 0; p < size_t(kN); ++p) {
            const float *q = &pcl[3 * p];
            if (!(metres[p] > 0 && metres[p] < 60) || std::isnan(q[0] + q[1] + q[2]))
                continue;
            ASSERT_LT(k, cloud.size());
            const Vertex &v = cloud[k++];
            ASSERT_EQ(std::vector<float>({v.x, v.y, v.z}), std::vector<float>(q, q + 3)) << p;
            ASSERT_EQ(std::vector<uint8_t>(v.rgb, v.rgb + 3),
                      std::vector<uint8_t>(&colour.samples[3 * p], &colour.samples[3 * p] + 3));
            // Radial distance preserved by the projection.
            ASSERT_NEAR(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), metres[p], 1e-5f * metres[p] + 1e-6f);
        }
        EXPECT_EQ(k, cloud.size());
        EXPECT_GT(k, size_t(kN) / 2);
    }
    EXPECT_GT(checked, size_t(frames) * kN / 4) << "too few flat interior pixels";
}

// Calibrated EPC distances on flat interior pixels. Single frames carry the
// sensor's noise, which grows as the light falls (some 25 mm at the far
// wall's amplitude of about 50 samples), so the result must be unbiased
// everywhere and within 10 mm where the light is strong (amplitude >= 200:
// 95 % of the pixels).
void check_calibrated_distances(const TempDir &dir, int frames, const Truth &truth) {
    const std::vector<bool> &interior = truth.interior;
    std::vector<double> all, bright;
    double sum = 0;
    size_t rejected = 0;
    for (int i = 0; i < frames; ++i) {
        const Png depth = read_png(frame_file(dir, "depth", i, "png"));
        ASSERT_EQ(depth.samples.size(), size_t(kN));
        for (size_t p = 0; p < size_t(kN); ++p) {
            if (!interior[p])
                continue;
            if (depth.samples[p] == 0 || depth.samples[p] > 60000) {
                rejected += truth.amplitude[p] >= 200; // dim pixels may be filtered out
                continue;
            }
            const double e = double(depth.samples[p]) - truth.dist_mm[p];
            sum += e;
            all.push_back(std::fabs(e));
            if (truth.amplitude[p] >= 200)
                bright.push_back(std::fabs(e));
        }
    }
    ASSERT_GT(bright.size(), size_t(kN) / 10);
    std::sort(all.begin(), all.end());
    std::sort(bright.begin(), bright.end());
    auto pct = [](const std::vector<double> &v, int p) { return v[v.size() * size_t(p) / 100]; };
    const double mean = sum / double(all.size());
    printf("calibrated distances, %zu flat interior pixels: mean error %.2f mm, |e| median %.1f, "
           "max %.1f mm; amplitude >= 200: 95%% %.1f, max %.1f mm, %zu rejected\n",
           all.size(), mean, pct(all, 50), all.back(), pct(bright, 95), bright.back(), rejected);
    EXPECT_LT(rejected, bright.size() / 100);
    EXPECT_LT(std::fabs(mean), 2.0);
    EXPECT_LT(pct(all, 50), 4.0);
    EXPECT_LE(pct(bright, 95), 10.0);
}

// The plane z = a x + b y + c fitted (least squares) to the back wall's
// points of a cloud the tool wrote: its pixels are the measured ones of the
// depth picture, in order, so each point is known by its pixel.
struct WallFit {
    double a = 0, b = 0, c = 0, rms = 0, tilt_deg = 0, x_min = 0, x_max = 0;
    size_t points = 0;
};

WallFit fit_back_wall(const TempDir &dir, int frame, const std::vector<bool> &wall) {
    const Png depth = read_png(frame_file(dir, "depth", frame, "png"));
    const std::vector<Vertex> cloud = read_ply(frame_file(dir, "cloud", frame, "ply"));
    std::vector<const Vertex *> pts;
    size_t k = 0;
    for (size_t p = 0; p < depth.samples.size() && k < cloud.size(); ++p) {
        const uint16_t mm = depth.samples[p];
        if (mm == 0 || mm >= 60000)
            continue;
        const Vertex &v = cloud[k++];
        if (wall[p])
            pts.push_back(&v);
    }
    WallFit f;
    f.points = pts.size();
    if (pts.size() < 3)
        return f;
    // Normal equations, solved by Cramer's rule.
    double s[3][3] = {}, r[3] = {};
    for (const Vertex *v : pts) {
        const double w[3] = {v->x, v->y, 1.0};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                s[i][j] += w[i] * w[j];
            r[i] += w[i] * v->z;
        }
    }
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double k3[3];
    for (int c = 0; c < 3; ++c) {
        double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] = j == c ? r[i] : s[i][j];
        k3[c] = det(m) / det(s);
    }
    f.a = k3[0], f.b = k3[1], f.c = k3[2];
    double ss = 0;
    f.x_min = f.x_max = pts[0]->x;
    for (const Vertex *v : pts) {
        const double e = v->z - (f.a * v->x + f.b * v->y + f.c);
        ss += e * e;
        f.x_min = std::min<double>(f.x_min, v->x);
        f.x_max = std::max<double>(f.x_max, v->x);
    }
    f.rms = std::sqrt(ss / double(pts.size()));
    f.tilt_deg = std::atan(std::hypot(f.a, f.b)) * 180.0 / M_PI;
    return f;
}

size_t lines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

} // namespace

TEST(QvoroTool, ListAndInfoDescribeTheCameras) {
    TempDir dir;
    Result r = run_tool(dir, "--cameras 2 --model E2,T0", {"list"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.out), 3u) << r.out;
    EXPECT_NE(r.out.find("usb://001:001:002    QVORO-E2-320"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hw 2, sw 262, boot 1       E2 (EPC chip driver)"), std::string::npos);
    EXPECT_NE(r.out.find("usb://001:002:003    QVORO-T0-320"), std::string::npos);
    EXPECT_NE(r.out.find("T0 (TI OP8241 chip driver)"), std::string::npos);
    EXPECT_EQ(r.err, "");

    r = run_tool(dir, "--cameras 2 --model E2,T0 --fps 15", {"info", "usb://001:002:003"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *want :
         {"camera         usb://001:002:003\n", "product        QVORO-T0-320 (vendor QVORO)\n",
          "driver         TI OP8241 chip driver (model T0)\n",
          "modulation     48000000 Hz (unambiguous range 3123 mm)\n",
          "frame rate     15 frames/s\n", "integration    500, no second exposure\n",
          "calibration    none on the camera\n", "hardware id    0x"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;
}

TEST(QvoroTool, CaptureWritesPicturesAndCloudsMatchingTheScene) {
    // A TI camera: distances are the phase word scaled, so without the fixed
    // pattern they are the scene's within the phase step.
    const std::string options = "--model T0 --scene ramp:600:2900 --fpn 0 --pace off";
    Truth truth(options);
    TempDir dir;
    const Result r = run_tool(dir, options,
                              {"capture", "--frames", "3", "--out", "out", "--range", "500:3000",
                               "--lens", "159.5,119.5,210,210"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("captured 3 frames from usb://001:001:002 (QVORO-T0-320)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", raw lens geometry (the driver cannot undistort);"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("wrote 12 files to out"), std::string::npos) << r.out;
    const qvoro_pcl_lens_t lens{159.5f, 119.5f, 210.0f, 210.0f, 1.0f};
    check_capture(dir, 3, truth, 2.0f, 500, 3000, &lens, true);
}

TEST(QvoroTool, CaptureFromACalibratedEpcCameraMatchesTheScene) {
    // The camera's factory calibration is downloaded when the tool opens it;
    // the clouds use the driver's lens.
    // The tool undistorts the frames, so the truth is undistorted alike.
    const std::string options = "--model E2 --calib 12000000 --pace off";
    Truth truth(options, true);
    TempDir dir;
    Result r =
        run_tool(dir, options, {"capture", "--frames", "3", "--out", "out", "--range", "500:4000"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("format 2, lens undistorted;"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote 12 files to out"), std::string::npos) << r.out;
    check_capture(dir, 3, truth, -1, 500, 4000, nullptr, false);
    check_calibrated_distances(dir, 3, truth);
    r = run_tool(dir, options, {"info"});
    EXPECT_NE(r.out.find(": verified, made 2023-11-14 22:13:20 UTC"), std::string::npos) << r.out;
}

TEST(QvoroTool, AnImxCameraGives640x480PicturesAndClouds) {
    // Calibration downloaded at open, frames undistorted and smoothed; the
    // clouds' wall pixels lie near the room's back wall at 3.5 m.
    const std::string options = "--model S1 --calib 20000000 --pace off";
    TempDir dir;
    Result r = run_tool(dir, options, {"info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("driver         SONY chip driver (model S1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": verified, made 2023-11-14 22:13:20 UTC"), std::string::npos) << r.out;
    r = run_tool(dir, options, {"capture", "--frames", "2", "--out", "out"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("(QVORO-S1-640)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames: 640 x 480, format 2, lens undistorted;"), std::string::npos) << r.out;
    for (const char *kind : {"depth", "depth_color", "ir"}) {
        const Png p = read_png(frame_file(dir, kind, 1, "png"));
        EXPECT_EQ(p.width, 640) << kind;
        EXPECT_EQ(p.height, 480) << kind;
    }
    const std::vector<Vertex> cloud = read_ply(frame_file(dir, "cloud", 1, "ply"));
    EXPECT_GT(cloud.size(), size_t(640 * 480) * 8 / 10);
    const size_t far = size_t(std::count_if(cloud.begin(), cloud.end(),
                                            [](const Vertex &v) { return std::fabs(v.z - 3.5f) < 0.02f; }));
    EXPECT_GT(far, cloud.size() / 4);
}

TEST(QvoroTool, TheMainJobsCloudsShowTheBackWallFlat) {
    // The README's main job (scripts/demo.sh): 30 frames of the default room
    // from a calibrated EPC camera at its own pace. Its lens bends the view
    // strongly; the tool undistorts, so the wall at 3.5 m is a plane facing
    // the camera out to the sides of the view.
    const std::string options = "--model E2 --calib 12000000";
    std::vector<bool> wall;
    {
        Truth truth(options, true);
        wall = truth.wall;
    }
    TempDir dir;
    Result r = run_tool(dir, options, {"capture", "--frames", "30", "--out", "out"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("format 2, lens undistorted;"), std::string::npos) << r.out;
    WallFit f = fit_back_wall(dir, 29, wall);
    printf("back wall, undistorted: %zu points, z = %.4f x + %.4f y + %.4f m, tilt %.2f deg, "
           "rms %.2f mm\n", f.points, f.a, f.b, f.c, f.tilt_deg, f.rms * 1000);
    EXPECT_GT(f.points, size_t(kN) / 5);
    EXPECT_LT(f.x_min, -2.5);
    EXPECT_GT(f.x_max, 2.5);
    EXPECT_NEAR(f.c, 3.5, 0.020);
    EXPECT_LT(f.tilt_deg, 1.0);
    EXPECT_LT(f.rms, 0.010);

    // undistort=off keeps the lens's geometry: the same wall bends.
    {
        Truth truth(options);
        wall = truth.wall;
    }
    TempDir raw;
    r = run_tool(raw, options, {"capture", "--frames", "2", "--out", "out", "--filter", "undistort=off"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("format 2, raw lens geometry (undistort=off);"), std::string::npos) << r.out;
    f = fit_back_wall(raw, 1, wall);
    printf("back wall, raw geometry: z = %.4f x + %.4f y + %.4f m, rms %.1f mm\n", f.a, f.b, f.c,
           f.rms * 1000);
    EXPECT_GT(f.points, size_t(kN) / 5);
    EXPECT_GT(f.rms, 0.05);
}

TEST(QvoroTool, UsageErrorsExitWithOneLineBeforeTouchingAnything) {
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"bogus"}, "bogus"},
        {{"--log-level", "loud", "list"}, "loud"},
        {{"capture", "--out", "x"}, "--frames is required"},
        {{"capture", "--frames", "0", "--out", "x"}, "--frames"},
        {{"capture", "--frames", "2"}, "--out is required"},
        {{"capture", "-n", "2", "-o", "x", "--filter", "blur"}, "unknown filter 'blur'"},
        {{"capture", "-n", "2", "-o", "x", "--filter", "spatial"}, "filter spatial needs a value"},
        {{"capture", "-n", "2", "-o", "x", "--filter", "hdr=100"}, "hdr=T1,T2"},
        {{"capture", "-n", "2", "-o", "x", "--filter", "undistort=3"}, "takes no value"},
        {{"capture", "-n", "2", "-o", "x", "--range", "900:100"}, "--range wants NEAR:FAR"},
        {{"capture", "-n", "2", "-o", "x", "--lens", "1,2,0,4"}, "--lens wants CX,CY,FX,FY"},
        {{"param", "set", "12", "fast"}, "not a number"},
        {{"param", "set", "0", "256"}, "of 1 byte(s)"},
        {{"param", "get"}, "id is required"},
        {{"reg", "read", "300", "0"}, "target"},
        {{"reg", "write", "0", "1"}, "values is required"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        TempDir dir;
        const Result r = run_tool(dir, "--cameras 1", c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("qvoro: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Nothing started: no log file, no output folder.
        EXPECT_FALSE(std::filesystem::exists(dir.file("qvoro.log")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
    }
}

TEST(QvoroTool, DeviceFailuresExitWithTwoAndSayWhy) {
    struct Case {
        const char *sim;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"--cameras 0", {"list"}, "qvoro: no camera found\n"},
        {"--cameras 0", {"info"}, "qvoro: no camera found\n"},
        {"--cameras 0", {"capture", "-n", "1", "-o", "out"}, "qvoro: no camera found\n"},
        {"--cameras 1", {"info", "usb://009:009"}, "qvoro: cannot open 'usb://009:009'"},
        {"--cameras 1", {"info", "eth://7@10.0.0.2"}, "qvoro: cannot open 'eth://7@10.0.0.2'"},
        {"--cameras 1", {"param", "set", "12", "0"}, "qvoro: the camera refused parameter 12"},
        {"--cameras 1 --model T0 --fault 0:stall=100", {"capture", "-n", "5", "-o", "out"},
         "qvoro: capture stopped: QVORO_ERR_CAP_STALL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sim) + " " + c.args[0]);
        TempDir dir;
        const Result r = run_tool(dir, c.sim, c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    }
}

TEST(QvoroTool, ParametersAndRegisters) {
    TempDir dir;
    Result r = run_tool(dir, "--model E2", {"param", "get", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "param 1: 12000000 (4 bytes: 00 1b b7 00)\n");

    r = run_tool(dir, "--model E2", {"param", "set", "0x0c", "15"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "param 12: 15 (4 bytes: 0f 00 00 00)\n");

    r = run_tool(dir, "--model E2", {"param", "get", "3"});
    EXPECT_NE(r.out.find("\"QVORO-E2-320\""), std::string::npos) << r.out;

    // Target 0 register 0 holds the frame format the camera sends.
    r = run_tool(dir, "--model E2 --format 4", {"reg", "read", "0", "0", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0:0x00000000 = 0x00000004 (4)\n0:0x00000001 = 0x00000000 (0)\n");

    r = run_tool(dir, "--model E2", {"reg", "write", "5", "0x10", "7", "0x8"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 2 register(s) at 5:0x00000010\n");
}
