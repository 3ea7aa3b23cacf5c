// Recording of a capture into a replay file. The capture engine calls these
// at start, after each retrieval and at stop, the readout after each decoded
// image; the switches and the file name are kept in the capture
// configuration. The layout is the record room's (record/oni_profile.h).
//
// A write the file refuses (disk full, file size limit) stops the recording
// for good: the error callback hears of it once (QVORO_ERR_CAP_RECORD), the
// capture goes on and what was recorded stays readable.
#include "base/log.h"
#include "core/capture.h"
#include "core/device_open.h"
#include "record/oni_profile.h"
#include "record/oni_writer.h"

#include <memory>

namespace qv::rec {

struct Recording {
    std::unique_ptr<qv::oni::Writer> writer;
    qv::oni::WNode *depth = nullptr, *ir = nullptr, *replay = nullptr;
    bool save_raw = false, save_dist = false, save_gray = false;
    bool nodes_tried = false; // QV_DEPTH and QV_IR, once per capture
    bool failed = false;      // the writer stopped; nothing more is written
};

namespace {

constexpr const char *kStartName = "_qvoro_cap_replay_start";
constexpr size_t kNameMax = 256;

// Notes a write's outcome (rec_mu held): the first failure is reported.
void note(qv::dev::Device *ll, Recording &r, qv::oni::WriteStatus s) {
    if (r.failed || (s != qv::oni::WriteStatus::failed && s != qv::oni::WriteStatus::stopped))
        return;
    r.failed = true;
    QV_LOGN("_qvoro_cap_replay_save", QV_LOG_ERR, "[%s] recording stopped: the file refused a write\n");
    qv::cap::report(ll, QVORO_ERR_CAP_RECORD, 0);
}

void record_device(qvoro_dev_t *dev, qv::dev::Device *ll, Recording &r) {
    qv::oni::DeviceInfo info;
    info.vendor = dev->vendor;
    info.product = dev->product;
    info.serial = dev->serial;
    info.hw_id = dev->hwid;
    const qvoro_dev_version_t &v = dev->version;
    const uint16_t words[4] = {v.hw, v.sw, v.bt, v.reserved};
    for (int i = 0; i < 4; ++i) {
        info.version[2 * i] = static_cast<uint8_t>(words[i]);
        info.version[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    // Only a whole name: a cut one could be another file.
    char calib[kNameMax] = {};
    const char *calib_path =
        qv::dev::param_file_path_whole(dev, calib, sizeof calib, kStartName) ? calib : nullptr;
    const qv::oni::DeviceRecording res = qv::oni::record_device(*r.writer, info, calib_path);
    note(ll, r, res.status);
    if (!res.added) {
        QV_LOGN(kStartName, QV_LOG_WRN, "[%s] open replay stream failed\n");
        return;
    }
    switch (res.calib) {
    case qv::oni::CalibStatus::saved:
        break;
    case qv::oni::CalibStatus::no_file:
        QV_LOGN(kStartName, QV_LOG_DBG, "[%s] No calib data in replay file\n");
        break;
    case qv::oni::CalibStatus::read_failed:
    case qv::oni::CalibStatus::not_written:
        QV_LOGN(kStartName, QV_LOG_WRN, "[%s] save calib data into replay failed\n");
        break;
    }
}

// The frame nodes, added together before the first frame is written: a node
// added later would be missing from what other readers see.
void add_nodes(qv::dev::Device *ll, Recording &r, const qvoro_frame_info_t &info) {
    using qv::oni::FrameNode;
    const uint32_t fps = static_cast<uint32_t>(ll->fps.load());
    if (!r.nodes_tried) {
        r.nodes_tried = true;
        if (r.save_dist && !(r.depth = qv::oni::add_frame_node(*r.writer, FrameNode::depth, info,
                                                                fps, ll->mod_freq))) {
            QV_LOGN("_qvoro_cap_get_frames", QV_LOG_WRN, "[%s] cannot open gray u16 stream\n");
            r.save_dist = false;
        }
        if (r.save_gray && !(r.ir = qv::oni::add_frame_node(*r.writer, FrameNode::ir, info, fps,
                                                             ll->mod_freq))) {
            QV_LOGN("_qvoro_cap_get_frames", QV_LOG_WRN, "[%s] cannot open gray u16 stream\n");
            r.save_gray = false;
        }
    }
    // Tried again at the next retrieval when it could not be added.
    if (r.save_raw && !r.replay &&
        !(r.replay = qv::oni::add_frame_node(*r.writer, FrameNode::replay, info, fps,
                                             ll->mod_freq)))
        QV_LOGN("_qvoro_cap_get_frames", QV_LOG_WRN, "[%s] cannot open replay stream\n");
    if (r.writer->failed())
        note(ll, r, qv::oni::WriteStatus::failed);
}

} // namespace

bool active(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    std::lock_guard<std::mutex> g(ll->rec_mu);
    return ll->rec != nullptr;
}

void capture_started(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    const qvoro_cap_cfg_t &cfg = ll->cap_cfg;
    if (!cfg.en_save_raw && !cfg.en_save_dist && !cfg.en_save_gray)
        return;
    const char *name = cfg.save_file_name ? cfg.save_file_name : "";
    QV_LOGN(kStartName, QV_LOG_DBG, "[%s] enable replay file: %s\n", name);
    auto r = std::make_shared<Recording>();
    r->writer = qv::oni::Writer::open(name);
    if (!r->writer) {
        QV_LOGN(kStartName, QV_LOG_WRN, "[%s] open replay file %s failed\n", name);
        return;
    }
    r->save_raw = cfg.en_save_raw;
    r->save_dist = cfg.en_save_dist;
    r->save_gray = cfg.en_save_gray;
    if (r->save_raw)
        record_device(dev, ll, *r);
    std::lock_guard<std::mutex> g(ll->rec_mu);
    ll->rec = std::move(r);
}

void frames_delivered(qvoro_dev_t *dev, const qvoro_frame_info_t &info, const uint8_t *buf,
                      size_t buf_len, uint32_t frames) {
    qv::dev::Device *ll = qv::dev::of(dev);
    std::lock_guard<std::mutex> g(ll->rec_mu);
    Recording *r = ll->rec.get();
    if (!r || r->failed)
        return;
    add_nodes(ll, *r, info);
    if (!r->replay || r->failed)
        return;
    note(ll, *r, qv::oni::put_frame_info(*r->writer, r->replay, info));
    // Only frames the caller's buffer held whole.
    const size_t size = info.frame_size;
    for (uint32_t i = 0; buf && size && i < frames && (i + 1) * size <= buf_len && !r->failed; ++i)
        note(ll, *r, r->writer->put_data(r->replay, buf + i * size, size, 0));
}

void image_decoded(qvoro_dev_t *dev, int32_t kind, const uint16_t *image, uint32_t bytes) {
    qv::dev::Device *ll = qv::dev::of(dev);
    std::lock_guard<std::mutex> g(ll->rec_mu);
    Recording *r = ll->rec.get();
    if (!r || r->failed)
        return;
    qv::oni::WNode *node = kind == QVORO_DRV_OUT_DIST ? r->depth
                           : kind == QVORO_DRV_OUT_GRAY ? r->ir
                                                        : nullptr;
    if (node)
        note(ll, *r, r->writer->put_data(node, image, bytes, 0));
}

void capture_stopped(qvoro_dev_t *dev) {
    qv::dev::Device *ll = qv::dev::of(dev);
    QV_LOGN("_qvoro_cap_replay_stop", QV_LOG_DBG, "[%s] disable replay saving\n");
    std::shared_ptr<Recording> r;
    {
        std::lock_guard<std::mutex> g(ll->rec_mu);
        r = std::move(ll->rec);
    }
    if (!r)
        return;
    for (qv::oni::WNode *n : {r->replay, r->depth, r->ir})
        if (n)
            r->writer->close_node(n);
    r->writer->close();
}

} // namespace qv::rec
