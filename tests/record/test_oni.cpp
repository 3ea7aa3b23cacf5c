// Recordings: the writer's exact layout, writer-to-reader round trips (the
// capture's layout, 16zT nodes, the largest frame), recordings cut short or
// padded, old-format files, hostile files, and a writer whose disk fills up.
#include "base/bytes.h"
#include "record/oni_profile.h"
#include "record/oni_reader.h"
#include "record/oni_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qv::oni;
using qv::bytes::get_le32;
using qv::bytes::get_le64;
using qv::bytes::put_le32;
using qv::bytes::put_le64;
using qvtest::read_file;

namespace {

// The stream is closed at the end of the statement, so a reader opened next sees all bytes.
// Truncation lets test loops reuse one name for files of different lengths.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The pointer refers into the string and lasts only as long as it does. Passing a temporary works
// when the value is fetched within the same expression.
const uint8_t *u8(const std::string &s, size_t at = 0) {
    return reinterpret_cast<const uint8_t *>(s.data()) + at;
}

// The records of a new-format file, walked by their sizes.
struct Rec {
    // Offsets from the start of the file; end is one past the payload and so equals the next
    // record's pos.
    size_t pos, end;
    uint32_t type, node;
};
// The size at offset 12 covers the record header and its fields, the one at 16 the payload, and
// their sum leads to the next record. The walk trusts both sizes, so it is used on files the
// writer has closed, not on damaged ones.
std::vector<Rec> records(const std::string &f) {
    std::vector<Rec> v;
    for (size_t p = file_header_size; p + record_header_size <= f.size();) {
        const size_t end = p + get_le32(u8(f, p + 12)) + get_le32(u8(f, p + 16));
        v.push_back({p, end, get_le32(u8(f, p + 4)), get_le32(u8(f, p + 8))});
        p = end;
    }
    return v;
}

// The bytes depend only on position and seed, so a frame can be rebuilt for comparison. Without
// the i >> 8 term the pattern would repeat every 256 bytes and hide blocks that were moved.
std::vector<uint8_t> frame_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i)
        f[i] = static_cast<uint8_t>((i * 31 + seed * 7) ^ (i >> 8));
    return f;
}

// Every property the reader delivers, with the node it belongs to.
struct Prop {
    std::string node, name;
    PropKind kind;
    std::string value; // raw bytes; integers and reals as 8 native bytes
};
// Property callback for Reader::open; user must point to a vector of Prop. The node is not an
// argument, so it is taken from the reader's current node, and the value is copied into the entry.
void collect(Reader &r, PropKind kind, const char *name, const void *value, size_t size,
             void *user) {
    RNode *n = r.cur_node();
    static_cast<std::vector<Prop> *>(user)->push_back(
        {n ? n->name : "?", name, kind, std::string(static_cast<const char *>(value), size)});
}
// Returns the first match, so a property recorded several times yields its earliest value. The
// pointer lasts until the vector grows.
const Prop *find(const std::vector<Prop> &props, const std::string &node, const std::string &name) {
    for (const Prop &p : props)
        if (p.node == node && p.name == name)
            return &p;
    return nullptr;
}
// A missing property or one that is not 8 bytes long gives 0, so the comparison fails instead of
// dereferencing null.
int64_t as_int(const Prop *p) {
    int64_t v = 0;
    if (p && p->value.size() == 8)
        std::memcpy(&v, p->value.data(), 8);
    return v;
}

// Reads every frame of a node: {bytes, timestamp ms, frame number}.
struct Frame {
    std::vector<uint8_t> data;
    uint64_t ms;
    uint32_t no;
};
// Starts from the reader's current position. It stops at the first result of 0 or less, so a frame
// recorded without payload ends it just as the end of the file does, and a plain frame larger than
// cap arrives cut.
std::vector<Frame> read_all(Reader &r, RNode *n, size_t cap = 1 << 20) {
    std::vector<Frame> out;
    std::vector<uint8_t> buf(cap);
    for (;;) {
        Frame f{};
        const int64_t got = r.read_node(n, buf.data(), buf.size(), &f.ms, &f.no);
        if (got <= 0)
            break;
        f.data.assign(buf.begin(), buf.begin() + got);
        out.push_back(std::move(f));
    }
    return out;
}

// The sizes agree with each other, 50 * 40 * 2 = 4000, and each field set here is nonzero, one of
// them negative, so a field lost or misplaced in the round trip changes the comparison.
qvoro_frame_info_t raw_info() {
    qvoro_frame_info_t i{};
    i.frame_size = 4000;
    i.frame_format = 4;
    i.frame_idx = 17;
    i.width = 50;
    i.height = 40;
    i.bpp = 2;
    i.temp_cb = -15;
    i.temp_ib = 250;
    i.timestamp = 1700000000;
    i.timestamp_frac = 123456;
    return i;
}

} // namespace

class Oni : public testing::Test {
protected:
    qvtest::TempDir dir;
    qvtest::LogCapture log;
    std::string path(const char *name) const { return dir.file(name); }
};

