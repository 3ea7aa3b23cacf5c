"""03 point cloud to PLY: one frame as points in metres, written as a binary
PLY file with numpy.
    qvoro-sim -- python3 03_point_cloud_ply.py [out.ply]"""
import sys

import numpy as np
import qvoro

path = sys.argv[1] if len(sys.argv) > 1 else "cloud.ply"
with qvoro.open() as dev:
    frame = next(dev.stream(count=1))
    xyz = frame.point_cloud()  # N x 3 float32, one row per pixel
xyz = xyz[xyz[:, 2] > 0]  # pixels without a measurement have z 0

with open(path, "wb") as out:
    out.write(f"ply\nformat binary_little_endian 1.0\nelement vertex {len(xyz)}\n"
              "property float x\nproperty float y\nproperty float z\nend_header\n".encode())
    out.write(xyz.astype("<f4").tobytes())
print(f"{len(xyz)} points written to {path}")
