// The calibration parameter file container: header and block verification
// for the old (42-byte block header) and the current (5-byte) layout.
#include "base/alloc.h"
#include "base/log.h"
#include "devdata/param_file.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

using namespace qv::param;

constexpr const char *kOpenName = "qvoro_param_open_file";
constexpr const char *kVerifyName = "_param_verify";

// Upper bound on a single read while checksumming; longer blocks are fed through in pieces of this
// size.
constexpr size_t kSumChunk = 65536;

double get_f64(const uint8_t *d) { return std::bit_cast<double>(qv::bytes::get_le64(d)); }

// Both ends are inclusive, and a NaN fails both comparisons, so it counts as out of range.
bool in_lens_range(double v) { return v >= 16.0 && v <= 1024.0; }

// Judges the header bytes alone, without touching the file. The version picks which magic must
// match, so a new version number with the old magic is refused, and the other way round.
bool verify_header(const uint8_t *h) {
    const uint8_t ver = h[kVersion];
    const uint32_t magic = get_le32(h + kMagic);
    if ((ver < kNewLayoutVersion && magic != kMagicOld) ||
        (ver >= kNewLayoutVersion && magic != kMagicNew)) {
        QV_LOGN(kVerifyName, QV_LOG_DBG, "[%s] wrong magic id (ver=%d): 0x%x\n", int(ver), magic);
        return false;
    }
    const uint16_t ck = get_le16(h + kHdrCksum);
    if (fletcher(h + kArea, kAreaEnd - kArea) != ck) {
        QV_LOGN(kVerifyName, QV_LOG_DBG, "[%s] wrong cksum (ver=%d): 0x%x\n", int(ver), unsigned(ck));
        return false;
    }
    // An empty lens name means no lens data to judge, so cx and cy are then not looked at.
    if (h[kLensName] != 0) {
        const double cx = get_f64(h + kLensCx), cy = get_f64(h + kLensCy);
        if (!in_lens_range(cx) || !in_lens_range(cy)) {
            // The extra zero byte ends the string even when the stored name fills its whole field.
            char name[kLensNameLen + 1] = {};
            memcpy(name, h + kLensName, kLensNameLen);
            QV_LOGN(kVerifyName, QV_LOG_DBG,
                    "[%s] wrong range for lens param: cx/cy=%.1f/%.1f, name=%64s\n", cx, cy, name);
            return false;
        }
    }
    const uint32_t count = get_le32(h + kBlkCount);
    // walk_blocks uses this count as its loop bound when it indexes blk_hdr and blk_pos, so it has
    // to be limited before the walk.
    if (count > kBlkMax) {
        QV_LOGN(kVerifyName, QV_LOG_DBG, "[%s] too much param blks: %d", int(count));
        return false;
    }
    QV_LOGN(kVerifyName, QV_LOG_DBG, "[%s] BLK param timestamp: %u\n", get_le32(h + kBlkTimestamp));
    const uint32_t total = get_le32(h + kBlkTotal);
    // Each block brings at least its 5-byte header, so 3 blocks need a total of 15 or more. Old
    // files skip this check.
    if (ver >= kNewLayoutVersion && (total < kDevHdrSize * count || total > kBlkTotalMax)) {
        QV_LOGN(kVerifyName, QV_LOG_DBG, "[%s] wrong blk total size: %d\n", int(total));
        return false;
    }
    return true;
}

// Feeds `len` bytes of the file into the checksum through `buf` (kSumChunk
// bytes), so a hostile length cannot make us allocate more than the file
// holds.
bool sum_data(FILE *f, uint32_t len, uint8_t *buf, Fletcher *ck) {
    // A length of 150000 is read as 65536, 65536 and 18928 bytes. A length of 0 reads nothing and
    // succeeds; a file that ends early fails.
    while (len > 0) {
        const size_t n = len < kSumChunk ? len : kSumChunk;
        if (fread(buf, 1, n, f) != n)
            return false;
        ck->add(buf, n);
        len -= static_cast<uint32_t>(n);
    }
    return true;
}

// Lets go of the file of a failed open.
int32_t close_file(qvoro_param_t *p) {
    // Needs an open file. The constant 0 lets open_file return this call directly as its failure
    // result.
    fclose(p->file);
    p->file = nullptr;
    return 0;
}

