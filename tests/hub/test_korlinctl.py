# SPDX-License-Identifier: MIT
"""korlinctl dump, send, gen and status through the hub (--hub HOST:PORT),
beside the hub's other clients."""

import re
import signal

from hubtest import Client, wait_for


def test_dump_send_gen_and_status_through_the_hub(sim, hub_of):
    hub = hub_of(sim, channels=("0.0", "0.1"))
    address = f"{hub.host}:{hub.port}"
    dump = sim.korlinctl_process("dump", "korlin0.0", "--hub", address, "--count", "3")
    wait_for(lambda: hub.log().count(": opened") == 1, 10, "dump's connection")
    other = Client(hub.port, "korlin0.0", "rawmode")
    assert sim.korlinctl("send", "1.0", "123#DEADBEEF", "1FFFFFFF#R2").returncode == 0
    sent = sim.korlinctl("send", "--hub", address, "0.1", "321#0102")
    assert sent.returncode == 0 and sent.stdout == "korlin0.1: 1 frame sent\n", sent.stderr
    assert dump.wait() == 0, dump.err()
    lines = dump.out().splitlines()
    assert [re.sub(r"^\(\d+\.\d{6}\) ", "", line) for line in lines] == [
        "korlin0.0 123#DEADBEEF", "korlin0.0 1FFFFFFF#R2", "korlin0.0 321#0102"]
    dump.cleanup()
    # The hub's other clients saw the same (the remote frame as `< rtr >`).
    assert other.frames(2) == ["123#DEADBEEF", "321#0102"]

    gen = sim.korlinctl("gen", "0.1", "--hub", address, "--count", "100", "--rate", "0")
    assert gen.returncode == 0, gen.stderr
    assert "100 accepted, 0 failed" in gen.stdout
    status = sim.korlinctl("status", "0", "--hub", address, "--count", "1", "--interval", "0.2")
    assert status.returncode == 0, status.stderr
    rows = status.stdout.splitlines()
    assert rows[0].startswith("korlin0  through korlin-hub at ")
    assert re.match(r"0 +\d+ +103 +0 ", rows[2]), status.stdout  # all it received
    assert re.match(r"1 +\d+ +\d+ +101 ", rows[3]), status.stdout  # all it sent


def test_refusals_through_the_hub(sim, hub_of):
    hub = hub_of(sim, channels=("0.0 read-only",))
    address = f"{hub.host}:{hub.port}"
    refused = sim.korlinctl("send", "--hub", address, "0.0", "123#11")
    assert refused.returncode == 1
    assert refused.stderr == "korlinctl send: korlin0.0: korlin-hub: send: korlin0.0 is read-only\n"
    unknown = sim.korlinctl("dump", "1.1", "--hub", address)
    assert unknown.returncode == 1
    assert "no bus korlin1.1 here" in unknown.stderr
    timing = sim.korlinctl("dump", "0.0", "--hub", address, "--bitrate", "1M")
    assert timing.returncode == 2 and "--bitrate: korlin-hub's configuration" in timing.stderr


def test_dump_through_the_hub_ends_when_the_adapter_goes(sim, hub_of):
    hub = hub_of(sim)
    dump = sim.korlinctl_process("dump", "0.0", "--hub", f"{hub.host}:{hub.port}")
    wait_for(lambda: ": opened" in hub.log(), 10, "dump's connection")
    sim.ctl("unplug", "0")
    assert dump.wait() == 1
    assert "korlinctl dump: korlin0.0: korlin-hub: korlin0.0: adapter 0 was unplugged" in dump.err()
    dump.cleanup()
