// Inside of the frame stream parser. The ready list and the statistics are
// shared with fetching threads under `lock`; everything else belongs to the
// feeding thread.
#pragma once

#include "qvoro.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

namespace qv::stream {

// One frame: a heap block of this header followed by `cap` data bytes.
struct Node {
    Node *next;
    Node *prev;
    uint32_t frlen;
    uint16_t fridx;
    uint16_t frfmt;
    uint32_t attr0, attr1, attr2;
    uint32_t filled;
    uint32_t cap;  // = frlen
    uint32_t room; // data bytes the block can hold, >= cap
    // Whole cache lines for the header, so that data starts on a line.
    uint8_t pad[12];
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
    bool full() const { return filled == cap; }
};

// Doubly linked list of nodes, oldest first.
struct List {
    Node *head = nullptr;
    Node *tail = nullptr;
    uint32_t size = 0;

    void push_back(Node *n);
    Node *pop_front();
    Node *pop_back();
    // Moves every node of `from` behind ours.
    void splice_back(List &from);
    // Moves the first `n` nodes (n <= size) into a list of their own.
    List take_front(uint32_t n);
    void free_all();

private:
    // Takes `n`, a node of this list, out of it.
    Node *unlink(Node *n);
};

// Checks what must hold between feeds: only whole frames are ready, the
// list and the counters agree, at most one incomplete frame is under
// assembly. Returns an empty string or what is wrong.
std::string self_check(qv_stream_t *s);

} // namespace qv::stream

struct qv_stream {
    std::atomic<uint32_t> max_frames{QV_STREAM_MAX_FRAMES_DEFAULT};

    // Shared with fetchers.
    mutable std::shared_mutex lock;
    qv::stream::List ready;
    qv_stream_state_t st{};
    std::atomic<uint32_t> nready{0}; // st.frames_ready, readable without the lock
    // The block of the last frame fetched, kept for the next frame: its
    // pages are mapped and likely still cached. Fetchers put, the feeder takes.
    std::atomic<qv::stream::Node *> spare{nullptr};

    // Feeder only.
    uint8_t hdr_raw[QV_STREAM_HDR_SIZE]{}; // also holds a header split across chunks
    qv_stream_hdr_t hdr{};                 // hdr_raw decoded once accepted
    uint8_t discarding = 0;                // skipping up to the next frame start
    uint8_t seg_done = 0;                  // the current segment's payload is complete
    uint8_t hdr_fill = 0;                  // bytes of hdr_raw held; 36 = verified header
    uint32_t got = 0;                      // payload bytes of the segment so far
    uint32_t sum = 0;                      // running payload word sum
    uint8_t carry[4]{};                    // bytes of a word split across chunks
    uint8_t carry_n = 0;
    uint16_t seg_frames = 0; // frames completed inside the current segment
    int32_t prev_sidx = -1;  // of the previous segment, -1 unknown
    int32_t prev_fridx = -1;
    uint16_t fridx_step = 1;  // fridx advance per segment
    qv::stream::List cur;     // frame under assembly (+ frames just completed)
    uint32_t pending = 0;     // frames completed, not yet counted as assembled
    uint32_t seen_max = QV_STREAM_MAX_FRAMES_DEFAULT; // max_frames the last trim used
};

namespace qv::stream {

// Feeder-side steps shared by the feed and the list code.
// Copies k payload bytes to `dst` (none when null), adding them to the
// segment's word sum when it carries one.
void copy_payload(qv_stream_t *s, uint8_t *dst, const uint8_t *p, size_t k);
void append(qv_stream_t *s, const uint8_t *p, size_t k);
// What an append can be taken back to, before refresh() moves frames on.
struct AppendMark {
    Node *tail;
    uint32_t filled;
    uint32_t pending;
    uint16_t seg_frames;
};
AppendMark mark_append(const qv_stream_t *s);
void undo_append(qv_stream_t *s, const AppendMark &m);
void refresh(qv_stream_t *s);
void discard_cur(qv_stream_t *s);
void add_skipped(qv_stream_t *s, uint32_t bytes);

// Takes the oldest ready frame out of the list, uncopied (null when none is
// ready); its information goes to `info`. Free it with release().
Node *take_ready(qv_stream_t *s, qv_stream_finfo_t *info);
void release(Node *n);

} // namespace qv::stream
