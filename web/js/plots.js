// SPDX-License-Identifier: MIT
// Frames per second and bus load of each channel, and the controllers'
// error counters, over the last five minutes (uPlot, shipped in vendor/).
// Bus load is the frames' bits without stuff bits over the bit rate.
const SECONDS = 300;
const COLOURS = ["#1f6fb2", "#d1495b", "#2e933c", "#edae49", "#6c4f9e", "#00798c", "#8c564b",
  "#e377c2", "#7f7f7f", "#17becf", "#bcbd22", "#003d5b"];

export class PlotsView {
  constructor(page) {
    this.page = page;
    this.key = "";
    this.plots = [];
    this.lastDraw = 0;
    window.addEventListener("resize", () => this.resize());
  }

  reset(channels) {
    for (const p of this.plots) p.plot.destroy();
    this.time = [];
    this.fps = channels.map(() => []);
    this.load = channels.map(() => []);
    this.errors = channels.flatMap(() => [[], []]);
    const series = (names) => [{}].concat(names.map((n, i) => ({
      label: n, stroke: COLOURS[Math.floor(i / (names.length > channels.length ? 2 : 1)) % COLOURS.length],
      dash: names.length > channels.length && i % 2 ? [6, 4] : undefined, width: 1.5,
      points: { show: false },
    })));
    const names = channels.map((c) => c.name);
    const make = (id, labels, data, unit) => {
      const target = document.getElementById(id);
      target.replaceChildren();
      const plot = new uPlot({
        width: Math.max(300, target.clientWidth || 800), height: 200,
        series: series(labels), scales: { x: { time: true } },
        axes: [{}, { label: unit, size: 60 }], legend: { live: false },
      }, [this.time, ...data], target);
      return { plot, target, data };
    };
    this.plots = [
      make("plot-fps", names, this.fps, "frames/s"),
      make("plot-load", names, this.load, "%"),
      make("plot-errors", names.flatMap((n) => [n + " rx", n + " tx"]), this.errors, "count"),
    ];
  }

  resize() {
    for (const p of this.plots) {
      if (p.target.clientWidth > 0) p.plot.setSize({ width: p.target.clientWidth, height: 200 });
    }
  }

  shown(tab) { if (tab === "plots") { this.resize(); this.draw(); } }

  update(data) {
    const key = data.channels.map((c) => c.name).join();
    if (key !== this.key) { this.key = key; this.reset(data.channels); }
    const dt = data.interval > 0 ? data.interval / 1e6 : 0.1;
    this.time.push(data.now / 1e6);
    data.channels.forEach((c, i) => {
      const t = data.traffic[i] || { frames: 0, bits: 0 };
      this.fps[i].push(t.frames / dt);
      this.load[i].push(c.bps > 0 ? (100 * t.bits) / (c.bps * dt) : 0);
      this.errors[2 * i].push(c.rxErrors ?? null);
      this.errors[2 * i + 1].push(c.txErrors ?? null);
    });
    const oldest = data.now / 1e6 - SECONDS;
    let drop = 0;
    while (drop < this.time.length && this.time[drop] < oldest) drop++;
    if (drop > 0) {
      this.time.splice(0, drop);
      for (const list of [...this.fps, ...this.load, ...this.errors]) list.splice(0, drop);
    }
    const now = performance.now();
    if (this.page.visible === "plots" && now - this.lastDraw >= 500) this.draw();
  }

  draw() {
    this.lastDraw = performance.now();
    for (const p of this.plots) p.plot.setData([this.time, ...p.data]);
  }
}
