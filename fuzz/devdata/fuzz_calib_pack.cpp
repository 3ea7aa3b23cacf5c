// Arbitrary bytes as a received calibration pack: the header check, the copy
// of its data and, for zip packs, the extraction. Whatever the archive
// says, nothing may appear beside the output directory.
#include "devdata/calib_pack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path root = [] {
        char tmpl[] = "/tmp/qvoro-fuzz-pack-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        return fs::path(d);
    }();
    const fs::path out = root / "a" / "out";
    std::error_code ec;
    fs::remove_all(root / "a", ec);
    fs::create_directories(out);
    const std::string prefix = out.string() + "/";
    const std::string pack = prefix + "calibration.bin";
    std::ofstream(pack, std::ios::binary)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));

    qv::pack::install(nullptr, prefix.c_str(), pack.c_str());

    for (const auto &e : fs::directory_iterator(root / "a"))
        if (e.path() != out)
            abort();
    for (const auto &e : fs::directory_iterator(root))
        if (e.path() != root / "a")
            abort();
    return 0;
}
