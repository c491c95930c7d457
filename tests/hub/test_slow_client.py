# SPDX-License-Identifier: MIT
"""A client that stops reading (SIGSTOP) while another keeps up with a full
1 Mbit/s bus: the one that keeps up gets every frame in order, the stopped
one loses its own oldest frames, counted in the hub's log and in its
statistics, and nobody else notices. What the hub owes a client that does
not read stays bounded."""

import re
import signal
import time

from hubtest import Client, Sim, SLOW, python_can_client, wait_for

FRAMES = 40000  # 5 s of a full bus at 1 Mbit/s, more than a client's queue (16384)


def test_a_stopped_client_loses_its_own_frames_only():
    sim = Sim(adapters=2, pacing=True)
    from hubtest import Hub
    hub = Hub(sim, channels=("0.0:1M",))
    try:
        keeping_up = python_can_client(hub, "korlin0.0", "--count", FRAMES, "--seconds", 60 * SLOW)
        stopped = python_can_client(hub, "korlin0.0", "--seconds", 60 * SLOW)
        silent = Client(hub.port, "korlin0.0", "rawmode")  # reads nothing until the end
        for p in (keeping_up, stopped):
            wait_for(lambda: "ready" in p.out(), 10, "the client")
        stopped.signal(signal.SIGSTOP)
        gen = sim.korlinctl("gen", "1.0", "--bitrate", "1M", "--rate", "0", "--count",
                            str(FRAMES), "-I", "100", "-L", "8", seconds=120)
        assert gen.returncode == 0, gen.stdout + gen.stderr
        assert keeping_up.wait(60) == 0, keeping_up.err()[-3000:]
        got = [line for line in keeping_up.out().splitlines() if "#" in line]
        assert len(got) == FRAMES
        # gen numbers its frames in the data: every one, in order.
        numbers = [int.from_bytes(bytes.fromhex(line.split("#")[1]), "little") for line in got]
        assert numbers == list(range(numbers[0], numbers[0] + FRAMES))

        hub.wait_log("frames dropped (its queue was full)")
        silent.send("< controlmode >")
        while True:  # what the hub still had queued, then the answer
            g = silent.group()
            assert g is not None
            if g == "< ok >":
                break
        silent.send("< statistics 100 >")
        stat = silent.group()
        m = re.fullmatch(r"< stat (\d+) (\d+) (\d+) (\d+) (\d+) >", stat)
        assert m, stat
        assert int(m.group(2)) >= FRAMES  # frames on the channel
        assert int(m.group(5)) > 0  # this client's drops
        stopped.signal(signal.SIGCONT)
        # It goes on with what its queue kept.
        wait_for(lambda: stopped.out().count("#") > 1000, 20, "the stopped client's frames")
        stopped.kill()
        for p in (keeping_up, stopped):
            p.cleanup()
        silent.close()
    finally:
        assert hub.stop() == 0
        sim.close()


def test_statistics_do_not_pile_up_for_a_client_that_does_not_read(sim, hub_of):
    hub = hub_of(sim)
    client = Client(hub.port, "korlin0.0", "rawmode", receive_buffer=4096)
    assert sim.korlinctl("send", "1.0", "7FF#").returncode == 0
    assert client.frames(1) == ["7FF#"]  # frames flow to it
    # More frames than the sockets' buffers hold: the hub's writes to it wait.
    gen = sim.korlinctl("gen", "1.0", "--count", "20000", "--rate", "0", "-L", "8", seconds=60)
    assert gen.returncode == 0, gen.stderr
    client.send("< controlmode >< statistics 10 >")
    time.sleep(2)  # two hundred intervals
    client.send("< statistics 0 >< echo >")
    rest = client.rest_until("< echo >")
    assert rest.count("< frame ") > 1000 and rest.endswith("< echo >"), rest[-200:]
    # The newest counters once it reads again, not one group per interval.
    assert rest.count("< stat ") <= 1, rest.count("< stat ")
