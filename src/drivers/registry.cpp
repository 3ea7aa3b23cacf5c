// The registry of sensor drivers and the lookup by model code.
#include "base/log.h"
#include "drivers/drivers.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kTiName = "TI OP8241 chip driver";
constexpr const char *kEpcName = "EPC chip driver";
constexpr const char *kSonyName = "SONY chip driver";

// The rows are writable because find hands out pointers to them and a driver's init stores into
// its row. Devices with the same model code therefore get the same row. Model codes must stay
// unique, since the first match wins.
qvoro_drv_t g_rows[] = {
    {kTiName, "T0", &qv::ti_drv_ops, nullptr, nullptr},
    {kEpcName, "E1", &qv::epc::drv_ops, nullptr, nullptr},
    {kEpcName, "E2", &qv::epc::drv_ops, nullptr, nullptr},
    {kEpcName, "E3", &qv::epc::drv_ops, nullptr, nullptr},
    {kSonyName, "S1", &qv::epc::imx_drv_ops, nullptr, nullptr},
    {kEpcName, "E4", &qv::epc::drv_ops, nullptr, nullptr},
};

} // namespace

namespace qv::drivers {

qvoro_drv_t *find(qvoro_dev_t *dev) {
    if (!dev)
        return nullptr;
    // Sixteen characters and a terminator, matching the %16 limits below. The middle field is the
    // model code: "AB-E1-X" looks up "E1". An empty field, or a first or second one over 16
    // characters, makes the scan stop short and the lookup return null.
    char field[3][17] = {};
    if (sscanf(dev->product, "%16[^-]-%16[^-]-%16[^-]", field[0], field[1], field[2]) != 3)
        return nullptr;
    for (qvoro_drv_t &row : g_rows) {
        if (strcmp(row.model, field[1]) != 0)
            continue;
        QV_LOGN("qvoro_drv_find", QV_LOG_DBG, "[%s]  find driver: %s (device=%s [SW=%u,BT=%u,HW=%u])\n", row.name,
               dev->product, unsigned(dev->version.sw), unsigned(dev->version.bt),
               unsigned(dev->version.hw));
        return &row;
    }
    return nullptr;
}

} // namespace qv::drivers
