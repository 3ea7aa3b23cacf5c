// Arbitrary 16zT blocks: the first two bytes give the output capacity in
// samples, the rest is the block, in an exact-size copy so any read past it
// trips ASan; the output is exact-size too. A block that decodes must
// survive an encode and a second decode unchanged.
#include "record/codec_16zt.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const size_t samples = data[0] | size_t(data[1]) << 8;
    const std::vector<uint8_t> block(data + 2, data + size);
    std::vector<uint16_t> out(samples ? samples : 1);
    size_t io = 2 * samples;
    if (qv::oni::zt_decode(block.data(), block.size(), out.data(), &io) != qv::oni::ZT_OK)
        return 0;
    out.resize(io / 2);
    if (out.empty())
        return 0;
    std::vector<uint8_t> again(qv::oni::zt_bound(out.size(), out.size()));
    size_t n = 0;
    if (qv::oni::zt_encode(out.data(), io, again.data(), again.size(), &n, 65535) !=
        qv::oni::ZT_OK)
        return 0; // a sample of 65535 or a table too large: not encodable
    again.resize(n);
    std::vector<uint16_t> back(out.size());
    size_t io2 = io;
    if (qv::oni::zt_decode(again.data(), again.size(), back.data(), &io2) != qv::oni::ZT_OK ||
        io2 != io || back != out)
        std::abort();
    return 0;
}
