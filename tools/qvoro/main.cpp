// qvoro: list, inspect and capture from qvoro depth cameras, and reach
// their parameters and registers. Built on the public API of libqvoro
// only; it doubles as the fullest example of using the SDK.
//
// Exit codes: 0 success, 1 usage error, 2 the camera (or the output)
// failed; a failure prints one line on the standard error stream.
#include "tool.h"
#include "view.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>

namespace {

using namespace tool;

// Maps the names accepted by --log-level to the library's constants. The table is used twice: the
// option's check takes its keys as the permitted words, and main looks the chosen word up after
// parsing. A new level therefore needs an entry here and a mention in the option's help text.
const std::map<std::string, uint32_t> kLevels = {
    {"trc", QV_LOG_TRC}, {"dbg", QV_LOG_DBG}, {"inf", QV_LOG_INF},
    {"wrn", QV_LOG_WRN}, {"err", QV_LOG_ERR}, {"off", QV_LOG_OFF},
};

// "qvoro capture" for the deepest subcommand reached, for help hints.
std::string command_path(const CLI::App &app) {
    // Follows the chain of subcommands that the parser actually entered, taking the first at each
    // depth, and stops where nothing deeper was parsed. After a mistake in "qvoro reg read 300 0"
    // the result is "qvoro reg read"; if no command was recognised it is just "qvoro".
    std::string path = app.get_name();
    for (const CLI::App *sub = &app; !sub->get_subcommands().empty();) {
        sub = sub->get_subcommands().front();
        path += " " + sub->get_name();
    }
    return path;
}

// Hands the code back so that main can report and return in one statement. The message is passed
// as an argument and not as the format, so a percent sign in a file name or option value prints
// unchanged.
int fail(int code, const std::string &message) {
    fprintf(stderr, "qvoro: %s\n", message.c_str());
    return code;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Lists, inspects and captures from qvoro time-of-flight depth cameras "
                 "(libqvoro " QVORO_VERSION_STRING ").",
                 "qvoro"};
    app.set_version_flag("--version", QVORO_VERSION_STRING);
    // Exactly one command per run. The dispatch at the end of main relies on this: it tests the
    // commands in turn and returns from the first that was parsed.
    app.require_subcommand(1);
    // Lets a command hand options it does not know up to its parent, so "qvoro list --log-level
    // dbg" works as well as "qvoro --log-level dbg list". Subcommands copy this setting when they
    // are created, so it has to come before the first add_subcommand.
    app.fallthrough();

    Common common;
    std::string level = "off";
    // The check also rewrites the word to the spelling of the matching key: "DBG" is stored in
    // level as "dbg". The later lookup in kLevels is case-sensitive and depends on that.
    app.add_option("--log-level", level,
                   "Library messages shown on the console: trc, dbg, inf, wrn, err or off "
                   "(the log file gets dbg and up)")
        ->transform(CLI::IsMember(kLevels, CLI::ignore_case))
        ->type_name("LEVEL")
        ->capture_default_str();
    app.add_option("--log-file", common.log_file, "The library's log file (appended to)")
        ->type_name("PATH")
        ->capture_default_str();

    CLI::App *list = app.add_subcommand("list", "Every attached camera: URI, product, serial, "
                                                "versions and model");

    // Shared by info, param and reg, which is possible because one command runs per invocation. It
    // stays empty when no URI is given, and Camera takes an empty URI as the first camera found.
    std::string uri;
    CLI::App *info = app.add_subcommand(
        "info", "Identity, hardware and device ids, driver, modulation frequency, frame rate, "
                "integration times and calibration state of a camera");
    info->add_option("uri", uri, "Camera URI (usb://BUS:PORT[:ADDR] or file://PATH); "
                                 "default: the first camera found")
        ->type_name("URI");

