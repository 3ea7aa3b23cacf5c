"""qvoro: USB time-of-flight depth cameras from Python.

    import qvoro
    print(qvoro.devices())
    with qvoro.open() as dev:
        dev.params[qvoro.Param.FRAME_RATE] = 15
        for frame in dev.stream(count=10):
            depth = frame.distance()        # H x W uint16, millimetres

Every failure raises qvoro.Error, whose ``reason`` is the library's own
account of it (the text of its error line) and ``code`` its class
(``qvoro.Fail``).
"""
from __future__ import annotations

import atexit
import enum
import struct
import threading
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import _qvoro

__all__ = [
    "Error", "Timeout", "Fail", "CaptureError", "Param", "Filter", "DeviceInfo", "Lens",
    "PclLens", "FrameInfo", "Frame", "Device", "RecordingStream", "init", "log_levels",
    "devices", "open", "recording_streams", "version",
]


class Fail(enum.IntEnum):
    """Class of a failure (qvoro_last_error's code)."""
    NONE = 0
    OTHER = 1
    ARG = 2
    DEVICE = 3
    IO = 4
    STATE = 5
    DATA = 6
    NOMEM = 7
    INTERNAL = 8


class Error(Exception):
    """A library call failed. ``reason`` is the library's error line for it
    ("[qvoro_dev_open] open device failed!"), empty when it logged none;
    ``code`` a Fail."""

    def __init__(self, message: str, code: int = Fail.OTHER, reason: str = ""):
        super().__init__(message)
        try:
            self.code = Fail(code)
        except ValueError:
            self.code = Fail.OTHER
        self.reason = reason


class Timeout(Error):
    """No frame came within the time given."""


_qvoro._set_error_classes(Error, Timeout)


class CaptureError(enum.IntEnum):
    """Codes that end or accompany a capture (the error callback's codes)."""
    UNKNOWN = -10
    EOF = -9
    ERROR = -8
    STALL = -7
    TIMEOUT = -5
    CANCEL = -3
    WRONG_STATE = -2
    OK = 0
    FRAME_DISCARD = 3
    RECORD = 4


class Param(enum.IntEnum):
    """Parameter ids the library knows; any other int goes to the camera as is."""
    DEV_MODE = 0
    MOD_FREQ = 1
    INFO_VENDOR = 2
    INFO_PRODUCT = 3
    INFO_SERIAL = 5
    INFO_VERSION = 6
    INFO_SENSOR = 7
    INFO_CALIB = 8
    MODE = 10
    FRAME_RATE = 12
    INTG_TIME = 13
    HDR_INTG_TIME = 16
    ID17 = 17
    SYS_CALIB = 18
    SYS_TIME = 19
    RAW_DIV = 20
    SYS_CALIB_ALIAS = 171


# Value layout of each parameter: a struct format, or str for text.
_PARAM_FORMAT: Dict[int, Any] = {
    Param.DEV_MODE: "<B",
    Param.MOD_FREQ: "<I",
    Param.INFO_VENDOR: str,
    Param.INFO_PRODUCT: str,
    Param.INFO_SERIAL: "<3I",
    Param.INFO_VERSION: "<4H",
    Param.INFO_SENSOR: "<3H",
    Param.MODE: "<I",
    Param.FRAME_RATE: "<I",
    Param.INTG_TIME: "<H",
    Param.HDR_INTG_TIME: "<H",
    Param.SYS_TIME: "<2I",
    Param.RAW_DIV: "<H",
}


class Filter(enum.IntEnum):
    """Driver filters, switched by id or by name ("spatial", "hdr", ...)."""
    UNDISTORT = 0
    PIXEL_CALIB = 1
    SPATIAL = 2
    MIN_AMP = 4
    AUTO_INTG = 5
    DCS_CHECK = 6
    TEMP_MONITOR = 7
    HDR = 8
    OFFSET = 9
    SPORT_MODE = 10
    SYS_CALIB = 11
    RAW_DIV = 12


# The argument each filter takes when switched on (None: none).
_FILTER_ARG: Dict[int, Optional[str]] = {
    Filter.UNDISTORT: None,
    Filter.PIXEL_CALIB: None,
    Filter.SPATIAL: "<B",
    Filter.MIN_AMP: "<H",
    Filter.AUTO_INTG: "<H",
    Filter.DCS_CHECK: "<H",
    Filter.TEMP_MONITOR: "<H",
    Filter.HDR: "<2H",
    Filter.OFFSET: "<i",
    Filter.SPORT_MODE: "<B",
    Filter.SYS_CALIB: None,
    Filter.RAW_DIV: "<H",
}


