// Device URIs in both directions and the identity derived at open.
#include "core/dev_ident.h"
#include "qvoro.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Releases the name that uri_parse allocates for a file handle. The destructor goes by if_type
// alone, so a test that overwrites the type also decides whether the name is freed.
struct Handle {
    qvoro_dev_t h{};
    ~Handle() {
        if (h.if_type == QVORO_DEV_IF_FILE)
            free(h.if_info.file.name);
    }
};

// The local buffer has 128 bytes, so len may be at most 128; a smaller len lets a test see how the
// text is cut.
std::string uri_of(const qvoro_dev_t &h, size_t len = 128) {
    char buf[128];
    EXPECT_TRUE(qv::uri_format(&h, buf, len));
    return buf;
}

} // namespace

TEST(DeviceUri, AcceptedFormsAndTheirReportedUri) {
    struct Case {
        const char *uri;
        uint32_t type;
        const char *reported;
    } cases[] = {
        {"usb://1:4:7", QVORO_DEV_IF_USB, "usb://001:004:007"},
        {"USB://1:4", QVORO_DEV_IF_USB, "usb://001:004:000"},
        {"usb://255:0:12", QVORO_DEV_IF_USB, "usb://255:000:012"},
        {"eth://12:34@10.0.0.2", QVORO_DEV_IF_ETH, "eth://12@10.0.0.2"},
        {"file://C:/data/a rec.bin", QVORO_DEV_IF_FILE, "file://C:/data/a rec.bin"},
        {"rec.bin://x", QVORO_DEV_IF_FILE, "file://rec.bin://x"},
        {"C:\\data\\a.rec", QVORO_DEV_IF_FILE, "file://C:\\data\\a.rec"},
        {"plain.oni", QVORO_DEV_IF_FILE, "file://plain.oni"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        Handle h;
        ASSERT_TRUE(qv::uri_parse(c.uri, &h.h));
        EXPECT_EQ(h.h.if_type, c.type);
        EXPECT_EQ(uri_of(h.h), c.reported);
    }
}

// A key given in the URI is kept as it is; without one the key is the id XOR the default mask,
// here 7 ^ mask.
TEST(DeviceUri, EthernetKeyDefaultsToMaskedId) {
    Handle with_key, without_key;
    ASSERT_TRUE(qv::uri_parse("eth://7:99@host", &with_key.h));
    ASSERT_TRUE(qv::uri_parse("eth://7@host", &without_key.h));
    EXPECT_EQ(with_key.h.if_info.eth.key, 99u);
    EXPECT_EQ(with_key.h.if_info.eth.id, 7u);
    EXPECT_STREQ(with_key.h.if_info.eth.addr, "host");
    EXPECT_EQ(without_key.h.if_info.eth.key, 7u ^ qv::eth_default_key_mask());
}

TEST(DeviceUri, FileNameKeepsBlanksAndIsCutAt256) {
    std::string long_name(300, 'n');
    Handle h;
    ASSERT_TRUE(qv::uri_parse(("file://" + long_name).c_str(), &h.h));
    EXPECT_EQ(std::string(h.h.if_info.file.name), long_name.substr(0, 256));
}

TEST(DeviceUri, MalformedUrisAreRefusedAndLogged) {
    // Several entries sit just past an accepted form: 256 where the table above accepts 255, a
    // fourth usb number, one trailing blank, and an address of 17 characters.
    const char *bad[] = {
        "",           ":x",          "usb://",        "usb://1",       "usb://1:4:",
        "usb://1:x",  "usb://1:256", "usb://-1:4",    "usb://1:4:7:9", "usb:1:4",
        "eth://x@h",  "eth://1@",    "eth://1:2",     "file://",       "file:abc",
        "usb://1:4 ", "eth://1@" "0123456789abcdefg",
    };
    for (const char *uri : bad) {
        SCOPED_TRACE(uri);
        qvtest::LogCapture log;
        Handle h;
        EXPECT_FALSE(qv::uri_parse(uri, &h.h));
        EXPECT_TRUE(log.contains(std::string("[qvoro_dev_open_by_uri] wrong URI: ") + uri));
        h.h.if_type = QVORO_DEV_IF_USB; // nothing left to free
    }
}

TEST(DeviceUri, ReportedUriIsCutToTheBuffer) {
    Handle h;
    ASSERT_TRUE(qv::uri_parse("usb://1:4:7", &h.h));
    EXPECT_EQ(uri_of(h.h, 8), "usb://0");
    h.h.if_type = 42;
    char buf[16];
    EXPECT_FALSE(qv::uri_format(&h.h, buf, sizeof buf));
}

namespace {

// Copies at most 18 characters without a terminator; len tells the reader where the text ends. 26
// letters therefore go in as A to R with len 18.
qvoro_param_item_t text_item(uint32_t id, const char *text) {
    qvoro_param_item_t it{id, 0, {}};
    size_t n = strnlen(text, 18);
    memcpy(it.value, text, n);
    it.len = static_cast<uint8_t>(n);
    return it;
}

// Stores the words low byte first, so 0x0102 in two bytes becomes 02 01. len is independent of
// what was written, which lets a test declare fewer valid bytes than the item holds.
qvoro_param_item_t words_item(uint32_t id, std::initializer_list<uint32_t> words, int bytes_each,
                              uint8_t len) {
    qvoro_param_item_t it{id, len, {}};
    int at = 0;
    for (uint32_t w : words)
        for (int b = 0; b < bytes_each; ++b)
            it.value[at++] = static_cast<uint8_t>(w >> (8 * b));
    return it;
}

} // namespace

TEST(DeviceIdentity, HardwareAndDeviceIdFromSensorAndSerial) {
    // The upper half of hwid is the XOR of the three serial words: 1 ^ 2 ^ 4 = 7. The lower half
    // ORs p << 24, w << 16 and cid: 3, 2 and 7 give 0x03020007. The device id uses the first
    // serial word only: 1 ^ (7 + 2 * 65536) = 0x00020006. The third row tells the two apart, as
    // its upper half is 0x12345678 but its id starts from 0xFFFFFFFF.
    struct Case {
        uint32_t sn[3];
        uint16_t p, cid, w;
        uint64_t hwid;
        uint32_t dev_id;
        const char *serial;
    } cases[] = {
        {{1, 2, 4}, 3, 7, 2, 0x0000000703020007ull, 0x00020006u, "000000010000000200000004"},
        // w wider than eight bits overlaps p in the low word.
        {{0xDEADBEEF, 0, 0}, 0x01, 0x0010, 0x0140, 0xDEADBEEF01400010ull,
         0xDEADBEEFu ^ (0x10u + 0x140u * 65536u), "DEADBEEF0000000000000000"},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0x12345678}, 0xFF, 0xFFFF, 0xFF, 0x12345678FFFFFFFFull,
         0xFFFFFFFFu ^ (0xFFFFu + 0xFFu * 65536u), "FFFFFFFFFFFFFFFF12345678"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        qvoro_param_item_t items[qv::kIdentCount] = {
            text_item(QVORO_PARAM_INFO_VENDOR, "qvoro"),
            text_item(QVORO_PARAM_INFO_PRODUCT, "QV-T0-100"),
            words_item(QVORO_PARAM_INFO_SERIAL, {c.sn[0], c.sn[1], c.sn[2]}, 4, 12),
            words_item(QVORO_PARAM_INFO_VERSION, {0x0102, 0x0304, 0x0506, 0x0708}, 2, 8),
            words_item(QVORO_PARAM_INFO_SENSOR, {c.p, c.cid, c.w}, 2, 6),
        };
        qvoro_dev_t dev{};
        EXPECT_EQ(qv::ident_fill(&dev, items), c.dev_id);
        EXPECT_EQ(dev.hwid, c.hwid);
        EXPECT_STREQ(dev.serial, c.serial);
        EXPECT_STREQ(dev.product, "QV-T0-100");
        EXPECT_STREQ(dev.vendor, "qvoro");
        EXPECT_EQ(dev.version.hw, 0x0102);
        EXPECT_EQ(dev.version.sw, 0x0304);
        EXPECT_EQ(dev.version.bt, 0x0506);
        EXPECT_EQ(dev.version.reserved, 0x0708);
    }
}

