// The device API over a scripted transport: open and close, identity, the
// driver copy per device, parameters with their side effects, registers,
// filters and the handling of closed handles.
#include "core/device.h"
#include "core/params.h"
#include "qvoro.h"
#include "scripted_transport.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using qvtest::LogCapture;
using qvtest::ScriptedTransport;

namespace {

// Writes all four bytes, low byte first, whatever len says: 600 becomes 58 02 00 00. A len of 0
// makes an item for a read, whose length the answer must fill in.
qvoro_param_item_t u32_item(uint32_t id, uint32_t v, uint8_t len = 4) {
    qvoro_param_item_t it{id, len, {}};
    for (int i = 0; i < 4; ++i)
        it.value[i] = static_cast<uint8_t>(v >> (8 * i));
    return it;
}

// Driver hooks of one device, recorded in call order.
std::vector<std::string> g_hooks;
// The last number tells the two integration times apart: 0 for QVORO_PARAM_INTG_TIME, 1 for
// QVORO_PARAM_HDR_INTG_TIME.
void hook_intg(qvoro_drv_t *, uint16_t t, int32_t which) {
    g_hooks.push_back("intg " + std::to_string(t) + " " + std::to_string(which));
}
void hook_mode(qvoro_drv_t *, uint32_t m) { g_hooks.push_back("mode " + std::to_string(m)); }
void hook_freq(qvoro_drv_t *, uint32_t f, int32_t flag) {
    g_hooks.push_back("freq " + std::to_string(f) + " " + std::to_string(flag));
}
void hook_div(qvoro_drv_t *, uint16_t d) { g_hooks.push_back("div " + std::to_string(d)); }
// Accepts filter 1 and refuses others, so a test can see that the driver's own answer comes back
// through the API.
bool hook_filter_on(qvoro_drv_t *, uint32_t id, void *) { return id == 1; }
bool hook_filter_off(qvoro_drv_t *, uint32_t id) { return id == 1; }

// Hooks not set here stay null. A driver record keeps only a pointer to the table, so the caller's
// copy must live as long as the record uses it.
qvoro_drv_ops_t recording_ops() {
    qvoro_drv_ops_t ops{};
    ops.on_update_intg_time = hook_intg;
    ops.on_update_mode = hook_mode;
    ops.event_freq_change = hook_freq;
    ops.on_update_raw_div = hook_div;
    ops.filter_enable = hook_filter_on;
    ops.filter_disable = hook_filter_off;
    return ops;
}

// Puts two scripted transports under the device API: usb is asked first, and file takes file
// handles only. cam refers to the script inside usb, so usb must be declared before it. The hook
// record is global and has to be emptied for each test.
struct DeviceTest : ::testing::Test {
    ScriptedTransport usb{0};
    ScriptedTransport file{1};
    qvtest::Script &cam = usb.script();
    void SetUp() override {
        cam.identity("QV-T0-100");
        cam.listed = 2;
        file.script().accepts = {QVORO_DEV_IF_FILE};
        g_hooks.clear();
    }
};

} // namespace

