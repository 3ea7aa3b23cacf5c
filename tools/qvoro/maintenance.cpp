// qvoro param and qvoro reg: camera parameters and sensor registers.
#include "tool.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

// Bytes a parameter value takes when none are given: the width of the
// ids the library knows, 4 for any other.
int default_len(uint32_t id) {
    // Consulted when a value is written without --len; a read takes its length from the camera's
    // answer. A known parameter of 1 or 2 bytes needs a case here, or it would be sent as 4.
    switch (id) {
    case QVORO_PARAM_DEV_MODE:
        return 1;
    case QVORO_PARAM_INTG_TIME:
    case QVORO_PARAM_HDR_INTG_TIME:
    case QVORO_PARAM_RAW_DIV:
        return 2;
    default:
        return 4;
    }
}

void print_param(const qvoro_param_item_t &item) {
    // The length comes from the answer, so it is capped at the size of the value array before the
    // loops below index by it.
    const unsigned len = item.len <= sizeof item.value ? item.len : sizeof item.value;
    printf("param %u:", unsigned(item.id));
    if (len == 0) {
        printf(" not set\n");
        return;
    }
    if (len <= 4)
        printf(" %u", le_value(item.value, len));
    // Text values (product, vendor) read better as text.
    bool text = len > 4;
    // Text means that the first byte is printable and the later ones are printable or zero. The
    // bytes 45 32 00 00 00 print as "E2", while a leading zero byte rules text out. The length is
    // bounded with strnlen, because a text may fill the field without a terminator.
    for (unsigned i = 0; text && i < len; ++i)
        text = item.value[i] == 0 ? i > 0 : isprint(item.value[i]) != 0;
    if (text)
        printf(" \"%.*s\"", int(strnlen(reinterpret_cast<const char *>(item.value), len)),
               reinterpret_cast<const char *>(item.value));
    printf(" (%u bytes:", len);
    for (unsigned i = 0; i < len; ++i)
        printf(" %02x", item.value[i]);
    printf(")\n");
}

} // namespace

int run_param(const Common &common, const std::string &uri, bool set, uint32_t id,
              const std::string &value, int len) {
    qvoro_param_item_t item{id, 0, {}};
    // The value is checked in full before the session opens, so a mistyped number ends with the
    // usage code and the camera is not touched.
    if (set) {
        if (len == 0)
            len = default_len(id);
        char *end = nullptr;
        errno = 0;
        const unsigned long long v = strtoull(value.c_str(), &end, 0);
        // The largest value that len bytes can hold: for 2 bytes (1 << 16) - 1 = 65535, so 70000
        // is rejected instead of losing its upper bits.
        const unsigned long long max = len == 4 ? 0xFFFFFFFFull : (1ull << (8 * len)) - 1;
        // strtoull accepts a minus sign and wraps the result, hence the separate test. *end
        // catches trailing characters as in "15x", and errno a number too large for 64 bits.
        if (value.empty() || value[0] == '-' || *end || errno || v > max)
            throw Failure(kExitUsage, "parameter value '" + value + "' is not a number of " +
                                          std::to_string(len) + " byte(s)");
        item.len = static_cast<uint8_t>(len);
        // Low byte first, the order le_value reads back: 300 in 2 bytes becomes 2c 01.
        for (int i = 0; i < len; ++i)
            item.value[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    Session session(common);
    Camera cam(uri, session);
    if (set)
        cam.param_set(item);
    // A set is confirmed by what the camera reads back.
    print_param(cam.param_get(id));
    return kExitOk;
}

int run_reg(const Common &common, const std::string &uri, bool write, uint32_t target,
            uint32_t base, const std::vector<uint32_t> &values, uint32_t count) {
    Session session(common);
    Camera cam(uri, session);
    const auto t = static_cast<uint8_t>(target);
    if (write) {
        if (!qvoro_reg_batch_write(cam.dev(), t, base, values.data(),
                                   static_cast<uint32_t>(values.size())))
            throw Failure(kExitDevice, "register write refused" + session.details());
        printf("wrote %zu register(s) at %u:0x%08x\n", values.size(), target, base);
        return kExitOk;
    }
    // Sized before the call, since the library writes count values straight into it.
    std::vector<uint32_t> got(count);
    if (!qvoro_reg_batch_read(cam.dev(), t, base, got.data(), count))
        throw Failure(kExitDevice, "register read refused" + session.details());
    for (uint32_t i = 0; i < count; ++i)
        printf("%u:0x%08x = 0x%08x (%u)\n", target, base + i, got[i], got[i]);
    return kExitOk;
}

} // namespace tool
