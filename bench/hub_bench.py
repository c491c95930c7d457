# SPDX-License-Identifier: MIT
"""korlin-hub beside korlinctl dump on the same traffic, in the same run.

Throughput: korlin-sim (paced) carries two full 1 Mbit/s buses, A (0.0, 1.0,
3.0) and B (0.1, 2.1, 3.1); korlinctl gen fills them from adapters 1 and 2
with 8-byte frames; the hub serves 0.0 and 0.1 to 1, 4, 16 and 32 socketcand
clients (one on A alone, else half on each); korlinctl dump reads 3.0 and
3.1 (to /dev/null). Over the
same window: frames on the buses, frames delivered, frames lost by any
client (gen numbers its frames), and the CPU time of the hub and of dump,
per delivered frame and per bus frame.

Latency: one unpaced bus at 1000 frames/s; one client of the hub and dump
on the same frames; from each frame's stamp (the adapter's time stamp in
host time, the same mapping in both) to its arrival in this program.

    /usr/bin/python3 bench/hub_bench.py [BUILD_DIR] [SECONDS]
"""

import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import multiprocessing
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "hub"))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build",
                                                                             "linux"))
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
os.environ.setdefault("KORLIN_HUB", os.path.join(BUILD, "src", "hub", "korlin-hub"))
os.environ.setdefault("KORLIN_SIM", os.path.join(BUILD, "src", "sim", "korlin-sim"))
os.environ.setdefault("KORLINCTL", os.path.join(BUILD, "src", "tools", "korlinctl"))

import hubtest  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
FRAME = re.compile(rb"< frame ([0-9A-F]+) (\d+)\.(\d{6}) ([0-9A-F]*) >")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Reader:
    """One socketcand client in a process of its own (the GIL would not keep
    up with 32): counts frames and the gaps in gen's numbering."""

    def __init__(self, port, bus):
        self.frames = multiprocessing.Value("q", 0)
        self.lost = multiprocessing.Value("q", 0)
        self.stop = multiprocessing.Event()
        self.process = multiprocessing.Process(target=self.run, args=(port, bus), daemon=True)
        self.process.start()

    def run(self, port, bus):
        client = hubtest.Client(port, bus, "rawmode")
        sock = client.sock
        sock.settimeout(0.5)
        rest = b""
        last = None
        while not self.stop.is_set():
            try:
                data = sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not data:
                return
            data = rest + data
            end = data.rfind(b">") + 1
            rest = data[end:]
            frames = lost = 0
            for m in FRAME.finditer(data, 0, end):
                n = int.from_bytes(bytes.fromhex(m.group(4).decode())[:4], "little")
                if last is not None and n != (last + 1) & 0xFFFFFFFF:
                    lost += (n - last - 1) & 0xFFFFFFFF
                last = n
                frames += 1
            with self.frames.get_lock():
                self.frames.value += frames
            with self.lost.get_lock():
                self.lost.value += lost

    def end(self):
        self.stop.set()
        self.process.join(5)


def channel_frames(port, bus):
    c = hubtest.Client(port, bus, "controlmode")
    c.send("< statistics 10 >")
    stat = c.group()
    c.close()
    return int(stat.split()[3])


def throughput(clients):
    sim = hubtest.Sim(adapters=4, pacing=True,
                      extra=["--bus", "A:0.0,1.0,3.0", "--bus", "B:0.1,2.1,3.1"])
    hub = hubtest.Hub(sim, channels=("0.0:1M", "0.1:1M"))
    dump = subprocess.Popen([hubtest.KORLINCTL, "dump", "3.0", "3.1", "--bitrate", "1M"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, **sim.env))
    readers = [Reader(hub.port, "korlin0.%d" % (i % 2)) for i in range(clients)]
    gens = [sim.korlinctl_process("gen", ch, "--bitrate", "1M", "--rate", "0", "--duration",
                                  "600", "-L", "8") for ch in ("1.0", "2.1")]
    time.sleep(2)  # the buses full, every queue in its steady state
    before = (time.monotonic(), cpu_seconds(hub.pid), cpu_seconds(dump.pid),
              sum(channel_frames(hub.port, b) for b in ("korlin0.0", "korlin0.1")),
              sum(r.frames.value for r in readers), sum(r.lost.value for r in readers))
    time.sleep(SECONDS)
    after = (time.monotonic(), cpu_seconds(hub.pid), cpu_seconds(dump.pid),
             sum(channel_frames(hub.port, b) for b in ("korlin0.0", "korlin0.1")),
             sum(r.frames.value for r in readers), sum(r.lost.value for r in readers))
    for g in gens:
        g.signal(signal.SIGINT)
        g.wait()
        g.cleanup()
    for r in readers:
        r.end()
    dump.send_signal(signal.SIGINT)
    dump.wait()
    hub.stop()
    sim.close()
    elapsed = after[0] - before[0]
    bus = after[3] - before[3]
    delivered = after[4] - before[4]
    return {
        "clients": clients,
        "bus_fps": bus / elapsed,
        "delivered_fps": delivered / elapsed,
        "lost": after[5] - before[5],
        "hub_cpu": (after[1] - before[1]) / elapsed,
        "dump_cpu": (after[2] - before[2]) / elapsed,
        "hub_us_per_delivered": (after[1] - before[1]) / max(delivered, 1) * 1e6,
        "hub_us_per_bus": (after[1] - before[1]) / max(bus, 1) * 1e6,
        "dump_us_per_frame": (after[2] - before[2]) / max(bus, 1) * 1e6,
    }


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")


