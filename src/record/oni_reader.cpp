// The recording reader.
#include "record/oni_reader.h"

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "record/codec_16zt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace qv::oni {

namespace {

using bytes::get_le32;
using bytes::get_le64;

constexpr const char *parse_name = "_oni_parse_record";

// uint64_t may be unsigned long on some platforms, while the %llu in the log formats needs exactly
// unsigned long long.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

} // namespace

// open() drops a half-built reader on its error paths, so the file may never have been opened.
Reader::~Reader() {
    if (file_)
        std::fclose(file_);
}

// pos_ mirrors the stream's offset and changes only when the seek succeeds. Moving the file by
// other means would break the bounds checks and the saved positions.
bool Reader::seek_to(uint64_t pos) {
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0)
        return false;
    pos_ = pos;
    return true;
}

// On a short read pos_ keeps its old value although the stream has moved, so parsing must not go
// on from there without a seek.
bool Reader::read_at(void *dst, size_t len) {
    if (std::fread(dst, 1, len, file_) != len)
        return false;
    pos_ += len;
    return true;
}

std::unique_ptr<Reader> Reader::open(const char *path, PropCallback cb, void *user) {
    constexpr const char *fn = "oni_reader_open";
    if (!path) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] open file failed: %s\n", "(null)");
        return nullptr;
    }
    std::unique_ptr<Reader> r(qv::mem::injected_failure() ? nullptr : new (std::nothrow) Reader);
    if (!r) {
        QV_LOGE(fn, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return nullptr;
    }
    // The callback is set before the first parse because properties met while opening are
    // delivered from inside open(), before the caller holds the reader.
    r->cb_ = cb;
    r->user_ = user;
    r->file_ = std::fopen(path, "rb");
    struct stat st;
    if (!r->file_ || fstat(fileno(r->file_), &st) != 0) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] open file failed: %s\n", path);
        return nullptr;
    }
    // The size is taken once, and the later bounds checks rest on it; data appended to the file
    // afterwards is not seen.
    r->file_size_ = static_cast<uint64_t>(st.st_size);

    uint8_t h[file_header_size];
    if (!r->read_at(h, sizeof h)) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] parse file header failed: fpos=%llu\n", ull(r->pos_));
        return nullptr;
    }
    if (std::memcmp(h, file_magic, 4) != 0) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] wrong oni file: id=%u\n", get_le32(h));
        return nullptr;
    }
    // Only the pair 1 and 0 selects the 24-byte record header and the shorter node-added record;
    // other values are read with the 28-byte header.
    r->old_format_ = bytes::get_le16(h + 4) == 1 && bytes::get_le16(h + 6) == 0;
    r->hdr_size_ = r->old_format_ ? old_record_header_size : record_header_size;
    const uint32_t max_id = get_le32(h + 20);
    if (max_id > 8) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] max node id too large: %u\n", max_id);
        return nullptr;
    }
    if (max_id == 0) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] no node declared (max node id 0): %s\n", path);
        return nullptr;
    }
    // No record can be larger than the file: a small file gets a small buffer.
    r->buf_size_ = static_cast<size_t>(std::min<uint64_t>(max_record_body, r->file_size_));
    r->buf_ = qv::mem::try_array<uint8_t>(r->buf_size_);
    try {
        // A null buffer is turned into bad_alloc so that both allocations share one error path.
        // The node table gets its full size here, which keeps the RNode pointers handed out later
        // valid.
        if (!r->buf_)
            throw std::bad_alloc();
        r->nodes_.resize(max_id);
    } catch (const std::bad_alloc &) {
        QV_LOGE(fn, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return nullptr;
    }

    RNode &last = r->nodes_[max_id - 1];
    // Records are parsed until the node with the highest id is known and a data-begin record has
    // been met. Node ids start at 1, so data_of 0 matches none and frame payloads are skipped.
    for (;;) {
        const Parse p = r->parse(0, Mode::all);
        if (p == Parse::error)
            return nullptr;
        // A recording may end before any data begins; it still opens if its last node was
        // declared.
        if (p == Parse::end) {
            if (!last.valid) {
                QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] Cannot find string with max node id %u in file %s\n",
                        max_id, path);
                return nullptr;
            }
            break;
        }
        if (r->rec_type_ == REC_NODE_DATA_BEGIN) {
            // Only the first data-begin record sets this. If node 1 begins its data before node 2
            // is added, scans still start behind node 1's record and miss none of its frames.
            if (r->first_data_pos_ == 0)
                r->first_data_pos_ = r->pos_;
            if (last.valid)
                break;
        }
    }
    r->preparse_end_ = r->pos_;
    return r;
}

