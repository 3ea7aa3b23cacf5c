// The recording file layout shared by the writer and the reader: a 24-byte
// file header, then self-describing records, each belonging to a node.
// docs/recordings.md draws the records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::oni {

inline constexpr size_t file_header_size = 24;
inline constexpr size_t record_header_size = 28;     // files of version 1.0.1
inline constexpr size_t old_record_header_size = 24; // files of version 1.0.0
inline constexpr uint32_t record_magic = 0x0052494E; // "NIR\0"
inline constexpr uint8_t file_magic[4] = {'N', 'I', '1', '0'};

// The writer assembles every record in one buffer of this size; the largest
// record it writes is a frame of max_payload bytes with its header and fields.
inline constexpr size_t record_buffer_size = 3146025;
inline constexpr size_t data_fields_size = 12; // timestamp and frame number
inline constexpr size_t max_payload = record_buffer_size - record_header_size - data_fields_size;
// Bytes after the header of the largest record the writer produces: what the
// reader must be able to hold.
inline constexpr size_t max_record_body = record_buffer_size - record_header_size;
// Seek-table entry: timestamp, configuration id, file position.
inline constexpr size_t seek_entry_size = 20;
// Calibration files go into a recording in chunks of this size.
inline constexpr size_t calib_chunk_size = 524288;
// Strings are cut to 255 characters and a NUL.
inline constexpr size_t max_string_field = 256;

enum RecordType : uint32_t {
    REC_INT_PROPERTY = 3,
    REC_REAL_PROPERTY = 4,
    REC_STRING_PROPERTY = 5,
    REC_GENERAL_PROPERTY = 6,
    REC_NODE_REMOVED = 7,
    REC_NODE_DATA_BEGIN = 8,
    REC_NODE_STATE_READY = 9,
    REC_NEW_DATA = 10,
    REC_END = 11,
    REC_NODE_ADDED_OLD = 12,
    REC_NODE_ADDED = 13,
    REC_SEEK_TABLE = 14,
};

// Value forms of a property.
enum class PropKind : int32_t { general = 0, integer = 1, real = 2, string = 90 };

enum NodeType : int32_t {
    NODE_DEVICE = 1,
    NODE_DEPTH = 2,
    NODE_IMAGE = 3,
    NODE_IR = 5,
};

// Frame codecs, as the four characters stored in the node-added record.
enum class Codec : uint8_t { none, zt16 };
inline constexpr uint8_t codec_none[4] = {'N', 'O', 'N', 'E'};
inline constexpr uint8_t codec_16zt[4] = {'1', '6', 'z', 'T'};

} // namespace qv::oni
