// The replay-file transport: a recording opened as a device. An event
// thread per device reads the recording's raw frames and hands each to the
// capture callback as one complete stream segment, so the parser and all
// above it work as for a camera.
#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "stream/wire.h"
#include "transport/file/file_priv.h"
#include "transport/file/replay.h"
#include "transport/lldev.h"
#include "transport/registry.h"

#include <chrono>
#include <cstring>

namespace qv::file_ll {

namespace {

// Plays a recording back through the operation table the dispatch uses for any transport. Opening
// parses the file, with on_property filling the Replay, and starts an event thread that stays
// paused. Starting a capture rewinds, stores the callback and wakes the thread, which then reads a
// frame, delivers it and waits out the frame interval. Control calls share the Replay with it
// under the lock; `busy` marks the stretch it works unlocked, which other threads wait out before
// touching the reader. Closing joins the thread before freeing the Replay.
constexpr const char *kOpenName = "file_ll_dev_open";
constexpr const char *kThreadName = "_file_ll_evt_thread";

// The private pointer is untyped, so it is cast only after if_type shows that it belongs to this
// transport. A replay that is not open also gives null.
Replay *priv_of(qvoro_lldev_t *lldev) {
    if (!lldev || lldev->desc.if_type != QVORO_DEV_IF_FILE)
        return nullptr;
    return static_cast<Replay *>(lldev->desc.priv);
}

// Waits (with `r.lock` held) until the event thread is between frames. The
// thread itself never waits for itself.
void wait_idle(Replay &r, std::unique_lock<std::mutex> &held) {
    // `busy` stays set during the capture callback, so a stop or start made from inside it would
    // otherwise block forever. Such a call goes ahead while its own frame is still being
    // delivered.
    if (std::this_thread::get_id() != r.thread_id)
        r.wake.wait(held, [&] { return !r.busy; });
}

// One frame is one segment, so len equals frlen, and both indexes carry the delivery count, which
// wraps to 0 after 65535.
void segment_header(const Replay &r, uint32_t frame_size, uint32_t delivered, uint8_t *out) {
    const qvoro_frame_info_t &fi = r.info;
    qv_stream_hdr_t h{};
    h.sidx = static_cast<uint16_t>(delivered);
    h.len = frame_size;
    h.frlen = frame_size;
    h.fridx = static_cast<uint16_t>(delivered);
    h.frfmt = fi.frame_format;
    // Formats below 256 share one word between width and height: 320 x 240 becomes 0x00F00140. The
    // others have a full 32-bit word for each.
    if (fi.frame_format < 256) {
        h.attr0 = (fi.width & 0xFFFF) | (fi.height & 0xFFFF) << 16;
        // Going through uint16_t first keeps a negative value from spreading its sign bits into
        // the other half.
        h.attr1 = uint32_t(uint16_t(fi.temp_cb)) | uint32_t(uint16_t(fi.temp_ib)) << 16;
    } else {
        h.attr0 = fi.width;
        h.attr1 = fi.height;
    }
    h.attr2 = uint32_t(fi.bpp) | uint32_t(fi.rsv0) << 8 | uint32_t(fi.rsv1) << 16;
    h.dsum = 0;
    h.flags0 = QV_STREAM_FLAG0_FRAME_START;
    h.flags1 = 0; // no payload sum to check
    // Sealing comes last, since the header hash covers the fields set above.
    qv::stream::seal_hdr(&h, out);
}

// Runs from open until release asks it to stop. The lock is held at the top of each pass and
// dropped while reading and calling back, so control calls can get in. Both pointers must outlive
// the thread, which release ensures by joining it first.
void event_thread(qvoro_lldev_t *lldev, Replay *rp) {
    Replay &r = *rp;
    QV_LOGN(kThreadName, QV_LOG_DBG, "[%s] enter\n");
    QV_LOGN("_ll_event_loop", QV_LOG_TRC, "[%s] Enter ll event loop...\n");
    const uint32_t frame_size = static_cast<uint32_t>(frame_bytes(r));
    auto buf = qv::mem::try_array<uint8_t>(frame_size);
    if (!buf)
        QV_LOGE(kThreadName, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
    uint8_t hdr[qv::stream::kHdrSize];

    std::unique_lock<std::mutex> held(r.lock);
    while (buf) {
        // A pause set by cap_abort without the lock is noticed here, before the next frame is
        // read.
        r.wake.wait(held, [&] { return r.stop_request || !r.paused.load(); });
        if (r.stop_request)
            break;
        // Copied under the lock, so header and payload go to the same callback even if that
        // callback starts a new capture. `run` is compared after delivery to see whether one was
        // started.
        const uint32_t run = r.run;
        const qvoro_ll_cap_cb_t cb = r.cb;
        void *const user = r.user;
        // Set before the lock is let go: whoever takes the lock next sees it and waits, so the
        // reader is not used by two threads at once.
        r.busy = true;
        held.unlock();

        uint64_t ts_ms = 0;
        uint32_t frame_no = 0;
        const int64_t got = r.reader->read_node(r.node, buf.get(), frame_size, &ts_ms, &frame_no);
        bool eof = false, paced = false;
        // A full frame is delivered, 0 means end of file, and any other length is logged and
        // dropped.
        if (got == int64_t(frame_size)) {
            QV_LOGN(kThreadName, QV_LOG_TRC, "[%s] Get frame # %u @ %u ( %d bytes )\n", frame_no,
                    unsigned(ts_ms / 1000), int(frame_size));
            if (cb) {
                segment_header(r, frame_size, r.delivered, hdr);
                // The header and its payload go out as two consecutive data events, in the order
                // the stream parser expects the bytes.
                cb(lldev, QVORO_LL_EVT_DATA, hdr, int32_t(sizeof hdr), user);
                cb(lldev, QVORO_LL_EVT_DATA, buf.get(), int32_t(frame_size), user);
                ++r.delivered;
            }
            // Only a full frame is followed by the frame interval; after a bad read the loop moves
            // straight on.
            paced = true;
        } else if (got != 0) {
            QV_LOGN(kThreadName, QV_LOG_DBG, "[%s] load frames from file failed: frbuf_len:%d len=%d\n",
                    int(frame_size), int(got));
        } else {
            QV_LOGN(kThreadName, QV_LOG_DBG, "[%s] stop capture: file EOF met\n");
            // Sent while `busy` is still set, so a cap_stop on another thread returns only after
            // this callback has.
            if (cb)
                cb(lldev, QVORO_ERR_CAP_EOF, nullptr, 0, user);
            eof = true;
        }

        held.lock();
        r.busy = false;
        // A start or rewind meanwhile begins a new replay: this end of file
        // was the old one's.
        if (eof && r.run == run)
            r.paused.store(true);
        // Wakes callers in wait_idle; `busy` must already be false, or they would go back to
        // sleep.
        r.wake.notify_all();
        const uint32_t fps = r.fps.load();
        // A rate of 0 means no pause at all; 30 gives 1000 / 30 = 33 ms, and rates above 1000 give
        // 0 ms. Waiting on the condition variable releases the lock, and a stop request or new run
        // can cut the pause short.
        if (paced && fps != 0)
            r.wake.wait_for(held, std::chrono::milliseconds(1000 / fps),
                            [&] { return r.stop_request || r.run != run; });
    }
    held.unlock();
    QV_LOGN("_ll_event_loop", QV_LOG_TRC, "[%s] Exit ll event loop...\n");
    QV_LOGN(kThreadName, QV_LOG_DBG, "[%s] exit\n");
}

// Ends the thread and releases everything of an open (or half-open) replay.
void release(qvoro_lldev_t *lldev, Replay *r) {
    {
        // The lock's scope ends before the join, because the thread needs the lock to see the
        // request and leave. Release must not run on the event thread, which cannot join itself.
        std::unique_lock<std::mutex> held(r->lock);
        if (r->thread.joinable() && !r->stop_request) {
            QV_LOGN("file_ll_dev_close", QV_LOG_DBG, "[%s] stop evt thread...\n");
            r->stop_request = true;
            r->wake.notify_all();
        }
    }
    if (r->thread.joinable())
        r->thread.join();
    if (r->extraction)
        fclose(r->extraction);
    // Deleted only after the join, as the thread uses the record up to its last pass. Clearing the
    // pointer makes a second close find nothing to do.
    delete r;
    lldev->desc.priv = nullptr;
}

bool file_init() { return true; }
void file_uninit() {}
void file_set_debug(uint32_t) {}

// A device that already has a private record is refused, so an open replay cannot be overwritten.
// Once the record is attached, each failure goes through release, which leaves the device free for
// another attempt.
qvoro_lldev_t *file_dev_open(qvoro_lldev_t *lldev) {
    if (!lldev || lldev->desc.if_type != QVORO_DEV_IF_FILE || lldev->desc.priv)
        return nullptr;
    const char *path = lldev->desc.if_info.file.name;
    if (!path || !path[0])
        return nullptr;
    auto *r = new (std::nothrow) Replay;
    if (!r) {
        QV_LOGE("_file_ll_dev_priv_alloc", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return nullptr;
    }
    lldev->desc.priv = r;
    // Memory running out during the parse ends up as a null reader, handled below like a file that
    // could not be opened.
    try {
        r->reader = qv::oni::Reader::open(path, on_property, r);
    } catch (const std::bad_alloc &) {
        r->reader.reset();
    }
    // The parse is over, so the extracted file is complete. The pointer is cleared after closing
    // so that release does not close it again.
    if (r->extraction) {
        QV_LOGN("_file_ll_dev_open", QV_LOG_DBG, "[%s] Extracted calib file `%s` from replay.\n",
                r->calib_name.c_str());
        fclose(r->extraction);
        r->extraction = nullptr;
    }
    r->opened = true;
    if (!r->reader) {
        release(lldev, r);
        return nullptr;
    }
    if (!r->node) {
        QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] No replay stream found in %s\n", path);
        release(lldev, r);
        return nullptr;
    }
    // A frame no record can hold is not in the recording: nothing to replay.
    if (frame_bytes(*r) == 0 || frame_bytes(*r) > qv::oni::max_payload) {
        QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] frame size %llu of %s cannot be replayed\n",
                static_cast<unsigned long long>(frame_bytes(*r)), path);
        release(lldev, r);
        return nullptr;
    }
    r->reader->rewind();
    QV_LOGN(kOpenName, QV_LOG_DBG, "[%s] open file dev: prod = %s, WxHxN = %dx%dx%d, modfreq=%u\n",
            r->product, int(r->info.width), int(r->info.height), int(r->sub_frames), r->mod_freq);
    try {
        // Started once reader, node and frame size have been checked, since the thread uses them
        // without looking. It parks at once because `paused` begins true, so no callback can need
        // thread_id before the next line sets it.
        r->thread = std::thread(event_thread, lldev, r);
        r->thread_id = r->thread.get_id();
    } catch (const std::exception &) {
        QV_LOGN(kOpenName, QV_LOG_ERR, "[%s]  create evt thread failed\n");
        release(lldev, r);
        return nullptr;
    }
    // Bound last, so a failed open leaves the device unbound and the dispatch can offer it
    // elsewhere.
    lldev->desc.ops = &qv::file_ll_ops;
    return lldev;
}

// Recordings are opened by path only; null lets the dispatch report that nobody took the
// descriptor.
qvoro_lldev_t *file_dev_open_by_fd(qvoro_lldev_t *, int32_t) { return nullptr; }

void file_dev_close(qvoro_lldev_t *lldev) {
    if (!lldev || lldev->desc.if_type != QVORO_DEV_IF_FILE)
        return;
    Replay *r = priv_of(lldev);
    if (!r) {
        QV_LOGN("file_ll_dev_close", QV_LOG_DBG, "[%s] device no need to closed!\n");
        return;
    }
    release(lldev, r);
}

int32_t file_dev_list(qvoro_dev_desc_t *, int32_t) { return 0; }

// There is no hardware to command: this reports success and leaves the caller's buffer as it was.
bool file_exe_cmd(qvoro_lldev_t *, uint8_t, uint8_t, uint16_t, uint8_t *, uint32_t, uint32_t) {
    return true;
}

int32_t file_tx_data(qvoro_lldev_t *, uint8_t *, uint32_t) { return 0; }

// Neither locks nor waits, so a frame already being read may still arrive after this returns.
// cap_stop is the call that waits.
void file_cap_abort(qvoro_lldev_t *lldev) {
    if (Replay *r = priv_of(lldev))
        r->paused.store(true);
}

bool file_cap_start(qvoro_lldev_t *lldev, uint32_t, qvoro_ll_cap_cb_t cb, void *user) {
    Replay *r = priv_of(lldev);
    if (!r)
        return false;
    std::unique_lock<std::mutex> held(r->lock);
    if (r->stop_request)
        return false;
    // The reader, callback and counter may change only while the thread is between frames.
    wait_idle(*r, held);
    // Every replay starts from the first frame.
    r->reader->rewind();
    r->cb = cb;
    r->user = user;
    r->delivered = 0;
    // A new run number tells the event thread that an end of file or pause it is still handling
    // belongs to the previous replay.
    ++r->run;
    r->paused.store(false);
    r->wake.notify_all();
    return true;
}

bool file_cap_stop(qvoro_lldev_t *lldev) {
    Replay *r = priv_of(lldev);
    if (!r)
        return false;
    std::unique_lock<std::mutex> held(r->lock);
    if (r->stop_request)
        return false;
    // Set before waiting: wait_idle gives up the lock, and an unpaused thread could use that to
    // begin another frame.
    r->paused.store(true);
    // Once stop returns, no frame of this capture arrives.
    wait_idle(*r, held);
    return true;
}

// Leaves `paused` and the delivery count alone, so a running capture carries on from the first
// frame with its indexes still rising. Called from the end-of-file callback, the changed run
// number keeps the thread from pausing and the recording plays again.
bool file_dev_reset(qvoro_lldev_t *lldev, uint8_t) {
    Replay *r = priv_of(lldev);
    if (!r)
        return false;
    std::unique_lock<std::mutex> held(r->lock);
    wait_idle(*r, held);
    r->reader->rewind();
    ++r->run;
    return true;
}

bool file_reg_write(qvoro_lldev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) { return true; }
// Reports success without writing to the value array, which keeps what the caller put there.
bool file_reg_read(qvoro_lldev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return true; }

// All items are gone through even after a refusal, so a list with both a modulation frequency and
// a frame rate applies the rate and still returns false. Other ids are accepted without effect.
bool file_param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) {
    Replay *r = priv_of(lldev);
    if (!r || n < 0 || (n > 0 && !items))
        return false;
    bool ok = true;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t v = qv::bytes::get_le32(items[i].value);
        if (items[i].id == QVORO_PARAM_FRAME_RATE) {
            r->fps.store(v);
            QV_LOGN("file_ll_param_set", QV_LOG_DBG, "[%s] file replay set fps to %d\n", int(v));
        } else if (items[i].id == QVORO_PARAM_MOD_FREQ) {
            QV_LOGN("file_ll_param_set", QV_LOG_DBG, "[%s] replay file not support change mod freq to %u\n",
                    v);
            ok = false;
        }
    }
    {
        // A new rate applies to the pause after the frame being delivered.
        std::lock_guard<std::mutex> g(r->lock);
        r->wake.notify_all();
    }
    return ok;
}

