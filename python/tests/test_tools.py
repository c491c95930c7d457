# SPDX-License-Identifier: MIT
"""python-can's own tools and log reader with Korlin, and the README's example."""

import importlib.metadata
import os
import signal
import subprocess
import sys
import time
import tomllib

import can

import korlin_can

from conftest import BUILD, CHECKOUT, KORLINCTL


def sent_frames():
    return [
        can.Message(arbitration_id=0x123, data=b"\xDE\xAD\xBE\xEF", is_extended_id=False),
        can.Message(arbitration_id=0x1FFFFFFF, data=b"\x01", is_extended_id=True),
        can.Message(arbitration_id=0x7FF, is_remote_frame=True, dlc=2, is_extended_id=False),
    ]


def key(message, remote_length=True):
    data = b"" if message.is_remote_frame else bytes(message.data)
    length = message.dlc if remote_length or not message.is_remote_frame else None
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame, length, data)


def send_from_adapter_0(frames):
    with can.Bus(interface="korlin", channel="0.0", bitrate=500000) as bus:
        for frame in frames:
            bus.send(frame)


# can.logger runs until Ctrl-C. A process started with SIGINT ignored (a
# background job of a shell, as CI runners start them) passes that on, and
# python then never raises KeyboardInterrupt: the child turns it back on.
# Its log writer also writes each line through at once, so that the test sees
# when every frame is in (the file is the same once the logger has closed it).
LOGGER = """
import runpy, signal, sys
import can.io.canutils as canutils
signal.signal(signal.SIGINT, signal.default_int_handler)
write = canutils.CanutilsLogWriter.on_message_received
def write_through(self, msg):
    write(self, msg)
    self.file.flush()
canutils.CanutilsLogWriter.on_message_received = write_through
sys.argv[0] = "can.logger"
runpy.run_module("can.logger", run_name="__main__")
"""


def stop_with_sigint(process, seconds=20):
    """Its output once SIGINT ended it; killed (and the test failed) when it did not end."""
    process.send_signal(signal.SIGINT)
    try:
        output, _ = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    return output


