// Helpers shared by the spatial filters: edge clamping, the size check
// every neighbourhood filter starts with, the fatal out-of-memory path and
// the choice of instruction set for the vector kernels.
#pragma once

#include "base/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qv::filt {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Neighbourhood filters need at least a 2 x 2 image; `name` is the exported
// function that logs the refusal.
inline bool size_ok(const char *name, const void *dst, const void *src, int w, int h) {
    if (dst && src && w >= 2 && h >= 2)
        return true;
    QV_LOGN(name, QV_LOG_ERR, "[%s]  wrong parameter:w/h=%d/%d\n", w, h);
    return false;
}

// Out of memory inside a filter leaves no sane state: log and end the process.
[[noreturn]] inline void die_no_memory(const char *name) {
    QV_LOGN(name, QV_LOG_ERR, "[%s] malloc failed\n");
    std::exit(-3);
}

// Vector paths: 0 portable (scalar and SSE2 where the target has it),
// 1 AVX2 when the processor has it.
enum class Isa { base = 0, avx2 = 1 };
Isa isa();
// Caps the instruction set the filters use; tests run every path.
void set_isa_limit(Isa limit);

} // namespace qv::filt
