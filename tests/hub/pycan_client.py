# SPDX-License-Identifier: MIT
"""A python-can program on the hub, as a user writes one:

    pycan_client.py HOST PORT BUS [--count N] [--seconds S] [--send ID#DATA]... [--filter ID:MASK]

connects with can.Bus(interface="socketcand"), prints "ready", sends the
frames given, then prints every frame it receives as "ID#DATA", one a line,
until it has --count of them or --seconds passed; then "done"."""

import argparse
import sys
import time

import can


def frame_text(message):
    return "%X#%s" % (message.arbitration_id, message.data.hex().upper())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("bus")
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--send", action="append", default=[])
    parser.add_argument("--filter", action="append", default=[])
    args = parser.parse_args()
    filters = None
    if args.filter:
        filters = []
        for f in args.filter:
            can_id, mask = f.split(":")
            filters.append({"can_id": int(can_id, 16), "can_mask": int(mask, 16)})
    bus = can.Bus(interface="socketcand", host=args.host, port=args.port, channel=args.bus,
                  can_filters=filters)
    print("ready", flush=True)
    for text in args.send:
        can_id, data = text.split("#")
        bus.send(can.Message(arbitration_id=int(can_id, 16), data=bytes.fromhex(data),
                             is_extended_id=len(can_id) == 8))
    got = 0
    end = time.monotonic() + args.seconds
    while (args.count == 0 or got < args.count) and time.monotonic() < end:
        message = bus.recv(timeout=0.2)
        if message is not None:
            got += 1
            print(frame_text(message), flush=True)
    bus.shutdown()
    print("done", flush=True)


if __name__ == "__main__":
    sys.exit(main())
