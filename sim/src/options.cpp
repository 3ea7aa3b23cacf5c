// Option strings of the launcher and of QVORO_SIM_OPTIONS, and building the
// bus from them.
#include "bus.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvsim {

// Turns option text into the cameras of the bus: split_options() cuts a string into arguments,
// parse_options() makes one CamConfig per camera from them, and Bus::build() sets up the cameras.
// Parsing and building both work on local lists and hand them over only when everything succeeded;
// otherwise err holds the reason. Bus::ensure() takes the same path from the environment on a tick
// while epoch is still 0, so a bus built earlier by other means is left alone. After that, tick()
// and next_event() simply go through the cameras.
const char *const kOptionsHelp =
    "Camera options (a comma list gives one value per camera; the last value\n"
    "repeats for the remaining cameras):\n"
    "  --cameras N                 cameras on the bus (default: 1, or the longest list)\n"
    "  --model T0|E1|E2|E3|E4|S1   model code in the product string (default E2)\n"
    "  --serial HEX24              serial number, 24 hex digits\n"
    "  --fps N                     frame rate at power-up (default 30)\n"
    "  --pace on|off               keep the frame rate, or send frames as fast\n"
    "                              as the host reads them (default on)\n"
    "  --scene default|flat:MM|ramp:NEAR:FAR\n"
    "                              what the camera looks at (distances in mm;\n"
    "                              the room through the family's lens)\n"
    "  --noise SIGMA               sample noise, in samples (default 2)\n"
    "  --fpn MM                    fixed-pattern phase offsets up to +-MM (default 10)\n"
    "  --drift on|off              boards warm up, temperatures drift (default on)\n"
    "  --format N                  frame format: EPC 1, 2, 4, 10; IMX 2, 10 (default 2)\n"
    "  --segment BYTES             payload bytes per segment (0: whole frames)\n"
    "  --frames-per-segment K      whole frames per segment (default 1)\n"
    "  --checksum on|off           payload checksums in the segment headers\n"
    "  --speed high|full           USB speed the camera reports (default high)\n"
    "  --calib off|FREQ[+FREQ...][:ts=N][:zip][:damaged][:noinfo]\n"
    "                              factory calibration of an EPC or IMX camera: DRNU\n"
    "                              planes per frequency (Hz), time stamp, zipped\n"
    "                              pack (IMX: up to 3 frequencies; default off)\n"
    "  --fault CAM:KIND[=N][:TEXT] a fault of camera CAM (repeatable); KIND is\n"
    "                              stall=N, silent, corrupt-header=N,\n"
    "                              corrupt-payload=N, drop-segment=N, busy=N,\n"
    "                              wrong-last=N, fail=N:TEXT, unplug=N (after N\n"
    "                              frames), no-reenum, hold-bulk, power-loss=N\n"
    "                              (after N image packets)\n"
    "  --flash TYPE=FILE[:vVERSION] flash area TYPE (0 to 255) of every camera\n"
    "                              holds FILE as version VERSION (default 1);\n"
    "                              repeatable\n";

namespace {

// Kinds must not be negative, because parse_fault() uses -1 for a name it did not find.
struct FaultName {
    const char *name;
    int kind;
};
const FaultName kFaults[] = {
    {"stall", QVSIM_FAULT_STALL},
    {"silent", QVSIM_FAULT_SILENT},
    {"corrupt-header", QVSIM_FAULT_CORRUPT_HEADER},
    {"corrupt-payload", QVSIM_FAULT_CORRUPT_PAYLOAD},
    {"drop-segment", QVSIM_FAULT_DROP_SEGMENT},
    {"busy", QVSIM_FAULT_BUSY},
    {"wrong-last", QVSIM_FAULT_WRONG_LAST},
    {"fail", QVSIM_FAULT_FAIL},
    {"unplug", QVSIM_FAULT_UNPLUG},
    {"no-reenum", QVSIM_FAULT_NO_REENUM},
    {"hold-bulk", QVSIM_FAULT_HOLD_BULK},
    {"power-loss", QVSIM_FAULT_POWER_LOSS},
};

// Empty pieces are kept, so "30,,60" gives three values with an empty one in the middle. The
// result has at least one element, even for an empty string; per_camera() relies on that when it
// picks the last value.
std::vector<std::string> split_list(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t c = s.find(',', start);
        // When no comma is left, c is npos and the length is far too large; substr() then stops at
        // the end of the string.
        out.push_back(s.substr(start, c - start));
        if (c == std::string::npos)
            return out;
        start = c + 1;
    }
}

