# SPDX-License-Identifier: MIT
"""The socketcand protocol as the hub speaks it, on plain sockets: bad
input answered with an error and never sent (the connection goes on, no
other client notices), read-only channels, BCM mode's cyclic jobs, filters
and subscriptions, control mode's statistics, and the beacon."""

import re
import socket
import time

import pytest

from hubtest import Client, HUB, SLOW, run, wait_for

# (mode, line, the error it gets); mode None: before a bus is open.
BAD_INPUT = [
    ("rawmode", "< send 123 9 >", "length '9': 0 to 8"),
    ("rawmode", "< send 123 2 11 >", "length 2 but 1 data byte"),
    ("rawmode", "< send 123 1 11 22 >", "length 1 but 2 data bytes"),
    ("rawmode", "< send 20000000 0 >", "at most 1FFFFFFF"),
    ("rawmode", "< send 123456789 0 >", "1 to 8 hexadecimal digits"),
    ("rawmode", "< send 12G 0 >", "identifier '12G'"),
    ("rawmode", "< send 123 1 1FF >", "data byte '1FF'"),
    ("rawmode", "< send 123 1 >", "length 1 but 0 data bytes"),
    ("rawmode", "< send >", "send: missing an identifier"),
    ("rawmode", "< sendrtr 123 2 11 >", "length 2 but 1 data byte"),
    ("rawmode", "< sendrtr 123 >", "missing a length"),
    ("rawmode", "< send 123 1 \x01 >", "printable ASCII"),
    ("rawmode", b"< send 123 1 \xff >", "printable ASCII"),
    ("rawmode", b"< send 123 1 \x00 >", "printable ASCII"),
    ("rawmode", "< send 123 1 <11 >", "printable ASCII"),
    ("rawmode", "< frobnicate >", "unknown command"),
    ("rawmode", "<>", "empty command"),
    ("rawmode", "send 123 0", "text outside a group"),
    ("rawmode", "< send " + "1" * 5000 + " >", "command longer than 4096 bytes"),
    ("rawmode", "< open korlin0.1 >", "a bus is open already"),
    ("rawmode", "< add 0 100000 123 0 >", "add: bcm mode only"),
    ("rawmode", "< statistics 100 >", "statistics: control mode only"),
    ("rawmode", "< isotpmode >", "isotp mode is not supported"),
    ("rawmode", "< rawmode extra >", "rawmode takes 0 arguments"),
    ("bcmmode", "< add 0 500 123 0 >", "the period is at least 1 ms"),
    ("bcmmode", "< add 0 1000000 123 0 >", "microseconds '1000000'"),
    ("bcmmode", "< update 123 1 11 >", "no cyclic job for that identifier"),
    ("bcmmode", "< delete 123 >", "no cyclic job for that identifier"),
    ("bcmmode", "< unsubscribe 123 >", "nothing subscribed for that identifier"),
    ("bcmmode", "< filter 0 0 123 2 FF >", "length 2 but 1 mask byte"),
    ("bcmmode", "< subscribe 0 123 >", "subscribe takes 3 arguments"),
    ("bcmmode", "< recv_own_msgs on >", "raw mode only"),
    ("controlmode", "< send 123 0 >", "send: not in control mode"),
    ("controlmode", "< statistics 5 >", "at least 10 ms"),
    (None, "< rawmode >", "open a bus first"),
    (None, "< send 123 0 >", "open a bus first"),
    (None, "< open abcdefghijklmnopq >", "at most 16 characters"),
]