TEST_F(DeviceTest, ListedDevicesOpenWithIdentityAndTheirOwnDriverCopy) {
    qvoro_dev_t list[3];
    // Filling the list with garbage first shows that the unused third entry is cleared by the call
    // and was not zero by chance.
    memset(list, 0xAB, sizeof list);
    ASSERT_EQ(qvoro_dev_list(list, 3), 2);
    EXPECT_EQ(list[2].valid, 0); // cleared
    EXPECT_EQ(list[1].if_info.usb.port, 2);
    // Listing opens nothing; ll is set by qvoro_dev_open.
    EXPECT_EQ(list[0].ll, nullptr);

    LogCapture log;
    ASSERT_EQ(qvoro_dev_open(&list[0]), &list[0]);
    ASSERT_EQ(qvoro_dev_open(&list[1]), &list[1]);
    EXPECT_STREQ(list[0].product, "QV-T0-100");
    EXPECT_STREQ(list[0].serial, "000000010000000200000004");
    EXPECT_EQ(list[0].hwid, 0x0000000703020007ull);
    EXPECT_EQ(list[0].version.sw, 2);
    // The identity is read in one batch of five parameters, in this order.
    EXPECT_EQ(cam.get_ids.at(0), (std::vector<uint8_t>{2, 3, 5, 6, 7}));
    EXPECT_TRUE(log.contains("[_qvoro_param_batch_get] get 5 param\n"));

    char name[64];
    qvoro_path_cfg("./");
    EXPECT_STREQ(qvoro_get_param_absolute_name(&list[0], name, sizeof name),
                 "./qvoro_param_131078.bin"); // device id 0x00020006

    // Two cameras of one model: separate driver records, each bound to its own.
    qvoro_drv_t *d0 = qv::dev::of(&list[0])->drv, *d1 = qv::dev::of(&list[1])->drv;
    EXPECT_NE(d0, d1);
    // qvoro_drv_find returns the shared row for the model. Opening binds a copy, so the row's dev
    // stays null however many cameras of that model are open.
    EXPECT_NE(d0, qvoro_drv_find(&list[0])); // not the static row
    EXPECT_EQ(d0->dev, &list[0]);
    EXPECT_EQ(d1->dev, &list[1]);
    EXPECT_EQ(qvoro_drv_find(&list[0])->dev, nullptr);

    char uri[32];
    EXPECT_STREQ(qvoro_dev_get_uri(&list[1], uri, sizeof uri), "usb://001:002:011");
    qvoro_dev_close(&list[0]);
    qvoro_dev_close(&list[1]);
    EXPECT_EQ(list[0].ll, nullptr);
    EXPECT_EQ(cam.opens, 2);
    EXPECT_EQ(cam.closes, 2);
}

TEST_F(DeviceTest, FailedOpensLeaveTheHandleClosedAndTheTransportReleased) {
    // Each row fails at a later stage than reading nothing at all: the identity read, the driver
    // lookup by product name, or the driver's init, which needs register access. By then the
    // transport is open and has to be released again.
    struct Case {
        const char *what;
        const char *product;
        bool refuse_get;
        const char *message;
        bool refuse_reg = false;
    } cases[] = {
        {"identity unreadable", "QV-T0-1", true, "[qvoro_dev_open]  cannot get info of device\n"},
        {"unknown model", "QV-X9-1", false,
         "[qvoro_dev_open] cannot find driver for device: product=QV-X9-1\n"},
        {"no dashes", "QVT01", false,
         "[qvoro_dev_open] cannot find driver for device: product=QVT01\n"},
        {"sensor start-up refused", "QV-E1-1", false, "[qvoro_dev_open] Driver init failed\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cam.identity(c.product);
        cam.refuse_get = c.refuse_get;
        cam.refuse_reg = c.refuse_reg;
        // The script's counters run on across the rows, so the close is checked as a difference.
        int closes = cam.closes;
        LogCapture log;
        qvoro_dev_t h{};
        EXPECT_EQ(qvoro_dev_open(&h), nullptr);
        EXPECT_EQ(h.ll, nullptr);
        EXPECT_EQ(h.api_lock, nullptr);
        // Checked before the open by URI below, which fails the same way and may add a close of
        // its own.
        EXPECT_EQ(cam.closes, closes + 1);
        EXPECT_TRUE(log.contains(c.message));
        // A library-owned handle goes with its failed open (sanitizers see leaks).
        EXPECT_EQ(qvoro_dev_open_by_uri("usb://1:2"), nullptr);
    }
}

TEST_F(DeviceTest, UrisReachTheTransportOfTheirType) {
    LogCapture log;
    qvoro_dev_t *u = qvoro_dev_open_by_uri("USB://1:4:7");
    ASSERT_NE(u, nullptr);
    // Handles made by qvoro_dev_open_by_uri belong to the library, and qvoro_dev_close releases
    // them; u must not be used afterwards.
    EXPECT_EQ(u->lib_owned, 1);
    char buf[300];
    EXPECT_STREQ(qvoro_dev_get_uri(u, buf, sizeof buf), "usb://001:004:007");
    qvoro_dev_close(u);

    // File names are offered to USB first, which refuses them.
    file.script().identity("QV-T0-1");
    // opens counts only accepted opens. The last call in the USB script shows that it was asked,
    // and the unchanged count that it refused.
    int usb_opens = cam.opens;
    qvoro_dev_t *f = qvoro_dev_open_by_uri("file://C:/data/a.rec");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cam.calls.back(), "dev_open");
    EXPECT_EQ(cam.opens, usb_opens);
    EXPECT_EQ(file.script().opens, 1);
    EXPECT_STREQ(qvoro_dev_get_uri(f, buf, sizeof buf), "file://C:/data/a.rec");
    // Re-opening closes first but keeps the handle and its name.
    ASSERT_EQ(qvoro_dev_open(f), f);
    EXPECT_STREQ(qvoro_dev_get_uri(f, buf, sizeof buf), "file://C:/data/a.rec");
    // The second open reached the file transport again, which needs the file name to have survived
    // the close in between.
    EXPECT_EQ(file.script().opens, 2);
    qvoro_dev_close(f);
    EXPECT_EQ(qvoro_dev_open_by_uri("eth://5@10.0.0.9"), nullptr);
    EXPECT_TRUE(log.contains("[qvoro_dev_open] open device failed!\n"));
    EXPECT_EQ(qvoro_dev_open_by_uri("usb://1"), nullptr);
    EXPECT_TRUE(log.contains("[qvoro_dev_open_by_uri] wrong URI: usb://1\n"));
    EXPECT_TRUE(log.contains("[qvoro_dev_open_by_uri] open URI = USB://1:4:7\n"));
    EXPECT_EQ(qvoro_dev_open_by_fd(3), nullptr);
    EXPECT_TRUE(log.contains("qvoro_dev_open_by_fd currently only support in android!"));
}

