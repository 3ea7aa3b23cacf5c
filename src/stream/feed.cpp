// The feed: finds and verifies segment headers in the byte stream (also
// across chunk boundaries), follows segment and frame indices, checks the
// payload word sum and hands payload to the frame under assembly.
#include "base/log.h"
#include "stream/parser.h"
#include "stream/stream.h"
#include "stream/wire.h"

#include <algorithm>
#include <cstring>

using namespace qv::stream;

namespace {

constexpr const char *kFeed = "qv_stream_feed_input";
constexpr const char *kSync = "_sync_stream_hdr";
constexpr uint8_t kHdr = QV_STREAM_HDR_SIZE;

// The unconsumed rest of the chunk being fed.
struct Input {
    const uint8_t *p;
    size_t n;
    void consume(size_t k) {
        p += k;
        n -= k;
    }
};

void log_partial(const qv_stream_t *s) {
    QV_LOGN(kFeed, QV_LOG_TRC, "[%s] partial stream hdr found: %d bytes, need more bytes.\n",
            static_cast<int>(s->hdr_fill));
}

// Keeps the tail of the input as the beginning of a header.
void keep_partial(qv_stream_t *s, Input &in, size_t from) {
    memcpy(s->hdr_raw, in.p + from, in.n - from);
    s->hdr_fill = static_cast<uint8_t>(in.n - from);
    in.consume(in.n);
    log_partial(s);
}

bool try_accept(qv_stream_t *s, const uint8_t *raw) {
    qv_stream_hdr_t h;
    read_hdr(raw, &h);
    if (!hdr_accepted(h, raw))
        return false;
    if (raw != s->hdr_raw)
        memcpy(s->hdr_raw, raw, kHdr);
    s->hdr = h;
    s->hdr_fill = kHdr;
    s->got = s->sum = 0;
    s->carry_n = 0;
    s->seg_frames = 0;
    return true;
}

// The line differs by one blank between a header found whole and one
// completed across chunks; both texts are kept as they are.
void log_found(const qv_stream_t *s, const char *fmt) {
    const qv_stream_hdr_t &h = s->hdr;
    if (::qv::log_enabled(QV_LOG_TRC))
        qv::log_write(nullptr, QV_LOG_TRC, "TRC", fmt, kSync, static_cast<int>(h.sidx),
               static_cast<int>(h.len), static_cast<int>(h.frlen), static_cast<int>(h.fridx),
               static_cast<int>(h.frfmt));
}

// A search without a header held starts without a previous segment.
void forget_previous(qv_stream_t *s) {
    s->prev_sidx = s->prev_fridx = -1;
    s->fridx_step = 1;
    s->seg_done = 0;
}

// What a newly accepted header means for the frame under assembly.
void check_header(qv_stream_t *s) {
    const qv_stream_hdr_t &h = s->hdr;
    bool start = h.flags0 & QV_STREAM_FLAG0_FRAME_START;
    if (s->discarding) {
        if (!start)
            return; // keeps skipping; the next round searches this payload
        s->discarding = 0;
        s->prev_sidx = -1;
    }
    if (start) {
        if (s->cur.tail) {
            QV_LOGN(kFeed, QV_LOG_DBG, "[%s] discard frame: frame bound met, prev not complete\n");
            discard_cur(s);
            s->prev_sidx = -1;
            return;
        }
        // Only the feeder writes frames_assembled, so it reads it unlocked.
        if (s->st.frames_assembled > 0 && s->prev_fridx >= 0) {
            int expect = (s->prev_fridx + s->fridx_step) & 0xFFFF;
            if (expect != h.fridx)
                QV_LOGN(kFeed, QV_LOG_DBG,
                        "[%s] missing frame: jumpping frame idx (prev=%d, cur=%d)\n", expect,
                        static_cast<int>(h.fridx));
        }
    } else if (s->prev_fridx >= 0 && s->prev_fridx != h.fridx) {
        QV_LOGN(kFeed, QV_LOG_DBG, "[%s] discard frame: frame idx not consist (prev=%d, cur=%d)\n",
                static_cast<int>(s->prev_fridx), static_cast<int>(h.fridx));
        discard_cur(s);
        s->prev_sidx = -1;
        return; // the payload starts a new frame
    }
    if (!start && s->prev_sidx >= 0 && h.sidx != ((s->prev_sidx + 1) & 0xFFFF)) {
        QV_LOGN(kFeed, QV_LOG_DBG, "[%s] discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n",
                static_cast<int>(s->prev_sidx), static_cast<int>(h.sidx));
        s->discarding = 1;
        discard_cur(s);
    }
}

// Scans for the next accepted header. `after_segment` is set when the search
// follows a segment (finished or being skipped), whose indices stay the
// reference for the next header.
void search(qv_stream_t *s, Input &in, bool after_segment) {
    if (!after_segment && s->hdr_fill == 0)
        forget_previous(s);
    const size_t scanned = in.n;
    size_t i = 0;
    while (i + 1 < in.n) {
        const void *fb = memchr(in.p + i, 0xFB, in.n - 1 - i);
        if (!fb)
            break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(fb) - in.p);
        if (in.p[i + 1] == 0x98) {
            if (in.n - i < kHdr) {
                keep_partial(s, in, i);
                return;
            }
            if (try_accept(s, in.p + i)) {
                log_found(s, "[%s] HDR found: idx/len=%d/%d (frlen:%d,fridx=%d,frfmt=%d)\n");
                in.consume(i + kHdr);
                if (i) {
                    QV_LOGN(kFeed, QV_LOG_TRC, "[%s] sync hdr: skip %d bytes\n", static_cast<int>(i));
                    add_skipped(s, static_cast<uint32_t>(i));
                }
                check_header(s);
                return;
            }
        }
        ++i;
    }
    if (in.n && in.p[in.n - 1] == 0xFB) {
        keep_partial(s, in, in.n - 1);
        return;
    }
    in.consume(in.n);
    if (s->hdr_fill == kHdr)
        return; // still skipping the payload of the current header
    if (!s->discarding) {
        QV_LOGN(kFeed, QV_LOG_DBG, "[%s] discard frame: stream hdr verify failed\n");
        s->discarding = 1;
        discard_cur(s);
    } else {
        QV_LOGN(kFeed, QV_LOG_DBG, "[%s] not find hdr: skip %d bytes\n", static_cast<int>(scanned));
    }
}