TEST_F(Oni, EmptyRecordingIsAHeaderAndAnEndRecord) {
    // The returned writer lives only for this statement, and its destruction ends the recording
    // before the file is read.
    ASSERT_TRUE(Writer::open(path("e.oni").c_str()));
    const std::string f = read_file(path("e.oni"));
    // The explicit length is needed because the text contains zero bytes. It is 24 bytes of file
    // header plus a 28-byte end record, whose field size 0x1C is 28, the header alone.
    const std::string expect("NI10\x01\x00\x01\x00\x00\x00\x00\x00"
                             "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00"
                             "NIR\x00\x0B\x00\x00\x00\x00\x00\x00\x00\x1C\x00\x00\x00"
                             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                             52);
    EXPECT_EQ(f, expect);
    // The file is well formed, but the reader refuses a recording that declares no node.
    EXPECT_FALSE(Reader::open(path("e.oni").c_str()));
    EXPECT_TRUE(log.contains("[oni_reader_open] no node declared (max node id 0)"));
    EXPECT_FALSE(Writer::open(nullptr));
    EXPECT_FALSE(Writer::open(path("no/such/dir.oni").c_str()));
    EXPECT_TRUE(log.contains("[oni_writer_open] open file failed: "));
}

// Checks what closing a node leaves behind: a removal record, a seek table, and a node-added
// record that now points to that table.
TEST_F(Oni, NodeClosedWithoutFramesIsRewrittenInPlace) {
    {
        auto w = Writer::open(path("d.oni").c_str());
        NodeDesc d;
        d.type = NODE_DEVICE;
        WNode *n = w->add_node(d);
        ASSERT_TRUE(n);
        // The header declares the node as soon as it is added.
        EXPECT_EQ(get_le32(u8(read_file(path("d.oni")), 20)), 1u);
        EXPECT_EQ(w->close_node(n), WriteStatus::ok);
        // Using a node after it is closed is ignored, not reported as a failure, and the record
        // count below shows that neither call wrote anything.
        EXPECT_EQ(w->close_node(n), WriteStatus::ignored);
        EXPECT_EQ(w->put_int(n, "late", 1), WriteStatus::ignored);
    }
    const std::string f = read_file(path("d.oni"));
    const auto r = records(f);
    ASSERT_EQ(r.size(), 5u);
    const uint32_t types[] = {REC_NODE_ADDED, REC_NODE_STATE_READY, REC_NODE_REMOVED,
                              REC_SEEK_TABLE, REC_END};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(r[i].type, types[i]) << i;
    // The last record ends exactly at the end of the file, so there are no stray bytes after it.
    EXPECT_EQ(r.back().end, f.size());
    // node-added: "Device", type 1, "NONE", 0 frames, timestamps 0 and 0, seek table.
    const size_t a = r[0].pos;
    // 28 bytes of header, 4 of name length, 7 for the name with its terminator, and 36 for type,
    // codec, frame count, two timestamps and the seek-table position: 4 + 4 + 4 + 8 + 8 + 8.
    EXPECT_EQ(get_le32(u8(f, a + 12)), 28u + 4 + 7 + 36);
    EXPECT_EQ(f.substr(a + 28, 11), std::string("\x07\x00\x00\x00" "Device\0", 11));
    EXPECT_EQ(get_le32(u8(f, a + 39)), 1u);
    EXPECT_EQ(f.substr(a + 43, 4), "NONE");
    EXPECT_EQ(get_le32(u8(f, a + 47)), 0u);
    EXPECT_EQ(get_le64(u8(f, a + 51)), 0u);
    EXPECT_EQ(get_le64(u8(f, a + 59)), 0u);
    // The table did not exist when this record was first written, so its position can only have
    // been filled in afterwards.
    EXPECT_EQ(get_le64(u8(f, a + 67)), r[3].pos);
    EXPECT_EQ(get_le64(u8(f, r[2].pos + 20)), a); // node-removed undoes the node-added record
    // The payload is 20 bytes, 0x14, even though the node has no frames; the check after it shows
    // that they are all zero.
    EXPECT_EQ(f.substr(r[3].pos + 16, 4), std::string("\x14\0\0\0", 4));
    EXPECT_EQ(f.substr(r[3].pos + 28, 20), std::string(20, '\0'));
    EXPECT_EQ(get_le32(u8(f, 20)), 1u);
}

