// Number conversions shared by the converters and the colour maps.
#pragma once

#include <climits>
#include <cstdint>

namespace qv {

// Float to int32 truncating toward zero, with the integer-indefinite value
// 0x80000000 for anything outside the int32 range (and NaN), as x86
// cvttss2si gives it; written without undefined behaviour so any target
// gives the same bits. Not for units built with other instruction sets:
// an inline shared with them could be merged into the baseline code.
inline int32_t trunc_i32(float x) {
    if (x >= -2147483648.0f && x < 2147483648.0f)
        return static_cast<int32_t>(x);
    return INT32_MIN;
}

} // namespace qv