    CaptureOptions cap;
    CLI::App *capture = app.add_subcommand(
        "capture", "Captures frames into depth, colour and infrared pictures and point clouds");
    capture->footer(
        "Per frame NNNN (0000, 0001, ...) in DIR:\n"
        "  depth_NNNN.png        distance, 16-bit gray, millimetres (0: no measurement;\n"
        "                        above 60000: pixel filtered out or saturated)\n"
        "  depth_color_NNNN.png  distance through the library colour map, 8-bit RGB\n"
        "  ir_NNNN.png           gray (amplitude) image, 8-bit, mean at mid gray\n"
        "  cloud_NNNN.ply        point cloud, binary little-endian PLY: x y z in metres\n"
        "                        (x right, y down, z forward) coloured like the depth\n"
        "                        picture; measured pixels only\n"
        "On a terminal a progress line shows frames, rate, dropped and discarded frames;\n"
        "a summary follows at the end.");
    capture->add_option("uri", cap.uri, "Camera URI; default: the first camera found")
        ->type_name("URI");
    // Bound straight to the field of cap, like the options after it, so run_capture receives a
    // filled structure. The range check runs during parsing, which makes 0 or a negative count a
    // usage error before a camera is opened.
    capture->add_option("-n,--frames", cap.frames, "Frames to capture")
        ->required()
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    capture->add_option("-o,--out", cap.out_dir, "Folder for the files (created if missing)")
        ->type_name("DIR")
        ->required();
    // The range leaves out 0, so a value of 0 in cap.fps can only mean that the option was absent
    // and the camera keeps its rate.
    capture->add_option("--fps", cap.fps, "Frame rate to set first (frames/s)")
        ->type_name("F")
        ->check(CLI::Range(1, 120));
    // Each occurrence takes one word and the occurrences are collected in order, so "--filter
    // undistort --filter hdr=100,800" gives two entries. Without the limit of one, a vector option
    // would go on to swallow the words after it. No delimiter is set, so the comma in hdr=100,800
    // stays inside its entry.
    capture->add_option("--filter", cap.filters,
                        "Driver filter to switch on first, NAME[=ARG], or NAME=off; repeatable. "
                        "Names: undistort, pixel-calib, spatial=LEVEL, min-amp=AMPLITUDE, "
                        "auto-intg=PER_MILLE, dcs-check=VALUE, temp-monitor=VALUE, hdr=T1,T2, "
                        "offset=MM, sport-mode=MODE, sys-calib, raw-div=DIVISOR. "
                        "Undistortion is on wherever the driver has it; undistort=off keeps "
                        "the lens's raw geometry")
        ->type_name("NAME[=ARG]")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    capture->add_option("--range", cap.range,
                        "Colour-map range in mm; default: spread over the first frame's "
                        "distances")
        ->type_name("NEAR:FAR");
    capture->add_option("--lens", cap.lens,
                        "Lens in pixels for the point clouds; default: the driver's lens "
                        "parameters (of the undistorted image when undistorting)")
        ->type_name("CX,CY,FX,FY");

    RecordOptions rec;
    CLI::App *record = app.add_subcommand(
        "record", "Records a capture into a file that replays like a camera (file://FILE)");
    record->add_option("uri", rec.uri, "Camera URI; default: the first camera found")
        ->type_name("URI");
    record->add_option("-n,--frames", rec.frames, "Frames to record")
        ->required()
        ->type_name("N")
        ->check(CLI::Range(1, 10000000));
    record->add_option("-o,--out", rec.out, "Recording file (replaced if it exists)")
        ->type_name("FILE.oni")
        ->required();
    record->add_option("--fps", rec.fps, "Frame rate to set first (frames/s)")
        ->type_name("F")
        ->check(CLI::Range(1, 120));
    // The three switches are stored as given. Their default, when none is set, is worked out in
    // run_record, so all three being false is a valid state here.
    record->add_flag("--raw", rec.raw, "Record the raw frames (what replay needs)");
    record->add_flag("--depth", rec.depth, "Record distance images (16-bit, mm)");
    record->add_flag("--ir", rec.ir, "Record gray images");
    record->footer("Without --raw, --depth or --ir all three are recorded.");

    std::string play_file;
    CLI::App *play = app.add_subcommand(
        "play", "Lists what a recording holds: streams, frame counts, duration; "
                "\"qvoro capture file://FILE ...\" replays it into pictures");
    play->add_option("file", play_file, "Recording file")->type_name("FILE.oni")->required();