// Records a device with its calibration file and three frame nodes, then checks nodes, properties,
// frames, timestamps and seeking through the reader.
TEST_F(Oni, CaptureLayoutRoundTrips) {
    // The file is large enough to be stored in two pieces. The i >> 10 term varies the pattern
    // between blocks, so pieces joined in the wrong order would not match.
    std::string calib(700000, '\0');
    for (size_t i = 0; i < calib.size(); ++i)
        calib[i] = static_cast<char>(i * 13 + (i >> 10));
    write_file(path("qvoro_param_7.bin"), calib);
    const qvoro_frame_info_t info = raw_info();
    std::vector<std::vector<uint8_t>> raw, depth;
    {
        auto w = Writer::open(path("c.oni").c_str());
        DeviceInfo dev;
        dev.vendor = "Vendor";
        dev.product = "Cam-X";
        dev.serial = "0123456789ABCDEF01234567";
        dev.hw_id = 0x1122334455667788ull;
        for (uint8_t i = 0; i < 8; ++i)
            dev.version[i] = static_cast<uint8_t>(i + 1);
        // Adds the Device node first, which makes it node 1. The three nodes added after it get 2,
        // 3 and 4 in order of creation, and the checks by id further down depend on that order.
        const DeviceRecording d = record_device(*w, dev, path("qvoro_param_7.bin").c_str());
        EXPECT_TRUE(d.added);
        EXPECT_EQ(d.calib, CalibStatus::saved);
        EXPECT_EQ(d.status, WriteStatus::ok);
        WNode *nd = add_frame_node(*w, FrameNode::depth, info, 25, 12000000);
        WNode *ni = add_frame_node(*w, FrameNode::ir, info, 25, 12000000);
        WNode *nr = add_frame_node(*w, FrameNode::replay, info, 25, 12000000);
        ASSERT_TRUE(nd && ni && nr);
        for (uint32_t k = 0; k < 5; ++k) {
            // Frame information goes in before frames 0, 2 and 4, so property records lie between
            // data records and the reader has to step over them.
            if (k % 2 == 0) {
                EXPECT_EQ(put_frame_info(*w, nr, info), WriteStatus::ok);
            }
            raw.push_back(frame_bytes(info.frame_size, k));
            // The seeds from 100 keep these frames different from the replay frames, which have
            // the same 4000 bytes, so data delivered for the wrong node is noticed.
            depth.push_back(frame_bytes(2 * info.width * info.height, 100 + k));
            EXPECT_EQ(w->put_data(nr, raw[k].data(), raw[k].size(), 1000000 + 40000 * k),
                      WriteStatus::ok);
            // The extra 7 microseconds disappear when a read converts to milliseconds, but they
            // must survive in the node's largest timestamp, checked below.
            EXPECT_EQ(w->put_data(nd, depth[k].data(), depth[k].size(), 1000000 + 40000 * k + 7),
                      WriteStatus::ok);
            EXPECT_EQ(w->put_data(ni, depth[k].data(), depth[k].size(), 0), WriteStatus::ok);
        }
        // Closing explicitly gives the test a status to check, which a destructor cannot return.
        EXPECT_EQ(w->close(), WriteStatus::ok);
    }

    std::vector<Prop> props;
    // The properties are checked before any frame is read, so they must have reached the callback
    // by then.
    auto r = Reader::open(path("c.oni").c_str(), collect, &props);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->max_node_id(), 4u);
    const char *names[] = {"Device", "QV_DEPTH", "QV_IR", "QV_REPLAY"};
    const int32_t node_types[] = {NODE_DEVICE, NODE_DEPTH, NODE_IR, NODE_DEPTH};
    for (uint32_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(r->node(id));
        EXPECT_EQ(r->node(id)->name, names[id - 1]);
        EXPECT_EQ(r->node(id)->type, node_types[id - 1]);
        EXPECT_TRUE(r->node(id)->has_seek_table);
    }
    // The Device node's description and calibration file.
    double ver = 0;
    ASSERT_TRUE(find(props, "Device", "QV_REP_VER"));
    // A real number arrives as 8 native bytes, so it is copied into a double and not reinterpreted
    // in place.
    std::memcpy(&ver, find(props, "Device", "QV_REP_VER")->value.data(), 8);
    EXPECT_EQ(ver, 1.0);
    // Strings are delivered with their terminator: five characters and a zero byte make 6.
    EXPECT_EQ(find(props, "Device", "QV_PRODUCT")->value, std::string("Cam-X\0", 6));
    EXPECT_EQ(as_int(find(props, "Device", "QV_DEV_ID")), 0x1122334455667788ll);
    EXPECT_EQ(find(props, "Device", "QV_DEV_VER")->value, std::string("\1\2\3\4\5\6\7\x8", 8));
    // The name recorded is the whole path that was passed in, not just the file name.
    EXPECT_EQ(find(props, "Device", "QV_FILENAME_CALIB")->value,
              path("qvoro_param_7.bin") + '\0');
    std::string chunks;
    size_t n_chunks = 0;
    // Both pieces carry the same property name, so find would return only the first. They are
    // joined in the order delivered.
    for (const Prop &p : props)
        if (p.name == "QV_FILEDATA_CALIB") {
            chunks += p.value;
            ++n_chunks;
        }
    EXPECT_EQ(n_chunks, 2u);
    EXPECT_EQ(chunks, calib);
    // Each frame node announces itself: map-generator properties in order.
    std::vector<std::string> depth_props;
    for (const Prop &p : props)
        if (p.node == "QV_DEPTH")
            depth_props.push_back(p.name);
    const std::vector<std::string> expect_depth = {
        "oniRequiredFrameSize", "xnIsGenerating", "xnDeviceMaxDepth",
        "xnSupportedMapOutputModesCount", "xnSupportedMapOutputModes", "xnMapOutputMode",
        "xnSupportedPixelFormats", "xnPixelFormat", "oniPixelFormat", "xnCropping",
        "QV_FRAME_IMGW", "QV_FRAME_IMGH", "QV_FRAME_FPS"};
    // The whole list is compared, so a missing, extra or reordered property fails. The maximum
    // depth belongs to the depth node, and the IR node must not have it.
    EXPECT_EQ(depth_props, expect_depth);
    EXPECT_EQ(as_int(find(props, "QV_DEPTH", "oniRequiredFrameSize")), 50 * 40 * 2);
    EXPECT_EQ(as_int(find(props, "QV_IR", "xnPixelFormat")), 4);
    EXPECT_FALSE(find(props, "QV_IR", "xnDeviceMaxDepth"));
    EXPECT_EQ(as_int(find(props, "QV_REPLAY", "QV_FRAME_FMT")), 4);
    EXPECT_EQ(as_int(find(props, "QV_REPLAY", "QV_FRAME_MOD_FREQ")), 12000000);
    EXPECT_EQ(as_int(find(props, "QV_REPLAY", "oniRequiredFrameSize")), 4000); // 50 x (4000/50/2) x 2
    const Prop *fi = find(props, "QV_REPLAY", "QV_FRAME_INFO");
    ASSERT_TRUE(fi && fi->value.size() == frame_info_size);
    // The stored form is decoded back into the structure before comparing, since the property has
    // its own fixed size, frame_info_size.
    const qvoro_frame_info_t back = frame_info_from_bytes(u8(fi->value));
    EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);

    // Frames of each node, byte for byte, with timestamps in ms and numbers.
    RNode *nr = r->find_node("QV_REPLAY");
    RNode *nd = r->find_node("QV_DEPTH");
    const auto rf = read_all(*r, nr);
    ASSERT_EQ(rf.size(), 5u);
    for (uint32_t k = 0; k < 5; ++k) {
        EXPECT_EQ(rf[k].data, raw[k]);
        // Timestamps are recorded in microseconds and read in milliseconds: 1040000 becomes 1040.
        EXPECT_EQ(rf[k].ms, (1000000u + 40000u * k) / 1000);
        EXPECT_EQ(rf[k].no, k + 1);
    }
    // Reading the replay node to its end also moved past the depth node's records, because the
    // nodes share one file position.
    ASSERT_TRUE(r->rewind());
    const auto df = read_all(*r, nd);
    ASSERT_EQ(df.size(), 5u);
    EXPECT_EQ(df[4].data, depth[4]);
    EXPECT_EQ(nd->frames, 5u);
    // Kept in microseconds: 1000000 + 4 * 40000 + 7 = 1160007.
    EXPECT_EQ(nd->max_timestamp, 1000000u + 160000 + 7);
    // Seeking through the tables; frame counts from them.
    EXPECT_EQ(r->frame_count(nr), 5);
    // The order 3, 0, 4 jumps both backwards and forwards. Seek counts frames from 0 while
    // recorded numbers start at 1, so index 3 delivers frame number 4.
    for (uint32_t k : {3u, 0u, 4u}) {
        ASSERT_TRUE(r->seek(nr, k));
        std::vector<uint8_t> buf(8000);
        uint32_t no = 0;
        EXPECT_EQ(r->read_node(nr, buf.data(), buf.size(), nullptr, &no), 4000);
        EXPECT_EQ(no, k + 1);
        EXPECT_TRUE(std::equal(raw[k].begin(), raw[k].end(), buf.begin()));
    }
    // Five frames have indexes 0 to 4, so 5 is the first one out of range.
    EXPECT_FALSE(r->seek(nr, 5));
}