TEST_F(DeviceTest, DefaultDeviceIsOpenedOnceUntilClosed) {
    LogCapture log;
    // A null handle stands for the library's single default device. While it is open a second null
    // open is refused, unlike a caller's own handle, which is closed and opened again. Closing it
    // makes the next null open work.
    qvoro_dev_t *d = qvoro_dev_open(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->if_type, QVORO_DEV_IF_USB); // completed by the transport
    EXPECT_EQ(qvoro_dev_open(nullptr), nullptr);
    EXPECT_TRUE(log.contains("[qvoro_dev_open] default device may not close properly!"));
    qvoro_dev_close(d);
    d = qvoro_dev_open(nullptr);
    ASSERT_NE(d, nullptr);
    qvoro_dev_close(d);
}

TEST_F(DeviceTest, ReopeningAnOpenHandleClosesItFirst) {
    qvoro_dev_t h{};
    h.if_type = QVORO_DEV_IF_USB;
    ASSERT_NE(qvoro_dev_open(&h), nullptr);
    LogCapture log;
    ASSERT_NE(qvoro_dev_open(&h), nullptr);
    EXPECT_TRUE(log.contains("device not close correctly. close it.."));
    // This one close belongs to the first open; the second is still running here.
    EXPECT_EQ(cam.closes, 1);
    qvoro_dev_close(&h);
}

