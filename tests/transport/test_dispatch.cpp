// The transport dispatch and its exported qvoro_ll_ calls: registry order,
// binding, argument widths, and the tables' empty slots.
#include "core/device.h"
#include "qvoro.h"
#include "scripted_transport.h"
#include "support/log_capture.h"
#include "transport/dispatch.h"
#include "transport/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvtest::LogCapture;
using qvtest::ScriptedTransport;

namespace {

// Two scripted transports take registry slots 0 and 1, which is the order in which an unbound
// device is offered around. Each test steers them through script() and reads back the calls and
// arguments they recorded.
struct DispatchTest : ::testing::Test {
    ScriptedTransport usb{0};
    ScriptedTransport file{1};
    // The file slot takes only its own interface type, so a device that ends up there was either
    // asked for as a file or bound to it beforehand.
    void SetUp() override { file.script().accepts = {QVORO_DEV_IF_FILE}; }
};

} // namespace

TEST_F(DispatchTest, UnboundDevicesAreOfferedUsbFirstThenFile) {
    struct Case {
        uint32_t if_type;
        const qvoro_ll_ops_t *bound; // nullptr: nobody takes it
    } cases[] = {
        {QVORO_DEV_IF_USB, usb.ops()},
        {QVORO_DEV_IF_ANY, usb.ops()},
        {QVORO_DEV_IF_FILE, file.ops()},
        {QVORO_DEV_IF_ETH, nullptr},
    };
    // Every case starts from a zeroed device, so ops is null and the dispatch has to search the
    // registry.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.if_type);
        qvoro_lldev_t ll{};
        ll.desc.if_type = c.if_type;
        qvoro_lldev_t *r = qvoro_ll_dev_open(&ll);
        EXPECT_EQ(r, c.bound ? &ll : nullptr);
        // The binding must match the result: the transport that took the device, or still null for
        // the ETH case that both refuse.
        EXPECT_EQ(ll.desc.ops, c.bound);
        if (r)
            qvoro_ll_dev_close(&ll);
    }
    // A bound device goes straight to its own transport.
    qvoro_lldev_t ll{};
    ll.desc.if_type = QVORO_DEV_IF_USB;
    ll.desc.ops = file.ops();
    // The file slot has to accept USB here for the open to succeed. Unbound, the same device would
    // go to slot 0, so only the preset ops can bring it to this transport.
    file.script().accepts.push_back(QVORO_DEV_IF_USB);
    size_t usb_calls = usb.script().calls.size();
    ASSERT_EQ(qvoro_ll_dev_open_by_fd(&ll, 4), &ll);
    EXPECT_EQ(usb.script().calls.size(), usb_calls);
    qvoro_ll_dev_close(&ll);
}

TEST_F(DispatchTest, ListingFillsFromEachTransportUpToMax) {
    // Slot 0 offers 2 entries and slot 1 offers 5. With room for 4, the first fills d[0] and d[1]
    // and the second gets only the two places left.
    usb.script().listed = 2;
    file.script().listed = 5;
    qvoro_dev_desc_t d[4] = {};
    ASSERT_EQ(qvoro_ll_dev_list(d, 4), 4);
    EXPECT_EQ(d[1].ops, usb.ops());
    EXPECT_EQ(d[2].ops, file.ops());
    EXPECT_EQ(d[2].if_info.usb.port, 1); // the file slot's first entry

    ASSERT_EQ(qvoro_ll_dev_list(d, 2), 2);
    EXPECT_EQ(file.script().calls.back(), "dev_list"); // from the first round only
    // With no room or no array the dispatch returns 0 without asking either transport, so the sum
    // of both call counts must not move.
    size_t calls = usb.script().calls.size() + file.script().calls.size();
    EXPECT_EQ(qvoro_ll_dev_list(d, 0), 0);
    EXPECT_EQ(qvoro_ll_dev_list(nullptr, 3), 0);
    EXPECT_EQ(usb.script().calls.size() + file.script().calls.size(), calls);
}

