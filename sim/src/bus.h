// The emulated bus: the cameras, the lock that guards them and every libusb
// object, and the condition variable on which event handlers sleep.
#pragma once

#include "camera.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvsim {

struct Bus {
    std::mutex mu;
    std::condition_variable cv; // anything an event handler may wait for
    std::vector<std::unique_ptr<Camera>> cams;
    uint32_t epoch = 0;         // changes when the bus is rebuilt
    uint8_t next_address = 2;   // address 1 is the root hub
    int usb_log_level = -1;
    int32_t failing_event_calls = 0; // event-handling calls still to fail

    // Builds the bus from QVORO_SIM_OPTIONS the first time (lock held). A
    // bad variable leaves one default camera and a message on stderr.
    void ensure();
    // Replaces the cameras (lock held).
    bool build(const std::vector<CamConfig> &cfgs, std::string *err);
    // Runs scheduled camera events.
    void tick(Clock::time_point now);
    Clock::time_point next_event() const;
    Camera *camera(int i) { return i >= 0 && i < static_cast<int>(cams.size()) ? cams[static_cast<size_t>(i)].get() : nullptr; }
};

Bus &bus();

// Parses the launcher's options (without the program) into camera settings.
bool parse_options(const std::vector<std::string> &args, std::vector<CamConfig> *out, std::string *err);
// Splits an option string: on line feeds when it has any, else on blanks.
std::vector<std::string> split_options(const std::string &s);
extern const char *const kOptionsHelp;

} // namespace qvsim