// The held bytes did not make a header, but a header may begin among them
// after the first: look there before giving them up, so the chunk
// boundaries never decide whether a header is found.
bool rescan_held(qv_stream_t *s, Input &in, size_t held, size_t take) {
    uint8_t tmp[2 * kHdr];
    size_t extra = std::min<size_t>(in.n - take, kHdr - 1);
    memcpy(tmp, s->hdr_raw, kHdr);
    memcpy(tmp + kHdr, in.p + take, extra);
    size_t tmp_len = kHdr + extra;
    for (size_t j = 1; j < held; ++j) {
        if (tmp[j] != 0xFB || tmp[j + 1] != 0x98)
            continue;
        forget_previous(s);
        if (tmp_len - j < kHdr) { // the input ends inside this candidate
            memmove(s->hdr_raw, tmp + j, tmp_len - j);
            s->hdr_fill = static_cast<uint8_t>(tmp_len - j);
            in.consume(in.n);
            log_partial(s);
            return true;
        }
        if (try_accept(s, tmp + j)) {
            log_found(s, "[%s] HDR found: idx/len=%d/%d(frlen:%d,fridx=%d,frfmt=%d)\n");
            in.consume(j + kHdr - held);
            QV_LOGN(kFeed, QV_LOG_TRC, "[%s] sync hdr: skip %d bytes\n", static_cast<int>(j));
            add_skipped(s, static_cast<uint32_t>(j));
            check_header(s);
            return true;
        }
    }
    return false;
}

// Completes a header held from earlier chunks.
void continue_partial(qv_stream_t *s, Input &in) {
    size_t take = std::min<size_t>(kHdr - s->hdr_fill, in.n);
    memcpy(s->hdr_raw + s->hdr_fill, in.p, take);
    if (s->hdr_fill + take < kHdr) {
        s->hdr_fill = static_cast<uint8_t>(s->hdr_fill + take);
        in.consume(take);
        log_partial(s);
        return;
    }
    if (!try_accept(s, s->hdr_raw)) {
        size_t held = s->hdr_fill;
        s->hdr_fill = 0;
        if (!rescan_held(s, in, held, take))
            search(s, in, false);
        return;
    }
    log_found(s, "[%s] HDR found: idx/len=%d/%d(frlen:%d,fridx=%d,frfmt=%d)\n");
    in.consume(take);
    check_header(s);
}

