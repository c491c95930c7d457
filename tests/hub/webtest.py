# SPDX-License-Identifier: MIT
"""What the web view's tests run: the hub with --web on an ephemeral port,
plain HTTP requests against it, and Debian's headless Chromium driven by
Selenium (python3-selenium, chromium-driver) with a profile of its own and
nothing that reaches the network."""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import struct
import tempfile
import time

import pytest

from hubtest import SLOW, Hub, Sim, wait_for

CHROMIUM = os.environ.get("KORLIN_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("KORLIN_CHROMEDRIVER", "/usr/bin/chromedriver")
# Screenshots for a reviewer, under the build tree when ctest runs us.
SHOTS = os.environ.get("KORLIN_WEB_SHOTS") or os.path.join(tempfile.gettempdir(), "korlin-web-shots")


@pytest.fixture
def sim():
    """Four adapters on one bus: the hub serves 0 and 1, korlinctl sends on 2
    and dumps on 3. The web tests import it in place of conftest's."""
    s = Sim(adapters=4)
    yield s
    s.close()


@pytest.fixture
def web_hub():
    """Starts WebHubs; each the test did not stop is stopped afterwards and
    must have ended cleanly (one that died during the test fails here)."""
    hubs = []

    def start(*args, **kwargs):
        hubs.append(WebHub(*args, **kwargs))
        return hubs[-1]

    yield start
    for h in hubs:
        if not h.stopped:
            assert h.stop() == 0


@pytest.fixture
def browser():
    b = Browser()
    yield b
    b.close()


def start_dump(sim, adapter=3):
    """korlinctl dump on channel 0 of `adapter` (3: beside korlinctl's sends
    on 2), once its channel is on the bus. It runs until the test stops it
    (a loaded machine took the page test past two minutes)."""
    dump = sim.korlinctl_process("dump", f"{adapter}.0")
    wait_for(lambda: "ch0=can0,started" in sim.ctl("list").split(f"sim{adapter:02d}")[-1], 10,
             "dump's channel")
    return dump


class WebHub(Hub):
    """korlin-hub with the web view; `url` is what it printed."""

    def __init__(self, sim, channels=("0.0", "1.0"), web="127.0.0.1:0", extra=(), **kwargs):
        super().__init__(sim, channels=channels, extra=["--web", web] + list(extra), **kwargs)
        found = wait_for(lambda: re.search(r"web view on (http://\S+)", self.log()), 10,
                         "the web view's address")
        self.url = found.group(1)
        address = re.match(r"http://(\[[^]]+\]|[^/:]+):(\d+)/", self.url)
        self.web_host = address.group(1).strip("[]")
        self.web_port = int(address.group(2))
        self.token = (re.search(r"token=([^\s&]+)", self.url) or [None, None])[1]

    def request(self, method, path, body=None, headers=None, host=None, raw=None):
        """(status, headers, body text) of one request on a new connection."""
        connection = http.client.HTTPConnection(host or self.web_host, self.web_port,
                                                timeout=10 * SLOW)
        try:
            if raw is not None:
                connection.connect()
                connection.sock.sendall(raw)
                response = http.client.HTTPResponse(connection.sock, method=method)
                response.begin()
            else:
                all_headers = {"Host": f"{self.web_host}:{self.web_port}"}
                if body is not None and not isinstance(body, (bytes, str)):
                    body = json.dumps(body)
                    all_headers["Content-Type"] = "application/json"
                all_headers.update(headers or {})
                connection.request(method, path, body=body, headers=all_headers)
                response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode(
                "utf-8", "replace")
        finally:
            connection.close()

    def post(self, name, body, headers=None, **kwargs):
        """A JSON body (a dict, or text as it is)."""
        headers = dict({"Content-Type": "application/json"}, **(headers or {}))
        status, _, text = self.request("POST", "/api/" + name, body, headers=headers, **kwargs)
        try:
            return status, json.loads(text)
        except ValueError:
            return status, {"error": text}

    def state(self, **kwargs):
        status, _, text = self.request("GET", "/api/state", **kwargs)
        assert status == 200, text
        return json.loads(text)


class LiveStream:
    """The page's live stream without a browser: a WebSocket handshake on a
    plain socket, then the hub's messages (JSON) one by one, each update
    answered "taken" as the page answers it (unless `takes` is False)."""

    def __init__(self, hub, headers=None, takes=True):
        self.takes = takes  # answers each update "taken", as the page does
        self.sock = socket.create_connection((hub.web_host, hub.web_port), timeout=10 * SLOW)
        key = base64.b64encode(os.urandom(16)).decode()
        all_headers = {"Host": f"{hub.web_host}:{hub.web_port}", "Upgrade": "websocket",
                       "Connection": "Upgrade", "Sec-WebSocket-Key": key,
                       "Sec-WebSocket-Version": "13"}
        all_headers.update(headers or {})
        request = "GET /api/live HTTP/1.1\r\n" + "".join(
            f"{k}: {v}\r\n" for k, v in all_headers.items()) + "\r\n"
        self.sock.sendall(request.encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1]) if head else 0
        self.session = None
        if self.status == 101:
            hello = self.message()
            assert hello["type"] == "hello", hello
            self.session = hello["session"]
            self.hello = hello

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the live stream ended")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def message(self):
        """The next text message, as JSON (its frames joined: the hub sends a
        long one in pieces of a few KiB)."""
        text = b""
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(length)
            opcode = first & 0x0F
            if opcode == 8:
                raise EOFError("the hub closed the live stream")
            if opcode in (0, 1):  # a continuation, or the first frame of a text message
                text += payload
                if first & 0x80:  # the last frame of it
                    message = json.loads(text)
                    if message.get("type") == "update" and self.takes:
                        self.send_text(b"taken")
                    return message

    def send_text(self, payload):
        """One text message, masked as a client's must be."""
        assert len(payload) < 126
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def updates(self, seconds):
        """Every update for `seconds`."""
        end = time.monotonic() + seconds * SLOW
        while time.monotonic() < end:
            yield self.message()

    def close(self):
        self.sock.close()


