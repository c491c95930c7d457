# SPDX-License-Identifier: MIT
"""korlin_can.device_directory against the C side: the request codes of the
driver's claim as src/device_directory/adapter_claim.h has them, and the
explanation of a failed open in korlinctl's own words."""

import os
import re
import signal
import socket
import subprocess
import threading

import can
import pytest

from korlin_can import device_directory

from conftest import CHECKOUT, KORLINCTL


def c_constants():
    """The constants of adapter_claim.h, by name."""
    text = (CHECKOUT / "src" / "device_directory" / "adapter_claim.h").read_text()
    return {name: int(value, 0) for name, value in
            re.findall(r"\b(k\w+) = (0x[0-9A-Fa-f]+|\d+)\b", text)}


def test_the_codes_are_those_of_the_c_side():
    c = c_constants()
    assert device_directory.OPEN_REQUEST == c["kOpenRequest"]
    assert device_directory.CLAIM_REQUEST == c["kClaimRequest"]
    assert device_directory.QUERY_REQUEST == c["kQueryRequest"]
    assert device_directory.CLAIM_ANSWER_SIZE == c["kClaimAnswerSize"]
    assert device_directory.CLAIM_ANSWER_WAIT * 1000 == c["kClaimAnswerWaitMs"]
    assert device_directory.CLAIM_FREE == c["kClaimGranted"]
    assert device_directory.CLAIM_HELD == c["kClaimBusy"]


def korlinctl_says(device, env=None):
    """Why korlinctl could not open `device`: its words after "cannot be opened: "."""
    run = subprocess.run([str(KORLINCTL), "info", str(device)], capture_output=True, text=True,
                         timeout=30, env=env)
    assert run.returncode == 1, run.stdout + run.stderr
    return run.stderr.split("cannot be opened: ", 1)[1].strip()


def test_a_failed_open_is_explained_as_korlinctl_explains_it(sim, monkeypatch):
    assert device_directory.explain_failed_open(5) == korlinctl_says(5)
    assert "(2 adapters in " in korlinctl_says(5)

    dump = subprocess.Popen([str(KORLINCTL), "dump", "1"], stdout=subprocess.DEVNULL)
    try:
        sim.wait_for("sim01 " + sim.paths[1] + " plugged ch0=can0,started")
        held = device_directory.explain_failed_open(1)
        assert held == korlinctl_says(1)
        assert held.startswith(f"another program holds it (korlinctl {dump.pid}, ")
        assert device_directory.held_elsewhere() == {1}
        with pytest.raises(can.CanInitializationError, match=re.escape(held)):
            can.Bus(interface="korlin", channel="1.0")
        with can.Bus(interface="korlin", channel="0.0"):
            assert device_directory.held_elsewhere() == {1}  # this process's own open is not
    finally:
        dump.terminate()
        dump.wait(timeout=10)

    sim.process.send_signal(signal.SIGSTOP)
    try:
        stopped = device_directory.explain_failed_open(0)
        assert stopped == korlinctl_says(0)
    finally:
        sim.process.send_signal(signal.SIGCONT)
    assert stopped.startswith("its driver does not answer")

    missing = str(sim.root / "missing")
    monkeypatch.setenv("KORLIN_DEVICE_DIR", missing)
    nothing = device_directory.explain_failed_open(0)
    assert nothing == korlinctl_says(0, env=dict(os.environ))
    assert nothing.startswith("no adapter has that index: there is no device directory")


def test_a_driver_without_room_for_the_claim_fails_the_open_as_korlinctl_says(tmp_path,
                                                                                monkeypatch):
    """A driver that closes the claim's connection unanswered (korlin-usbd at
    its limit of control connections) may hold the claim for another
    program: the open fails, and both sides say why in the same words."""
    adapter = tmp_path / "full"
    adapter.mkdir(mode=0o700)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(str(adapter / "control"))
    listener.listen(16)
    listener.settimeout(0.05)
    done = threading.Event()

    def hang_up_on_everyone():
        while not done.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            connection.close()

    driver = threading.Thread(target=hang_up_on_everyone)
    driver.start()
    try:
        monkeypatch.setenv("KORLIN_DEVICE_DIR", str(tmp_path))
        full = device_directory.explain_failed_open(0)
        assert full == korlinctl_says(0, env=dict(os.environ))
    finally:
        done.set()
        driver.join()
        listener.close()
    assert full == "its driver does not answer (it has no room for another connection)"
