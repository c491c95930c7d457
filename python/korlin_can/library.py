# SPDX-License-Identifier: MIT
"""The Korlin library through ctypes: its five records and fourteen functions.

The library is looked for, in this order:

1. the file named by the environment variable ``KORLIN_LIBRARY``;
2. next to this package (``korlin_can/libkorlin.so``), then in the build tree
   of the checkout the package lives in (``build/linux/src/dll/libkorlin.so``);
3. the system's library search path (``libkorlin.so.0``, the name an installed
   library has, ``KORLIN.dll`` on Windows).
"""

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Iterable, List, Optional

LIBRARY_NAME = "KORLIN.dll" if sys.platform == "win32" else "libkorlin.so"
# The runtime package installs the library under its SONAME only.
SYSTEM_LIBRARY_NAME = "KORLIN.dll" if sys.platform == "win32" else "libkorlin.so.0"
ENVIRONMENT_VARIABLE = "KORLIN_LIBRARY"

DEVICE_COUNT = 32
CHANNEL_COUNT = 2

# Codes of ErrorInfo.code.
ERR_OVERRUN = 0x0001
ERR_WARNING = 0x0002
ERR_PASSIVE = 0x0004
ERR_ARBITRATION_LOST = 0x0008
ERR_BUS = 0x0010
ERR_COMMAND_FAILED = 0x4000

REF_REGISTER = 1
REF_BUS_STATISTICS = 11
REF_MEMORY = 20
REF_STATUS_FRAME = 30

# Device types: only VCI_CloseDevice looks at them (korlin.h). A close with
# DEVICE_TYPE resets both channels, with DEVICE_TYPE_CHANNEL0_ONLY channel 0.
DEVICE_TYPE = 4
DEVICE_TYPE_CHANNEL0_ONLY = 0

DEVICE_ERROR = 0xFFFFFFFF
WAIT_INFINITE = 0xFFFFFFFF


class CanFrame(ctypes.Structure):
    _fields_ = [
        ("canId", ctypes.c_uint32),
        ("timestamp", ctypes.c_uint32),
        ("hasTimestamp", ctypes.c_uint8),
        ("sendMode", ctypes.c_uint8),
        ("isRemote", ctypes.c_uint8),
        ("isExtended", ctypes.c_uint8),
        ("length", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
        ("statusCode", ctypes.c_uint8),
        ("statusData", ctypes.c_uint8),
        ("spare", ctypes.c_uint8),
    ]


class ChannelConfig(ctypes.Structure):
    _fields_ = [
        ("acceptCode", ctypes.c_uint32),
        ("acceptMask", ctypes.c_uint32),
        ("spare", ctypes.c_uint32),
        ("filterMode", ctypes.c_uint8),
        ("btr0", ctypes.c_uint8),
        ("btr1", ctypes.c_uint8),
        ("workMode", ctypes.c_uint8),
    ]


class BoardInfo(ctypes.Structure):
    _fields_ = [
        ("hardwareVersion", ctypes.c_uint16),
        ("firmwareVersion", ctypes.c_uint16),
        ("driverVersion", ctypes.c_uint16),
        ("interfaceVersion", ctypes.c_uint16),
        ("interruptNumber", ctypes.c_uint16),
        ("channelCount", ctypes.c_uint8),
        ("serialNumber", ctypes.c_char * 20),
        ("hardwareType", ctypes.c_char * 40),
        ("spare", ctypes.c_uint8 * 9),
    ]


class ErrorInfo(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_uint32),
        ("detailBytes", ctypes.c_uint8 * 3),
        ("detailByte", ctypes.c_uint8),
    ]


class ChannelStatus(ctypes.Structure):
    _fields_ = [
        ("interruptFlags", ctypes.c_uint8),
        ("mode", ctypes.c_uint8),
        ("status", ctypes.c_uint8),
        ("arbitrationLost", ctypes.c_uint8),
        ("errorCode", ctypes.c_uint8),
        ("errorWarningLimit", ctypes.c_uint8),
        ("rxErrorCounter", ctypes.c_uint8),
        ("txErrorCounter", ctypes.c_uint8),
        ("busLoad", ctypes.c_uint32),
    ]


