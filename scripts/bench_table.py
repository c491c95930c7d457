#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark results into the markdown table of docs/PERFORMANCE.md.

Arguments: end_to_end.json frame_path.json scale.txt machine-description
"""
import json
import sys


def load(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {r["name"].split("/iterations")[0].split("/real_time")[0]: r for r in runs}


def main():
    e2e, path, scale_file, machine = sys.argv[1:5]
    b = load(e2e)
    fp = load(path)
    scale = {}
    with open(scale_file) as f:
        for line in f:
            key, value = line.split()
            scale[key] = float(value)

    rows = []

    def row(figure, library, baseline, ratio, target, met):
        rows.append((figure, library, baseline, ratio, target, met))

    def verdict(ok):
        return "met" if ok else "missed"

    lib = b["BM_ReceiveThroughput_Library"]["items_per_second"]
    bare = b["BM_ReceiveThroughput_Bare"]["items_per_second"]
    row("receive throughput, 64-frame transfers, VCI_Receive by 64", f"{lib/1e6:.2f} M frames/s",
        f"{bare/1e6:.2f} M frames/s (recv loop)", f"{lib/bare:.0%}", ">= 80%", verdict(lib / bare >= 0.8))

    lib = b["BM_ReceiveThroughput_Library"]
    floor = b["BM_ReceiveThroughput_Floor"]
    row("receive at full speed against the two-thread floor (a reader thread handing 64-frame "
        "transfers to a consumer): CPU per frame, throughput",
        f"{lib['cpu_ns_per_frame']:.1f} ns/frame, {lib['items_per_second']/1e6:.2f} M frames/s",
        f"{floor['cpu_ns_per_frame']:.1f} ns/frame, {floor['items_per_second']/1e6:.2f} M frames/s",
        f"{lib['cpu_ns_per_frame']/floor['cpu_ns_per_frame']:.2f}x CPU, "
        f"{lib['items_per_second']/floor['items_per_second']:.0%}", "-", "-")

    for p, target, limit in (("p50", "2x floor", None), ("p99", "<= 2.2x", 2.2)):
        lib = b["BM_ReceiveLatency_Library"][p + "_us"]
        bare = b["BM_ReceiveLatency_Bare"][p + "_us"]
        row(f"receive latency {p}, adapter write to VCI_Receive return", f"{lib:.1f} us",
            f"{bare:.1f} us (thread blocked in recv)", f"{lib/bare:.2f}x", target,
            "-" if limit is None else verdict(lib / bare <= limit))

    for kind, note in (("Direct", "direct responder"), ("Model", "full device model")):
        lib = b[f"BM_CommandRoundTrip_Library_{kind}"]["p50_us"]
        bare = b[f"BM_CommandRoundTrip_Bare_{kind}"]["p50_us"]
        row(f"command round trip median, VCI_StartCAN ({note})", f"{lib:.1f} us",
            f"{bare:.1f} us (same packet, bare client)", f"{lib/bare:.2f}x", "<= 1.65x",
            verdict(lib / bare <= 1.65))
    lib = b["BM_CommandRoundTrip_Library_Direct"]["p50_us"]
    echo = b["BM_SocketEcho16_Bare"]["p50_us"]
    row("command round trip median against a 16-byte socket-pair echo", f"{lib:.1f} us",
        f"{echo:.1f} us (write, read the echo)", f"{lib/echo:.2f}x", "<= 1.65x", verdict(lib / echo <= 1.65))

    c = b["BM_CommandRoundTrip_Compared"]
    row("command round trip median against the three-hand-off floor, in one run",
        f"{c['library_p50_us']:.1f} us", f"{c['floor_p50_us']:.1f} us (caller, responder, relay "
        f"thread); echo {c['echo_p50_us']:.1f} us", f"{c['library_over_floor']:.2f}x", "-", "-")

    for kind, note in (("Model", "full device model, peer acknowledges"), ("Direct", "direct responder")):
        lib = b[f"BM_Transmit3000_Library_{kind}"]["items_per_second"]
        bare = b[f"BM_Transmit3000_Bare_{kind}"]["items_per_second"]
        row(f"VCI_Transmit of 3000 frames with acknowledgements ({note})", f"{lib/1e3:.1f} k frames/s",
            f"{bare/1e3:.1f} k frames/s (same batches, bare client)", f"{lib/bare:.0%}", "-", "-")

    for n in (1, 32):
        r = b[f"BM_OpenClose/{n}"]
        row(f"open of one device, {n} adapter(s) present", f"{r['open_p50_us']/1e3:.2f} ms", "-", "-", "-", "-")
        row(f"close of one device, {n} adapter(s) present", f"{r['close_p50_us']/1e3:.1f} ms", "-", "-", "-", "-")
    parts = [
        ("BM_Part_Enumeration/1", "one enumeration, 1 adapter (an open makes 5)"),
        ("BM_Part_Enumeration/32", "one enumeration, 32 adapters (each probed)"),
        ("BM_Part_PipeOpenClose", "one pipe file opened and closed (4 per open)"),
        ("BM_Part_ControlRequest", "the control request (1 per open)"),
        ("BM_Part_ThreadStartJoin", "one device thread started and joined (2 per open)"),
        ("BM_Part_ResetExchange", "one reset exchange (2 per close)"),
    ]
    for name, what in parts:
        r = b[name]
        unit = r["time_unit"]
        row(f"  part: {what}", f"{r['real_time']:.1f} {unit}", "-", "-", "-", "-")

    row("scale: 32 devices, 64 paced 1 Mbit/s buses, frames received",
        f"{scale['frames_per_second']/1e3:.0f} k frames/s (offered {scale['offered_frames_per_second']/1e3:.0f} k)",
        f"{scale['bare_frames_per_second']/1e3:.0f} k frames/s (bare readers)", "-", "-", "-")
    lib_ns = scale["library_cpu_ns_per_frame"]
    bare_ns = scale["bare_cpu_ms_per_second"] * 1e6 / max(scale["bare_frames_per_second"], 1)
    row("scale: library threads' CPU time per second of traffic",
        f"{scale['library_cpu_ms_per_second']:.0f} ms/s ({lib_ns:.0f} ns/frame)",
        f"{scale['bare_cpu_ms_per_second']:.0f} ms/s ({bare_ns:.0f} ns/frame, bare readers)",
        f"{lib_ns/bare_ns:.2f}x per frame", "-", "-")
    row("scale: application reader threads' CPU (in VCI_Receive)",
        f"{scale['application_cpu_ms_per_second']:.0f} ms/s", "-", "-", "-", "-")
    both_ns = scale["library_and_application_cpu_ns_per_frame"]
    floor_ns = scale["floor_cpu_ns_per_frame"]
    ratio = both_ns / max(floor_ns, 1)
    row("scale: library and application CPU per frame against the floor",
        f"{both_ns:.0f} ns/frame",
        f"{floor_ns:.0f} ns/frame (a reader and a consumer per device, one futex)",
        f"{ratio:.2f}x", "<= 1.05x", verdict(ratio <= 1.05))
    queue = fp["BM_FrameQueueBytesPerFrame"]["bytes_per_frame"]
    row("memory per queued frame", f"{scale['heap_bytes_per_queued_frame']:.1f} B heap at scale; "
        f"{queue:.1f} B resident (FrameQueue alone)", "24 B (the CanFrame record)",
        f"{queue/24:.2f}x", "-", "-")
    idle = scale["idle_library_cpu_us_per_second"]
    row("idle: library CPU, 32 devices open, no traffic", f"{idle:.1f} us/s", "0", "-", "none",
        verdict(idle < 100))
    rx = fp["BM_ReceivePath/channels:1/frames:64"]["items_per_second"]
    row("frame path in one thread (StoreReceivedFrames to VCI_Receive)", f"{rx/1e6:.1f} M frames/s", "-", "-", "-", "-")
    rx = fp["BM_ReceivePath/channels:2/frames:64"]["items_per_second"]
    row("frame path in one thread, both channels alternating in each transfer", f"{rx/1e6:.1f} M frames/s",
        "-", "-", "-", "-")

    print(f"Machine: {machine}\n")
    print("| figure | library | bare baseline | ratio | target | |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