// Quiet passes, used for counting and searching, must not hand the same properties to the callback
// again. Name and value can point into buf_ or a local of the parser, so they hold only during the
// call.
void Reader::deliver(PropKind kind, const char *name, const void *value, size_t size, Mode mode) {
    if (cb_ && mode == Mode::all)
        cb_(*this, kind, name, value, size, user_);
}

// A string is a 32-bit length, NUL included, followed by its characters: "IR" has length 3 and
// moves idx by 7. A length outside the record leaves idx where it was, while an unterminated
// string is stepped over; both give an empty string.
const char *Reader::string_field(size_t &idx, size_t len) {
    const uint8_t *d = buf_.get();
    if (idx + 4 > len) {
        QV_LOGN(parse_name, QV_LOG_WRN, "[%s] wrong string (size outrange): nsize=%d\n", -1);
        return "";
    }
    const uint32_t n = get_le32(d + idx);
    // Comparing with the remaining bytes, instead of adding n to idx, cannot overflow for a huge
    // length.
    if (n > len - idx - 4) {
        QV_LOGN(parse_name, QV_LOG_WRN, "[%s] wrong string (size outrange): nsize=%u\n", n);
        return "";
    }
    const char *s = reinterpret_cast<const char *>(d + idx + 4);
    idx += 4 + n;
    if (n == 0)
        return "";
    if (s[n - 1] != 0) {
        QV_LOGN(parse_name, QV_LOG_WRN, "[%s] wrong string (not terminated): nsize=%u\n", n);
        return "";
    }
    return s;
}

// Reads one record from pos_ and leaves its header values in the rec_ fields. Parse::end leaves
// the position at the start of the unread record, so a repeated call ends again. Only frames of
// node data_of have their payload loaded.
Reader::Parse Reader::parse(uint32_t data_of, Mode mode) {
    rec_pos_ = pos_;
    rec_frame_ = nullptr;
    uint8_t h[record_header_size];
    const size_t got = std::fread(h, 1, hdr_size_, file_);
    pos_ += got;
    if (got != hdr_size_) {
        if (std::ferror(file_)) {
            QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] read record header failed: fpos=0x%llx, errno=%d\n",
                    ull(rec_pos_), errno);
            return Parse::error;
        }
        if (got) {
            QV_LOGN(parse_name, QV_LOG_DBG,
                    "[%s] record cut by the end of the file: fpos=%llu, the recording ends there\n",
                    ull(rec_pos_));
            seek_to(rec_pos_);
        }
        return Parse::end;
    }
    const uint32_t magic = get_le32(h);
    rec_type_ = get_le32(h + 4);
    rec_node_ = get_le32(h + 8);
    const uint32_t fields = get_le32(h + 12);
    rec_payload_ = get_le32(h + 16);
    if (magic != record_magic) {
        QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] wrong record magic: 0x%x, fpos=%llu\n", magic,
                ull(rec_pos_));
        return Parse::error;
    }
    if (rec_type_ > REC_SEEK_TABLE) {
        QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] unsupported record type: 0x%x\n", rec_type_);
        return Parse::error;
    }
    // Tested ahead of the node id, so the id in an end record does not matter.
    if (rec_type_ == REC_END) {
        // Writers may pad the file after it; the recording ends here, and
        // stays ended for the next read.
        seek_to(rec_pos_);
        return Parse::end;
    }
    // Everything after this point may index nodes_ with rec_node_ - 1.
    if (rec_node_ == 0 || rec_node_ > nodes_.size()) {
        QV_LOGE(parse_name, QVORO_FAIL_DATA,
                "[%s] record node id out of range: node=%u, max node id=%zu, fpos=%llu\n",
                rec_node_, nodes_.size(), ull(rec_pos_));
        return Parse::error;
    }
    // The fields size counts the header itself; a smaller value would make the subtraction below
    // wrap.
    if (fields < hdr_size_) {
        QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] wrong record size: fields=%u, fpos=%llu\n", fields,
                ull(rec_pos_));
        return Parse::error;
    }
    // These are the bytes left after the header: with a 28-byte header, fields 40 and payload
    // 614400 give 614412. The sum is formed in 64 bits because two 32-bit sizes can exceed 32.
    const uint64_t len = uint64_t(fields) + rec_payload_ - hdr_size_;
    if (len > max_record_body) {
        QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] No more space in rdbuf : field size = %llu, buf rem = %zu\n",
                ull(len), max_record_body);
        return Parse::error;
    }
    // Together with the limit above this guarantees that the body fits buf_, which was sized by
    // the smaller of the two bounds. Testing pos_ first keeps the subtraction from wrapping.
    if (pos_ > file_size_ || len > file_size_ - pos_) {
        QV_LOGN(parse_name, QV_LOG_DBG,
                "[%s] record cut by the end of the file: fpos=%llu, the recording ends there\n",
                ull(rec_pos_));
        seek_to(rec_pos_);
        return Parse::end;
    }
    // An empty record has no body to parse; for a frame, rec_frame_ then stays null with a payload
    // of 0.
    if (len == 0)
        return Parse::record;
    if (rec_type_ < REC_INT_PROPERTY) {
        QV_LOGE(parse_name, QVORO_FAIL_ARG, "[%s] rec type not support: 0x%x\n", rec_type_);
        return Parse::error;
    }
    return parse_body(static_cast<size_t>(len), data_of, mode);
}

