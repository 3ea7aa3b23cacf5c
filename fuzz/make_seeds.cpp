// Writes the seed inputs of the fuzz targets into <fuzz dir>/<room>/seeds/<target>/:
// small valid and nearly valid inputs, made with the writers the project
// already has (the segment header sealer, the frame file saves, the test
// builder of calibration files, the emulator's calibration pack, libzip) and
// checked against the readers where they should be accepted, so a seed that
// stopped passing the magics and sums is noticed here and not as flat
// coverage.
//
//   fuzz_make_seeds FUZZ_DIR
#include "calib_factory.h"
#include "devdata/calib_file.h"
#include "devdata/calib_pack.h"
#include "qvoro.h"
#include "stream/wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

fs::path g_root;
fs::path g_scratch;

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "fuzz_make_seeds: %s\n", what.c_str());
    exit(1);
}

Bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &p, const Bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    if (!out)
        die("cannot write " + p.string());
}

// Replaces the seeds of one target.
struct SeedDir {
    fs::path dir;
    SeedDir(const char *room, const char *target) : dir(g_root / room / "seeds" / target) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void put(const char *name, const Bytes &b) const {
        if (b.size() > 16384)
            die(std::string("seed too large: ") + name);
        write_file(dir / name, b);
    }
};

void append_le(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// ---------------------------------------------------------------------------
// fuzz_stream: the target's own description of a stream (segments and raw
// bytes), then the feeding operations.

struct Seg {
    uint16_t sidx = 0;
    uint32_t len = 64, frlen = 64;
    uint16_t fridx = 0, frfmt = 2;
    bool start = true, dsum = true, bad_sum = false;
    int damage_at = -1; // header byte to flip
};

struct StreamSeed {
    Bytes b;
    size_t stream_len = 0, fed = 0;

    StreamSeed(uint8_t max_frames, uint8_t parts) { b = {max_frames, parts}; }

    void seg(const Seg &s) {
        if (s.len < 1 || s.len > 3000 || s.frlen < 1 || s.frlen > 2000)
            die("segment outside the short encoding");
        const uint8_t mode = uint8_t(4 | (s.bad_sum ? 8 : 0) | (s.damage_at >= 0 ? 16 : 0));
        b.push_back(1);
        b.push_back(mode);
        append_le(b, s.sidx, 2);
        append_le(b, s.len - 1, 2);
        append_le(b, s.frlen - 1, 2);
        append_le(b, s.fridx, 2);
        append_le(b, s.frfmt, 2);
        append_le(b, 0x11223344, 4); // attr0
        b.push_back(s.start ? QV_STREAM_FLAG0_FRAME_START : 0);
        b.push_back(s.dsum ? QV_STREAM_FLAG1_DSUM : 0);
        if (s.damage_at >= 0) {
            b.push_back(uint8_t(s.damage_at));
            b.push_back(0x40);
        }
        stream_len += QV_STREAM_HDR_SIZE + s.len;
    }
    // Bytes as they are, at most 127 a part.
    void raw(const Bytes &r) {
        for (size_t at = 0; at < r.size(); at += 127) {
            const size_t k = std::min<size_t>(127, r.size() - at);
            b.push_back(uint8_t(k << 1));
            b.insert(b.end(), r.begin() + long(at), r.begin() + long(at + k));
            stream_len += k;
        }
    }
    void feed(size_t n) {
        if (n == 0 || fed + n > stream_len)
            die("feeding past the stream");
        if (n <= 40) {
            b.push_back(uint8_t(n - 1));
        } else {
            b.push_back(100);
            append_le(b, n - 1, 2);
        }
        fed += n;
    }
    void feed_chunks(std::initializer_list<size_t> sizes) {
        for (size_t n : sizes)
            feed(n);
    }
    void fetch(int count, bool peek, uint16_t buf_len) {
        b.push_back(uint8_t(200 + count + (peek ? 4 : 0)));
        append_le(b, buf_len, 2);
    }
    void set_max(uint8_t max_frames) { b.push_back(uint8_t(240 + max_frames % 6)); }
    void reset() { b.push_back(250); }
    Bytes done() {
        if (fed != stream_len)
            feed(stream_len - fed);
        return b;
    }
};

// A whole segment as the camera sends it, sealed by the library's writer.
Bytes sealed_segment(uint16_t sidx, uint16_t fridx, uint32_t len, bool start) {
    Bytes payload(len);
    for (size_t i = 0; i < len; ++i)
        payload[i] = uint8_t(i * 7 + fridx);
    qv_stream_hdr_t h{};
    h.sidx = sidx;
    h.len = h.frlen = len;
    h.fridx = fridx;
    h.frfmt = 2;
    h.flags0 = start ? QV_STREAM_FLAG0_FRAME_START : 0;
    h.flags1 = QV_STREAM_FLAG1_DSUM;
    h.dsum = qv::stream::sum_le32(payload.data(), len / 4);
    Bytes out(QV_STREAM_HDR_SIZE);
    qv::stream::seal_hdr(&h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void stream_seeds() {
    SeedDir d("stream", "fuzz_stream");
    {
        // Two single-segment frames; the first is peeked and taken before
        // the second arrives.
        StreamSeed s(4, 2);
        s.seg({.sidx = 0, .fridx = 7});
        s.seg({.sidx = 1, .fridx = 8});
        s.feed_chunks({40, 40, 20});
        s.fetch(1, true, 64);
        s.fetch(1, false, 64);
        s.feed_chunks({36, 33});
        d.put("one_segment_frames", s.done());
    }
    {
        // Frames of three segments each, in chunks that split headers and
        // words; a fetch into a buffer shorter than the frame.
        StreamSeed s(3, 6);
        for (uint16_t f = 0; f < 2; ++f)
            for (uint16_t k = 0; k < 3; ++k)
                s.seg({.sidx = uint16_t(10 + 3 * f + k), .len = 50, .frlen = 150,
                       .fridx = uint16_t(20 + f), .start = k == 0});
        s.feed_chunks({7, 36, 1, 3, 40, 90, 2, 17});
        s.fetch(1, false, 32);
        s.feed_chunks({200, 5});
        s.fetch(2, true, 1000);
        d.put("multi_segment_frames", s.done());
    }
    {
        // Four frames in one segment, then two more; two ready frames at
        // most, so the oldest are dropped.
        StreamSeed s(2, 2);
        s.seg({.sidx = 0, .len = 96, .frlen = 24, .fridx = 0});
        s.seg({.sidx = 1, .len = 48, .frlen = 24, .fridx = 4});
        s.feed_chunks({132});
        s.fetch(3, true, 100);
        s.feed_chunks({30});
        s.set_max(5);
        s.fetch(3, false, 100);
        d.put("frames_per_segment", s.done());
    }
    {
        // A wrong payload sum, then a good frame.
        StreamSeed s(4, 2);
        s.seg({.sidx = 5, .len = 80, .frlen = 80, .fridx = 1, .bad_sum = true});
        s.seg({.sidx = 6, .len = 80, .frlen = 80, .fridx = 2});
        s.feed_chunks({39, 39, 39, 39});
        s.fetch(1, false, 80);
        d.put("bad_payload_sum", s.done());
    }
    {
        // Noise with a false sync, a damaged header, then good segments;
        // a reset and a new maximum on the way.
        StreamSeed s(1, 5);
        s.raw({0x00, 0xFB, 0x98, 0x01, 0x02, 0xFB, 0xFB, 0x98, 0x55, 0xFB});
        s.seg({.sidx = 0, .len = 40, .frlen = 40, .fridx = 3, .damage_at = 34});
        s.seg({.sidx = 1, .len = 40, .frlen = 40, .fridx = 4});
        s.raw({0xFB});
        s.seg({.sidx = 2, .len = 40, .frlen = 40, .fridx = 5, .dsum = false});
        s.feed_chunks({10, 38, 38, 35});
        s.set_max(3);
        s.feed_chunks({40, 1});
        s.reset();
        s.feed_chunks({20});
        d.put("noise_and_damage", s.done());
    }
    {
        // Segments sealed by the library's writer, one of them cut into
        // raw parts.
        const Bytes a = sealed_segment(0, 9, 60, true), b = sealed_segment(1, 9, 60, false);
        const Bytes c = sealed_segment(2, 10, 60, true);
        StreamSeed s(4, 4);
        s.raw(a);
        s.raw(Bytes(b.begin(), b.begin() + 20));
        s.raw(Bytes(b.begin() + 20, b.end()));
        s.raw(c);
        s.feed_chunks({96, 96});
        s.fetch(1, false, 200);
        s.feed_chunks({1, 1, 1, 1});
        d.put("sealed_segments", s.done());
    }
    {
        // A missing segment, a frame index that changes inside a frame,
        // and a continuation with no frame start.
        StreamSeed s(4, 6);
        s.seg({.sidx = 0, .len = 30, .frlen = 90, .fridx = 1});
        s.seg({.sidx = 2, .len = 30, .frlen = 90, .fridx = 1, .start = false});
        s.seg({.sidx = 3, .len = 30, .frlen = 60, .fridx = 2});
        s.seg({.sidx = 4, .len = 30, .frlen = 60, .fridx = 3, .start = false});
        s.seg({.sidx = 9, .len = 30, .frlen = 30, .fridx = 4, .start = false});
        s.seg({.sidx = 10, .len = 30, .frlen = 30, .fridx = 6});
        s.feed_chunks({66, 66, 66, 66, 66});
        s.fetch(3, false, 4000);
        d.put("index_gaps", s.done());
    }
}

// ---------------------------------------------------------------------------
// fuzz_frame_file: a capacity byte, then a frame file written by the
// library's saves.

// The target's capacity byte for `cap` samples (below 128, or 64 a step).
uint8_t cap_byte(int32_t cap) {
    if (cap < 128)
        return uint8_t(cap);
    if (cap % 64 || cap / 64 < 128 || cap / 64 > 255)
        die("capacity not expressible");
    return uint8_t(cap / 64);
}

template <class Save> Bytes frame_file(uint8_t cap, Save save) {
    const fs::path p = g_scratch / "frames";
    const int32_t fd = qvoro_file_open(p.c_str(), "w+b");
    if (fd < 0)
        die("cannot open " + p.string());
    if (!save(fd))
        die("a frame save failed");
    qvoro_file_close(fd);
    Bytes b = read_file(p);
    b.insert(b.begin(), cap);
    return b;
}

// Loads the frames back with the target's capacity; the count of frames.
int load_count(const Bytes &seed, char kind) {
    const fs::path p = g_scratch / "load";
    write_file(p, Bytes(seed.begin() + 1, seed.end()));
    const int32_t cap = seed[0] < 128 ? seed[0] : seed[0] * 64;
    std::vector<uint16_t> raw(size_t(cap) + 1);
    std::vector<float> img(size_t(cap) + 1);
    const int32_t fd = qvoro_file_open(p.c_str(), "rb");
    int frames = 0;
    char tag[8];
    int32_t w, h, n;
    while (frames < 64 &&
           (kind == 'r'   ? qvoro_frame_load_raw(fd, raw.data(), cap, &w, &h, &n, tag, sizeof tag)
            : kind == 'd' ? qvoro_frame_load_distance(fd, img.data(), cap, &w, &h)
                          : qvoro_frame_load_gray(fd, img.data(), cap, &w, &h)) > 0)
        ++frames;
    qvoro_file_close(fd);
    return frames;
}

void frame_file_seeds() {
    SeedDir d("record", "fuzz_frame_file");
    // 4 x 3 pixels, 4 sub-frames.
    std::vector<uint16_t> raw(4 * 3 * 4 * 2);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint16_t(i * 977);
    std::vector<float> img(6 * 2);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = 0.25f + 0.5f * float(i);

    struct Case {
        const char *name;
        char kind;
        int frames;
        Bytes seed;
    };
    const auto raw_save = [&](int32_t fmt, int32_t len) {
        return [&raw, fmt, len](int32_t fd) {
            return qvoro_frame_save_raw(fd, fmt, raw.data(), len, 4, 3, 4, "dist4") == 1;
        };
    };
    const auto dist_save = [&](int32_t fmt) {
        return [&img, fmt](int32_t fd) {
            return qvoro_frame_save_distance(fd, fmt, img.data(), 12, 3, 2) == 1;
        };
    };
    const auto gray_save = [&](int32_t fmt) {
        return [&img, fmt](int32_t fd) {
            return qvoro_frame_save_gray(fd, fmt, img.data(), 6, 3, 2) == 1;
        };
    };
    std::vector<Case> cases = {
        {"raw_u16_two_frames", 'r', 2, frame_file(cap_byte(48), raw_save(QVORO_FRAME_SAVE_U16, 96))},
        {"raw_u16_short_capacity", 'r', 2, frame_file(cap_byte(5), raw_save(QVORO_FRAME_SAVE_U16, 96))},
        {"raw_u32_large_capacity", 'r', 1, frame_file(cap_byte(8192), raw_save(QVORO_FRAME_SAVE_U32, 48))},
        {"distance_f32", 'd', 2, frame_file(cap_byte(6), dist_save(QVORO_FRAME_SAVE_F32))},
        {"distance_u32", 'd', 2, frame_file(cap_byte(4), dist_save(QVORO_FRAME_SAVE_U32))},
        {"distance_u16", 'd', 2, frame_file(cap_byte(100), dist_save(QVORO_FRAME_SAVE_U16))},
        {"gray_u16", 'g', 1, frame_file(cap_byte(6), gray_save(QVORO_FRAME_SAVE_U16))},
        {"gray_u8", 'g', 1, frame_file(cap_byte(3), gray_save(QVORO_FRAME_SAVE_U8))},
    };
    // Nearly valid: a frame cut short, a header whose frame is far larger
    // than the file, one without its line end, a negative size.
    Bytes cut = cases[0].seed;
    cut.resize(cut.size() - 3);
    cases.push_back({"raw_truncated", 'r', 1, cut});
    const auto text = [](uint8_t cap, const char *s) {
        Bytes b{cap};
        b.insert(b.end(), s, s + strlen(s));
        return b;
    };
    cases.push_back({"raw_huge_header", 'r', 0, text(10, "QV_RAW,U16,70000,70000,4,dist4\n\x01\x02\x03\x04")});
    cases.push_back({"distance_no_line_end", 'd', 0, text(10, "QV_DIST,F32,3,2")});
    cases.push_back({"gray_negative_size", 'g', 0, text(10, "QV_GRAY,U8,-3,2\n\x01\x02\x03\x04\x05\x06")});
    for (const Case &c : cases) {
        const int got = load_count(c.seed, c.kind);
        if (got != c.frames)
            die(std::string(c.name) + ": loads " + std::to_string(got) + " frames, expected " +
                std::to_string(c.frames));
        d.put(c.name, c.seed);
    }
}

// ---------------------------------------------------------------------------
// Calibration files: the test builder's files with small payloads.

using qvtest::CalBlock;
using qvtest::kPlaneBytes;

// A DRNU block of `planes` reference planes followed by a few bytes: only
// the first `samples` pixels of the first plane are set (they fall from
// plane to plane, so their line fits succeed), everything after them is
// zeros, which the seed leaves to the target to append.
CalBlock drnu_block(uint32_t freq, int planes, size_t samples, uint32_t scale = 32768) {
    CalBlock b;
    b.freq = freq;
    b.num_dist = int8_t(planes);
    b.img_w = 320;
    b.img_h = 240;
    b.scale = scale;
    const size_t head = 20 + 2 * samples;
    b.payload.assign(head + size_t(planes) * kPlaneBytes, 0);
    for (size_t i = 0; i < samples; ++i)
        qvtest::le16(b.payload, 20 + 2 * i, uint16_t(4000 + 10 * i));
    return b;
}

// The file without its trailing zero planes, which fuzz_param_file appends
// itself (as many as the first byte says, modulo 3): a seed holds only the
// part of the file that is not zeros.
Bytes param_seed(const Bytes &file, uint32_t freq, int zero_planes) {
    const size_t cut = size_t(zero_planes) * kPlaneBytes;
    for (size_t i = file.size() - cut; i < file.size(); ++i)
        if (file[i] != 0)
            die("the planes to cut are not zero");
    Bytes b{uint8_t(zero_planes)};
    append_le(b, freq, 4);
    b.insert(b.end(), file.begin(), file.end() - long(cut));
    if (zero_planes && b.size() - 5 <= qvtest::kCalHdr + 42)
        die("the target appends planes only to files longer than a block header");
    return b;
}

bool param_opens(const Bytes &file) {
    const fs::path p = g_scratch / "param.bin";
    write_file(p, file);
    qvoro_param_t param;
    const bool ok = qvoro_param_open_file(&param, p.c_str()) == 1;
    qvoro_param_close(&param);
    return ok;
}

void param_file_seeds() {
    SeedDir d("devdata", "fuzz_param_file");
    struct Case {
        const char *name;
        bool opens;
        int zero_planes;
        Bytes file;
    };
    std::vector<Case> cases;
    cases.push_back({"v150_one_block", true, 2,
                     qvtest::calib_file(150, 1700000000, {drnu_block(12000000, 2, 64)})});
    {
        // A block of another type first, then a DRNU block at a scale
        // that is normalised on mounting.
        CalBlock other;
        other.type = 2;
        other.payload.assign(16, 0xA5);
        cases.push_back({"v150_two_blocks_scaled", true, 2,
                         qvtest::calib_file(150, 1700000001,
                                            {other, drnu_block(20000000, 2, 40, 30000)})});
    }
    cases.push_back({"v145_row_repair", true, 2,
                     qvtest::calib_file(145, 1600000000, {drnu_block(12000000, 2, 32)})});
    cases.push_back({"v130_old_layout", true, 2,
                     qvtest::calib_file(130, 1500000000, {drnu_block(24000000, 2, 32)})});
    cases.push_back({"v150_no_blocks", true, 0, qvtest::calib_file(150, 1700000000, {})});
    {
        // A lens record in the header.
        Bytes f = qvtest::calib_file(150, 1700000000, {drnu_block(12000000, 2, 16)});
        memcpy(f.data() + 20, "lens-a", 6);
        qvtest::lef64(f, 84, 160.5);
        qvtest::lef64(f, 92, 120.25);
        qvtest::fix_header_cksum(f);
        cases.push_back({"v150_lens", true, 2, f});
    }
    {
        // Mountable blocks that the mount refuses or repairs: a wrong
        // board temperature, one plane only, an image larger than a plane.
        CalBlock hot = drnu_block(12000000, 2, 16);
        hot.temp_ib = 2000;
        cases.push_back({"v150_wrong_temperature", true, 2, qvtest::calib_file(150, 1700000000, {hot})});
        CalBlock one = drnu_block(12000000, 1, 16);
        one.num_dist = 1;
        cases.push_back({"v150_one_plane", true, 1, qvtest::calib_file(150, 1700000000, {one})});
        CalBlock big = drnu_block(12000000, 2, 16);
        big.img_w = 640;
        big.img_h = 480;
        cases.push_back({"v150_large_image", true, 2, qvtest::calib_file(150, 1700000000, {big})});
    }
    {
        // Nearly valid: a header sum off by one (the mount still reads the
        // file, at the frequency the seed names), a block length below its
        // driver header, a block count beyond the limit.
        Bytes f = qvtest::calib_file(150, 1700000000, {drnu_block(12000000, 2, 16)});
        f[18] ^= 1;
        cases.push_back({"v150_header_sum", false, 2, f});
        CalBlock shortb = drnu_block(12000000, 2, 16);
        shortb.len_override = 20;
        cases.push_back({"v150_short_block_length", false, 2,
                         qvtest::calib_file(150, 1700000000, {shortb})});
        Bytes many = qvtest::calib_file(150, 1700000000, {});
        qvtest::le32(many, 1192, 8);
        qvtest::fix_header_cksum(many);
        cases.push_back({"v150_too_many_blocks", false, 0, many});
    }
    for (const Case &c : cases) {
        if (param_opens(c.file) != c.opens)
            die(std::string(c.name) + (c.opens ? ": does not open" : ": opens"));
        d.put(c.name, param_seed(c.file, 12000000, c.zero_planes));
    }
}

// ---------------------------------------------------------------------------
// fuzz_calib_pack: packs as the emulated camera sends them (without the
// padding to whole upload frames), and zip packs made with libzip.

Bytes unpadded(Bytes pack) {
    pack.resize(qv::pack::kHeaderSize + qv::pack::parse_header(pack.data()).data_size);
    qvtest::le32(pack, 10, uint32_t(pack.size()));
    return pack;
}

Bytes pack_of(const Bytes &data, bool zip) {
    Bytes p(qv::pack::kHeaderSize, 0);
    p[0] = 1;
    p[1] = zip ? qv::pack::kTypeZip : 0;
    qvtest::le32(p, 6, 1700000000);
    qvtest::le32(p, 10, uint32_t(qv::pack::kHeaderSize + data.size()));
    qvtest::le32(p, 14, uint32_t(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

struct Entry {
    std::string name;
    Bytes data; // a name ending in '/' is a directory
    bool deflate = false;
};

Bytes zip_of(const std::vector<Entry> &entries) {
    const fs::path p = g_scratch / "pack.zip";
    fs::remove(p);
    int err = 0;
    zip_t *za = zip_open(p.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!za)
        die("zip_open failed");
    for (const Entry &e : entries) {
        zip_int64_t i;
        if (!e.name.empty() && e.name.back() == '/') {
            i = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t *src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            i = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
            if (i >= 0)
                zip_set_file_compression(za, zip_uint64_t(i),
                                         e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        }
        if (i < 0)
            die("zip entry " + e.name + ": " + zip_strerror(za));
        zip_file_set_mtime(za, zip_uint64_t(i), 1700000000, 0);
    }
    if (zip_close(za) != 0)
        die("zip_close failed");
    return read_file(p);
}

// Installs the pack as the target does; true when it installed.
bool pack_installs(const Bytes &pack) {
    const fs::path out = g_scratch / "install";
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string prefix = out.string() + "/";
    write_file(out / "calibration.bin", pack);
    return qv::pack::install(nullptr, prefix.c_str(), (out / "calibration.bin").c_str());
}

void calib_pack_seeds() {
    SeedDir d("devdata", "fuzz_calib_pack");
    const Bytes file = qvtest::calib_file(150, 1700000000, {drnu_block(12000000, 2, 8)});
    Bytes small_file(file.begin(), file.begin() + 1400); // a file's beginning will do here
    qvsim::CalibSetting zipped;
    zipped.freqs = {12000000};
    zipped.zip = true;
    qvsim::CalibSetting plain = zipped;
    plain.zip = false;

    struct Case {
        const char *name;
        bool installs;
        Bytes pack;
    };
    std::vector<Case> cases = {
        {"camera_zip", true, unpadded(qvsim::calib_pack(zipped, small_file, "qvoro_param_cam.bin"))},
        // A plain pack needs a device to name the file: refused here.
        {"camera_plain", false, unpadded(qvsim::calib_pack(plain, small_file, ""))},
        {"zip_deflate_and_folders", true,
         pack_of(zip_of({{"cal/", {}},
                         {"cal/params/qvoro_param_x.bin", small_file, true},
                         {"lens_param.txt", {'1', ' ', '2', '\n'}, true}}),
                 true)},
        {"zip_parent_entry", false, pack_of(zip_of({{"ok.bin", {1, 2, 3}}, {"../escape.bin", {4}}}), true)},
        {"zip_absolute_entry", false, pack_of(zip_of({{"/tmp/abs.bin", {5}}}), true)},
    };
    // Nearly valid: a pack size that is not the file's.
    Bytes off = cases[0].pack;
    qvtest::le32(off, 10, uint32_t(off.size() + 1));
    cases.push_back({"pack_size_mismatch", false, off});
    for (const Case &c : cases) {
        if (pack_installs(c.pack) != c.installs)
            die(std::string(c.name) + (c.installs ? ": does not install" : ": installs"));
        d.put(c.name, c.pack);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_make_seeds FUZZ_DIR\n");
        return 2;
    }
    // The zip writers store local times: the same seeds in every zone.
    setenv("TZ", "UTC", 1);
    g_root = argv[1];
    if (!fs::is_directory(g_root / "stream") || !fs::is_directory(g_root / "devdata"))
        die(g_root.string() + " is not the fuzz folder");
    char tmpl[] = "/tmp/qvoro-seeds-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp failed");
    g_scratch = tmpl;
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_OFF, QV_LOG_OFF);
    stream_seeds();
    frame_file_seeds();
    param_file_seeds();
    calib_pack_seeds();
    fs::remove_all(g_scratch);
    printf("seeds written under %s\n", g_root.c_str());
    return 0;
}
