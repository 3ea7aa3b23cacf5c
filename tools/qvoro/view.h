// qvoro view: a live viewer in the browser. A small web server (civetweb)
// hands the page its files and, over one WebSocket per page, binary frames
// (16-bit distance, 8-bit infrared), the rays of the point cloud and the
// colour map; the page sends controls back. Public API of libqvoro only.
#pragma once

#include "tool.h"

#include <atomic>
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace tool {

struct ViewOptions {
    std::string uri;
    int port = 8080;                // 0: any free port
    std::string bind = "127.0.0.1"; // another address is reachable by others
    std::string assets;             // page files; empty: installed beside the tool
    std::string record_dir = ".";   // where recordings started from the page go
    // For hosts that run the viewer in-process (tests): told the URL once
    // the server listens; the viewer returns soon after `stop` turns true.
    std::function<void(const std::string &url)> on_ready;
    const std::atomic<bool> *stop = nullptr;
};

CLI::App *add_view_command(CLI::App &app, ViewOptions &opt);
int run_view(const Common &common, const ViewOptions &opt);

} // namespace tool
