// The camera's bulk stream: frames rendered by the sensor model, packed into
// segments (36-byte header and payload), paced at the frame rate or produced
// on demand, with the stream faults applied on the way out.
#include "camera.h"
#include "wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace qvsim {

namespace {

// Bounds both a split segment and a block of whole frames. EPC format 2 takes 614400 bytes a
// frame, so at most five fit in one segment.
constexpr uint32_t kMaxSegLen = 0x2FFFFF;
constexpr uint16_t kSync = 0x98FB;
constexpr uint64_t kMaxBacklog = 2; // frames the camera holds for a slow host
constexpr uint32_t kDevModeDataUp = 9;
constexpr uint16_t kFmtCalibUpload = 171;

// Packed time of day: hour, minute, second, then microseconds / 64.
uint32_t time_word() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t s = tv.tv_sec;
    localtime_r(&s, &t);
    // Hour takes bits 0-4, minute 5-10, second 11-16 and the 64 us ticks bits 17-30; the tick
    // count peaks at 15624, which fits 14 bits. 01:02:03.000640 gives 1 + 64 + 6144 + 10 * 131072
    // = 1316929.
    return static_cast<uint32_t>(t.tm_hour) | (static_cast<uint32_t>(t.tm_min) << 5) |
           (static_cast<uint32_t>(t.tm_sec) << 11) | ((static_cast<uint32_t>(tv.tv_usec) / 64) << 17);
}

} // namespace

bool Camera::set_format(uint16_t f) {
    // A size of 0 marks a format the family does not send, and the old format then stays in force.
    // The TI size ignores the format, so that family accepts every number here.
    if (frame_bytes(fam_, f) == 0)
        return false;
    format_ = f;
    return true;
}

// Checks everything before storing anything, so a refused call leaves the old settings whole. A
// seg_len of 0 means no splitting, and only then does frames_per_seg have an effect, through
// group_size.
bool Camera::set_segmenting(uint32_t seg_len, uint32_t frames_per_seg, bool checksum) {
    if (seg_len > kMaxSegLen || frames_per_seg < 1 || frames_per_seg > 64)
        return false;
    seg_len_ = seg_len;
    frames_per_seg_ = frames_per_seg;
    checksum_ = checksum;
    return true;
}

bool Camera::set_scene(const std::string &scene, std::string *err) {
    if (!scene_.build(scene, fam_, err))
        return false;
    // The sample cache in Synth compares the scene's address and the SensorState. The address of
    // scene_ stays the same after a rebuild, so this count is what makes the cached samples stale.
    ++scene_version_;
    return true;
}

void Camera::set_pacing(bool on, Clock::time_point now) {
    pace_ = on;
    pace_origin_ = now;
    // Origin and base move together: frame_time counts periods from this pair, so the next frame
    // falls due one period after now instead of being measured against an old schedule.
    pace_base_ = frame_seq_;
}

void Camera::start_stream(Clock::time_point now) {
    stop_stream();
    streaming_ = true;
    // The sensor settles before the first frame is timed.
    synth_.prepare(scene_, sensor_state(now));
    // Reads the clock again because building the samples above takes time; timing from the older
    // `now` could make the first frames overdue at once.
    pace_origin_ = Clock::now();
    pace_base_ = frame_seq_;
    upload_next_ = 0;
    upload_origin_ = pace_origin_;
    ++counters_.captures_started;
}

void Camera::stop_stream() {
    streaming_ = false;
    // Clearing the count keeps a half-delivered group out of frames_sent. The sequence and index
    // counters are left alone, so numbering carries on across a restart.
    group_frames_ = 0;
    segs_.clear();
    seg_i_ = seg_pos_ = 0;
}

// Frames travel in groups: one frame (split into segments or not) or
// several whole frames in one segment.
static uint32_t group_size(uint32_t seg_len, uint32_t frames_per_seg, size_t frame_len) {
    // Also keeps a zero frame length away from the division below.
    if (seg_len != 0 || frame_len == 0)
        return 1;
    return std::max<uint32_t>(1, std::min<uint32_t>(frames_per_seg, static_cast<uint32_t>(kMaxSegLen / frame_len)));
}

