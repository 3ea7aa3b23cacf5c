// The library colour map: one record built by qvoro_init, released by
// qvoro_uninit, used by the image converters and the coloured point cloud.
#pragma once

#include "qvoro.h"

namespace qv {

// Palette entries of the library colour map (range 0..4000 mm after init).
constexpr int32_t kLibraryCmapEntries = 30000;

void library_cmap_init();
void library_cmap_uninit();

// A copy of the library colour map record: its range as last set, and the
// palette it owns (valid until qvoro_uninit).
qv_cmap_t library_cmap();

// Sets the library colour map's range and returns the resulting copy, in
// one step, so concurrent converters never see half a range.
qv_cmap_t library_cmap_set_range(int32_t range_min, int32_t range_max);

} // namespace qv
