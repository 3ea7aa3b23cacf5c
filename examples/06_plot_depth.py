"""06 plot: a depth frame and the histogram of its distances, saved to PNG
(matplotlib; Debian python3-matplotlib).
    qvoro-sim -- python3 06_plot_depth.py [depth.png]"""
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt
import qvoro

path = sys.argv[1] if len(sys.argv) > 1 else "depth.png"
with qvoro.open() as dev:
    mm = next(dev.stream(count=1)).distance()  # H x W uint16, millimetres
valid = mm[(mm > 0) & (mm <= 60000)]  # 0 is no measurement, above 60000 codes

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
image = left.imshow(mm, cmap="turbo", vmin=valid.min(), vmax=valid.max())
left.set_title(f"distance, {mm.shape[1]}x{mm.shape[0]}")
fig.colorbar(image, ax=left, label="mm")
right.hist(valid, bins=100)
right.set_xlabel("distance (mm)")
right.set_ylabel("pixels")
right.set_title(f"{valid.size} valid pixels")
fig.tight_layout()
fig.savefig(path, dpi=80)
print(f"saved {path}")
