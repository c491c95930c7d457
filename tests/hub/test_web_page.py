# SPDX-License-Identifier: MIT
"""The web view in a real browser: Debian's headless Chromium, driven by
Selenium, against the hub on korlin-sim (adapters 0 and 1), with korlinctl
sending on adapter 2 and dumping on adapter 3 of the same bus. Screenshots of the main views go to KORLIN_WEB_SHOTS
(under the build tree when ctest runs this)."""

import os
import signal
import tempfile
import time

import can

from hubtest import SLOW, wait_for
from webtest import browser, sim, start_dump, web_hub  # noqa: F401 (fixtures)

# The page takes an update ten times a second: a frame is on it well within this.
WITHIN = 1.0 * SLOW


def events(b):
    return b.text("#event-list")


def test_the_page_shows_sends_and_records_the_bus(sim, web_hub, browser):
    hub = web_hub(sim, channels=("0.0", "1.0 configurable"))
    dump = start_dump(sim)
    b = browser
    try:
        b.open(hub.url)
        # Adapters and channels with their board information.
        b.wait(lambda d: b.text("#adapter-0-serial") == "SIM000000000", 5, "adapter 0's serial")
        assert b.text("#adapter-1-serial") == "SIM000000001"
        assert b.text("#adapter-0-firmware") == "1.02" and b.text("#adapter-0-type") == "KORLIN-SIM"
        row = b.find("#channel-korlin1\\.0")
        assert "500k" in row.text and "error active" in row.text and "Stop" in row.text
        assert b.find_all("#channel-korlin0\\.0 .ch-toggle") == []  # not configurable
        b.shot("adapters")

        # Frames sent by korlinctl on the third adapter: in the log and the table within a second.
        b.tab("traffic")
        assert sim.korlinctl("send", "2.0", "123#11223344").returncode == 0
        sent = time.monotonic()
        b.wait(lambda d: "11 22 33 44" in b.text("#log"), WITHIN, "the frame in the log")
        assert time.monotonic() - sent < WITHIN
        assert "korlin0.0" in b.text("#log") and "korlin1.0" in b.text("#log")
        assert sim.korlinctl("send", "2.0", "123#11AA3344", "1ABCDEF0#R2").returncode == 0
        b.wait(lambda d: "1ABCDEF0" in b.text("#log"), WITHIN, "the next frames in the log")
        b.tab("identifiers")
        b.wait(lambda d: b.texts('tr[data-key="0:123"]')[0].split()[2] == "2", WITHIN,
               "two frames of 123 in the table")
        changed = b.texts('tr[data-key="0:123"] .byte.changed')
        assert changed == ["AA"], changed
        assert "remote" in b.texts('tr[data-key="0:1ABCDEF0"]')[0]

        # The plots, with a few seconds of traffic.
        gen = sim.korlinctl_process("gen", "2.0", "-g", "2", "-I", "i", "-L", "8", "-n", "2500")
        b.tab("plots")
        b.wait(lambda d: d.execute_script(
            "const p = window.korlinViews[3]; return p.fps[0].some(v => v > 100) &&"
            " p.load[0].some(v => v > 1);"), 10, "frames per second and load in the plots")
        time.sleep(1.0)
        # The lines themselves on the canvas: pixels of the two channels' colours
        # (the second's line may lie on the first's).
        inked = b.driver.execute_script("""
            const c = document.querySelector('#plot-fps canvas');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            const near = (i, r, g, b) =>
              Math.abs(d[i] - r) < 40 && Math.abs(d[i+1] - g) < 40 && Math.abs(d[i+2] - b) < 40;
            let n = 0;
            for (let i = 0; i < d.length; i += 4)
              if (near(i, 0x1f, 0x6f, 0xb2) || near(i, 0xd1, 0x49, 0x5b)) n++;
            return n;""")
        assert inked > 100, inked
        b.shot("plots")
        b.tab("traffic")
        b.wait(lambda d: "skipped" in b.text("#log-status"), 2, "the log's status")
        assert b.cut_cells("#traffic .log-row") == []
        b.shot("traffic")
        b.tab("identifiers")
        b.shot("identifiers")
        gen.wait()
        gen.cleanup()

        # A frame sent from the page reaches the other adapter; bad input is explained, not sent.
        b.send_from_page(0, "12#00")
        b.wait(lambda d: "hex digits" in b.text("#send-message"), 5, "the refusal")
        b.shot("send-refused")
        b.send_from_page(0, "321#CAFE")
        b.wait(lambda d: "korlin3.0 321#CAFE" in dump.out(), 5, "the page's frame on adapter 3")
        assert "12#00" not in dump.out() and "012#00" not in dump.out()
        b.tab("traffic")
        b.wait(lambda d: any(" tx 321 " in r and "CA FE" in r for r in b.texts("#log .tx")),
               WITHIN, "the page's own frame as tx")

        # A periodic send, stopped from the page.
        b.tab("send")
        b.select("#job-channel", "0")
        b.type("#job-frame", "7E5#0102")
        b.type("#job-period", "20")
        b.find("#job-button").click()
        b.wait(lambda d: dump.out().count("7E5#0102") >= 5, 5, "the periodic frames")
        b.find("#job-list button").click()
        b.wait(lambda d: not b.find_all("#job-list li"), 5, "the stopped job")
        time.sleep(0.3)
        count = dump.out().count("7E5#0102")
        time.sleep(0.5)
        assert dump.out().count("7E5#0102") == count

        # Status reports, unplug and replug as events.
        assert sim.ctl("status", "0", "0", "0xE3").strip() == "ok"
        b.tab("events")
        b.wait(lambda d: "korlin0.0: E3 error passive" in events(b), 5, "the status report")
        assert sim.ctl("unplug", "1").strip() == "ok"
        b.wait(lambda d: "adapter 1 was lost" in events(b), 10, "the unplug")
        b.tab("adapters")
        b.wait(lambda d: "lost" in b.text("#adapter-1-present"), 5, "adapter 1 lost")
        b.shot("adapters-unplugged")
        assert sim.ctl("replug", "1").strip() == "ok"
        b.wait(lambda d: b.text("#adapter-1-present") == "open", 10, "adapter 1 back")
        b.tab("events")
        b.wait(lambda d: "adapter 1 is back" in events(b), 5, "the replug")
        b.shot("events")

        # A recording, downloaded through the page, read back by python-can.
        downloads = tempfile.mkdtemp(prefix="korlin-web-downloads-")
        b.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                 {"behavior": "allow", "downloadPath": downloads})
        b.tab("record")
        b.find("#record-start").click()
        b.wait(lambda d: "recording" in b.text("#record-status"), 5, "the recording")
        assert sim.korlinctl("send", "2.0", "100#01", "200#0202", "18DAF110#030303").returncode == 0
        b.wait(lambda d: "6 frames" in b.text("#record-status"), 5, "six frames recorded")
        b.find("#record-stop").click()
        b.wait(lambda d: "stopped" in b.text("#record-status"), 5, "the stopped recording")
        b.shot("record")
        b.find("#record-log").click()
        path = os.path.join(downloads, "korlin-hub.log")
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 10, "the download")
        messages = list(can.CanutilsLogReader(path))
        assert [(m.channel, m.arbitration_id, bytes(m.data)) for m in messages] == [
            (c, i, d) for i, d in ((0x100, b"\x01"), (0x200, b"\x02\x02"),
                                   (0x18DAF110, b"\x03\x03\x03"))
            for c in ("korlin0.0", "korlin1.0")] or sorted(
            (m.channel, m.arbitration_id) for m in messages) == sorted(
            (c, i) for i in (0x100, 0x200, 0x18DAF110) for c in ("korlin0.0", "korlin1.0"))
        assert all(m.is_extended_id == (m.arbitration_id > 0x7FF) for m in messages)
        os.unlink(path)
        os.rmdir(downloads)

        # The same page on a phone's screen: nothing wider than it, the log's
        # columns each as wide as their text.
        b.phone()
        b.tab("adapters")
        b.shot("phone-adapters")
        assert b.driver.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth + 1")
        b.tab("traffic")
        assert b.cut_cells("#traffic .log-row") == []
        b.shot("phone-traffic")
        # No script error (the refused send's 400 is the network's, and expected).
        assert [e for e in b.driver.get_log("browser") if e["source"] != "network"] == []
    finally:
        dump.signal(signal.SIGINT)
        dump.wait()
        dump.cleanup()
        assert hub.stop() == 0


