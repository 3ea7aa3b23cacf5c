// A transport whose camera is a script: it stands in a registry slot while
// it lives, keeps parameter values, records what it was asked and can be
// told to refuse or to block.
#pragma once

#include "qvoro.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct Script {
    std::vector<uint32_t> accepts{QVORO_DEV_IF_USB, QVORO_DEV_IF_ANY}; // if_types opened
    int listed = 0;                          // devices dev_list reports
    std::map<uint8_t, qvoro_param_wire_t> params; // the camera's memory
    bool refuse_set = false;
    bool refuse_get = false;
    bool refuse_reg = false;                 // register reads and writes
    bool refuse_init = false;
    std::function<void()> during_get;        // runs inside every param_get
    // What was asked.
    std::vector<std::string> calls;
    std::vector<std::vector<qvoro_param_wire_t>> set_batches;
    std::vector<std::vector<uint8_t>> get_ids;
    std::atomic<int> opens{0}, closes{0};
    uint8_t last_write = 0, last_cmd = 0, last_target = 0;
    uint16_t last_value = 0, last_count = 0;
    uint32_t last_base = 0;

    // Identity a camera reports at open.
    void identity(const char *product, uint32_t sn0 = 1, uint32_t sn1 = 2, uint32_t sn2 = 4,
                  uint16_t p = 3, uint16_t cid = 7, uint16_t w = 2);
    void put_u32(uint8_t id, uint32_t v);
};

// Installs a scripted transport in registry slot `slot` (0 USB, 1 file)
// and restores the real one at the end.
class ScriptedTransport {
public:
    explicit ScriptedTransport(int slot = 0);
    ~ScriptedTransport();
    ScriptedTransport(const ScriptedTransport &) = delete;
    ScriptedTransport &operator=(const ScriptedTransport &) = delete;
    Script &script() { return *script_; }
    const qvoro_ll_ops_t *ops() const;

private:
    int slot_;
    Script *script_;
    const qvoro_ll_ops_t *saved_;
};

} // namespace qvtest