Clock::time_point Camera::frame_time(uint64_t seq) const {
    uint32_t fps = std::max<uint32_t>(1, param_u32(12));
    auto period = std::chrono::nanoseconds(1000000000LL / fps);
    // The + 1 puts the first frame a full period after the origin: at 20 fps the frames fall due
    // at 50, 100 and 150 ms.
    return pace_origin_ + period * static_cast<int64_t>(seq - pace_base_ + 1);
}

bool Camera::uploading() const { return param_u32(0) == kDevModeDataUp; }

// The pack goes out once per capture start at the frame rate, whatever the
// pacing setting: the host takes it through a short ready list.
Clock::time_point Camera::upload_time() const {
    const uint32_t fps = std::max<uint32_t>(1, param_u32(12));
    // Without the + 1 of frame_time, the first pack frame is due right at the capture start.
    return upload_origin_ + std::chrono::nanoseconds(1000000000LL / fps) * static_cast<int64_t>(upload_next_);
}

bool Camera::frame_due(Clock::time_point now) const {
    if (!streaming_)
        return false;
    // Tested ahead of pace_, so the pack keeps its timing with pacing off and stops once its last
    // frame has been built.
    if (uploading())
        return upload_next_ < calib_pack_.size() / kCalibFrameBytes && now >= upload_time();
    if (!pace_)
        return true;
    uint32_t k = group_size(seg_len_, frames_per_seg_, frame_bytes(fam_, format_));
    // A group goes out as a whole, so it waits for its last frame: with k = 4, the time of
    // frame_seq_ + 3 decides.
    return now >= frame_time(frame_seq_ + k - 1);
}

void Camera::temperatures(Clock::time_point now, int16_t *cb, int16_t *ib) const {
    if (!drift_) {
        *cb = 300;
        *ib = 320;
        return;
    }
    // Boards warm up from 25 degC towards 42 and 50 degC.
    double t = std::chrono::duration<double>(now - power_on_).count();
    // The values are in 0.1 degC. After 300 s f is 0.632, which gives cb = 357 and ib = 415.
    double f = 1.0 - std::exp(-t / 300.0);
    *cb = static_cast<int16_t>(std::lround(250.0 + 170.0 * f));
    *ib = static_cast<int16_t>(std::lround(270.0 + 230.0 * f));
}

// Synth reuses its noise-free samples while this state compares equal, so a new setting that
// alters the samples has to be carried in here too. With drift on, each 0.1 degC step of a board
// therefore causes a rebuild.
SensorState Camera::sensor_state(Clock::time_point now) const {
    SensorState st;
    st.fam = fam_;
    st.format = format_;
    st.mod_freq = param_u32(1);
    st.intg[0] = param_u16(13);
    st.intg[1] = param_u16(16);
    temperatures(now, &st.temp_cb, &st.temp_ib);
    st.fpn_mm = fpn_mm_;
    st.scene_version = scene_version_;
    return st;
}

