// The main page's meter cards: headline values as the "ui" settings choose them from what each
// meter reports, the status in words, start and stop, the spectrum, a one-hour trend on demand
// and the setup transfers.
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
  measuredText,
  sizeText,
} from "./core.js";
import { drawBars, drawLines, legend, timeTicks } from "./charts.js";
import { isQuiet, silenceOf } from "./silence.js";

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

// Results named per axis ("aw X", "aw Y", "aw Z") as one quantity each, in the order reported.
function axisGroups(results) {
  const groups = new Map();
  for (const r of results) {
    const m = /^(.+) ([XYZ])$/.exec(String(r.name));
    if (!m) continue;
    if (!groups.has(m[1])) groups.set(m[1], { name: m[1], items: [] });
    groups.get(m[1]).items.push(r);
  }
  const list = [...groups.values()].filter((g) => g.items.length > 1);
  for (const g of list) g.items.sort((a, b) => AXES.indexOf(a.name.slice(-1)) - AXES.indexOf(b.name.slice(-1)));
  return list;
}

// Shows something at the unit's precision: a quantity that rounds to zero everywhere is no headline.
function showsValue(items) {
  return items.some((r) => typeof r.value === "number" && Number(measuredText(r.value, r.unit)) !== 0);
}

// The meter's own result names as headline choices: its per-axis quantities for a vibration
// measurement, else each result.
function headlineChoices(results, vibration) {
  const groups = vibration ? axisGroups(results) : [];
  if (groups.length > 0) return groups;
  return results.map((r) => ({ name: String(r.name), items: [r] }));
}

// The choice shown when the settings name nothing the meter reports: the first in the meter's
// list that is in its measurement's unit (not a frequency, nor a vibration meter's ratio in dB)
// and shows a value.
function defaultChoice(choices, vibration) {
  const inUnit = (r) => r.unit !== "Hz" && !(vibration && r.unit === "dB");
  return choices.find((c) => c.items.every(inUnit) && showsValue(c.items)) || choices[0];
}

// The headline chosen on a card, per model, kept by the browser (and by the page without storage).
const picks = new Map();

function storedPick(model) {
  if (picks.has(model)) return picks.get(model);
  try {
    return localStorage.getItem("orvalink.headline." + model) || "";
  } catch (e) {
    return "";
  }
}

function storePick(model, name) {
  picks.set(model, name);
  try {
    localStorage.setItem("orvalink.headline." + model, name);
  } catch (e) {
    // no storage: the choice lasts as long as the page
  }
}

// A failure about one meter says which meter; the gateway's words stay as they are.
function aboutMeter(serial, text) {
  return String(text).includes(serial) ? String(text) : serial + ": " + text;
}