def _enum_of(kind, key):
    if isinstance(key, str):
        try:
            return kind[key.upper()]
        except KeyError:
            raise Error(f"unknown {kind.__name__.lower()} name {key!r}", Fail.ARG) from None
    try:
        return kind(key)
    except ValueError:
        return int(key)


@dataclass(frozen=True)
class DeviceInfo:
    """An attached camera as listed: where it is (uri, interface); product,
    vendor, serial, hwid and version are filled once it is open (Device.info)."""
    uri: str
    product: str
    vendor: str
    serial: str
    hwid: int
    version: Tuple[int, int, int]
    interface: int

    @property
    def model(self) -> str:
        parts = self.product.split("-")
        return parts[1] if len(parts) >= 3 else ""


@dataclass
class Lens:
    """Lens parameters: principal point and focal lengths in pixels, the
    distortion coefficients k1 k2 p1 p2 k3 and the image size."""
    cx: float
    cy: float
    fx: float
    fy: float
    dcoeff: Tuple[float, float, float, float, float]
    img_w: int
    img_h: int

    def pcl(self, scale: float = 1.0) -> "PclLens":
        return PclLens(self.cx, self.cy, self.fx, self.fy, scale)


@dataclass
class PclLens:
    """The lens a point cloud is computed with; ``scale`` multiplies distances."""
    cx: float
    cy: float
    fx: float
    fy: float
    scale: float = 1.0


@dataclass(frozen=True)
class RecordingStream:
    """One stream of a recording file."""
    name: str
    type: int
    frames: int
    width: int
    height: int
    codec: str
    min_timestamp_us: int
    max_timestamp_us: int


FrameInfo = _qvoro.FrameInfo


class Frame:
    """A raw frame and its readouts. ``raw`` is a read-only memoryview of
    the frame's own buffer, which the library filled (no copy); each readout
    allocates its array once and the library decodes into it."""

    __slots__ = ("_f",)

    def __init__(self, f):
        self._f = f

    @property
    def raw(self) -> memoryview:
        return self._f.raw

    @property
    def info(self) -> FrameInfo:
        return self._f.info

    @property
    def width(self) -> int:
        return self._f.width

    @property
    def height(self) -> int:
        return self._f.height

    @property
    def index(self) -> int:
        return self._f.index

    def __len__(self) -> int:
        return len(self._f)

    def __repr__(self) -> str:
        return f"<qvoro.Frame {self._f.info!r}>"

    def distance(self):
        """H x W uint16 distances in millimetres (0: no measurement, above
        60000: codes)."""
        return self._f.distance()

    def distance_m(self):
        """H x W float32 distances in metres."""
        return self._f.distance_m()

    def gray(self, dtype: Any = "uint16"):
        """H x W amplitudes, uint16 or float32."""
        import numpy as np
        dt = np.dtype(dtype)
        if dt == np.uint16:
            return self._f._gray_u16()
        if dt == np.float32:
            return self._f._gray_f32()
        raise Error(f"gray images come as uint16 or float32, not {dt}", Fail.ARG)

    def point_cloud(self, lens: Optional[PclLens] = None, fourth: Optional[str] = None):
        """N x 3 float32 points (x, y, z in metres, pixel order, N = W x H;
        (0, 0, 0) where nothing was measured). ``lens`` defaults to the
        camera's; ``fourth`` adds a column: "distance" (scaled distance) or
        "color" (the library colour map's colour word as a float)."""
        modes = {None: 0, "distance": 1, "color": 2, "colour": 2}
        if fourth not in modes:
            raise Error(f"fourth column {fourth!r}: None, 'distance' or 'color'", Fail.ARG)
        return self._f._point_cloud(lens, modes[fourth])


