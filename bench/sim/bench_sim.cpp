// How fast the emulator streams frames with pacing off: a host keeps sixteen
// 153600-byte bulk transfers in flight and handles events on its own thread,
// as the USB transport does. USB 2.0 high speed carries about 87 frames/s of
// 320 x 240 format-2 frames (614400 bytes); the target is ten times that.
// The peer copies the same bytes once, the floor for any transport.
#include "qvoro_sim.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kXfer = 153600;
constexpr double kUsb2Fps = 87.0;

// One libusb session: open, then event handling by the caller, then close. done() runs inside that
// event handling, on the same thread, so bytes needs no lock. The transfers keep pointers to this
// object and to the memory in bufs, so neither may move while they are in flight.
struct Stream {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<libusb_transfer *> xfers;
    uint64_t bytes = 0;

    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *s = static_cast<Stream *>(t->user_data);
        // The data is counted and then overwritten by the next transfer; a short transfer adds
        // just what arrived.
        s->bytes += static_cast<uint64_t>(t->actual_length);
        libusb_submit_transfer(t);
    }

    // Sends a request and then reads a 63-byte status. Both transfers have to be complete, and a
    // first status byte of 0xFF counts as failure; the status is not read if the request fails.
    bool command(uint8_t req, uint16_t value, std::vector<uint8_t> data) {
        uint8_t st[63];
        return libusb_control_transfer(h, 0x22, req, value, 0, data.data(), uint16_t(data.size()), 1000) ==
                   int(data.size()) &&
               libusb_control_transfer(h, 0xA2, 0xB0, 0, 0, st, 63, 1000) == 63 && st[0] != 0xFF;
    }

    bool open(const std::string &options) {
        char err[256];
        if (qvsim_configure(options.c_str(), err, sizeof err) != 0 || libusb_init(&ctx) != 0)
            return false;
        libusb_device **list;
        ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n && !h; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            // A matching device that fails to open leaves h null, so the search goes on; the first
            // that opens ends it.
            if (d.idVendor == 0x111B && libusb_open(list[i], &h) != 0)
                h = nullptr;
        }
        libusb_free_device_list(list, 1);
        if (!h || libusb_claim_interface(h, 0) != 0 || !command(0xC2, 4, {0, 0, 0, 0}))
            return false;
        // All sixteen buffers exist before the first address is taken, so none is reallocated
        // under a transfer. Four of them hold 614400 bytes.
        bufs.assign(16, std::vector<uint8_t>(kXfer));
        for (auto &b : bufs) {
            libusb_transfer *t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, 0x81, b.data(), kXfer, done, this, 6000);
            libusb_submit_transfer(t);
            xfers.push_back(t);
        }
        return true;
    }

    void close() {
        for (auto *t : xfers)
            libusb_cancel_transfer(t);
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
        for (auto *t : xfers)
            libusb_free_transfer(t);
        libusb_close(h);
        libusb_exit(ctx);
    }
};

void stream_frames(benchmark::State &state, const std::string &options, uint64_t frame_bytes) {
    Stream s;
    if (!s.open(options)) {
        state.SkipWithError("emulator setup failed");
        return;
    }
    uint64_t target = 0;
    for (auto _ : state) {
        // The target adds up over the run, so bytes received beyond one frame count towards the
        // next and the rate is not skewed.
        target += frame_bytes;
        while (s.bytes < target)
            libusb_handle_events(s.ctx);
    }
    s.close();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
    // A rate: 870 iterations per second give 10.
    state.counters["x_usb2"] = benchmark::Counter(static_cast<double>(state.iterations()) / kUsb2Fps,
                                                  benchmark::Counter::kIsRate);
}

void BM_emulator_epc_f2_noise(benchmark::State &state) {
    stream_frames(state, "--model E2 --format 2 --pace off --noise 2", 614400 + 36);
}
// Wall time, as the host thread may sleep in libusb_handle_events, which CPU time would miss.
BENCHMARK(BM_emulator_epc_f2_noise)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_emulator_epc_f2_clean(benchmark::State &state) {
    stream_frames(state, "--model E2 --format 2 --pace off --noise 0", 614400 + 36);
}
BENCHMARK(BM_emulator_epc_f2_clean)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_emulator_imx_f2_noise(benchmark::State &state) {
    // 2457600 bytes are four times the EPC frame, sixteen full transfers.
    stream_frames(state, "--model S1 --format 2 --pace off --noise 2", 2457600 + 36);
}
BENCHMARK(BM_emulator_imx_f2_noise)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_memcpy_epc_f2_frame(benchmark::State &state) {
    // 614436 = 614400 + 36, the size the EPC streams count per frame.
    std::vector<uint8_t> src(614436, 1), dst(614436);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_memcpy_epc_f2_frame)->Unit(benchmark::kMillisecond);

} // namespace