def test_beyond_loopback_the_browser_needs_the_token(sim, web_hub, browser):
    hub = web_hub(sim, channels=("0.0",), web="0.0.0.0:0")
    try:
        plain = hub.url.split("?")[0]
        browser.driver.get(plain)
        assert "needs its token" in browser.driver.find_element("tag name", "body").text
        browser.shot("no-token")
        browser.open(hub.url)  # ?token=...: the cookie, then the page without it in the address
        assert "token" not in browser.driver.current_url
        browser.wait(lambda d: browser.text("#adapter-0-serial") == "SIM000000000", 5, "the page")
        browser.driver.get(plain)  # the cookie carries it from now on
        browser.wait(lambda d: "live" in browser.text("#connection"), 10, "the stream again")
    finally:
        assert hub.stop() == 0


def test_read_only_hides_sending_and_channel_controls(sim, web_hub, browser):
    hub = web_hub(sim, channels=("0.0", "1.0 configurable"), extra=["--read-only"])
    try:
        browser.open(hub.url)
        browser.wait(lambda d: browser.find_all("#channel-korlin1\\.0"), 5, "the channels")
        assert browser.find_all("#channel-korlin1\\.0 .ch-toggle") == []
        assert not browser.find("#tab-send").is_displayed()
        assert not browser.find("#send-form").is_displayed()
    finally:
        assert hub.stop() == 0


def test_identifier_rates_start_afresh_when_the_table_is_shown_again(sim, web_hub, browser):
    """Out of sight the table gets no rows, and the first ones after carry
    every frame since: they must not be taken for one second's. The page's
    own IdentifiersView, fed a steady 100 frames a second seen every half
    second, a minute out of sight in between."""
    hub = web_hub(sim, channels=("0.0",))
    try:
        browser.open(hub.url)
        before, after = browser.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import("./js/identifiers.js").then(({ IdentifiersView }) => {
              const page = { visible: "identifiers", session: "" };
              const view = new IdentifiersView(page);
              const channels = [{ name: "korlin0.0" }];
              const at = (s, rows) => view.update({ now: s * 1e6, channels, unlisted: 0, ids:
                rows ? [[0, 0x123, false, Math.round(s * 100), 0, s * 1e6, 1, false, "00", 0]] : [] });
              const rate = () => view.rows.get("0:291").rate;
              for (let s = 1; s <= 3; s += 0.5) at(s, true);
              const before = rate();
              page.visible = "traffic";
              view.shown("traffic");
              for (let s = 3.5; s <= 63; s += 0.5) at(s, false);
              page.visible = "identifiers";
              view.shown("identifiers");
              const after = [];
              for (let s = 63.5; s <= 66; s += 0.5) { at(s, true); after.push(rate()); }
              done([before, after]);
            });""")
        assert before == 100
        assert all(abs(r - 100) < 1 for r in after), after
    finally:
        assert hub.stop() == 0
