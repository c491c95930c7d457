// SPDX-License-Identifier: MIT
// Adapters and channels: board information, each channel's state, bit rate,
// controller state and error counters, and where the hub allows it, buttons
// to stop and start a channel and to change its bit rate.
import { post } from "./api.js";
import { element } from "./format.js";

const stateClass = {
  "error active": "state-active", "error warning": "state-warning",
  "error passive": "state-passive", "bus off": "state-off",
};

export class AdaptersView {
  constructor(page) {
    this.page = page;
    this.list = document.getElementById("adapter-list");
    this.key = "";
    this.cells = new Map();
    this.summary = document.getElementById("summary");
  }

  hello(data) { this.rates = data.bitrates; this.key = ""; }

  build(data) {
    this.list.replaceChildren();
    this.cells.clear();
    for (const a of data.adapters) {
      const card = element("div", { class: "card adapter", id: "adapter-" + a.device });
      card.append(element("h2", { text: "Adapter " + a.device }));
      const dl = element("dl");
      for (const [label, field] of [["state", "present"], ["serial", "serial"], ["type", "type"],
        ["firmware", "firmware"], ["hardware", "hardware"], ["driver", "driver"],
        ["interface", "interface"], ["returns after loss", "returns"]]) {
        const dd = element("dd", { id: `adapter-${a.device}-${field}` });
        dl.append(element("dt", { text: label }), dd);
        this.cells.set(`a${a.device}.${field}`, dd);
      }
      card.append(dl);
      const table = element("table", { class: "grid" });
      table.append(element("thead", {}, element("tr", {}, ...["channel", "on bus", "bit rate",
        "listen only", "controller", "rx errors", "tx errors", "rx frames", "tx frames",
        "clients", ""].map((t) => element("th", { text: t })))));
      const body = element("tbody");
      for (const c of data.channels.filter((c) => c.device === a.device)) {
        const row = element("tr", { id: "channel-" + c.name });
        for (const field of ["name", "started", "bitrate", "listenOnly", "state", "rxErrors",
          "txErrors", "rx", "tx", "subscribers"]) {
          const td = element("td", { class: "ch-" + field });
          row.append(td);
          this.cells.set(`c${c.index}.${field}`, td);
        }
        const controls = element("td", { class: "controls" });
        if (c.configurable) {
          const toggle = element("button", { type: "button", class: "ch-toggle" });
          const rate = element("select", { class: "ch-rate" });
          for (const r of this.rates || []) rate.append(element("option", { value: r, text: r }));
          rate.value = c.bitrate;
          const apply = element("button", { type: "button", class: "ch-apply", text: "Set rate" });
          const message = element("span", { class: "message ch-message" });
          toggle.addEventListener("click", () => this.control(c.index, toggle.dataset.start === "1",
            null, message));
          apply.addEventListener("click", () => this.control(c.index, true, rate.value, message));
          controls.append(toggle, rate, apply, message);
          this.cells.set(`c${c.index}.toggle`, toggle);
        }
        row.append(controls);
        body.append(row);
      }
      table.append(body);
      card.append(element("div", { class: "scroll" }, table));
      this.list.append(card);
    }
  }

  async control(channel, start, bitrate, message) {
    const body = { channel, action: start ? "start" : "stop" };
    if (bitrate) body.bitrate = bitrate;
    message.textContent = start ? "starting…" : "stopping…";
    message.className = "message ok ch-message";
    const result = await post("channel", body);
    message.textContent = result.ok ? "" : result.error;
    message.className = result.ok ? "message ok ch-message" : "message ch-message";
  }

  set(key, text, className) {
    const cell = this.cells.get(key);
    if (!cell) return;
    const value = text === undefined || text === null ? "–" : String(text);
    if (cell.textContent !== value) cell.textContent = value;
    if (className !== undefined && cell.className !== className) cell.className = className;
  }

  update(data) {
    const key = JSON.stringify([data.adapters.map((a) => a.device),
      data.channels.map((c) => [c.name, c.configurable]), (this.rates || []).length]);
    if (key !== this.key) { this.key = key; this.build(data); }
    for (const a of data.adapters) {
      this.set(`a${a.device}.present`, a.present ? "open" : "lost (unplugged or not answering)",
        a.present ? "" : "absent");
      for (const f of ["serial", "type", "firmware", "hardware", "driver", "interface", "returns"]) {
        this.set(`a${a.device}.${f}`, a[f]);
      }
    }
    let frames = 0;
    for (const c of data.channels) {
      const i = c.index;
      this.set(`c${i}.name`, c.name);
      this.set(`c${i}.started`, !c.available ? "unavailable" : c.started ? "yes" : "stopped",
        "ch-started" + (c.available ? "" : " absent"));
      this.set(`c${i}.bitrate`, c.bitrate);
      this.set(`c${i}.listenOnly`, c.listenOnly ? "yes" : "no");
      this.set(`c${i}.state`, c.state, "ch-state " + (stateClass[c.state] || ""));
      this.set(`c${i}.rxErrors`, c.rxErrors);
      this.set(`c${i}.txErrors`, c.txErrors);
      this.set(`c${i}.rx`, c.rx);
      this.set(`c${i}.tx`, c.tx);
      this.set(`c${i}.subscribers`, c.subscribers);
      const toggle = this.cells.get(`c${i}.toggle`);
      if (toggle) {
        toggle.textContent = c.started ? "Stop" : "Start";
        toggle.dataset.start = c.started ? "0" : "1";
        toggle.disabled = !c.available;
      }
      frames += c.rx + c.tx;
    }
    this.summary.textContent = `${data.adapters.length} adapter(s), ${data.channels.length} ` +
      `channel(s), ${frames} frames`;
  }
}
