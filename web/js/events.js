// SPDX-License-Identifier: MIT
// Events: the adapters' status reports in words, losses and returns,
// channels stopped and started, sends refused; the newest first.
import { element, timeText } from "./format.js";

const KEEP = 1000;

export class EventsView {
  constructor(page) {
    this.page = page;
    this.list = document.getElementById("event-list");
    document.getElementById("events-clear").addEventListener("click", () => this.list.replaceChildren());
  }

  add(micros, kind, text) {
    const item = element("li", { class: kind }, element("time", { text: timeText(micros) }), text);
    this.list.prepend(item);
    while (this.list.children.length > KEEP) this.list.lastChild.remove();
  }

  lost() { this.add(Date.now() * 1000, "adapter", "the live stream from the hub ended"); }

  update(data) {
    for (const e of data.events) this.add(e.t, e.kind, e.text);
    if (data.eventsSkipped) this.add(data.now, "status", `${data.eventsSkipped} more events`);
  }
}