    ViewOptions view_opt;
    // The view command declares its own options and fills view_opt. The structure lives in main
    // because the parser writes into it later, during app.parse.
    CLI::App *view = add_view_command(app, view_opt);

    CLI::App *param = app.add_subcommand("param", "Reads or writes a camera parameter");
    param->require_subcommand(1);
    uint32_t param_id = 0;
    // Kept as text because the largest permitted value depends on the byte length, which may come
    // from --len or from the parameter id. run_param converts and checks it once both are known.
    std::string param_value;
    // Zero stands for "no --len given". The option accepts 1, 2 or 4, so a user cannot enter the
    // marker by hand.
    int param_len = 0;
    CLI::App *param_get = param->add_subcommand("get", "Reads parameter ID");
    param_get->add_option("id", param_id, "Parameter id (decimal or 0x hex)")
        ->type_name("ID")
        ->required();
    CLI::App *param_set = param->add_subcommand(
        "set", "Writes parameter ID, then reads it back (e.g. 12 15: 15 frames/s)");
    param_set->add_option("id", param_id, "Parameter id (decimal or 0x hex)")
        ->type_name("ID")
        ->required();
    param_set->add_option("value", param_value, "Unsigned value, decimal or 0x hex")
        ->type_name("VALUE")
        ->required();
    param_set->add_option("--len", param_len,
                          "Value bytes (default: the parameter's width, 4 for unknown ids)")
        ->type_name("BYTES")
        ->check(CLI::IsMember({1, 2, 4}));
    // Here the URI is an option and not a positional as in info, since the positional places are
    // taken by the id and the value.
    for (CLI::App *sub : {param_get, param_set})
        sub->add_option("-u,--uri", uri, "Camera URI; default: the first camera found")
            ->type_name("URI");

    CLI::App *reg = app.add_subcommand("reg", "Reads or writes 32-bit sensor registers");
    reg->require_subcommand(1);
    uint32_t target = 0, base = 0, count = 1;
    std::vector<uint32_t> values;
    CLI::App *reg_read = reg->add_subcommand("read", "Reads COUNT registers from BASE");
    CLI::App *reg_write = reg->add_subcommand("write", "Writes VALUES to the registers from BASE");
    // Both commands write to the same target and base variables. Positionals are filled in the
    // order they are declared, so these two must be added before count and values below.
    for (CLI::App *sub : {reg_read, reg_write}) {
        // The limit of 255 matters beyond the help text: run_reg narrows the target to 8 bits, and
        // a larger number would silently address another block.
        sub->add_option("target", target, "Register target (block), 0 to 255")
            ->type_name("TARGET")
            ->required()
            ->check(CLI::Range(0, 255));
        sub->add_option("base", base, "First register (decimal or 0x hex)")
            ->type_name("BASE")
            ->required();
        sub->add_option("-u,--uri", uri, "Camera URI; default: the first camera found")
            ->type_name("URI");
    }
    // When left out, count keeps its initial 1. It serves reading alone; a write takes its length
    // from the number of values.
    reg_read->add_option("count", count, "Registers to read (default 1)")
        ->type_name("COUNT")
        ->check(CLI::Range(1, 4096));
    // The vector takes the remaining words, so "reg write 1 0x10 5 6" gives target 1, base 0x10
    // and the values 5 and 6.
    reg_write->add_option("values", values, "Register values (decimal or 0x hex)")
        ->type_name("VALUES")
        ->required();

