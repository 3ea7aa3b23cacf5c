"""Checks what 06_plot_depth.py saved: a PNG of the expected size, a depth
image of many colours on the left and histogram bars on the right."""
import sys

import matplotlib.image
import numpy as np

png = matplotlib.image.imread(sys.argv[1])[..., :3]
h, w = png.shape[:2]
assert (w, h) == (800, 320), f"size {w}x{h}"  # 10 x 4 inches at 80 dpi


def coloured(part):
    """The pixels that are not black, white or grey (text, axes, background)."""
    px = part.reshape(-1, 3)
    return px[px.max(axis=1) - px.min(axis=1) > 0.2]


image = coloured(png[:, : int(w * 0.35)])  # left of the colour bar
colours = len(np.unique((image * 255).astype(np.uint8), axis=0))
assert colours > 100, f"the depth image has {colours} colours"

bars = coloured(png[:, w // 2:])
assert len(bars) > 0.05 * h * w / 2, f"{len(bars)} pixels of histogram bars"
print(f"{sys.argv[1]}: {w}x{h}, depth image of {colours} colours, {len(bars)} bar pixels")
