"""The Python module on the camera emulator, as an application uses it.

Run through the launcher, which makes the emulator the libusb the library
loads: qvoro-sim --pace off -- python3 -m pytest python/tests
"""
import ctypes
import threading
import time

import numpy as np
import pytest

import qvoro

_sim = ctypes.CDLL("libusb-1.0.so.0")
FAULT_SILENT = 2
FAULT_FAIL = 8


def configure(options):
    err = ctypes.create_string_buffer(256)
    assert _sim.qvsim_configure(options.encode(), err, 256) == 0, err.value


@pytest.fixture
def cam():
    """One E2 camera sending frames as fast as they are read."""
    configure("--cameras 1 --pace off --model E2")
    with qvoro.open() as dev:
        yield dev


def test_devices_list_every_camera_and_open_takes_an_entry():
    configure("--cameras 2 --pace off --model E2,E3")
    found = qvoro.devices()
    assert [d.uri for d in found] == ["usb://001:001:002", "usb://001:002:003"]
    with qvoro.open(found[1]) as dev:
        assert dev.info.model == "E3"
        assert dev.info.uri == found[1].uri


def test_context_closes_the_device_also_on_an_exception():
    configure("--cameras 1 --pace off")
    with pytest.raises(RuntimeError):
        with qvoro.open() as dev:
            raise RuntimeError("boom")
    assert not dev.is_open
    with pytest.raises(qvoro.Error) as e:
        dev.params[qvoro.Param.FRAME_RATE]
    assert e.value.code == qvoro.Fail.DEVICE


def test_failures_carry_the_library_reason():
    with pytest.raises(qvoro.Error) as e:
        qvoro.open("usb://9:9")
    assert e.value.code == qvoro.Fail.DEVICE
    assert e.value.reason == "[qvoro_dev_open] open device failed!"
    assert e.value.reason in str(e.value)


def test_parameters_by_enum_and_name_with_python_types(cam):
    cam.params[qvoro.Param.FRAME_RATE] = 15
    assert cam.params["frame_rate"] == 15
    assert cam.params[qvoro.Param.INFO_PRODUCT] == "QVORO-E2-320"
    version = cam.params["info_version"]
    assert isinstance(version, tuple) and len(version) == 4
    # Ids the library has no name for come back as the camera's bytes.
    cam.params[40] = b"\x07\x00"
    assert cam.params[40][:2] == b"\x07\x00"
    with pytest.raises(qvoro.Error) as e:
        cam.params["no_such_parameter"]
    assert e.value.code == qvoro.Fail.ARG


def test_a_refused_parameter_raises_with_the_camera_text(cam):
    _sim.qvsim_fault(0, FAULT_FAIL, 1, b"frame rate 0 out of range")
    with pytest.raises(qvoro.Error) as e:
        cam.params[qvoro.Param.FRAME_RATE] = 0
    assert e.value.code == qvoro.Fail.IO
    assert e.value.reason == "[usb_ll_check_last_cmd] frame rate 0 out of range"


def test_registers_round_trip(cam):
    cam.write_registers(0x100, [1, 2, 0xFFFFFFFF])
    regs = cam.read_registers(0x100, 3)
    assert regs.dtype == np.uint32
    assert regs.tolist() == [1, 2, 0xFFFFFFFF]


def test_filters_by_name_and_id(cam):
    cam.filters.enable("spatial", 3)
    cam.filters.disable(qvoro.Filter.SPATIAL)
    cam.filters.enable(qvoro.Filter.UNDISTORT)
    cam.filters.disable("undistort")
    with pytest.raises(qvoro.Error):
        cam.filters.enable("spatial")  # takes a level
    with pytest.raises(qvoro.Error):
        cam.filters.enable(3)  # no such filter: refused


def test_lens_is_a_plain_record(cam):
    lens = cam.lens(320, 240)
    assert (lens.img_w, lens.img_h) == (320, 240)
    assert 0 < lens.cx < 320 and 0 < lens.cy < 240 and lens.fx > 0
    assert len(lens.dcoeff) == 5
    assert lens.pcl(scale=2.0).scale == 2.0


