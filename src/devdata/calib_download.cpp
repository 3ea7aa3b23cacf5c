// Downloading the camera's calibration pack through the capture path (the
// camera streams it in data-upload mode as frames of format 171) and
// installing it as the device's calibration parameter file.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/capture_ctl.h"
#include "core/device_open.h"
#include "core/params.h"
#include "devdata/calib_download.h"
#include "devdata/calib_pack.h"
#include "devdata/zip_extract.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qv::pack {

Header parse_header(const uint8_t *b) {
    Header h;
    h.valid = b[0];
    h.type = b[1];
    h.timestamp = bytes::get_le32(b + 6);
    h.pack_size = bytes::get_le32(b + 10);
    h.data_size = bytes::get_le32(b + 14);
    return h;
}

namespace {

constexpr const char *kName = "qvoro_param_load_from_dev";
constexpr const char *kParseName = "_calib_pk_parse";
constexpr uint16_t kFmtCalib = 171;
constexpr uint32_t kPackMax = 10 * 1024 * 1024;
constexpr uint16_t kMinSwVersion = 133;
constexpr size_t kCopyBlock = 4096;
constexpr uint8_t kModeNormal = 0, kModeDataUp = 9;
constexpr uint32_t kUploadBuffers = 4; // frames the parser keeps during the upload

std::atomic<int> g_extracted{0};

int on_entry(const char *path, void *arg) {
    QV_LOGN("_on_zip_extract_to_folder_entry", QV_LOG_DBG, "[%s] Extracted: %s (%d of %d)\n", path,
            ++g_extracted, *static_cast<int *>(arg));
    return 0;
}

bool set_dev_mode(qvoro_dev_t *dev, uint8_t mode) {
    return qv::dev::param_set_u32(dev, QVORO_PARAM_DEV_MODE, 1, mode);
}

// The download's hold on the device. Opening it stops capture and sets the
// capture configuration the upload needs (which stays after the download:
// the caller sets its own again). On every way out, an exception included,
// capture is stopped again and a device that entered data-upload mode is
// put back into normal mode.
class UploadSession {
public:
    explicit UploadSession(qvoro_dev_t *dev) : dev_(dev) {
        stop();
        keep(kUploadBuffers);
    }
    ~UploadSession() {
        try {
            if (running_)
                stop();
            if (uploading_ && !set_dev_mode(dev_, kModeNormal) && !set_dev_mode(dev_, kModeNormal))
                QV_LOGE(kName, QVORO_FAIL_IO,
                        "[%s] Device set back to normal mode failed! It may not work\n");
        } catch (...) { // out of memory on the way out: logged where it happened
        }
    }
    UploadSession(const UploadSession &) = delete;
    UploadSession &operator=(const UploadSession &) = delete;

    bool enter_upload_mode() { return uploading_ = set_dev_mode(dev_, kModeDataUp); }