// One frame of the calibration pack: format 171, indexed from 0 within the
// pack, one segment.
void Camera::build_upload_frame(Clock::time_point now) {
    int16_t cb, ib;
    temperatures(now, &cb, &ib);
    // Relies on frame_due having checked upload_next_ against the pack size; the slice below has
    // no bound of its own. Pack frames leave frame_seq_ and next_fridx_ untouched but share the
    // segment counter.
    const uint32_t idx = upload_next_++;
    group_.assign(calib_pack_.begin() + static_cast<long>(idx) * kCalibFrameBytes,
                  calib_pack_.begin() + static_cast<long>(idx + 1) * kCalibFrameBytes);
    segs_.clear();
    seg_i_ = seg_pos_ = 0;
    Segment s;
    s.off = 0;
    s.len = kCalibFrameBytes;
    uint8_t *hd = s.hdr;
    // The payload sum at byte 28 and its flag at byte 33 are not written later, so they stay 0:
    // pack frames carry no payload checksum.
    memset(hd, 0, sizeof s.hdr);
    put_le16(hd, kSync);
    put_le16(hd + 2, next_sidx_++);
    put_le32(hd + 4, s.len);
    put_le32(hd + 8, kCalibFrameBytes);
    put_le16(hd + 12, static_cast<uint16_t>(idx));
    put_le16(hd + 14, kFmtCalibUpload);
    put_le32(hd + 16, 320u | 240u << 16);
    put_le32(hd + 20, static_cast<uint16_t>(cb) | static_cast<uint32_t>(static_cast<uint16_t>(ib)) << 16);
    put_le32(hd + 24, time_word());
    hd[32] = 1;
    put_le16(hd + 34, fletcher16(hd, 34, 0));
    segs_.push_back(s);
    group_frames_ = 1;
}

