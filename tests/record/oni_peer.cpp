// The independent reader and writer of recordings (OpenNI2), in a process
// of its own so that the tests never load it: its recorder crashes now and
// then, and a crash must not take the test with it.
//
//   oni_peer play FILE depth|ir OUT   every frame of the sensor, in order,
//                                     to OUT; prints "W H FORMAT FRAMES"
//   oni_peer record IN OUT            re-records IN's depth (lossless, so
//                                     16zT) to OUT; prints the frames read
#include <OpenNI.h>

#include <cstdio>
#include <cstring>

namespace {

using namespace openni;

int fail(const char *what) {
    std::fprintf(stderr, "oni_peer: %s: %s\n", what, OpenNI::getExtendedError());
    return 1;
}

int play(const char *file, SensorType type, const char *out_path) {
    Device dev;
    if (dev.open(file) != STATUS_OK)
        return fail("open");
    PlaybackControl *pc = dev.getPlaybackControl();
    pc->setSpeed(-1); // frames come as they are read
    pc->setRepeatEnabled(false);
    VideoStream s;
    if (s.create(dev, type) != STATUS_OK)
        return fail("create stream");
    const VideoMode mode = s.getVideoMode();
    const int n = pc->getNumberOfFrames(s);
    if (s.start() != STATUS_OK)
        return fail("start");
    std::FILE *out = std::fopen(out_path, "wb");
    if (!out)
        return fail("output");
    VideoFrameRef f;
    int got = 0;
    while (got < n && s.readFrame(&f) == STATUS_OK) {
        std::fwrite(f.getData(), 1, size_t(f.getDataSize()), out);
        ++got;
    }
    std::fclose(out);
    std::printf("%d %d %d %d\n", mode.getResolutionX(), mode.getResolutionY(),
                int(mode.getPixelFormat()), got);
    s.stop();
    s.destroy();
    dev.close();
    return 0;
}

int record(const char *in, const char *out) {
    Device dev;
    if (dev.open(in) != STATUS_OK)
        return fail("open");
    PlaybackControl *pc = dev.getPlaybackControl();
    pc->setSpeed(-1);
    pc->setRepeatEnabled(false);
    VideoStream s;
    if (s.create(dev, SENSOR_DEPTH) != STATUS_OK)
        return fail("create stream");
    Recorder rec;
    if (rec.create(out) != STATUS_OK || rec.attach(s, false) != STATUS_OK)
        return fail("recorder");
    const int n = pc->getNumberOfFrames(s);
    // The recorder first, so that it sees the first frame.
    if (rec.start() != STATUS_OK || s.start() != STATUS_OK)
        return fail("start");
    VideoFrameRef f;
    int got = 0;
    while (got < n && s.readFrame(&f) == STATUS_OK)
        ++got;
    rec.stop();
    rec.destroy();
    s.stop();
    s.destroy();
    dev.close();
    std::printf("%d\n", got);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (OpenNI::initialize() != STATUS_OK)
        return fail("initialize");
    int rc = 2;
    if (argc == 5 && std::strcmp(argv[1], "play") == 0)
        rc = play(argv[2], std::strcmp(argv[3], "ir") == 0 ? SENSOR_IR : SENSOR_DEPTH, argv[4]);
    else if (argc == 4 && std::strcmp(argv[1], "record") == 0)
        rc = record(argv[2], argv[3]);
    else
        std::fprintf(stderr, "usage: oni_peer play FILE depth|ir OUT | record IN OUT\n");
    OpenNI::shutdown();
    return rc;
}