    // Frames the ready list keeps. A camera streams the pack without waiting
    // for the host: a list shorter than the pack drops its oldest frames
    // whenever the host falls behind, and a pack with a hole is lost.
    void keep(uint32_t frames) {
        qvoro_cap_cfg_t cfg{frames, nullptr, nullptr, 0, 0, 0, nullptr};
        qv::cap::config_set(dev_, &cfg);
    }
    // Drops frames still pending from before, then starts the capture.
    bool start() {
        while (qv::cap::get_frame_poll(dev_, nullptr, kFrameBytes, nullptr) > 0) {
        }
        running_ = true;
        return qv::cap::start(dev_);
    }
    // The next frame into `buf` (kFrameBytes), waiting as the capture calls do.
    int32_t next(uint8_t *buf, qvoro_frame_t *first) {
        return qv::cap::get_frames_wait(dev_, 1, buf, kFrameBytes, first);
    }
    void stop() {
        // The line the application's own stop writes, as the download has
        // always logged it.
        QV_LOGN("qvoro_cap_stop", QV_LOG_DBG, "[%s] Enter\n");
        qv::cap::stop(dev_);
        running_ = false;
    }

private:
    qvoro_dev_t *dev_;
    bool running_ = false;
    bool uploading_ = false;
};

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Streams the pack into `out`.
void receive(UploadSession &session, FILE *out, const char *path, uint32_t frames) {
    auto buf = qv::mem::array<uint8_t>(kFrameBytes, kName);
    if (!session.start() || frames == 0)
        return;
    uint32_t to_go = frames;
    int32_t other = 0;
    bool got_calib = false;
    for (;;) {
        qvoro_frame_t first{};
        const int32_t ret = session.next(buf.get(), &first);
        if (ret != 1) {
            QV_LOGN(kName, QV_LOG_DBG, "[%s] get calib frames failed: ret=%d\n", int(ret));
            break;
        }
        const qvoro_frame_info_t &fi = first.info;
        if (fi.frame_format == kFmtCalib && fi.frame_size != 0) {
            got_calib = true;
            if (fwrite(buf.get(), 1, kFrameBytes, out) != kFrameBytes) {
                QV_LOGE(kName, QVORO_FAIL_IO, "[%s] write calib frames to %s failed\n", path);
                break;
            }
            --to_go;
            if (fi.frame_idx >= frames - 1 || to_go == 0)
                break;
            continue;
        }
        ++other;
        QV_LOGN(kName, QV_LOG_DBG, "[%s] Get non-calib frames: fmt=%d, size=%u, fr_num = %d, inv=%d\n",
                int(fi.frame_format), fi.frame_size, int(to_go), int(other));
        if (other > 1 || got_calib)
            break;
    }
}

constexpr size_t kPathMax = 256; // the library's path buffers

// A work file under the prefix, only when its name is whole: a cut name may
// be another file, which would be written and then removed.
bool work_path(std::string *out, const char *prefix, const char *name, const char *log_name) {
    if (qv::path_under_prefix(out, kPathMax, prefix, name))
        return true;
    QV_LOGE(log_name, QVORO_FAIL_ARG, "[%s] %s: name too long under prefix %s\n", name,
            prefix ? prefix : "");
    return false;
}

} // namespace

