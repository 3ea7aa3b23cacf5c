// Device handles: listing, open (listed, default, by URI), URI, reset and
// close, and the API counter that close waits for.
#include "core/capture.h"
#include "core/dev_ident.h"
#include "core/device.h"
#include "core/device_open.h"
#include "core/params.h"
#include "base/alloc.h"
#include "base/paths.h"
#include "base/log.h"
#include "stream/stream.h"
#include "transport/dispatch.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

qvoro_dev_t g_default_dev; // the handle behind qvoro_dev_open(NULL)

constexpr uint32_t kDefaultFrameBuffer = 10;
constexpr int kCloseWaitSteps = 200; // x 100 ms
constexpr int kMaxResetTarget = 8;

// The values calib_save gets at open: two unused zeros, and 2, which names
// the call as the load at device open. No driver reads them.
constexpr int32_t kCalibUnused = 0;
constexpr int32_t kCalibAtOpen = 2;

std::mutex *api_mutex(qvoro_dev_t *dev) { return static_cast<std::mutex *>(dev->api_lock); }

// The records callers and transports share, pinned.
static_assert(sizeof(qvoro_if_info_t) == 40);
static_assert(offsetof(qvoro_if_info_t, eth.key) == 32 && offsetof(qvoro_if_info_t, eth.id) == 36);
static_assert(offsetof(qvoro_if_info_t, file.name) == 8);
static_assert(offsetof(qvoro_dev_desc_t, if_type) == 8 && offsetof(qvoro_dev_desc_t, if_info) == 16);
static_assert(offsetof(qvoro_dev_desc_t, ops) == 56 && sizeof(qvoro_dev_desc_t) == 72);
static_assert(offsetof(qvoro_dev_t, if_info) == 16 && offsetof(qvoro_dev_t, product) == 56);
static_assert(offsetof(qvoro_dev_t, hwid) == 152 && offsetof(qvoro_dev_t, version) == 160);
static_assert(offsetof(qvoro_dev_t, prefix) == 168 && offsetof(qvoro_dev_t, valid) == 184);
static_assert(offsetof(qvoro_dev_t, api_busy) == 186 && sizeof(qvoro_dev_t) == 192);
static_assert(sizeof(qvoro_param_item_t) == 24 && offsetof(qvoro_param_item_t, value) == 5);
static_assert(sizeof(qvoro_frame_info_t) == 32 && offsetof(qvoro_frame_info_t, temp_cb) == 20);
static_assert(sizeof(qvoro_lens_param_t) == 80);

// Frees what an open or a close leaves of the handle (its transport record
// must already be closed). At the end of the handle's use (`final`) its file
// name and, when the library owns it, the handle itself go too; a handle
// being re-opened keeps both.
void release_handle(qvoro_dev_t *dev, bool final) {
    if (dev->ll) {
        qv::dev::of(dev)->opened = 0;
        delete qv::dev::of(dev);
        dev->ll = nullptr;
    }
    delete api_mutex(dev);
    dev->api_lock = nullptr;
    if (!final)
        return;
    if (dev->if_type == QVORO_DEV_IF_FILE) {
        free(dev->if_info.file.name);
        dev->if_info.file.name = nullptr;
    }
    if (dev->lib_owned)
        free(dev);
}

