"""04 record and replay: a capture recorded to a file, then the file opened
like a camera and played back.
    qvoro-sim -- python3 04_record_replay.py [capture.oni]"""
import sys

import qvoro

path = sys.argv[1] if len(sys.argv) > 1 else "capture.oni"
with qvoro.open() as cam:
    cam.configure(record=path, record_raw=True)
    n = sum(1 for _ in cam.stream(count=10))
print(f"recorded {n} frames to {path}")
for s in qvoro.recording_streams(path):
    print(f"  stream {s.name}: {s.frames} frames {s.width}x{s.height}")

with qvoro.open(f"file://{path}") as rec:
    print(f"{path} holds {rec.frame_count} frames")
    # Replay runs at the recorded rate: take the frames first, decode after.
    frames = list(rec.stream(timeout=5))
    centres = [int(f.distance()[f.height // 2, f.width // 2]) for f in frames]
print(f"replayed {len(frames)} frames, centre distances {centres[:3]} mm ...")
