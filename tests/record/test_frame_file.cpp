// Frame files: exact bytes written, every format round trip, the refusals
// that write nothing, damaged files, and headers remembered per open file.
#include "qvoro.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using qvtest::read_file;

namespace {

// A frame file in a scratch directory, closed at the end of the test.
struct File {
    // A negative value means the open was refused; the destructor then has nothing to close.
    int32_t fd = -1;
    File(const std::string &path, const char *mode) : fd(qvoro_file_open(path.c_str(), mode)) {}
    // Closing at the end of the scope is what lets a test write in an inner block and reopen or
    // read the same path after it.
    ~File() {
        if (fd >= 0)
            qvoro_file_close(fd);
    }
};

// The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller opens it. Binary mode keeps line feeds and zero bytes unchanged.
void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds expected file contents low byte first by shifting, whatever the host's byte order: 64
// becomes 40 00 and 65535 becomes FF FF.
std::string le16(std::initializer_list<uint16_t> v) {
    std::string s;
    for (uint16_t x : v)
        s += {char(x & 0xFF), char(x >> 8)};
    return s;
}

// The 32-bit counterpart of le16: 65600 is 0x00010040 and becomes 40 00 01 00.
std::string le32(std::initializer_list<uint32_t> v) {
    std::string s;
    for (uint32_t x : v)
        s += {char(x & 0xFF), char(x >> 8 & 0xFF), char(x >> 16 & 0xFF), char(x >> 24)};
    return s;
}

} // namespace

// GoogleTest constructs a new fixture object for each test, so captured log lines do not carry
// over from one test to the next. Inside one test they accumulate until log.clear().
class FrameFile : public testing::Test {
protected:
    qvtest::TempDir dir;
    qvtest::LogCapture log;
    std::string path(const char *name) const { return dir.file(name); }
};

// Saves one full-size frame in metres as 16-bit millimetres, then checks the file both as bytes
// and through the loader.
TEST_F(FrameFile, DistanceU16HeaderAndSize) {
    std::vector<float> frame(640 * 480);
    // The samples run from 0 to 4.999 in steps of 0.001, which stays under the 65.535 m that 16
    // bits of millimetres can hold, so nothing wraps here.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<float>(i % 5000) * 0.001f;
    {
        File f(path("d.bin"), "wb");
        ASSERT_GE(f.fd, 0);
        EXPECT_EQ(qvoro_frame_save_distance(f.fd, QVORO_FRAME_SAVE_U16, frame.data(), 640 * 480,
                                            640, 480),
                  1);
    }
    const std::string bytes = read_file(path("d.bin"));
    const std::string header = "QV_DIST,U16,640,480\n";
    // The 307200 samples take 2 bytes each, which gives 614400, and the header text adds 20. The
    // size is asserted first because the comparison after it cuts the header out of these bytes.
    ASSERT_EQ(bytes.size(), header.size() + 614400);
    EXPECT_EQ(bytes.substr(0, header.size()), header);

    File f(path("d.bin"), "rb");
    std::vector<float> back(640 * 480);
    int32_t w = 0, h = 0;
    EXPECT_EQ(qvoro_frame_load_distance(f.fd, back.data(), 640 * 480, &w, &h), 640 * 480);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // A step of 997 picks 309 samples across the frame. The expected value repeats the float
    // arithmetic, multiply, truncate, divide, because a product such as 0.997f * 1000 need not
    // land exactly on the whole number.
    for (size_t i = 0; i < back.size(); i += 997)
        EXPECT_EQ(back[i], static_cast<float>(static_cast<int>(frame[i] * 1000.0f)) / 1000.0f) << i;
    // The position is now behind the only frame. This ending returns 0 without a log line, unlike
    // an empty file, where the header itself is missing and DamagedFiles expects an error.
    EXPECT_EQ(qvoro_frame_load_distance(f.fd, back.data(), 640 * 480, &w, &h), 0) << "end of file";
    EXPECT_TRUE(log.lines().empty()) << "the end of the file is quiet";
}

