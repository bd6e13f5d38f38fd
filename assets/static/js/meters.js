// The main page's meter cards: headline values as the "ui" settings choose them, the status in
// words, start and stop, the spectrum, a one-hour trend on demand and the setup transfers.
// Status is asked per meter with one request in flight each, so a silent meter only makes its
// own card stale.

import {
  base64OfBytes,
  bytesOfBase64,
  clockText,
  el,
  errorText,
  failed,
  isTokenRefusal,
  request,
  saveBlob,
  say,
  sizeText,
  valueText,
} from "./core.js";
import { drawBars, drawLines, legend } from "./charts.js";

const STATUS_EVERY_MS = 5000;
const STATUS_LIMIT_MS = 10000;
const STATUS_BACKOFF_MAX_MS = 60000;
// Status requests in flight at once, over all meters: the browser keeps six connections to the
// gateway, and the others are for live work, downloads and settings.
const STATUS_AT_ONCE = 3;
const GONE_AFTER_MS = 15000;
const AXES = ["X", "Y", "Z"];

export const TABS = { threshold: "thresholdViewTab", live: "liveViewTab" };

// The page's reading of the "ui" settings, with their defaults.
export function viewSettings(ui) {
  const u = ui && typeof ui === "object" ? ui : {};
  const live = u.liveView && typeof u.liveView === "object" ? u.liveView : {};
  const threshold = u.thresholdView && typeof u.thresholdView === "object" ? u.thresholdView : {};
  const number = (v, d) => (typeof v === "number" && Number.isFinite(v) ? v : d);
  return {
    resultTypes: String(typeof live.resultTypes === "string" ? live.resultTypes : "LAF;LAeq;LCpeak")
      .split(";")
      .map((s) => s.trim())
      .filter(Boolean),
    orange: number(threshold.thresholdOrange, 45),
    red: number(threshold.thresholdRed, 75),
    thresholdResult: typeof threshold.resultType === "string" && threshold.resultType ? threshold.resultType : "LAF",
    tab: u.currentTab === TABS.live ? TABS.live : TABS.threshold,
    dark: u.darkMode === true,
  };
}

function frequencyOf(label) {
  const text = String(label).trim();
  const k = /k$/i.test(text);
  const value = parseFloat(text);
  return Number.isFinite(value) ? value * (k ? 1000 : 1) : NaN;
}

function isTotal(name) {
  return /^total\b/i.test(String(name));
}

class Slots {
  constructor(count) {
    this.free = count;
    this.waiting = [];
  }

  async take() {
    if (this.free > 0) {
      this.free -= 1;
      return;
    }
    await new Promise((resolve) => this.waiting.push(resolve));
  }

  give() {
    const next = this.waiting.shift();
    if (next) next();
    else this.free += 1;
  }
}

const statusSlots = new Slots(STATUS_AT_ONCE);

// Asks one meter's status again and again, never two at once, each with a time limit.
class StatusPoller {
  constructor(serial, onAnswer) {
    this.serial = serial;
    this.onAnswer = onAnswer;
    this.busy = false;
    this.again = false;
    this.timer = null;
    this.failures = 0;
    this.stopped = false;
  }

  start() {
    this.schedule(0);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
  }

  pause() {
    this.paused = true;
    clearTimeout(this.timer);
  }

  resume() {
    if (!this.paused) return;
    this.paused = false;
    this.schedule(0);
  }

  // After a command: the answer that counts is the first one asked after it.
  refreshNow() {
    if (this.busy) {
      this.again = true;
      return;
    }
    this.schedule(0);
  }

  schedule(ms) {
    clearTimeout(this.timer);
    if (!this.stopped && !this.paused) this.timer = setTimeout(() => this.run(), ms);
  }

  async run() {
    if (this.busy || this.stopped) return;
    this.busy = true;
    this.again = false;
    await statusSlots.take();
    let answer;
    try {
      answer = await request("getStatus", { devices: [this.serial] }, { timeoutMs: STATUS_LIMIT_MS });
    } finally {
      statusSlots.give();
    }
    this.busy = false;
    if (this.stopped) return;
    const ok = this.onAnswer(answer);
    this.failures = ok ? 0 : this.failures + 1;
    // A meter that does not answer is asked less often: each unanswered request may still hold
    // a relay thread on the gateway for a while.
    const wait = ok ? STATUS_EVERY_MS : Math.min(STATUS_EVERY_MS * 2 ** this.failures, STATUS_BACKOFF_MAX_MS);
    this.schedule(this.again ? 0 : wait);
  }
}

