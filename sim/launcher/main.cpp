// qvoro-sim [options] -- program args...
// Runs a program on the emulated camera bus: checks the options, passes them
// to the emulator in QVORO_SIM_OPTIONS and puts the emulator's directory
// first on LD_LIBRARY_PATH, then replaces itself with the program.
#include "qvoro_sim.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage(FILE *to) {
    fprintf(to,
            "usage: qvoro-sim [options] -- program [args...]\n"
            "Runs the program with emulated cameras in place of the USB bus.\n\n%s"
            "  --help                      this text\n",
            qvsim_options_help());
}

// Directory of the emulator library this launcher was linked with.
std::string emulator_dir() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&qvsim_configure), &info) || !info.dli_fname)
        return "";
    std::string path = info.dli_fname;
    char *real = realpath(path.c_str(), nullptr);
    if (real) {
        path = real;
        free(real);
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> opts;
    int prog = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            prog = i + 1;
            break;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        opts.push_back(argv[i]);
    }
    if (prog < 0 || prog >= argc) {
        usage(stderr);
        return 2;
    }
    // Line feeds separate the options so that fault texts may hold blanks.
    std::string joined;
    for (const std::string &o : opts)
        joined += o + "\n";
    char err[512] = "";
    if (qvsim_configure(joined.c_str(), err, sizeof err) != 0) {
        fprintf(stderr, "qvoro-sim: %s\n", err);
        return 2;
    }
    std::string dir = emulator_dir();
    if (dir.empty()) {
        fprintf(stderr, "qvoro-sim: cannot locate the emulator library\n");
        return 2;
    }
    const char *old = getenv("LD_LIBRARY_PATH");
    std::string path = dir + (old && *old ? std::string(":") + old : "");
    if (setenv("QVORO_SIM_OPTIONS", joined.c_str(), 1) != 0 || setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0) {
        perror("qvoro-sim: setenv");
        return 2;
    }
    execvp(argv[prog], argv + prog);
    fprintf(stderr, "qvoro-sim: cannot run %s: %s\n", argv[prog], strerror(errno));
    return 127;
}