// Two frames per file, saved in one format and loaded back: the stored
// samples follow the conversion rules (truncation, wrapping) exactly.
TEST_F(FrameFile, DistanceAndGrayRoundTrips) {
    // Six values make two frames of three. They cover a plain value, one past 16 bits of
    // millimetres, a negative one, one that truncates to 0, a very large one and one just under 1.
    const std::vector<float> values = {1.5f, 65.6f, -1.5f, 0.0001f, 3e6f, 0.9999f};
    // The expected samples are what loading returns. In U32, -1.5 m is -1500 mm, stored as
    // 4294967296 - 1500 = 4294965796 and read as 4294965.796. In U16 the same value is 65536 -
    // 1500 = 64036, read as 64.036. For gray, 3000000 leaves 192 modulo 256 and 50880 modulo
    // 65536.
    struct Case {
        bool gray;
        int32_t fmt;
        const char *header;
        std::vector<float> expected;
    } cases[] = {
        {false, QVORO_FRAME_SAVE_F32, "QV_DIST,F32,3,1\n", values},
        {false,
         QVORO_FRAME_SAVE_U32,
         "QV_DIST,U32,3,1\n",
         {1.5f, 65.6f, 4294965.796f, 0.0f, 3e6f, 0.999f}},
        // 3e9 mm is beyond int32: the indefinite integer, whose low bits are 0.
        {false,
         QVORO_FRAME_SAVE_U16,
         "QV_DIST,U16,3,1\n",
         {1.5f, 0.064f, 64.036f, 0.0f, 0.0f, 0.999f}},
        {true, QVORO_FRAME_SAVE_U8, "QV_GRAY,U8,3,1\n", {1, 65, 255, 0, 192, 0}},
        {true, QVORO_FRAME_SAVE_U16, "QV_GRAY,U16,3,1\n", {1, 65, 65535, 0, 50880, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        const std::string p = path("rt.bin");
        {
            // Mode "w" empties the file, so all cases can share one name without seeing the
            // previous case's bytes.
            File f(p, "w");
            for (int frame = 0; frame < 2; ++frame) {
                // Frame 0 takes values 0 to 2 and frame 1 takes values 3 to 5; the loading loop
                // below uses the same offsets.
                const float *src = values.data() + 3 * frame;
                EXPECT_EQ(c.gray ? qvoro_frame_save_gray(f.fd, c.fmt, src, 3, 3, 1)
                                 : qvoro_frame_save_distance(f.fd, c.fmt, src, 3, 3, 1),
                          1);
            }
        }
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the file begins with the header.
        EXPECT_EQ(read_file(p).rfind(c.header, 0), 0u);
        File f(p, "r");
        // No expected sample is -1, so one that the loader failed to fill shows up in the
        // comparison.
        std::vector<float> got(6, -1.0f);
        int32_t w = 0, h = 0;
        for (int frame = 0; frame < 2; ++frame) {
            float *dst = got.data() + 3 * frame;
            EXPECT_EQ(c.gray ? qvoro_frame_load_gray(f.fd, dst, 3, &w, &h)
                             : qvoro_frame_load_distance(f.fd, dst, 3, &w, &h),
                      3);
            EXPECT_EQ(w, 3);
            EXPECT_EQ(h, 1);
        }
        // The loader's result and the decimal literal may round differently in the last bits, so
        // the comparison allows a few units in the last place.
        for (int i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
    }
}

// Compares the stored bytes directly, so that a mistake made the same way in saving and in loading
// cannot cancel out.
TEST_F(FrameFile, WrappingConversionsStoredBytes) {
    // 65.6 m is 65600 mm, stored as 64 in 16 bits; 300.7 gray as 44 in 8.
    const float dist[2] = {65.6f, -0.001f}, grayv[2] = {300.7f, 70000.0f};
    {
        File f(path("d.bin"), "w");
        qvoro_frame_save_distance(f.fd, QVORO_FRAME_SAVE_U16, dist, 2, 2, 1);
        File g(path("g.bin"), "w");
        qvoro_frame_save_gray(g.fd, QVORO_FRAME_SAVE_U8, grayv, 2, 2, 1);
        File u(path("u.bin"), "w");
        qvoro_frame_save_distance(u.fd, QVORO_FRAME_SAVE_U32, dist, 2, 2, 1);
    }
    // The second sample, -0.001 m, is -1 mm, which is all one bits: 65535 here and 0xFFFFFFFF in
    // the 32-bit file.
    EXPECT_EQ(read_file(path("d.bin")), "QV_DIST,U16,2,1\n" + le16({64, 65535}));
    // 300 - 256 is 44, or 0x2C, and 70000 - 273 * 256 is 112, or 0x70. The values wrap; they are
    // not clamped to 255.
    EXPECT_EQ(read_file(path("g.bin")), std::string("QV_GRAY,U8,2,1\n\x2c\x70"));
    EXPECT_EQ(read_file(path("u.bin")), "QV_DIST,U32,2,1\n" + le32({65600, 0xFFFFFFFFu}));
}

// A 2x2 frame is four samples, 8 bytes in U16. The file is read by name while still open, so each
// save's bytes must have reached it when the call returns.
TEST_F(FrameFile, PartialFramesAndSeveralFramesPerCall) {
    std::vector<float> v(10, 0.5f);
    File f(path("d.bin"), "w+");
    // Three samples are less than one frame, yet the call succeeds and leaves the 16-byte header
    // behind.
    EXPECT_EQ(qvoro_frame_save_distance(f.fd, QVORO_FRAME_SAVE_U16, v.data(), 3, 2, 2), 1);
    EXPECT_EQ(read_file(path("d.bin")), "QV_DIST,U16,2,2\n") << "below one frame: header only";
    // The position is no longer 0, so no second header is written. Of ten samples, 10 / 4 = 2
    // frames are stored and the last two samples are dropped.
    EXPECT_EQ(qvoro_frame_save_distance(f.fd, QVORO_FRAME_SAVE_U16, v.data(), 10, 2, 2), 1);
    EXPECT_EQ(read_file(path("d.bin")).size(), 16u + 2 * 8) << "10 samples: two whole frames";
    // Gray data appended to the distance file gets no header either, for the same reason, and adds
    // just 8 bytes although ten samples were offered.
    EXPECT_EQ(qvoro_frame_save_gray(f.fd, QVORO_FRAME_SAVE_U16, v.data(), 10, 2, 2), 1);
    EXPECT_EQ(read_file(path("d.bin")).size(), 16u + 2 * 8 + 2 * 4) << "gray: one frame at most";
}

// A raw frame has w * h * n samples, here 2 * 2 * 2 = 8, so the sixteen values form two frames
// that a single call saves.
TEST_F(FrameFile, RawRoundTripTagAndNarrowing) {
    const std::vector<uint16_t> raw = {1, 2, 3, 4, 65535, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int32_t fmt : {QVORO_FRAME_SAVE_U16, QVORO_FRAME_SAVE_U32}) {
        SCOPED_TRACE(fmt);
        const std::string p = path("raw.bin");
        {
            File f(p, "w");
            EXPECT_EQ(qvoro_frame_save_raw(f.fd, fmt, raw.data(), 16, 2, 2, 2, "dist4"), 1);
        }
        const std::string header =
            fmt == QVORO_FRAME_SAVE_U16 ? "QV_RAW,U16,2,2,2,dist4\n" : "QV_RAW,U32,2,2,2,dist4\n";
        EXPECT_EQ(read_file(p).rfind(header, 0), 0u);
        // The samples take 32 bytes in U16 and 64 in U32, where each 16-bit value is widened.
        EXPECT_EQ(read_file(p).size(), header.size() + 16 * (fmt == QVORO_FRAME_SAVE_U16 ? 2 : 4));

        File f(p, "r");
        std::vector<uint16_t> got(16, 0);
        int32_t w = 0, h = 0, n = 0;
        char tag[8];
        // Filling the buffer with a letter means the terminator that EXPECT_STREQ relies on has to
        // come from the load.
        memset(tag, 'x', sizeof tag);
        EXPECT_EQ(qvoro_frame_load_raw(f.fd, got.data(), 8, &w, &h, &n, tag, sizeof tag), 8);
        EXPECT_STREQ(tag, "dist4");
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(n, 2);
        // The second load starts at sample data, not at a header, so the frame size must come from
        // what the first load remembered for this descriptor.
        EXPECT_EQ(qvoro_frame_load_raw(f.fd, got.data() + 8, 8, &w, &h, &n, tag, sizeof tag), 8);
        EXPECT_STREQ(tag, "") << "the tag comes only with the header";
        EXPECT_EQ(got, raw);
    }

    // 32-bit raw samples are narrowed to their low 16 bits.
    write_bytes(path("r32.bin"), "QV_RAW,U32,1,1,2,big\n" + le32({0x12345678u, 0x0001FFFFu}));
    File f(path("r32.bin"), "r");
    uint16_t got[2] = {};
    // The size and tag outputs are optional: null pointers and a tag size of 0 still deliver the
    // samples. Narrowing drops the high half, so 0x0001FFFF gives 0xFFFF and 0x12345678 gives
    // 0x5678.
    EXPECT_EQ(qvoro_frame_load_raw(f.fd, got, 2, nullptr, nullptr, nullptr, nullptr, 0), 2);
    EXPECT_EQ(got[0], 0x5678);
    EXPECT_EQ(got[1], 0xFFFF);
}

TEST_F(FrameFile, TagNeverOverrunsCallerBuffer) {
    const uint16_t raw[1] = {9};
    const std::string long_tag(40, 'T'); // only 32 characters are read back
    {
        File f(path("t.bin"), "w");
        ASSERT_EQ(
            qvoro_frame_save_raw(f.fd, QVORO_FRAME_SAVE_U16, raw, 1, 1, 1, 1, long_tag.c_str()), 1);
    }
    // Size 1 has room for the terminator alone, 4 for three characters, 33 for exactly the 32 that
    // are kept, and 64 for more than that limit.
    for (int32_t size : {1, 4, 33, 64}) {
        File f(path("t.bin"), "r");
        // Four guard characters follow the size announced to the loader; a write past that size
        // would change them.
        std::vector<char> tag(size + 4, '#');
        uint16_t v = 0;
        EXPECT_EQ(qvoro_frame_load_raw(f.fd, &v, 1, nullptr, nullptr, nullptr, tag.data(), size),
                  1);
        // One place is kept for the terminator, so the expected lengths are 0, 3, 32 and 32.
        const size_t len = std::min<size_t>(32, size - 1);
        EXPECT_EQ(std::string(tag.data()), std::string(len, 'T')) << size;
        EXPECT_EQ(std::string(tag.data() + size, 4), "####") << size;
    }
}

// Capacity limits what is copied out, not how far the file advances. Otherwise the next load would
// start in the middle of a frame.
TEST_F(FrameFile, LoadSmallerCapacityConsumesWholeFrame) {
    std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        File f(path("g.bin"), "w");
        qvoro_frame_save_gray(f.fd, QVORO_FRAME_SAVE_U16, v.data(), 4, 2, 2);
        qvoro_frame_save_gray(f.fd, QVORO_FRAME_SAVE_U16, v.data() + 4, 4, 2, 2);
    }
    File f(path("g.bin"), "r");
    float got[4] = {-1, -1, -1, -1};
    // Only one of the four samples is delivered, but the position moves behind the whole first
    // frame.
    EXPECT_EQ(qvoro_frame_load_gray(f.fd, got, 1, nullptr, nullptr), 1);
    EXPECT_EQ(got[1], -1.0f) << "nothing beyond the capacity";
    EXPECT_EQ(qvoro_frame_load_gray(f.fd, got, 0, nullptr, nullptr), 0);
    EXPECT_EQ(qvoro_frame_load_gray(f.fd, got, -3, nullptr, nullptr), 0);
    // The second frame starts with 5, so the 1 still found here shows that the calls with capacity
    // 0 and -3 stored nothing.
    EXPECT_EQ(got[0], 1.0f);
    // The calls with capacities 1, 0 and -3 have used up the two frames between them, so even a
    // full-size buffer receives nothing.
    EXPECT_EQ(qvoro_frame_load_gray(f.fd, got, 4, nullptr, nullptr), 0) << "both frames consumed";
}

// Arguments are checked before the header goes out. A header written ahead of a refusal would
// leave a file that claims a geometry without any data.
TEST_F(FrameFile, RefusedSavesWriteNothing) {
    const uint16_t raw[16] = {};
    const float f16[16] = {};
    // Lambdas without captures convert to a plain function pointer, so all three save functions
    // fit one signature and ignore the argument they do not need.
    struct Case {
        const char *what;
        int32_t (*save)(int32_t fd, const uint16_t *raw, const float *f);
        const char *message;
    } cases[] = {
        {"raw 10 of 2x2x2",
         [](int32_t fd, const uint16_t *r, const float *) {
             // Ten is not a multiple of the 8 samples in a frame. Raw saves refuse that, whereas
             // distance saves accept a partial frame.
             return qvoro_frame_save_raw(fd, QVORO_FRAME_SAVE_U16, r, 10, 2, 2, 2, "t");
         },
         "[qvoro_frame_save_raw] wrong param: raw_len=10, w=2, h=2\n"},
        {"raw w 0",
         [](int32_t fd, const uint16_t *r, const float *) {
             return qvoro_frame_save_raw(fd, QVORO_FRAME_SAVE_U16, r, 4, 0, 2, 2, "t");
         },
         "[qvoro_frame_save_raw] wrong param: raw_len=4, w=0, h=2\n"},
        {"raw n 0",
         [](int32_t fd, const uint16_t *r, const float *) {
             // The message has no field for n, so a zero n is reported with a width and height
             // that look valid.
             return qvoro_frame_save_raw(fd, QVORO_FRAME_SAVE_U16, r, 4, 2, 2, 0, "t");
         },
         "[qvoro_frame_save_raw] wrong param: raw_len=4, w=2, h=2\n"},
        {"raw negative count",
         [](int32_t fd, const uint16_t *r, const float *) {
             // -4 is a multiple of the frame size 4, so a test of divisibility alone would let it
             // through; the sign has to be checked as well.
             return qvoro_frame_save_raw(fd, QVORO_FRAME_SAVE_U16, r, -4, 2, 2, 1, "t");
         },
         "[qvoro_frame_save_raw] wrong param: raw_len=-4, w=2, h=2\n"},
        {"raw format",
         [](int32_t fd, const uint16_t *r, const float *) {
             return qvoro_frame_save_raw(fd, QVORO_FRAME_SAVE_F32, r, 4, 2, 2, 1, "t");
         },
         "[qvoro_frame_save_raw] wrong raw save format: 0\n"},
        {"raw tag too long for the header",
         [](int32_t fd, const uint16_t *r, const float *) {
             // The temporary string lives until the call returns, so the pointer stays valid. The
             // header cannot take 300 characters, and the save fails instead of cutting the tag.
             return qvoro_frame_save_raw(fd, QVORO_FRAME_SAVE_U16, r, 4, 2, 2, 1,
                                         std::string(300, 'x').c_str());
         },
         "[qvoro_frame_save_raw] faile to save QV_RAW header\n"},
        {"distance h 0",
         [](int32_t fd, const uint16_t *, const float *f) {
             return qvoro_frame_save_distance(fd, QVORO_FRAME_SAVE_U16, f, 4, 2, 0);
         },
         "[qvoro_frame_save_distance] wrong param: raw_len=4, w=2, h=0\n"},
        {"distance format",
         [](int32_t fd, const uint16_t *, const float *f) {
             return qvoro_frame_save_distance(fd, QVORO_FRAME_SAVE_U8, f, 4, 2, 2);
         },
         "[qvoro_frame_save_distance] wrong distance save format: 3\n"},
        {"gray w 0",
         [](int32_t fd, const uint16_t *, const float *f) {
             return qvoro_frame_save_gray(fd, QVORO_FRAME_SAVE_U8, f, 4, 0, 0);
         },
         "[qvoro_frame_save_gray] wrong param: raw_len=4, w=0, h=0\n"},
        {"gray format",
         [](int32_t fd, const uint16_t *, const float *f) {
             return qvoro_frame_save_gray(fd, QVORO_FRAME_SAVE_U32, f, 4, 2, 2);
         },
         "[qvoro_frame_save_gray] wrong gray save format: 1\n"},
        {"gray null samples",
         [](int32_t fd, const uint16_t *, const float *) {
             // The sizes are valid here; a null sample pointer shares the message for wrong sizes.
             return qvoro_frame_save_gray(fd, QVORO_FRAME_SAVE_U8, nullptr, 4, 2, 2);
         },
         "[qvoro_frame_save_gray] wrong param: raw_len=4, w=2, h=2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log ties the count of exactly one message to the current case.
        log.clear();
        {
            File f(path("x.bin"), "w");
            EXPECT_EQ(c.save(f.fd, raw, f16), 0);
        }
        EXPECT_EQ(read_file(path("x.bin")), "");
        EXPECT_EQ(log.count(QV_LOG_ERR, c.message), 1u);
    }
}

// A descriptor opened for reading makes each write fail, which reaches the two failure messages
// without filling a disk.
TEST_F(FrameFile, FailedWritesAreReported) {
    write_bytes(path("ro.bin"), "");
    File f(path("ro.bin"), "r");
    const float v[4] = {};
    EXPECT_EQ(qvoro_frame_save_distance(f.fd, QVORO_FRAME_SAVE_U16, v, 4, 2, 2), 0);
    EXPECT_TRUE(log.contains("[qvoro_frame_save_distance] faile to save QV_DIST header\n"));
    // A header is written only at position 0, so moving away from it leads straight to the data
    // write. Seeking beyond the end of an empty file is allowed.
    lseek(f.fd, 5, SEEK_SET); // past the header: data only
    EXPECT_EQ(qvoro_frame_save_distance(f.fd, QVORO_FRAME_SAVE_U16, v, 4, 2, 2), 0);
    EXPECT_TRUE(
        log.contains("[qvoro_frame_save_distance] faile to save QV_DIST U16 data: 8 bytes\n"));
}

// Each damaged file must return 0 and leave the caller's outputs alone. Files that merely end, or
// hold empty frames, do so silently; unreadable headers and cut frames log one error.
TEST_F(FrameFile, DamagedFiles) {
    // The 15 characters of header text and 260 spaces make 275, past the 255 limit, while the
    // fields themselves are valid.
    const std::string too_long = "QV_DIST,U16,2,1" + std::string(260, ' ') + "\n" + le16({1, 2});
    // The huge frame asks for 100000 * 100000 = 10000000000 samples, more than int32 can count.
    // The truncated one needs 4 samples of 2 bytes but has three, hence 8 wanted and 6 read.
    struct Case {
        const char *what;
        std::string bytes;
        const char *message; // nullptr: fails quietly
    } cases[] = {
        {"empty file", "", "[qvoro_frame_load_distance] faile to load QV file header\n"},
        {"garbage", "\x01\x02garbage\n\xff\xfe",
         "[qvoro_frame_load_distance] faile to load QV file header\n"},
        {"other kind", "QV_GRAY,U16,2,1\n" + le16({1, 2}),
         "[qvoro_frame_load_distance] faile to load QV file header\n"},
        {"one number", "QV_DIST,U16,2\n" + le16({1, 2}),
         "[qvoro_frame_load_distance] faile to load QV file header\n"},
        {"header past 255 characters", too_long,
         "[qvoro_frame_load_distance] faile to load QV file header\n"},
        {"negative size", "QV_DIST,U16,-2,1\n" + le16({1, 2}),
         "[qvoro_frame_load_distance] faile to load QV file header\n"},
        {"huge frame", "QV_DIST,F32,100000,100000\n",
         "[qvoro_frame_load_distance] faile to load QV file header\n"},
        {"header only", "QV_DIST,U16,2,1\n", nullptr},
        {"header without line feed", "QV_DIST,U16,2,1", nullptr},
        {"zero width", "QV_DIST,U16,0,1\n" + le16({1, 2}), nullptr},
        {"truncated frame", "QV_DIST,U16,2,2\n" + le16({1, 2, 3}),
         "[qvoro_frame_load_distance] read 8 date failed: ret= 6\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        write_bytes(path("bad.bin"), c.bytes);
        File f(path("bad.bin"), "r");
        float dst[4] = {-1, -1, -1, -1};
        // -7 is neither a cleared value nor a size from any of the headers, so it proves that the
        // outputs were not touched.
        int32_t w = -7, h = -7;
        EXPECT_EQ(qvoro_frame_load_distance(f.fd, dst, 4, &w, &h), 0);
        EXPECT_EQ(dst[0], -1.0f);
        EXPECT_EQ(w, -7) << "nothing delivered";
        if (c.message) {
            EXPECT_EQ(log.count(QV_LOG_ERR, c.message), 1u);
            EXPECT_EQ(log.lines().size(), 1u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }

    // A raw file saved with an empty tag lacks the fourth header field.
    {
        File f(path("notag.bin"), "w");
        const uint16_t raw[1] = {1};
        // Saving with an empty tag succeeds; it is the load that refuses the result.
        EXPECT_EQ(qvoro_frame_save_raw(f.fd, QVORO_FRAME_SAVE_U16, raw, 1, 1, 1, 1, ""), 1);
    }
    log.clear();
    File f(path("notag.bin"), "r");
    uint16_t v = 0;
    EXPECT_EQ(qvoro_frame_load_raw(f.fd, &v, 1, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(log.contains("[qvoro_frame_load_raw] faile to load QV file header\n"));
}

// A header that fails to parse must also forget the geometry from the earlier good one, or later
// loads would read samples with a size the file no longer declares.
TEST_F(FrameFile, FailedHeaderClearsRememberedGeometry) {
    const float v[2] = {1, 2};
    File f(path("d.bin"), "w+");
    qvoro_frame_save_distance(f.fd, QVORO_FRAME_SAVE_F32, v, 2, 2, 1);
    // Saving and loading share one file position, so it has to go back to the header first.
    lseek(f.fd, 0, SEEK_SET);
    float got[2];
    ASSERT_EQ(qvoro_frame_load_distance(f.fd, got, 2, nullptr, nullptr), 2);
    // Writing at a fixed offset damages the first two header bytes without moving the position or
    // touching the 8 bytes of samples.
    ASSERT_EQ(pwrite(f.fd, "XX", 2, 0), 2);
    lseek(f.fd, 0, SEEK_SET);
    EXPECT_EQ(qvoro_frame_load_distance(f.fd, got, 2, nullptr, nullptr), 0);
    lseek(f.fd, 16, SEEK_SET); // the first sample
    log.clear();
    // Both samples are still intact, so a remembered 2x1 geometry would return 2 here. With none
    // remembered, the load gives 0 and stays silent.
    EXPECT_EQ(qvoro_frame_load_distance(f.fd, got, 2, nullptr, nullptr), 0);
    EXPECT_TRUE(log.lines().empty());
}

// Loading two files of one kind in alternation keeps each file's geometry.
TEST_F(FrameFile, HeadersAreRememberedPerFile) {
    // File a gets two frames of 3 samples and file b two of 10. Values from 100 upwards in b make
    // samples from the wrong file easy to tell apart.
    std::vector<float> a(6), b(20);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = float(i);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = float(100 + i);
    {
        File fa(path("a.bin"), "w"), fb(path("b.bin"), "w");
        qvoro_frame_save_gray(fa.fd, QVORO_FRAME_SAVE_U16, a.data(), 3, 3, 1);
        qvoro_frame_save_gray(fa.fd, QVORO_FRAME_SAVE_U16, a.data() + 3, 3, 3, 1);
        qvoro_frame_save_gray(fb.fd, QVORO_FRAME_SAVE_U16, b.data(), 10, 5, 2);
        qvoro_frame_save_gray(fb.fd, QVORO_FRAME_SAVE_U16, b.data() + 10, 10, 5, 2);
    }
    File fa(path("a.bin"), "r"), fb(path("b.bin"), "r");
    std::vector<float> got(20);
    int32_t w, h;
    // The capacity of 20 exceeds both frame sizes, so the returned count reflects the geometry
    // used and not the buffer.
    EXPECT_EQ(qvoro_frame_load_gray(fa.fd, got.data(), 20, &w, &h), 3);
    EXPECT_EQ(qvoro_frame_load_gray(fb.fd, got.data(), 20, &w, &h), 10);
    // This frame has no header in front of it. If only the latest header were kept, b's 5x2 would
    // apply here and the count would not be 3.
    EXPECT_EQ(qvoro_frame_load_gray(fa.fd, got.data(), 20, &w, &h), 3);
    EXPECT_EQ(std::pair(w, h), std::pair(3, 1));
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 3),
              std::vector<float>(a.begin() + 3, a.end()));
    EXPECT_EQ(qvoro_frame_load_gray(fb.fd, got.data(), 20, &w, &h), 10);
    EXPECT_EQ(std::pair(w, h), std::pair(5, 2));
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 10),
              std::vector<float>(b.begin() + 10, b.end()));
}

TEST_F(FrameFile, OpenModesAndClose) {
    EXPECT_EQ(qvoro_file_open(path("missing.bin").c_str(), "r"), -1);
    EXPECT_EQ(qvoro_file_open(path("x.bin").c_str(), "z"), -1);
    EXPECT_EQ(qvoro_file_open(nullptr, "w"), -1);
    const uint16_t raw[1] = {7};
    {
        File f(path("m.bin"), "wb");
        ASSERT_GE(f.fd, 0);
        qvoro_frame_save_raw(f.fd, QVORO_FRAME_SAVE_U16, raw, 1, 1, 1, 1, "a");
    }
    {
        File f(path("m.bin"), "ab"); // appending: the position starts at 0
        // The file already holds a frame, but the position of the fresh descriptor is 0, so a
        // second header is written in front of the second frame.
        qvoro_frame_save_raw(f.fd, QVORO_FRAME_SAVE_U16, raw, 1, 1, 1, 1, "a");
    }
    EXPECT_EQ(read_file(path("m.bin")),
              "QV_RAW,U16,1,1,1,a\n" + le16({7}) + "QV_RAW,U16,1,1,1,a\n" + le16({7}));
    EXPECT_EQ(qvoro_file_open(path("m.bin").c_str(), "wx"), -1) << "exclusive creation";
    const int32_t fd = qvoro_file_open(path("m.bin").c_str(), "w");
    EXPECT_EQ(read_file(path("m.bin")), "") << "truncated";
    EXPECT_EQ(qvoro_file_close(fd), 0);
    // Nothing is opened between the two closes, so the descriptor number cannot have been reused
    // and the second close must fail.
    EXPECT_EQ(qvoro_file_close(fd), -1);
}