// Each value is zeroed before it is filled. An unknown id therefore reads as zeros with its length
// untouched, and the call still returns true.
bool file_param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) {
    Replay *r = priv_of(lldev);
    if (!r || n < 0 || (n > 0 && !items))
        return false;
    for (int32_t i = 0; i < n; ++i) {
        qvoro_param_wire_t &it = items[i];
        memset(it.value, 0, sizeof it.value);
        switch (it.id) {
        case QVORO_PARAM_MOD_FREQ:
            it.len = 4;
            qv::bytes::put_le32(it.value, r->mod_freq);
            break;
        case QVORO_PARAM_INFO_PRODUCT: {
            // At most 18 characters are returned and no terminator is counted, so readers must go
            // by the length.
            const size_t len = strnlen(r->product, 18);
            memcpy(it.value, r->product, len);
            it.len = static_cast<uint8_t>(len);
            break;
        }
        case QVORO_PARAM_INFO_SERIAL:
            // The length covers 12 bytes but only the first four are filled; the rest stay zero
            // from the memset.
            it.len = 12;
            qv::bytes::put_le32(it.value, r->s);
            break;
        case QVORO_PARAM_INFO_VERSION:
            it.len = 8;
            memcpy(it.value, r->version_block, 8);
            break;
        case QVORO_PARAM_INFO_SENSOR:
            it.len = 6;
            qv::bytes::put_le16(it.value, r->pid);
            qv::bytes::put_le16(it.value + 2, r->cid);
            qv::bytes::put_le16(it.value + 4, r->wid);
            break;
        case QVORO_PARAM_FRAME_RATE:
            it.len = 4;
            qv::bytes::put_le32(it.value, r->fps.load());
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

} // namespace qv::file_ll

namespace qv::replay {

// Waits for the thread to be idle because counting uses the same reader. A device without an open
// replay gives -1, which no count can be confused with.
int64_t frame_count(qvoro_lldev_t *lldev) {
    using namespace qv::file_ll;
    Replay *r = priv_of(lldev);
    if (!r || !r->reader)
        return -1;
    std::unique_lock<std::mutex> held(r->lock);
    wait_idle(*r, held);
    return r->reader->frame_count(r->node);
}

// `flush` runs with the lock held, after the seek and before another frame can be read, so the
// caller can drop what it buffered from the old position. It must not call back into operations
// that take this lock, which is not recursive. A failed seek skips it.
bool seek(qvoro_lldev_t *lldev, uint32_t index, void (*flush)(void *), void *arg) {
    using namespace qv::file_ll;
    Replay *r = priv_of(lldev);
    if (!r || !r->reader)
        return false;
    std::unique_lock<std::mutex> held(r->lock);
    wait_idle(*r, held);
    if (!r->reader->seek(r->node, index))
        return false;
    if (flush)
        flush(arg);
    return true;
}

} // namespace qv::replay

namespace qv {

// Fills every slot the dispatch calls, so operations without meaning for a recording get their
// answer from the stubs above and not from the dispatch's fallback. Designated initialisers must
// keep the declaration order of the table.
const qvoro_ll_ops_t file_ll_ops = {
    .init = qv::file_ll::file_init,
    .uninit = qv::file_ll::file_uninit,
    .set_debug = qv::file_ll::file_set_debug,
    .dev_open = qv::file_ll::file_dev_open,
    .dev_open_by_fd = qv::file_ll::file_dev_open_by_fd,
    .dev_close = qv::file_ll::file_dev_close,
    .dev_list = qv::file_ll::file_dev_list,
    .exe_cmd = qv::file_ll::file_exe_cmd,
    .tx_data = qv::file_ll::file_tx_data,
    .cap_abort = qv::file_ll::file_cap_abort,
    .cap_start = qv::file_ll::file_cap_start,
    .cap_stop = qv::file_ll::file_cap_stop,
    .dev_reset = qv::file_ll::file_dev_reset,
    .reg_write = qv::file_ll::file_reg_write,
    .reg_read = qv::file_ll::file_reg_read,
    .param_set = qv::file_ll::file_param_set,
    .param_get = qv::file_ll::file_param_get,
};

} // namespace qv