TEST_F(Oni, PropertiesChainStringsAreCutAndOversizeValuesRefused) {
    const std::string long_name(300, 'n');
    const std::string long_value(300, 'v');
    uint64_t first = 0, second = 0;
    {
        auto w = Writer::open(path("p.oni").c_str());
        NodeDesc d;
        d.type = NODE_DEVICE;
        d.name = long_name.c_str();
        WNode *n = w->add_node(d);
        // The position before a put is where its record will start, which lets the test find both
        // records in the file later.
        first = w->position();
        EXPECT_EQ(w->put_string(n, "S", long_value.c_str()), WriteStatus::ok);
        second = w->position();
        EXPECT_EQ(w->put_string(n, "S", "x"), WriteStatus::ok);
        // The value alone is as large as the record buffer, leaving no room for the header, the
        // name and the lengths.
        std::vector<uint8_t> big(record_buffer_size);
        EXPECT_EQ(w->put_general(n, "big", big.data(), big.size()), WriteStatus::refused);
        EXPECT_TRUE(log.contains("[oni_writer_put_prop] property big too large: 3146025 bytes"));
        // The largest general value that fits still goes in.
        const size_t fit = record_buffer_size - record_header_size - (4 + 4) - 4;
        EXPECT_EQ(w->put_general(n, "fit", big.data(), fit), WriteStatus::ok);
    }
    const std::string f = read_file(path("p.oni"));
    // A repeated property points back to the record it replaces; the first has nothing to point to
    // and holds 0.
    EXPECT_EQ(get_le64(u8(f, second + 20)), first); // undo position of the repeat
    EXPECT_EQ(get_le64(u8(f, first + 20)), 0u);

    std::vector<Prop> props;
    auto r = Reader::open(path("p.oni").c_str(), collect, &props);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->node(1)->name, long_name.substr(0, 255));
    ASSERT_GE(props.size(), 3u);
    EXPECT_EQ(props[0].value, long_value.substr(0, 255) + '\0');
    // The refused value left no record, so the one that fits comes directly after the two strings.
    EXPECT_EQ(props[2].name, "fit");
}

