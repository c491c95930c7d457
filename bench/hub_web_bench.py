#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What the web view costs: korlin-hub's CPU per frame with two saturated
1 Mbit/s channels on each of 4 adapters (korlin-sim with pacing, one
generator adapter per channel on a bus of its own), without a page and with
the page open in headless Chromium, in the same run; the page's own CPU
(the browser's processes, and Chromium's performance metrics of the page);
and, with --soak SECONDS, the memory of the hub and of the page over that
time. A benchmark, not a test: it prints a table and asserts nothing.

  bench/hub_web_bench.py BUILD_DIR [--seconds 20] [--soak 600] [--tab traffic]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "hub"))

HUB_ADAPTERS = 4
CHANNELS = HUB_ADAPTERS * 2
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, thread=None):
    """User and system time of a process, or of one of its threads."""
    path = f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def tree_cpu(pid):
    total = 0.0
    for p in descendants(pid):
        try:
            total += cpu_seconds(p)
        except OSError:
            pass
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--soak", type=float, default=0)
    parser.add_argument("--tab", default="traffic", help="the tab open during the soak")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("KORLIN_HUB", os.path.join(build, "src/hub/korlin-hub"))
    os.environ.setdefault("KORLIN_SIM", os.path.join(build, "src/sim/korlin-sim"))
    os.environ.setdefault("KORLINCTL", os.path.join(build, "src/tools/korlinctl"))
    from hubtest import Sim
    from webtest import Browser, WebHub

    buses = []
    hub_channels = []
    for i in range(CHANNELS):
        d, c = divmod(i, 2)
        buses += ["--bus", f"b{i}:{d}.{c},{HUB_ADAPTERS + i}.0"]
        hub_channels.append(f"{d}.{c}")
    sim = Sim(adapters=HUB_ADAPTERS + CHANNELS, pacing=True, extra=buses)
    hub = WebHub(sim, channels=hub_channels, extra=["--bitrate", "1M"])
    gens = [sim.korlinctl_process("gen", f"{HUB_ADAPTERS + i}.0", "--bitrate", "1M", "--rate", "0",
                                  "-I", "r", "-L", "8", "-D", "r") for i in range(CHANNELS)]
    browser = None
    try:
        time.sleep(3)  # the buses run full

        def measure(seconds):
            frames0 = sum(c["rx"] for c in hub.state()["channels"])
            cpu0 = cpu_seconds(hub.pid)
            loop0 = cpu_seconds(hub.pid, hub.pid)  # the main thread runs the network loop
            page0 = tree_cpu(browser.driver.service.process.pid) if browser else 0
            metrics0 = page_metrics() if browser else {}
            time.sleep(seconds)
            frames = sum(c["rx"] for c in hub.state()["channels"]) - frames0
            cpu = cpu_seconds(hub.pid) - cpu0
            loop = cpu_seconds(hub.pid, hub.pid) - loop0
            page = (tree_cpu(browser.driver.service.process.pid) - page0) if browser else 0
            metrics = page_metrics() if browser else {}
            task = (metrics.get("TaskDuration", 0) - metrics0.get("TaskDuration", 0)) / seconds
            return (frames / seconds, cpu / seconds, 1e6 * cpu / max(frames, 1),
                    1e6 * loop / max(frames, 1), page / seconds, task)

        def page_metrics():
            reply = browser.driver.execute_cdp_cmd("Performance.getMetrics", {})
            return {m["name"]: m["value"] for m in reply["metrics"]}

        browser = Browser()
        browser.driver.execute_cdp_cmd("Performance.enable", {})
        cases = [("no page", None), ("page open, traffic tab", "traffic"),
                 ("page open, identifiers tab", "identifiers"), ("page open, plots tab", "plots")]
        results = {name: [] for name, _ in cases}
        for _ in range(args.rounds):  # alternated, so that the machine's other load falls alike
            for name, tab in cases:
                if tab is None:
                    browser.driver.get("about:blank")
                else:
                    browser.open(hub.url)
                    browser.tab(tab)
                time.sleep(2)
                results[name].append(measure(args.seconds))
        if args.rounds > 0:
            print(f"korlin-hub, {CHANNELS} channels at 1 Mbit/s (4 adapters x 2), saturated by "
                  f"random identifiers and data; median of {args.rounds} alternated rounds of "
                  f"{args.seconds:.0f} s; {os.cpu_count()} cores\n")
            print("| case | frames/s into the hub | hub CPU (cores) | hub CPU per frame (us) |"
                  " of which the network loop (us) | browser CPU (cores) |"
                  " page tasks (Chromium TaskDuration, s/s) |")
            print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
            medians = {}
            for name, _ in cases:
                columns = list(zip(*results[name]))
                medians[name] = [statistics.median(c) for c in columns]
                fps, cores, per_frame, loop, page, task = medians[name]
                print(f"| {name} | {fps:,.0f} | {cores:.3f} | {per_frame:.3f} | {loop:.3f} | "
                      f"{page:.3f} | {task:.3f} |")
            base = medians["no page"][2]
            for name, _ in cases[1:]:
                print(f"\n{name}: {100 * (medians[name][2] - base) / base:+.1f}% hub CPU per frame")
        browser.open(hub.url)
        browser.tab(args.tab)

        if args.soak > 0:
            print(f"\nmemory over {args.soak:.0f} s with the page open:\n")
            print("| seconds | hub RSS (MiB) | page JS heap used (MiB) | browser RSS (MiB) |")
            print("| ---: | ---: | ---: | ---: |")
            start = time.monotonic()
            step = max(args.soak / 10, 1)
            while True:
                elapsed = time.monotonic() - start
                heap = page_metrics().get("JSHeapUsedSize", 0) / 2**20
                browser_rss = sum(rss_kib(p) for p in descendants(
                    browser.driver.service.process.pid) if os.path.exists(f"/proc/{p}")) / 1024
                print(f"| {elapsed:.0f} | {rss_kib(hub.pid) / 1024:.1f} | {heap:.1f} | "
                      f"{browser_rss:.0f} |", flush=True)
                if elapsed >= args.soak:
                    break
                time.sleep(step)
    finally:
        if browser:
            browser.close()
        for g in gens:
            g.kill()
            g.cleanup()
        hub.stop()
        sim.close()


if __name__ == "__main__":
    main()
