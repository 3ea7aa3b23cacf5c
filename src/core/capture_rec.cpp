// Recording of a capture into a replay file. The capture engine calls these
// at start, after each retrieval and at stop, the readout after each decoded
// image; the switches and the file name are kept in the capture
// configuration. No recording writer exists in this build yet, so a capture
// that asks for a recording runs without one.
#include "core/capture.h"
#include "base/log.h"

namespace qv::rec {

void capture_started(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    const qvoro_cap_cfg_t &cfg = ll->cap_cfg;
    if (!cfg.en_save_raw && !cfg.en_save_dist && !cfg.en_save_gray)
        return;
    const char *name = cfg.save_file_name ? cfg.save_file_name : "";
    QV_LOGN("_qvoro_cap_replay_start", QV_LOG_DBG, "[%s] enable replay file: %s\n", name);
    // Without a writer the file cannot be opened: capture without recording.
    QV_LOGN("_qvoro_cap_replay_start", QV_LOG_WRN, "[%s] open replay file %s failed\n", name);
}

void frames_delivered(qvoro_dev_t *dev, const qvoro_frame_info_t &, const uint8_t *, uint32_t) {
    // Frame nodes are created here, once per capture, when a writer is open.
    if (!qv::dev::of(dev)->rec)
        return;
}

void image_decoded(qvoro_dev_t *dev, int32_t kind, const uint16_t *, uint32_t) {
    qv::dev::Device *ll = qv::dev::of(dev);
    const qvoro_cap_cfg_t &cfg = ll->cap_cfg;
    void *node = kind == QVORO_DRV_OUT_DIST ? (cfg.en_save_dist ? ll->node_depth : nullptr)
                                            : (cfg.en_save_gray ? ll->node_ir : nullptr);
    // RECORDING HOOK: with a writer, the image goes into `node` ("QV_DEPTH" or
    // "QV_IR", created with the capture's nodes) as one data record of
    // `bytes` bytes. No node exists until the writer is part of the build.
    if (!ll->rec || !node)
        return;
}

void capture_stopped(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    QV_LOGN("_qvoro_cap_replay_stop", QV_LOG_DBG, "[%s] disable replay saving\n");
    ll->node_replay = nullptr;
    ll->node_depth = nullptr;
    ll->node_ir = nullptr;
    ll->rec = nullptr;
}

} // namespace qv::rec