// Accepts the string only when strtol() consumes all of it and the number lies within lo and hi,
// both included. On failure *v keeps its value, so callers can set a default beforehand.
bool to_long(const std::string &s, long lo, long hi, long *v, int base = 10) {
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol() reports overflow through errno but does not reset it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long r = strtol(s.c_str(), &end, base);
    if (errno || *end || r < lo || r > hi)
        return false;
    *v = r;
    return true;
}

bool to_double(const std::string &s, double lo, double hi, double *v) {
    if (s.empty())
        return false;
    char *end = nullptr;
    double r = strtod(s.c_str(), &end);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused. Overflow gives infinity, which fails against the finite limits the callers pass.
    if (*end || !(r >= lo && r <= hi))
        return false;
    *v = r;
    return true;
}

// The words are case-sensitive: "ON" is refused.
bool to_bool(const std::string &s, bool *v) {
    if (s == "on" || s == "1" || s == "yes")
        *v = true;
    else if (s == "off" || s == "0" || s == "no")
        *v = false;
    else
        return false;
    return true;
}

// Applies `set` to each camera with its value from a comma list.
template <typename F>
bool per_camera(const std::string &opt, const std::string &list, std::vector<CamConfig> &cams,
                std::string *err, F set) {
    std::vector<std::string> vals = split_list(list);
    for (size_t i = 0; i < cams.size(); ++i) {
        // With three cameras, "30,60" gives 30, 60 and 60. Values beyond the last camera are
        // ignored and not even checked.
        const std::string &v = vals[std::min(i, vals.size() - 1)];
        // A refused value may already have been written to this camera, and earlier cameras keep
        // theirs. That has no effect because parse_options() then drops the whole list.
        if (!set(cams[i], v)) {
            *err = "bad value '" + v + "' for " + opt;
            return false;
        }
    }
    return true;
}

// Cuts the argument from the left: "1:fail=3:bus error" gives camera 1, kind "fail", count 3 and
// text "bus error". err is filled first and cleared at the end, so each early return already
// carries its message.
bool parse_fault(const std::string &arg, size_t ncams, CamConfig::Fault *f, size_t *cam,
                 std::string *err) {
    *err = "bad fault '" + arg + "' (CAM:KIND[=N][:TEXT])";
    size_t c1 = arg.find(':');
    long ci;
    // Without cameras the upper limit is -1, so any fault is refused.
    if (c1 == std::string::npos || !to_long(arg.substr(0, c1), 0, static_cast<long>(ncams) - 1, &ci))
        return false;
    std::string rest = arg.substr(c1 + 1), text;
    size_t c2 = rest.find(':');
    // The text is split off before '=' is looked for, so it may itself contain '=' and further
    // colons.
    if (c2 != std::string::npos) {
        text = rest.substr(c2 + 1);
        rest = rest.substr(0, c2);
    }
    std::string name = rest, count;
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
        name = rest.substr(0, eq);
        count = rest.substr(eq + 1);
    }
    f->kind = -1;
    for (const FaultName &fn : kFaults)
        if (name == fn.name)
            f->kind = fn.kind;
    // A missing count, or nothing after '=', means 1; unplug is the exception below and gets 0.
    long n = 1;
    if (f->kind < 0 || (!count.empty() && !to_long(count, 0, 0x7FFFFFFF, &n)))
        return false;
    if (f->kind == QVSIM_FAULT_UNPLUG && count.empty())
        n = 0;
    f->n = static_cast<int32_t>(n);
    f->text = text;
    *cam = static_cast<size_t>(ci);
    err->clear();
    return true;
}

// TYPE=FILE[:vVERSION]: the file's bytes for flash area TYPE.
bool parse_flash(const std::string &arg, CamConfig::FlashImage *img, std::string *err) {
    *err = "bad flash image '" + arg + "' (TYPE=FILE[:vVERSION])";
    const size_t eq = arg.find('=');
    long type, version = 1;
    // Base 0 lets the type be written as 0x10 as well as 16; a leading 0 makes it octal, so 010 is
    // area 8.
    if (eq == std::string::npos || !to_long(arg.substr(0, eq), 0, 255, &type, 0))
        return false;
    std::string file = arg.substr(eq + 1);
    // The last ":v" starts the version: "1=fw.bin:v12" reads fw.bin as version 12. A path that
    // contains ":v" itself therefore needs an explicit version after it.
    const size_t v = file.rfind(":v");
    if (v != std::string::npos) {
        if (!to_long(file.substr(v + 2), 0, 65535, &version))
            return false;
        file.resize(v);
    }
    FILE *f = file.empty() ? nullptr : fopen(file.c_str(), "rb");
    if (!f) {
        *err = "cannot read flash image " + file;
        return false;
    }
    img->data.clear();
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        img->data.insert(img->data.end(), buf, buf + n);
    // Must be asked before fclose(), after which the stream can no longer be used. fread() returns
    // 0 both at the end of the file and on an error, and only this tells them apart.
    const bool read_ok = !ferror(f);
    fclose(f);
    if (!read_ok || img->data.size() > Flash::kAreaMax) {
        *err = "flash image " + file + " unreadable or larger than an area (6291456 bytes)";
        return false;
    }
    img->type = static_cast<uint8_t>(type);
    img->version = static_cast<uint16_t>(version);
    err->clear();
    return true;
}

} // namespace