TEST(DeviceIdentity, TextsAreCutAt18AndVersionAtItsLength) {
    // The version item carries four words but declares 4 bytes, so only the first two of its
    // 16-bit words count.
    qvoro_param_item_t items[qv::kIdentCount] = {
        text_item(QVORO_PARAM_INFO_VENDOR, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
        text_item(QVORO_PARAM_INFO_PRODUCT, "A-B-C"),
        words_item(QVORO_PARAM_INFO_SERIAL, {0, 0, 0}, 4, 12),
        words_item(QVORO_PARAM_INFO_VERSION, {0x11, 0x22, 0x33, 0x44}, 2, 4),
        words_item(QVORO_PARAM_INFO_SENSOR, {0, 0, 0}, 2, 6),
    };
    qvoro_dev_t dev{};
    qvtest::LogCapture log;
    qv::ident_fill(&dev, items);
    EXPECT_STREQ(dev.vendor, "ABCDEFGHIJKLMNOPQR");
    EXPECT_EQ(dev.version.hw, 0x11);
    EXPECT_EQ(dev.version.sw, 0x22);
    EXPECT_EQ(dev.version.bt, 0); // beyond the length byte
    // The line prints w before cid, whereas the sensor item carries p, cid, w.
    EXPECT_TRUE(log.contains("[_qvoro_get_info] SENSOR: p/w/cid=0/0/0. HWID=0x0000000000000000\n"));
}