// A frame over the limit still takes its place in the numbering, so the frames after it keep the
// numbers they were recorded with.
TEST_F(Oni, LargestFramesAndOversizeFrames) {
    const auto largest = frame_bytes(max_payload, 1);
    const auto over = frame_bytes(max_payload + 1, 2);
    const auto small = frame_bytes(10, 3);
    {
        auto w = Writer::open(path("l.oni").c_str());
        NodeDesc d;
        d.type = NODE_DEPTH;
        WNode *n = w->add_node(d);
        EXPECT_EQ(w->put_data(n, largest.data(), largest.size(), 5), WriteStatus::ok);
        // The writer reports success although it stores this frame without its bytes.
        EXPECT_EQ(w->put_data(n, over.data(), over.size(), 6), WriteStatus::ok);
        EXPECT_EQ(w->put_data(n, small.data(), small.size(), 7), WriteStatus::ok);
        // Null data is ignored and gets no number; the read after the third frame finds nothing
        // more.
        EXPECT_EQ(w->put_data(n, nullptr, 4, 8), WriteStatus::ignored);
    }
    auto r = Reader::open(path("l.oni").c_str());
    ASSERT_TRUE(r);
    RNode *n = r->node(1);
    // The buffer exceeds the largest payload, so the first result is the recorded size and not the
    // capacity.
    std::vector<uint8_t> buf(max_payload + 100);
    uint32_t no = 0;
    ASSERT_EQ(r->read_node(n, buf.data(), buf.size(), nullptr, &no), int64_t(max_payload));
    EXPECT_TRUE(std::equal(largest.begin(), largest.end(), buf.begin()));
    // A result of 0 can mean an empty frame as well as the end. Here the frame number, updated to
    // 2, tells the two apart.
    EXPECT_EQ(r->read_node(n, buf.data(), buf.size(), nullptr, &no), 0); // recorded without payload
    EXPECT_EQ(no, 2u);
    EXPECT_EQ(r->read_node(n, buf.data(), 4, nullptr, &no), 4); // cut to the capacity
    EXPECT_EQ(no, 3u);
    EXPECT_EQ(r->read_node(n, buf.data(), buf.size()), 0);
    EXPECT_EQ(r->read_node(n, nullptr, buf.size()), -1);
    EXPECT_EQ(r->read_node(nullptr, buf.data(), buf.size()), -1);
}

TEST_F(Oni, ZtNodesEncodeAndDecode) {
    std::vector<std::vector<uint16_t>> frames;
    for (int k = 0; k < 3; ++k) {
        // The largest sample is 319 * 10 + 2 + 1 = 3193, below the node's max_value of 4096. Small
        // steps along each row suit an encoding that has to come out smaller than the samples.
        std::vector<uint16_t> f(320 * 24);
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = static_cast<uint16_t>((i % 320) * 10 + k + (i / 320 % 3 == 0 ? 0 : 1));
        frames.push_back(f);
    }
    // The last sample equals max_value, and the writer refuses this frame of 6 bytes.
    const std::vector<uint16_t> bad = {1, 2, 4096};
    {
        auto w = Writer::open(path("z.oni").c_str());
        NodeDesc d;
        d.type = NODE_DEPTH;
        d.max_value = 4096;
        d.codec = Codec::zt16;
        WNode *n = w->add_node(d);
        EXPECT_EQ(w->put_data(n, frames[0].data(), 2 * frames[0].size(), 0), WriteStatus::ok);
        EXPECT_EQ(w->put_data(n, bad.data(), 6, 0), WriteStatus::refused);
        EXPECT_TRUE(log.contains("[oni_writer_put_data]  compress data failed: 6"));
        EXPECT_EQ(w->put_data(n, frames[1].data(), 2 * frames[1].size(), 0), WriteStatus::ok);
        EXPECT_EQ(w->put_data(n, frames[2].data(), 2 * frames[2].size(), 0), WriteStatus::ok);
        // The refused frame takes no number, unlike an oversize frame in a plain node, so the
        // reads below expect 1, 2 and 3 without a gap.
        EXPECT_EQ(n->frame_count(), 3u);
    }
    const std::string f = read_file(path("z.oni"));
    EXPECT_NE(f.find("16zT"), std::string::npos);
    // The samples alone would take 3 * 2 * 7680 = 46080 bytes, and the whole file with its headers
    // and tables stays below that.
    EXPECT_LT(f.size(), 3 * 2 * frames[0].size()); // stored encoded
    auto r = Reader::open(path("z.oni").c_str());
    ASSERT_TRUE(r);
    RNode *n = r->node(1);
    EXPECT_EQ(n->codec, Codec::zt16);
    std::vector<uint16_t> buf(frames[0].size());
    for (uint32_t k = 0; k < 3; ++k) {
        uint32_t no = 0;
        ASSERT_EQ(r->read_node(n, buf.data(), 2 * buf.size(), nullptr, &no),
                  int64_t(2 * buf.size()));
        EXPECT_EQ(no, k + 1);
        EXPECT_EQ(buf, frames[k]);
    }
    // A frame that does not fit the caller's buffer is not delivered.
    ASSERT_TRUE(r->rewind());
    // Two bytes short is enough to get nothing. A plain frame would be cut to the capacity, but an
    // encoded one is delivered whole or not at all.
    EXPECT_EQ(r->read_node(n, buf.data(), 2 * buf.size() - 2), 0);
    EXPECT_TRUE(log.contains("[oni_reader_read_node] oni decompress data failed: 5"));
}