// Blanks separate arguments unless the string contains a line feed; then only line ends do, so
// values may contain spaces. In that form "--fps 30" on one line stays a single argument and is
// not understood: write "--fps=30", or put the value on the next line. Empty pieces are dropped.
std::vector<std::string> split_options(const std::string &s) {
    std::vector<std::string> out;
    const bool lines = s.find('\n') != std::string::npos;
    std::string cur;
    for (char ch : s) {
        // isspace() is undefined for negative values, which a plain char may hold for bytes above
        // 127.
        bool sep = lines ? (ch == '\n' || ch == '\r') : std::isspace(static_cast<unsigned char>(ch));
        if (sep) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Goes over the options twice after pairing them: the first pass settles the number of cameras,
// the second applies the values in the order given, so a later option overrides an earlier one
// while faults and flash images add up. *out changes only on success.
bool parse_options(const std::vector<std::string> &args, std::vector<CamConfig> *out, std::string *err) {
    // Options take one value each; the number of cameras is known first.
    std::vector<std::pair<std::string, std::string>> opts;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.rfind("--", 0) != 0) {
            *err = "unexpected argument '" + a + "'";
            return false;
        }
        std::string name = a, val;
        size_t eq = a.find('=');
        // Only the first '=' splits, so "--flash=1=fw.bin" gives the value "1=fw.bin".
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            val = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even if it starts with "--".
            val = args[++i];
        } else {
            *err = "option " + a + " needs a value";
            return false;
        }
        opts.emplace_back(name, val);
    }
    size_t n = 1;
    bool counted = false;
    for (auto &[name, val] : opts) {
        if (name == "--cameras") {
            long v;
            if (!to_long(val, 0, 16, &v)) {
                *err = "bad value '" + val + "' for --cameras (0 to 16)";
                return false;
            }
            // An explicit count replaces what earlier lists suggested and stops later ones from
            // raising it. 0 is allowed and gives an empty bus.
            n = static_cast<size_t>(v);
            counted = true;
        } else if (!counted && name != "--fault" && name != "--flash") {
            // Without a count the longest list decides: "--fps 30,60,30" makes three cameras.
            // Fault and flash values are not comma lists, so a comma in their text or file name
            // must not add cameras.
            n = std::max(n, split_list(val).size());
        }
    }
    std::vector<CamConfig> cams(n);
    for (auto &[name, val] : opts) {
        bool ok = true;
        if (name == "--cameras") {
            continue;
        } else if (name == "--model") {
            ok = per_camera(name, val, cams, err, [](CamConfig &c, const std::string &v) {
                Family f;
                c.model = v;
                return model_family(v, &f);
            });
        } else if (name == "--serial") {
            ok = per_camera(name, val, cams, err, [](CamConfig &c, const std::string &v) {
                if (v.size() != 24)
                    return false;
                for (int w = 0; w < 3; ++w) {
                    long x;
                    // Each group of eight digits becomes one word, the leftmost in serial[0].
                    if (!to_long(v.substr(8 * static_cast<size_t>(w), 8), 0, 0xFFFFFFFFL, &x, 16))
                        return false;
                    c.serial[w] = static_cast<uint32_t>(x);
                }
                return true;
            });
        } else if (name == "--fps") {
            ok = per_camera(name, val, cams, err, [](CamConfig &c, const std::string &v) {
                long x;
                // The comma expression stores the value and yields true, and && keeps it from
                // running when the number was refused.
                return to_long(v, 1, 120, &x) && ((c.fps = static_cast<uint32_t>(x)), true);
            });
        } else if (name == "--pace" || name == "--drift" || name == "--checksum") {
            ok = per_camera(name, val, cams, err, [&name](CamConfig &c, const std::string &v) {
                return to_bool(v, name == "--pace" ? &c.pace : name == "--drift" ? &c.drift : &c.checksum);
            });
        } else if (name == "--scene") {
            ok = per_camera(name, val, cams, err, [](CamConfig &c, const std::string &v) {
                std::string e;
                c.scene = v;
                return Scene::check(v, &e);
            });
        } else if (name == "--noise" || name == "--fpn") {
            ok = per_camera(name, val, cams, err, [&name](CamConfig &c, const std::string &v) {
                return to_double(v, 0, 1000, name == "--noise" ? &c.noise : &c.fpn_mm);
            });
        } else if (name == "--format") {
            ok = per_camera(name, val, cams, err, [](CamConfig &c, const std::string &v) {
                long x;
                return to_long(v, 0, 0x1FFF, &x) && ((c.format = static_cast<uint16_t>(x)), true);
            });
        } else if (name == "--segment" || name == "--frames-per-segment") {
            ok = per_camera(name, val, cams, err, [&name](CamConfig &c, const std::string &v) {
                long x;
                if (!to_long(v, 0, 0x2FFFFF, &x))
                    return false;
                (name == "--segment" ? c.seg_len : c.frames_per_seg) = static_cast<uint32_t>(x);
                return true;
            });
        } else if (name == "--speed") {
            ok = per_camera(name, val, cams, err, [](CamConfig &c, const std::string &v) {
                // 0 marks an unknown word and makes the next line refuse it.
                c.speed = v == "high" ? 3 : v == "full" ? 2 : 0;
                return c.speed != 0;
            });
        } else if (name == "--calib") {
            ok = per_camera(name, val, cams, err, [](CamConfig &c, const std::string &v) {
                CalibSetting s;
                std::string why;
                c.calib = v;
                return parse_calib_setting(v, &s, &why);
            });
        } else if (name == "--flash") {
            CamConfig::FlashImage img;
            ok = parse_flash(val, &img, err);
            // Each camera gets its own copy of the image, so writing to one camera's flash cannot
            // change another's.
            for (CamConfig &c : cams)
                if (ok)
                    c.flash.push_back(img);
        } else if (name == "--fault") {
            CamConfig::Fault f;
            size_t cam;
            ok = parse_fault(val, cams.size(), &f, &cam, err);
            if (ok)
                cams[cam].faults.push_back(f);
        } else {
            *err = "unknown option " + name;
            return false;
        }
        if (!ok)
            return false;
    }
    *out = std::move(cams);
    return true;
}

