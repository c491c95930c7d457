# SPDX-License-Identifier: MIT
"""The interface's pure parts: error-frame layout, the stamp clock, keyword values."""

import os
import subprocess
import sys
import warnings

import pytest

from korlin_can import channel, config, error_frames
from korlin_can.timestamps import COUNTER_RANGE, StampClock

E = error_frames

EVENT_FRAMES = {
    # status code, its data -> class bits, data bytes
    "bus error, no ACK on transmit": (0xE5, [0xD9, 0, 8],
                                      E.CAN_ERR_PROT | E.CAN_ERR_BUSERROR | E.CAN_ERR_CNT |
                                      E.CAN_ERR_ACK, [0, 0, E.PROT_TX, 0x19, 0, 0, 8, 0]),
    "stuff error while receiving": (0xE5, [0xA8, 1, 0],
                                    E.CAN_ERR_PROT | E.CAN_ERR_BUSERROR | E.CAN_ERR_CNT,
                                    [0, 0, E.PROT_STUFF, 0x08, 0, 0, 0, 1]),
    "arbitration lost at bit 5": (0xE4, [5], E.CAN_ERR_LOSTARB, [5, 0, 0, 0, 0, 0, 0, 0]),
    "controller overrun": (0xE1, [0x02], E.CAN_ERR_CRTL, [0, E.CRTL_RX_OVERFLOW, 0, 0, 0, 0, 0, 0]),
    "adapter overrun": (0xEF, [3, 0], E.CAN_ERR_CRTL, [0, E.CRTL_RX_OVERFLOW, 0, 0, 0, 0, 0, 0]),
    "unknown code, short data": (0xE7, [], E.CAN_ERR_CRTL, [0] * 8),
}


@pytest.mark.parametrize("code,data,error_class,payload", EVENT_FRAMES.values(),
                         ids=EVENT_FRAMES.keys())
def test_status_frames_of_events_become_socketcan_error_frames(code, data, error_class, payload):
    can_id, out = error_frames.ControllerState().status_frame(code, data)
    assert can_id == error_class  # the class alone, as python-can's socketcan gives it
    assert list(out) == payload


CRTL = E.CAN_ERR_CRTL | E.CAN_ERR_CNT
SR_WARNING, SR_BUS_OFF = E.SR_ERROR, E.SR_ERROR | E.SR_BUS_OFF
STATE_CHANGES = {
    # what the channel reports, in order: ("frame", code, data) or
    # ("registers", status register, rx, tx) -> the error frames, as
    # (class, data[1], tx, rx)
    "warning, then passive": ([("frame", 0xE2, [0, 96, SR_WARNING]), ("frame", 0xE3, [0xD9, 0, 128])],
                              [(CRTL, E.CRTL_TX_WARNING, 96, 0), (CRTL, E.CRTL_TX_PASSIVE, 128, 0)]),
    # Counters that jumped: one frame, the state it changed to.
    "active to passive at once": ([("frame", 0xE2, [0, 128, SR_WARNING]),
                                   ("frame", 0xE3, [0xD9, 0, 128])],
                                  [(CRTL, E.CRTL_TX_PASSIVE, 128, 0)]),
    "passive by receive errors": ([("frame", 0xE3, [0, 130, 4])],
                                  [(CRTL, E.CRTL_RX_PASSIVE, 4, 130)]),
    "warning with equal counters": ([("frame", 0xE2, [100, 100, SR_WARNING])],
                                    [(CRTL, E.CRTL_TX_WARNING | E.CRTL_RX_WARNING, 100, 100)]),
    "back to active": ([("frame", 0xE3, [0xD9, 0, 128]), ("registers", 0, 0, 0)],
                       [(CRTL, E.CRTL_TX_PASSIVE, 128, 0), (CRTL, E.CRTL_ACTIVE, 0, 0)]),
    "passive, warning, active": ([("frame", 0xE3, [0xD9, 0, 128]), ("registers", SR_WARNING, 0, 100),
                                  ("registers", SR_WARNING, 0, 99), ("registers", 0, 0, 90)],
                                 [(CRTL, E.CRTL_TX_PASSIVE, 128, 0),
                                  (CRTL, E.CRTL_TX_WARNING, 100, 0), (CRTL, E.CRTL_ACTIVE, 90, 0)]),
    "registers unchanged": ([("registers", 0, 5, 5)], []),
    "bus-off and the restart": ([("registers", SR_BUS_OFF, 0, 255), ("registers", 0, 0, 0)],
                                [(E.CAN_ERR_BUSOFF | E.CAN_ERR_CNT, 0, 255, 0),
                                 (E.CAN_ERR_RESTARTED, 0, 0, 0)]),
}