// A closed recording cut at every record boundary and inside every record;
// and copies taken while the writer runs (as a crash would leave them): each
// opens once its last node is declared and reads back every whole frame.
TEST_F(Oni, CutRecordingsReadBackEveryCompleteFrame) {
    const qvoro_frame_info_t info = raw_info();
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> snapshots;
    {
        auto w = Writer::open(path("c.oni").c_str());
        record_device(*w, DeviceInfo{}, nullptr);
        WNode *n = add_frame_node(*w, FrameNode::replay, info, 30, 1);
        ASSERT_TRUE(n);
        for (uint32_t k = 0; k < 6; ++k) {
            // Puts a property record between the third and fourth frames, so the cuts further down
            // also fall inside and around one.
            if (k == 3)
                put_frame_info(*w, n, info);
            frames.push_back(frame_bytes(info.frame_size, k));
            w->put_data(n, frames.back().data(), frames.back().size(), 0);
            // Read while the writer is still open, so every copy lacks the closing records. It
            // relies on each record being in the file when the put returns.
            snapshots.push_back(read_file(path("c.oni")));
        }
    }
    for (size_t k = 0; k < snapshots.size(); ++k) {
        SCOPED_TRACE("unfinished after frame " + std::to_string(k + 1));
        write_file(path("s.oni"), snapshots[k]);
        auto r = Reader::open(path("s.oni").c_str());
        ASSERT_TRUE(r);
        RNode *n = r->find_node("QV_REPLAY");
        EXPECT_FALSE(n->has_seek_table);
        // With no seek table in the copy, the count has to come from the data records themselves.
        EXPECT_EQ(r->frame_count(n), int64_t(k + 1));
        // Moves to the last frame, so exactly one remains to be read. The rewind below is needed
        // before the frames can be counted from the start.
        ASSERT_TRUE(r->seek(n, uint32_t(k)));
        EXPECT_EQ(read_all(*r, n).size(), 1u);
        ASSERT_TRUE(r->rewind());
        const auto got = read_all(*r, n);
        ASSERT_EQ(got.size(), k + 1);
        EXPECT_EQ(got.back().data, frames[k]);
    }

    const std::string full = read_file(path("c.oni"));
    const auto recs = records(full);
    size_t declared_at = 0; // end of the replay node's node-added record
    // The device was added first and is node 1, so the replay node is node 2.
    for (const Rec &rec : recs)
        if (rec.type == REC_NODE_ADDED && rec.node == 2)
            declared_at = rec.end;
    std::vector<size_t> cuts;
    // Four cuts per record: before it, inside its magic, 2 bytes after a 28-byte header, and
    // halfway through it.
    for (const Rec &rec : recs)
        cuts.insert(cuts.end(), {rec.pos, rec.pos + 3, rec.pos + 30, (rec.pos + rec.end) / 2});
    cuts.push_back(full.size());
    for (size_t cut : cuts) {
        // The end record is only 28 bytes long, so its cut at 30 lies past the end of the file.
        if (cut > full.size())
            continue;
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_file(path("t.oni"), full.substr(0, cut));
        auto r = Reader::open(path("t.oni").c_str());
        // The file header already announces two nodes, so a file cut before the second is declared
        // cannot be opened.
        if (cut < declared_at) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r);
        size_t whole = 0;
        // A data record counts only if it ends at or before the cut. Only the replay node has data
        // records, so no check of the node is needed.
        for (const Rec &rec : recs)
            whole += rec.type == REC_NEW_DATA && rec.end <= cut;
        const auto got = read_all(*r, r->find_node("QV_REPLAY"));
        ASSERT_EQ(got.size(), whole);
        for (size_t k = 0; k < whole; ++k)
            EXPECT_EQ(got[k].data, frames[k]);
    }
}

