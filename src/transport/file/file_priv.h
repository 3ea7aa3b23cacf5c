// The replay-file transport's private record, hung on the device record
// while a recording is open.
#pragma once

#include "qvoro.h"
#include "record/oni_reader.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qv::file_ll {

struct Replay {
    std::unique_ptr<qv::oni::Reader> reader;
    qv::oni::RNode *node = nullptr; // "QV_REPLAY"
    float version = 0;
    uint32_t sub_frames = 4; // N, from "QV_FRAME_FMT"
    std::atomic<uint32_t> fps{0};
    uint32_t mod_freq = 0;
    uint32_t delivered = 0; // since capture start; event thread only
    uint64_t hw_id = 0;
    uint16_t pid = 0, wid = 0, cid = 0;
    uint32_t s = 0;
    std::string calib_name;
    char product[33] = {};
    uint8_t version_block[8] = {};
    // The frame information as the recording has it so far.
    qvoro_frame_info_t info{0, 2, 0, 320, 240, 0, 0, 0, 250, 250, 0, 0};
    std::FILE *extraction = nullptr;
    bool opened = false; // open has finished: identity properties are fixed

    // `lock` guards the capture state below and every use of the reader
    // outside the event thread's own reads: a rewind, seek or count waits
    // until the thread is not busy, and the thread only becomes busy under
    // the lock, so reads and rewinds never meet.
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> paused{true}; // cap_abort sets it without the lock
    bool stop_request = false;
    bool busy = false;   // the thread reads or delivers a frame
    uint32_t run = 0;    // counts capture starts and rewinds
    qvoro_ll_cap_cb_t cb = nullptr;
    void *user = nullptr;
    std::thread thread;
    std::thread::id thread_id;
};

// The reader's property callback (user pointer: the Replay).
void on_property(qv::oni::Reader &reader, qv::oni::PropKind kind, const char *name,
                 const void *value, size_t size, void *user);

// Bytes of one replayed frame: frame_size, else width x height x 2 x N.
uint64_t frame_bytes(const Replay &r);

} // namespace qv::file_ll
