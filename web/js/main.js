// SPDX-License-Identifier: MIT
// The page: one live stream from the hub (a WebSocket at /api/live), whose
// updates every view takes in turn, each answered "taken", and the tabs.
import { AdaptersView } from "./adapters.js";
import { TrafficView } from "./traffic.js";
import { IdentifiersView } from "./identifiers.js";
import { PlotsView } from "./plots.js";
import { SendView } from "./send.js";
import { EventsView } from "./events.js";
import { RecordView } from "./record.js";

const page = { session: "", hello: null, channels: [], visible: "adapters" };
const views = [
  new AdaptersView(page), new TrafficView(page), new IdentifiersView(page), new PlotsView(page),
  new SendView(page), new EventsView(page), new RecordView(page),
];

function show(tab) {
  page.visible = tab;
  for (const b of document.querySelectorAll("#tabs button")) {
    b.classList.toggle("active", b.dataset.tab === tab);
  }
  for (const s of document.querySelectorAll("main .view")) s.classList.toggle("active", s.id === tab);
  for (const v of views) if (v.shown) v.shown(tab);
  if (location.hash !== "#" + tab) history.replaceState(null, "", "#" + tab);
}

for (const b of document.querySelectorAll("#tabs button")) {
  b.addEventListener("click", () => show(b.dataset.tab));
}
if (location.hash.length > 1 && document.getElementById(location.hash.slice(1))) {
  show(location.hash.slice(1));
}

const connection = document.getElementById("connection");
let retry = 500;

function connect() {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const socket = new WebSocket(scheme + location.host + "/api/live");
  socket.onmessage = (message) => {
    const data = JSON.parse(message.data);
    if (data.type === "hello") {
      page.session = data.session;
      page.hello = data;
      retry = 500;
      connection.textContent = "live";
      connection.className = "connection live";
      for (const v of views) if (v.hello) v.hello(data);
    } else if (data.type === "update") {
      page.channels = data.channels;
      try {
        for (const v of views) v.update(data);
      } finally {
        // The hub sends the next update once this one is taken: a page that
        // falls behind gets fewer, fuller updates instead of a queue of them.
        socket.send("taken");
      }
    }
  };
  socket.onclose = () => {
    page.session = "";
    connection.textContent = "disconnected: trying again";
    connection.className = "connection down";
    for (const v of views) if (v.lost) v.lost();
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 5000);
  };
}
connect();
window.korlinPage = page;  // for a look from the console, and the tests
window.korlinViews = views;
