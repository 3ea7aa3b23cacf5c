// Descriptor I/O and the per-file remembered headers of the frame files.
#include "record/frame_io.h"
#include "record/frame_file.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace qv::frame {
namespace {

using Headers = std::array<Geometry, 3>; // indexed by Kind

// Held by forget_file, remembered and remember for each access to g_files.
std::mutex g_mu;
std::unordered_map<int, Headers> g_files;

} // namespace

void forget_file(int fd) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_files.erase(fd);
}

// Returns a copy, so nothing points into the map once the lock is released. An unknown descriptor
// gives zero sizes, which load_frame takes as no header, and adds no entry.
Geometry remembered(int fd, Kind kind) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_files.find(fd);
    return it == g_files.end() ? Geometry{} : it->second[static_cast<size_t>(kind)];
}

void remember(int fd, Kind kind, const Geometry &g) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Indexing creates the entry on first use, with the other kinds left at zero sizes.
    g_files[fd][static_cast<size_t>(kind)] = g;
}

int64_t position(int fd) { return lseek(fd, 0, SEEK_CUR); }

bool write_all(int fd, const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure too; retrying it could loop forever.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int64_t read_full(int fd, void *buf, size_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return got ? static_cast<int64_t>(got) : -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

int32_t file_open(const char *path, const char *mode) {
    if (!path || !mode)
        return -1;
    int access, extra;
    switch (mode[0]) {
    case 'r':
        access = O_RDONLY;
        extra = 0;
        break;
    case 'w':
        access = O_WRONLY;
        extra = O_CREAT | O_TRUNC;
        break;
    case 'a':
        access = O_WRONLY;
        extra = O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // A plus replaces the access mode but keeps the other flags, so "w+" still creates and
    // truncates. Letters not listed, such as b, are ignored.
    for (const char *m = mode + 1; *m; ++m) {
        if (*m == '+')
            access = O_RDWR;
        else if (*m == 'x')
            extra |= O_EXCL;
        else if (*m == 'e')
            extra |= O_CLOEXEC;
    }
    const int fd = open(path, access | extra, 0666);
    if (fd >= 0)
        forget_file(fd); // a reused number starts without headers
    return fd;
}

int32_t file_close(int32_t fd) {
    // Comes before close, because another thread's open can get the same number as soon as it is
    // closed, and a later erase would drop the new file's headers.
    forget_file(fd);
    return close(fd);
}

} // namespace qv::frame
