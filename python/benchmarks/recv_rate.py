# SPDX-License-Identifier: MIT
"""Bus.recv of a backlog: frames per second that recv hands out once every
frame has reached the receiving bus, beside python-can's virtual interface
in the same run; and the receiving process's CPU time per frame, counted from
the first frame sent until the last one was received (taking the frames from
the library as well as recv), with the frames sent by another process as
fast as the adapter takes them and at 2000 frames a second.

    KORLIN_DEVICE_DIR=... python3 python/benchmarks/recv_rate.py [FRAMES] [ROUNDS]

(the paced stream sends FRAMES/25 frames, one second's worth).

needs a korlin-sim with two adapters on one bus (korlin-sim --adapters 2)
and korlinctl (KORLINCTL, else the checkout's build/linux tree).
"""

import os
import subprocess
import sys
import time
from pathlib import Path

import can

from korlin_can import library

KORLINCTL = os.environ.get("KORLINCTL") or str(
    Path(__file__).resolve().parents[2] / "build" / "linux" / "src" / "tools" / "korlinctl")


def waiting(bus):
    """Frames that reached the bus and that no recv took yet, wherever they wait."""
    inbox = getattr(bus, "_inbox", None)  # the interface's own queue, where it has one
    held = len(inbox) if inbox is not None else 0
    return held + library.load().VCI_GetReceiveNum(library.DEVICE_TYPE, 1, 0)


def recv_all(bus, frames):
    start = time.perf_counter()
    got = 0
    while got < frames and bus.recv(timeout=0) is not None:
        got += 1
    return got, time.perf_counter() - start


def virtual_backlog(frames):
    with can.Bus(interface="virtual", channel="bench") as a, \
            can.Bus(interface="virtual", channel="bench") as b:
        for i in range(frames):
            a.send(can.Message(arbitration_id=i & 0x7FF, data=bytes(8), is_extended_id=False))
        got, elapsed = recv_all(b, frames)
    return got / elapsed


def korlin_backlog(frames):
    with can.Bus(interface="korlin", channel="0.0", bitrate=1000000) as a, \
            can.Bus(interface="korlin", channel="1.0", bitrate=1000000) as b:
        for i in range(frames):
            a.send(can.Message(arbitration_id=i & 0x7FF, data=bytes(8), is_extended_id=False))
        end = time.monotonic() + 60
        while waiting(b) < frames and time.monotonic() < end:
            time.sleep(0.01)
        got, elapsed = recv_all(b, frames)
    assert got == frames, (got, frames)
    return got / elapsed


def korlin_stream(frames, rate):
    """CPU seconds of this process per frame received from another process
    that sends `rate` frames a second (0: as fast as the adapter takes them)."""
    with can.Bus(interface="korlin", channel="1.0", bitrate=1000000) as b:
        cpu = time.process_time()
        sender = subprocess.Popen([KORLINCTL, "gen", "0.0", "--bitrate", "1M", "--rate", str(rate),
                                   "--count", str(frames)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = 0
        while got < frames and b.recv(timeout=5.0) is not None:
            got += 1
        cpu = time.process_time() - cpu
        sender.wait()
    assert got == frames, (got, frames)
    return cpu / frames


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 50000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"{'virtual backlog':>16} {'korlin backlog':>15}   CPU per frame received: "
          f"{'full speed':>10} {'2000/s':>8}")
    for _ in range(rounds):
        print(f"{virtual_backlog(frames):10.0f} fr/s {korlin_backlog(frames):10.0f} fr/s   "
              f"{'':23} {korlin_stream(frames, 0) * 1e6:7.1f} us "
              f"{korlin_stream(frames // 25, 2000) * 1e6:5.1f} us", flush=True)


if __name__ == "__main__":
    main()