TEST_F(Oni, EndRecordEndsTheRecordingWhateverFollows) {
    {
        auto w = Writer::open(path("e.oni").c_str());
        NodeDesc d;
        d.type = NODE_IR;
        WNode *n = w->add_node(d);
        const auto f = frame_bytes(64, 1);
        w->put_data(n, f.data(), f.size(), 0);
        w->put_data(n, f.data(), f.size(), 0);
    }
    std::string f = read_file(path("e.oni"));
    // The padding would fail the record magic check if the reader went on after the end record.
    write_file(path("e.oni"), f + std::string(8192, '\0'));
    auto r = Reader::open(path("e.oni").c_str());
    ASSERT_TRUE(r);
    RNode *n = r->node(1);
    EXPECT_EQ(read_all(*r, n).size(), 2u);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(r->read_node(n, buf.data(), buf.size()), 0);
    // Asking again after the end keeps returning 0 and does not move on into the padding.
    EXPECT_EQ(r->read_node(n, buf.data(), buf.size()), 0);
    EXPECT_FALSE(log.contains("wrong record magic"));
}

TEST_F(Oni, OldFormatFilesRead) {
    // Version 1.0.0: 24-byte record headers, node-added fields without a
    // seek-table position.
    std::string f("NI10\x01\x00\x00\x00\x00\x00\x00\x00", 12);
    // Completes the 24-byte file header; its last field is the largest node id, here 1.
    f += std::string(8, '\xFF') + std::string("\x01\0\0\0", 4);
    // Appends one record to f. The field size counts the 24-byte header too, and the payload size
    // is stored separately. There is no undo position, which is what makes newer headers 28 bytes
    // long.
    auto rec = [&](uint32_t type, uint32_t node, const std::string &fields,
                   const std::string &payload) {
        uint8_t h[24] = {};
        put_le32(h, record_magic);
        put_le32(h + 4, type);
        put_le32(h + 8, node);
        put_le32(h + 12, uint32_t(24 + fields.size()));
        put_le32(h + 16, uint32_t(payload.size()));
        f += std::string(reinterpret_cast<char *>(h), 24) + fields + payload;
    };
    // Writes the low n bytes of v, lowest first, so one helper serves both the 4-byte and the
    // 8-byte fields.
    auto le = [](uint64_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += char(v >> (8 * i));
        return s;
    };
    // The fields are the name length and name, type 2, the codec, 2 frames, and the timestamps 0
    // and 9. The record stops where newer files would continue with the seek-table position.
    rec(REC_NODE_ADDED_OLD, 1,
        le(6, 4) + std::string("Depth\0", 6) + le(2, 4) + "NONE" + le(2, 4) + le(0, 8) + le(9, 8),
        "");
    rec(REC_INT_PROPERTY, 1, le(2, 4) + std::string("a\0", 2) + le(8, 4) + le(42, 8), "");
    rec(REC_NODE_DATA_BEGIN, 1, le(0xFFFFFFFF, 4) + le(~0ull, 8), "");
    rec(REC_NEW_DATA, 1, le(5000, 8) + le(1, 4), "abcd");
    rec(REC_NEW_DATA, 1, le(9000, 8) + le(2, 4), "efgh");
    rec(REC_END, 0, "", "");
    write_file(path("o.oni"), f);

    std::vector<Prop> props;
    auto r = Reader::open(path("o.oni").c_str(), collect, &props);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->old_format());
    RNode *n = r->node(1);
    EXPECT_EQ(n->name, "Depth");
    EXPECT_EQ(n->frames, 2u);
    EXPECT_FALSE(n->has_seek_table);
    EXPECT_EQ(as_int(find(props, "Depth", "a")), 42);
    const auto got = read_all(*r, n);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "efgh");
    // 9000 microseconds are delivered as 9 ms, as in newer files.
    EXPECT_EQ(got[1].ms, 9u);
    EXPECT_EQ(r->frame_count(n), 2);
}