def test_bad_input_gets_an_error_and_reaches_nobody(sim, hub_of):
    hub = hub_of(sim, channels=("0.0", "0.1"))
    dump = sim.korlinctl_process("dump", "1.0", "--duration", str(30 * SLOW))
    wait_for(lambda: "ch0=can0,started" in sim.ctl("list").split("sim01")[-1], 10, "dump's channel")
    observer = Client(hub.port, "korlin0.0", "rawmode")
    clients = {mode: Client(hub.port, "korlin0.0", mode) for mode in ("rawmode", "bcmmode",
                                                                      "controlmode")}
    clients[None] = Client(hub.port)
    for mode, line, reason in BAD_INPUT:
        c = clients[mode]
        c.send(line)
        answer = c.group()
        assert answer is not None and answer.startswith("< error ") and reason in answer, \
            f"{line!r}: {answer!r}"
        c.send("< echo >")  # the connection goes on
        assert c.group() == "< echo >", line
    # A good frame after all of them is the only one anybody sees.
    clients["rawmode"].send("< send 7AB 1 5A >")
    assert observer.frames(1) == ["7AB#5A"]
    assert observer.group(seconds=0.5) is None
    dump.signal(2)
    assert dump.wait() == 0
    lines = [line for line in dump.out().splitlines() if "#" in line]
    assert len(lines) == 1 and lines[0].endswith("korlin1.0 7AB#5A"), dump.out()
    dump.cleanup()


def test_an_unknown_bus_is_refused_and_the_connection_closed(sim, hub_of):
    hub = hub_of(sim)
    c = Client(hub.port)
    c.send("< open korlin0.7 >")
    assert c.group() == "< error no bus korlin0.7 here >"
    assert c.closed()


@pytest.mark.parametrize("channel,extra", [("0.0", ["--read-only"]), ("0.0 read-only", [])])
def test_read_only_refuses_sends_and_jobs(sim, hub_of, channel, extra):
    hub = hub_of(sim, channels=(channel,), extra=extra)
    raw = Client(hub.port, "korlin0.0", "rawmode")
    raw.send("< send 123 1 11 >")
    assert raw.group() == "< error send: korlin0.0 is read-only >"
    bcm = Client(hub.port, "korlin0.0")
    bcm.send("< add 0 100000 123 1 11 >")
    assert bcm.group() == "< error add: korlin0.0 is read-only >"
    # Reading goes on.
    assert sim.korlinctl("send", "1.0", "321#01").returncode == 0
    assert raw.frames(1) == ["321#01"]


def test_bcm_cyclic_jobs(sim, hub_of):
    hub = hub_of(sim, channels=("0.0",))
    watcher = Client(hub.port, "korlin0.0", "rawmode")
    bcm = Client(hub.port, "korlin0.0")
    bcm.send("< add 0 20000 123 2 AA 01 >")  # every 20 ms
    first = watcher.frames(5, seconds=5)
    assert first == ["123#AA01"] * 5
    bcm.send("< update 123 2 BB 02 >")
    wait_for(lambda: watcher.frames(1, seconds=1) == ["123#BB02"], 5, "the updated job")
    bcm.send("< delete 123 >")
    time.sleep(0.1)
    watcher.frames(10, seconds=0.2)  # what was under way
    assert watcher.frames(1, seconds=0.5) == []
    # A job ends with its connection.
    bcm.send("< add 0 20000 124 0 >")
    assert watcher.frames(1, seconds=5) == ["124#"]
    bcm.close()
    time.sleep(0.2)
    watcher.frames(10, seconds=0.2)
    assert watcher.frames(1, seconds=0.5) == []


def test_bcm_subscribe_and_filter(sim, hub_of):
    hub = hub_of(sim)
    bcm = Client(hub.port, "korlin0.0")
    bcm.send("< subscribe 0 0 123 >< filter 0 0 200 1 F0 >")
    time.sleep(0.1)
    frames = ["123#01", "124#02", "200#11", "200#12", "200#21", "123#03", "00000123#04"]
    assert sim.korlinctl("send", "1.0", *frames).returncode == 0
    # 124 has no rule; 200#12 changes no byte under F0; the extended 123 is another identifier.
    assert bcm.frames(4) == ["123#01", "200#11", "200#21", "123#03"]
    assert bcm.frames(1, seconds=0.5) == []
    bcm.send("< unsubscribe 123 >")
    time.sleep(0.1)
    assert sim.korlinctl("send", "1.0", "123#05", "200#31").returncode == 0
    assert bcm.frames(2, seconds=2) == ["200#31"]