// Walks the block table; fills the block headers and positions.
bool walk_blocks(qvoro_param_t *p, const char *path, uint8_t ver, uint32_t count) {
    // Reading starts at the current position, which verify_open has left just behind the header.
    FILE *f = p->file;
    uint64_t total = 0;
    Fletcher ck;
    std::unique_ptr<uint8_t[]> chunk;
    for (uint32_t i = 0; i < count; ++i) {
        if (ver < kNewLayoutVersion) {
            uint8_t old[kOldHdrSize];
            if (fread(old, 1, sizeof old, f) != sizeof old) {
                QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] read blk_unit_hdr failed: %s\n", path);
                return false;
            }
            if (old[0] != kBlkDrnu) {
                QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] wrong blk unit type: %d\n", int(old[0]));
                return false;
            }
            const uint32_t plen = get_le32(old + kOldPayloadLen);
            p->blk_hdr[i][0] = kBlkDrnu;
            // Old blocks are recorded in the form of the new ones: a type byte, then a length
            // covering everything after it. A 1000-byte payload gets length 1041, the other 41
            // header bytes included.
            put_le32(p->blk_hdr[i] + 1, plen + 41);
            // Points just past the type byte: for a block starting at offset 100, ftell gives 142
            // and the position is 101. Position plus recorded length is the end of the block in
            // both layouts.
            p->blk_pos[i] = static_cast<uint32_t>(ftell(f) - long(kOldHdrSize - 1));
            if (fseek(f, long(plen), SEEK_CUR) != 0)
                return false;
            total += uint64_t(plen) + kOldHdrSize;
            continue;
        }
        if (fread(p->blk_hdr[i], 1, kDevHdrSize, f) != kDevHdrSize) {
            QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] read par_dev_hdr failed: %s\n", path);
            return false;
        }
        p->blk_pos[i] = static_cast<uint32_t>(ftell(f));
        const uint32_t len = get_le32(p->blk_hdr[i] + 1);
        // One running checksum covers headers and data of all blocks in file order, so this must
        // come before the data is summed.
        ck.add(p->blk_hdr[i], kDevHdrSize);
        if (!chunk)
            chunk = qv::mem::array<uint8_t>(kSumChunk, kOpenName);
        if (!sum_data(f, len, chunk.get(), &ck)) {
            QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] read blk#%d data failed: %s\n", int(i), path);
            return false;
        }
        // Summed in 64 bits, since a 32-bit length near its maximum plus 5 would wrap.
        total += uint64_t(len) + kDevHdrSize;
    }
    // Old files end here: their payloads were skipped unread, and neither size nor checksum is
    // compared.
    if (ver < kNewLayoutVersion)
        return true;
    const uint32_t want_total = get_le32(p->header + kBlkTotal);
    // Two blocks with 100 and 200 data bytes must give 105 + 205 = 310.
    if (total != want_total) {
        QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] param blks size wrong: size=%d (expect %d)\n",
                int(uint32_t(total)), int(want_total));
        return false;
    }
    const uint16_t want_ck = get_le16(p->header + kBlkCksum);
    if (ck.value() != want_ck) {
        QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] param blks cksum failed: ck_sum=0x%x (expect 0x%x)\n",
                unsigned(ck.value()), unsigned(want_ck));
        return false;
    }
    return true;
}

bool verify_open(qvoro_param_t *p, const char *path) {
    // The header is kept in p because walk_blocks reads the expected total and checksum from it.
    // On failure the file stays open for open_file to close.
    if (fread(p->header, 1, kHdrSize, p->file) != kHdrSize) {
        QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] read qvoro_param_t failed: %s\n", path);
        return false;
    }
    const uint8_t *h = p->header;
    if (!verify_header(h)) {
        QV_LOGE(kOpenName, QVORO_FAIL_DATA, "[%s] _param_verify failed: %s\n", path);
        return false;
    }
    const uint8_t ver = h[kVersion];
    const uint32_t count = get_le32(h + kBlkCount);
    QV_LOGN(kOpenName, QV_LOG_DBG,
            "[%s] calib param : ver = %d, blk cnt = %d, size = %u, cksum = 0x%x\n", int(ver),
            int(count), get_le32(h + kBlkTotal), unsigned(get_le16(h + kBlkCksum)));
    if (!walk_blocks(p, path, ver, count))
        return false;
    const size_t len = strlen(path);
    if (len > 127) {
        QV_LOGE(kOpenName, QVORO_FAIL_ARG, "[%s] param filename too long: len=%d\n", int(len));
        return false;
    }
    return true;
}

} // namespace

namespace qv::param {

int32_t open_file(qvoro_param_t *p, const char *path) {
    if (!p || !path)
        return 0;
    // Wipes p without closing anything, so p must not still hold an open file; uninitialised
    // memory is fine.
    memset(p, 0, sizeof *p);
    p->file = fopen(path, "rb");
    if (!p->file) {
        QV_LOGN(kOpenName, QV_LOG_DBG, "[%s] open calib bin failed: %s\n", path);
        return 0;
    }
    bool ok;
    try {
        ok = verify_open(p, path);
    } catch (...) { // out of memory: no file held either
        close_file(p);
        throw;
    }
    if (!ok)
        return close_file(p);
    // Set only after every check has passed; close ignores a p without it.
    p->opened = 1;
    return 1;
}

// Clearing both fields makes a second call do nothing. p must have been through open_file or be
// zeroed, as opened is read first.
void close(qvoro_param_t *p) {
    if (!p || !p->opened)
        return;
    if (p->file)
        fclose(p->file);
    p->file = nullptr;
    p->opened = 0;
}

} // namespace qv::param
