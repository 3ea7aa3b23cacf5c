// The library session and camera handles of the tool.
#include "tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tool {

namespace {

constexpr int kMaxCameras = 16;

// Falls back to "?" when the library gives no URI, so error messages can be built from the result
// without another check.
std::string uri_of(qvoro_dev_t *dev) {
    char buf[300];
    return qvoro_dev_get_uri(dev, buf, sizeof buf) ? buf : "?";
}

} // namespace

Session::Session(const Common &common) : details_(" (details in " + common.log_file + ")") {
    qvoro_init(common.log_file.c_str());
    // The file keeps the library's detail; the console only what was asked
    // for, so the tool's own output stays readable.
    const uint32_t file_level = common.log_level < QV_LOG_DBG ? common.log_level : QV_LOG_DBG;
    // file_level is the numerically smaller of the requested level and QV_LOG_DBG, so a requested
    // number above QV_LOG_DBG does not raise it.
    qvoro_log_cfg(common.log_level, file_level, common.log_level);
}

// Must run after the session's cameras are closed. Callers get that order by declaring the Session
// before the Camera, since locals are destroyed in reverse.
Session::~Session() { qvoro_uninit(); }

std::vector<qvoro_dev_t> list_cameras() {
    std::vector<qvoro_dev_t> list(kMaxCameras);
    const int32_t n = qvoro_dev_list(list.data(), kMaxCameras);
    // Shrinks the vector to the entries the library filled in. Zero or a negative result gives an
    // empty list, which callers test for.
    list.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return list;
}

Camera::Camera(const std::string &uri, const Session &session) : details_(session.details()) {
    if (uri.empty()) {
        const auto cams = list_cameras();
        if (cams.empty())
            throw Failure(kExitDevice, "no camera found");
        // The record is copied to the heap and owned by this object, because the local list is
        // gone once the constructor returns while dev_ stays in use.
        listed_ = std::make_unique<qvoro_dev_t>(cams[0]);
        dev_ = qvoro_dev_open(listed_.get());
        if (!dev_)
            throw Failure(kExitDevice,
                          "cannot open the camera at " + uri_of(listed_.get()) + details_);
        return;
    }
    dev_ = qvoro_dev_open_by_uri(uri.c_str());
    if (!dev_)
        throw Failure(kExitDevice, "cannot open '" + uri +
                                       "': not a camera URI (usb://BUS:PORT[:ADDR], "
                                       "file://PATH) or no camera there" +
                                       details_);
}

Camera::Camera(const qvoro_dev_t &listed, const Session &session)
    : listed_(std::make_unique<qvoro_dev_t>(listed)), details_(session.details()) {
    dev_ = qvoro_dev_open(listed_.get());
    if (!dev_)
        throw Failure(kExitDevice, "cannot open the camera at " + uri_of(listed_.get()) + details_);
}

Camera::~Camera() {
    // The destructor body runs before the members are destroyed, so a record held in listed_ is
    // still alive while its handle is closed.
    if (dev_)
        qvoro_dev_close(dev_); // also frees a handle opened by URI
}

std::string Camera::uri() const { return uri_of(dev_); }

// Takes the text between the first two dashes of the product name: "A-S1-B" gives "S1". With fewer
// than two dashes the result is empty.
std::string Camera::model() const {
    const char *a = strchr(dev_->product, '-');
    const char *b = a ? strchr(a + 1, '-') : nullptr;
    return b ? std::string(a + 1, b) : std::string();
}

std::string Camera::driver() const {
    const qvoro_drv_t *row = qvoro_drv_find(dev_);
    return row && row->name ? row->name : "none";
}

std::string Camera::calib_file() const {
    char buf[512];
    return qvoro_get_param_absolute_name(dev_, buf, sizeof buf) ? buf : "";
}

uint32_t Camera::device_id() const {
    // The cache file is named after the device id: "...qvoro_param_<id>.bin".
    const std::string name = calib_file();
    // rfind takes the last match, so the same text in a directory name is passed over. The prefix
    // is 12 characters long and strtoul stops at the dot: "qvoro_param_1234.bin" gives 1234. 0
    // means that no id was found.
    const size_t at = name.rfind("qvoro_param_");
    return at == std::string::npos
               ? 0
               : static_cast<uint32_t>(strtoul(name.c_str() + at + 12, nullptr, 10));
}

qvoro_param_item_t Camera::param_get(uint32_t id) const {
    qvoro_param_item_t item{};
    item.id = id;
    if (!qvoro_param_batch_get(dev_, &item, 1))
        throw Failure(kExitDevice, "cannot read parameter " + std::to_string(id) + details_);
    return item;
}

uint32_t Camera::param_u32(uint32_t id) const {
    const qvoro_param_item_t item = param_get(id);
    // A parameter shorter than four bytes is read at its own length, and of a longer one only the
    // first four bytes count.
    return le_value(item.value, item.len < 4 ? item.len : 4);
}

void Camera::param_set(const qvoro_param_item_t &item) const {
    if (!qvoro_param_batch_set(dev_, &item, 1))
        throw Failure(kExitDevice, "the camera refused parameter " + std::to_string(item.id) +
                                       details_);
}

// Puts the lowest byte first whatever the host's byte order: the bytes 0x10 0x27 give 0x2710,
// which is 10000. Bytes past the fourth are ignored, and a length of 0 gives 0.
uint32_t le_value(const uint8_t *bytes, unsigned len) {
    uint32_t v = 0;
    for (unsigned i = 0; i < len && i < 4; ++i)
        v |= uint32_t{bytes[i]} << (8 * i);
    return v;
}

void Camera::set_frame_rate(uint32_t fps) const {
    qvoro_param_item_t item{QVORO_PARAM_FRAME_RATE, 4, {}};
    memcpy(item.value, &fps, 4);
    param_set(item);
}

} // namespace tool
