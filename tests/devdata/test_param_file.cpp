// The calibration parameter file container: the verdicts on header, lens
// block, block table, sizes, checksums and path length, for both layouts.
#include "base/alloc.h"
#include "devdata/calib_file.h"
#include "qvoro.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using qvtest::CalBlock;
using qvtest::calib_file;

// Replaces whatever the path held, which lets the tests below reuse one file name for many
// variants.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

CalBlock small_block(size_t payload) {
    CalBlock b;
    b.payload.assign(payload, 0x5A);
    return b;
}

// Puts a name at offset 20 and the two doubles at 84 and 92, so the name has 64 bytes at most. No
// terminator is written, and an empty name leaves the name bytes as they were. The header checksum
// is renewed last, so that the range check and not the checksum decides the verdict.
void set_lens(std::vector<uint8_t> &f, const char *name, double cx, double cy) {
    memcpy(f.data() + 20, name, strlen(name));
    qvtest::lef64(f, 84, cx);
    qvtest::lef64(f, 92, cy);
    qvtest::fix_header_cksum(f);
}

// make builds the file only when its case runs. Lambdas that capture by reference need good to
// outlive the table.
struct Case {
    const char *what;
    std::function<std::vector<uint8_t>()> make;
    const char *expect_log; // nullptr: the file verifies
};

} // namespace

TEST(ParamFile, Verdicts) {
    // The base for most cases: one block with a 100-byte payload. Each lambda changes its own
    // copy, so no case affects another.
    const std::vector<uint8_t> good = calib_file(150, 7, {small_block(100)});
    const Case cases[] = {
        {"current layout", [&] { return good; }, nullptr},
        {"old layout", [] { return calib_file(139, 7, {small_block(64), small_block(3)}); }, nullptr},
        {"no blocks", [] { return calib_file(140, 1, {}); }, nullptr},
        {"new version, old magic",
         [&] {
             auto f = good;
             // 1000 is 0x3e8, the value the log line must show.
             qvtest::le32(f, 5, 1000);
             return f;
         },
         "[_param_verify] wrong magic id (ver=150): 0x3e8\n"},
        {"old version, new magic",
         [] {
             auto f = calib_file(139, 7, {});
             // Read as a little-endian number, the characters Q, V, P, 1 (0x51, 0x56, 0x50, 0x31)
             // give the 0x31505651 in the log line.
             memcpy(f.data() + 5, "QVP1", 4);
             return f;
         },
         "[_param_verify] wrong magic id (ver=139): 0x31505651\n"},
        {"parameter area changed",
         [&] {
             auto f = good;
             f[500] = 1;
             return f;
         },
         "[_param_verify] wrong cksum (ver=150)"},
        // 0xFF is 0 modulo 255: the checksum cannot see it.
        {"0x00 to 0xFF unnoticed",
         [&] {
             auto f = good;
             f[500] = 0xFF;
             return f;
         },
         nullptr},
        {"time stamp outside the checksum",
         [&] {
             auto f = good;
             f[1] = 0x99;
             return f;
         },
         nullptr},
        {"lens cx at the upper bound",
         [&] {
             auto f = good;
             // Both limits belong to the range: 1024.0 passes here and 1024.5 fails below, 16.0
             // passes here and 15.9 fails below.
             set_lens(f, "L1", 1024.0, 16.0);
             return f;
         },
         nullptr},
        {"lens cx above the range",
         [&] {
             auto f = good;
             set_lens(f, "L1", 1024.5, 120.0);
             return f;
         },
         "[_param_verify] wrong range for lens param: cx/cy=1024.5/120.0"},
        {"lens cy below the range",
         [&] {
             auto f = good;
             set_lens(f, "L1", 160.0, 15.9);
             return f;
         },
         "[_param_verify] wrong range for lens param: cx/cy=160.0/15.9"},
        {"no lens name, no range check",
         [&] {
             auto f = good;
             set_lens(f, "", 1.0, 1.0);
             return f;
         },
         nullptr},
        {"eight blocks",
         [&] {
             auto f = good;
             // The block count is at 1192 and the total size of the blocks at 1196. The count
             // needs a renewed header checksum to reach its own verdict; the cases that change the
             // total do without.
             qvtest::le32(f, 1192, 8);
             qvtest::fix_header_cksum(f);
             return f;
         },
         "[_param_verify] too much param blks: 8"},
        {"total below five bytes per block",
         [] {
             auto f = calib_file(140, 1, {small_block(0), small_block(0)});
             // Two blocks need at least 2 * 5 = 10 bytes for their headers alone, so 9 is refused
             // before the blocks are read.
             qvtest::le32(f, 1196, 9);
             return f;
         },
         "[_param_verify] wrong blk total size: 9\n"},
        {"total not the sum of the blocks",
         [&] {
             auto f = good;
             // The block takes 5 + 37 + 100 = 142 bytes, so 141 is one short of the sum found
             // while reading.
             qvtest::le32(f, 1196, 141);
             return f;
         },
         "[qvoro_param_open_file] param blks size wrong: size=142 (expect 141)\n"},
        {"block data changed",
         [&] {
             auto f = good;
             // Skips the file header, the 5-byte block header and the 37-byte driver header to
             // reach payload byte 10. Flipping one bit changes no size, so only the block checksum
             // can notice.
             f[1202 + 5 + 37 + 10] ^= 1;
             return f;
         },
         "[qvoro_param_open_file] param blks cksum failed"},
        {"block data cut short",
         [&] {
             auto f = good;
             f.pop_back();
             return f;
         },
         "[qvoro_param_open_file] read blk#0 data failed"},
        {"block header cut short",
         [&] {
             auto f = good;
             f.resize(1202 + 3);
             return f;
         },
         "[qvoro_param_open_file] read par_dev_hdr failed"},
        {"header cut short",
         [&] {
             auto f = good;
             f.resize(1201);
             return f;
         },
         "[qvoro_param_open_file] read qvoro_param_t failed"},
        {"old block of another type",
         [] {
             CalBlock b = small_block(4);
             b.type = 2;
             return calib_file(120, 1, {b});
         },
         "[qvoro_param_open_file] wrong blk unit type: 2\n"},
        {"old block header cut short",
         [] {
             auto f = calib_file(120, 1, {small_block(4)});
             // An old block header takes 42 bytes, of which 20 are left here.
             f.resize(1202 + 20);
             return f;
         },
         "[qvoro_param_open_file] read blk_unit_hdr failed"},
    };
    qvtest::TempDir dir;
    const std::string path = dir.file("p.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.make());
        qvtest::LogCapture log;
        // Deliberately left uninitialised: the open call itself must set opened and file, also
        // when it refuses the file.
        qvoro_param_t p;
        const int32_t ok = qvoro_param_open_file(&p, path.c_str());
        if (!c.expect_log) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(p.opened, 1);
            EXPECT_NE(p.file, nullptr);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(p.opened, 0);
            EXPECT_EQ(p.file, nullptr);
            EXPECT_TRUE(log.contains(c.expect_log));
        }
        // Runs after failures too, so closing a parameter struct whose open was refused must do no
        // harm.
        qvoro_param_close(&p);
    }
}

// Checks the type, length and data position recorded for each block. The current layout has a
// 5-byte block header, and the position points behind it at the driver header, not at the payload.
// The second position is thus 1202 + 5 + 137 + 5 = 1349.
TEST(ParamFile, DescribesBlocksOfBothLayouts) {
    qvtest::TempDir dir;
    const std::string path = dir.file("p.bin");
    CalBlock a = small_block(100), b = small_block(7);
    b.type = 3;

    write_file(path, calib_file(150, 77, {a, b}));
    qvoro_param_t p;
    ASSERT_EQ(qvoro_param_open_file(&p, path.c_str()), 1);
    EXPECT_EQ(p.header[1], 77);
    EXPECT_EQ(p.blk_hdr[0][0], 1);
    EXPECT_EQ(p.blk_hdr[0][1], 137); // 37-byte driver header + 100
    EXPECT_EQ(p.blk_pos[0], 1202u + 5);
    EXPECT_EQ(p.blk_hdr[1][0], 3);
    EXPECT_EQ(p.blk_hdr[1][1], 44);
    EXPECT_EQ(p.blk_pos[1], 1202u + 5 + 137 + 5);
    qvoro_param_close(&p);
    EXPECT_EQ(p.opened, 0);
    qvoro_param_close(&p); // closed twice: harmless
    qvoro_param_close(nullptr);

    // Old layout: type 1, length P + 41, data right after the type byte.
    write_file(path, calib_file(139, 1, {small_block(64), small_block(3)}));
    ASSERT_EQ(qvoro_param_open_file(&p, path.c_str()), 1);
    EXPECT_EQ(p.blk_hdr[0][1], 64 + 41);
    EXPECT_EQ(p.blk_pos[0], 1202u + 1);
    EXPECT_EQ(p.blk_hdr[1][1], 3 + 41);
    // The first old block fills 42 + 64 = 106 bytes, so the second starts at 1308 and its data at
    // 1309.
    EXPECT_EQ(p.blk_pos[1], 1202u + 42 + 64 + 1);
    qvoro_param_close(&p);
}

TEST(ParamFile, PathLengthAndMissingFile) {
    qvtest::TempDir dir;
    qvtest::LogCapture log;
    qvoro_param_t p;
    EXPECT_EQ(qvoro_param_open_file(&p, dir.file("absent.bin").c_str()), 0);
    EXPECT_TRUE(log.contains("[qvoro_param_open_file] open calib bin failed: "));
    EXPECT_EQ(qvoro_param_open_file(nullptr, "x"), 0);

    // A verified file behind a 128-character path is still refused.
    std::string path = dir.path().string() + "/";
    // Pads the name to exactly 128 characters: a folder part of 20 takes 104 letters plus the
    // extension. The folder part must stay below 124 characters, or the unsigned subtraction wraps
    // round.
    path += std::string(128 - path.size() - 4, 'a') + ".bin";
    ASSERT_EQ(path.size(), 128u);
    write_file(path, calib_file(150, 1, {}));
    EXPECT_EQ(qvoro_param_open_file(&p, path.c_str()), 0);
    EXPECT_TRUE(log.contains("[qvoro_param_open_file] param filename too long: len=128\n"));
    // Removes the last letter before the extension, so the two paths differ only in length and the
    // limit is pinned between 127 and 128.
    path.erase(path.size() - 5, 1); // 127 characters
    write_file(path, calib_file(150, 1, {}));
    EXPECT_EQ(qvoro_param_open_file(&p, path.c_str()), 1);
    qvoro_param_close(&p);
}

namespace {

// Counts this process's descriptors through /proc, so it needs Linux. The descriptor opened for
// the listing itself may be counted, but equally in each call, so comparing two results stays
// valid.
size_t open_fds() {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                std::filesystem::directory_iterator()));
}

} // namespace

// Out of memory while checking the blocks: the failure value and the
// out-of-memory line, and the file is let go.
TEST(ParamFile, OutOfMemoryHoldsNoFile) {
    qvtest::TempDir dir;
    const std::string path = dir.file("p.bin");
    write_file(path, calib_file(150, 1, {small_block(100)}));
    qvtest::LogCapture log;
    qvoro_param_t p;
    // Taken after the log capture and the test file are set up, so that only what the open call
    // leaves behind can change the count.
    const size_t fds = open_fds();
    qv::mem::fail_next(1);
    EXPECT_EQ(qvoro_param_open_file(&p, path.c_str()), 0);
    // Disarmed at once, so that no later allocation is hit.
    qv::mem::fail_next(0);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qvoro_param_open_file] malloc failed\n"), 1u);
    EXPECT_EQ(p.file, nullptr);
    EXPECT_EQ(p.opened, 0);
    EXPECT_EQ(open_fds(), fds);
    // The same file now opens, which shows that the file was good and that the failed attempt left
    // nothing in the way.
    ASSERT_EQ(qvoro_param_open_file(&p, path.c_str()), 1);
    qvoro_param_close(&p);
}
