# SPDX-License-Identifier: MIT
"""The web view's doors, without a browser: the token beyond loopback, the
Host and Origin checks, read-only, channel control, the recording's pcap,
and a table of bad input answered 400 with its reason while nothing
reaches the bus and the hub stays up."""

import json
import signal
import socket

from hubtest import HUB, SLOW, run, wait_for
from webtest import LiveStream, sim, start_dump, web_hub  # noqa: F401 (fixtures)


def test_beyond_loopback_every_request_needs_the_token(sim, web_hub):
    hub = web_hub(sim, web="0.0.0.0:0")
    assert hub.token and len(hub.token) == 32
    for method, path, body in (("GET", "/", None), ("GET", "/js/main.js", None),
                               ("GET", "/api/state", None), ("GET", "/api/recording.log", None),
                               ("POST", "/api/record", {"action": "start"})):
        status, headers, text = hub.request(method, path, body)
        assert status == 401, (path, status, text)
        assert text.strip() == "this hub's web view needs its token", text
        assert headers.get("WWW-Authenticate") == "Bearer"
    assert LiveStream(hub).status == 401
    # The token three ways: the header, the address (which sets the cookie), the cookie.
    bearer = {"Authorization": "Bearer " + hub.token}
    assert hub.request("GET", "/api/state", headers=bearer)[0] == 200
    assert hub.request("GET", "/api/state", headers={"Authorization": "Bearer " + "0" * 32})[0] == 401
    status, headers, _ = hub.request("GET", "/?token=" + hub.token)
    assert status == 303 and headers["Location"] == "/"
    cookie = headers["Set-Cookie"].split(";")[0]
    assert "HttpOnly" in headers["Set-Cookie"] and "SameSite=Strict" in headers["Set-Cookie"]
    status, _, page = hub.request("GET", "/", headers={"Cookie": cookie})
    assert status == 200 and "<title>korlin-hub</title>" in page
    live = LiveStream(hub, headers={"Cookie": cookie})
    assert live.status == 101 and live.session
    live.close()
    # Nothing of the recording moved without the token.
    assert not hub.state(headers=bearer)["recording"]["running"]


def test_a_token_file_gives_the_token(sim, web_hub, tmp_path):
    short = tmp_path / "short"
    short.write_text("abc\n")
    refused = run([HUB, "--channel", "0.0", "--listen", "127.0.0.1:0", "--web", "0.0.0.0:0",
                   "--token-file", str(short)], env=sim.env)
    assert refused.returncode == 1 and "shorter than 16" in refused.stderr, refused.stderr
    good = tmp_path / "token"
    good.write_text("correct-horse-battery-staple\n")
    hub = web_hub(sim, web="0.0.0.0:0", extra=["--token-file", str(good)])
    assert hub.token == "correct-horse-battery-staple"
    assert hub.request("GET", "/api/state",
                       headers={"Authorization": "Bearer correct-horse-battery-staple"})[0] == 200
    assert hub.stop() == 0
    # Characters that mean something in an address: the printed one still opens the page.
    odd = tmp_path / "odd"
    odd.write_text("a+b&c#d%41e=f?g/h\n")
    hub = web_hub(sim, web="0.0.0.0:0", extra=["--token-file", str(odd)])
    status, headers, _ = hub.request("GET", hub.url.split(str(hub.web_port), 1)[1])
    assert status == 303, hub.url
    status, _, _ = hub.request("GET", "/api/state", headers={"Cookie": headers["Set-Cookie"]})
    assert status == 200