bool install(qvoro_dev_t *dev, const char *prefix, const char *pack_path) {
    File in(fopen(pack_path, "rb"));
    if (!in) {
        QV_LOGE(kParseName, QVORO_FAIL_IO, "[%s] Open %s failed\n", pack_path);
        return false;
    }
    fseek(in.get(), 0, SEEK_END);
    const long fsize = ftell(in.get());
    fseek(in.get(), 0, SEEK_SET);
    uint8_t raw[kHeaderSize];
    if (fread(raw, 1, sizeof raw, in.get()) != sizeof raw) {
        QV_LOGE(kParseName, QVORO_FAIL_IO, "[%s] Read header of %s falied\n", pack_path);
        return false;
    }
    const Header h = parse_header(raw);
    QV_LOGN(kParseName, QV_LOG_TRC, "[%s] fsize, dsize = %d, %d\n", int(h.pack_size), int(h.data_size));
    if (h.valid == 0 || long(h.pack_size) != fsize || h.data_size == 0 || h.timestamp == 0 ||
        uint64_t(h.pack_size) < uint64_t(h.data_size) + kHeaderSize) {
        QV_LOGE(kParseName, QVORO_FAIL_IO,
                "[%s] %s header verify failed: valid=%d, ts=%u, fsize=%d (expect=%d), dsize=%d)\n",
                pack_path, int(h.valid), h.timestamp, int(h.pack_size), int(fsize), int(h.data_size));
        return false;
    }
    const bool zipped = h.type == kTypeZip;
    std::string target;
    if (zipped) {
        if (!work_path(&target, prefix, "tmp.zip", kName))
            return false;
        remove(target.c_str());
    } else {
        char name[kPathMax] = {};
        if (!dev || !qv::dev::param_file_path_whole(dev, name, sizeof name, kName) || !name[0]) {
            QV_LOGE(kName, QVORO_FAIL_IO, "[%s] Open %s failed\n", name);
            return false;
        }
        target = name;
    }
    {
        File out(fopen(target.c_str(), "wb"));
        if (!out) {
            QV_LOGE(kName, QVORO_FAIL_IO, "[%s] Open %s failed\n", target.c_str());
            return false;
        }
        uint8_t block[kCopyBlock];
        uint32_t rem = h.data_size;
        while (rem > 0) {
            const size_t n = rem < kCopyBlock ? rem : kCopyBlock;
            if (fread(block, 1, n, in.get()) != n) {
                QV_LOGE(kName, QVORO_FAIL_IO, "[%s] read %s failed: rem_size = %d\n", pack_path, int(rem));
                return false;
            }
            if (fwrite(block, 1, n, out.get()) != n) {
                QV_LOGE(kName, QVORO_FAIL_IO, "[%s] write %s failed: rem_size = %d\n", target.c_str(),
                        int(rem));
                return false;
            }
            rem -= uint32_t(n);
        }
        if (fflush(out.get()) != 0) {
            QV_LOGE(kName, QVORO_FAIL_IO, "[%s] write %s failed: rem_size = %d\n", target.c_str(), 0);
            return false;
        }
    }
    in.reset();
    if (!zipped) {
        remove(pack_path);
        return true;
    }
    int one = 1;
    if (zip_extract(target.c_str(), prefix && prefix[0] ? prefix : "./", on_entry, &one) != 0) {
        QV_LOGE(kName, QVORO_FAIL_IO, "[%s] unzip %s failed\n", target.c_str());
        return false;
    }
    QV_LOGN(kName, QV_LOG_DBG, "[%s] unzip %s OK\n", target.c_str());
    remove(target.c_str());
    remove(pack_path);
    return true;
}

} // namespace qv::pack

namespace qv::calib {

bool load_from_dev(qvoro_dev_t *dev) {
    using namespace qv::pack;
    UploadSession session(dev);
    if (!session.enter_upload_mode()) {
        QV_LOGE(kName, QVORO_FAIL_IO, "[%s]  set mode to DATA_UP failed!\n");
        return false;
    }
    qvoro_param_item_t info{QVORO_PARAM_INFO_CALIB, 0, {}};
    if (!qv::dev::param_get(dev, &info, 1)) {
        QV_LOGE(kName, QVORO_FAIL_IO, "[%s]  get param of calib data failed!\n");
        return false;
    }
    const Header h = parse_header(info.value);
    QV_LOGN(kName, QV_LOG_DBG, "[%s] valid:%d, fsize:%d, fr_num: %d\n", int(h.valid),
            int(h.pack_size), int(h.pack_size / kFrameBytes));
    if (h.valid != 1 || dev->version.sw < kMinSwVersion || h.timestamp == 0 ||
        h.pack_size > kPackMax || uint64_t(h.pack_size) < uint64_t(h.data_size) + kHeaderSize)
        return false;
    std::string pack_path;
    if (!work_path(&pack_path, dev->prefix, "calibration.bin", kName))
        return false;
    {
        File out(fopen(pack_path.c_str(), "w+b"));
        if (!out) {
            QV_LOGE(kName, QVORO_FAIL_IO, "[%s] open %s failed\n", pack_path.c_str());
            return false;
        }
        // The whole pack fits the ready list (at most 10 MiB, its own size).
        const uint32_t frames = h.pack_size / kFrameBytes;
        session.keep(std::max(frames, kUploadBuffers));
        receive(session, out.get(), pack_path.c_str(), frames);
        session.stop();
        session.keep(kUploadBuffers);
    }
    return install(dev, dev->prefix, pack_path.c_str());
}

} // namespace qv::calib