void Camera::build_group(Clock::time_point now) {
    if (uploading()) {
        build_upload_frame(now);
        return;
    }
    const size_t fl = frame_bytes(fam_, format_);
    const uint32_t k = group_size(seg_len_, frames_per_seg_, fl);
    if (pace_) {
        uint32_t fps = std::max<uint32_t>(1, param_u32(12));
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - pace_origin_).count();
        uint64_t released = static_cast<uint64_t>(elapsed) * fps / 1000000000ULL;
        uint64_t built = frame_seq_ - pace_base_;
        // Drops frames a slow host missed, leaving a backlog of kMaxBacklog once this group is
        // built. With 20 released, 5 built and k = 1, 20 > 8 holds and 12 are skipped; this group
        // then brings the built count to 18. The frame index moves on as well, so the host sees
        // the gap.
        if (released > built + kMaxBacklog + k) {
            uint64_t skip = released - built - kMaxBacklog - k;
            counters_.frames_skipped += skip;
            frame_seq_ += skip;
            next_fridx_ = static_cast<uint16_t>(next_fridx_ + skip);
        }
    }
    synth_.set_noise(noise_);
    // One state serves the whole group, so its frames share temperatures and cached samples and
    // differ only by the noise seed.
    const SensorState st = sensor_state(now);
    int w, h;
    family_size(fam_, &w, &h);
    const uint32_t attr0 = static_cast<uint32_t>(w) | (static_cast<uint32_t>(h) << 16);
    // Going through uint16_t stops a negative temperature from sign-extending over the other half
    // of the word.
    const uint32_t attr1 = static_cast<uint16_t>(st.temp_cb) | (static_cast<uint32_t>(static_cast<uint16_t>(st.temp_ib)) << 16);
    const uint32_t attr2 = time_word();
    const uint16_t first_idx = next_fridx_;

    group_.resize(fl * k);
    for (uint32_t j = 0; j < k; ++j) {
        synth_.render(scene_, st, static_cast<uint32_t>(frame_seq_ + j), group_.data() + fl * j);
        uint16_t idx = static_cast<uint16_t>(first_idx + j);
        // The records form a ring of 256 slots picked by the low byte of the frame index. The slot
        // is reset first so that fault marks of an older frame do not linger.
        qvsim_frame_truth_t &t = truth_[idx & 0xFF];
        t = qvsim_frame_truth_t{};
        t.seq = frame_seq_ + j;
        t.frame_idx = idx;
        t.format = format_;
        t.width = static_cast<uint16_t>(w);
        t.height = static_cast<uint16_t>(h);
        t.frame_len = static_cast<uint32_t>(fl);
        t.temp_cb = st.temp_cb;
        t.temp_ib = st.temp_ib;
        t.time_word = attr2;
        t.mod_freq = st.mod_freq;
        t.intg[0] = st.intg[0];
        t.intg[1] = st.intg[1];
        t.offset_mm = path_offset_mm(fam_);
        // Has to match the offset that Synth::build_base adds, which leaves drift out for TI.
        t.drift_mm = fam_ == Family::TI ? 0.0f : drift_mm(st.temp_cb, st.temp_ib);
        truth_valid_[idx & 0xFF] = true;
    }

    segs_.clear();
    seg_i_ = seg_pos_ = 0;
    const size_t total = fl * k;
    // The last segment takes what is left: 614400 bytes with seg_len_ 200000 give three full
    // segments and one of 14400.
    const size_t step = (seg_len_ != 0 && seg_len_ < total) ? seg_len_ : total;
    for (size_t off = 0; off < total; off += step) {
        Segment s;
        s.off = off;
        s.len = static_cast<uint32_t>(std::min(step, total - off));
        const uint8_t *pay = group_.data() + off;
        uint32_t sum = 0;
        // Adds up little-endian 32-bit words modulo 2^32, before any payload fault is applied, so
        // a corrupted byte no longer agrees with the sum.
        if (checksum_)
            for (size_t i = 0; i + 4 <= s.len; i += 4)
                sum += get_le32(pay + i);
        uint8_t *hd = s.hdr;
        put_le16(hd, kSync);
        // The number is used up even if the segment is dropped below, so a drop shows as a gap in
        // the sequence.
        put_le16(hd + 2, next_sidx_++);
        put_le32(hd + 4, s.len);
        put_le32(hd + 8, static_cast<uint32_t>(fl));
        put_le16(hd + 12, first_idx);
        put_le16(hd + 14, format_);
        put_le32(hd + 16, attr0);
        put_le32(hd + 20, attr1);
        put_le32(hd + 24, attr2);
        put_le32(hd + 28, sum);
        hd[32] = off == 0 ? 1 : 0;
        hd[33] = checksum_ ? 1 : 0;
        // Covers bytes 0 to 33, so it must come after all other header writes.
        put_le16(hd + 34, fletcher16(hd, 34, 0));

        // Which frames this segment carries, for the truth records.
        uint32_t f0 = static_cast<uint32_t>(off / fl), f1 = static_cast<uint32_t>((off + s.len - 1) / fl);
        auto mark = [&](uint8_t qvsim_frame_truth_t::*field) {
            for (uint32_t f = f0; f <= f1; ++f)
                truth_[(first_idx + f) & 0xFF].*field = 1;
        };
        // A dropped segment skips the corruption steps and leaves their counters for later
        // segments. One that is sent can take both a header and a payload fault.
        if (drop_n_ > 0) {
            --drop_n_;
            mark(&qvsim_frame_truth_t::dropped);
            continue;
        }
        if (corrupt_hdr_n_ > 0) {
            --corrupt_hdr_n_;
            hd[8] ^= 0x5A; // frame length: the header checksum no longer holds
            mark(&qvsim_frame_truth_t::corrupted);
        }
        if (corrupt_pay_n_ > 0) {
            --corrupt_pay_n_;
            // Segments refer to group_ by offset, so changing the byte here changes what bulk_fill
            // sends.
            group_[off + s.len / 2] ^= 0xFF;
            mark(&qvsim_frame_truth_t::corrupted);
        }
        segs_.push_back(s);
    }
    group_frames_ = k;
    frame_seq_ += k;
    next_fridx_ = static_cast<uint16_t>(first_idx + k);
}

bool Camera::bulk_ready(Clock::time_point now) {
    return present && !silent_ && (seg_i_ < segs_.size() || frame_due(now));
}

Clock::time_point Camera::bulk_next(Clock::time_point now) const {
    // time_point::max() tells the caller that no data will fall due in the present state.
    if (!present || silent_ || !streaming_)
        return seg_i_ < segs_.size() && present && !silent_ ? now : Clock::time_point::max();
    if (seg_i_ < segs_.size() || !pace_)
        return now;
    if (uploading())
        return upload_next_ < calib_pack_.size() / kCalibFrameBytes ? std::max(now, upload_time())
                                                                    : Clock::time_point::max();
    uint32_t k = group_size(seg_len_, frames_per_seg_, frame_bytes(fam_, format_));
    return frame_time(frame_seq_ + k - 1);
}