def test_host_and_origin_keep_other_sites_out(sim, web_hub):
    hub = web_hub(sim)
    assert hub.token is None
    assert hub.request("GET", "/")[0] == 200
    # DNS rebinding: a name that is not this hub's.
    status, _, text = hub.request("GET", "/api/state", headers={"Host": "attacker.example:80"})
    assert status == 403 and "does not name this hub" in text
    # A page of another site that posts, or opens the live stream.
    status, body = hub.post("record", {"action": "start"}, headers={"Origin": "http://attacker.example"})
    assert status == 403 and "another site" in body["error"]
    assert LiveStream(hub, headers={"Origin": "http://attacker.example"}).status == 403
    own = f"http://{hub.web_host}:{hub.web_port}"
    assert LiveStream(hub, headers={"Origin": own}).status == 101
    assert not hub.state()["recording"]["running"]
    # A form post (no JSON) cannot act either.
    status, _, text = hub.request("POST", "/api/record", "action=start",
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 400 and "application/json" in text


def test_requests_that_never_end_cannot_shut_out_one_that_asks_at_once(sim, web_hub):
    hub = web_hub(sim)
    # More half-sent requests than the hub keeps connections (64), no token needed.
    stalled = []
    try:
        for _ in range(70):
            s = socket.create_connection((hub.web_host, hub.web_port), timeout=10 * SLOW)
            s.sendall(f"GET / HTTP/1.1\r\nHost: {hub.web_host}:{hub.web_port}\r\nX-".encode())
            stalled.append(s)
        status, _, text = hub.request("GET", "/api/state")
        assert status == 200, text
        assert stalled[0].recv(1) == b""  # the one that waited longest gave way
    finally:
        for s in stalled:
            s.close()


def test_head_answers_carry_no_body_and_the_connection_goes_on(sim, web_hub):
    hub = web_hub(sim)
    assert hub.post("record", {"action": "start"})[0] == 200
    host = f"Host: {hub.web_host}:{hub.web_port}\r\n"
    with socket.create_connection((hub.web_host, hub.web_port), timeout=10 * SLOW) as s:
        reader = s.makefile("rb")
        for path in ("/", "/api/state", "/api/recording.log"):
            # A HEAD, then a GET on the same connection: what comes first is
            # the HEAD's head alone, then the GET's answer.
            s.sendall(f"HEAD {path} HTTP/1.1\r\n{host}\r\nGET /api/state HTTP/1.1\r\n{host}\r\n"
                      .encode())
            for method in ("HEAD", "GET"):
                status = reader.readline()
                assert status.startswith(b"HTTP/1.1 200 "), (path, method, status)
                length = 0
                while (line := reader.readline()) != b"\r\n":
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if method == "GET":
                    assert "recording" in json.loads(reader.read(length)), path


BAD_INPUT = [
    # name, action, body (dict, or raw text), the reason's words
    ("malformed JSON", "send", '{"channel": 0, "frame": ', "not JSON"),
    ("not an object", "send", "[]", "not a JSON object"),
    ("unknown action", "reboot", {}, "not an action"),
    ("unknown field", "send", {"channel": 0, "frame": "123#00", "colour": 1}, "not a field"),
    ("no frame", "send", {"channel": 0}, "frame: missing"),
    ("two identifier digits", "send", {"channel": 0, "frame": "12#00"}, "hex digits"),
    ("standard identifier too large", "send", {"channel": 0, "frame": "800#00"}, "800#00"),
    ("extended identifier too large", "send", {"channel": 0, "frame": "20000000#00"}, "20000000"),
    ("nine data bytes", "send", {"channel": 0, "frame": "123#000102030405060708"}, "123#"),
    ("odd hex digits", "send", {"channel": 0, "frame": "123#ABC"}, "123#ABC"),
    ("not hex", "send", {"channel": 0, "frame": "123#GG"}, "123#GG"),
    ("no hash", "send", {"channel": 0, "frame": "123"}, "123"),
    ("frame not a string", "send", {"channel": 0, "frame": 291}, "give a string"),
    ("channel not served", "send", {"channel": 7, "frame": "123#00"}, "not a channel"),
    ("channel by a wrong name", "send", {"channel": "can0", "frame": "123#00"}, "not a channel"),
    ("no such session", "send", {"session": "nobody", "channel": 0, "frame": "123#00"}, "session"),
    ("period zero", "job", {"channel": 0, "frame": "123#00", "period_ms": 0}, "period_ms"),
    ("period a string", "job", {"channel": 0, "frame": "123#00", "period_ms": "10"}, "period_ms"),
    ("count negative", "job", {"channel": 0, "frame": "123#00", "period_ms": 10, "count": -1},
     "count"),
    ("bit rate not in the table", "channel", {"channel": 1, "action": "start", "bitrate": "33k"},
     "33k"),
    ("channel action unknown", "channel", {"channel": 1, "action": "reset"}, "start or stop"),
    ("bad filter", "view", {"filter": "123:XYZ"}, "filter"),
    ("body too long", "send", {"channel": 0, "frame": "123#00", "pad": "x" * 5000},
     "longer than 4096"),
]


def test_bad_input_is_refused_with_its_reason_and_nothing_reaches_the_bus(sim, web_hub):
    hub = web_hub(sim, channels=("0.0", "1.0 configurable"))
    live = LiveStream(hub)
    dump = start_dump(sim)
    try:
        for name, action, body, words in BAD_INPUT:
            if isinstance(body, dict) and action in ("send", "job", "view") and "session" not in body:
                body = dict(body, session=live.session)
            status, answer = hub.post(action, body)
            assert status == 400, (name, status, answer)
            assert words in answer["error"], (name, answer)
        # Requests that are not HTTP, or whose headers never end, are answered and closed.
        status, _, text = hub.request("GET", "/", raw=b"HELLO THERE\r\n\r\n")
        assert status == 400 and "malformed" in text
        status, _, text = hub.request("GET", "/", raw=b"GET / HTTP/1.1\r\nX: " + b"y" * 9000 + b"\r\n\r\n")
        assert status == 400 and "headers are longer" in text
        # Bytes that are not UTF-8 in the path come back in the refusal's JSON, replaced.
        host = f"Host: {hub.web_host}:{hub.web_port}\r\n".encode()
        status, _, text = hub.request("GET", "/", raw=b"GET /\xff\xfe HTTP/1.1\r\n" + host + b"\r\n")
        assert status == 404 and "not found" in text, text
        status, _, text = hub.request(
            "POST", "/", raw=b"POST /api/\xc3 HTTP/1.1\r\n" + host +
            b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
        assert status == 400 and "not an action" in text, text
        assert hub.request("DELETE", "/api/state")[0] == 405
        assert hub.request("GET", "/nothing-here")[0] == 404
        # Still up, nothing sent; then one good frame goes, and is the only one.
        state = hub.state()
        assert all(c["tx"] == 0 and c["refused"] == 0 for c in state["channels"]), state
        status, answer = hub.post("send", {"session": live.session, "channel": 0, "frame": "7FF#AA"})
        assert status == 200, answer
        wait_for(lambda: "7FF#AA" in dump.out(), 5, "the good frame on the bus")
        dump.signal(signal.SIGINT)
        dump.wait()
        lines = [l for l in dump.out().splitlines() if "#" in l]
        assert len(lines) == 1 and lines[0].endswith("korlin3.0 7FF#AA"), lines
    finally:
        dump.cleanup()
        live.close()


def test_read_only_refuses_sending_and_channel_changes(sim, web_hub):
    hub = web_hub(sim, channels=("0.0", "1.0 configurable"), extra=["--read-only"])
    live = LiveStream(hub)
    assert live.hello["readOnly"] is True
    for action, body in (("send", {"session": live.session, "channel": 0, "frame": "123#00"}),
                         ("job", {"session": live.session, "channel": 0, "frame": "123#00",
                                  "period_ms": 10}),
                         ("channel", {"channel": 1, "action": "stop"})):
        status, answer = hub.post(action, body)
        assert status == 403 and "read-only" in answer["error"], (action, answer)
    state = hub.state()
    assert all(c["tx"] == 0 and c["started"] and not c["configurable"] for c in state["channels"])
    live.close()


def test_channels_stop_and_start_with_a_new_bit_rate_where_allowed(sim, web_hub):
    hub = web_hub(sim, channels=("0.0", "1.0 configurable"))
    status, answer = hub.post("channel", {"channel": 0, "action": "stop"})
    assert status == 403 and "not configurable" in answer["error"]
    assert hub.post("channel", {"channel": "korlin1.0", "action": "stop"})[0] == 200
    assert not hub.state()["channels"][1]["started"]
    status, answer = hub.post("channel", {"channel": 1, "action": "start", "bitrate": "250k",
                                          "listen_only": True})
    assert status == 200, answer
    channel = hub.state()["channels"][1]
    assert channel["started"] and channel["bitrate"] == "250k" and channel["listenOnly"]
    assert channel["bps"] == 250000


def test_a_recording_keeps_every_frame_and_reads_back_as_pcap(sim, web_hub, tmp_path):
    hub = web_hub(sim)
    assert hub.post("record", {"action": "start"})[0] == 200
    assert sim.korlinctl("gen", "2.0", "-n", "300", "-g", "0", "-I", "321", "-L", "2").returncode == 0
    wait_for(lambda: hub.state()["recording"]["events"] >= 600, 10, "600 frames recorded")
    status, answer = hub.post("record", {"action": "stop"})
    assert status == 200 and not answer["recording"]["running"]
    assert answer["recording"]["events"] == 600 and answer["recording"]["lost"] == 0
    status, headers, _ = hub.request("GET", "/api/recording.pcap")
    assert status == 200 and "korlin-hub.pcap" in headers["Content-Disposition"]
    # The capture as korlinctl dump --pcap writes it (pcapng, one interface a
    # channel), read back by tshark.
    import http.client
    connection = http.client.HTTPConnection(hub.web_host, hub.web_port)
    connection.request("GET", "/api/recording.pcap",
                       headers={"Host": f"{hub.web_host}:{hub.web_port}"})
    capture = tmp_path / "recording.pcapng"
    capture.write_bytes(connection.getresponse().read())
    connection.close()
    fields = run(["tshark", "-r", str(capture), "-T", "fields", "-e", "frame.interface_name",
                  "-e", "can.id"])
    assert fields.returncode == 0, fields.stderr
    rows = [line.split("\t") for line in fields.stdout.splitlines()]
    assert len(rows) == 600
    assert sorted({r[0] for r in rows}) == ["korlin0.0", "korlin1.0"], rows[:3]
    assert {int(r[1], 0) for r in rows} == {0x321}, rows[:3]


def test_a_recording_that_cannot_be_written_out_is_refused_and_the_hub_stays(sim, web_hub,
                                                                            tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "gone"))  # where the export writes: no such folder
    hub = web_hub(sim)
    monkeypatch.undo()
    assert hub.post("record", {"action": "start"})[0] == 200
    assert sim.korlinctl("send", "2.0", "123#01").returncode == 0
    wait_for(lambda: hub.state()["recording"]["events"] == 2, 10, "two frames recorded")
    for path in ("/api/recording.log", "/api/recording.pcap"):
        status, _, text = hub.request("GET", path)
        assert status == 500 and "cannot be written out" in text, (path, status, text)
    assert hub.state()["recording"]["events"] == 2


def test_a_page_that_has_not_taken_its_update_gets_the_next_once_it_does(sim, web_hub):
    # The browser queues whatever arrives, however far its page lags: the hub
    # waits for "taken", and the next update holds all that came meanwhile.
    hub = web_hub(sim)
    live = LiveStream(hub, takes=False)
    try:
        assert live.message()["type"] == "update"
        assert sim.korlinctl("gen", "2.0", "-n", "40", "-g", "0", "-I", "321", "-L", "2").returncode == 0
        live.sock.settimeout(0.5)
        try:
            early = live.message()
        except socket.timeout:
            early = None
        assert early is None, early
        live.sock.settimeout(10 * SLOW)
        live.send_text(b"taken")
        update = live.message()
        # Rows: micros, channel, sent, identifier, ...; both served channels heard them.
        for channel in (0, 1):
            frames = [row for row in update["log"] if row[1] == channel and row[3] == 0x321]
            assert len(frames) == 40, (channel, update["log"])
    finally:
        live.close()
