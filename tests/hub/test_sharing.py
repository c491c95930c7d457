# SPDX-License-Identifier: MIT
"""Sharing as SocketCAN shares an interface: python-can programs (Debian's
python3-can, socketcand interface) in processes of their own on one channel
of the hub, with korlin-sim's adapter 1 on the same virtual bus as the other
end."""

import os
import re
import signal

from hubtest import PYTHON, Client, Process, python_can_client, wait_for


def frame_lines(process):
    return [line for line in process.out().splitlines() if "#" in line]


def test_a_logger_and_an_application_get_every_frame_in_order(sim, hub_of):
    hub = hub_of(sim)
    # python-can's own logger, as a user runs it, beside an application.
    logger = Process([PYTHON, "-m", "can.logger", "-i", "socketcand", "-c", "korlin0.0",
                      f"--host={hub.host}", f"--port={hub.port}"], env={"PYTHONUNBUFFERED": "1"})
    application = python_can_client(hub, "korlin0.0", "--count", 500, "--seconds", 30)
    wait_for(lambda: "ready" in application.out(), 10, "the application")
    wait_for(lambda: hub.log().count(": opened") == 2, 10, "the logger")
    gen = sim.korlinctl("gen", "1.0", "--count", "500", "--rate", "2000", "-I", "200", "-L", "4")
    assert gen.returncode == 0, gen.stderr
    assert application.wait() == 0, application.err()
    got = frame_lines(application)
    assert len(got) == 500 and len(set(got)) == 500  # gen numbers its frames in their data

    def logged():  # "Timestamp: ... ID: 00000200 X Rx DL:  4    00 01 02 03"
        frames = re.findall(r"ID: ([0-9a-f]+) .*DL: +\d+ +([0-9a-f ]*)$", logger.out(), re.M)
        return ["%X#%s" % (int(i, 16), d.replace(" ", "").upper()) for i, d in frames]
    wait_for(lambda: len(logged()) == 500, 10, "the logger's frames")
    assert logged() == got  # the same frames in the same order
    logger.signal(signal.SIGINT)
    logger.wait()
    for p in (logger, application):
        p.cleanup()


def test_a_send_reaches_the_bus_and_the_others_but_not_the_sender(sim, hub_of):
    hub = hub_of(sim)
    dump = sim.korlinctl_process("dump", "1.0", "--count", "1", "--duration", "20")
    wait_for(lambda: "ch0=can0,started" in sim.ctl("list").split("sim01")[-1], 10, "dump's channel")
    other = python_can_client(hub, "korlin0.0", "--count", 1, "--seconds", 20)
    wait_for(lambda: "ready" in other.out(), 10, "the other client")
    sender = python_can_client(hub, "korlin0.0", "--send", "321#AABB", "--seconds", 2)
    assert sender.wait() == 0, sender.err()
    assert other.wait() == 0, other.err()
    assert frame_lines(other) == ["321#AABB"]
    assert frame_lines(sender) == []
    assert dump.wait() == 0, dump.err()
    assert re.search(r"korlin1\.0 321#AABB", dump.out()), dump.out()
    for p in (dump, other, sender):
        p.cleanup()


def test_own_messages_only_when_asked(sim, hub_of):
    hub = hub_of(sim)
    asking = Client(hub.port, "korlin0.0", "rawmode")
    asking.send("< recv_own_msgs on >")
    assert asking.group() == "< ok >"
    silent = Client(hub.port, "korlin0.0", "rawmode")
    asking.send("< send 111 1 A1 >")
    silent.send("< send 222 1 B2 >")
    assert sorted(asking.frames(2)) == ["111#A1", "222#B2"]
    assert silent.frames(2, seconds=1) == ["111#A1"]


def test_python_can_filters(sim, hub_of):
    hub = hub_of(sim)
    client = python_can_client(hub, "korlin0.0", "--filter", "100:700", "--count", 2,
                               "--seconds", 20)
    wait_for(lambda: "ready" in client.out(), 10, "the client")
    assert sim.korlinctl("send", "1.0", "123#01", "223#02", "1FF#03", "7FF#04").returncode == 0
    assert client.wait() == 0, client.err()
    assert frame_lines(client) == ["123#01", "1FF#03"]
    client.cleanup()


def test_a_refused_send_is_reported_to_its_sender_alone(sim, hub_of):
    # korlin0.1 on the bus acknowledges what adapter 1 sends.
    hub = hub_of(sim, channels=("0.0 listen-only", "0.1"))
    sender = Client(hub.port, "korlin0.0", "rawmode")
    other = Client(hub.port, "korlin0.0", "rawmode")
    sender.send("< send 123 1 11 >")
    refusal = sender.group()
    assert re.fullmatch(r"< error send: korlin0\.0: 1 frame not sent: .+ >", refusal), refusal
    assert other.group(seconds=1) is None
    # Both go on.
    assert sim.korlinctl("send", "1.0", "456#22").returncode == 0
    assert sender.frames(1) == ["456#22"]
    assert other.frames(1) == ["456#22"]
