# SPDX-License-Identifier: MIT
"""korlin-hub.exe under Wine, against the Windows virtual adapters
(run_with_sim.exe: two adapters over named pipes, channel 0 of each on one
bus), with python-can's socketcand client on the Linux side of the
loopback: raw-mode sharing as on Linux."""

import os
import re
import signal

import pytest

from hubtest import Client, Process, python_can_client, wait_for

WINE_RUN = os.environ["KORLIN_WINE_RUN"]
FOLDER = os.environ["KORLIN_WINDOWS_HUB_DIR"]  # korlin-hub.exe, run_with_sim.exe, KORLIN.dll


class WindowsHub:
    def __init__(self, extra=()):
        self.process = Process([WINE_RUN, os.path.join(FOLDER, "run_with_sim.exe"),
                                "korlin-hub.exe", "--channel", "0.0", "--channel", "1.0",
                                "--listen", "127.0.0.1:0"] + list(extra), cwd=FOLDER,
                               session=True)
        found = wait_for(lambda: re.search(r"listening on 127\.0\.0\.1:(\d+),", self.process.err()),
                         60, "korlin-hub.exe to listen")
        self.host, self.port = "127.0.0.1", int(found.group(1))
        wait_for(lambda: "adapter 1 open" in self.process.err(), 30, "the adapters")

    def log(self):
        return self.process.err()

    def stop(self):
        # The program and Wine's processes; wine-run then ends its server.
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait(60)
        log = self.process.err()
        self.process.cleanup()
        return log


@pytest.fixture
def hub():
    h = WindowsHub()
    yield h
    h.stop()


def frame_lines(process):
    return [line for line in process.out().splitlines() if "#" in line]


def test_python_can_programs_share_a_channel(hub):
    other = Client(hub.port, "korlin1.0", "rawmode")
    logger = python_can_client(hub, "korlin0.0", "--count", 201, "--seconds", 60)
    wait_for(lambda: "ready" in logger.out(), 30, "the logger")
    application = python_can_client(hub, "korlin0.0", "--count", 200, "--seconds", 60,
                                    "--send", "321#AABB")
    wait_for(lambda: "ready" in application.out(), 30, "the application")
    # The application's frame reaches the other adapter and the logger, not itself.
    assert other.frames(1) == ["321#AABB"]
    for i in range(200):
        other.send("< send 7%02X 2 %02X %02X >" % (i & 0xFF, i >> 8, i & 0xFF))
    expected = ["7%02X#%02X%02X" % (i & 0xFF, i >> 8, i & 0xFF) for i in range(200)]
    assert logger.wait(60) == 0 and application.wait(60) == 0
    assert frame_lines(logger) == ["321#AABB"] + expected
    assert frame_lines(application) == expected
    for p in (logger, application):
        p.cleanup()


def test_own_messages_and_bad_input(hub):
    asking = Client(hub.port, "korlin0.0", "rawmode")
    asking.send("< recv_own_msgs on >")
    assert asking.group() == "< ok >"
    silent = Client(hub.port, "korlin0.0", "rawmode")
    asking.send("< send 111 1 A1 >")
    assert asking.frames(1) == ["111#A1"]
    assert silent.frames(1) == ["111#A1"]
    silent.send("< send 123 2 11 >< echo >")
    assert silent.group() == "< error length 2 but 1 data byte >"
    assert silent.group() == "< echo >"
    assert asking.frames(1, seconds=0.5) == []