class MeterCard {
  constructor(serial, board) {
    this.serial = serial;
    this.board = board;
    this.results = null;
    this.hadValues = false;
    this.status = null;
    this.lastHeard = null;
    this.silence = null;
    this.spectrumKind = "";
    this.spectrumShown = false;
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
    this.levels = el("div", { class: "levels" });
    this.pickSelect = el("select", { class: "headline-pick", "aria-label": "Value shown large", onchange: () => this.pickHeadline(this.pickSelect.value) });
    this.pick = el("label", { class: "headline-choice", hidden: true }, "Shown: ", this.pickSelect);
    this.headline = el("div", { class: "headline" }, this.levels, this.pick);
    this.silenceNote = el("p", { class: "message silence-note", role: "status", hidden: true });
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
      this.silenceNote,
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

  reported() {
    return ((this.results && Array.isArray(this.results.results) && this.results.results) || []).filter((r) => r && typeof r.name === "string");
  }

  modelName() {
    return (this.results && typeof this.results.type === "string" && this.results.type) || this.serial;
  }

  // The results the headline shows: those of the tab's settings that the meter reports (a
  // setting may also name a per-axis quantity, "aw"), else the one chosen on the card.
  headlineItems() {
    const reported = this.reported();
    const vibration = this.isVibration();
    const view = this.board.view;
    const wanted = this.board.tab === TABS.live ? view.resultTypes : [view.thresholdResult];
    const groups = vibration ? axisGroups(reported) : [];
    const items = [];
    for (const name of wanted) {
      const direct = reported.find((r) => r.name === name);
      const group = groups.find((g) => g.name === name);
      for (const r of direct ? [direct] : group ? group.items : []) if (!items.includes(r)) items.push(r);
    }
    if (items.length > 0 || reported.length === 0) return { items, choices: null };
    const choices = headlineChoices(reported, vibration);
    // A default, once made, stays while the meter reports it: values near zero must not make
    // the headline jump from one quantity to another.
    const named = (name) => choices.find((c) => c.name === name);
    let picked = named(storedPick(this.modelName())) || named(this.defaultPick);
    if (!picked) {
      picked = defaultChoice(choices, vibration);
      this.defaultPick = picked.name;
    }
    return { items: picked.items, choices, picked: picked.name };
  }

  headlineNames() {
    const names = this.headlineItems().items.map((r) => r.name);
    if (names.length > 0) return names;
    const view = this.board.view;
    return this.board.tab === TABS.live ? view.resultTypes : [view.thresholdResult];
  }

  pickHeadline(name) {
    storePick(this.modelName(), name);
    this.board.rerender(this.modelName());
  }

  showResults(record) {
    this.seen = Date.now();
    if (typeof record.type === "string") this.model.textContent = record.type;
    const list = Array.isArray(record.results) ? record.results : [];
    if (!this.lookedBack) this.lookBack(list);
    if (list.length === 0 && this.hadValues) {
      // A poll that got no answer: the values before it stay, greyed once the status confirms.
      if (!this.silence) this.poller.refreshNow();
      return;
    }
    if (list.length > 0) {
      if (this.silence && JSON.stringify(list) !== JSON.stringify(this.results && this.results.results)) this.poller.refreshNow();
      this.hadValues = true;
    }
    this.results = record;
    this.renderHeadline();
    if (this.allBox.open) this.renderAll();
  }

  renderHeadline() {
    const view = this.board.view;
    const threshold = this.board.tab === TABS.threshold && !this.isVibration();
    const { items, choices, picked } = this.headlineItems();
    const levels = items.map((result) => {
      const v = result.value;
      let level = "";
      if (threshold && result.unit === "dB" && typeof v === "number") level = v >= view.red ? "red" : v >= view.orange ? "orange" : "green";
      return el(
        "div",
        { class: "level" + (level ? " level-" + level : ""), dataset: { result: result.name } },
        el("span", { class: "level-name", text: result.name }),
        el("span", { class: "result-value", text: measuredText(v, result.unit) }),
        el("span", { class: "result-unit", text: result.unit || "" }),
      );
    });
    if (levels.length === 0) {
      const text = this.silence
        ? "No values: the meter does not answer."
        : this.lookingBack
          ? "Reading the meter's last values…"
          : "The meter has reported no values yet.";
      levels.push(el("p", { class: "muted no-values", text }));
    }
    this.levels.replaceChildren(...levels);
    this.levels.classList.toggle("many", levels.length > 2);
    this.pick.hidden = !choices;
    if (choices) {
      const names = choices.map((c) => c.name);
      if (this.pickSelect.dataset.names !== names.join("\n")) {
        this.pickSelect.replaceChildren(...names.map((n) => el("option", { value: n, text: n })));
        this.pickSelect.dataset.names = names.join("\n");
      }
      if (this.pickSelect.value !== picked) this.pickSelect.value = picked;
    }
  }

  renderAll() {
    if (!this.allBox.open || !this.results) return;
    const rows = this.reported().map((r) =>
      el("tr", {}, el("th", { text: r.name }), el("td", { class: "result-value", text: measuredText(r.value, r.unit) }), el("td", { class: "result-unit", text: r.unit || "" })),
    );
    this.allValues.replaceChildren(...rows);
  }

  showSpectrum(record) {
    const results = Array.isArray(record.results) ? record.results : [];
    const bands = results.filter((r) => r && !isTotal(r.name));
    const totals = results.filter((r) => r && isTotal(r.name));
    if (bands.length === 0) {
      // A poll without an answer brings no spectrum and no type: the last chart stays.
      if (!this.spectrumShown) this.renderSpectrumCaption();
      return;
    }
    this.spectrumShown = true;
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
    this.spectrumKind = "Spectrum" + (kind ? ", " + kind : "") + (record.resultLabel && record.resultLabel !== kind ? ", " + record.resultLabel : "");
    this.renderSpectrumCaption();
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
        el("li", {}, el("span", { class: "total-name", text: t.name }), " ", el("span", { class: "result-value", text: measuredText(t.value, t.unit) }), " ", t.unit || ""),
      ),
    );
  }

  renderSpectrumCaption() {
    const last = this.silence && this.silence.lastAnswer;
    if (!this.spectrumShown) {
      this.spectrumCaption.textContent = this.silence ? "Spectrum: none, the meter does not answer" : "Spectrum: none yet";
    } else {
      this.spectrumCaption.textContent = this.spectrumKind + (last ? " (the last one, from " + clockText(last) + ")" : this.silence ? " (the last one)" : "");
    }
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
    const wasSilent = !!this.silence;
    this.silence = null;
    const measuring = record.measurementStatus === "start";
    this.setState(measuring ? "measuring" : "stopped", measuring ? "measuring" : "stopped");
    if (wasSilent) this.showSilence();
    this.renderStatus();
    return true;
  }

  notAnswering(why) {
    if (!this.silence) {
      this.silence = { pending: true };
      this.readSilence(this.silence);
    }
    this.box.classList.add("stale");
    this.showSilence();
    this.state.title = why || "";
  }

  // When the meter fell silent comes from the gateway's history, once per silence.
  async readSilence(silence) {
    const names = this.hadValues ? this.headlineNames() : [];
    const found = await silenceOf(this.serial, names[0]);
    if (this.silence !== silence) return;
    Object.assign(silence, found, { pending: false });
    this.showLastValues(found);
    this.showSilence();
  }

  // At a card's first live values the gateway's history tells whether the meter has stopped
  // answering: a page opened after it fell silent says so, with its last values and their time,
  // from its first paint rather than once a status request has failed. One result's history is
  // enough when the live values name one.
  async lookBack(results) {
    this.lookedBack = true;
    this.lookingBack = true;
    const named = results.find((r) => r && typeof r.name === "string");
    const found = await silenceOf(this.serial, named && named.name);
    this.lookingBack = false;
    if (this.lastHeard || this.silence || !isQuiet(found)) return this.renderHeadline();
    this.silence = Object.assign(found, { pending: false });
    this.showLastValues(found);
    this.box.classList.add("stale");
    this.showSilence();
  }

  // The last values the gateway holds of a silent meter stand, greyed, where its live ones were.
  showLastValues(found) {
    if (this.hadValues || !Array.isArray(found.lastValues) || found.lastValues.length === 0) return;
    this.results = Object.assign({}, this.results, { results: found.lastValues });
    this.hadValues = true;
    if (this.allBox.open) this.renderAll();
  }

  showSilence() {
    const s = this.silence;
    this.silenceNote.hidden = !s;
    this.renderSpectrumCaption();
    this.renderHeadline();
    if (!s) return;
    let badge = "not answering";
    let note = "The meter does not answer.";
    if (s.since) {
      badge = "not answering since " + clockText(s.since);
      note = this.hadValues
        ? "The meter does not answer. Its last values, greyed below, are from " + clockText(s.lastAnswer) + "."
        : "The meter does not answer; it last gave values at " + clockText(s.lastAnswer) + ".";
    } else if (s.before) {
      badge = "not answering since before " + clockText(s.before);
      note = "The meter does not answer: the gateway's last hour holds no value from it.";
    } else if (s.unknown) {
      note = "The meter does not answer; the gateway holds no values from it.";
    } else if (s.error) {
      note = "The meter does not answer (when it stopped could not be read: " + s.error + ").";
    }
    this.setState("stale", badge);
    say(this.silenceNote, note, "error");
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
      ["Battery", typeof s.battery === "number" ? measuredText(s.battery, "%") + " %" : s.battery == null ? "–" : String(s.battery)],
      ["Firmware", s.firmware == null ? "–" : String(s.firmware)],
      ["Cloud link", s.orvanet ? "connected" : "not connected"],
    ];
    this.statusList.replaceChildren(...rows.flatMap(([k, v]) => [el("dt", { text: k }), el("dd", { dataset: { fact: k }, text: v })]));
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
    // Seconds before now, one history entry a second.
    const xs = Array.from({ length }, (_, i) => i - (length - 1));
    const padded = series.map((s) => ({ name: s.name, values: Array.from({ length }, (_, i) => s.values[i - (length - s.values.length)] ?? null) }));
    drawLines(svg, { xs, series: padded, unit: series[0].unit, xTicks: timeTicks });
  }

  toggleSetup() {
    if (!this.setup.hidden) {
      this.setup.hidden = true;
      return;
    }
    const message = el("p", { class: "message setup-message", role: "status" });
    const file = el("input", { type: "file", class: "setup-file", "aria-label": "Setup file to upload" });
    const targets = el("div", { class: "copy-box" });
    this.setup.replaceChildren(
      el("h4", { text: "Setup of the meter" }),
      el("p", { class: "muted", text: "Writing a setup stops a running measurement on the meter." }),
      el("div", { class: "controls" }, el("button", { type: "button", class: "get-setup", text: "Download the active setup", onclick: () => this.downloadSetup(message) })),
      el("div", { class: "controls" }, file, el("button", { type: "button", class: "set-setup", text: "Upload to this meter", onclick: () => this.uploadSetup(file, message) })),
      targets,
      message,
    );
    this.setup.hidden = false;
    this.offerTargets(targets, message);
  }

  // The other meters that take a setup of this meter's model, by the gateway's model table in the
  // page data: no meter is asked, so a silent one keeps no panel waiting.
  offerTargets(box, message) {
    // The weather station holds no setup.
    const others = this.board.serials().filter((s) => s !== this.serial && this.board.modeOf(s) !== "meteo");
    if (others.length === 0) {
      box.replaceChildren(el("p", { class: "muted", text: "No other meter to copy the setup to." }));
      return;
    }
    const code = this.board.typeCodeOf(this.serial);
    const known = others.filter((s) => code && this.board.typeCodeOf(s));
    const fits = known.filter((s) => this.board.takesSetup(s, code));
    const unknown = others.filter((s) => !known.includes(s));
    const parts = [];
    if (fits.length) {
      const boxes = fits.map((t) => el("label", { class: "check" }, el("input", { type: "checkbox", value: t, class: "copy-target" }), " " + t + " (" + this.board.modelOf(t) + ")"));
      parts.push(
        el(
          "div",
          { class: "controls" },
          el("span", { text: "Copy this meter's setup to:" }),
          ...boxes,
          el("button", { type: "button", class: "copy-setup", text: "Copy", onclick: () => this.copySetup(boxes, message) }),
        ),
      );
    } else if (known.length) {
      parts.push(el("p", { class: "muted no-targets", text: "No other meter takes this setup: a setup fits meters of its own model." }));
    }
    if (unknown.length) parts.push(el("p", { class: "muted unknown-targets", text: "Not offered, their model is not known to this page yet (reload it): " + unknown.join(", ") + "." }));
    box.replaceChildren(...parts);
  }

  // The name the diagnostic bundle gives the same setup.
  setupFileName() {
    const code = this.board.typeCodeOf(this.serial);
    return (code ? code + "_" : "") + this.serial + "_setup.kxt";
  }

  // The meter's active setup; a read in flight is shared, never asked twice at once.
  readSetup() {
    if (!this.setupRead) {
      this.setupRead = request("getSetup", { device: this.serial }, { timeoutMs: 60000 }).finally(() => (this.setupRead = null));
    }
    return this.setupRead;
  }

  async downloadSetup(message) {
    say(message, "Reading the setup from the meter…", "busy");
    const answer = await this.readSetup();
    const text = answer.Response && answer.Response.setupfile;
    if (failed(answer) || typeof text !== "string") {
      // The gateway's words for a read that failed say nothing of a meter that does not answer.
      const silent = failed(answer) && !isTokenRefusal(answer) && this.silence;
      say(message, aboutMeter(this.serial, silent ? "The meter does not answer, so its setup cannot be read." : errorText(answer, "The meter gave no setup")), "error");
      message.title = silent ? errorText(answer) : "";
      return;
    }
    try {
      const bytes = bytesOfBase64(text);
      saveBlob(new Blob([bytes], { type: "application/octet-stream" }), this.setupFileName());
      say(message, "Setup downloaded.", "ok");
    } catch (e) {
      say(message, aboutMeter(this.serial, "The setup could not be read: " + e.message), "error");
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
    if (failed(answer)) say(message, aboutMeter(this.serial, errorText(answer)), "error");
    else this.setupWritten(message, "Setup written.", [this.serial]);
    this.poller.refreshNow();
  }

  // One copy per target, so each failure is told with its meter.
  async copySetup(boxes, message) {
    const targets = boxes.map((b) => b.querySelector("input")).filter((i) => i.checked).map((i) => i.value);
    if (targets.length === 0) {
      say(message, "Choose the meters to copy to.", "error");
      return;
    }
    const copied = [];
    const failures = [];
    for (const serial of targets) {
      say(message, "Copying the setup to " + serial + "…", "busy");
      const answer = await request("copySetup", { sourceDevice: this.serial, targetDevices: [serial] }, { timeoutMs: 60000 });
      if (failed(answer)) failures.push(aboutMeter(serial, errorText(answer)));
      else copied.push(serial);
      this.board.refreshStatus(serial);
    }
    if (failures.length === 0) return this.setupWritten(message, "Setup copied to " + copied.join(", ") + ".", copied);
    message.replaceChildren(
      ...(copied.length ? [el("span", { text: "Setup copied to " + copied.join(", ") + "." }), el("br")] : []),
      ...failures.flatMap((f, i) => (i ? [el("br"), f] : [f])),
    );
    message.classList.remove("ok", "busy");
    message.classList.add("error");
  }

  // Offers to start the measurement that writing the setup stopped, on the meters written.
  setupWritten(message, done, written) {
    const own = written.length === 1 && written[0] === this.serial;
    const which = written.join(", ");
    message.replaceChildren(
      done + (own ? " Writing a setup stops the measurement; the state above is the meter's. " : " Writing a setup stopped the measurement on " + which + ". "),
      el("button", {
        type: "button",
        class: "start-after-setup",
        text: own ? "Start the measurement" : "Start the measurement on " + which,
        onclick: () => (own ? this.switchMeasurement(true) : this.board.startMeasurement(written, message)),
      }),
    );
    message.classList.remove("error", "busy");
    message.classList.add("ok");
  }
}

