# SPDX-License-Identifier: MIT
"""The hub over time: an adapter unplugged and plugged in again during a
stream, a hub restarted, a channel whose adapter is not there, 32 clients
on one channel, 100 connections that come and go with no growth in
descriptors or memory, and a limit on connections at a time."""

import os
import re
import signal

from hubtest import Client, Hub, SANITIZED, SLOW, wait_for


def test_unplug_ends_the_stream_and_replug_serves_again(sim, hub_of):
    hub = hub_of(sim)
    client = Client(hub.port, "korlin0.0", "rawmode")
    gen = sim.korlinctl_process("gen", "1.0", "--rate", "500", "--duration", str(20 * SLOW))
    assert len(client.frames(50)) == 50
    sim.ctl("unplug", "0")
    # The frames queued before, then the end, with the reason.
    while True:
        g = client.group()
        assert g is not None, "no end of the stream"
        if g.startswith("< error"):
            break
    assert g == "< error korlin0.0: adapter 0 was unplugged >"
    assert client.closed()
    refused = Client(hub.port)
    refused.send("< open korlin0.0 >")
    assert refused.group() == "< error korlin0.0 is not available: its adapter is not there >"
    assert refused.closed()
    sim.ctl("replug", "0")
    hub.wait_log("adapter 0 is back: korlin0.0")
    again = Client(hub.port, "korlin0.0", "rawmode")
    assert len(again.frames(20)) == 20
    gen.signal(signal.SIGINT)
    gen.wait()
    gen.cleanup()


def test_a_restarted_hub_serves_the_adapter_again(sim):
    first = Hub(sim)
    client = Client(first.port, "korlin0.0", "rawmode")
    assert first.stop() == 0
    assert client.closed()
    # The hub reset its channel and closed the adapter on the way out.
    wait_for(lambda: "ch0=can0,reset" in sim.ctl("list").split("sim01")[0], 10, "the reset")
    second = Hub(sim)
    again = Client(second.port, "korlin0.0", "rawmode")
    assert sim.korlinctl("send", "1.0", "123#45").returncode == 0
    assert again.frames(1) == ["123#45"]
    assert second.stop() == 0


def test_a_channel_whose_adapter_is_not_there_waits_for_it(sim, hub_of):
    hub = hub_of(sim, channels=("0.0", "5.0"), wait_open=False)
    hub.wait_log("adapter 0 open")
    hub.wait_log("device 5 cannot be opened")
    c = Client(hub.port)
    c.send("< open korlin5.0 >")
    assert c.group() == "< error korlin5.0 is not available: its adapter is not there >"
    assert c.closed()
    ok = Client(hub.port, "korlin0.0", "rawmode")
    assert sim.korlinctl("send", "1.0", "123#45").returncode == 0
    assert ok.frames(1) == ["123#45"]


def test_32_clients_on_one_channel_get_every_frame(sim, hub_of):
    hub = hub_of(sim)
    clients = [Client(hub.port, "korlin0.0", "rawmode") for _ in range(32)]
    gen = sim.korlinctl("gen", "1.0", "--count", "300", "--rate", "3000", "-I", "1A0", "-L", "2")
    assert gen.returncode == 0, gen.stderr
    first = clients[0].frames(300)
    assert len(first) == 300 and len(set(first)) == 300
    for c in clients[1:]:
        assert c.frames(300) == first


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def test_100_connections_leave_no_descriptors_or_memory_behind(sim, hub_of):
    hub = hub_of(sim)
    gen = sim.korlinctl_process("gen", "1.0", "--rate", "2000", "--duration", str(60 * SLOW))

    def cycle(i):
        c = Client(hub.port, "korlin0.0", "rawmode")
        if i % 2 == 0:
            c.send("< send 123 1 %02X >" % (i & 0xFF))
            c.frames(5)  # and closes with frames under way
        c.close()

    for i in range(10):  # warm-up: the allocator's pools, the first queue
        cycle(i)
    wait_for(lambda: hub.log().count(": closed") >= 10, 10, "the closes")
    fds, rss = descriptors(hub.pid), resident_kib(hub.pid)
    for i in range(100):
        cycle(i)
    wait_for(lambda: hub.log().count(": closed") >= 110, 20, "the closes")
    assert descriptors(hub.pid) == fds
    if not SANITIZED:  # the sanitizers keep freed memory in quarantine
        assert resident_kib(hub.pid) - rss < 2048
    gen.signal(signal.SIGINT)
    gen.wait()
    gen.cleanup()


def test_connections_beyond_the_limit_are_refused(sim, hub_of):
    hub = hub_of(sim, extra=["--max-clients", "2"])
    first = Client(hub.port, "korlin0.0", "rawmode")
    idle = Client(hub.port)  # a connection counts before it opens a bus
    refused = Client(hub.port, greeted=False)
    assert refused.group() == "< error korlin-hub takes at most 2 connections at a time >"
    assert refused.closed()
    hub.wait_log("refused, 2 connections already")
    first.close()
    hub.wait_log(": closed")
    again = Client(hub.port, "korlin0.0", "rawmode")
    assert sim.korlinctl("send", "1.0", "123#45").returncode == 0
    assert again.frames(1) == ["123#45"]
    idle.close()