Reader::Parse Reader::parse_body(size_t len, uint32_t data_of, Mode mode) {
    uint8_t *d = buf_.get();
    if (rec_type_ == REC_NEW_DATA) {
        // The fields of a frame must be exactly the timestamp and frame number, or the payload
        // would not start where rec_frame_ points.
        if (len != data_fields_size + size_t(rec_payload_)) {
            QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] parse record failed: type=0x%x, rd_idx/len=%zu/%zu\n",
                    rec_type_, data_fields_size + size_t(rec_payload_), len);
            return Parse::error;
        }
        // Another node's frame: its fields only, the payload is passed over.
        const size_t want = rec_node_ == data_of ? len : data_fields_size;
        // For another node 12 bytes are read and the rest is skipped by a seek: of 614412 bytes,
        // 614400 are never copied.
        if (!read_at(d, want) || (want < len && !seek_to(pos_ + (len - want)))) {
            QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] parse record failed: fpos=%llu\n", ull(rec_pos_));
            return Parse::error;
        }
        rec_timestamp_ = get_le64(d);
        rec_frame_no_ = get_le32(d + 8);
        // It points into buf_ and lasts until the next parse. The bytes behind it belong to this
        // frame only if its node was the one asked for.
        rec_frame_ = d + data_fields_size;
        return Parse::record;
    }
    if (!read_at(d, len)) {
        QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] parse record failed: fpos=%llu\n", ull(rec_pos_));
        return Parse::error;
    }
    // idx counts the bytes the cases below consume. A case that stops early leaves it behind len,
    // and the comparison after the switch then refuses the record.
    size_t idx = 0;
    switch (rec_type_) {
    case REC_INT_PROPERTY:
    case REC_REAL_PROPERTY: {
        const char *name = string_field(idx, len);
        // The value takes 12 bytes: 4 that are passed over, then 8 holding the integer or the bits
        // of the double.
        if (idx + 12 > len)
            break;
        const uint64_t v = get_le64(d + idx + 4);
        idx += 12;
        if (rec_type_ == REC_INT_PROPERTY) {
            const auto i = static_cast<int64_t>(v);
            deliver(PropKind::integer, name, &i, 8, mode);
        } else {
            double r;
            std::memcpy(&r, &v, 8);
            deliver(PropKind::real, name, &r, 8, mode);
        }
        break;
    }
    case REC_STRING_PROPERTY: {
        const char *name = string_field(idx, len);
        const char *value = string_field(idx, len);
        deliver(PropKind::string, name, value, std::strlen(value) + 1, mode);
        break;
    }
    case REC_GENERAL_PROPERTY: {
        const char *name = string_field(idx, len);
        if (idx + 4 > len)
            break;
        const uint32_t s = get_le32(d + idx);
        if (s > len - idx - 4)
            break;
        deliver(PropKind::general, name, d + idx + 4, s, mode);
        idx += 4 + s;
        break;
    }
    case REC_NODE_DATA_BEGIN:
        idx += 12;
        break;
    case REC_NODE_ADDED_OLD:
    case REC_NODE_ADDED: {
        const char *name = string_field(idx, len);
        // Type, codec and frame count take 4 bytes each and the two timestamps 8 each, which makes
        // 28; the newer format adds an 8-byte seek-table position.
        const size_t rest = old_format_ ? 28 : 36;
        if (idx + rest > len)
            break;
        const uint8_t *f = d + idx;
        idx += rest;
        // Both forms are reported under one type, so later code need not know the old one.
        rec_type_ = REC_NODE_ADDED;
        RNode &n = nodes_[rec_node_ - 1];
        // The end position identifies the record. Without this test a rescan would reset
        // frames_read and load the seek table again.
        if (n.valid && n.after_added == pos_)
            break; // met again on a later pass: already known
        try {
            // The reset clears valid, which is set again only after the fields are filled, so a
            // failed allocation leaves no half-known node visible.
            n = RNode{};
            n.name = name;
        } catch (const std::bad_alloc &) {
            QV_LOGE(parse_name, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
            return Parse::error;
        }
        n.id = rec_node_;
        n.type = static_cast<int32_t>(get_le32(f));
        std::memcpy(n.codec_chars, f + 4, 4);
        n.codec = std::memcmp(f + 4, codec_16zt, 4) == 0 ? Codec::zt16 : Codec::none;
        n.frames = get_le32(f + 8);
        n.min_timestamp = get_le64(f + 12);
        n.max_timestamp = get_le64(f + 20);
        n.seek_table_pos = old_format_ ? 0 : get_le64(f + 28);
        n.after_added = pos_;
        n.valid = true;
        ++added_seen_;
        // This moves the file to the table and back, so parsing continues right behind the
        // node-added record.
        if (!old_format_ && !load_seek_table(n))
            return Parse::error;
        break;
    }
    // The entries are not interpreted here, so the index check is bypassed; load_seek_table reads
    // them when the node is added.
    case REC_SEEK_TABLE:
        return Parse::record;
    default:
        break; // nothing consumed: the index check below refuses it
    }
    if (idx != len) {
        QV_LOGE(parse_name, QVORO_FAIL_DATA, "[%s] parse record failed: type=0x%x, rd_idx/len=%zu/%zu\n",
                rec_type_, idx, len);
        return Parse::error;
    }
    return Parse::record;
}

