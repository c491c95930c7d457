# SPDX-License-Identifier: MIT
"""Fixtures: a korlin-sim daemon with two adapters on one bus, in a device
directory of the test session's own, the build tree's programs, and the
helpers the tests share."""

import os
import select
import signal
import subprocess
import time
from pathlib import Path

import can
import pytest

CHECKOUT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KORLIN_BUILD_DIR", CHECKOUT / "build" / "linux"))
KORLIN_SIM = BUILD / "src" / "sim" / "korlin-sim"
KORLINCTL = BUILD / "src" / "tools" / "korlinctl"

# Before korlin_can loads the library: the build tree's, whatever is installed.
os.environ.setdefault("KORLIN_LIBRARY", str(BUILD / "src" / "dll" / "libkorlin.so"))

from korlin_can import library  # noqa: E402 (loads the library on first use only)


class Simulator:
    """korlin-sim as a daemon: two adapters, every channel on bus can0."""

    def __init__(self, root: Path):
        self.root = root
        self.process = subprocess.Popen(
            [str(KORLIN_SIM), "--dir", str(root), "--adapters", "2"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.paths = self._lines(2)

    def _lines(self, count: int, seconds: float = 10.0) -> list:
        """The first lines korlin-sim prints: the paths it published."""
        text = b""
        end = time.monotonic() + seconds
        while text.count(b"\n") < count:
            ready, _, _ = select.select([self.process.stdout], [], [], end - time.monotonic())
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                self.stop()
                raise RuntimeError("korlin-sim did not publish its adapters")
            text += chunk
        return text.decode().split("\n")[:count]

    def ctl(self, *words: str) -> str:
        result = subprocess.run([str(KORLIN_SIM), "ctl", "--dir", str(self.root), *words],
                                capture_output=True, text=True, timeout=10)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    def wait_for(self, text: str, seconds: float = 5.0) -> None:
        """Until `ctl list` shows the text (a channel's state, say)."""
        end = time.monotonic() + seconds
        while text not in self.ctl("list"):
            assert time.monotonic() < end, f"korlin-sim never showed {text!r}"
            time.sleep(0.02)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise


@pytest.fixture(scope="session")
def simulator(tmp_path_factory):
    if not KORLIN_SIM.exists():
        pytest.fail(f"{KORLIN_SIM} is missing: build the linux preset first")
    root = tmp_path_factory.mktemp("devices")
    os.environ["KORLIN_DEVICE_DIR"] = str(root)  # the library reads it at every discovery
    sim = Simulator(root)
    yield sim
    sim.stop()


@pytest.fixture
def sim(simulator):
    """The session's simulator, with every fault and error counter cleared afterwards."""
    yield simulator
    for adapter in ("0", "1"):
        simulator.ctl("clear", adapter)
        for channel in ("0", "1"):
            simulator.ctl("counters", adapter, channel, "0", "0")


@pytest.fixture
def pair(sim):
    """A bus on adapter 0 and one on adapter 1: sender and receiver."""
    with open_bus("0.0") as sender, open_bus("1.0") as receiver:
        yield sender, receiver


def open_bus(channel, **kwargs):
    kwargs.setdefault("bitrate", 500000)
    return can.Bus(interface="korlin", channel=channel, **kwargs)


def drain(bus, quiet=0.3):
    """Every message until the bus stays quiet for `quiet` seconds."""
    messages = []
    while (message := bus.recv(timeout=quiet)) is not None:
        messages.append(message)
    return messages


def waiting(bus):
    """Frames that reached the bus and that no recv took yet: in the interface's
    own queue and in the library's."""
    queued = library.load().VCI_GetReceiveNum(library.DEVICE_TYPE, bus._device, bus._channel)
    return len(getattr(bus, "_inbox", ())) + queued


def await_waiting(bus, count, seconds=20.0):
    """Until `count` frames reached the bus that no recv took."""
    end = time.monotonic() + seconds
    while waiting(bus) < count:
        assert time.monotonic() < end, f"{count} frames never reached {bus.channel_info}"
        time.sleep(0.01)


def key(message):
    data = b"" if message.is_remote_frame else bytes(message.data)
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame,
            message.dlc, data)


def message(can_id=0x100, **kwargs):
    kwargs.setdefault("is_extended_id", False)
    return can.Message(arbitration_id=can_id, **kwargs)


def adapter_line(sim, name):
    return next(line for line in sim.ctl("list").splitlines() if line.startswith(name + " "))
