// Downloading the camera's calibration pack through the capture path (the
// camera streams it in data-upload mode as frames of format 171) and
// installing it as the device's calibration parameter file.
#include "base/log.h"
#include "devdata/calib_pack.h"
#include "devdata/zip_extract.h"
#include "base/bytes.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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

std::atomic<int> g_extracted{0};

int on_entry(const char *path, void *arg) {
    QV_LOGN("_on_zip_extract_to_folder_entry", QV_LOG_DBG, "[%s] Extracted: %s (%d of %d)\n", path,
            ++g_extracted, *static_cast<int *>(arg));
    return 0;
}

bool set_dev_mode(qvoro_dev_t *dev, uint8_t mode) {
    qvoro_param_item_t item{QVORO_PARAM_DEV_MODE, 1, {mode}};
    return qvoro_param_batch_set(dev, &item, 1);
}

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Streams the pack into `out`.
void receive(qvoro_dev_t *dev, FILE *out, const char *path, uint32_t frames) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kFrameBytes]);
    if (!buf) {
        QV_LOGN(kName, QV_LOG_ERR, "[%s] malloc failed\n");
        exit(-3);
    }
    while (qvoro_cap_get_frame(dev, nullptr, kFrameBytes, nullptr) > 0) {
    }
    if (!qvoro_cap_start(dev) || frames == 0)
        return;
    uint32_t to_go = frames;
    int32_t other = 0;
    bool got_calib = false;
    for (;;) {
        qvoro_frame_t first{};
        const int32_t ret = qvoro_cap_get_frames(dev, 1, buf.get(), kFrameBytes, &first);
        if (ret != 1) {
            QV_LOGN(kName, QV_LOG_DBG, "[%s] get calib frames failed: ret=%d\n", int(ret));
            break;
        }
        const qvoro_frame_info_t &fi = first.info;
        if (fi.frame_format == kFmtCalib && fi.frame_size != 0) {
            got_calib = true;
            if (fwrite(buf.get(), 1, kFrameBytes, out) != kFrameBytes) {
                QV_LOGN(kName, QV_LOG_ERR, "[%s] write calib frames to %s failed\n", path);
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

std::string join(const char *prefix, const char *name) {
    char buf[256];
    snprintf(buf, sizeof buf, "%s%s", prefix ? prefix : "", name);
    return buf;
}

} // namespace

bool install(qvoro_dev_t *dev, const char *prefix, const char *pack_path) {
    File in(fopen(pack_path, "rb"));
    if (!in) {
        QV_LOGN(kParseName, QV_LOG_ERR, "[%s] Open %s failed\n", pack_path);
        return false;
    }
    fseek(in.get(), 0, SEEK_END);
    const long fsize = ftell(in.get());
    fseek(in.get(), 0, SEEK_SET);
    uint8_t raw[kHeaderSize];
    if (fread(raw, 1, sizeof raw, in.get()) != sizeof raw) {
        QV_LOGN(kParseName, QV_LOG_ERR, "[%s] Read header of %s falied\n", pack_path);
        return false;
    }
    const Header h = parse_header(raw);
    QV_LOGN(kParseName, QV_LOG_TRC, "[%s] fsize, dsize = %d, %d\n", int(h.pack_size), int(h.data_size));
    if (h.valid == 0 || long(h.pack_size) != fsize || h.data_size == 0 || h.timestamp == 0 ||
        uint64_t(h.pack_size) < uint64_t(h.data_size) + kHeaderSize) {
        QV_LOGN(kParseName, QV_LOG_ERR,
                "[%s] %s header verify failed: valid=%d, ts=%u, fsize=%d (expect=%d), dsize=%d)\n",
                pack_path, int(h.valid), h.timestamp, int(h.pack_size), int(fsize), int(h.data_size));
        return false;
    }
    const bool zipped = h.type == kTypeZip;
    std::string target;
    if (zipped) {
        target = join(prefix, "tmp.zip");
        remove(target.c_str());
    } else {
        char name[256] = {};
        if (!dev || !qvoro_get_param_absolute_name(dev, name, sizeof name) || !name[0]) {
            QV_LOGN(kName, QV_LOG_ERR, "[%s] Open %s failed\n", name);
            return false;
        }
        target = name;
    }
    {
        File out(fopen(target.c_str(), "wb"));
        if (!out) {
            QV_LOGN(kName, QV_LOG_ERR, "[%s] Open %s failed\n", target.c_str());
            return false;
        }
        uint8_t block[kCopyBlock];
        uint32_t rem = h.data_size;
        while (rem > 0) {
            const size_t n = rem < kCopyBlock ? rem : kCopyBlock;
            if (fread(block, 1, n, in.get()) != n) {
                QV_LOGN(kName, QV_LOG_ERR, "[%s] read %s failed: rem_size = %d\n", pack_path, int(rem));
                return false;
            }
            if (fwrite(block, 1, n, out.get()) != n) {
                QV_LOGN(kName, QV_LOG_ERR, "[%s] write %s failed: rem_size = %d\n", target.c_str(),
                        int(rem));
                return false;
            }
            rem -= uint32_t(n);
        }
        if (fflush(out.get()) != 0) {
            QV_LOGN(kName, QV_LOG_ERR, "[%s] write %s failed: rem_size = %d\n", target.c_str(), 0);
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
        QV_LOGN(kName, QV_LOG_ERR, "[%s] unzip %s failed\n", target.c_str());
        return false;
    }
    QV_LOGN(kName, QV_LOG_DBG, "[%s] unzip %s OK\n", target.c_str());
    remove(target.c_str());
    remove(pack_path);
    return true;
}

} // namespace qv::pack

extern "C" {

bool qvoro_param_load_from_dev(qvoro_dev_t *dev) noexcept {
    using namespace qv::pack;
    constexpr const char *kName = "qvoro_param_load_from_dev";
    if (!qv::dev_is_open(dev)) {
        qv::log_null_device(kName);
        return false;
    }
    qvoro_cap_stop(dev);
    qvoro_cap_cfg_t cfg{4, nullptr, nullptr, 0, 0, 0, nullptr};
    qvoro_cap_config_set(dev, &cfg);
    if (!set_dev_mode(dev, kModeDataUp)) {
        QV_LOGN(kName, QV_LOG_ERR, "[%s]  set mode to DATA_UP failed!\n");
        return false;
    }
    bool installed = false;
    qvoro_param_item_t info{QVORO_PARAM_INFO_CALIB, 0, {}};
    if (!qvoro_param_batch_get(dev, &info, 1)) {
        QV_LOGN(kName, QV_LOG_ERR, "[%s]  get param of calib data failed!\n");
    } else {
        const Header h = parse_header(info.value);
        QV_LOGN(kName, QV_LOG_DBG, "[%s] valid:%d, fsize:%d, fr_num: %d\n", int(h.valid),
                int(h.pack_size), int(h.pack_size / kFrameBytes));
        if (h.valid == 1 && dev->version.sw >= kMinSwVersion && h.timestamp != 0 &&
            h.pack_size <= kPackMax && uint64_t(h.pack_size) >= uint64_t(h.data_size) + kHeaderSize) {
            const std::string pack_path = join(dev->prefix, "calibration.bin");
            File out(fopen(pack_path.c_str(), "w+b"));
            if (!out) {
                QV_LOGN(kName, QV_LOG_ERR, "[%s] open %s failed\n", pack_path.c_str());
            } else {
                receive(dev, out.get(), pack_path.c_str(), h.pack_size / kFrameBytes);
                qvoro_cap_stop(dev);
                out.reset();
                installed = install(dev, dev->prefix, pack_path.c_str());
            }
        }
    }
    if (!set_dev_mode(dev, kModeNormal) && !set_dev_mode(dev, kModeNormal))
        QV_LOGN(kName, QV_LOG_ERR, "[%s] Device set back to normal mode failed! It may not work\n");
    return installed;
}

} // extern "C"