bool Reader::load_seek_table(RNode &n) {
    constexpr const char *fn = "_oni_load_seek_table";
    // An unfinished node (still provisional, or its table cut off the end
    // of the file) has none: its frames are found by scanning.
    if (n.frames == 0xFFFFFFFFu || n.seek_table_pos == 0 ||
        n.seek_table_pos < file_header_size || n.seek_table_pos > file_size_ ||
        file_size_ - n.seek_table_pos < hdr_size_) {
        QV_LOGN(fn, QV_LOG_DBG, "[%s] node %u has no seek table: its frames are scanned\n", n.id);
        return true;
    }
    const uint64_t back = pos_;
    uint8_t h[record_header_size];
    if (!seek_to(n.seek_table_pos) || !read_at(h, hdr_size_)) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] read record header failed: fpos=0x%llx, errno=%d\n",
                ull(n.seek_table_pos), errno);
        return false;
    }
    const uint32_t type = get_le32(h + 4);
    if (get_le32(h) != record_magic) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] wrong record magic: 0x%x, fpos=%llu\n", get_le32(h),
                ull(n.seek_table_pos));
        return false;
    }
    if (type != REC_SEEK_TABLE) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] expect RECORD_SEEK_TABLE but get 0x%x\n", type);
        return false;
    }
    const uint64_t fields = get_le32(h + 12);
    const uint64_t payload = get_le32(h + 16);
    // Entries present, without the leading zero entry; never more than the
    // node declares, nor than the file holds.
    const uint64_t avail = file_size_ - pos_;
    // Field bytes beyond the header come before the entries and are skipped. With no such bytes, a
    // payload of 220 holds 11 entries of 20, of which 10 describe frames.
    const uint64_t skip = fields > hdr_size_ ? fields - hdr_size_ : 0;
    const uint64_t table = skip < avail ? std::min(payload, avail - skip) : 0;
    const uint64_t present = table >= seek_entry_size ? table / seek_entry_size - 1 : 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(present, n.frames));
    // A short table is accepted, and the node then counts and seeks only the frames it lists.
    if (count < n.frames)
        QV_LOGN(fn, QV_LOG_WRN, "[%s] node %u: seek table holds %zu of %u frames\n", n.id, count,
                n.frames);
    try {
        n.seek.resize(count);
    } catch (const std::bad_alloc &) {
        QV_LOGE(fn, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return false;
    }
    uint8_t e[seek_entry_size];
    // The extra entry size steps over the leading zero entry, so seek[0] describes the first
    // frame.
    bool ok = seek_to(pos_ + skip + seek_entry_size);
    for (size_t i = 0; ok && i < count; ++i) {
        ok = read_at(e, sizeof e);
        // Bytes 8 to 11, the configuration id, are not kept.
        n.seek[i] = {get_le64(e), get_le64(e + 12)};
    }
    if (!ok || !seek_to(back)) {
        QV_LOGE(fn, QVORO_FAIL_DATA, "[%s] parse record failed: fpos=%llu\n", ull(n.seek_table_pos));
        return false;
    }
    // Set only after every entry was read and the position restored; from here on frame_count,
    // time_span and seek trust the table instead of scanning.
    n.has_seek_table = true;
    return true;
}

