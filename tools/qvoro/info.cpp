// qvoro list and qvoro info: what is attached and what one camera is.
#include "tool.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace tool {

namespace {

std::string versions(const qvoro_dev_version_t &v) {
    return "hw " + std::to_string(v.hw) + ", sw " + std::to_string(v.sw) + ", boot " +
           std::to_string(v.bt);
}

// Formats seconds since 1970: 86400 gives "1970-01-02 00:00:00 UTC". If the conversion fails, the
// plain number is returned.
std::string utc(uint32_t seconds) {
    const time_t t = seconds;
    struct tm tm {};
    char buf[32];
    if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm))
        return std::to_string(seconds);
    return buf;
}

// What the camera says about the calibration data it holds.
std::string camera_calibration(const Camera &cam) {
    const qvoro_param_item_t p = cam.param_get(QVORO_PARAM_INFO_CALIB);
    // The last field read below ends at byte 14 + 4 = 18, so a shorter answer is treated as no
    // calibration. A failed read throws from param_get instead.
    if (p.len < 18 || p.value[0] == 0)
        return "none on the camera";
    return "on the camera, made " + utc(le_value(p.value + 6, 4)) + ", " +
           std::to_string(le_value(p.value + 14, 4)) + " bytes" +
           (p.value[1] == 1 ? " (zipped)" : "");
}

// The host's copy that decoding uses.
std::string local_calibration(const Camera &cam) {
    const std::string path = cam.calib_file();
    qvoro_param_t param{};
    // An empty path is tested first, so the library is not asked to open it.
    if (path.empty() || !qvoro_param_open_file(&param, path.c_str()))
        return path + ": missing or not valid";
    // The time is copied out before the close, since param is not to be read afterwards.
    const uint32_t ts = le_value(param.header + 1, 4);
    qvoro_param_close(&param);
    return path + ": verified, made " + utc(ts);
}

} // namespace

int run_list(const Common &common) {
    Session session(common);
    const auto cams = list_cameras();
    if (cams.empty())
        throw Failure(kExitDevice, "no camera found");
    printf("%-20s %-16s %-26s %-26s %s\n", "URI", "PRODUCT", "SERIAL", "VERSIONS", "MODEL");
    for (const qvoro_dev_t &listed : cams) {
        // The identity is read from the camera itself, so each is opened.
        try {
            // The camera lives only inside this pass, so it is closed again before the next one is
            // opened.
            Camera cam(listed, session);
            const qvoro_dev_t *d = cam.dev();
            printf("%-20s %-16s %-26s %-26s %s (%s)\n", cam.uri().c_str(), d->product, d->serial,
                   versions(d->version).c_str(), cam.model().c_str(), cam.driver().c_str());
        } catch (const Failure &) {
            char uri[300];
            // A local copy, because listed is const and the URI call takes a non-const handle.
            qvoro_dev_t h = listed;
            printf("%-20s (cannot be opened: in use, or not answering%s)\n",
                   qvoro_dev_get_uri(&h, uri, sizeof uri) ? uri : "?", session.details().c_str());
        }
    }
    return kExitOk;
}

int run_info(const Common &common, const std::string &uri) {
    Session session(common);
    Camera cam(uri, session);
    const qvoro_dev_t *d = cam.dev();
    // The camera's parameters are read before the first line is printed, so a failed read ends in
    // an error and not in half a report.
    const uint32_t freq = cam.param_u32(QVORO_PARAM_MOD_FREQ);
    const uint32_t fps = cam.param_u32(QVORO_PARAM_FRAME_RATE);
    const uint32_t intg = cam.param_u32(QVORO_PARAM_INTG_TIME);
    const uint32_t intg2 = cam.param_u32(QVORO_PARAM_HDR_INTG_TIME);
    const std::string camera_calib = camera_calibration(cam);

    printf("camera         %s\n", cam.uri().c_str());
    printf("product        %s (vendor %s)\n", d->product, d->vendor);
    printf("serial         %s\n", d->serial);
    printf("versions       %s\n", versions(d->version).c_str());
    printf("hardware id    0x%016" PRIx64 "\n", d->hwid);
    printf("device id      %u\n", cam.device_id());
    printf("driver         %s (model %s)\n", cam.driver().c_str(), cam.model().c_str());
    // The unambiguous range is half the speed of light, here in mm/s, divided by the modulation
    // frequency: 60000000 Hz gives about 2498 mm. The test for zero avoids the division.
    if (freq > 0)
        printf("modulation     %u Hz (unambiguous range %.0f mm)\n", freq, 1.4989622e11 / freq);
    else
        printf("modulation     unknown\n");
    printf("frame rate     %u frames/s\n", fps);
    // A second integration time of 0 is taken to mean that there is no second exposure.
    if (intg2 > 0)
        printf("integration    %u, second exposure %u (HDR)\n", intg, intg2);
    else
        printf("integration    %u, no second exposure\n", intg);
    printf("calibration    %s\n", camera_calib.c_str());
    // Reads the host's file, not the camera; a missing file is reported as text, so the command
    // still succeeds.
    printf("               %s\n", local_calibration(cam).c_str());
    return kExitOk;
}

} // namespace tool