@pytest.mark.parametrize("reports,frames", STATE_CHANGES.values(), ids=STATE_CHANGES.keys())
def test_each_change_of_the_controllers_state_gives_one_frame(reports, frames):
    state = error_frames.ControllerState()
    given = []
    for kind, *values in reports:
        frame = state.status_frame(*values) if kind == "frame" else state.registers(*values)
        if frame is not None:
            can_id, data = frame
            given.append((can_id, data[1], data[6], data[7]))
    assert given == frames


STANDARD_123 = (0x123 << 21, 0x001FFFFF)
STANDARD_12X = (0x120 << 21, 0x01FFFFFF)
WIDE = (0, 0xFFFFFFFF)
ACCEPTANCE = {
    # outer, inner -> outer passes all inner passes; the narrowest filter of both
    "a filter covers itself": (STANDARD_123, STANDARD_123, True, STANDARD_123),
    "a range covers an id in it": (STANDARD_12X, STANDARD_123, True, STANDARD_12X),
    "an id does not cover its range": (STANDARD_123, STANDARD_12X, False, STANDARD_12X),
    "wide covers all": (WIDE, STANDARD_123, True, WIDE),
    "two ids: the bits they differ in open": (STANDARD_123, (0x124 << 21, 0x001FFFFF), False,
                                               (0x120 << 21, 0x00FFFFFF)),
}


@pytest.mark.parametrize("outer,inner,covered,union", ACCEPTANCE.values(), ids=ACCEPTANCE.keys())
def test_acceptance_filters_cover_and_join(outer, inner, covered, union):
    assert channel.covers(outer, inner) is covered
    assert channel.union(outer, inner) == union
    assert channel.covers(union, outer) and channel.covers(union, inner)


TICK = 100e-6


def test_the_clock_maps_ticks_to_host_time_through_the_counters_wrap():
    clock = StampClock(TICK)
    start_raw = COUNTER_RANGE - 5000  # half a second before the wrap
    assert clock.map(start_raw, 1000.0) == 1000.0
    # Read 30 ms late: the stamps keep their spacing, across the wrap.
    for i in range(1, 11):
        raw = (start_raw + i * 1000) % COUNTER_RANGE
        when = clock.map(raw, 1000.0 + i * 0.1 + 0.03, arrived_after=1000.0 + i * 0.1 - 0.05)
        assert when == pytest.approx(1000.0 + i * 0.1, abs=1e-6)
    assert clock.restarts == 0


def test_a_frame_read_sooner_moves_the_offset_back():
    clock = StampClock(TICK)
    clock.map(0, 10.5)  # the first frame was read 0.5 s late
    assert clock.map(10000, 11.001) == pytest.approx(11.0, abs=2e-3)  # read at once
    assert clock.map(5000, 11.002) == pytest.approx(10.5, abs=2e-3)  # an older one


def test_a_counter_that_starts_again_restarts_the_clock():
    clock = StampClock(TICK)
    clock.map(50_000_000, 100.0)
    clock.map(50_010_000, 101.0, arrived_after=100.9)
    # Resumed: the adapter counts from 0 again.
    assert clock.map(10, 500.0, arrived_after=499.9) == 500.0
    assert clock.restarts == 1
    assert clock.map(10010, 500.101, arrived_after=500.05) == pytest.approx(500.1, abs=2e-3)


def test_a_gap_longer_than_the_counters_range_restarts_the_clock():
    clock = StampClock(TICK)
    clock.map(1000, 0.0)
    gap = COUNTER_RANGE * TICK + 3600  # five days and an hour later
    assert clock.map(1000 + 36_000_000, gap + 0.001, arrived_after=gap - 0.1) == gap + 0.001
    assert clock.restarts == 1


