// Device URIs and identity.
#include "core/dev_ident.h"
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#ifndef QVORO_ETH_KEY_XOR
#error "QVORO_ETH_KEY_XOR (the default Ethernet key mask) comes from the build"
#endif

namespace qv {

namespace {

// Combined with the id when an eth:// URI gives no key.
constexpr uint32_t kEthDefaultKeyXor = QVORO_ETH_KEY_XOR;

// Longest name kept, in bytes; copy_name allocates one more for the terminator.
constexpr size_t kFileNameMax = 256;

void wrong_uri(const char *uri) {
    QV_LOGN("qvoro_dev_open_by_uri", QV_LOG_DBG, "[%s] wrong URI: %s\n", uri);
}

// "bus:port[:addr]", each a decimal 0..255 and nothing after.
bool parse_usb(const char *rest, qvoro_if_info_t *info) {
    unsigned v[3] = {0, 0, 0};
    int end = -1;
    // The end position is stored only when everything before it matched, so it is looked at only
    // after the count has been checked. Text without an address, such as "1:4", fails here and is
    // scanned again as two numbers, with address 0.
    int got = sscanf(rest, "%3u:%3u:%3u%n", &v[0], &v[1], &v[2], &end);
    if (got != 3 || rest[end] != '\0') {
        end = -1;
        got = sscanf(rest, "%3u:%3u%n", &v[0], &v[1], &end);
        if (got != 2 || rest[end] != '\0')
            return false;
        v[2] = 0;
    }
    // Three digits still allow values up to 999, so 300 has to be refused before the narrowing to
    // a byte.
    for (unsigned x : v)
        if (x > 255)
            return false;
    // sscanf's %u also takes a sign; a URI carries plain digits only.
    for (const char *c = rest; *c; ++c)
        if (*c != ':' && (*c < '0' || *c > '9'))
            return false;
    info->usb.bus = static_cast<uint8_t>(v[0]);
    info->usb.port = static_cast<uint8_t>(v[1]);
    info->usb.addr = static_cast<uint8_t>(v[2]);
    return true;
}

// "id@addr" or "id:key@addr" with an address of at most 16 characters.
bool parse_eth(const char *rest, qvoro_if_info_t *info) {
    unsigned id = 0, key = 0;
    char addr[17] = {};
    int end = -1;
    // For "7:9@host" this scan stops at the colon with one value, and the form with a key is tried
    // next. An address longer than 16 characters leaves text behind the end position and is
    // refused by both forms.
    if (sscanf(rest, "%u@%16s%n", &id, addr, &end) == 2 && rest[end] == '\0') {
        key = id ^ kEthDefaultKeyXor;
    } else {
        end = -1;
        if (sscanf(rest, "%u:%u@%16s%n", &id, &key, addr, &end) != 3 || rest[end] != '\0')
            return false;
    }
    memcpy(info->eth.addr, addr, sizeof addr);
    info->eth.key = key;
    info->eth.id = id;
    return true;
}

char *copy_name(const char *text) {
    // The buffer is zeroed and one byte longer than strncpy may fill, so even a name of full
    // length is terminated.
    auto *name = static_cast<char *>(qv::mem::try_calloc(kFileNameMax + 1, 1));
    if (!name)
        qv::mem::out_of_memory("qvoro_dev_open_by_uri");
    strncpy(name, text, kFileNameMax);
    return name;
}

} // namespace

uint32_t eth_default_key_mask() { return kEthDefaultKeyXor; }

bool uri_parse(const char *uri, qvoro_dev_t *h) {
    char scheme[9] = {};
    // The count is 1 as soon as some text before a colon was read, whether or not "://" follows. A
    // plain name such as "capture.bin" therefore passes and is taken as a file below; empty text
    // or a leading colon fails.
    if (!uri || sscanf(uri, "%8[^:]://", scheme) != 1) {
        wrong_uri(uri ? uri : "(null)");
        return false;
    }
    const char *sep = strstr(uri, "://");
    const char *rest = sep ? sep + 3 : nullptr;
    bool ok = true;
    if (!strcasecmp(scheme, "usb")) {
        h->if_type = QVORO_DEV_IF_USB;
        ok = rest && size_t(sep - uri) == 3 && parse_usb(rest, &h->if_info);
    } else if (!strcasecmp(scheme, "eth")) {
        h->if_type = QVORO_DEV_IF_ETH;
        ok = rest && size_t(sep - uri) == 3 && parse_eth(rest, &h->if_info);
    } else if (!strcasecmp(scheme, "file")) {
        h->if_type = QVORO_DEV_IF_FILE;
        ok = rest && size_t(sep - uri) == 4 && *rest != '\0';
        if (ok)
            h->if_info.file.name = copy_name(rest);
    } else {
        // Anything else is a file name, taken whole.
        h->if_type = QVORO_DEV_IF_FILE;
        h->if_info.file.name = copy_name(uri);
    }
    if (!ok)
        wrong_uri(uri);
    return ok;
}

bool uri_format(const qvoro_dev_t *h, char *buf, size_t len) {
    switch (h->if_type) {
    case QVORO_DEV_IF_USB:
        snprintf(buf, len, "usb://%03u:%03u:%03u", unsigned(h->if_info.usb.bus),
                 unsigned(h->if_info.usb.port), unsigned(h->if_info.usb.addr));
        return true;
    case QVORO_DEV_IF_ETH: {
        char addr[33];
        // The terminator is added here, so the stored address may fill all 32 bytes. The key is
        // not part of the text.
        memcpy(addr, h->if_info.eth.addr, 32);
        addr[32] = '\0';
        snprintf(buf, len, "eth://%u@%s", h->if_info.eth.id, addr);
        return true;
    }
    case QVORO_DEV_IF_FILE:
        snprintf(buf, len, "file://%s", h->if_info.file.name ? h->if_info.file.name : "");
        return true;
    default:
        return false;
    }
}

// ident_fill picks the values by position, so this order and its indices must change together.
const uint32_t kIdentIds[kIdentCount] = {QVORO_PARAM_INFO_VENDOR, QVORO_PARAM_INFO_PRODUCT,
                                         QVORO_PARAM_INFO_SERIAL, QVORO_PARAM_INFO_VERSION,
                                         QVORO_PARAM_INFO_SENSOR};

namespace {

using qv::bytes::get_le16;
using qv::bytes::get_le32;

void copy_text(char *dst, const qvoro_param_item_t &it) {
    // The value may fill its array without a terminator, so the length is bounded; the destination
    // needs room for one byte more than the array.
    size_t n = strnlen(reinterpret_cast<const char *>(it.value), sizeof it.value);
    memcpy(dst, it.value, n);
    dst[n] = '\0';
}

} // namespace

uint32_t ident_fill(qvoro_dev_t *dev, const qvoro_param_item_t items[kIdentCount]) {
    copy_text(dev->vendor, items[0]);
    copy_text(dev->product, items[1]);
    const uint8_t *sv = items[2].value;
    // Each word is little-endian but printed with its highest digit first: bytes 78 56 34 12
    // become "12345678".
    uint32_t sn[3] = {get_le32(sv), get_le32(sv + 4), get_le32(sv + 8)};
    snprintf(dev->serial, sizeof dev->serial, "%08X%08X%08X", sn[0], sn[1], sn[2]);

    // A short value leaves the remaining words 0: with 4 bytes, only the first two are set.
    uint8_t ver[8] = {};
    memcpy(ver, items[3].value, items[3].len < 8 ? items[3].len : 8);
    dev->version = qvoro_dev_version_t{get_le16(ver), get_le16(ver + 2), get_le16(ver + 4),
                                       get_le16(ver + 6)};

    const uint8_t *s = items[4].value;
    uint32_t p = get_le16(s), cid = get_le16(s + 2), w = get_le16(s + 4);
    // w wider than eight bits overlaps p: the low half is one 32-bit word.
    uint32_t low = (p << 24) | (w << 16) | cid;
    // The serial words fill the high half and the sensor word the low half, with no carry between
    // them. With p 1, w 2 and cid 3, the low half is 0x01020003.
    dev->hwid = (uint64_t(sn[0] ^ sn[1] ^ sn[2]) << 32) + low;
    QV_LOGN("_qvoro_get_info", QV_LOG_DBG, "[%s] SENSOR: p/w/cid=%d/%d/%d. HWID=0x%016llX\n",
            int(p), int(w), int(cid), static_cast<unsigned long long>(dev->hwid));
    // Unlike the hardware id, this uses only the first serial word and leaves p out: w 2 and cid 3
    // give 0x00020003 to combine with it.
    return sn[0] ^ (cid + w * 65536u);
}

} // namespace qv
