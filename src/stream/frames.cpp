// Frame nodes, the list under assembly and the ready list: appending
// payload, moving whole frames to the ready list, dropping the oldest when it
// is full, discarding a broken frame, and the calls that read the list.
#include "base/alloc.h"
#include "base/clock.h"
#include "base/log.h"
#include "stream/parser.h"
#include "stream/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qv::stream {

namespace {

static_assert(sizeof(Node) == 64);

// Null when memory runs out: the feeder drops that frame and goes on.
Node *alloc_node(qv_stream_t *s, uint32_t frlen) {
    if (Node *n = s->spare.exchange(nullptr, std::memory_order_acquire)) {
        if (n->room >= frlen)
            return n;
        free(n);
    }
    // Line-aligned frame data copies faster in and out.
    const size_t bytes = (sizeof(Node) + frlen + 63) & ~size_t(63);
    auto *n = static_cast<Node *>(qv::mem::try_alloc_aligned(64, bytes));
    if (n)
        n->room = static_cast<uint32_t>(bytes - sizeof(Node));
    return n;
}

// Keeps one fetched frame's block for the next frame and frees the rest.
void recycle(qv_stream_t *s, List &done) {
    Node *keep = done.pop_back();
    done.free_all();
    if (keep)
        free(s->spare.exchange(keep, std::memory_order_acq_rel));
}

void stamp_reset(qv_stream_state_t &st) {
    qv_timeval_t now;
    qv::time_now(&now);
    st.reset_sec = static_cast<uint32_t>(now.sec);
    st.reset_usec = static_cast<uint32_t>(now.usec);
}

void fill_info(const Node *n, qv_stream_finfo_t *info) {
    info->frlen = n->frlen;
    info->fridx = n->fridx;
    info->frfmt = n->frfmt;
    info->attr0 = n->attr0;
    info->attr1 = n->attr1;
    info->attr2 = n->attr2;
}

// Copies frames back to back from `n` on, each cut to the space left.
void copy_out(Node *n, uint32_t count, uint8_t *buf, size_t buf_len) {
    size_t at = 0;
    for (uint32_t i = 0; i < count && at < buf_len; ++i, n = n->next) {
        size_t k = std::min<size_t>(n->filled, buf_len - at);
        memcpy(buf + at, n->data(), k);
        at += k;
    }
}

} // namespace

void List::push_back(Node *n) {
    n->next = nullptr;
    n->prev = tail;
    (tail ? tail->next : head) = n;
    tail = n;
    ++size;
}

Node *List::unlink(Node *n) {
    (n->prev ? n->prev->next : head) = n->next;
    (n->next ? n->next->prev : tail) = n->prev;
    --size;
    n->next = n->prev = nullptr;
    return n;
}

Node *List::pop_front() { return head ? unlink(head) : nullptr; }

Node *List::pop_back() { return tail ? unlink(tail) : nullptr; }

void List::splice_back(List &from) {
    if (!from.head)
        return;
    from.head->prev = tail;
    (tail ? tail->next : head) = from.head;
    tail = from.tail;
    size += from.size;
    from = List{};
}

List List::take_front(uint32_t n) {
    List out;
    if (n == 0)
        return out;
    if (n >= size) {
        out = *this;
        *this = List{};
        return out;
    }
    Node *last = head;
    for (uint32_t i = 1; i < n; ++i)
        last = last->next;
    out.head = head;
    out.tail = last;
    out.size = n;
    head = last->next;
    head->prev = nullptr;
    last->next = nullptr;
    size -= n;
    return out;
}

void List::free_all() {
    while (Node *n = pop_front())
        free(n);
}

void add_skipped(qv_stream_t *s, uint32_t bytes) {
    std::unique_lock guard(s->lock);
    s->st.bytes_skipped += bytes;
}

