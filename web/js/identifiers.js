// SPDX-License-Identifier: MIT
// The identifier table, as cansniffer shows it: per channel and identifier
// the count, rate, mean period, last data with the bytes that changed
// marked for a while, and time since last seen; sortable by any column.
// Identifiers that went quiet while the table was out of sight keep what
// they last showed; their counts catch up when it is shown again, and
// their rates count afresh from there.
import { post } from "./api.js";
import { idText } from "./format.js";

function escape(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
}

const MARK_MS = 3000;   // a changed byte stays marked this long
const MOST_ROWS = 500;  // rows drawn at once
const DRAW_MS = 500;    // at most two redraws a second

export class IdentifiersView {
  constructor(page) {
    this.page = page;
    this.rows = new Map();
    this.sort = { key: "id", up: true };
    this.body = document.getElementById("ids-body");
    this.status = document.getElementById("ids-status");
    this.unlisted = 0;
    this.now = 0;
    this.lastDraw = 0;
    this.lastRate = 0;
    this.resumed = false;  // out of sight since the last rows
    for (const th of document.querySelectorAll("#ids-table th[data-sort]")) {
      th.addEventListener("click", () => {
        const key = th.dataset.sort;
        this.sort = { key, up: this.sort.key === key ? !this.sort.up : true };
        this.draw();
      });
    }
  }

  lost() { this.rows.clear(); }

  // The hub sends the table's rows only while the table is in sight.
  want(visible) {
    if (this.page.session) post("view", { session: this.page.session, identifiers: visible });
  }

  hello() { this.want(this.page.visible === "identifiers"); }

  update(data) {
    this.now = data.now;
    this.names = data.channels.map((c) => c.name);
    this.unlisted += data.unlisted;
    const nowMs = performance.now();
    // The first rows after the table was out of sight carry every frame
    // since: they start each rate's count, not one second of it.
    const rebase = this.resumed && data.ids.length > 0;
    if (rebase) this.resumed = false;
    for (const [channel, id, extended, count, first, last, length, remote, hex, changed] of data.ids) {
      const key = `${channel}:${extended ? "x" : ""}${id}`;
      let row = this.rows.get(key);
      if (!row) {
        row = { channel, id, extended, changedAt: new Array(8).fill(-1e9), rate: 0,
          baseCount: count, baseTime: data.now };
        this.rows.set(key, row);
      } else if (rebase) {
        row.baseCount = count;
        row.baseTime = data.now;
      }
      Object.assign(row, { count, first, last, length, remote, hex });
      for (let i = 0; i < 8; i++) if (changed & (1 << i)) row.changedAt[i] = nowMs;
    }
    // Out of sight, the counts stand still: the rates keep what they were.
    if (this.page.visible === "identifiers" && data.now - this.lastRate >= 1e6) {
      for (const row of this.rows.values()) {
        const dt = (data.now - row.baseTime) / 1e6;
        if (dt > 0) row.rate = (row.count - row.baseCount) / dt;
        row.baseCount = row.count;
        row.baseTime = data.now;
      }
      this.lastRate = data.now;
    }
    if (this.page.visible === "identifiers" && nowMs - this.lastDraw >= DRAW_MS) this.draw();
  }

  shown(tab) {
    this.want(tab === "identifiers");
    if (tab !== "identifiers") this.resumed = true;
    if (tab === "identifiers") this.draw();
  }

  value(row, key) {
    switch (key) {
      case "channel": return row.channel * 1e10 + (row.extended ? 1e9 : 0) + row.id;
      case "id": return (row.extended ? 1e9 : 0) + row.id + row.channel / 100;
      case "count": return row.count;
      case "rate": return row.rate;
      case "period": return row.count > 1 ? (row.last - row.first) / (row.count - 1) : Infinity;
      case "len": return row.length;
      case "age": return this.now - row.last;
      default: return 0;
    }
  }

  draw() {
    this.lastDraw = performance.now();
    const rows = [...this.rows.values()];
    const { key, up } = this.sort;
    rows.sort((a, b) => (this.value(a, key) - this.value(b, key)) * (up ? 1 : -1));
    for (const th of document.querySelectorAll("#ids-table th[data-sort]")) {
      th.classList.toggle("sorted", th.dataset.sort === key);
      th.classList.toggle("up", th.dataset.sort === key && up);
    }
    const nowMs = performance.now();
    const names = this.names || [];
    // One string for the whole body: far cheaper than an element per cell at
    // a thousand rows a few times a second.
    const html = [];
    for (const r of rows.slice(0, MOST_ROWS)) {
      const period = r.count > 1 ? ((r.last - r.first) / (r.count - 1) / 1000).toFixed(1) : "–";
      let data = "remote";
      if (!r.remote) {
        data = "";
        for (let i = 0; i * 2 < r.hex.length; i++) {
          const marked = nowMs - r.changedAt[i] < MARK_MS ? " changed" : "";
          data += `<span class="byte${marked}">${r.hex.substr(i * 2, 2)}</span>`;
        }
      }
      const id = idText(r.id, r.extended);
      html.push(`<tr data-key="${r.channel}:${id}"><td>${escape(names[r.channel] ?? r.channel)}</td>` +
        `<td class="mono">${id}</td><td>${r.count}</td><td>${r.rate.toFixed(1)}</td>` +
        `<td>${period}</td><td>${r.length}</td><td class="data">${data}</td>` +
        `<td>${((this.now - r.last) / 1e6).toFixed(1)}</td></tr>`);
    }
    this.body.innerHTML = html.join("");
    this.status.textContent = `${this.rows.size} identifiers` +
      (rows.length > MOST_ROWS ? `, the first ${MOST_ROWS} shown` : "") +
      (this.unlisted ? `; ${this.unlisted} frames of identifiers beyond the hub's table` : "");
  }
}