int Camera::bulk_fill(uint8_t *buf, int len, Clock::time_point now) {
    // Every segment of a group may have been dropped: build the next one,
    // within reason.
    for (int tries = 0; seg_i_ >= segs_.size(); ++tries) {
        // Queued segments go out without this check; timing matters only when a new group has to
        // be built. The limit of 64 ends the loop when faults keep emptying groups.
        if (tries == 64 || !frame_due(now))
            return 0;
        counters_.frames_sent += group_frames_; // a group whose segments were all dropped
        group_frames_ = 0;
        build_group(now);
    }
    const Segment &s = segs_[seg_i_];
    const size_t total = 36 + static_cast<size_t>(s.len);
    // Header and payload count as one run of 36 + s.len bytes, and a call never crosses into the
    // next segment, so it may return less than len.
    size_t take = std::min(static_cast<size_t>(len), total - seg_pos_);
    size_t done = 0;
    if (seg_pos_ < 36) {
        size_t h = std::min(take, 36 - seg_pos_);
        memcpy(buf, s.hdr + seg_pos_, h);
        done = h;
    }
    if (done < take) {
        // With 16-byte reads, the third call starts at 32, copies the last 4 header bytes and
        // continues at payload position 32 + 4 - 36 = 0.
        size_t pay_pos = seg_pos_ + done - 36;
        memcpy(buf + done, group_.data() + s.off + pay_pos, take - done);
    }
    seg_pos_ += take;
    counters_.bytes_sent += take;
    if (seg_pos_ == total) {
        ++seg_i_;
        seg_pos_ = 0;
        ++counters_.segments_sent;
        if (seg_i_ == segs_.size()) {
            counters_.frames_sent += group_frames_;
            group_frames_ = 0; // the buffer stays for the next group
            // `s` refers into segs_, so it must not be used from here on.
            segs_.clear();
            seg_i_ = 0;
            // Gone right after the frame: transfers behind this one in the
            // same pass already find no device.
            if (unplug_at_frames_ >= 0 && counters_.frames_sent >= static_cast<uint64_t>(unplug_at_frames_)) {
                // Disarmed before the call so that the unplug happens once. The test is >= because
                // a group can add several frames at a time and step over the exact count.
                unplug_at_frames_ = -1;
                unplug();
            }
        }
    }
    return static_cast<int>(take);
}

bool Camera::take_stall() {
    if (stall_n_ <= 0)
        return false;
    --stall_n_;
    return true;
}

void Camera::bulk_out(const uint8_t *data, int len) {
    counters_.bytes_received += static_cast<uint64_t>(len);
    for (int i = 0; i < len; ++i) // the camera reads what it receives
        rx_sum_ += data[i];
    flash_packet(data, len);
}

bool Camera::truth(uint16_t fridx, qvsim_frame_truth_t *out) const {
    // Indices 256 apart share a slot, so the full index is compared: once frame 261 is built,
    // asking for frame 5 fails.
    if (!truth_valid_[fridx & 0xFF] || truth_[fridx & 0xFF].frame_idx != fridx)
        return false;
    *out = truth_[fridx & 0xFF];
    return true;
}

// Gives the plain scene distance (kind 1), without path offset, drift or fixed pattern, or the
// unclamped amplitude at the first exposure (kind 2). n counts floats, and out stays untouched on
// failure.
bool Camera::truth_image(uint16_t fridx, int kind, float *out, size_t n) const {
    qvsim_frame_truth_t t;
    if (!truth(fridx, &t) || (kind != 1 && kind != 2))
        return false;
    const size_t np = static_cast<size_t>(t.width) * t.height;
    if (n < np)
        return false;
    for (size_t p = 0; p < np; ++p)
        out[p] = kind == 1 ? scene_.distance()[p]
                           : amplitude(scene_.distance()[p], scene_.reflectivity()[p], t.intg[0]);
    return true;
}

} // namespace qvsim