# The layouts of include/korlin.h, byte for byte.
for _record, _size in ((CanFrame, 24), (ChannelConfig, 16), (BoardInfo, 80), (ErrorInfo, 8),
                       (ChannelStatus, 12)):
    assert ctypes.sizeof(_record) == _size, _record.__name__

_u32 = ctypes.c_uint32
_PROTOTYPES = {
    "VCI_OpenDevice": (_u32, _u32, _u32),
    "VCI_CloseDevice": (_u32, _u32),
    "VCI_InitCAN": (_u32, _u32, _u32, ctypes.POINTER(ChannelConfig)),
    "VCI_ReadBoardInfo": (_u32, _u32, ctypes.POINTER(BoardInfo)),
    "VCI_ReadErrInfo": (_u32, _u32, _u32, ctypes.POINTER(ErrorInfo)),
    "VCI_ReadCANStatus": (_u32, _u32, _u32, ctypes.POINTER(ChannelStatus)),
    "VCI_GetReference": (_u32, _u32, _u32, _u32, ctypes.c_void_p),
    "VCI_SetReference": (_u32, _u32, _u32, _u32, ctypes.c_void_p),
    "VCI_GetReceiveNum": (_u32, _u32, _u32),
    "VCI_ClearBuffer": (_u32, _u32, _u32),
    "VCI_StartCAN": (_u32, _u32, _u32),
    "VCI_ResetCAN": (_u32, _u32, _u32),
    "VCI_Transmit": (_u32, _u32, _u32, ctypes.POINTER(CanFrame), _u32),
    "VCI_Receive": (_u32, _u32, _u32, ctypes.POINTER(CanFrame), _u32, _u32),
}


class LibraryNotFound(OSError):
    """No Korlin library could be loaded; the message lists where it was looked for."""


def candidate_paths(package_dir: Optional[Path] = None,
                    environ: Optional[dict] = None) -> List[str]:
    """Where the library is looked for, in order (see the module's description)."""
    environ = os.environ if environ is None else environ
    package_dir = Path(__file__).resolve().parent if package_dir is None else package_dir
    explicit = environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [explicit]
    checkout = package_dir.parent.parent  # <checkout>/python/korlin_can
    return [
        str(package_dir / LIBRARY_NAME),
        str(checkout / "build" / "linux" / "src" / "dll" / LIBRARY_NAME),
        SYSTEM_LIBRARY_NAME,  # the system's search path
    ]


def _load_first(paths: Iterable[str], explicit: bool) -> ctypes.CDLL:
    tried = []
    for path in paths:
        is_file_path = os.sep in path or (os.altsep is not None and os.altsep in path)
        if is_file_path and not explicit and not os.path.exists(path):
            tried.append(f"{path} (not there)")
            continue
        try:
            if sys.platform == "win32":
                return ctypes.WinDLL(path)  # __stdcall on 32-bit; the same on 64-bit
            return ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"{path} ({error})")
    hint = f"; set {ENVIRONMENT_VARIABLE} to the library's path" if not explicit else ""
    raise LibraryNotFound("Korlin library not found: " + ", ".join(tried) + hint)


_library: Optional[ctypes.CDLL] = None
_library_lock = threading.Lock()


def load() -> ctypes.CDLL:
    """The library, loaded on first use, with the prototypes of its functions."""
    global _library
    with _library_lock:
        if _library is None:
            explicit = bool(os.environ.get(ENVIRONMENT_VARIABLE))
            library = _load_first(candidate_paths(), explicit)
            for name, argtypes in _PROTOTYPES.items():
                function = getattr(library, name)
                function.argtypes = argtypes
                function.restype = ctypes.c_uint32
            _library = library
        return _library
