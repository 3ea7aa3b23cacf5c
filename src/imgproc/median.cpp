// Median filters: fixed 3 x 3 and 5 x 5 kernels (median_kernels.h) and, for
// larger odd kernels, a sorted doubly linked list of the window that slides
// over the image in serpentine order, so each step replaces one window row
// or column and the median node moves at most one place per update.
#include "imgproc/filters.h"

#include "base/alloc.h"
#include "imgproc/filter_common.h"
#include "imgproc/median_kernels.h"

#include <cstdlib>

namespace qv::filt {
// Replaces each pixel by the median of the square window around it, with edge pixels repeated
// beyond the border. Kernels 3 and 5 go to fixed routines; larger odd ones keep the window as an
// ascending linked list with a pointer to its median. A table finds the node of each window
// position, so a step can unlink the samples that leave and reuse their nodes for those that
// enter. The balance count ties the two together: each insertion or removal updates it, and
// rebalance moves the median when it reaches 2 or -2.
void median3_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void median5_avx2(uint16_t *dst, const uint16_t *src, int w, int h);
void median3_avx512(uint16_t *dst, const uint16_t *src, int w, int h);
void median5_avx512(uint16_t *dst, const uint16_t *src, int w, int h);
} // namespace qv::filt

namespace {

using namespace qv::filt;

struct median2d_node {
    median2d_node *prev; // the head's prev designates the tail
    median2d_node *next; // null at the tail
    uint32_t value;
};

// With an odd number of nodes balance is 0 and median is exact; with an even number it is 1 or -1.
// Only slots of the current window are meaningful, since sliding leaves old pointers behind in the
// table.
struct median2d_state {
    const uint16_t *source;
    int32_t width;
    int32_t height;
    int32_t kernel;
    median2d_node **table; // node carrying each window position, borders included
    int32_t radius;
    int32_t balance; // nodes after the median minus nodes before it
    median2d_node *median;
    median2d_node *head;
};

// Coordinates run from -radius to size - 1 + radius. With width 10 and radius 3 the stride is 16,
// so (-3, -3) is slot 0 and (0, 0) is slot 51.
median2d_node *&table_at(median2d_state *s, int x, int y) {
    const size_t stride = size_t(s->width) + 2 * size_t(s->radius);
    return s->table[size_t(x + s->radius) + stride * size_t(y + s->radius)];
}

// Expects a list that isn't empty, as it finds the tail through the head. A null p means append.
void insert_before(median2d_state *s, median2d_node *node, median2d_node *p) {
    if (!p) { // at the tail
        median2d_node *tail = s->head->prev;
        tail->next = node;
        node->prev = tail;
        node->next = nullptr;
        s->head->prev = node;
        return;
    }
    node->next = p;
    node->prev = p->prev;
    // A new head has already taken over the tail link through p->prev; the tail's next must stay
    // null, so nothing else is linked.
    if (p == s->head)
        s->head = node;
    else
        p->prev->next = node;
    p->prev = node;
}

void rebalance(median2d_state *s) {
    // Moving one node on takes one from the side after the median and adds one to the side before
    // it, so a difference of 2 becomes 0.
    if (s->balance == 2) {
        s->median = s->median->next;
        s->balance = 0;
    } else if (s->balance == -2) {
        s->median = s->median->prev;
        s->balance = 0;
    }
}

void _median2d_u16_add_val(median2d_state *s, int x, int y, median2d_node *node) {
    // Positions outside the image read the nearest edge pixel but keep their own node and table
    // slot, so one pixel can be in the list several times.
    const int cx = clampi(x, 0, s->width - 1), cy = clampi(y, 0, s->height - 1);
    const uint32_t v = s->source[size_t(cy) * size_t(s->width) + size_t(cx)];
    // Null comes only from filling the first window; later steps pass in the node just removed.
    // The node is used right after this block, so out_of_memory must not return.
    if (!node) {
        node = static_cast<median2d_node *>(qv::mem::try_calloc(1, sizeof(median2d_node)));
        if (!node)
            qv::mem::out_of_memory("_median2d_u16_add_val");
    }
    node->value = v;
    table_at(s, x, y) = node;
    if (!s->head) {
        node->prev = node;
        node->next = nullptr;
        s->head = s->median = node;
        s->balance = 0;
        return;
    }
    median2d_node *p;
    if (v < s->median->value) {
        s->balance -= 1;
        // Needs no null test: the median is greater than v and stops the search at the latest.
        for (p = s->head; p->value <= v; p = p->next) {
        }
    } else {
        // Values equal to the median count as after it, which matches where the search places
        // them.
        s->balance += 1;
        for (p = s->median->next; p && p->value <= v; p = p->next) {
        }
    }
    insert_before(s, node, p); // after every node of equal value
    rebalance(s);
}

void _median2d_u16_del_val(median2d_state *s, median2d_node *node) {
    median2d_node *m = s->median;
    if (node == m) {
        // The successor steps in, so the side after the median loses a node. This must happen
        // before the unlinking below.
        s->median = m->next;
        s->balance -= 1;
    } else if (node->value > m->value) {
        s->balance -= 1;
    } else if (node->value < m->value) {
        s->balance += 1;
    } else {
        // An equal value doesn't tell the side, so the run of equal nodes after the median is
        // searched for this one. On flat areas this walk can be long.
        bool after = false;
        for (median2d_node *p = m->next; p && p->value == m->value; p = p->next)
            if (p == node) {
                after = true;
                break;
            }
        s->balance += after ? -1 : 1;
    }
    if (node == s->head) {
        s->head = node->next;
        // The head carries the tail link, so the next head inherits it.
        if (s->head)
            s->head->prev = node->prev;
    } else {
        node->prev->next = node->next;
        if (node->next)
            node->next->prev = node->prev;
        else
            s->head->prev = node->prev;
    }
    rebalance(s);
}

// Moves window position (ox, oy) out and (nx, ny) in, reusing its node.
void slide(median2d_state *s, int ox, int oy, int nx, int ny) {
    median2d_node *node = table_at(s, ox, oy);
    // Removal has to come first, because it compares the node's old value, which the insertion
    // overwrites. In the list 3, 5, 9, replacing 9 by 2 takes balance to -1 and then -2, so the
    // median moves from 5 to 3 and balance returns to 0.
    _median2d_u16_del_val(s, node);
    _median2d_u16_add_val(s, nx, ny, node);
}

// Frees the window's nodes, the table and the state, also when memory runs
// out half way through filling the first window.
struct StateOwner {
    median2d_state *s;
    ~StateOwner() {
        for (median2d_node *p = s->head; p;) {
            median2d_node *next = p->next;
            std::free(p);
            p = next;
        }
        std::free(s->table);
        std::free(s);
    }
};

void median_list(uint16_t *dst, const uint16_t *src, int w, int h, int k) {
    auto *s = static_cast<median2d_state *>(qv::mem::try_calloc(1, sizeof(median2d_state)));
    if (!s)
        qv::mem::out_of_memory("qv_median2d_u16");
    // Set up before any further allocation. The state is zeroed, so a null head or table is
    // harmless to the destructor.
    const StateOwner owner{s};
    // Borrowed and read until the last step while dst is being written, so the two images must not
    // overlap.
    s->source = src;
    s->width = w;
    s->height = h;
    s->kernel = k;
    s->radius = (k - 1) / 2;
    const int r = s->radius;
    s->table = static_cast<median2d_node **>(qv::mem::try_calloc(
        (size_t(w) + 2 * size_t(r)) * (size_t(h) + 2 * size_t(r)), sizeof(median2d_node *)));
    if (!s->table)
        qv::mem::out_of_memory("qv_median2d_u16");

    // Fills the window around pixel (0, 0), one new node per position: 49 for kernel 7. No nodes
    // are allocated after this.
    for (int y = -r; y <= r; ++y)
        for (int x = -r; x <= r; ++x)
            _median2d_u16_add_val(s, x, y, nullptr);
    auto out = [&](int x, int y) { dst[size_t(y) * size_t(w) + size_t(x)] = uint16_t(s->median->value); };

    for (int j = 0; j < h; ++j) {
        const bool rightward = j % 2 == 0;
        if (j > 0) { // down at the column where the previous row ended
            const int c = rightward ? 0 : w - 1;
            // Drops the top row of the window and adds the one below its bottom, k replacements at
            // an unchanged column.
            for (int x = c - r; x <= c + r; ++x)
                slide(s, x, j - 1 - r, x, j + r);
        }
        if (rightward) {
            out(0, j);
            for (int x = 1; x < w; ++x) {
                // Swaps the column left behind for the one ahead, so a pixel costs k replacements
                // instead of k * k.
                for (int y = j - r; y <= j + r; ++y)
                    slide(s, x - 1 - r, y, x + r, y);
                out(x, j);
            }
        } else {
            out(w - 1, j);
            // Mirror image of the rightward pass: the right column leaves and a new left one
            // enters.
            for (int m = w - 2; m >= 0; --m) {
                for (int y = j - r; y <= j + r; ++y)
                    slide(s, m + 1 + r, y, m - r, y);
                out(m, j);
            }
        }
    }
}

} // namespace

namespace qv::img {

void median2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) {
    run_kernel(
        "qv_median2d_u16_k3", dst, src, width, height, [&] { median3_avx512(dst, src, width, height); },
        [&] { median3_avx2(dst, src, width, height); },
        [&] { med3_image<WideU16>(dst, src, width, height); });
}

void median2d_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height) {
    run_kernel(
        "qv_median2d_u16_k5", dst, src, width, height, [&] { median5_avx512(dst, src, width, height); },
        [&] { median5_avx2(dst, src, width, height); },
        [&] { med5_image<WideU16>(dst, src, width, height); });
}

void median2d_u16(uint16_t *dst, const uint16_t *src, int width, int height, int kernel) {
    if (kernel == 3)
        return median2d_u16_k3(dst, src, width, height);
    if (kernel == 5)
        return median2d_u16_k5(dst, src, width, height);
    // The radius must be smaller than both sides, so kernel 7 needs at least 4 x 4 pixels. This
    // also rejects sizes of 0 or less, and the 64-bit products can't overflow.
    if (!dst || !src || kernel % 2 == 0 || kernel < 3 || kernel >= 2 * int64_t(width) ||
        kernel >= 2 * int64_t(height)) {
        QV_LOGE("qv_median2d_u16", QVORO_FAIL_ARG, "[%s]  wrong parameter:w/h/kernel=%d/%d/%d\n", width,
                height, kernel);
        return;
    }
    median_list(dst, src, width, height, kernel);
}

} // namespace qv::img
