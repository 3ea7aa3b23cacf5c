"""05 parameters: by name or by enum, with Python types; filters by name.
    qvoro-sim -- python3 05_parameters.py"""
import qvoro

with qvoro.open() as dev:
    print(f"{dev.params['info_product']}, version {dev.params[qvoro.Param.INFO_VERSION]}")
    dev.params["frame_rate"] = 15
    print(f"frame rate now {dev.params['frame_rate']} frames/s")
    print(f"integration time {dev.params[qvoro.Param.INTG_TIME]} us")
    dev.filters.enable("spatial", 2)  # with its level
    dev.filters.disable("spatial")
    print("spatial filter switched on and off")
    try:
        dev.params["frame_rate"] = 0  # the camera refuses it
    except qvoro.Error as e:
        print(f"refused: {e.reason} ({qvoro.Fail(e.code).name})")
