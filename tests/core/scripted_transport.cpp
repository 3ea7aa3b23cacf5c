/*
 * Answers transport calls from a Script held in memory instead of a device. A ScriptedTransport
 * puts its ops table into a registry slot; the static functions behind that table find their
 * Script through g_script, record the call, and then answer from the script's settings. Parameter
 * writes land in the script's map and later reads are served from it, so a test can preload values
 * with identity and put_u32 or inspect them afterwards.
 */
#include "scripted_transport.h"

#include "core/device.h"
#include "transport/registry.h"

#include <cstring>
#include <mutex>

namespace qvtest {

namespace {

Script *g_script[2] = {};
std::mutex g_mu; // guards the recording vectors

// Calls such as init and uninit carry no device or context, so the slot is a template parameter:
// each slot gets its own functions, table and Script.
template <int S> struct Ops {
    static Script &sc() { return *g_script[S]; }
    static void note(const char *what) {
        std::lock_guard<std::mutex> g(g_mu);
        sc().calls.push_back(what);
    }
    static bool init() {
        note("init");
        return !sc().refuse_init;
    }
    static void uninit() { note("uninit"); }
    static void set_debug(uint32_t) { note("set_debug"); }
    static qvoro_lldev_t *open(qvoro_lldev_t *l) {
        // Recorded before the type check, so refused opens show up in calls but not in opens.
        note("dev_open");
        bool ok = false;
        for (uint32_t t : sc().accepts)
            ok = ok || t == l->desc.if_type;
        if (!ok)
            return nullptr;
        l->desc.priv = &sc();
        l->desc.ops = &table;
        // An open for any interface must end with a concrete one, so the descriptor is filled in
        // as a USB device with a fixed address.
        if (l->desc.if_type == QVORO_DEV_IF_ANY) {
            l->desc.if_type = QVORO_DEV_IF_USB;
            l->desc.if_info.usb = {1, 2, 3, 3};
            l->desc.valid = 1;
        }
        ++sc().opens;
        return l;
    }
    static qvoro_lldev_t *open_fd(qvoro_lldev_t *l, int32_t) { return open(l); }
    static void close(qvoro_lldev_t *l) {
        note("dev_close");
        l->desc.priv = nullptr;
        ++sc().closes;
    }
    static int32_t list(qvoro_dev_desc_t *d, int32_t max) {
        note("dev_list");
        // The caller's array bounds the result: with listed 3 and max 2, two descriptors are
        // written and 2 is returned.
        int32_t n = std::min(max, sc().listed);
        for (int32_t i = 0; i < n; ++i) {
            memset(&d[i], 0, sizeof d[i]);
            d[i].if_type = QVORO_DEV_IF_USB;
            // The numbers differ by slot and index so devices can be told apart: the first in slot
            // 0 gets 1, 1, 10 and the second in slot 1 gets 2, 2, 11.
            d[i].if_info.usb = {uint8_t(S + 1), uint8_t(i + 1), uint8_t(10 + i), 3};
            d[i].ops = &table;
            d[i].valid = 1;
        }
        return n;
    }
    static bool exe(qvoro_lldev_t *, uint8_t w, uint8_t c, uint16_t v, uint8_t *, uint32_t,
                    uint32_t) {
        note("exe_cmd");
        sc().last_write = w;
        sc().last_cmd = c;
        sc().last_value = v;
        return true;
    }
    static int32_t tx(qvoro_lldev_t *, uint8_t *, uint32_t len) {
        note("tx_data");
        return static_cast<int32_t>(len);
    }
    static void abort(qvoro_lldev_t *) { note("cap_abort"); }
    static bool start(qvoro_lldev_t *, uint32_t, qvoro_ll_cap_cb_t, void *) {
        note("cap_start");
        return true;
    }
    static bool stop(qvoro_lldev_t *) {
        note("cap_stop");
        return true;
    }
    static bool reset(qvoro_lldev_t *, uint8_t t) {
        note("dev_reset");
        sc().last_target = t;
        return true;
    }
    static bool reg_w(qvoro_lldev_t *, uint8_t t, uint32_t b, const uint32_t *, uint16_t c) {
        note("reg_write");
        sc().last_target = t;
        sc().last_base = b;
        sc().last_count = c;
        return !sc().refuse_reg;
    }
    static bool reg_r(qvoro_lldev_t *, uint8_t t, uint32_t b, uint32_t *v, uint16_t c) {
        note("reg_read");
        sc().last_target = t;
        sc().last_base = b;
        sc().last_count = c;
        if (sc().refuse_reg)
            return false;
        // Each register reads as its own index, so a read of 3 from base 16 yields 16, 17, 18 and
        // shows a wrong base or order.
        for (uint16_t i = 0; i < c; ++i)
            v[i] = b + i;
        return true;
    }
    static bool p_set(qvoro_lldev_t *, qvoro_param_wire_t *items, int32_t n) {
        note("param_set");
        {
            std::lock_guard<std::mutex> g(g_mu);
            sc().set_batches.emplace_back(items, items + n);
        }
        if (sc().refuse_set)
            return false;
        for (int32_t i = 0; i < n; ++i)
            sc().params[items[i].id] = items[i];
        return true;
    }
    static bool p_get(qvoro_lldev_t *, qvoro_param_wire_t *items, int32_t n) {
        note("param_get");
        {
            std::lock_guard<std::mutex> g(g_mu);
            std::vector<uint8_t> ids;
            for (int32_t i = 0; i < n; ++i)
                ids.push_back(items[i].id);
            sc().get_ids.push_back(ids);
        }
        if (sc().during_get)
            sc().during_get();
        if (sc().refuse_get)
            return false;
        // An id the script does not hold leaves the caller's item as it came in, and the call
        // still succeeds.
        for (int32_t i = 0; i < n; ++i) {
            auto it = sc().params.find(items[i].id);
            if (it != sc().params.end())
                items[i] = it->second;
        }
        return true;
    }
    static const qvoro_ll_ops_t table;
};

template <int S>
const qvoro_ll_ops_t Ops<S>::table = {
    .init = init,
    .uninit = uninit,
    .set_debug = set_debug,
    .dev_open = open,
    .dev_open_by_fd = open_fd,
    .dev_close = close,
    .dev_list = list,
    .exe_cmd = exe,
    .tx_data = tx,
    .cap_abort = abort,
    .cap_start = start,
    .cap_stop = stop,
    .dev_reset = reset,
    .reg_write = reg_w,
    .reg_read = reg_r,
    .param_set = p_set,
    .param_get = p_get,
};

} // namespace

void Script::put_u32(uint8_t id, uint32_t v) {
    qvoro_param_wire_t w{id, 4, {}};
    // Low byte first: 0x01020304 is stored as 4, 3, 2, 1.
    for (int i = 0; i < 4; ++i)
        w.value[i] = static_cast<uint8_t>(v >> (8 * i));
    params[id] = w;
}

void Script::identity(const char *product, uint32_t sn0, uint32_t sn1, uint32_t sn2, uint16_t p,
                      uint16_t cid, uint16_t w) {
    auto text = [&](uint8_t id, const char *s) {
        // Text is cut to 18 bytes and copied without its terminator, so len alone marks the end:
        // "qvoro" has len 5.
        qvoro_param_wire_t x{id, static_cast<uint8_t>(strnlen(s, 18)), {}};
        memcpy(x.value, s, x.len);
        params[id] = x;
    };
    text(QVORO_PARAM_INFO_VENDOR, "qvoro");
    text(QVORO_PARAM_INFO_PRODUCT, product);
    qvoro_param_wire_t sn{QVORO_PARAM_INFO_SERIAL, 12, {}};
    const uint32_t words[3] = {sn0, sn1, sn2};
    // Three words, each low byte first: byte 5 is bits 8 to 15 of sn1.
    for (int i = 0; i < 12; ++i)
        sn.value[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    params[sn.id] = sn;
    params[QVORO_PARAM_INFO_VERSION] = qvoro_param_wire_t{QVORO_PARAM_INFO_VERSION, 8,
                                                          {1, 0, 2, 0, 3, 0, 0, 0}};
    // Three 16-bit values, low byte first; the defaults 3, 7, 2 become 3, 0, 7, 0, 2, 0.
    params[QVORO_PARAM_INFO_SENSOR] = qvoro_param_wire_t{
        QVORO_PARAM_INFO_SENSOR,
        6,
        {uint8_t(p), uint8_t(p >> 8), uint8_t(cid), uint8_t(cid >> 8), uint8_t(w), uint8_t(w >> 8)}};
}

// The slot must be 0 or 1. The old entry is saved before the body overwrites it, and the script is
// in place before the table that uses it.
ScriptedTransport::ScriptedTransport(int slot)
    : slot_(slot), script_(new Script), saved_(qv::g_ll_registry[slot]) {
    g_script[slot] = script_;
    qv::g_ll_registry[slot] = ops();
}

// Undoes the constructor in reverse, so the registry stops offering the table before its script
// goes. Devices opened through it must be closed by then, since dev_close still writes to the
// script.
ScriptedTransport::~ScriptedTransport() {
    qv::g_ll_registry[slot_] = saved_;
    g_script[slot_] = nullptr;
    delete script_;
}

const qvoro_ll_ops_t *ScriptedTransport::ops() const {
    return slot_ == 0 ? &Ops<0>::table : &Ops<1>::table;
}

} // namespace qvtest
