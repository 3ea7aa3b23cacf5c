// Arbitrary bytes as a recording: open it, then for every node count its
// frames, read them all with a large and a tiny buffer, seek and read again.
// Property values are read in full, so a pointer past its record trips ASan.
#include "record/oni_reader.h"

#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

bool fill(int fd, const uint8_t *data, size_t size) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return false;
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

volatile uint8_t sink;

void touch(qv::oni::Reader &, qv::oni::PropKind, const char *name, const void *value, size_t size,
           void *) {
    uint8_t x = 0;
    for (const char *p = name; *p; ++p)
        x ^= static_cast<uint8_t>(*p);
    for (size_t i = 0; i < size; ++i)
        x ^= static_cast<const uint8_t *>(value)[i];
    sink = x;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int fd = memfd_create("oni", 0);
    static char path[64];
    if (fd < 0 || !fill(fd, data, size))
        return 0;
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    auto r = qv::oni::Reader::open(path, touch, nullptr);
    if (!r)
        return 0;
    static std::vector<uint16_t> big(1 << 20);
    uint16_t tiny[3];
    for (uint32_t id = 1; id <= r->max_node_id(); ++id) {
        qv::oni::RNode *n = r->node(id);
        if (!n)
            continue;
        const int64_t frames = r->frame_count(n);
        r->rewind();
        for (int k = 0; k < 64 && r->read_node(n, big.data(), 2 * big.size()) > 0; ++k) {
        }
        r->rewind();
        for (int k = 0; k < 64 && r->read_node(n, tiny, sizeof tiny) > 0; ++k) {
        }
        if (frames > 0 && r->seek(n, static_cast<uint32_t>(frames - 1)))
            r->read_node(n, big.data(), 2 * big.size());
        r->seek(n, 0);
        r->read_node(n, tiny, sizeof tiny);
    }
    return 0;
}
