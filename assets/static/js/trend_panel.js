// A meter card's trend: the last hour of the values its headline shows, from the gateway's
// history, one entry a second, drawn on demand.

import { el, errorText, failed, request, say } from "./core.js";
import { chartSvg, drawLines, legend, timeTicks } from "./charts.js";

export class TrendPanel {
  constructor(serial) {
    this.serial = serial;
    this.box = el("div", { class: "trend", hidden: true });
  }

  async show(names) {
    this.box.hidden = false;
    const message = el("p", { class: "message busy", text: "Reading the last hour…" });
    this.box.replaceChildren(el("h4", { text: "Last hour: " + names.join(", ") }), message);
    const answer = await request("getResultsHistory", { period: 3600, results: names, devices: [this.serial] }, { timeoutMs: 60000 });
    if (failed(answer)) {
      say(message, errorText(answer), "error");
      return;
    }
    const entry = (Array.isArray(answer.Response) ? answer.Response : []).find((r) => r && String(r.serial) === this.serial);
    const series = names.map((name) => {
      const found = entry && Array.isArray(entry.results) ? entry.results.find((r) => r.name === name) : null;
      return { name, values: found && Array.isArray(found.values) ? found.values : [], unit: found ? found.unit : "" };
    });
    const length = Math.max(0, ...series.map((s) => s.values.length));
    if (length === 0) {
      say(message, "No history of these values yet.", "");
      return;
    }
    const svg = chartSvg({ class: "chart trend-chart" });
    message.remove();
    this.box.append(
      svg,
      legend(series.map((s) => s.name)),
      el("button", { type: "button", class: "link", text: "Close", onclick: () => (this.box.hidden = true) }),
    );
    // Seconds before now, one history entry a second.
    const xs = Array.from({ length }, (_, i) => i - (length - 1));
    const padded = series.map((s) => ({ name: s.name, values: Array.from({ length }, (_, i) => s.values[i - (length - s.values.length)] ?? null) }));
    drawLines(svg, { xs, series: padded, unit: series[0].unit, xTicks: timeTicks });
  }
}