bool Reader::rewind() {
    for (RNode &n : nodes_)
        n.frames_read = 0;
    // Zero can stand for "no data-begin seen" because that offset lies inside the file header. The
    // fallback is where the parse in open() stopped.
    return seek_to(first_data_pos_ ? first_data_pos_ : preparse_end_);
}

// Returns the size delivered, -1 for bad arguments or a parse error, and 0 at the end or when a
// frame does not decode. All nodes share one file position, so frames of other nodes met on the
// way are passed over, while properties go to the callback.
int64_t Reader::read_node(RNode *node, void *dst, size_t cap, uint64_t *timestamp_ms,
                          uint32_t *frame_no) {
    constexpr const char *fn = "oni_reader_read_node";
    if (!node || !node->valid || !dst || cap == 0)
        return -1;
    for (;;) {
        const Parse p = parse(node->id, Mode::all);
        if (p == Parse::error)
            return -1;
        if (p == Parse::end)
            return 0;
        if (rec_type_ == REC_NEW_DATA && rec_node_ == node->id)
            break;
    }
    size_t n;
    if (node->codec == Codec::zt16) {
        // io carries the capacity in and the decoded size out. The decoder writes 16-bit samples,
        // so an odd destination address is refused before it is called.
        size_t io = cap;
        const bool aligned = reinterpret_cast<uintptr_t>(dst) % alignof(uint16_t) == 0;
        const int32_t st = aligned ? zt_decode(rec_frame_, rec_payload_,
                                               static_cast<uint16_t *>(dst), &io)
                                   : ZT_BAD_ARGS;
        // The record is already consumed, so another call moves on to the next frame; frames_read
        // does not count this one.
        if (st != ZT_OK) {
            QV_LOGN(fn, QV_LOG_WRN, "[%s] oni decompress data failed: %d\n", st);
            return 0;
        }
        n = io;
    } else {
        // A frame larger than the destination is cut: with cap 1000 and a payload of 1200, the
        // first 1000 bytes are copied and 1000 is returned.
        n = std::min<size_t>(rec_payload_, cap);
        if (n)
            std::memcpy(dst, rec_frame_, n);
    }
    if (timestamp_ms)
        *timestamp_ms = rec_timestamp_ / 1000;
    if (frame_no)
        *frame_no = rec_frame_no_;
    ++node->frames_read;
    return static_cast<int64_t>(n);
}