// Appends k payload bytes to the frame under assembly, starting new frames
// of the current header's length as the bytes run over.
void append(qv_stream_t *s, const uint8_t *p, size_t k) {
    auto fill = [&](Node *n) {
        size_t m = std::min<size_t>(k, n->cap - n->filled);
        copy_payload(s, n->data() + n->filled, p, m);
        n->filled += static_cast<uint32_t>(m);
        p += m;
        k -= m;
        if (n->full()) {
            ++s->pending;
            ++s->seg_frames;
        }
    };
    if (s->cur.tail && !s->cur.tail->full())
        fill(s->cur.tail);
    while (k > 0) {
        const qv_stream_hdr_t &h = s->hdr;
        Node *n = alloc_node(s, h.frlen);
        if (!n) {
            QV_LOGE("_fr_node_add_data", QVORO_FAIL_NOMEM, "[%s] malloc failed: %d bytes\n",
                    static_cast<int>(h.frlen + QV_STREAM_HDR_SIZE));
            copy_payload(s, nullptr, p, k); // lost, but still in the sum
            return;
        }
        n->frlen = n->cap = h.frlen;
        n->fridx = static_cast<uint16_t>(h.fridx + s->seg_frames);
        n->frfmt = h.frfmt;
        n->attr0 = h.attr0;
        n->attr1 = h.attr1;
        n->attr2 = h.attr2;
        n->filled = 0;
        s->cur.push_back(n);
        fill(n);
    }
}

AppendMark mark_append(const qv_stream_t *s) {
    const Node *t = s->cur.tail;
    return {s->cur.tail, t ? t->filled : 0, s->pending, s->seg_frames};
}

void undo_append(qv_stream_t *s, const AppendMark &m) {
    while (s->cur.tail != m.tail)
        free(s->cur.pop_back());
    if (m.tail)
        m.tail->filled = m.filled;
    s->pending = m.pending;
    s->seg_frames = m.seg_frames;
}

// Moves completed frames to the ready list and drops the oldest ready frames
// beyond the configured maximum.
void refresh(qv_stream_t *s) {
    uint32_t max = s->max_frames.load(std::memory_order_relaxed);
    // Only whole frames moving in or a new maximum can overfill the list;
    // otherwise the lock is not worth taking.
    if (!(s->cur.head && s->cur.head->full()) && max == s->seen_max)
        return;
    s->seen_max = max;
    List dropped;
    uint32_t dropped_total = 0;
    {
        std::unique_lock guard(s->lock);
        if (s->cur.head && s->cur.head->full()) {
            uint32_t moved = s->cur.size;
            s->ready.splice_back(s->cur);
            if (!s->ready.tail->full()) {
                s->cur.push_back(s->ready.pop_back());
                --moved;
            }
            s->st.frames_moved += moved;
            s->st.frames_ready += moved;
            s->st.frames_assembled += s->pending;
            s->pending = 0;
        }
        if (s->st.frames_ready > max) {
            uint32_t n = s->st.frames_ready - max;
            dropped = s->ready.take_front(n);
            for (Node *d = dropped.head; d; d = d->next)
                s->st.bytes_skipped += d->frlen;
            s->st.frames_dropped += n;
            s->st.frames_ready -= n;
            dropped_total = s->st.frames_dropped;
        }
        s->nready.store(s->st.frames_ready, std::memory_order_relaxed);
    }
    if (!dropped.size)
        return;
    QV_LOGN("_fr_list_refresh", QV_LOG_DBG, "[%s] discard frames: frame buffer is full (%d/%d)\n",
            static_cast<int>(dropped.size), static_cast<int>(dropped_total));
    for (Node *d = dropped.head; d; d = d->next)
        QV_LOGN("_fr_list_refresh", QV_LOG_DBG, "[%s] discard frame: idx = %d\n",
                static_cast<int>(d->fridx));
    dropped.free_all();
}

// Throws away the incomplete frame at the end of the list under assembly.
void discard_cur(qv_stream_t *s) {
    Node *n = s->cur.tail;
    if (!n || n->full())
        return;
    {
        std::unique_lock guard(s->lock);
        s->st.bytes_skipped += n->filled;
        ++s->st.frames_discarded;
    }
    QV_LOGN("_discard_cur_frame", QV_LOG_DBG, "[%s] discard frame: idx = %d\n",
            static_cast<int>(n->fridx));
    free(s->cur.pop_back());
}

std::string self_check(qv_stream_t *s) {
    std::shared_lock guard(s->lock);
    const qv_stream_state_t &st = s->st;
    uint32_t n = 0;
    for (Node *r = s->ready.head; r; r = r->next, ++n) {
        if (!r->full())
            return "partial frame in the ready list";
        if ((r->next ? r->next->prev : s->ready.tail) != r)
            return "ready list links broken";
    }
    if (n != s->ready.size || n != st.frames_ready)
        return "ready count " + std::to_string(st.frames_ready) + " but list holds " +
               std::to_string(n);
    if (st.frames_ready > s->seen_max)
        return "more frames ready than the maximum";
    if (st.frames_assembled != st.frames_moved || s->pending)
        return "assembled " + std::to_string(st.frames_assembled) + " != moved " +
               std::to_string(st.frames_moved);
    if (st.rsv5 || st.rsv7)
        return "reserved words set";
    if (s->cur.size > 1 || (s->cur.head && s->cur.head->full()))
        return "whole frames left under assembly";
    if (s->hdr_fill > QV_STREAM_HDR_SIZE || (s->seg_done && s->hdr_fill != QV_STREAM_HDR_SIZE))
        return "header state broken";
    if (s->hdr_fill == QV_STREAM_HDR_SIZE && s->got > s->hdr.len)
        return "payload count beyond the segment";
    return {};
}