class _Params:
    """dev.params[Param.FRAME_RATE] = 15; dev.params["frame_rate"]."""

    def __init__(self, dev: "Device"):
        self._dev = dev

    def get(self, pid) -> Any:
        pid = _enum_of(Param, pid)
        raw = self._dev._d._param_get(int(pid))
        fmt = _PARAM_FORMAT.get(pid)
        if fmt is None:
            return raw
        if fmt is str:
            return raw.split(b"\0", 1)[0].decode("latin-1")
        need = struct.calcsize(fmt)
        vals = struct.unpack(fmt, raw[:need].ljust(need, b"\0"))
        return vals[0] if len(vals) == 1 else vals

    def set(self, pid, value) -> None:
        pid = _enum_of(Param, pid)
        fmt = _PARAM_FORMAT.get(pid)
        if isinstance(value, (bytes, bytearray, memoryview)):
            raw = bytes(value)
        elif isinstance(value, str):
            raw = value.encode("latin-1")
        elif fmt is None or fmt is str:
            raise Error(f"parameter {int(pid)} takes bytes", Fail.ARG)
        else:
            vals = tuple(value) if isinstance(value, (tuple, list)) else (value,)
            try:
                raw = struct.pack(fmt, *vals)
            except struct.error as e:
                raise Error(f"parameter {pid!r}: {e}", Fail.ARG) from None
        self._dev._d._param_set(int(pid), raw)

    __getitem__ = get
    __setitem__ = set


class _Filters:
    """dev.filters.enable("spatial", 3); dev.filters.disable(Filter.HDR)."""

    def __init__(self, dev: "Device"):
        self._dev = dev

    def enable(self, fid, arg: Any = None) -> None:
        fid = _enum_of(Filter, fid)
        fmt = _FILTER_ARG.get(fid)
        raw = None
        if isinstance(arg, (bytes, bytearray)):
            raw = bytes(arg)
        elif fmt is not None:
            if arg is None:
                raise Error(f"filter {fid!r} takes an argument", Fail.ARG)
            vals = tuple(arg) if isinstance(arg, (tuple, list)) else (arg,)
            try:
                raw = struct.pack(fmt, *vals)
            except struct.error as e:
                raise Error(f"filter {fid!r}: {e}", Fail.ARG) from None
        self._dev._d._filter(int(fid), True, raw)

    def disable(self, fid) -> None:
        self._dev._d._filter(int(_enum_of(Filter, fid)), False, None)


_open_devices: "weakref.WeakSet[Device]" = weakref.WeakSet()
_init_lock = threading.Lock()
_inited = False


def init(log_path: Optional[str] = None, console_level: int = 5, file_level: int = 1) -> None:
    """Starts the library (done by the first devices() or open()): the log
    goes to ``log_path`` from ``file_level`` on (no file by default) and the
    console shows no line (level 5) unless asked; failures come as
    exceptions anyway. Levels: 0 trace, 1 debug, 2 info, 3 warnings,
    4 errors, 5 off."""
    global _inited
    with _init_lock:
        if not _inited:
            if log_path is None:
                log_path, file_level = "/dev/null", 5
            _qvoro.init(str(log_path), console_level, file_level)
            _inited = True
            atexit.register(_shutdown)


def log_levels(console_level: int, file_level: int) -> None:
    """Thresholds of the library's console and file logs."""
    init()
    _qvoro.log_levels(console_level, file_level)


def _shutdown() -> None:
    for dev in list(_open_devices):
        dev.close()
    _qvoro.uninit()


def version() -> str:
    return _qvoro.version()


def devices() -> List[DeviceInfo]:
    """The attached cameras."""
    init()
    return [DeviceInfo(**d) for d in _qvoro.devices()]


def open(uri: Union[None, str, DeviceInfo] = None) -> "Device":
    """Opens a camera: the first one found, a DeviceInfo, "usb://bus:port" or
    a recording ("file://rec.oni" or a file name). Use it as a context
    manager to close it on leaving, exceptions included."""
    init()
    if isinstance(uri, DeviceInfo):
        uri = uri.uri
    dev = Device(_qvoro.open(uri or ""))
    _open_devices.add(dev)
    return dev


def recording_streams(path: str) -> List[RecordingStream]:
    """The streams of a recording file."""
    init()
    return [RecordingStream(**n) for n in _qvoro.rec_nodes(str(path))]