// Without a seek table the frames are counted by a quiet scan from the start of the data. An end
// or a parse error stops it, and the count reached so far is returned.
int64_t Reader::frame_count(RNode *node) {
    if (!node || !node->valid)
        return -1;
    if (node->has_seek_table)
        return static_cast<int64_t>(node->seek.size());
    const uint64_t back = pos_;
    int64_t count = 0;
    if (seek_to(first_data_pos_ ? first_data_pos_ : preparse_end_))
        while (parse(0, Mode::quiet) == Parse::record)
            count += rec_type_ == REC_NEW_DATA && rec_node_ == node->id;
    seek_to(back);
    return count;
}

// First and last are meant in file order, not as minimum and maximum. Both pointers must be
// non-null, and they are left unwritten when the result is false.
bool Reader::time_span(RNode *node, uint64_t *first_us, uint64_t *last_us) {
    if (!node || !node->valid)
        return false;
    if (node->has_seek_table) {
        if (node->seek.empty())
            return false;
        *first_us = node->seek.front().timestamp;
        *last_us = node->seek.back().timestamp;
        return true;
    }
    const uint64_t back = pos_;
    bool any = false;
    if (seek_to(first_data_pos_ ? first_data_pos_ : preparse_end_))
        while (parse(0, Mode::quiet) == Parse::record) {
            if (rec_type_ != REC_NEW_DATA || rec_node_ != node->id)
                continue;
            if (!any)
                *first_us = rec_timestamp_;
            *last_us = rec_timestamp_;
            any = true;
        }
    seek_to(back);
    return any;
}

// The index is zero-based, and the next read_node for this node starts at that frame. The position
// is shared, so the other nodes continue from there too, but only this node's frames_read is
// adjusted.
bool Reader::seek(RNode *node, uint32_t index) {
    if (!node || !node->valid)
        return false;
    if (node->has_seek_table) {
        if (index >= node->seek.size())
            return false;
        const uint64_t pos = node->seek[index].position;
        // The position comes from the file, so it is checked against the file's bounds; the record
        // there is validated by the next parse.
        if (pos < file_header_size || pos >= file_size_ || !seek_to(pos))
            return false;
        node->frames_read = index;
        return true;
    }
    const uint64_t back = pos_;
    uint32_t seen = 0;
    if (seek_to(first_data_pos_ ? first_data_pos_ : preparse_end_))
        while (parse(0, Mode::quiet) == Parse::record) {
            if (rec_type_ != REC_NEW_DATA || rec_node_ != node->id)
                continue;
            // seen holds the number of earlier frames, so index 2 matches the third. The scan has
            // already passed that record, hence the step back to its header.
            if (seen++ == index && seek_to(rec_pos_)) {
                node->frames_read = index;
                return true;
            }
        }
    // A failed search restores the position and leaves frames_read alone.
    seek_to(back);
    return false;
}

RNode *Reader::node(uint32_t id) {
    if (id == 0 || id > nodes_.size() || !nodes_[id - 1].valid)
        return nullptr;
    return &nodes_[id - 1];
}

// rec_node_ is overwritten by each record header read, scans included. Inside a property callback
// it names the node the property belongs to.
RNode *Reader::cur_node() { return node(rec_node_); }

RNode *Reader::find_node(const char *name) {
    if (!name)
        return nullptr;
    // Names are not checked for duplicates; the node with the lowest id wins.
    for (RNode &n : nodes_)
        if (n.valid && n.name == name)
            return &n;
    return nullptr;
}

} // namespace qv::oni