TEST_F(DispatchTest, SmallArgumentsAreNarrowedToTheirWireWidths) {
    qvoro_lldev_t ll{};
    ll.desc.if_type = QVORO_DEV_IF_USB;
    ASSERT_EQ(qvoro_ll_dev_open(&ll), &ll);
    qvtest::Script &s = usb.script();
    uint8_t data[4] = {};
    // The direction 2 arrives as 1, the request 0x1C2 keeps its low byte 0xC2, and the value
    // 0x12345 keeps its low 16 bits, 0x2345.
    ASSERT_TRUE(qvoro_ll_exe_cmd(&ll, 2, 0x1C2, 0x12345, data, 4, 100));
    EXPECT_EQ(s.last_write, 1);
    EXPECT_EQ(s.last_cmd, 0xC2);
    EXPECT_EQ(s.last_value, 0x2345);
    uint32_t v[3] = {};
    // Target 0x105 becomes 5 and count 0x10003 becomes 3, which is exactly the size of v.
    ASSERT_TRUE(qvoro_ll_reg_read(&ll, 0x105, 7, v, 0x10003));
    EXPECT_EQ(s.last_target, 5);
    EXPECT_EQ(s.last_count, 3);
    ASSERT_TRUE(qvoro_ll_dev_reset(&ll, 0x203));
    EXPECT_EQ(s.last_target, 3);
    EXPECT_EQ(qvoro_ll_tx_data(&ll, data, 4), 4);
    qvoro_ll_dev_close(&ll);
}

