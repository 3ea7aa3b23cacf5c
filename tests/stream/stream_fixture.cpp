/*
 * Turns frame indices and sizes into the bytes a camera would send, then drives a parser with them
 * and collects what comes out. Stream::frame() and multi() cut generated content into segments, a
 * test may alter these, and add() encodes them and moves next_sidx on. Building a segment leaves
 * next_sidx alone, so each frame has to be added before the next is built. The chunk lists decide
 * where feed() splits the bytes. As content depends on index and length alone, a fetched frame can
 * be checked against a fresh frame_data() call.
 */
#include "stream_fixture.h"

#include "stream/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qvtest {

namespace {

void put16(uint8_t *p, uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = (v >> (8 * i)) & 0xFF;
}

} // namespace

Bytes frame_data(uint16_t fridx, uint32_t frlen) {
    Bytes b(frlen);
    // Without the i >> 9 term the pattern would repeat every 256 bytes and hide data moved by that
    // much. For frame 1, byte 0 is 131 and byte 512 is 132.
    for (uint32_t i = 0; i < frlen; ++i)
        b[i] = static_cast<uint8_t>(fridx * 131u + i * 7u + (i >> 9));
    // The odd stride puts pairs at 40, 137, 234 and so on, at even and odd offsets alike. Frames
    // shorter than 42 bytes get none.
    for (uint32_t i = 40; i + 1 < frlen; i += 97) {
        b[i] = 0xFB;
        b[i + 1] = 0x98;
    }
    return b;
}

// The top byte tells the word and the low half the frame: word 2 of frame 3 is 0x03000003.
uint32_t frame_attr(uint16_t fridx, int word) { return 0x01000000u * (word + 1) + fridx; }

uint32_t word_sum(const Bytes &payload) {
    uint32_t sum = 0;
    // Trailing bytes that fill no word are left out: a payload of 3003 bytes sums 750 words and
    // ignores three bytes.
    for (size_t i = 0; i + 4 <= payload.size(); i += 4)
        sum += payload[i] | payload[i + 1] << 8 | payload[i + 2] << 16 |
               static_cast<uint32_t>(payload[i + 3]) << 24;
    return sum;
}

Bytes encode(const Seg &seg) {
    Bytes out(QV_STREAM_HDR_SIZE);
    uint8_t *h = out.data();
    put16(h + 0, QV_STREAM_SYNC);
    put16(h + 2, seg.sidx);
    // A nonzero len is written as it is, so a header can claim a length its payload does not have.
    put32(h + 4, seg.len ? seg.len : static_cast<uint32_t>(seg.payload.size()));
    put32(h + 8, seg.frlen);
    put16(h + 12, seg.fridx);
    put16(h + 14, seg.frfmt);
    for (int i = 0; i < 3; ++i)
        put32(h + 16 + 4 * i, seg.attr[i]);
    put32(h + 28, seg.dsum ? word_sum(seg.payload) : 0);
    h[32] = seg.start ? 1 : 0;
    h[33] = seg.dsum ? 1 : 0;
    // Written last because the sum covers the 34 bytes before it.
    put16(h + 34, static_cast<uint16_t>(qv_stream_hash16(h, 34, 0) + seg.hsum_delta));
    out.insert(out.end(), seg.payload.begin(), seg.payload.end());
    return out;
}

// The parts must not add up to more than frlen, or the slices run past the data. Parts of 40000,
// 40000 and 20000 start at 0, 40000 and 80000, and the first alone is marked as a frame start.
std::vector<Seg> Stream::frame(uint16_t fridx, uint32_t frlen, std::vector<uint32_t> parts) {
    if (parts.empty())
        parts.push_back(frlen);
    Bytes data = frame_data(fridx, frlen);
    std::vector<Seg> segs;
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        Seg s;
        s.sidx = static_cast<uint16_t>(next_sidx + i);
        s.frlen = frlen;
        s.fridx = fridx;
        for (int w = 0; w < 3; ++w)
            s.attr[w] = frame_attr(fridx, w);
        s.start = i == 0;
        s.payload.assign(data.begin() + at, data.begin() + at + parts[i]);
        at += parts[i];
        segs.push_back(s);
    }
    return segs;
}