class Device:
    """An open camera or recording."""

    def __init__(self, d):
        self._d = d
        self.params = _Params(self)
        self.filters = _Filters(self)

    # ---- lifetime
    def close(self) -> None:
        """Stops capture and closes the device; a second close does nothing."""
        self._d.close()

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        return self._d.is_open

    @property
    def info(self) -> DeviceInfo:
        return DeviceInfo(**self._d._identity())

    def __repr__(self) -> str:
        if not self.is_open:
            return "<qvoro.Device closed>"
        i = self.info
        return f"<qvoro.Device {i.product} {i.uri}>"

    # ---- registers, lens, calibration
    def read_registers(self, base: int, count: int, target: int = 0):
        """count 32-bit sensor registers from base, as a uint32 array."""
        return self._d._reg_read(base, count, target)

    def write_registers(self, base: int, values: Sequence[int], target: int = 0) -> None:
        self._d._reg_write(base, values, target)

    def lens(self, width: int = 320, height: int = 240) -> Lens:
        """The lens parameters the camera's point clouds use at this size."""
        cx, cy, fx, fy, d, w, h = self._d._lens(width, height)
        return Lens(cx, cy, fx, fy, tuple(d), w, h)

    def load_calibration(self) -> None:
        """Downloads the camera's calibration again (stops capture)."""
        self._d.load_calibration()

    # ---- capture
    def configure(self, frame_buffer: Optional[int] = None, record: Optional[str] = None,
                  record_raw: bool = True, record_distance: bool = False,
                  record_gray: bool = False) -> Dict[str, Any]:
        """Capture configuration, while not capturing: the ready list's size
        in frames, and a recording file for the next capture (``record``;
        None records nothing). Returns the configuration in force."""
        cur = self._d._config_get()
        fb = cur["frame_buffer"] if frame_buffer is None else frame_buffer
        if record is None:
            self._d._config_set(fb, False, False, False, None)
        else:
            self._d._config_set(fb, record_raw, record_distance, record_gray, str(record))
        return self._d._config_get()

    def start(self) -> None:
        self._d.start()

    def stop(self) -> None:
        self._d.stop()

    @property
    def is_capturing(self) -> bool:
        return self._d.is_capturing

    def next_frame(self, timeout: Optional[float] = 5.0) -> Optional[Frame]:
        """The next frame of the running capture, or None once it has ended
        (the end of a recording, a stop). Raises Timeout when none came within
        ``timeout`` seconds (None: wait as long as it takes)."""
        ms = -1 if timeout is None else int(timeout * 1000)
        r = self._d._next_frame(ms)
        if r is None:
            raise Timeout(f"no frame within {timeout} s", Fail.NONE)
        if isinstance(r, int):
            if r in (CaptureError.WRONG_STATE, CaptureError.EOF):
                return None
            raise Error(f"capture ended: {_qvoro.capture_error_name(r)}", Fail.IO)
        return Frame(r)

    def stream(self, count: Optional[int] = None, timeout: Optional[float] = 5.0) -> Iterator[Frame]:
        """Frames as they come: ``count`` of them (None: until the capture
        ends). Starts the capture when none runs and then stops it again
        when the loop ends."""
        started = not self.is_capturing
        if started:
            self.start()
        try:
            n = 0
            while count is None or n < count:
                f = self.next_frame(timeout)
                if f is None:
                    return
                n += 1
                yield f
        finally:
            if started and self.is_open:
                self.stop()

    def on_frame(self, callback: Optional[Callable[[Frame], None]]) -> None:
        """Calls ``callback(frame)`` for every frame delivered, on the thread
        inside wait() or next_frame() (None removes it). The frame keeps its
        own copy of the data. An exception in it stops the capture and is
        raised by the waiting call."""
        self._d._set_on_frame(None if callback is None else (lambda f: callback(Frame(f))))

    def on_error(self, callback: Optional[Callable[[int, int], Optional[bool]]]) -> None:
        """Calls ``callback(code, data)`` with capture errors (CaptureError);
        returning False stops delivery until the next start."""
        self._d._set_on_error(callback)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Delivers frames to the callbacks until the capture stops (True)
        or ``timeout`` seconds passed (False)."""
        ms = 0 if timeout is None else max(1, int(timeout * 1000))
        return self._d._wait(ms)

    # ---- recordings
    @property
    def frame_count(self) -> int:
        """Raw frames of a recording; -1 for a camera."""
        return self._d._replay_frame_count()

    def seek(self, index: int) -> None:
        """A recording's next frame handed out is frame ``index``."""
        self._d._replay_seek(index)
