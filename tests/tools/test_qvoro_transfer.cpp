// qvoro fw upgrade, qvoro data write and qvoro data read as a user runs
// them through the emulator's launcher: the one-line result says whether
// the camera took the image, and the exit code agrees.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    // The tool's own exit code, or -1 when the shell did not exit normally, a value no test
    // expects.
    int code;
    std::string out, err;
};

// qvoro-sim SIM -- qvoro ARGS in `dir`.
ToolRun run(const qvtest::TempDir &dir, const std::string &sim, const std::string &args) {
    // The cd makes bare file names in `args` and `sim` resolve inside `dir`. Both strings stay
    // unquoted so that the shell splits them into separate words. Each run truncates the two
    // output files, so a second run in the same directory sees only its own text.
    const std::string cmd = "cd '" + dir.path().string() + "' && '" QVORO_SIM_LAUNCHER "' " + sim +
                            " -- '" QVORO_TOOL "' " + args + " >stdout.txt 2>stderr.txt";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qvtest::read_file(dir.file("stdout.txt")),
            qvtest::read_file(dir.file("stderr.txt"))};
}

void write_file(const std::string &path, size_t size, char seed) {
    std::vector<char> b(size);
    // Multiplying by 13 repeats every 256 bytes, so the shift adds one per 512-byte block to tell
    // blocks apart: with seed 1, byte 0 is 1 and byte 512 is 2. Block offsets would repeat only
    // from 131072 bytes on.
    for (size_t i = 0; i < size; ++i)
        b[i] = char(seed + i * 13 + (i >> 9));
    // The temporary stream closes at the end of this statement, so the file is flushed before a
    // tool opens it.
    std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
}

TEST(QvoroTransfer, WriteCommandsSayWhatTheCameraDid) {
    qvtest::TempDir dir;
    // The expected lines below quote this size, so change them together.
    write_file(dir.file("img.bin"), 131061, 1);
    write_file(dir.file("v20.bin"), 1000, 2);
    struct Case {
        std::string sim, args;
        int code;
        std::string line; // in stdout when accepted, else in stderr
    };
    // Exit code 2 goes with an image the camera refused or never got, 1 with a missing file or a
    // type out of range.
    const Case cases[] = {
        {"--model T0", "data write img.bin --type 5 --version 3", 0,
         "accepted: the camera stored the type 5 image img.bin (131061 bytes, version 3)\n"},
        {"--model T0", "fw upgrade img.bin --type 4 --version 1", 0,
         "accepted: the camera stored the type 4 image"},
        {"--model T0 --flash 255=v20.bin", "data write img.bin --type 255 --version 2", 0,
         "accepted: the camera erased area 255\n"},
        {"--model T0 --fault 0:corrupt-payload=1", "data write img.bin --type 5 --version 3", 2,
         "qvoro: refused: the camera did not accept the type 5 image img.bin"},
        {"--model T0 --flash 4=v20.bin:v20", "fw upgrade img.bin --type 4 --version 20", 2,
         "qvoro: not sent: the type 4 image img.bin (131061 bytes, version 20) did not reach the "
         "camera"},
        {"--model T0", "data write missing.bin --type 5 --version 3", 1,
         "qvoro: cannot read the image missing.bin"},
        {"--model T0", "fw upgrade img.bin --type 256 --version 3", 1, "--type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(dir, c.sim, c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.line), std::string::npos) << r.out << r.err;
        // Not a terminal: no progress bar.
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
    }
}

TEST(QvoroTransfer, ReadGivesTheAreaBack) {
    qvtest::TempDir dir;
    write_file(dir.file("area.bin"), 100001, 7);
    // 0x10 is the 16 that --type asks for.
    ToolRun r = run(dir, "--model T0 --flash 0x10=area.bin:v9", "data read --type 16 -o back.bin");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "read 100001 bytes of area 16 into back.bin\n");
    EXPECT_EQ(qvtest::read_file(dir.file("back.bin")), qvtest::read_file(dir.file("area.bin")));

    // Without --flash nothing is loaded into area 17, so the read must fail.
    r = run(dir, "--model T0", "data read --type 17 -o blank.bin");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("qvoro: not read: area 17 is blank"), std::string::npos) << r.err;
}

} // namespace