class Browser:
    """Headless Chromium with a fresh profile, driven by Selenium."""

    def __init__(self, width=1280, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="korlin-web-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage",
                     f"--user-data-dir={self.profile}", f"--window-size={width},{height}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(30 * SLOW)

    def open(self, url):
        self.driver.get(url)
        self.wait(lambda d: "live" in d.find_element("id", "connection").text, 15,
                  "the page's live stream")

    def find(self, css):
        return self.driver.find_element("css selector", css)

    def find_all(self, css):
        return self.driver.find_elements("css selector", css)

    def text(self, css):
        return self.find(css).text

    def texts(self, css):
        """The text of every element that matches, read at one moment (the page
        redraws its log ten times a second: elements found one call ago are gone)."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]),"
            " e => Array.from(e.children, c => c.textContent).join(' ') || e.textContent);", css)

    def cut_cells(self, css):
        """The cells of the rows that match whose text is wider than the cell
        (so cut off, or running into the next), as "row text: cell text"."""
        return self.driver.execute_script("""
            const cut = [];
            for (const row of document.querySelectorAll(arguments[0]))
              for (const cell of row.children)
                if (cell.offsetParent !== null && cell.scrollWidth > cell.clientWidth)
                  cut.push(row.textContent + ": " + cell.textContent);
            return cut;""", css)

    def phone(self, width=390, height=844):
        """A phone's screen (a headless window is at least 500 pixels wide)."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})

    def tab(self, name):
        self.find(f"#tab-{name}").click()
        self.wait(lambda d: d.find_element("id", name).is_displayed(), 5, "the " + name + " tab")

    def wait(self, condition, seconds, what):
        end = time.monotonic() + seconds * SLOW
        last = None
        while time.monotonic() < end:
            try:
                value = condition(self.driver)
                if value:
                    return value
            except Exception as e:  # an element between two updates
                last = e
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what} ({last})")

    def type(self, css, text):
        field = self.find(css)
        field.clear()
        field.send_keys(text)

    def select(self, css, value):
        from selenium.webdriver.support.ui import Select
        Select(self.find(css)).select_by_value(value)

    def send_from_page(self, channel, frame):
        """The Send tab's one frame; the message beside the field comes after."""
        self.tab("send")
        self.select("#send-channel", str(channel))
        self.type("#send-frame", frame)
        self.find("#send-button").click()

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + ".png")
        self.driver.save_screenshot(path)
        return path

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