// The object is made on the first call, and the language guarantees this happens once even when
// threads race for it.
Bus &bus() {
    static Bus *b = new Bus; // outlives every static destructor that may still call libusb
    return *b;
}

// Replaces all cameras at once. They are set up in a separate list first, so when one of them
// fails the bus keeps its old cameras, addresses and epoch.
bool Bus::build(const std::vector<CamConfig> &cfgs, std::string *err) {
    auto now = Clock::now();
    std::vector<std::unique_ptr<Camera>> fresh;
    // Addresses count up from 2 in list order, so camera 0 gets 2 and camera 1 gets 3. The next
    // unused one goes to next_address below.
    uint8_t addr = 2;
    for (size_t i = 0; i < cfgs.size(); ++i) {
        auto c = std::make_unique<Camera>();
        if (!c->setup(static_cast<int>(i), cfgs[i], now, err)) {
            *err = "camera " + std::to_string(i) + ": " + *err;
            return false;
        }
        c->address = addr++;
        fresh.push_back(std::move(c));
    }
    cams = std::move(fresh);
    next_address = addr;
    // Being nonzero, it also tells ensure() that the bus is built, even with no cameras in it. The
    // waiters are woken because the cameras they knew are gone.
    ++epoch;
    cv.notify_all();
    return true;
}

void Bus::ensure() {
    if (epoch != 0)
        return;
    std::vector<CamConfig> cfgs;
    std::string err;
    const char *env = getenv("QVORO_SIM_OPTIONS");
    // An unset variable counts as an empty string, which parses to one default camera without a
    // message. build() runs only when parsing succeeded, so err holds the reason from whichever
    // step failed.
    if (!parse_options(split_options(env ? env : ""), &cfgs, &err) || !build(cfgs, &err)) {
        fprintf(stderr, "qvoro emulator: QVORO_SIM_OPTIONS: %s; using one default camera\n", err.c_str());
        build(std::vector<CamConfig>(1), &err);
    }
}

// All cameras share one address counter, passed by pointer so that a change made by one is seen by
// the next.
void Bus::tick(Clock::time_point now) {
    ensure();
    for (auto &c : cams)
        c->tick(now, &next_address);
}

Clock::time_point Bus::next_event() const {
    // With no cameras the result stays at the largest time point, meaning that nothing is due.
    auto t = Clock::time_point::max();
    for (auto &c : cams)
        t = std::min(t, c->next_event());
    return t;
}

} // namespace qvsim