TEST_F(DeviceTest, AcknowledgedBatchUpdatesTheDeviceAndTheDriver) {
    qvoro_dev_t h{};
    // The table is a local that the driver copy points to, so it has to stay in scope while the
    // device is open.
    ASSERT_NE(qvoro_dev_open(&h), nullptr);
    qvoro_drv_ops_t ops = recording_ops();
    qv::dev::of(&h)->drv->ops = &ops; // this device's copy only

    qvoro_param_item_t items[] = {
        u32_item(QVORO_PARAM_FRAME_RATE, 30),  u32_item(QVORO_PARAM_MOD_FREQ, 20000000),
        u32_item(QVORO_PARAM_INTG_TIME, 600),  u32_item(QVORO_PARAM_HDR_INTG_TIME, 0),
        u32_item(QVORO_PARAM_MODE, 4),         u32_item(QVORO_PARAM_RAW_DIV, 3),
        u32_item(QVORO_PARAM_SYS_CALIB_ALIAS, 0x55, 1),
    };
    LogCapture log;
    ASSERT_TRUE(qvoro_param_batch_set(&h, items, 7));
    EXPECT_EQ(qv::dev::of(&h)->fps, 30);
    EXPECT_EQ(qv::dev::of(&h)->mod_freq, 20000000u);
    // Hooks run in the order of the items. The frame rate is stored in the device and the alias is
    // only sent on, so neither leaves an entry: seven items make five hooks.
    EXPECT_EQ(g_hooks, (std::vector<std::string>{"freq 20000000 0", "intg 600 0", "intg 0 1",
                                                 "mode 4", "div 3"}));
    ASSERT_EQ(cam.set_batches.size(), 1u);
    // The renaming happens on the way to the transport; the value byte is unchanged.
    EXPECT_EQ(cam.set_batches[0][6].id, 18); // the alias goes out as 18
    EXPECT_EQ(cam.set_batches[0][6].value[0], 0x55);
    EXPECT_TRUE(log.contains("[_qvoro_param_batch_set] set 7 param\n"));
    EXPECT_TRUE(log.contains("[_qvoro_param_batch_set] Set FPS:30\n"));

    // Refused: nothing stored, the driver hears nothing.
    cam.refuse_set = true;
    g_hooks.clear();
    qvoro_param_item_t again[] = {u32_item(QVORO_PARAM_FRAME_RATE, 5),
                                  u32_item(QVORO_PARAM_MOD_FREQ, 1)};
    EXPECT_FALSE(qvoro_param_batch_set(&h, again, 2));
    // The refused batch asked for 5 and 1, so the old 30 and 20000000 show that values are stored
    // only after the camera acknowledged them.
    EXPECT_EQ(qv::dev::of(&h)->fps, 30);
    EXPECT_EQ(qv::dev::of(&h)->mod_freq, 20000000u);
    EXPECT_TRUE(g_hooks.empty());
    qvoro_dev_close(&h);
}

TEST_F(DeviceTest, ParameterReadReplacesValuesOnlyOnSuccess) {
    qvoro_dev_t h{};
    ASSERT_NE(qvoro_dev_open(&h), nullptr);
    cam.put_u32(12, 25);
    cam.put_u32(171, 9);
    // The first item starts with every byte at 0xFF, so a zero in value[3] proves that the whole
    // value was replaced and not just its low byte. Both lengths start at 0 and come from the
    // answer.
    qvoro_param_item_t items[] = {u32_item(12, 0xFFFFFFFF, 0), u32_item(171, 0, 0)};
    ASSERT_TRUE(qvoro_param_batch_get(&h, items, 2));
    EXPECT_EQ(items[0].len, 4);
    EXPECT_EQ(items[0].value[0], 25);
    EXPECT_EQ(items[0].value[3], 0);
    EXPECT_EQ(cam.get_ids.back(), (std::vector<uint8_t>{12, 171})); // no alias on reads
    EXPECT_EQ(items[1].value[0], 9);

    cam.refuse_get = true;
    qvoro_param_item_t kept = u32_item(12, 77);
    EXPECT_FALSE(qvoro_param_batch_get(&h, &kept, 1));
    EXPECT_EQ(kept.value[0], 77);
    qvoro_dev_close(&h);
}