class MeterCard {
  constructor(serial, board) {
    this.serial = serial;
    this.board = board;
    this.results = null;
    this.status = null;
    this.lastHeard = null;
    this.silentSince = null;
    this.seen = Date.now();
    this.build();
    this.poller = new StatusPoller(serial, (answer) => this.statusAnswer(answer));
    if (board.paused) this.poller.pause();
    this.poller.start();
  }

  build() {
    const s = this.serial;
    this.model = el("span", { class: "meter-model" });
    this.state = el("span", { class: "meter-state", dataset: { state: "unknown" }, text: "asking…" });
    this.headline = el("div", { class: "headline" });
    this.statusList = el("dl", { class: "meter-status" });
    this.message = el("p", { class: "message card-message", role: "status" });
    this.startButton = el("button", { type: "button", class: "start-button", text: "Start", onclick: () => this.switchMeasurement(true) });
    this.stopButton = el("button", { type: "button", class: "stop-button", text: "Stop", onclick: () => this.switchMeasurement(false) });
    this.spectrumCaption = el("span", { class: "spectrum-caption", text: "Spectrum" });
    this.spectrumSvg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    this.spectrumSvg.setAttribute("class", "chart spectrum-chart");
    this.spectrumSvg.setAttribute("role", "img");
    this.spectrumLegend = el("div", { class: "legend-box" });
    this.totals = el("ul", { class: "totals" });
    this.spectrum = el(
      "details",
      { class: "spectrum", open: true },
      el("summary", {}, this.spectrumCaption),
      this.spectrumSvg,
      this.spectrumLegend,
      this.totals,
    );
    this.trend = el("div", { class: "trend", hidden: true });
    this.setup = el("div", { class: "setup-panel", hidden: true });
    this.allValues = el("table", { class: "all-values" });
    this.allBox = el("details", { class: "all-box", ontoggle: () => this.renderAll() }, el("summary", { text: "All values" }), this.allValues);
    this.box = el(
      "article",
      { class: "meter", dataset: { serial: s } },
      el("header", { class: "meter-head" }, el("h3", {}, this.model, " ", el("span", { class: "meter-serial", text: s })), this.state),
      this.headline,
      this.statusList,
      el(
        "div",
        { class: "controls" },
        this.startButton,
        this.stopButton,
        el("button", { type: "button", class: "trend-button", text: "Trend (1 h)", onclick: () => this.loadTrend() }),
        el("button", { type: "button", class: "setup-button", text: "Setup", onclick: () => this.toggleSetup() }),
      ),
      this.message,
      this.spectrum,
      this.trend,
      this.setup,
      this.allBox,
    );
  }

  remove() {
    this.poller.stop();
    this.box.remove();
  }

  isVibration() {
    return !!this.results && this.results.measurementMode === "vibrations";
  }

  value(name) {
    const list = (this.results && Array.isArray(this.results.results) && this.results.results) || [];
    return list.find((r) => r && r.name === name) || null;
  }

  // The names the headline shows: the axes for vibration meters, else as the tab says.
  headlineNames() {
    const view = this.board.view;
    if (this.isVibration()) return AXES.map((a) => "RMS " + a);
    return this.board.tab === TABS.live ? view.resultTypes : [view.thresholdResult];
  }

  showResults(record) {
    this.seen = Date.now();
    this.results = record;
    if (typeof record.type === "string") this.model.textContent = record.type;
    this.renderHeadline();
    if (this.allBox.open) this.renderAll();
  }