// Close of an open handle; see qvoro_dev_close.
void close_handle(qvoro_dev_t *dev, bool final) {
    qv::dev::Device *ll = qv::dev::of(dev);
    if (dev->api_lock) {
        // From here on no new call is counted in.
        std::lock_guard<std::mutex> g(*api_mutex(dev));
        ll->opened = 0;
    }
    // Stops a capture and wakes every call waiting for frames.
    if (ll->stream)
        qv::cap::close_capture(dev);
    // Calls in progress still use the transport: let them end first.
    for (int i = 0; dev->api_lock; ++i) {
        {
            std::lock_guard<std::mutex> g(*api_mutex(dev));
            if (dev->api_busy == 0)
                break;
        }
        if (i == kCloseWaitSteps) {
            QV_LOGN("qvoro_dev_close", QV_LOG_WRN, "[%s]  api wait timeout\n");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    qv::ll::dev_close(ll);
    if (ll->drv) {
        if (ll->drv->ops && ll->drv->ops->uninit)
            ll->drv->ops->uninit(ll->drv);
        qv::dev::drv_free_copy(ll->drv);
        ll->drv = nullptr;
    }
    qv::stream::destroy(ll->stream);
    ll->stream = nullptr;
    free(ll->cap_cfg.save_file_name);
    memset(&ll->cap_cfg, 0, sizeof ll->cap_cfg);
    release_handle(dev, final);
}

// The failed-open path after the transport was opened.
qvoro_dev_t *fail_open(qvoro_dev_t *dev) {
    qv::ll::dev_close(dev->ll);
    qv::stream::destroy(qv::dev::of(dev)->stream);
    qv::dev::of(dev)->stream = nullptr;
    if (qv::dev::of(dev)->drv) {
        qv::dev::drv_free_copy(qv::dev::of(dev)->drv);
        qv::dev::of(dev)->drv = nullptr;
    }
    release_handle(dev, true);
    return nullptr;
}

} // namespace

namespace qv {

bool dev_is_open(const qvoro_dev_t *dev) { return dev && dev->ll && qv::dev::of(dev)->opened; }

void log_null_device(const char *fn) {
    QV_LOGE(fn, QVORO_FAIL_DEVICE, "[%s]  Device handler Is NULL!\r\n");
}

ApiCall::ApiCall(qvoro_dev_t *dev) {
    if (!dev || !dev->ll || !dev->api_lock)
        return;
    std::lock_guard<std::mutex> g(*api_mutex(dev));
    if (!qv::dev::of(dev)->opened)
        return;
    ++dev->api_busy;
    dev_ = dev;
}

ApiCall::~ApiCall() {
    if (!dev_)
        return;
    std::lock_guard<std::mutex> g(*api_mutex(dev_));
    --dev_->api_busy;
}

} // namespace qv

namespace qv::dev {

static qvoro_dev_t *bind_driver(qvoro_dev_t *dev, DriverFind find);

int32_t list(qvoro_dev_t *list, int32_t max) {
    if (!list || max <= 0) {
        QV_LOGE("qvoro_dev_list", QVORO_FAIL_ARG, "[%s]   wrong params: dev_list=%p, dev_list_num=%d \n",
               static_cast<void *>(list), max);
        return 0;
    }
    memset(list, 0, sizeof *list * static_cast<size_t>(max));
    auto desc = qv::mem::array<qvoro_dev_desc_t>(static_cast<size_t>(max), "qvoro_dev_list");
    memset(desc.get(), 0, sizeof(qvoro_dev_desc_t) * static_cast<size_t>(max));
    int32_t n = qv::ll::dev_list(desc.get(), max);
    for (int32_t i = 0; i < n; ++i) {
        list[i].if_type = desc[i].if_type;
        list[i].if_info = desc[i].if_info;
        list[i].valid = desc[i].valid;
    }
    return n;
}

qvoro_dev_t *open(qvoro_dev_t *dev, DriverFind find) {
    if (!dev) {
        dev = &g_default_dev;
        if (dev->ll) {
            QV_LOGE("qvoro_dev_open", QVORO_FAIL_DEVICE, "[%s] default device may not close properly!");
            return nullptr;
        }
        memset(dev, 0, sizeof *dev);
        dev->if_type = QVORO_DEV_IF_ANY;
    }
    if (dev->ll) {
        if (qv::dev::of(dev)->opened)
            QV_LOGN("qvoro_dev_open", QV_LOG_WRN, "[%s] device not close correctly. close it..\n");
        close_handle(dev, false);
    }
    auto lock = qv::mem::make<std::mutex>("qvoro_dev_open");
    qv::dev::Device *ll = qv::mem::make<qv::dev::Device>("qvoro_dev_open").release();
    dev->ll = ll;
    ll->desc.if_type = dev->if_type;
    ll->desc.if_info = dev->if_info;
    ll->desc.valid = dev->valid;
    dev->api_lock = lock.release();
    dev->api_busy = 0;
    QV_LOGN("qvoro_dev_open", QV_LOG_DBG, "[%s] open qvoro device @ %p\n", static_cast<void *>(dev));

    if (!qv::ll::dev_open(ll)) {
        QV_LOGE("qvoro_dev_open", QVORO_FAIL_DEVICE, "[%s] open device failed!\n");
        release_handle(dev, true);
        return nullptr;
    }
    dev->if_type = ll->desc.if_type;
    dev->if_info = ll->desc.if_info;
    dev->prefix = qv::path_prefix();
    dev->valid = ll->desc.valid;
    ll->opened = 1;
    // Out of memory from here on undoes the open before it reaches the caller.
    try {
        return bind_driver(dev, find);
    } catch (...) {
        fail_open(dev);
        throw;
    }
}

// The rest of an open, after the transport accepted the device: identity,
// driver, stream parser, driver init and calibration.
static qvoro_dev_t *bind_driver(qvoro_dev_t *dev, DriverFind find) {
    qv::dev::Device *ll = qv::dev::of(dev);
    qvoro_param_item_t ident[qv::kIdentCount] = {};
    for (int i = 0; i < qv::kIdentCount; ++i)
        ident[i].id = qv::kIdentIds[i];
    if (!qv::dev::param_get(dev, ident, qv::kIdentCount)) {
        QV_LOGN("qvoro_dev_open", QV_LOG_WRN, "[%s]  cannot get info of device\n");
        return fail_open(dev);
    }
    ll->dev_id = qv::ident_fill(dev, ident);

    const qvoro_drv_t *row = find(dev);
    if (!row) {
        QV_LOGE("qvoro_dev_open", QVORO_FAIL_DEVICE, "[%s] cannot find driver for device: product=%s\n", dev->product);
        return fail_open(dev);
    }

    ll->cap_cfg.frame_buffer = kDefaultFrameBuffer;
    qv_stream_cfg_t scfg{kDefaultFrameBuffer};
    ll->stream = qv::stream::create(&scfg);
    if (!ll->stream) {
        QV_LOGE("qvoro_dev_open", QVORO_FAIL_NOMEM, "[%s] qv_stream_create failed\n");
        return fail_open(dev);
    }
    ll->capturing = 0;
    ll->stop = 1;

    // Each device drives its own copy of the row, so cameras of one model
    // never share driver state.
    ll->drv = qv::dev::drv_bind_copy(row);
    if (!ll->drv->ops->init || !ll->drv->ops->init(ll->drv, dev)) {
        QV_LOGE("qvoro_dev_open", QVORO_FAIL_DEVICE, "[%s] Driver init failed\n");
        return fail_open(dev);
    }
    if (ll->drv->ops->calib_save) {
        // Calibration that cannot be loaded, for want of memory as for any
        // other reason, leaves the device open with uncalibrated distance.
        int32_t loaded;
        try {
            loaded = ll->drv->ops->calib_save(ll->drv, kCalibUnused, kCalibUnused, kCalibAtOpen);
        } catch (const std::bad_alloc &) {
            loaded = -1;
        }
        if (loaded < 0)
            QV_LOGE("qvoro_dev_open", QVORO_FAIL_DATA, "[%s] Load calibration data failed\n");
    }
    return dev;
}

qvoro_dev_t *open_by_uri(const char *uri, DriverFind find) {
    auto *h = static_cast<qvoro_dev_t *>(qv::mem::try_calloc(1, sizeof(qvoro_dev_t)));
    if (!h)
        qv::mem::out_of_memory("qvoro_dev_open_by_uri");
    h->valid = 1;
    h->lib_owned = 1;
    bool parsed;
    try {
        parsed = qv::uri_parse(uri, h);
    } catch (...) {
        free(h);
        throw;
    }
    if (!parsed) {
        free(h);
        return nullptr;
    }
    QV_LOGN("qvoro_dev_open_by_uri", QV_LOG_DBG, "[%s] open URI = %s\n", uri);
    return open(h, find);
}

qvoro_dev_t *open_by_fd(int32_t) {
    QV_LOGN("qvoro_dev_open_by_fd", QV_LOG_ERR,
            "[%s] qvoro_dev_open_by_fd currently only support in android!\n");
    return nullptr;
}

char *get_uri(qvoro_dev_t *dev, char *buf, int32_t len) {
    if (!dev || !dev->valid) {
        QV_LOGE("qvoro_dev_get_uri", QVORO_FAIL_DEVICE, "[%s] get uri failed : device not inited\n");
        return nullptr;
    }
    if (!buf || len <= 0)
        return nullptr;
    if (!qv::uri_format(dev, buf, static_cast<size_t>(len))) {
        QV_LOGE("qvoro_dev_get_uri", QVORO_FAIL_ARG, "[%s] unknown device type: %u\n", dev->if_type);
        return nullptr;
    }
    return buf;
}

bool reset(qvoro_dev_t *dev, uint8_t target) {
    if (target > kMaxResetTarget) {
        QV_LOGE("qvoro_dev_reset", QVORO_FAIL_ARG, "[%s] wrong reset target: %d\n", int(target));
        return false;
    }
    return qv::ll::dev_reset(dev->ll, target);
}

void close(qvoro_dev_t *dev) {
    if (!dev || !dev->ll)
        return;
    close_handle(dev, true);
}

char *param_file_path(qvoro_dev_t *dev, char *buf, int32_t len) {
    if (!dev || !dev->ll) {
        qv::log_null_device("qvoro_get_param_absolute_name");
        return nullptr;
    }
    if (!buf || len <= 0)
        return nullptr;
    return qv::param_file_name(buf, static_cast<size_t>(len), dev->prefix, qv::dev::of(dev)->dev_id);
}

char *param_file_path_whole(qvoro_dev_t *dev, char *buf, int32_t len, const char *log_name) {
    if (!dev || !dev->ll || !buf || len <= 0)
        return param_file_path(dev, buf, len);
    if (!qv::param_file_name_fits(size_t(len), dev->prefix, qv::dev::of(dev)->dev_id)) {
        buf[0] = '\0';
        QV_LOGE(log_name, QVORO_FAIL_ARG, "[%s] param name too long for %d bytes under prefix %s\n",
                int(len), dev->prefix);
        return nullptr;
    }
    return param_file_path(dev, buf, len);
}

} // namespace qv::dev
