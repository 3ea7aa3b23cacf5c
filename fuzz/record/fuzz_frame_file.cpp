// Arbitrary bytes as a frame file: every kind of load, with capacities
// smaller and larger than a frame, until the file gives no more frames.
#include "qvoro.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

bool fill(int fd, const uint8_t *data, size_t size) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return false;
    return write(fd, data, size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int fd = memfd_create("frame", 0);
    if (fd < 0 || size < 1)
        return 0;
    // The first byte picks the capacity; the rest is the file.
    const int32_t cap = data[0] < 128 ? data[0] : data[0] * 64;
    if (!fill(fd, data + 1, size - 1))
        return 0;
    std::vector<uint16_t> raw(static_cast<size_t>(cap));
    std::vector<float> img(static_cast<size_t>(cap));
    char tag[8];
    int32_t w, h, n;
    for (int frames = 0;
         frames < 64 && qvoro_frame_load_raw(fd, raw.data(), cap, &w, &h, &n, tag, sizeof tag) > 0;
         ++frames) {
    }
    lseek(fd, 0, SEEK_SET);
    for (int frames = 0; frames < 64 && qvoro_frame_load_distance(fd, img.data(), cap, &w, &h) > 0;
         ++frames) {
    }
    lseek(fd, 0, SEEK_SET);
    for (int frames = 0; frames < 64 && qvoro_frame_load_gray(fd, img.data(), cap, &w, &h) > 0;
         ++frames) {
    }
    return 0;
}