  renderHeadline() {
    const view = this.board.view;
    const threshold = this.board.tab === TABS.threshold && !this.isVibration();
    const items = this.headlineNames().map((name) => {
      const result = this.value(name);
      const v = result ? result.value : null;
      let level = "";
      if (threshold && typeof v === "number") level = v >= view.red ? "red" : v >= view.orange ? "orange" : "green";
      return el(
        "div",
        { class: "level" + (level ? " level-" + level : ""), dataset: { result: name } },
        el("span", { class: "level-name", text: name }),
        el("span", { class: "result-value", text: valueText(v) }),
        el("span", { class: "result-unit", text: result && result.unit ? result.unit : "" }),
      );
    });
    if (this.results && Array.isArray(this.results.results) && this.results.results.length === 0) {
      items.push(el("p", { class: "muted", text: "The meter reports no values." }));
    }
    this.headline.replaceChildren(...items);
  }

  renderAll() {
    if (!this.allBox.open || !this.results) return;
    const rows = (this.results.results || []).map((r) =>
      el("tr", {}, el("th", { text: r.name }), el("td", { class: "result-value", text: Array.isArray(r.value) ? r.value.map(valueText).join(" / ") : valueText(r.value) }), el("td", { text: r.unit || "" })),
    );
    this.allValues.replaceChildren(...rows);
  }

  showSpectrum(record) {
    const results = Array.isArray(record.results) ? record.results : [];
    const bands = results.filter((r) => r && !isTotal(r.name));
    const totals = results.filter((r) => r && isTotal(r.name));
    const unit = (bands[0] && bands[0].unit) || "";
    const perAxis = bands.some((r) => Array.isArray(r.value));
    const axisCount = perAxis ? Math.max(...bands.map((r) => (Array.isArray(r.value) ? r.value.length : 1))) : 1;
    const series = [];
    for (let k = 0; k < axisCount; k++) {
      series.push({
        name: perAxis ? AXES[k] || String(k + 1) : "",
        values: bands.map((r) => (Array.isArray(r.value) ? r.value[k] : r.value)),
      });
    }
    const kind = String(record.resultType || "");
    this.spectrumCaption.textContent = "Spectrum" + (kind ? ", " + kind : "") + (record.resultLabel && record.resultLabel !== kind ? ", " + record.resultLabel : "");
    this.spectrumSvg.setAttribute("aria-label", "Spectrum " + kind);
    if (!this.spectrum.open) return;
    if (kind === "FFT") {
      drawLines(this.spectrumSvg, { xs: bands.map((r) => frequencyOf(r.name)), series, unit, xUnit: "Hz" });
      this.spectrumSvg.dataset.bands = String(bands.length);
    } else {
      drawBars(this.spectrumSvg, { labels: bands.map((r) => String(r.name)), series, unit });
    }
    this.spectrumLegend.replaceChildren(perAxis ? legend(series.map((s) => s.name)) : "");
    this.totals.replaceChildren(
      ...totals.map((t) =>
        el("li", {}, el("span", { class: "total-name", text: t.name }), " ", el("span", { class: "result-value", text: Array.isArray(t.value) ? t.value.map(valueText).join(" / ") : valueText(t.value) }), " ", t.unit || ""),
      ),
    );
  }

  // Returns whether the meter answered.
  statusAnswer(answer) {
    // An ended login is the page's, not the meter's: the login form is on its way.
    if (isTokenRefusal(answer)) return true;
    if (failed(answer)) {
      this.notAnswering(errorText(answer));
      return false;
    }
    const list = Array.isArray(answer.Response) ? answer.Response : [];
    const record = list.find((r) => r && String(r.serial) === this.serial);
    if (!record) {
      this.setState("gone", "not connected");
      return false;
    }
    const answered = record.status === "ok" && !(record.battery == null && record.memoryFree == null && record.intPeriod == null);
    if (!answered) {
      this.notAnswering(record.error || "");
      return false;
    }
    this.status = record;
    this.lastHeard = new Date();
    this.silentSince = null;
    const measuring = record.measurementStatus === "start";
    this.setState(measuring ? "measuring" : "stopped", measuring ? "measuring" : "stopped");
    this.renderStatus();
    return true;
  }

  notAnswering(why) {
    if (!this.silentSince) this.silentSince = this.lastHeard || new Date();
    this.setState("stale", "not answering since " + clockText(this.silentSince));
    this.state.title = why || "";
    this.box.classList.add("stale");
  }

  setState(state, text) {
    this.state.dataset.state = state;
    this.state.textContent = text;
    if (state !== "stale") {
      this.box.classList.remove("stale");
      this.state.title = "";
    }
    this.startButton.disabled = state === "measuring";
    this.stopButton.disabled = state === "stopped";
  }

