// SPDX-License-Identifier: MIT
// The frame log: the newest frames that pass the filter, the last few
// thousand kept, drawn as a virtual list (only the rows in sight are in the
// page). The hub sends at most a few hundred frames an update and says how
// many it skipped while the bus ran faster than that; the filter is applied
// at the hub, so a rare identifier is never lost among the skipped.
import { post } from "./api.js";
import { idText, timeText } from "./format.js";

const KEEP = 5000;
const LINE = 1.4;  // em, as .log-row's line-height

export class TrafficView {
  constructor(page) {
    this.page = page;
    this.lines = [];
    this.skipped = 0;
    this.received = 0;
    this.paused = false;
    this.dirty = true;
    this.box = document.getElementById("log");
    this.space = document.getElementById("log-space");
    this.status = document.getElementById("log-status");
    this.channelSelect = document.getElementById("log-channel");
    this.follow = true;
    this.box.addEventListener("scroll", () => {
      const bottom = this.box.scrollHeight - this.box.clientHeight - this.box.scrollTop;
      this.follow = bottom < this.rowHeight() * 2;
      this.draw();
    });
    document.getElementById("log-pause").addEventListener("click", (e) => {
      this.paused = !this.paused;
      e.target.textContent = this.paused ? "Resume" : "Pause";
      this.drawStatus();
    });
    document.getElementById("log-clear").addEventListener("click", () => {
      this.lines = [];
      this.skipped = 0;
      this.received = 0;
      this.dirty = true;
      this.draw();
    });
    document.getElementById("log-filter").addEventListener("submit", (e) => {
      e.preventDefault();
      this.applyFilter();
    });
    this.channelKey = "";
  }

  // A row is one line, or two on a narrow screen (style.css's --log-row-lines).
  rowHeight() {
    const style = getComputedStyle(this.box);
    return parseFloat(style.fontSize) * LINE * parseFloat(style.getPropertyValue("--log-row-lines"));
  }

  async applyFilter() {
    const message = document.getElementById("log-filter-message");
    const channel = this.channelSelect.value;
    const body = {
      session: this.page.session,
      filter: document.getElementById("log-ids").value.trim(),
      direction: document.getElementById("log-direction").value,
      channels: channel === "" ? [] : [Number(channel)],
    };
    const result = await post("view", body);
    message.textContent = result.ok ? "" : result.error;
  }

  hello() {
    // A new stream has the default view: say the page's own again.
    if (document.getElementById("log-ids").value || this.channelSelect.value ||
        document.getElementById("log-direction").value !== "both") {
      this.applyFilter();
    }
  }

  update(data) {
    const key = data.channels.map((c) => c.name).join();
    if (key !== this.channelKey) {
      this.channelKey = key;
      const chosen = this.channelSelect.value;
      this.channelSelect.replaceChildren(new Option("all", ""));
      for (const c of data.channels) this.channelSelect.append(new Option(c.name, String(c.index)));
      this.channelSelect.value = chosen;
    }
    this.names = data.channels.map((c) => c.name);
    if (this.paused) return;
    this.skipped += data.skipped;
    this.received += data.log.length;
    if (data.log.length > 0) {
      for (const l of data.log) this.lines.push(l);
      if (this.lines.length > KEEP) this.lines.splice(0, this.lines.length - KEEP);
      this.dirty = true;
    }
    if (this.page.visible === "traffic") this.draw();
  }

  shown(tab) { if (tab === "traffic") { this.dirty = true; this.draw(); } }

  drawStatus() {
    this.status.textContent = (this.paused ? "paused · " : "") +
      `${this.lines.length} lines shown, ${this.received} received, ` +
      `${this.skipped} skipped while the bus ran faster than the page shows`;
  }

  draw() {
    this.drawStatus();
    const h = this.rowHeight();
    this.space.style.height = this.lines.length * h + "px";
    if (this.follow) this.box.scrollTop = this.box.scrollHeight;
    const first = Math.max(0, Math.floor(this.box.scrollTop / h) - 5);
    const last = Math.min(this.lines.length, first + Math.ceil(this.box.clientHeight / h) + 10);
    const rows = [];
    for (let i = first; i < last; i++) rows.push(this.row(this.lines[i], i * h));
    this.box.replaceChildren(this.space, ...rows);
    this.dirty = false;
  }

  row(l, top) {
    const [micros, channel, sent, id, extended, remote, length, hex] = l;
    const div = document.createElement("div");
    div.className = sent ? "log-row tx" : "log-row rx";
    div.style.top = top + "px";
    const flags = (extended ? "ext" : "std") + (remote ? " R" : "");
    const data = remote ? "remote" : hex.replace(/(..)/g, "$1 ").trim();
    for (const text of [timeText(micros), (this.names || [])[channel] || String(channel),
      sent ? "tx" : "rx", idText(id, extended), flags, String(length), data]) {
      const span = document.createElement("span");
      span.textContent = text;
      div.appendChild(span);
    }
    return div;
  }
}
