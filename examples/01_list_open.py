"""01 list and open: the cameras on the bus, then the first one opened.
    qvoro-sim --cameras 2 -- python3 01_list_open.py"""
import qvoro

cams = qvoro.devices()
print(f"{len(cams)} camera(s)")
for cam in cams:
    print(f"  {cam.uri}")  # product and serial are read when it is opened

with qvoro.open() as dev:  # the first camera; closed on leaving the block
    print(f"opened {dev.info.product}, serial {dev.info.serial}, at {dev.info.uri}")
