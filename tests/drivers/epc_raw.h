// Hand-built EPC raw frames and a driver row with its own state, for decoder
// tests that need no camera.
#pragma once

#include "drivers/epc/epc.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qvtest {

// Planes of w x h little-endian 16-bit samples, rows in raw (sensor) order.
struct RawFrame {
    uint32_t w, h, planes;
    std::vector<uint8_t> bytes;
    RawFrame(uint32_t w_, uint32_t h_, uint32_t planes_, uint16_t fill = 2048)
        : w(w_), h(h_), planes(planes_), bytes(size_t(w_) * h_ * planes_ * 2) {
        for (uint32_t pl = 0; pl < planes; ++pl)
            for (uint32_t i = 0; i < w * h; ++i)
                put(pl, i, fill);
    }
    void put(uint32_t plane, uint32_t i, uint16_t v) {
        uint8_t *p = bytes.data() + 2 * (size_t(plane) * w * h + i);
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
    uint16_t get(uint32_t plane, uint32_t i) const {
        const uint8_t *p = bytes.data() + 2 * (size_t(plane) * w * h + i);
        return uint16_t(p[0] | p[1] << 8);
    }
    // A four-plane pixel (raw index i) of amplitude a on the DCS0/DCS2 axis
    // and b on the DCS1/DCS3 axis: confidence a^2 + b^2 in mode 4.
    void pixel4(uint32_t i, int a, int b) {
        put(0, i, uint16_t(2048 - a));
        put(2, i, uint16_t(2048 + a));
        put(1, i, uint16_t(2048 + b));
        put(3, i, uint16_t(2048 - b));
    }
    uint32_t len() const { return uint32_t(bytes.size()); }
};

// The frame-information record of a raw frame of `format`.
inline qvoro_frame_info_t frame_info(const RawFrame &f, uint16_t format, uint16_t idx = 1) {
    qvoro_frame_info_t info{};
    info.frame_size = f.len();
    info.frame_format = format;
    info.frame_idx = idx;
    info.width = f.w;
    info.height = f.h;
    info.bpp = uint8_t(2 * f.planes);
    return info;
}

// An EPC row with a state of its own and no device: 12 MHz, default
// calibration values, no filters unless a test turns them on.
struct EpcRow {
    std::unique_ptr<qv::epc::State> st = std::make_unique<qv::epc::State>();
    qvoro_drv_t drv{"EPC chip driver", "E2", &qv::epc::drv_ops, nullptr, nullptr};
    EpcRow() {
        drv.priv = st.get();
        st->mod_freq = 12000000;
        st->range_mm = 12491;
        st->minamp_en = false;
        st->spatial_en = false;
    }
    ~EpcRow() {
        qv_bpf2d_iir_uninit(&st->bpf);
        qv_calib_len_uninit_map(&st->lens_map);
    }
    int32_t decode(std::vector<uint16_t> &out, int32_t kind, const RawFrame &f,
                   const qvoro_frame_info_t &info) {
        return drv.ops->frame_decode(&drv, out.data(), uint32_t(out.size() * 2), kind,
                                     f.bytes.data(), f.len(), &info);
    }
};

} // namespace qvtest