def test_python_can_logger_records_from_a_korlin_channel(sim, tmp_path):
    log = tmp_path / "frames.log"
    logger = subprocess.Popen(
        [sys.executable, "-c", LOGGER, "-i", "korlin", "-c", "1.0", "-b", "500000",
         "-f", str(log)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        sim.wait_for("sim01 " + sim.paths[1] + " plugged ch0=can0,started", seconds=20)
        send_from_adapter_0(sent_frames())
        # Ctrl-C ends the logger where it is: frames it took from the library
        # and had not yet handed to its writer would be lost with it.
        end = time.monotonic() + 20
        while len(log.read_text().splitlines() if log.exists() else []) < len(sent_frames()):
            assert time.monotonic() < end, "the logger did not write every frame"
            time.sleep(0.02)
    finally:
        output = stop_with_sigint(logger)
    assert "Connected to KorlinBus" in output, output
    # python-can's log writer leaves out the length of remote frames.
    assert [key(m, remote_length=False) for m in can.CanutilsLogReader(str(log))] == \
        [key(m, remote_length=False) for m in sent_frames()]
    assert "ch0=can0,reset" in sim.ctl("list").splitlines()[2]  # the logger shut the bus down


def test_korlinctl_dump_writes_what_python_can_reads(sim, tmp_path):
    log = tmp_path / "dump.log"
    with open(log, "w") as out:
        dump = subprocess.Popen([str(KORLINCTL), "dump", "1.0", "--count", "3"], stdout=out)
        try:
            sim.wait_for("sim01 " + sim.paths[1] + " plugged ch0=can0,started")
            send_from_adapter_0(sent_frames())
            assert dump.wait(timeout=20) == 0
        finally:
            if dump.poll() is None:
                dump.kill()
                dump.wait()
    messages = list(can.CanutilsLogReader(str(log)))
    assert [key(m) for m in messages] == [key(m) for m in sent_frames()]
    assert {m.channel for m in messages} == {"korlin1.0"}


def test_the_readme_example_runs(sim):
    result = subprocess.run([sys.executable, str(CHECKOUT / "examples" / "send_receive.py")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "ID: 0123" in result.stdout and "11 22 33 44" in result.stdout
    assert "bus load" in result.stdout


def run_python(code, **environment):
    env = dict(os.environ)
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=env)


def test_the_library_named_by_korlin_library_must_be_there(sim, tmp_path):
    missing = str(tmp_path / "nowhere" / "libkorlin.so")
    result = run_python(
        "import can\n"
        "try:\n"
        "    can.Bus(interface='korlin', channel='0.0')\n"
        "except can.CanInterfaceNotImplementedError as e:\n"
        "    print('refused:', e)\n",
        KORLIN_LIBRARY=missing)
    assert result.returncode == 0, result.stderr
    assert "refused:" in result.stdout and missing in result.stdout


def test_a_package_in_the_checkout_finds_the_build_trees_library(sim):
    library = CHECKOUT / "build" / "linux" / "src" / "dll" / "libkorlin.so"
    if not library.exists():
        import pytest
        pytest.skip("no linux build in this checkout")
    result = run_python(
        "import can, korlin_can.library as l\n"
        "with can.Bus(interface='korlin', channel='1.1') as bus:\n"
        "    print(l._library._name)\n",
        KORLIN_LIBRARY=None, PYTHONPATH=str(CHECKOUT / "python") + os.pathsep +
        os.environ.get("PYTHONPATH", ""))
    assert result.returncode == 0, result.stderr
    assert os.path.realpath(result.stdout.strip()) == os.path.realpath(library)


def test_the_readme_shows_the_examples_the_tests_run():
    readme = (CHECKOUT / "README.md").read_text()
    for fence, example in (("```c\n", "send_receive.c"), ("```python\n", "send_receive.py")):
        start = readme.index(fence) + len(fence)
        shown = readme[start:readme.index("```", start)]
        assert shown == (CHECKOUT / "examples" / example).read_text(), example


def test_korlinctl_dumps_error_frames_python_can_reads(sim, tmp_path):
    log = tmp_path / "errors.log"
    with open(log, "w") as out:
        dump = subprocess.Popen([str(KORLINCTL), "dump", "1.0", "-e", "--count", "2"],
                                stdout=out, stderr=subprocess.DEVNULL)
        try:
            sim.wait_for("sim01 " + sim.paths[1] + " plugged ch0=can0,started")
            sim.ctl("status", "1", "0", "0xE5", "0xD9")  # a bus error: no ACK
            sim.ctl("status", "1", "0", "0xE2", "0x40")  # error warning
            assert dump.wait(timeout=20) == 0
        finally:
            if dump.poll() is None:
                dump.kill()
                dump.wait()
    bus_error, warning = list(can.CanutilsLogReader(str(log)))
    assert bus_error.is_error_frame
    # python-can 4.1's reader takes only bus errors for error frames: the
    # controller's state comes back as an extended frame with the error class.
    assert not warning.is_error_frame and warning.arbitration_id == 0x204


def test_the_installed_package_has_the_metadata_of_pyproject_and_its_type_marker(tmp_path):
    subprocess.run(["cmake", "--install", str(BUILD), "--component", "python", "--prefix",
                    str(tmp_path)], check=True, capture_output=True, timeout=120)
    site = tmp_path / "lib" / "python3" / "dist-packages"
    assert (site / "korlin_can" / "py.typed").is_file()
    with open(CHECKOUT / "python" / "pyproject.toml", "rb") as file:
        project = tomllib.load(file)["project"]
    installed = importlib.metadata.distributions(path=[str(site)])
    (dist,) = [d for d in installed if d.metadata["Name"] == project["name"]]
    assert dist.version == korlin_can.__version__
    assert dist.metadata["Summary"] == project["description"]
    assert dist.metadata["Requires-Python"] == project["requires-python"]
    assert [r.replace(" ", "").replace("(", "").replace(")", "") for r in dist.requires] == \
        project["dependencies"]
    assert {(e.group, e.name, e.value) for e in dist.entry_points} == \
        {("can.interface", name, value)
         for name, value in project["entry-points"]["can.interface"].items()}