    // One structure serves the three transfer commands. Its file field is the image to send for fw
    // upgrade and data write, but the output file for data read.
    TransferOptions xfer;
    CLI::App *fw = app.add_subcommand("fw", "Writes a firmware image into the camera");
    fw->require_subcommand(1);
    CLI::App *fw_upgrade = fw->add_subcommand(
        "upgrade", "Writes FILE as firmware of type T, version V; types 0 and 1 restart the "
                   "camera, 2 and 3 wait 7 s for it");
    CLI::App *data = app.add_subcommand("data", "Writes or reads a data area of the camera's flash");
    data->require_subcommand(1);
    CLI::App *data_write = data->add_subcommand(
        "write", "Writes FILE into the area of type T as version V (type 255 only erases)");
    CLI::App *data_read = data->add_subcommand("read", "Reads the area of type T into a file");
    for (CLI::App *sub : {fw_upgrade, data_write}) {
        sub->add_option("file", xfer.file, "Image file (1 byte to 6 MiB)")
            ->type_name("FILE")
            ->required();
        // A command's own options are matched before those of its parent, so after "fw upgrade" or
        // "data write" this --version takes the image version and does not print the program's.
        // The upper limit is what fits the 16-bit version passed to the library.
        sub->add_option("--version", xfer.version,
                        "Version of the image; must be above the stored one unless the area "
                        "is blank or T is 3")
            ->type_name("V")
            ->required()
            ->check(CLI::Range(0, 65535));
    }
    data_read->add_option("-o,--out", xfer.file, "File to write (replaced)")
        ->type_name("FILE")
        ->required();
    for (CLI::App *sub : {fw_upgrade, data_write, data_read}) {
        // The limit keeps the narrowing to an 8-bit type in transfer.cpp free of loss.
        sub->add_option("--type", xfer.type, "Data type, 0 to 255")
            ->type_name("T")
            ->required()
            ->check(CLI::Range(0, 255));
        sub->add_option("-u,--uri", xfer.uri, "Camera URI; default: the first camera found")
            ->type_name("URI");
    }

    // Set last: subcommands created before it keep their own footers.
    app.footer("Exit codes: 0 success, 1 usage error, 2 the camera (or the output) failed.\n"
               "Examples:\n"
               "  qvoro list\n"
               "  qvoro capture --frames 30 --out frames\n"
               "  qvoro-sim --model E2 -- qvoro capture -n 30 -o frames   (emulated camera)\n"
               "Help on a command: qvoro COMMAND --help");

    try {
        // Help and version requests arrive as exceptions too, and their classes derive from
        // ParseError. Their handlers must stay ahead of the general one, or "qvoro --help" would
        // end as a usage error; app.exit prints the requested text and gives 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // A word that names no command leaves the command missing.
        const auto rest = app.remaining();
        // "qvoro lst" leaves no parsed command and "lst" as the first unused word, so the message
        // names that word in place of the parser's complaint about a missing command.
        if (app.get_subcommands().empty() && !rest.empty())
            return fail(kExitUsage, "unknown command '" + rest.front() + "' (see qvoro --help)");
        return fail(kExitUsage, std::string(e.what()) + " (see " + command_path(app) + " --help)");
    }
    // This lookup stands outside both try blocks. It does not throw because level holds either the
    // default "off" or a key put there by the option's check.
    common.log_level = kLevels.at(level);

    // A command converts to true when it was parsed. The sessions and cameras opened inside the
    // run functions are closed by unwinding before a handler below prints its line.
    try {
        if (*list)
            return run_list(common);
        if (*info)
            return run_info(common, uri);
        if (*capture)
            return run_capture(common, cap);
        if (*record)
            return run_record(common, rec);
        if (*play)
            return run_play(common, play_file);
        if (*view)
            return run_view(common, view_opt);
        // param requires one of get and set, so a false param_set means get; reg and data are told
        // apart in the same way.
        if (*param)
            return run_param(common, uri, bool(*param_set), param_id, param_value, param_len);
        if (*reg)
            return run_reg(common, uri, bool(*reg_write), target, base, values, count);
        if (*fw)
            return run_transfer_write(common, xfer, true);
        if (*data)
            return *data_read ? run_transfer_read(common, xfer)
                              : run_transfer_write(common, xfer, false);
    } catch (const Failure &f) {
        // Failure carries its own exit code and derives from std::runtime_error, so it must be
        // caught before std::exception, which would turn its usage errors into code 2.
        return fail(f.code, f.what());
    } catch (const std::exception &e) {
        return fail(kExitDevice, e.what());
    }
    // Reached when no branch above matched, for instance if a command were added to the parser but
    // not to this dispatch.
    return fail(kExitUsage, "no command given (see qvoro --help)");
}