  renderStatus() {
    const s = this.status;
    const rows = [
      ["Measurement", s.measurementStatus === "start" ? "measuring" : "stopped"],
      ["Spectrum type", s.measurementType],
      ["Integration period", typeof s.intPeriod === "number" ? (s.intPeriod === 0 ? "none" : s.intPeriod + " s") : "–"],
      ["Free memory", typeof s.memoryFree === "number" ? s.memoryFree + " %" : "–"],
      ["Memory size", typeof s.memorySize === "number" ? sizeText(s.memorySize * 1048576) : "–"],
      ["Battery", s.battery == null ? "–" : String(s.battery)],
      ["Firmware", s.firmware == null ? "–" : String(s.firmware)],
      ["Cloud link", s.orvanet ? "connected" : "not connected"],
    ];
    this.statusList.replaceChildren(...rows.flatMap(([k, v]) => [el("dt", { text: k }), el("dd", { text: v })]));
  }

  async switchMeasurement(on) {
    const name = on ? "startMeasurement" : "stopMeasurement";
    say(this.message, on ? "Starting the measurement…" : "Stopping the measurement…", "busy");
    const answer = await request(name, { devices: [this.serial] }, { timeoutMs: 30000 });
    // The answer does not tell whether the meter obeyed: the next status does.
    if (failed(answer)) say(this.message, errorText(answer), "error");
    else say(this.message, on ? "Asked to start; the state below comes from the meter." : "Asked to stop; the state below comes from the meter.", "ok");
    this.poller.refreshNow();
  }

  async loadTrend() {
    const names = this.headlineNames();
    this.trend.hidden = false;
    const message = el("p", { class: "message busy", text: "Reading the last hour…" });
    this.trend.replaceChildren(el("h4", { text: "Last hour: " + names.join(", ") }), message);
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
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("class", "chart trend-chart");
    message.remove();
    this.trend.append(
      svg,
      legend(series.map((s) => s.name)),
      el("button", { type: "button", class: "link", text: "Close", onclick: () => (this.trend.hidden = true) }),
    );
    const xs = Array.from({ length }, (_, i) => (i - (length - 1)) / 60);
    const padded = series.map((s) => ({ name: s.name, values: Array.from({ length }, (_, i) => s.values[i - (length - s.values.length)] ?? null) }));
    drawLines(svg, { xs, series: padded, unit: series[0].unit, xUnit: "min", xText: (v) => (Math.abs(v) < 1e-9 ? "now" : valueText(Math.round(v))) });
  }

  toggleSetup() {
    if (!this.setup.hidden) {
      this.setup.hidden = true;
      return;
    }
    const message = el("p", { class: "message setup-message", role: "status" });
    const file = el("input", { type: "file", class: "setup-file", "aria-label": "Setup file to upload" });
    const targets = this.board.serials().filter((s) => s !== this.serial);
    const boxes = targets.map((t) => el("label", { class: "check" }, el("input", { type: "checkbox", value: t, class: "copy-target" }), " " + t));
    this.setup.replaceChildren(
      el("h4", { text: "Setup of the meter" }),
      el("p", { class: "muted", text: "Writing a setup stops a running measurement on the meter." }),
      el("div", { class: "controls" }, el("button", { type: "button", class: "get-setup", text: "Download the active setup", onclick: () => this.downloadSetup(message) })),
      el("div", { class: "controls" }, file, el("button", { type: "button", class: "set-setup", text: "Upload to this meter", onclick: () => this.uploadSetup(file, message) })),
      targets.length
        ? el(
            "div",
            { class: "controls" },
            el("span", { text: "Copy this meter's setup to:" }),
            ...boxes,
            el("button", { type: "button", class: "copy-setup", text: "Copy", onclick: () => this.copySetup(boxes, message) }),
          )
        : el("p", { class: "muted", text: "No other meter to copy the setup to." }),
      message,
    );
    this.setup.hidden = false;
  }

