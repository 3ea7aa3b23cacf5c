import enum
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

class Fail(enum.IntEnum):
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
    code: Fail
    reason: str
    def __init__(self, message: str, code: int = ..., reason: str = ...) -> None: ...

class Timeout(Error): ...

class CaptureError(enum.IntEnum):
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

class Filter(enum.IntEnum):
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

class DeviceInfo:
    uri: str
    product: str
    vendor: str
    serial: str
    hwid: int
    version: Tuple[int, int, int]
    interface: int
    @property
    def model(self) -> str: ...

class Lens:
    cx: float
    cy: float
    fx: float
    fy: float
    dcoeff: Tuple[float, float, float, float, float]
    img_w: int
    img_h: int
    def __init__(self, cx: float, cy: float, fx: float, fy: float,
                 dcoeff: Tuple[float, float, float, float, float], img_w: int, img_h: int) -> None: ...
    def pcl(self, scale: float = ...) -> PclLens: ...

class PclLens:
    cx: float
    cy: float
    fx: float
    fy: float
    scale: float
    def __init__(self, cx: float, cy: float, fx: float, fy: float, scale: float = ...) -> None: ...

class RecordingStream:
    name: str
    type: int
    frames: int
    width: int
    height: int
    codec: str
    min_timestamp_us: int
    max_timestamp_us: int

class FrameInfo:
    frame_size: int
    frame_format: int
    frame_idx: int
    width: int
    height: int
    bpp: int
    temp_cb: int
    temp_ib: int
    timestamp: int
    timestamp_frac: int

class Frame:
    @property
    def raw(self) -> memoryview: ...
    @property
    def info(self) -> FrameInfo: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def index(self) -> int: ...
    def __len__(self) -> int: ...
    def distance(self) -> npt.NDArray[np.uint16]: ...
    def distance_m(self) -> npt.NDArray[np.float32]: ...
    def gray(self, dtype: Any = ...) -> npt.NDArray[Any]: ...
    def point_cloud(self, lens: Optional[PclLens] = ...,
                    fourth: Optional[str] = ...) -> npt.NDArray[np.float32]: ...

ParamKey = Union[Param, int, str]
FilterKey = Union[Filter, int, str]

class _Params:
    def get(self, pid: ParamKey) -> Any: ...
    def set(self, pid: ParamKey, value: Any) -> None: ...
    def __getitem__(self, pid: ParamKey) -> Any: ...
    def __setitem__(self, pid: ParamKey, value: Any) -> None: ...

class _Filters:
    def enable(self, fid: FilterKey, arg: Any = ...) -> None: ...
    def disable(self, fid: FilterKey) -> None: ...

class Device:
    params: _Params
    filters: _Filters
    def close(self) -> None: ...
    def __enter__(self) -> Device: ...
    def __exit__(self, *exc: Any) -> None: ...
    @property
    def is_open(self) -> bool: ...
    @property
    def info(self) -> DeviceInfo: ...
    def read_registers(self, base: int, count: int, target: int = ...) -> npt.NDArray[np.uint32]: ...
    def write_registers(self, base: int, values: Sequence[int], target: int = ...) -> None: ...
    def lens(self, width: int = ..., height: int = ...) -> Lens: ...
    def load_calibration(self) -> None: ...
    def configure(self, frame_buffer: Optional[int] = ..., record: Optional[str] = ...,
                  record_raw: bool = ..., record_distance: bool = ...,
                  record_gray: bool = ...) -> Dict[str, Any]: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    @property
    def is_capturing(self) -> bool: ...
    def next_frame(self, timeout: Optional[float] = ...) -> Optional[Frame]: ...
    def stream(self, count: Optional[int] = ..., timeout: Optional[float] = ...) -> Iterator[Frame]: ...
    def on_frame(self, callback: Optional[Callable[[Frame], None]]) -> None: ...
    def on_error(self, callback: Optional[Callable[[int, int], Optional[bool]]]) -> None: ...
    def wait(self, timeout: Optional[float] = ...) -> bool: ...
    @property
    def frame_count(self) -> int: ...
    def seek(self, index: int) -> None: ...

def init(log_path: Optional[str] = ..., console_level: int = ..., file_level: int = ...) -> None: ...
def log_levels(console_level: int, file_level: int) -> None: ...
def version() -> str: ...
def devices() -> List[DeviceInfo]: ...
def open(uri: Union[None, str, DeviceInfo] = ...) -> Device: ...
def recording_streams(path: str) -> List[RecordingStream]: ...