def test_stream_frames_and_their_readouts(cam):
    frames = list(cam.stream(count=3))
    assert len(frames) == 3
    assert not cam.is_capturing  # the stream started it, so it stops it
    f = frames[-1]
    h, w = f.height, f.width
    assert (w, h) == (320, 240)

    raw = f.raw
    assert raw.readonly and len(raw) == f.info.frame_size
    # .raw is a view of the frame's own buffer, not a copy.
    assert np.shares_memory(np.frombuffer(f.raw, np.uint8), np.frombuffer(raw, np.uint8))

    mm = f.distance()
    assert mm.shape == (h, w) and mm.dtype == np.uint16
    m = f.distance_m()
    assert m.dtype == np.float32
    np.testing.assert_allclose(m, mm.astype(np.float32) * 0.001, rtol=1e-6)
    assert 200 < np.median(mm) < 10000  # a room, not zeros

    assert f.gray().dtype == np.uint16 and f.gray().shape == (h, w)
    np.testing.assert_array_equal(f.gray("float32"), f.gray().astype(np.float32))

    pts = f.point_cloud()
    assert pts.shape == (w * h, 3) and pts.dtype == np.float32
    centre = pts[(h // 2) * w + w // 2]
    assert abs(centre[2] - m[h // 2, w // 2]) < 0.05  # on the axis z is the distance
    pts4 = f.point_cloud(fourth="distance")
    assert pts4.shape == (w * h, 4)
    measured = m.reshape(-1) < 60  # codes above 60000 mm give no point
    np.testing.assert_allclose(pts4[measured, 3], m.reshape(-1)[measured], rtol=1e-6)
    assert not pts4[~measured].any()
    # A caller's lens with a scale doubles every point.
    lens = cam.lens().pcl(scale=2.0)
    np.testing.assert_allclose(f.point_cloud(lens=lens), pts * 2, rtol=1e-4, atol=1e-6)


def test_readouts_of_a_closed_device_raise(cam):
    f = next(iter(cam.stream(count=1)))
    cam.close()
    with pytest.raises(qvoro.Error) as e:
        f.distance()
    assert e.value.code == qvoro.Fail.DEVICE


def test_waits_release_the_gil():
    configure("--cameras 1 --pace off")
    with qvoro.open() as dev:
        dev.start()
        _sim.qvsim_fault(0, FAULT_SILENT, 1, None)
        # Frames already under way may still come; then the camera is silent.
        with pytest.raises(qvoro.Timeout):
            while True:
                dev.next_frame(timeout=0.5)
        ticks = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        t = threading.Thread(target=count)
        t.start()
        try:
            with pytest.raises(qvoro.Timeout):
                dev.next_frame(timeout=0.5)
        finally:
            stop.set()
            t.join()
        assert ticks[0] > 50  # the other thread ran while this one waited


def test_callbacks_get_frames_on_the_waiting_thread(cam):
    got = []
    cam.on_frame(lambda f: got.append((threading.get_ident(), f.index, f.distance().shape)))
    cam.start()
    assert cam.wait(timeout=0.3) is False  # time passed, capture goes on
    cam.stop()
    assert got
    assert {g[0] for g in got} == {threading.get_ident()}
    assert got[0][2] == (240, 320)

    # An exception in the callback stops the capture and comes out of wait.
    def boom(frame):
        raise ValueError("from the callback")

    cam.on_frame(boom)
    cam.start()
    with pytest.raises(ValueError, match="from the callback"):
        cam.wait(timeout=5)
    assert not cam.is_capturing
    cam.on_frame(None)


def test_record_then_replay_with_seek(cam, tmp_path):
    path = tmp_path / "rec.oni"
    cfg = cam.configure(record=str(path), record_raw=True)
    assert cfg["record_file"] == str(path)
    assert len(list(cam.stream(count=6))) == 6
    cam.configure(record=None)
    cam.close()

    streams = qvoro.recording_streams(path)
    assert any(s.name == "QV_REPLAY" for s in streams)

    with qvoro.open(f"file://{path}") as rec:
        n = rec.frame_count
        assert n == 6
        every = [bytes(f.raw) for f in rec.stream(timeout=5)]  # at the recorded rate
        assert len(every) == n  # the end of the recording ends the loop
        # Slow, so that frames of before the seek are still on their way.
        rec.params[qvoro.Param.FRAME_RATE] = 5
        rec.start()  # replays from the first frame
        rec.seek(n - 2)
        assert [bytes(f.raw) for f in rec.stream(timeout=5)] == every[n - 2:]
        with pytest.raises(qvoro.Error):
            rec.seek(n + 5)

    with pytest.raises(qvoro.Error) as e:
        qvoro.recording_streams(tmp_path / "missing.oni")
    assert e.value.code == qvoro.Fail.DATA


def test_stubs_name_every_public_name():
    import ast
    import pathlib
    stub = ast.parse((pathlib.Path(qvoro.__file__).with_suffix(".pyi")).read_text())
    top = {n.name for n in stub.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    top |= {t.id for n in stub.body if isinstance(n, ast.Assign) for t in n.targets}
    assert set(qvoro.__all__) - top == set()
    for cls in ("Device", "Frame"):
        node = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == cls)
        stubbed = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        stubbed |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        public = {a for a in vars(getattr(qvoro, cls)) if not a.startswith("_")}
        assert public - stubbed == set(), cls