// The header describes the first frame alone: frlen stays the size of one frame while the payload
// holds count times that.
Seg Stream::multi(uint16_t fridx, uint32_t frlen, int count) {
    Seg s = frame(fridx, frlen)[0];
    for (int j = 1; j < count; ++j) {
        Bytes more = frame_data(static_cast<uint16_t>(fridx + j), frlen);
        s.payload.insert(s.payload.end(), more.begin(), more.end());
    }
    return s;
}

Stream &Stream::add(const std::vector<Seg> &segs) {
    for (const Seg &s : segs) {
        Bytes b = encode(s);
        bytes.insert(bytes.end(), b.begin(), b.end());
        // Follows the segment's own index, so a jump a test made carries on: after an edited 5
        // comes 6.
        next_sidx = static_cast<uint16_t>(s.sidx + 1);
    }
    return *this;
}

// next_sidx stays put, so garbage leaves no gap in the numbering. A test that sends a real segment
// this way has to advance it itself.
Stream &Stream::raw(const Bytes &b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
}

std::vector<Chunking> chunkings(size_t total) {
    std::vector<Chunking> out;
    out.push_back({"whole", {total}});
    // 35, 36 and 37 lie around the header size, so chunk ends fall just before, on and just after
    // its end. The last chunk takes the remainder: 10 by 3 gives 3, 3, 3, 1.
    for (size_t n : {1, 2, 3, 5, 10, 35, 36, 37, 64, 1000, 4093, 153600}) {
        Chunking c{"by " + std::to_string(n), {}};
        for (size_t left = total; left; left -= std::min(left, n))
            c.sizes.push_back(std::min(left, n));
        out.push_back(c);
    }
    for (unsigned seed : {1u, 2u, 3u}) {
        // Fixed seeds make a failing chunking come back on the next run.
        std::mt19937 rng(seed);
        // Small chunks for the header paths, larger ones for the payload.
        std::uniform_int_distribution<size_t> pick(1, seed == 3 ? 70000 : 80);
        Chunking c{"random " + std::to_string(seed), {}};
        for (size_t left = total; left;) {
            size_t n = std::min(left, pick(rng));
            c.sizes.push_back(n);
            left -= n;
        }
        out.push_back(c);
    }
    return out;
}

// Offsets must ascend and stay within total, as the unsigned differences would wrap. A total of
// 100 split at 10 and 60 gives 10, 50, 40.
std::vector<size_t> split_at(size_t total, std::vector<size_t> offsets) {
    std::vector<size_t> sizes;
    size_t at = 0;
    for (size_t o : offsets) {
        sizes.push_back(o - at);
        at = o;
    }
    if (total > at)
        sizes.push_back(total - at);
    return sizes;
}

void feed(qv_stream_t *s, const Bytes &stream, const std::vector<size_t> &sizes) {
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        qv_stream_feed_input(s, stream.data() + at, static_cast<int32_t>(sizes[i]));
        at += sizes[i];
        std::string bad = qv::stream::self_check(s);
        // A failure leaves this function but not the test that called it; callers that must stop
        // check HasFatalFailure().
        ASSERT_EQ(bad, "") << "after chunk " << i << " ending at byte " << at;
    }
}

std::vector<Fetched> fetch_all(qv_stream_t *s) {
    std::vector<Fetched> out;
    for (;;) {
        qv_stream_finfo_t info{};
        // Peeks first to learn the length, so the buffer can be sized before the second call takes
        // the frame. That removal is what lets the loop end.
        if (qv_stream_fetch_frames(s, nullptr, 0, 1, &info, true) != 1)
            break;
        Fetched f{info, Bytes(info.frlen)};
        EXPECT_EQ(qv_stream_fetch_frames(s, f.data.data(), f.data.size(), 1, nullptr, false), 1);
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace qvtest
