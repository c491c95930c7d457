// SPDX-License-Identifier: MIT
// Recording: start and stop the hub's recording of every frame, and
// download it as a candump log or a pcap capture.
import { post } from "./api.js";

export class RecordView {
  constructor(page) {
    this.page = page;
    this.status = document.getElementById("record-status");
    this.message = document.getElementById("record-message");
    for (const [id, action] of [["record-start", "start"], ["record-stop", "stop"]]) {
      document.getElementById(id).addEventListener("click", async () => {
        const result = await post("record", { action });
        this.message.textContent = result.ok ? "" : result.error;
      });
    }
  }

  update(data) {
    const r = data.recording;
    const text = (r.running ? "recording: " : r.events ? "stopped: " : "not recording") +
      (r.running || r.events ? `${r.events} frames and reports (limit ${r.limit})` : "") +
      (r.lost ? `, ${r.lost} after the limit not kept` : "");
    if (this.status.textContent !== text) this.status.textContent = text;
    document.getElementById("record-start").disabled = r.running;
    document.getElementById("record-stop").disabled = !r.running;
  }
}