// The capture engine hands frames to callbacks straight from the node,
// sparing a copy of every frame.
Node *take_ready(qv_stream_t *s, qv_stream_finfo_t *info) {
    Node *n;
    {
        std::unique_lock guard(s->lock);
        if (s->st.frames_ready == 0)
            return nullptr;
        n = s->ready.pop_front();
        s->nready.store(--s->st.frames_ready, std::memory_order_relaxed);
    }
    if (info)
        fill_info(n, info);
    return n;
}

void release(Node *n) { free(n); }

qv_stream_t *create(const qv_stream_cfg_t *cfg) {
    qv_stream_t *s = new (std::nothrow) qv_stream_t;
    if (!s)
        return nullptr;
    uint32_t max = cfg ? cfg->max_frames : QV_STREAM_MAX_FRAMES_DEFAULT;
    s->max_frames.store(max);
    s->seen_max = max;
    stamp_reset(s->st);
    return s;
}

void destroy(qv_stream_t *s) {
    if (!s)
        return;
    s->ready.free_all();
    s->cur.free_all();
    free(s->spare.exchange(nullptr));
    delete s;
}

void set_cfg(qv_stream_t *s, const qv_stream_cfg_t *cfg) {
    if (s && cfg)
        s->max_frames.store(cfg->max_frames, std::memory_order_relaxed);
}

qv_stream_cfg_t *get_cfg(qv_stream_t *s, qv_stream_cfg_t *out) {
    if (!s || !out)
        return nullptr;
    out->max_frames = s->max_frames.load(std::memory_order_relaxed);
    return out;
}

void reset(qv_stream_t *s) {
    if (!s)
        return;
    List old;
    {
        std::unique_lock guard(s->lock);
        old = s->ready;
        s->ready = List{};
        s->st = qv_stream_state_t{};
        s->nready.store(0, std::memory_order_relaxed);
        stamp_reset(s->st);
    }
    old.free_all();
    s->cur.free_all();
    free(s->spare.exchange(nullptr));
    s->pending = 0;
    memset(s->hdr_raw, 0, sizeof s->hdr_raw);
    s->hdr = qv_stream_hdr_t{};
    s->hdr_fill = 0;
    // Without a header there is no segment to be done with (the search
    // would clear it anyway); the skipping state is kept on purpose.
    s->seg_done = 0;
    s->got = s->sum = 0;
    s->carry_n = 0;
    s->prev_sidx = -1;
}

int32_t fetch_frames(qv_stream_t *s, void *buf, size_t buf_len, uint32_t count,
                     qv_stream_finfo_t *info, bool peek) {
    if (!s)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buf);
    bool copy = out && buf_len;
    if (peek) {
        // The frames stay listed, so they are read under the lock.
        std::shared_lock guard(s->lock);
        uint32_t n = std::min(count, s->st.frames_ready);
        if (n && info)
            fill_info(s->ready.head, info);
        if (copy)
            copy_out(s->ready.head, n, out, buf_len);
        return static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX));
    }
    List taken;
    {
        std::unique_lock guard(s->lock);
        taken = s->ready.take_front(std::min(count, s->st.frames_ready));
        s->st.frames_ready -= taken.size;
        s->nready.store(s->st.frames_ready, std::memory_order_relaxed);
    }
    // Taken frames are ours alone: copy them without holding up the feeder.
    if (taken.size && info)
        fill_info(taken.head, info);
    if (copy)
        copy_out(taken.head, taken.size, out, buf_len);
    uint32_t n = taken.size;
    recycle(s, taken);
    return static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX));
}

qv_stream_state_t *get_state(qv_stream_t *s, qv_stream_state_t *out) {
    if (!s || !out)
        return nullptr;
    std::shared_lock guard(s->lock);
    *out = s->st;
    return out;
}

} // namespace qv::stream
