// Arbitrary streams in arbitrary chunkings, with fetches, peeks, resets and
// new maximums in between. The input first describes a stream (raw bytes
// and segments with correct header sums, so the fuzzer reaches the
// reassembly paths), then drives the feeding. After every call the parser's
// invariants must hold and the statistics must add up.
#include "qvoro.h"
#include "stream/parser.h"
#include "stream/wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t u8() {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
};

void fail(const char *what) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// One segment: header fields from the input, sums made correct (or not).
void add_segment(Reader &in, std::vector<uint8_t> &out) {
    uint8_t mode = in.u8();
    qv_stream_hdr_t h{};
    h.sidx = in.u16();
    // Mostly small lengths so frames complete; now and then the full range.
    h.len = (mode & 1) ? in.u32() : 1u + in.u16() % 3000;
    h.frlen = (mode & 2) ? in.u32() % (1u << 18) : 1u + in.u16() % 2000;
    h.fridx = in.u16();
    h.frfmt = (mode & 4) ? in.u16() : 1;
    h.attr0 = in.u32();
    h.flags0 = in.u8();
    h.flags1 = in.u8();
    size_t len = h.len <= 8192 ? h.len : in.u16() % 8192; // a long segment is cut short
    std::vector<uint8_t> payload(len);
    for (size_t i = 0; i < len; ++i)
        payload[i] = static_cast<uint8_t>(i * 31 + h.fridx);
    h.dsum = qv::stream::sum_le32(payload.data(), len / 4) + ((mode & 8) ? 1 : 0);
    uint8_t raw[QV_STREAM_HDR_SIZE];
    qv::stream::seal_hdr(&h, raw);
    if (mode & 16)
        raw[in.u8() % QV_STREAM_HDR_SIZE] ^= in.u8(); // a damaged header
    out.insert(out.end(), raw, raw + sizeof raw);
    out.insert(out.end(), payload.begin(), payload.end());
}

struct Checker {
    qv_stream_t *s;
    uint64_t fetched = 0; // frames taken since the last reset

    void check() {
        std::string bad = qv::stream::self_check(s);
        if (!bad.empty())
            fail(bad.c_str());
        qv_stream_state_t st;
        qv_stream_get_state(s, &st);
        if (st.frames_moved != fetched + st.frames_dropped + st.frames_ready)
            fail("moved != fetched + dropped + ready");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    qv_stream_cfg_t cfg{in.u8() % 12u};
    qv_stream_t *s = qv_stream_create(&cfg);
    Checker c{s};

    // The stream.
    std::vector<uint8_t> stream;
    for (int parts = in.u8() % 24; parts > 0 && in.n; --parts) {
        uint8_t kind = in.u8();
        if (kind & 1) {
            add_segment(in, stream);
        } else {
            size_t k = std::min<size_t>(kind >> 1, in.n);
            stream.insert(stream.end(), in.p, in.p + k);
            in.p += k;
            in.n -= k;
        }
    }

    // The feeding: the rest of the input chooses chunk sizes and the calls
    // in between; once it is used up, the rest of the stream goes in one
    // chunk (byte by byte, a long stream took the fuzzer a second a run).
    size_t at = 0;
    while (at < stream.size()) {
        const bool rest = !in.n;
        uint8_t op = in.u8();
        if (rest || op < 200) {
            size_t k = rest ? stream.size() - at
                            : std::min<size_t>(stream.size() - at, 1u + (op < 100 ? op % 40 : in.u16()));
            // An exact-size copy, so reading past the chunk trips the sanitizer.
            std::vector<uint8_t> chunk(stream.begin() + at, stream.begin() + at + k);
            bool ready = qv_stream_feed_input(s, chunk.data(), static_cast<int32_t>(k));
            at += k;
            qv_stream_state_t st;
            if (ready != (qv_stream_get_state(s, &st)->frames_ready != 0))
                fail("feed result");
        } else if (op < 240) {
            uint32_t count = op % 4;
            bool peek = op & 4;
            size_t buf_len = in.u16() % 9000;
            std::vector<uint8_t> buf(buf_len);
            qv_stream_state_t st;
            qv_stream_get_state(s, &st);
            qv_stream_finfo_t info{};
            int n = qv_stream_fetch_frames(s, buf_len ? buf.data() : nullptr, buf_len, count, &info, peek);
            if (n != static_cast<int>(std::min(count, st.frames_ready)))
                fail("fetch count");
            if (n && info.frlen == 0)
                fail("empty frame info");
            if (!peek)
                c.fetched += static_cast<uint64_t>(n);
        } else if (op < 250) {
            qv_stream_cfg_t next{op % 6u};
            qv_stream_set_cfg(s, &next);
        } else {
            qv_stream_reset(s);
            c.fetched = 0;
        }
        c.check();
    }
    qv_stream_destroy(s);
    return 0;
}