// A batch of no items is the camera's to answer, like any other.
TEST_F(DeviceTest, EmptyBatchesGetTheTransportsAnswer) {
    qvoro_dev_t h{};
    ASSERT_NE(qvoro_dev_open(&h), nullptr);
    // The pointers are valid and only the count is zero, so what is tested is the empty batch and
    // not a null argument.
    qvoro_param_item_t item = u32_item(QVORO_PARAM_FRAME_RATE, 7);
    uint32_t v = 0;
    struct Case {
        const char *call;
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"param_set", [&] { return qvoro_param_batch_set(&h, &item, 0); }},
        {"param_get", [&] { return qvoro_param_batch_get(&h, &item, 0); }},
        {"reg_write", [&] { return qvoro_reg_batch_write(&h, 1, 0x20, &v, 0); }},
        {"reg_read", [&] { return qvoro_reg_batch_read(&h, 1, 0x20, &v, 0); }},
    };
    for (const Case &c : cases) {
        for (bool refuse : {false, true}) {
            SCOPED_TRACE(std::string(c.call) + (refuse ? " refused" : " acknowledged"));
            // Parameter writes, parameter reads and register access each have their own switch;
            // setting them together lets one loop serve the four calls.
            cam.refuse_set = cam.refuse_get = cam.refuse_reg = refuse;
            // Opening the device and earlier rounds left calls in the record. With it emptied, the
            // comparison below proves exactly one call to the transport, even when it refuses.
            cam.calls.clear();
            EXPECT_EQ(c.run(), !refuse);
            EXPECT_EQ(cam.calls, std::vector<std::string>{c.call});
        }
    }
    EXPECT_EQ(item.value[0], 7); // nothing to copy back
    qvoro_dev_close(&h);
}

TEST_F(DeviceTest, RegistersAndResetPassTheirArgumentsThrough) {
    qvoro_dev_t h{};
    ASSERT_NE(qvoro_dev_open(&h), nullptr);
    LogCapture log;
    uint32_t v[3] = {};
    ASSERT_TRUE(qvoro_reg_batch_read(&h, 2, 0x100, v, 3));
    EXPECT_EQ(cam.last_target, 2);
    // Base 0x100 plus index 2: the last of the three registers landed in the last place of the
    // buffer.
    EXPECT_EQ(v[2], 0x102u);
    EXPECT_TRUE(log.contains("[qvoro_reg_batch_read] target=2,reg_base=256,reg_cnt=3,val_buf="));
    // 0x10002 is 65538, whose low 16 bits are 2, so the three words in v are enough for what is
    // sent.
    ASSERT_TRUE(qvoro_reg_batch_write(&h, 1, 0x20, v, 0x10002));
    EXPECT_EQ(cam.last_count, 2); // narrowed to 16 bits
    EXPECT_EQ(cam.last_base, 0x20u);

    // 8 is still accepted and 9 is not. The refusal comes before the transport is called, which
    // the unchanged number of calls shows.
    EXPECT_TRUE(qvoro_dev_reset(&h, 8));
    EXPECT_EQ(cam.last_target, 8);
    size_t calls = cam.calls.size();
    EXPECT_FALSE(qvoro_dev_reset(&h, 9));
    EXPECT_EQ(cam.calls.size(), calls); // the camera never heard of it
    EXPECT_TRUE(log.contains("[qvoro_dev_reset] wrong reset target: 9\n"));
    qvoro_dev_close(&h);
}

