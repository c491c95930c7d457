"""Fixtures: a korlin-sim daemon with two adapters on one bus, in a device
directory of the test session's own, and the build tree's programs."""

import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KORLIN_BUILD_DIR", CHECKOUT / "build" / "linux"))
KORLIN_SIM = BUILD / "src" / "sim" / "korlin-sim"
KORLINCTL = BUILD / "src" / "tools" / "korlinctl"

# Before korlin_can loads the library: the build tree's, whatever is installed.
os.environ.setdefault("KORLIN_LIBRARY", str(BUILD / "src" / "dll" / "libkorlin.so"))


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
