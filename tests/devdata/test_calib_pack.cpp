// The received calibration pack: header check, copy of its data, and the
// extraction of zip packs, which never writes outside the path prefix.
#include "devdata/calib_pack.h"
#include "devdata/zip_extract.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <zip.h>

namespace {

namespace fs = std::filesystem;

// Builds an 18-byte header followed by the data. The header fields come from the arguments, not
// from the data, so a test can make them disagree. With pack_size left at -1 the size field gets
// the true total: 100 data bytes give 118.
std::vector<uint8_t> pack_bytes(uint8_t valid, uint8_t type, uint32_t ts, uint32_t data_size,
                                const std::vector<uint8_t> &data, int64_t pack_size = -1) {
    std::vector<uint8_t> p(18 + data.size(), 0);
    std::copy(data.begin(), data.end(), p.begin() + 18);
    p[0] = valid;
    p[1] = type;
    // Little-endian by shifting, whatever the host's byte order. The fields are the time stamp at
    // 6, the pack size at 10 and the data size at 14; bytes 2 to 5 stay zero.
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[at + i] = uint8_t(v >> (8 * i));
    };
    le32(6, ts);
    le32(14, data_size);
    le32(10, pack_size >= 0 ? uint32_t(pack_size) : uint32_t(p.size()));
    return p;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the caller goes on.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::string s = qvtest::read_file(path);
    return {s.begin(), s.end()};
}

// A zip archive with the given entries (a name ending in '/' is a directory).
std::vector<uint8_t> make_zip(const qvtest::TempDir &dir,
                              const std::vector<std::pair<std::string, std::string>> &entries,
                              time_t mtime = 1600000000) {
    const std::string path = dir.file("build.zip");
    fs::remove(path);
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const auto &[name, content] : entries) {
        zip_int64_t i;
        if (name.back() == '/') {
            i = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
            // zip_close. The entries must therefore outlive that call, which the reference
            // parameter ensures.
            zip_source_t *src = zip_source_buffer(za, content.data(), content.size(), 0);
            i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        EXPECT_GE(i, 0) << name;
        // Zip time stamps have two-second steps. The default 1600000000 is even, so it survives
        // the round trip and can be compared exactly after extraction.
        zip_file_set_mtime(za, zip_uint64_t(i), mtime, 0);
    }
    // zip_close is what writes the archive to disk, so the bytes can be read back only after it.
    EXPECT_EQ(zip_close(za), 0);
    std::vector<uint8_t> bytes = read_bytes(path);
    fs::remove(path);
    return bytes;
}

struct Pack : ::testing::Test {
    qvtest::TempDir dir;
    // Built from dir, so it must be declared after it. The extra out/ level means that an entry
    // climbing one folder up lands in dir, where a test can look for it. The tests append file
    // names directly, hence the slash at the end.
    std::string prefix = dir.path().string() + "/out/";
    std::string pack = prefix + "calibration.bin";
    void SetUp() override { fs::create_directories(prefix); }
    bool install(const std::vector<uint8_t> &bytes) {
        write_file(pack, bytes);
        return qv::pack::install(nullptr, prefix.c_str(), pack.c_str());
    }
};

} // namespace

// Each header case spoils one thing and names a part of the log line it must cause. For "data
// beyond the pack", 18 + 101 = 119 bytes are claimed in a file of 118.
TEST_F(Pack, HeaderVerdicts) {
    const std::vector<uint8_t> data(100, 7);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *log_line;
    } cases[] = {
        {"not valid", pack_bytes(0, 1, 5, 100, data), "header verify failed: valid=0, ts=5, fsize=118 (expect=118), dsize=100)"},
        {"no time stamp", pack_bytes(1, 1, 0, 100, data), "verify failed: valid=1, ts=0"},
        {"no data", pack_bytes(1, 1, 5, 0, data), "dsize=0)"},
        {"size is not the file's", pack_bytes(1, 1, 5, 100, data, 153600), "fsize=153600 (expect=118)"},
        {"data beyond the pack", pack_bytes(1, 1, 5, 101, data), "fsize=118 (expect=118), dsize=101)"},
        {"short header", {1, 1, 0}, "[_calib_pk_parse] Read header of "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so a line logged by an earlier one cannot satisfy this
        // check.
        qvtest::LogCapture log;
        EXPECT_FALSE(install(c.bytes));
        EXPECT_TRUE(log.contains(c.log_line));
        // A refused header leaves the received pack in place and no tmp.zip behind.
        EXPECT_TRUE(fs::exists(pack));
        EXPECT_FALSE(fs::exists(prefix + "tmp.zip"));
    }
    qvtest::LogCapture log;
    EXPECT_FALSE(qv::pack::install(nullptr, prefix.c_str(), (prefix + "absent").c_str()));
    EXPECT_TRUE(log.contains("[_calib_pk_parse] Open "));
}

TEST_F(Pack, ZipPackIsExtractedInOrder) {
    const std::vector<uint8_t> zip =
        make_zip(dir, {{"sub/", ""}, {"sub/a.bin", "alpha"}, {"b.bin", "bravo"}});
    // Padding after the data is part of the pack.
    std::vector<uint8_t> bytes = pack_bytes(1, 1, 5, uint32_t(zip.size()), zip);
    // The padding changes the file size, so the pack size field must follow or the header check
    // refuses the pack. The data size at 14 still names the zip alone. Patching two bytes is
    // enough while the total stays below 65536.
    bytes.resize(bytes.size() + 50, 0);
    bytes[10] = uint8_t(bytes.size());
    bytes[11] = uint8_t(bytes.size() >> 8);
    qvtest::LogCapture log;
    ASSERT_TRUE(install(bytes));
    EXPECT_EQ(qvtest::read_file(prefix + "sub/a.bin"), "alpha");
    EXPECT_EQ(qvtest::read_file(prefix + "b.bin"), "bravo");
    struct stat st;
    ASSERT_EQ(stat((prefix + "b.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    // Success removes both work files, whereas a failed extraction keeps them.
    EXPECT_FALSE(fs::exists(pack));
    EXPECT_FALSE(fs::exists(prefix + "tmp.zip"));
    const auto lines = log.lines();
    std::vector<std::string> extracted;
    for (const std::string &l : lines)
        if (l.find("[_on_zip_extract_to_folder_entry] Extracted: ") != std::string::npos)
            extracted.push_back(l.substr(l.find(prefix)));
    // The folder entry is logged too, so three lines are expected for two files. The assertion
    // also guards the indexing below.
    ASSERT_EQ(extracted.size(), 3u);
    EXPECT_EQ(extracted[0].substr(0, prefix.size() + 4), prefix + "sub/");
    EXPECT_EQ(extracted[1].substr(0, prefix.size() + 9), prefix + "sub/a.bin");
    EXPECT_EQ(extracted[2].substr(0, prefix.size() + 5), prefix + "b.bin");
    EXPECT_NE(extracted[0].find(" of 1)\n"), std::string::npos);
}

TEST_F(Pack, HostileArchivesWriteNothingOutside) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> entries;
    } cases[] = {
        {"climbs out", {{"ok.bin", "x"}, {"../evil.bin", "x"}}},
        {"climbs out from a folder", {{"a/../../evil.bin", "x"}}},
        {"absolute", {{"/tmp/evil-qvoro.bin", "x"}}},
        {"backslash climb", {{"..\\evil.bin", "x"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> zip = make_zip(dir, c.entries);
        qvtest::LogCapture log;
        // From the second case on, this runs with the pack and tmp.zip of the previous case still
        // there, so leftovers must not disturb a new install.
        EXPECT_FALSE(install(pack_bytes(1, 1, 5, uint32_t(zip.size()), zip)));
        EXPECT_TRUE(log.contains("[qvoro_param_load_from_dev] unzip "));
        EXPECT_TRUE(log.contains("refused archive entry"));
        EXPECT_FALSE(fs::exists(dir.path() / "evil.bin"));
        EXPECT_FALSE(fs::exists("/tmp/evil-qvoro.bin"));
        // Both work files stay for inspection.
        EXPECT_TRUE(fs::exists(pack));
        EXPECT_TRUE(fs::exists(prefix + "tmp.zip"));
    }
    // Not an archive at all.
    qvtest::LogCapture log;
    // The header is consistent, 18 + 4 = 22 bytes, so the failure comes from unzipping and not
    // from the header check.
    EXPECT_FALSE(install(pack_bytes(1, 1, 5, 4, {'n', 'o', 'p', 'e'})));
    EXPECT_TRUE(log.contains("unzip "));
    EXPECT_EQ(qv::zip_extract(nullptr, "x", nullptr, nullptr), -1);
    EXPECT_EQ(qv::zip_extract("x", std::string(32767, 'd').c_str(), nullptr, nullptr), -1);
}