TEST_F(DeviceTest, FilterSwitchesReachTheBoundDriver) {
    qvoro_dev_t h{};
    ASSERT_NE(qvoro_dev_open(&h), nullptr);
    // TI has no filters.
    EXPECT_EQ(qvoro_filter_enable(&h, 1, nullptr), 0);
    qvoro_drv_ops_t ops = recording_ops();
    // The same call now answers 1, as the result is the hook's: 1 for accepted and 0 for refused.
    // -1 is kept for the case without a driver.
    qv::dev::of(&h)->drv->ops = &ops;
    EXPECT_EQ(qvoro_filter_enable(&h, 1, nullptr), 1);
    EXPECT_EQ(qvoro_filter_enable(&h, 2, nullptr), 0);
    EXPECT_EQ(qvoro_filter_disable(&h, 1), 1);

    // No driver bound and none to be found for the product.
    qv::dev::of(&h)->drv->ops = qvoro_drv_find(&h)->ops;
    // Frees the copy by hand and clears the pointer, so that the next filter call has to look the
    // driver up again and does not use the freed record.
    qv::dev::drv_free_copy(qv::dev::of(&h)->drv);
    qv::dev::of(&h)->drv = nullptr;
    // The lookup goes by product name, so changing it in the handle is enough to make it fail.
    strcpy(h.product, "QV-X9-1");
    LogCapture log;
    EXPECT_EQ(qvoro_filter_enable(&h, 1, nullptr), -1);
    EXPECT_TRUE(log.contains(
        "[qvoro_filter_enable] cannot find driver for device: product=QV-X9-1\n"));
    strcpy(h.product, "QV-T0-100");
    // The 0 comes from the model's own table, which has no filters; the recording hooks went with
    // the freed copy and would have answered 1 for this id.
    EXPECT_EQ(qvoro_filter_disable(&h, 1), 0); // binds the row's copy
    EXPECT_NE(qv::dev::of(&h)->drv, nullptr);
    qvoro_dev_close(&h);
}

TEST_F(DeviceTest, ClosedAndNullHandlesFailWithTheirMessage) {
    qvoro_dev_t closed{};
    qvoro_dev_t was_open{};
    ASSERT_NE(qvoro_dev_open(&was_open), nullptr);
    qvoro_dev_close(&was_open);
    qvoro_param_item_t it = u32_item(12, 1);
    uint32_t v = 0;
    struct Call {
        const char *fn;
        std::function<bool(qvoro_dev_t *)> call;
    } calls[] = {
        {"qvoro_param_batch_set", [&](qvoro_dev_t *d) { return qvoro_param_batch_set(d, &it, 1); }},
        {"qvoro_param_batch_get", [&](qvoro_dev_t *d) { return qvoro_param_batch_get(d, &it, 1); }},
        {"qvoro_reg_batch_write", [&](qvoro_dev_t *d) { return qvoro_reg_batch_write(d, 0, 0, &v, 1); }},
        {"qvoro_reg_batch_read", [&](qvoro_dev_t *d) { return qvoro_reg_batch_read(d, 0, 0, &v, 1); }},
        {"qvoro_dev_reset", [&](qvoro_dev_t *d) { return qvoro_dev_reset(d, 0); }},
    };
    // Three kinds of unusable handle must behave alike: null, never opened, and closed after use.
    for (qvoro_dev_t *d : {static_cast<qvoro_dev_t *>(nullptr), &closed, &was_open}) {
        for (const Call &c : calls) {
            SCOPED_TRACE(c.fn);
            // A new capture for each call lets the count of one prove that this call logged its
            // own message, and only once.
            LogCapture log;
            EXPECT_FALSE(c.call(d));
            EXPECT_EQ(log.count(QV_LOG_ERR, std::string("[") + c.fn + "]  Device handler Is NULL!\r\n"),
                      1u);
        }
        // The filter calls return an int, so failure is -1 here; 0 would mean that a driver
        // refused the filter.
        EXPECT_EQ(qvoro_filter_enable(d, 1, nullptr), -1);
        EXPECT_EQ(qvoro_filter_disable(d, 1), -1);
    }
    LogCapture log;
    char buf[16];
    EXPECT_EQ(qvoro_dev_get_uri(&closed, buf, sizeof buf), nullptr);
    EXPECT_TRUE(log.contains("[qvoro_dev_get_uri] get uri failed : device not inited\n"));
    EXPECT_EQ(qvoro_dev_list(nullptr, 3), 0);
    EXPECT_EQ(qvoro_dev_list(&closed, 0), 0);
    // Both a null list and a room of zero entries give 0 devices and log the message, which makes
    // two.
    EXPECT_EQ(log.count("wrong params: dev_list="), 2u);
    qvoro_dev_close(&closed); // nothing to do
    qvoro_dev_close(nullptr);
}