export class MeterBoard {
  // `models`: the page data's facts of the meter models (see meterModelFacts on the gateway).
  constructor(container, empty, ui, models) {
    this.container = container;
    this.empty = empty;
    this.models = models && typeof models === "object" ? models : {};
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

  // After a headline choice: every card of that model shows it.
  rerender(model) {
    for (const card of this.cards.values()) if (card.modelName() === model) card.renderHeadline();
  }

  modeOf(serial) {
    const card = this.cards.get(serial);
    return card && card.results ? card.results.measurementMode : "";
  }

  modelOf(serial) {
    const card = this.cards.get(serial);
    return card ? card.modelName() : serial;
  }

  // A meter's type code: the gateway's registry when the page was made, else the type code behind
  // the display name its live values carry; "" when neither knows it.
  typeCodeOf(serial) {
    const known = (this.models.bySerial || {})[serial];
    if (typeof known === "string") return known;
    const card = this.cards.get(serial);
    const name = card && card.results && typeof card.results.type === "string" ? card.results.type : "";
    const byName = this.models.byName || {};
    return name && Object.hasOwn(byName, name) ? String(byName[name]) : "";
  }

  // Whether the meter takes a setup made for the type code `code`, as the gateway's model table says.
  takesSetup(serial, code) {
    const taken = (this.models.setups || {})[this.typeCodeOf(serial)];
    return Array.isArray(taken) && taken.includes(code);
  }

  // Starts the measurement on `serials`, in `message`; their cards then show what the meters report.
  async startMeasurement(serials, message) {
    const which = serials.join(", ");
    say(message, "Starting the measurement on " + which + "…", "busy");
    const answer = await request("startMeasurement", { devices: serials }, { timeoutMs: 30000 });
    if (failed(answer)) say(message, aboutMeter(which, errorText(answer)), "error");
    else say(message, "Asked " + which + " to start; " + (serials.length > 1 ? "their cards show the state the meters report." : "its card shows the state the meter reports."), "ok");
    for (const serial of serials) this.refreshStatus(serial);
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