// Each call answers a null device with the failure value of its return type: nullptr, false or 0.
// The void calls simply return.
TEST_F(DispatchTest, NullDeviceGetsNothingAndLogsNothing) {
    LogCapture log;
    uint8_t b[2] = {};
    uint32_t v = 0;
    qvoro_param_wire_t w{};
    EXPECT_EQ(qvoro_ll_dev_open(nullptr), nullptr);
    EXPECT_EQ(qvoro_ll_dev_open_by_fd(nullptr, 1), nullptr);
    qvoro_ll_dev_close(nullptr);
    qvoro_ll_cap_abort(nullptr);
    EXPECT_FALSE(qvoro_ll_exe_cmd(nullptr, 1, 1, 1, b, 2, 10));
    EXPECT_EQ(qvoro_ll_tx_data(nullptr, b, 2), 0);
    EXPECT_FALSE(qvoro_ll_cap_start(nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(qvoro_ll_cap_stop(nullptr));
    EXPECT_FALSE(qvoro_ll_dev_reset(nullptr, 1));
    EXPECT_FALSE(qvoro_ll_reg_write(nullptr, 0, 0, &v, 1));
    EXPECT_FALSE(qvoro_ll_reg_read(nullptr, 0, 0, &v, 1));
    EXPECT_FALSE(qvoro_ll_param_set(nullptr, &w, 1));
    EXPECT_FALSE(qvoro_ll_param_get(nullptr, &w, 1));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(usb.script().calls.empty());
}

TEST_F(DispatchTest, InitStopsAtTheFirstTransportThatFails) {
    LogCapture log;
    EXPECT_TRUE(qvoro_ll_init());
    file.script().refuse_init = true;
    EXPECT_FALSE(qvoro_ll_init());
    EXPECT_TRUE(log.contains("[qvoro_ll_init] ll_init failed: ll[1]\n"));
    // Now both slots refuse. The message must name ll[0], and the file slot's call list, emptied
    // first so that earlier rounds don't count, must stay empty.
    usb.script().refuse_init = true;
    file.script().calls.clear();
    EXPECT_FALSE(qvoro_ll_init());
    EXPECT_TRUE(log.contains("[qvoro_ll_init] ll_init failed: ll[0]\n"));
    EXPECT_TRUE(file.script().calls.empty());

    qvoro_ll_set_debug(2);
    qvoro_ll_uninit();
    // Both calls reach slot 1 although the last init stopped before it. The exact comparison works
    // because the list was cleared above.
    EXPECT_EQ(file.script().calls, (std::vector<std::string>{"set_debug", "uninit"}));
}

namespace {

// The slots a table leaves empty, by name.
std::vector<std::string> empty_slots(const qvoro_ll_ops_t &t) {
    // The table is taken to hold function pointers only, so its size gives the slot count. A slot
    // added to it stops the build until this check and the list below are brought up to date.
    static_assert(sizeof(qvoro_ll_ops_t) == 17 * sizeof(void (*)()),
                  "a new slot belongs in this list");
    const std::pair<const char *, bool> filled[] = {
        {"init", t.init},           {"uninit", t.uninit},       {"set_debug", t.set_debug},
        {"dev_open", t.dev_open},   {"dev_open_by_fd", t.dev_open_by_fd},
        {"dev_close", t.dev_close}, {"dev_list", t.dev_list},   {"exe_cmd", t.exe_cmd},
        {"tx_data", t.tx_data},     {"cap_abort", t.cap_abort}, {"cap_start", t.cap_start},
        {"cap_stop", t.cap_stop},   {"dev_reset", t.dev_reset}, {"reg_write", t.reg_write},
        {"reg_read", t.reg_read},   {"param_set", t.param_set}, {"param_get", t.param_get},
    };
    std::vector<std::string> out;
    // Names are collected instead of a count, so a failed comparison prints which slots are
    // missing.
    for (const auto &[name, present] : filled)
        if (!present)
            out.push_back(name);
    return out;
}

} // namespace

TEST(TransportTables, BothTransportsFillEverySlot) {
    EXPECT_EQ(empty_slots(qv::usb_ll_ops), std::vector<std::string>{});
    EXPECT_EQ(empty_slots(qv::file_ll_ops), std::vector<std::string>{});
}

// The global registry is swapped for a table of null slots and put back at the end. The checks in
// between are all EXPECT, which carry on after a failure; an ASSERT would return early and leave
// the null tables in place for later tests.
TEST(TransportTables, AnEmptySlotIsNotSupportedWherever) {
    static const qvoro_ll_ops_t none{};
    const qvoro_ll_ops_t *saved[qv::kTransportCount];
    for (int i = 0; i < qv::kTransportCount; ++i) {
        saved[i] = qv::g_ll_registry[i];
        qv::g_ll_registry[i] = &none;
    }
    LogCapture log;
    EXPECT_TRUE(qv::ll::init()); // nothing to start is no failure
    qv::ll::set_debug(3);
    qv::ll::uninit();
    qvoro_dev_desc_t d[2] = {};
    EXPECT_EQ(qv::ll::dev_list(d, 2), 0);

    // Unbound, the device is offered to each registry entry. None has an open function, so nobody
    // takes it and ops stays null.
    qvoro_lldev_t unbound{};
    unbound.desc.if_type = QVORO_DEV_IF_ANY;
    EXPECT_EQ(qv::ll::dev_open(&unbound), nullptr);
    EXPECT_EQ(qv::ll::dev_open_by_fd(&unbound, 3), nullptr);
    EXPECT_EQ(unbound.desc.ops, nullptr);

    qvoro_lldev_t ll{};
    // Bound, the calls go through the device's own table, so this part checks the null slot in
    // each device call rather than the registry search.
    ll.desc.ops = &none;
    uint8_t b[4] = {};
    uint32_t v = 0;
    qvoro_param_wire_t w{};
    EXPECT_EQ(qv::ll::dev_open(&ll), nullptr);
    EXPECT_EQ(qv::ll::dev_open_by_fd(&ll, 3), nullptr);
    EXPECT_FALSE(qv::ll::exe_cmd(&ll, 1, 0xC0, 0, b, 4, 10));
    EXPECT_EQ(qv::ll::tx_data(&ll, b, 4), 0);
    qv::ll::cap_abort(&ll);
    EXPECT_FALSE(qv::ll::cap_start(&ll, 0, nullptr, nullptr));
    EXPECT_FALSE(qv::ll::cap_stop(&ll));
    EXPECT_FALSE(qv::ll::dev_reset(&ll, 1));
    EXPECT_FALSE(qv::ll::reg_write(&ll, 0, 0, &v, 1));
    EXPECT_FALSE(qv::ll::reg_read(&ll, 0, 0, &v, 1));
    EXPECT_FALSE(qv::ll::param_set(&ll, &w, 1));
    EXPECT_FALSE(qv::ll::param_get(&ll, &w, 1));
    qv::ll::dev_close(&ll);
    // An empty slot fails silently, unlike an init that is present and returns false, which is
    // logged.
    EXPECT_TRUE(log.lines().empty());
    for (int i = 0; i < qv::kTransportCount; ++i)
        qv::g_ll_registry[i] = saved[i];
}
