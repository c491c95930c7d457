# SPDX-License-Identifier: MIT
"""Bus.send in a loop: frames per second into a Korlin channel beside python-can's
virtual interface and beside VCI_Transmit called with three frames at a time
(what the adapter's acknowledgements allow), in the same run, and whether
every frame reached the other side in order.

    KORLIN_DEVICE_DIR=... python3 python/benchmarks/send_rate.py [FRAMES]

needs a korlin-sim with two adapters on one bus (korlin-sim --adapters 2).
"""

import sys
import threading
import time

import can

from korlin_can import library


def rate(sender, receiver, frames):
    got = []

    def read():
        while len(got) < frames:
            message = receiver.recv(timeout=5.0)
            if message is None:
                return
            got.append(message.arbitration_id)

    reader = threading.Thread(target=read)
    reader.start()
    messages = [can.Message(arbitration_id=i & 0x7FF, data=i.to_bytes(8, "little"),
                            is_extended_id=False) for i in range(frames)]
    start = time.perf_counter()
    for message in messages:
        sender.send(message)
    elapsed = time.perf_counter() - start
    reader.join()
    in_order = got == [i & 0x7FF for i in range(frames)]
    return frames / elapsed, len(got), in_order


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rows = []
    with can.Bus(interface="virtual", channel="bench") as a, \
            can.Bus(interface="virtual", channel="bench") as b:
        rows.append(("virtual",) + rate(a, b, frames))
    with can.Bus(interface="korlin", channel="0.0", bitrate=1000000) as a, \
            can.Bus(interface="korlin", channel="1.0", bitrate=1000000) as b:
        rows.append(("korlin",) + rate(a, b, frames))
    with can.Bus(interface="korlin", channel="0.0", bitrate=1000000):
        lib = library.load()
        batch = (library.CanFrame * 3)()
        start = time.perf_counter()
        for _ in range(frames // 3):
            lib.VCI_Transmit(library.DEVICE_TYPE, 0, 0, batch, 3)
        rows.append(("library",) + (frames // 3 * 3 / (time.perf_counter() - start), 0, True))
    print(f"{'interface':10} {'send/s':>10} {'received':>9} in order")
    for name, per_second, received, in_order in rows:
        print(f"{name:10} {per_second:10.0f} {received or '-':>9} {in_order if received else '-'}")


if __name__ == "__main__":
    main()
