// qvoro fw upgrade, qvoro data write and qvoro data read: images written
// into the camera's flash areas and areas read back, with a progress bar on
// a terminal and one line that says what the camera did.
#include "tool.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tool {

namespace {

const char *phase_name(int32_t phase) {
    switch (phase) {
    case QVORO_XFER_PHASE_ERASE: return "erasing";
    case QVORO_XFER_PHASE_WRITE: return "writing";
    case QVORO_XFER_PHASE_READ: return "reading";
    default: return "waiting for the camera";
    }
}

// The bar, redrawn in place; only on a terminal.
void show_progress(qvoro_dev_t *, uint32_t done, uint32_t total, int32_t phase, void *user) {
    constexpr int kWidth = 30;
    // A total of zero counts as complete, which avoids dividing by it.
    const double part = total ? double(done) / total : 1.0;
    // Rounded to the nearest cell: a quarter of 30 is 7.5 and fills 8.
    const int fill = int(part * kWidth + 0.5);
    // Redrawn when the figure shown changes, not for every chunk.
    int &last = *static_cast<int *>(user);
    // The phase goes into the thousands and the progress in per mille below it: phase value 2 at
    // 512 of 2048 bytes gives 2250. Chunks that leave this number unchanged return early, which
    // limits terminal output to steps of a tenth of a percent.
    const int shown = phase * 1000 + int(part * 1000);
    if (shown == last)
        return;
    last = shown;
    // The precision cuts fill characters from the string of 30 marks and the padded empty string
    // supplies the rest, so the bar keeps its width. The string must be at least kWidth long.
    printf("\r  %-22s [%.*s%*s] %3d%%  ", phase_name(phase), fill,
           "##############################", kWidth - fill, "", int(part * 100 + 0.5));
    // In this phase the figures are milliseconds, not bytes. The elapsed part is rounded up, so
    // 1200 of 7000 shows as 2/7 s.
    if (phase == QVORO_XFER_PHASE_FINISH)
        printf("%u/%u s, do not unplug ", (done + 999) / 1000, total / 1000);
    else
        printf("%u/%u bytes ", done, total);
    fflush(stdout);
}

// Ties the progress line to a scope: constructed before a transfer and destroyed right after it,
// also when an exception passes. The library is given the address of last_, so the object must not
// move and has to outlive the transfer; copying is disabled for that reason.
class Bar {
public:
    // The terminal test is made once and kept, so the destructor clears a line only where drawing
    // was switched on.
    explicit Bar(qvoro_dev_t *dev) : dev_(dev), on_(isatty(STDOUT_FILENO) == 1) {
        if (on_)
            qvoro_xfer_set_progress_cb(dev_, show_progress, &last_);
    }
    ~Bar() {
        if (on_) {
            printf("\r\033[K");
            fflush(stdout);
        }
    }
    Bar(const Bar &) = delete;
    Bar &operator=(const Bar &) = delete;

private:
    qvoro_dev_t *dev_;
    bool on_;
    // Lies below the figures show_progress computes for phases from zero up, so the first call
    // draws.
    int last_ = -1;
};

// What can be told about an image before the camera sees it.
uintmax_t image_size(const std::string &file) {
    // Checked before a session or camera is opened, so a wrong path or size is a usage error. The
    // error_code form allows a message that names the file.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec)
        throw Failure(kExitUsage, "cannot read the image " + file + ": " + ec.message());
    if (size == 0 || size > QVORO_XFER_IMAGE_MAX)
        throw Failure(kExitUsage, "the image " + file + " has " + std::to_string(size) +
                                      " bytes; 1 to " + std::to_string(QVORO_XFER_IMAGE_MAX) +
                                      " are accepted");
    return size;
}

} // namespace

int run_transfer_write(const Common &common, const TransferOptions &opt, bool firmware) {
    const uintmax_t size = image_size(opt.file);
    const uint8_t type = static_cast<uint8_t>(opt.type);
    const uint16_t version = static_cast<uint16_t>(opt.version);
    Session session(common);
    Camera cam(opt.uri, session);
    int32_t r;
    {
        // The inner block ends the bar before the result is reported, so its line is erased before
        // the outcome is printed.
        Bar bar(cam.dev());
        r = firmware ? qvoro_firmware_upgrade(cam.dev(), type, version, opt.file.c_str())
                     : qvoro_data_download(cam.dev(), opt.file.c_str(), type, version, 0);
    }
    const std::string what = "type " + std::to_string(opt.type) + " image " + opt.file + " (" +
                             std::to_string(size) + " bytes, version " +
                             std::to_string(opt.version) + ")";
    // Both library calls are read alike: 1 means stored, 0 that the camera refused, and other
    // values that the image did not get that far.
    if (r == 1) {
        // For the erase type the message names the area and not the image, although a file is
        // still required and its size checked above.
        if (type == QVORO_XFER_TYPE_ERASE)
            printf("accepted: the camera erased area %u\n", unsigned(type));
        else
            printf("accepted: the camera stored the %s\n", what.c_str());
        return kExitOk;
    }
    if (r == 0)
        throw Failure(kExitDevice, "refused: the camera did not accept the " + what +
                                       session.details());
    throw Failure(kExitDevice, "not sent: the " + what +
                                   " did not reach the camera (a stored version not older, or "
                                   "a failed command)" +
                                   session.details());
}

int run_transfer_read(const Common &common, const TransferOptions &opt) {
    Session session(common);
    Camera cam(opt.uri, session);
    int32_t r;
    {
        Bar bar(cam.dev());
        r = qvoro_data_upload(cam.dev(), static_cast<uint8_t>(opt.type), opt.file.c_str());
    }
    // Failures are not told apart here, so the message lists the possible causes.
    if (r != 1)
        throw Failure(kExitDevice, "not read: area " + std::to_string(opt.type) +
                                       " is blank, or the camera or the file failed" +
                                       session.details());
    std::error_code ec;
    // The size is for the report alone. If it cannot be read, 0 is printed and the command still
    // succeeds, as the transfer itself did.
    const uintmax_t size = std::filesystem::file_size(opt.file, ec);
    printf("read %ju bytes of area %u into %s\n", ec ? uintmax_t(0) : size, opt.type,
           opt.file.c_str());
    return kExitOk;
}

} // namespace tool