@pytest.mark.parametrize("real_tick,warned", [(100e-6, False), (105e-6, False), (125e-6, True)])
def test_the_tick_is_measured_and_a_wrong_setting_reported_once(real_tick, warned):
    messages = []
    clock = StampClock(TICK, warn=messages.append)
    for i in range(400):  # a frame every 0.1 s for 40 s, read 1 ms after its stamp
        host = i * 0.1
        clock.map(int(host / real_tick), host + 0.001, arrived_after=host - 0.05)
    assert clock.rate == pytest.approx(real_tick, rel=1e-3)
    assert len(messages) == (1 if warned else 0)
    host = 40.0
    assert clock.map(int(host / real_tick), host + 0.001, arrived_after=host - 0.05) == \
        pytest.approx(host, abs=2e-3)


@pytest.mark.parametrize("value,expected", [
    (True, True), (False, False), ("False", False), ("false", False), ("0", False),
    ("off", False), ("True", True), (" yes ", True), ("1", True), (1, True), (0, False)])
def test_flags_read_as_python_can_reads_them(value, expected):
    assert config.flag("listen_only", value) is expected


@pytest.mark.parametrize("value", ["maybe", "", 2, None])
def test_a_flag_that_is_neither_is_refused_with_its_name(value):
    with pytest.raises(ValueError, match="listen_only"):
        config.flag("listen_only", value)


@pytest.mark.parametrize("value,expected", [("0x1C", 0x1C), ("28", 28), (28, 28), (" 0x00 ", 0)])
def test_numbers_take_decimal_and_hexadecimal_text(value, expected):
    assert config.integer("btr1", value, 0, 255) == expected


@pytest.mark.parametrize("value", ["0x100", "-1", "fast", 1.5])
def test_numbers_out_of_range_or_not_numbers_are_refused(value):
    with pytest.raises(ValueError, match="btr1"):
        config.integer("btr1", value, 0, 255)


def test_unknown_keywords_are_warned_about_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        config.warn_unknown(["bitrat_test"])
        config.warn_unknown(["bitrat_test"])
    assert [str(w.message) for w in caught] == \
        ["korlin: unknown keyword argument bitrat_test ignored"]


WITHOUT_POSIX = """
import ctypes, sys
import can  # before the platform is made to look like Windows: the standard library reads it

POSIX_ONLY = {"fcntl", "termios", "pwd", "grp", "resource", "syslog"}
for name in POSIX_ONLY:
    sys.modules.pop(name, None)

class NoPosix:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in POSIX_ONLY:
            raise ImportError(f"No module named {name!r}")

sys.meta_path.insert(0, NoPosix())
sys.platform = "win32"
def missing_dll(path):
    raise OSError(f"could not find module {path!r}")
ctypes.WinDLL = missing_dll  # what Windows says of a DLL that is not there

import korlin_can
from korlin_can import bus, library
assert "fcntl" not in sys.modules
paths = library.candidate_paths(environ={})
assert [p.rsplit("/", 1)[-1] for p in paths[:2]] == ["KORLIN.dll", "KORLIN.dll"], paths
assert paths[2] == "KORLIN.dll", paths
assert library.candidate_paths(environ={"KORLIN_LIBRARY": "C:/korlin/KORLIN.dll"}) == \\
    ["C:/korlin/KORLIN.dll"]
try:
    library.load()
except library.LibraryNotFound as error:
    assert "KORLIN.dll (could not find module" in str(error), error
else:
    raise AssertionError("a library was loaded")
assert bus._held_elsewhere() == set()
assert can.detect_available_configs(interfaces=["korlin"]) == []
print("ok")
"""


def test_the_package_imports_and_looks_for_its_library_without_posix_modules(tmp_path):
    # As on Windows: no fcntl and its kin, the DLL's name, WinDLL to load it.
    env = dict(os.environ, KORLIN_DEVICE_DIR=str(tmp_path))
    env.pop("KORLIN_LIBRARY", None)
    result = subprocess.run([sys.executable, "-c", WITHOUT_POSIX], capture_output=True,
                            text=True, timeout=60, env=env)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr
