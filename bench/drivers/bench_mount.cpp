// Mounting a 5-plane 320 x 240 DRNU block (file read, normalisation, the
// one-sample repair of older files and 76800 line fits), beside reading the
// same file into memory.
#include "devdata/calib_file.h"
#include "drivers/epc/epc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace {

// Writes a one-block calibration file under a fresh mkstemp name and returns the path; the caller
// has to remove it. A failed or short write aborts, so no run times a truncated file.
std::string make_file(uint8_t version, uint32_t scale) {
    qvtest::CalBlock b;
    b.num_dist = 5;
    b.scale = scale;
    // Samples rise by 2600 from plane to plane; the ripple of 0 to 22 depends on the pixel alone.
    // Plane 4, pixel 1: 1500 + 10400 + 7919 % 23 = 11907.
    b.payload = qvtest::drnu_planes(5, 300000, [](int k, size_t i) {
        return uint16_t(1500 + 2600 * k + (i * 7919) % 23);
    });
    const std::vector<uint8_t> f = qvtest::calib_file(version, 1, {b});
    char path[] = "/tmp/qvoro-bench-calib-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, f.data(), f.size()) != ssize_t(f.size()))
        abort();
    close(fd);
    return path;
}

void BM_read_file(benchmark::State &state) {
    const std::string path = make_file(150, 32768);
    // The five planes take 5 x 76800 x 2 = 768000 bytes, so 1 MiB holds them in a single fread.
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "rb");
        size_t n = fread(buf.data(), 1, buf.size(), f);
        fclose(f);
        benchmark::DoNotOptimize(n);
    }
    remove(path.c_str());
}

// arg 0: current file at full scale; 1: older file, scale 30000 (both
// repairs run).
void BM_mount_5_planes(benchmark::State &state) {
    const bool old = state.range(0) == 1;
    const std::string path = make_file(old ? 149 : 150, old ? 30000 : 32768);
    qvoro_drv_t drv{"EPC chip driver", "E2", &qv::epc::drv_ops, nullptr, nullptr};
    auto st = std::make_unique<qv::epc::State>();
    drv.priv = st.get();
    snprintf(st->param_name, sizeof st->param_name, "%s", path.c_str());
    st->param_local_ok = true;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(st->lock);
        st->mod_freq = 12000000;
        if (qv::epc::calc_mount_calib(&drv) != 1)
            state.SkipWithError("mount failed");
        // Unmounted in the same iteration, so the next one mounts from scratch; the figure
        // therefore covers the lock, the mount and the unmount.
        qv::epc::calc_unmount_calib(&drv);
    }
    remove(path.c_str());
}

} // namespace

BENCHMARK(BM_read_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mount_5_planes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