// Starts from one good recording and changes a single 32-bit field per case, so each message can
// be traced to one check.
TEST_F(Oni, HostileFilesAreRefusedWithALogLine) {
    {
        auto w = Writer::open(path("g.oni").c_str());
        record_device(*w, DeviceInfo{}, nullptr);
        WNode *n = add_frame_node(*w, FrameNode::replay, raw_info(), 30, 1);
        const auto f = frame_bytes(4000, 1);
        w->put_data(n, f.data(), f.size(), 0);
        w->put_data(n, f.data(), f.size(), 0);
    }
    const std::string good = read_file(path("g.oni"));
    const auto recs = records(good);
    // Returns the offset of the first matching record, or 0 when there is none.
    auto first_of = [&](uint32_t type, uint32_t node) {
        for (const Rec &r : recs)
            if (r.type == type && r.node == node)
                return r.pos;
        return size_t(0);
    };
    const size_t added2 = first_of(REC_NODE_ADDED, 2);
    // Counted from the end of the file; the assertion after it makes sure that this really is a
    // data record before any case changes it.
    const size_t last_data = recs[recs.size() - 4].pos; // then node-removed, seek table, end
    ASSERT_EQ(get_le32(u8(good, last_data + 4)), uint32_t(REC_NEW_DATA));
    // The returned function keeps its own copies of the offset and value, because it runs later,
    // when the loop reaches its case.
    auto set32 = [](size_t at, uint32_t v) {
        return [=](std::string &f) { put_le32(reinterpret_cast<uint8_t *>(f.data()) + at, v); };
    };
    // Inside a record, offsets 4, 8, 12 and 16 hold type, node, field size and payload size. In
    // the node-added record the fields start at 28: 4 bytes of name length, 10 for "QV_REPLAY" and
    // its terminator, then the frame count 8 bytes further and the seek-table position 28 bytes
    // further.
    const struct {
        const char *what;
        std::function<void(std::string &)> change;
        bool opens;
        const char *log;
    } cases[] = {
        {"max node id 9", set32(20, 9), false, "[oni_reader_open] max node id too large: 9\n"},
        {"file magic", set32(0, 0x30314E4F), false, "[oni_reader_open] wrong oni file: id="},
        {"record magic", set32(24, 0x1234), false, "[_oni_parse_record] wrong record magic: 0x1234, fpos=24"},
        {"record type", set32(28, 15), false, "[_oni_parse_record] unsupported record type: 0xf"},
        {"node id 0", set32(32, 0), false, "[_oni_parse_record] record node id out of range: node=0"},
        {"node id above max", set32(added2 + 8, 3), false, "record node id out of range: node=3, max node id=2"},
        {"fields under a header", set32(24 + 12, 20), false, "[_oni_parse_record] wrong record size: fields=20"},
        {"huge record", set32(24 + 16, 0xFFFFFF00u), false, "[_oni_parse_record] No more space in rdbuf : field size = "},
        {"node-added past the end", set32(added2 + 16, 3000000), false, "Cannot find string with max node id 2 in file"},
        {"string past its record", set32(added2 + 28, 5000), false, "[_oni_parse_record] wrong string (size outrange): nsize=5000"},
        {"seek table elsewhere", set32(added2 + 28 + 4 + 10 + 28, uint32_t(added2)), false,
         "[_oni_load_seek_table] expect RECORD_SEEK_TABLE but get 0xd"},
        // Declared counts beyond the file: only the entries present are kept.
        {"frame count beyond the table", set32(added2 + 28 + 4 + 10 + 8, 1000000000), true,
         "[_oni_load_seek_table] node 2: seek table holds 2 of 1000000000 frames"},
        // A data record whose payload runs past the end ends the recording.
        {"frame past the end", set32(last_data + 16, 3000000), true, "record cut by the end of the file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes a fresh copy, so the damage does not add up.
        std::string f = good;
        c.change(f);
        write_file(path("h.oni"), f);
        log.clear();
        auto r = Reader::open(path("h.oni").c_str());
        EXPECT_EQ(bool(r), c.opens);
        // Reading has to come before the log check, since a file that opens may meet its damaged
        // record only when frames are read.
        if (r)
            read_all(*r, r->node(2));
        EXPECT_TRUE(log.contains(c.log));
    }
}

// A file-size limit makes the disk "full" mid-recording: the failing write
// is reported once, the writer stops, and every frame before reads back.
TEST_F(Oni, FailedWriteStopsTheWriterAndKeepsWhatWasWritten) {
    const std::string file = path("f.oni");
    const auto frame = frame_bytes(30000, 9);
    // A file-size limit applies to a whole process, so the writer runs in a child and the test
    // process keeps its own limits.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the limit raises a signal that would end the child by default. Ignoring it
        // turns the event into a failed write that the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &lim);
        auto w = Writer::open(file.c_str());
        NodeDesc d;
        d.type = NODE_DEPTH;
        WNode *n = w->add_node(d);
        int ok = 0;
        WriteStatus s;
        // Counts the frames accepted until the first status other than ok, and keeps that status
        // for the checks below.
        while ((s = w->put_data(n, frame.data(), frame.size(), 0)) == WriteStatus::ok)
            ++ok;
        // The order matters: the failing put itself reports failed, and only the calls after it
        // report stopped, closing included.
        const bool once = s == WriteStatus::failed && w->failed() &&
                          w->put_data(n, frame.data(), frame.size(), 0) == WriteStatus::stopped &&
                          w->put_int(n, "x", 1) == WriteStatus::stopped &&
                          w->close() == WriteStatus::stopped;
        // Leaves without running destructors or exit handlers, so the child does not tear down the
        // fixture that the parent still uses. The exit status carries the frame count, with 255
        // set aside for a failed check.
        _exit(once ? ok : 255);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int written = WEXITSTATUS(status);
    ASSERT_NE(written, 255);
    // Each record takes 28 bytes of header, 12 of timestamp and frame number, and 30000 of data.
    // Six take 180240 bytes and seven would take 210280.
    EXPECT_EQ(written, 6); // 24 + node records + 6 x 30040 < 200000 < 7 x 30040
    auto r = Reader::open(file.c_str());
    ASSERT_TRUE(r);
    // The file has no closing records and may end in part of the seventh frame, yet the reader
    // must return exactly the six that were accepted.
    const auto got = read_all(*r, r->node(1));
    ASSERT_EQ(got.size(), size_t(written));
    EXPECT_EQ(got.back().data, frame);
}
