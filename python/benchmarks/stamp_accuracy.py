# SPDX-License-Identifier: MIT
"""How close the host times KorlinBus gives received frames come to the moment
the adapter stamped them: frames sent one at a time at random gaps, each
between two host readings (before its VCI_Transmit and after the adapter's
acknowledgement), received on another adapter of the same bus.

    KORLIN_DEVICE_DIR=... python3 python/benchmarks/stamp_accuracy.py [FRAMES] [READ_EVERY_S]

READ_EVERY_S > 0 reads in bursts that far apart (a late reader).
"""

import ctypes
import random
import statistics
import sys
import threading
import time

import can

from korlin_can import library


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    read_every = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    windows = {}
    received = {}
    with can.Bus(interface="korlin", channel="0.0", bitrate=1000000), \
            can.Bus(interface="korlin", channel="1.0", bitrate=1000000) as receiver:
        lib = library.load()
        done = threading.Event()

        def read():
            while not done.is_set() or len(received) < len(windows):
                if read_every:
                    time.sleep(read_every)
                while (message := receiver.recv(timeout=0 if read_every else 0.2)) is not None:
                    number = int.from_bytes(message.data[:4], "little")
                    received[number] = message.timestamp
                if done.is_set() and not read_every:
                    break

        reader = threading.Thread(target=read)
        reader.start()
        frame = library.CanFrame(canId=0x100, length=4)
        for number in range(frames):
            for i in range(4):
                frame.data[i] = (number >> (8 * i)) & 0xFF
            before = time.time()
            lib.VCI_Transmit(library.DEVICE_TYPE, 0, 0, ctypes.byref(frame), 1)
            windows[number] = (before, time.time())
            time.sleep(random.uniform(0, 0.002))
        done.set()
        reader.join(timeout=10)
    # Error against the middle of the window; inside means between its ends.
    errors = [received[n] - (windows[n][0] + windows[n][1]) / 2 for n in received]
    inside = sum(windows[n][0] - 1e-4 <= received[n] <= windows[n][1] + 1e-4 for n in received)
    widths = [b - a for a, b in windows.values()]
    print(f"frames {len(received)}/{frames}, read every {read_every or 'frame'} s")
    print(f"window (send to acknowledgement): median {statistics.median(widths) * 1e6:.0f} us")
    print(f"stamp - window middle: median {statistics.median(errors) * 1e6:+.0f} us, "
          f"abs 95th {sorted(abs(e) for e in errors)[int(0.95 * len(errors))] * 1e6:.0f} us, "
          f"max {max(abs(e) for e in errors) * 1e6:.0f} us")
    print(f"within the window (+-100 us, one tick): {100 * inside / max(len(received), 1):.1f}%")


if __name__ == "__main__":
    main()