def test_bcm_throttle_holds_the_newest_frame(sim, hub_of):
    hub = hub_of(sim)
    bcm = Client(hub.port, "korlin0.0")
    bcm.send("< subscribe %d 0 123 >" % (2 * SLOW))  # at most once in 2 s
    time.sleep(0.1)
    assert sim.korlinctl("send", "1.0", "123#01", "123#02", "123#03").returncode == 0
    assert bcm.frames(1, seconds=1.5) == ["123#01"]
    assert bcm.frames(1, seconds=0.3) == []
    assert bcm.frames(1, seconds=4) == ["123#03"]


def test_control_mode_statistics_and_echo(sim, hub_of):
    hub = hub_of(sim)
    raw = Client(hub.port, "korlin0.0", "rawmode")
    raw.send("< send 123 2 11 22 >")
    assert sim.korlinctl("send", "1.0", "456#010203").returncode == 0
    assert raw.frames(1) == ["456#010203"]
    control = Client(hub.port, "korlin0.0", "controlmode")
    control.send("< echo >")
    assert control.group() == "< echo >"
    control.send("< statistics 50 >")
    stats = [control.group() for _ in range(3)]
    for s in stats:
        assert re.fullmatch(r"< stat \d+ \d+ \d+ \d+ \d+ >", s), s
    # rx bytes, rx frames, tx bytes, tx frames, this connection's drops
    assert stats[-1] == "< stat 3 1 2 1 0 >"
    control.send("< statistics 0 >")
    time.sleep(0.1 * SLOW)
    control.frames(10, seconds=0.2)
    assert control.group(seconds=0.3) is None


def test_beacon_names_every_bus(sim, hub_of):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    listener.settimeout(10 * SLOW)
    target = "127.0.0.1:%d" % listener.getsockname()[1]
    hub = hub_of(sim, channels=("0.0", "1.1"), extra=["--beacon-to", target])
    data, _ = listener.recvfrom(4096)
    text = data.decode()
    assert re.fullmatch(r'<CANBeacon name="[^"]+" type="adapter" description="korlin-hub">'
                        r'<URL>can://127\.0\.0\.1:%d</URL><Bus name="korlin0\.0"/>'
                        r'<Bus name="korlin1\.1"/></CANBeacon>' % hub.port, text), text
    listener.close()


def test_command_line(sim):
    version = run([HUB, "--version"])
    assert version.returncode == 0 and re.fullmatch(r"korlin-hub \d+\.\d+\.\d+\n", version.stdout)
    assert run([HUB, "--help"]).stdout.startswith("usage: korlin-hub")
    wide = run([HUB, "--channel", "0.0", "--listen", "0.0.0.0:0"])
    assert wide.returncode == 2
    assert wide.stderr == ("korlin-hub: --listen 0.0.0.0:0: beyond loopback, name who may "
                           "connect with --allow CIDR\n")
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    taken = run([HUB, "--channel", "0.0", "--listen", "127.0.0.1:%d" % busy.getsockname()[1]],
                env=sim.env)
    assert taken.returncode == 1 and "cannot listen on" in taken.stderr
    busy.close()


def test_a_connection_has_only_so_many_rules_and_jobs(sim, hub_of):
    hub = hub_of(sim)
    bcm = Client(hub.port, "korlin0.0")
    bcm.send("".join("< subscribe 0 0 %X >" % i for i in range(2049)))
    bcm.send("< subscribe 1 0 0 >< echo >")  # one it has is replaced
    assert bcm.group() == "< error filter and subscribe: at most 2048 identifiers at a time >"
    assert bcm.group() == "< echo >"
    bcm.send("".join("< add 3600 0 %X 0 >" % i for i in range(257)))
    bcm.send("< add 1 0 0 0 >< echo >")

    def answer():  # the jobs' first frames go at once: the adapter may refuse some
        g = bcm.group()
        while g is not None and g.startswith("< error cyclic job: "):
            g = bcm.group()
        return g
    assert answer() == "< error add: at most 256 cyclic jobs at a time >"
    assert answer() == "< echo >"
