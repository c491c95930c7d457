# SPDX-License-Identifier: MIT
"""A second machine: the hub in one network namespace, python-can in
another, joined by a veth pair that the test makes (root only). The
allow-list admits the client's address and refuses a third one, and the
beacon reaches the other side as a broadcast."""

import os
import re
import shutil
import socket
import subprocess
import uuid

import pytest

from hubtest import HERE, PYTHON, Hub, Process, Sim, SLOW, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None,
                                reason="network namespaces need root and iproute2")

HUB_ADDRESS = "10.231.7.1"
CLIENT_ADDRESS = "10.231.7.2"
REFUSED_ADDRESS = "10.231.7.3"


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


@pytest.fixture
def machines():
    """Two namespaces, 'hub' and 'client', on one veth pair; unique names."""
    tag = uuid.uuid4().hex[:8]
    hub_ns, client_ns = f"khub-h-{tag}", f"khub-c-{tag}"
    hub_if, client_if = f"kh{tag}", f"kc{tag}"
    ip("netns", "add", hub_ns)
    ip("netns", "add", client_ns)
    try:
        ip("link", "add", hub_if, "type", "veth", "peer", "name", client_if)
        ip("link", "set", hub_if, "netns", hub_ns)
        ip("link", "set", client_if, "netns", client_ns)
        for ns, dev, addresses in ((hub_ns, hub_if, [HUB_ADDRESS]),
                                   (client_ns, client_if, [CLIENT_ADDRESS, REFUSED_ADDRESS])):
            for a in addresses:
                ip("-n", ns, "addr", "add", a + "/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "route", "add", "default", "dev", dev)  # for the broadcast
        yield hub_ns, client_ns
    finally:
        for ns in (hub_ns, client_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def in_namespace(ns, code):
    """Runs python code in the namespace; its standard output."""
    return subprocess.run(["ip", "netns", "exec", ns, PYTHON, "-c", code], capture_output=True,
                          text=True, timeout=30 * SLOW)


def test_a_client_on_another_machine(machines):
    hub_ns, client_ns = machines
    sim = Sim(adapters=3)
    hub = None
    try:
        hub = Hub(sim, listen=f"{HUB_ADDRESS}:0",
                  extra=["--allow", f"{CLIENT_ADDRESS}/32", "--beacon"],
                  prefix=["ip", "netns", "exec", hub_ns])
        # The beacon, as the other machine hears it.
        beacon = in_namespace(client_ns, "import socket\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "s.bind(('', 42000)); s.settimeout(10)\n"
                              "print(s.recvfrom(4096)[0].decode())\n")
        assert beacon.returncode == 0, beacon.stderr
        assert f"<URL>can://{HUB_ADDRESS}:{hub.port}</URL><Bus name=\"korlin0.0\"/>" in beacon.stdout

        # python-can there: a frame onto the bus (adapter 1 sees it), and
        # one from it (adapter 2 sends it).
        dump = sim.korlinctl_process("dump", "1.0", "--count", "1", "--duration", str(20 * SLOW))
        wait_for(lambda: "ch0=can0,started" in sim.ctl("list").split("sim01")[-1], 10, "dump")
        client = Process(["ip", "netns", "exec", client_ns, PYTHON,
                          os.path.join(HERE, "pycan_client.py"), HUB_ADDRESS, str(hub.port),
                          "korlin0.0", "--send", "321#0A0B", "--count", "1", "--seconds", "20"])
        wait_for(lambda: "ready" in client.out(), 15, "the remote client")
        assert dump.wait() == 0, dump.err()
        assert "korlin1.0 321#0A0B" in dump.out()
        dump.cleanup()
        assert sim.korlinctl("send", "2.0", "123#45").returncode == 0
        assert client.wait() == 0, client.err()
        assert "123#45" in client.out().splitlines()
        client.cleanup()

        # A third address is refused at once, and logged.
        refused = in_namespace(client_ns, "import socket\n"
                               "s = socket.socket(); s.settimeout(10)\n"
                               f"s.bind(('{REFUSED_ADDRESS}', 0))\n"
                               f"s.connect(('{HUB_ADDRESS}', {hub.port}))\n"
                               "try:\n    print(repr(s.recv(100)))\n"
                               "except ConnectionError as e:\n    print('reset')\n")
        assert refused.returncode == 0, refused.stderr
        assert refused.stdout.strip() in ("b''", "reset")
        hub.wait_log(f"{REFUSED_ADDRESS}:")
        assert re.search(re.escape(REFUSED_ADDRESS) + r":\d+: refused, not in the allow-list",
                         hub.log())
    finally:
        status = hub.stop() if hub else 0
        sim.close()
        assert status == 0
