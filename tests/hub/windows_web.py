# SPDX-License-Identifier: MIT
"""korlin-hub.exe's web view under Wine, against the Windows virtual
adapters of run_with_sim.exe (channel 0 of both on one bus), in Linux's
headless Chromium: the page loads with the board information, a frame sent
from the page reaches the other adapter and is logged there as received,
and a recording downloads and reads back with python-can."""

import http.client
import re

import can
import pytest

from hubtest import wait_for
from webtest import browser  # noqa: F401 (a fixture)
from windows_sharing import WindowsHub


@pytest.fixture
def hub():
    h = WindowsHub(extra=["--web", "127.0.0.1:0"])
    found = wait_for(lambda: re.search(r"web view on http://127\.0\.0\.1:(\d+)/", h.log()), 30,
                     "the web view")
    h.web_port = int(found.group(1))
    h.url = f"http://127.0.0.1:{h.web_port}/"
    yield h
    h.stop()


def test_the_windows_hub_serves_the_page(hub, browser, tmp_path):
    b = browser
    b.open(hub.url)
    b.wait(lambda d: b.text("#adapter-1-present") == "open", 30, "both adapters")
    assert b.text("#adapter-0-type") and b.text("#adapter-0-firmware")
    b.tab("record")
    b.find("#record-start").click()
    b.wait(lambda d: "recording" in b.text("#record-status"), 10, "the recording")
    b.send_from_page(0, "321#CAFE")
    b.wait(lambda d: "sent" in b.text("#send-message"), 10, "the send")
    b.tab("traffic")
    b.wait(lambda d: any("korlin1.0 rx 321" in r and "CA FE" in r for r in b.texts("#log .rx")), 10,
           "the frame on the other adapter")
    b.shot("windows-traffic")
    b.tab("record")
    b.find("#record-stop").click()
    b.wait(lambda d: "stopped" in b.text("#record-status"), 10, "the stopped recording")
    connection = http.client.HTTPConnection("127.0.0.1", hub.web_port, timeout=30)
    connection.request("GET", "/api/recording.log")
    log = tmp_path / "recording.log"
    log.write_bytes(connection.getresponse().read())
    connection.close()
    messages = [(m.channel, m.arbitration_id, bytes(m.data)) for m in can.CanutilsLogReader(str(log))]
    assert ("korlin1.0", 0x321, b"\xca\xfe") in messages, messages
