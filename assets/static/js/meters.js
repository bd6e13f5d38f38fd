// The main page's meter cards: headline values as the "ui" settings choose them from what each
// meter reports, the status in words, start and stop and the spectrum; the card holds the panels
// of its one-hour trend (trend_panel.js) and its setup transfers (setup_panel.js).
// Status is asked per meter with one request in flight each, so a silent meter only makes its
// own card stale.

import { aboutMeter, clockText, el, errorText, failed, isTokenRefusal, measuredText, request, say, sizeText } from "./core.js";
import { chartSvg, drawBars, drawLines, legend } from "./charts.js";
import { SetupPanel } from "./setup_panel.js";
import { isQuiet, silenceOf, silenceWords } from "./silence.js";
import { TrendPanel } from "./trend_panel.js";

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

// The results the tab's settings name for the headline.
function wantedResults(board) {
  return board.tab === TABS.live ? board.view.resultTypes : [board.view.thresholdResult];
}

// The reported results the settings name, in the settings' order: a name may also be a per-axis
// quantity ("aw").
function namedResults(reported, groups, wanted) {
  const items = [];
  for (const name of wanted) {
    const direct = reported.find((r) => r.name === name);
    const group = groups.find((g) => g.name === name);
    for (const r of direct ? [direct] : group ? group.items : []) if (!items.includes(r)) items.push(r);
  }
  return items;
}

// One headline value; with `view`, a sound level coloured by its thresholds.
function levelBox(result, view) {
  const v = result.value;
  let level = "";
  if (view && result.unit === "dB" && typeof v === "number") level = v >= view.red ? "red" : v >= view.orange ? "orange" : "green";
  return el(
    "div",
    { class: "level" + (level ? " level-" + level : ""), dataset: { result: result.name } },
    el("span", { class: "level-name", text: result.name }),
    el("span", { class: "result-value", text: measuredText(v, result.unit) }),
    el("span", { class: "result-unit", text: result.unit || "" }),
  );
}

// The headline choices in the select, rebuilt only when they change so an open list stays open.
function offerChoices(select, names, picked) {
  if (select.dataset.names !== names.join("\n")) {
    select.replaceChildren(...names.map((n) => el("option", { value: n, text: n })));
    select.dataset.names = names.join("\n");
  }
  if (select.value !== picked) select.value = picked;
}

// A spectrum's bands as one series, or one per axis when each band holds a level per axis.
function spectrumSeries(bands) {
  const perAxis = bands.some((r) => Array.isArray(r.value));
  const axisCount = perAxis ? Math.max(...bands.map((r) => (Array.isArray(r.value) ? r.value.length : 1))) : 1;
  const series = [];
  for (let k = 0; k < axisCount; k++) {
    series.push({
      name: perAxis ? AXES[k] || String(k + 1) : "",
      values: bands.map((r) => (Array.isArray(r.value) ? r.value[k] : r.value)),
    });
  }
  return { series, perAxis };
}

// The spectrum's caption: what was shown last (none: "") and whether the meter is silent.
function spectrumCaption(shown, silence) {
  if (!shown) return silence ? "Spectrum: none, the meter does not answer" : "Spectrum: none yet";
  const last = silence && silence.lastAnswer;
  return shown + (last ? " (the last one, from " + clockText(last) + ")" : silence ? " (the last one)" : "");
}

function valueRow(r) {
  return el("tr", {}, el("th", { text: r.name }), el("td", { class: "result-value", text: measuredText(r.value, r.unit) }), el("td", { class: "result-unit", text: r.unit || "" }));
}

function totalItem(t) {
  return el("li", {}, el("span", { class: "total-name", text: t.name }), " ", el("span", { class: "result-value", text: measuredText(t.value, t.unit) }), " ", t.unit || "");
}