  async downloadSetup(message) {
    say(message, "Reading the setup from the meter…", "busy");
    const answer = await request("getSetup", { device: this.serial }, { timeoutMs: 60000 });
    const text = answer.Response && answer.Response.setupfile;
    if (failed(answer) || typeof text !== "string") {
      say(message, errorText(answer, "The meter gave no setup"), "error");
      return;
    }
    try {
      saveBlob(new Blob([bytesOfBase64(text)], { type: "application/octet-stream" }), "setup-" + this.serial + ".bin");
      say(message, "Setup downloaded.", "ok");
    } catch (e) {
      say(message, "The setup could not be read: " + e.message, "error");
    }
  }

  async uploadSetup(input, message) {
    const file = input.files && input.files[0];
    if (!file) {
      say(message, "Choose a setup file first.", "error");
      return;
    }
    say(message, "Writing the setup to the meter…", "busy");
    const bytes = new Uint8Array(await file.arrayBuffer());
    const answer = await request("setSetup", { device: this.serial, file: base64OfBytes(bytes) }, { timeoutMs: 60000 });
    this.afterSetupWrite(answer, message, "Setup written.");
  }

  async copySetup(boxes, message) {
    const targets = boxes.map((b) => b.querySelector("input")).filter((i) => i.checked).map((i) => i.value);
    if (targets.length === 0) {
      say(message, "Choose the meters to copy to.", "error");
      return;
    }
    say(message, "Copying the setup…", "busy");
    const answer = await request("copySetup", { sourceDevice: this.serial, targetDevices: targets }, { timeoutMs: 60000 });
    this.afterSetupWrite(answer, message, "Setup copied to " + targets.join(", ") + ".");
    for (const serial of targets) this.board.refreshStatus(serial);
  }

  afterSetupWrite(answer, message, done) {
    if (failed(answer)) {
      say(message, errorText(answer), "error");
    } else {
      message.replaceChildren(
        done + " Writing a setup stops the measurement; the state above is the meter's. ",
        el("button", { type: "button", class: "start-after-setup", text: "Start the measurement", onclick: () => this.switchMeasurement(true) }),
      );
      message.classList.remove("error", "busy");
      message.classList.add("ok");
    }
    this.poller.refreshNow();
  }
}

export class MeterBoard {
  constructor(container, empty, ui) {
    this.container = container;
    this.empty = empty;
    this.cards = new Map();
    this.setView(ui);
    this.tab = this.view.tab;
    setInterval(() => this.dropGone(), 5000);
  }

  setView(ui) {
    this.view = viewSettings(ui);
  }

  setTab(tab) {
    this.tab = tab === TABS.live ? TABS.live : TABS.threshold;
    for (const card of this.cards.values()) card.renderHeadline();
  }

  serials() {
    return [...this.cards.keys()];
  }

  // While the page is hidden the meters are not asked for their status.
  pause() {
    this.paused = true;
    for (const card of this.cards.values()) card.poller.pause();
  }

  resume() {
    this.paused = false;
    this.lastFrame = 0;
    for (const card of this.cards.values()) card.poller.resume();
  }

  refreshStatus(serial) {
    const card = this.cards.get(serial);
    if (card) card.poller.refreshNow();
  }

  card(serial) {
    let card = this.cards.get(serial);
    if (!card) {
      card = new MeterCard(serial, this);
      this.cards.set(serial, card);
      const sorted = [...this.cards.values()].sort((a, b) => a.serial.localeCompare(b.serial));
      this.container.replaceChildren(...sorted.map((c) => c.box));
      this.empty.hidden = true;
    }
    return card;
  }

  results(list) {
    this.lastFrame = Date.now();
    for (const record of list) {
      if (!record || record.serial === undefined || record.serial === null) continue;
      if (record.status && record.status !== "ok") continue;
      this.card(String(record.serial)).showResults(record);
    }
  }

  spectra(list) {
    for (const record of list) {
      if (!record || record.serial === undefined || record.status !== "ok") continue;
      const card = this.cards.get(String(record.serial));
      if (card) card.showSpectrum(record);
    }
  }

  // Meters unplugged: they left the live frames a while ago, while frames kept coming.
  dropGone() {
    if (!this.lastFrame) return;
    for (const [serial, card] of this.cards) {
      if (this.lastFrame - card.seen > GONE_AFTER_MS) {
        card.remove();
        this.cards.delete(serial);
      }
    }
    this.empty.hidden = this.cards.size > 0;
  }
}