def latency():
    sim = hubtest.Sim(adapters=3)
    hub = hubtest.Hub(sim, channels=("0.0",))  # one bus: 0.0, 1.0 and 2.0
    dump = subprocess.Popen([hubtest.KORLINCTL, "dump", "2.0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, **sim.env))
    client = hubtest.Client(hub.port, "korlin0.0", "rawmode")
    time.sleep(0.5)
    gen = sim.korlinctl_process("gen", "1.0", "--rate", "1000", "--duration", "600")
    hub_delays, dump_delays = [], []
    selector = selectors.DefaultSelector()
    selector.register(client.sock, selectors.EVENT_READ, "hub")
    selector.register(dump.stdout, selectors.EVENT_READ, "dump")
    client.sock.setblocking(False)
    rest = {"hub": b"", "dump": b""}
    start = time.monotonic()
    while time.monotonic() - start < max(SECONDS, 3):
        for key, _ in selector.select(1):
            now = time.time()
            if key.data == "hub":
                data = rest["hub"] + client.sock.recv(1 << 16)
                end = data.rfind(b">") + 1
                rest["hub"] = data[end:]
                for m in FRAME.finditer(data, 0, end):
                    hub_delays.append(now - (int(m.group(2)) + int(m.group(3)) / 1e6))
            else:
                data = rest["dump"] + os.read(dump.stdout.fileno(), 1 << 16)
                end = data.rfind(b"\n") + 1
                rest["dump"] = data[end:]
                for m in re.finditer(rb"\((\d+)\.(\d{6})\)", data[:end]):
                    dump_delays.append(now - (int(m.group(1)) + int(m.group(2)) / 1e6))
    gen.signal(signal.SIGINT)
    gen.wait()
    gen.cleanup()
    dump.send_signal(signal.SIGINT)
    dump.wait()
    hub.stop()
    sim.close()
    skip = len(hub_delays) // 10  # the stamp clocks' first seconds
    return [(name, len(d), percentile(d[skip:], 50) * 1e3, percentile(d[skip:], 99) * 1e3)
            for name, d in (("hub, one client", hub_delays), ("korlinctl dump", dump_delays))]


def main():
    print(f"{os.cpu_count()} cores, {os.uname().release}, {SECONDS:g} s windows\n")
    print("| clients | bus frames/s | delivered frames/s | lost | hub CPU | hub us/delivered frame"
          " | hub us/bus frame | dump CPU | dump us/frame | hub/dump per delivered frame |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n in (1, 4, 16, 32):
        r = throughput(n)
        print(f"| {r['clients']} | {r['bus_fps']:.0f} | {r['delivered_fps']:.0f} | {r['lost']} "
              f"| {r['hub_cpu'] * 100:.1f}% | {r['hub_us_per_delivered']:.2f} "
              f"| {r['hub_us_per_bus']:.2f} | {r['dump_cpu'] * 100:.1f}% "
              f"| {r['dump_us_per_frame']:.2f} "
              f"| {r['hub_us_per_delivered'] / r['dump_us_per_frame']:.2f} |", flush=True)
    print("\n| latency, stamp to arrival | frames | p50 ms | p99 ms |")
    print("|---|---|---|---|")
    for name, count, p50, p99 in latency():
        print(f"| {name} | {count} | {p50:.2f} | {p99:.2f} |")


if __name__ == "__main__":
    main()
