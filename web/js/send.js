// SPDX-License-Identifier: MIT
// Sending: one frame in cansend's form, and periodic sends (period, count,
// stop). They go out through this page's own subscription, so the log
// shows them as tx; a refusal is said next to the field, and nothing goes.
import { post } from "./api.js";
import { element } from "./format.js";

export class SendView {
  constructor(page) {
    this.page = page;
    this.key = "";
    this.jobs = new Map();
    document.getElementById("send-form").addEventListener("submit", (e) => {
      e.preventDefault();
      this.send();
    });
    document.getElementById("job-form").addEventListener("submit", (e) => {
      e.preventDefault();
      this.startJob();
    });
  }

  say(id, result, okText) {
    const m = document.getElementById(id);
    m.textContent = result.ok ? okText : result.error;
    m.className = result.ok ? "message ok" : "message";
  }

  async send() {
    const frame = document.getElementById("send-frame").value.trim();
    const channel = Number(document.getElementById("send-channel").value);
    const result = await post("send", { session: this.page.session, channel, frame });
    this.say("send-message", result, "sent " + frame);
  }

  async startJob() {
    const frame = document.getElementById("job-frame").value.trim();
    const channel = Number(document.getElementById("job-channel").value);
    const period = Number(document.getElementById("job-period").value);
    const count = Number(document.getElementById("job-count").value);
    const result = await post("job", { session: this.page.session, channel, frame,
      period_ms: period, count });
    this.say("job-message", result, "");
    if (!result.ok) return;
    const id = frame.split("#")[0].toUpperCase();
    const key = `${channel}:${id}`;
    const name = (this.page.channels[channel] || {}).name || channel;
    const stop = element("button", { type: "button", text: "Stop" });
    const item = element("li", { "data-key": key },
      `${name} ${frame} every ${period} ms` + (count ? `, ${count} times` : "") + " ", stop);
    stop.addEventListener("click", async () => {
      await post("job-stop", { session: this.page.session, channel, id });
      item.remove();
      this.jobs.delete(key);
    });
    if (this.jobs.has(key)) this.jobs.get(key).remove();
    this.jobs.set(key, item);
    document.getElementById("job-list").append(item);
  }

  hello(data) {
    document.getElementById("send-readonly").hidden = !data.readOnly;
    document.getElementById("send-form").hidden = data.readOnly;
    document.getElementById("job-form").hidden = data.readOnly;
    document.getElementById("tab-send").hidden = data.readOnly;
    // Periodic sends belonged to the stream that ended.
    for (const item of this.jobs.values()) item.remove();
    this.jobs.clear();
  }

  update(data) {
    const writable = data.channels.filter((c) => !c.readOnly);
    const key = writable.map((c) => c.name).join();
    if (key === this.key) return;
    this.key = key;
    for (const select of document.querySelectorAll(".writable-channels")) {
      const chosen = select.value;
      select.replaceChildren(...writable.map((c) => new Option(c.name, String(c.index))));
      if (chosen !== "") select.value = chosen;
    }
  }
}