void end_segment(qv_stream_t *s) {
    s->seg_done = 1;
    s->got = s->sum = 0;
    s->carry_n = 0;
}

// Payload of the current segment. It goes into the frames before its sum is
// known; a wrong sum takes back what the segment's last bytes added.
void take_payload(qv_stream_t *s, Input &in) {
    const qv_stream_hdr_t &h = s->hdr;
    size_t k = std::min<size_t>(in.n, h.len - s->got);
    s->got += static_cast<uint32_t>(k);
    const AppendMark mark = mark_append(s);
    append(s, in.p, k);
    in.consume(k);
    if (s->got == h.len) {
        if (h.flags1 & QV_STREAM_FLAG1_DSUM) {
            QV_LOGN(kFeed, QV_LOG_TRC, "[%s] check data checksum: sidx=%d\n", static_cast<int>(h.sidx));
            if (s->sum != h.dsum) {
                undo_append(s, mark);
                QV_LOGN(kFeed, QV_LOG_DBG, "[%s] discard frame: verify data checksum failed: sidx=%d\n",
                        static_cast<int>(h.sidx));
                discard_cur(s);
                s->discarding = 1;
                end_segment(s);
                return;
            }
        }
        end_segment(s);
    }
    QV_LOGN(kFeed, QV_LOG_TRC, "[%s] Add %d bytes to frlist\n", static_cast<int>(k));
    refresh(s);
}

} // namespace

// Words are counted from the start of the payload, so a word split across
// chunks or frames still counts whole.
void qv::stream::copy_payload(qv_stream_t *s, uint8_t *dst, const uint8_t *p, size_t k) {
    if (!(s->hdr.flags1 & QV_STREAM_FLAG1_DSUM)) {
        if (dst)
            memcpy(dst, p, k);
        return;
    }
    if (s->carry_n) {
        size_t t = std::min<size_t>(4u - s->carry_n, k);
        memcpy(s->carry + s->carry_n, p, t);
        if (dst) {
            memcpy(dst, p, t);
            dst += t;
        }
        s->carry_n = static_cast<uint8_t>(s->carry_n + t);
        p += t;
        k -= t;
        if (s->carry_n < 4)
            return;
        s->sum += sum_le32(s->carry, 1);
        s->carry_n = 0;
    }
    size_t words = k / 4;
    s->sum += dst ? copy_sum_le32(dst, p, words) : sum_le32(p, words);
    s->carry_n = static_cast<uint8_t>(k - 4 * words);
    memcpy(s->carry, p + 4 * words, s->carry_n);
    if (dst)
        memcpy(dst + 4 * words, p + 4 * words, s->carry_n);
}

bool qv::stream::feed_input(qv_stream_t *s, const void *data, int32_t len) {
    if (!s)
        return false;
    if (!data || len < 0)
        len = 0;
    QV_LOGN(kFeed, QV_LOG_TRC, "[%s] %d raw bytes\n", static_cast<int>(len));
    if (s->max_frames.load(std::memory_order_relaxed) != s->seen_max)
        refresh(s); // a new maximum applies from this feed on
    Input in{static_cast<const uint8_t *>(data), static_cast<size_t>(len)};
    while (in.n) {
        if (s->hdr_fill == kHdr) {
            if (s->discarding || s->seg_done) {
                const qv_stream_hdr_t &h = s->hdr;
                s->prev_sidx = h.sidx;
                s->prev_fridx = h.fridx;
                s->fridx_step = static_cast<uint16_t>(h.frlen < h.len ? h.len / h.frlen : 1);
                if (s->seg_done) {
                    s->seg_done = 0;
                    s->hdr_fill = 0;
                }
                search(s, in, true);
            } else {
                take_payload(s, in);
            }
        } else if (s->hdr_fill > 0) {
            continue_partial(s, in);
        } else {
            search(s, in, false);
        }
    }
    return s->nready.load(std::memory_order_relaxed) != 0;
}
