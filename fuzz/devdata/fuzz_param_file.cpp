// Arbitrary bytes as a calibration parameter file: the container check,
// then mounting at the frequency the first bytes name, whatever the
// container said. Inputs longer than a header get whole zero planes
// appended (the first byte picks how many), so mounting reaches its fits.
#include "drivers/epc/epc.h"
#include "qvoro.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int fd = memfd_create("calib", 0);
    static char path[64];
    if (fd < 0 || size < 5)
        return 0;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    uint32_t freq;
    memcpy(&freq, data + 1, 4);
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return 0;
    if (write(fd, data + 5, size - 5) != static_cast<ssize_t>(size - 5))
        return 0;
    if (size - 5 > 1202 + 42) {
        std::vector<uint8_t> planes(size_t(data[0] % 3) * 153620, 0);
        if (write(fd, planes.data(), planes.size()) != static_cast<ssize_t>(planes.size()))
            return 0;
    }

    qvoro_param_t p;
    const bool ok = qvoro_param_open_file(&p, path) == 1;
    qvoro_param_close(&p);

    qvoro_drv_t drv{"EPC chip driver", "E2", &qv::epc::drv_ops, nullptr, nullptr};
    auto st = std::make_unique<qv::epc::State>();
    drv.priv = st.get();
    snprintf(st->param_name, sizeof st->param_name, "%s", path);
    st->param_local_ok = true;
    st->mod_freq = ok ? 0 : freq;
    std::lock_guard<std::mutex> g(st->lock);
    qv::epc::calc_mount_calib(&drv);
    qv::epc::calc_unmount_calib(&drv);
    return 0;
}