// A meter's status answer as the card's facts, in words and units.
function statusFacts(s) {
  return [
    ["Measurement", s.measurementStatus === "start" ? "measuring" : "stopped"],
    ["Spectrum type", s.measurementType],
    ["Integration period", typeof s.intPeriod === "number" ? (s.intPeriod === 0 ? "none" : s.intPeriod + " s") : "–"],
    ["Free memory", typeof s.memoryFree === "number" ? s.memoryFree + " %" : "–"],
    ["Memory size", typeof s.memorySize === "number" ? sizeText(s.memorySize * 1048576) : "–"],
    ["Battery", typeof s.battery === "number" ? measuredText(s.battery, "%") + " %" : s.battery == null ? "–" : String(s.battery)],
    ["Firmware", s.firmware == null ? "–" : String(s.firmware)],
    ["Cloud link", s.orvanet ? "connected" : "not connected"],
  ];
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
    this.spectrumSvg = chartSvg({ class: "chart spectrum-chart", role: "img", style: "display: none" });
    this.spectrumLegend = el("div", { class: "legend-box" });
    this.totals = el("ul", { class: "totals" });
    this.spectrum = el("details", { class: "spectrum", open: true }, el("summary", {}, this.spectrumCaption), this.spectrumSvg, this.spectrumLegend, this.totals);
    this.trend = new TrendPanel(s);
    this.setup = new SetupPanel(s, this.board, { silent: () => !!this.silence, startMeasurement: () => this.switchMeasurement(true) });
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
        el("button", { type: "button", class: "trend-button", text: "Trend (1 h)", onclick: () => this.trend.show(this.headlineNames()) }),
        el("button", { type: "button", class: "setup-button", text: "Setup", onclick: () => this.setup.toggle() }),
      ),
      this.message,
      this.spectrum,
      this.trend.box,
      this.setup.box,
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

  // The results the headline shows: those of the tab's settings that the meter reports, else the
  // one chosen on the card.
  headlineItems() {
    const reported = this.reported();
    const vibration = this.isVibration();
    const items = namedResults(reported, vibration ? axisGroups(reported) : [], wantedResults(this.board));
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
    return names.length > 0 ? names : wantedResults(this.board);
  }

  pickHeadline(name) {
    storePick(this.modelName(), name);
    this.board.rerender(this.modelName());
  }

  showResults(record) {
    this.seen = Date.now();
    if (typeof record.type === "string") this.model.textContent = record.type;
    const list = Array.isArray(record.results) ? record.results : [];
    // A meter whose first values are live answers: only one without them may have fallen silent.
    if (!this.lookedBack) {
      this.lookedBack = true;
      if (list.length === 0) this.lookBack();
    }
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
    const threshold = this.board.tab === TABS.threshold && !this.isVibration();
    const { items, choices, picked } = this.headlineItems();
    const levels = items.map((result) => levelBox(result, threshold ? this.board.view : null));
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
    if (choices) offerChoices(this.pickSelect, choices.map((c) => c.name), picked);
  }

  renderAll() {
    if (!this.allBox.open || !this.results) return;
    this.allValues.replaceChildren(...this.reported().map(valueRow));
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
    const { series, perAxis } = spectrumSeries(bands);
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
    this.totals.replaceChildren(...totals.map(totalItem));
  }

  renderSpectrumCaption() {
    this.spectrumCaption.textContent = spectrumCaption(this.spectrumShown ? this.spectrumKind : "", this.silence);
    // No empty chart under "none": the caption says it all.
    this.spectrumSvg.style.display = this.spectrumShown ? "" : "none";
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

  // At a card's first live frame without values the gateway's history tells whether the meter has
  // stopped answering: a page opened after it fell silent says so, with its last values and their
  // time, from its first paint rather than once a status request has failed.
  async lookBack() {
    this.lookingBack = true;
    let found;
    try {
      found = await silenceOf(this.serial);
    } catch (e) {
      found = { error: String(e) };
    } finally {
      this.lookingBack = false;
    }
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
    const { badge, note } = silenceWords(s, this.hadValues);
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
    const rows = statusFacts(this.status);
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
