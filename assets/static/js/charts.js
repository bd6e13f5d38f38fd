// Small SVG charts of our own: bars for octave bands, lines for FFT spectra and trends. Drawn in
// the element's own pixel width, so text stays readable on a phone.

import { measuredText, valueText } from "./core.js";

const SVG = "http://www.w3.org/2000/svg";
const MARGIN = { left: 46, right: 10, top: 18, bottom: 30 };

function svgEl(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

// An empty chart, for drawBars or drawLines to draw in.
export function chartSvg(attributes) {
  return svgEl("svg", attributes);
}

function niceStep(span, count) {
  const raw = span / Math.max(count, 1);
  if (!(raw > 0) || !Number.isFinite(raw)) return 1;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const fraction = raw / power;
  const nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
  return nice * power;
}

// The value range of the y axis: from 0 (or below, for negative values) to a round top.
function yRange(values) {
  let lo = 0;
  let hi = 0;
  for (const v of values) {
    if (typeof v !== "number" || !Number.isFinite(v)) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (hi === lo) hi = lo + 1;
  const step = niceStep(hi - lo, 4);
  return { lo: Math.floor(lo / step) * step, hi: Math.ceil(hi / step) * step, step };
}

function frame(svg, height) {
  const width = Math.max(Math.round(svg.getBoundingClientRect().width) || 0, 240);
  svg.setAttribute("viewBox", "0 0 " + width + " " + height);
  svg.setAttribute("height", String(height));
  svg.replaceChildren();
  return {
    width,
    height,
    plotW: width - MARGIN.left - MARGIN.right,
    plotH: height - MARGIN.top - MARGIN.bottom,
  };
}

function yAxis(svg, box, range, unit) {
  const { lo, hi, step } = range;
  const y = (v) => MARGIN.top + box.plotH * (1 - (v - lo) / (hi - lo));
  for (let v = lo; v <= hi + step / 2; v += step) {
    const at = y(v);
    svg.append(svgEl("line", { class: "grid", x1: MARGIN.left, x2: box.width - MARGIN.right, y1: at, y2: at }));
    svg.append(svgEl("text", { class: "tick", x: MARGIN.left - 4, y: at + 3, "text-anchor": "end" }, valueText(Number(v.toPrecision(6)))));
  }
  if (unit) svg.append(svgEl("text", { class: "unit", x: 2, y: 10 }, unit));
  return y;
}

// Bars, one group per band; `series` are the axes (one for sound levels, three for vibration).
export function drawBars(svg, { labels, series, unit }) {
  const box = frame(svg, 220);
  const all = series.flatMap((s) => s.values);
  const range = yRange(all);
  const y = yAxis(svg, box, range, unit);
  const n = labels.length;
  svg.dataset.bands = String(n);
  if (n === 0) return;
  const slot = box.plotW / n;
  const barW = Math.max((slot * 0.8) / series.length, 0.5);
  const base = y(Math.max(range.lo, 0));
  series.forEach((s, k) => {
    s.values.forEach((v, i) => {
      if (typeof v !== "number" || !Number.isFinite(v)) return;
      const top = y(v);
      const rect = svgEl("rect", {
        class: "band s" + k,
        x: (MARGIN.left + i * slot + slot * 0.1 + k * barW).toFixed(1),
        y: Math.min(top, base).toFixed(1),
        width: barW.toFixed(1),
        height: Math.max(Math.abs(base - top), 0.5).toFixed(1),
      });
      rect.append(svgEl("title", {}, labels[i] + " Hz" + (s.name ? " " + s.name : "") + ": " + measuredText(v, unit) + " " + (unit || "")));
      svg.append(rect);
    });
  });
  const every = Math.max(1, Math.ceil((n * 38) / box.plotW));
  labels.forEach((label, i) => {
    if (i % every !== 0) return;
    svg.append(
      svgEl("text", { class: "tick", x: (MARGIN.left + (i + 0.5) * slot).toFixed(1), y: box.height - MARGIN.bottom + 13, "text-anchor": "middle" }, label),
    );
  });
  svg.append(svgEl("text", { class: "unit", x: box.width - MARGIN.right, y: box.height - 3, "text-anchor": "end" }, "Hz"));
}

// Ticks of a time axis in seconds before now (x <= 0): steps a reader counts in, labels in
// seconds for short spans and in minutes for long ones, each label the time at its place.
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1200, 1800, 3600];
export function timeTicks(x0, x1, maxCount) {
  const span = Math.max(x1 - x0, 1);
  const step = TIME_STEPS.find((s) => span / s <= Math.max(maxCount, 1)) || TIME_STEPS[TIME_STEPS.length - 1];
  const inMinutes = step >= 60;
  const ticks = [];
  // Nothing lies after now.
  for (let v = Math.ceil(x0 / step) * step; v <= Math.min(x1, 0) + 1e-9; v += step) {
    const at = Math.round(v);
    ticks.push({ at, text: at === 0 ? "now" : String(inMinutes ? at / 60 : at) });
  }
  return { ticks, unit: inMinutes ? "min" : "s" };
}

// Lines over a numeric x axis; a null value breaks the line. `xText` labels the x ticks;
// `xTicks(x0, x1, count)` gives the ticks and the axis unit itself (a time axis).
export function drawLines(svg, { xs, series, unit, xText, xUnit, xTicks }) {
  const box = frame(svg, 200);
  const range = yRange(series.flatMap((s) => s.values));
  const y = yAxis(svg, box, range, unit);
  const finite = xs.filter((v) => Number.isFinite(v));
  if (finite.length === 0) return;
  const x0 = Math.min(...finite);
  const x1 = Math.max(...finite) === x0 ? x0 + 1 : Math.max(...finite);
  const x = (v) => MARGIN.left + (box.plotW * (v - x0)) / (x1 - x0);
  series.forEach((s, k) => {
    let points = [];
    const flush = () => {
      if (points.length > 0) svg.append(svgEl("polyline", { class: "line s" + k, points: points.join(" ") }));
      points = [];
    };
    s.values.forEach((v, i) => {
      if (typeof v !== "number" || !Number.isFinite(v) || !Number.isFinite(xs[i])) {
        flush();
        return;
      }
      points.push(x(xs[i]).toFixed(1) + "," + y(v).toFixed(1));
    });
    flush();
  });
  const count = Math.max(2, Math.floor(box.plotW / 80));
  let ticks;
  let axisUnit = xUnit;
  if (xTicks) {
    const made = xTicks(x0, x1, count);
    ticks = made.ticks;
    axisUnit = made.unit;
  } else {
    const step = niceStep(x1 - x0, count);
    ticks = [];
    for (let v = Math.ceil(x0 / step) * step; v <= x1 + step / 1000; v += step) ticks.push({ at: v, text: xText ? xText(v) : valueText(v) });
  }
  for (const tick of ticks) {
    svg.append(
      svgEl("text", { class: "tick x-tick", x: x(tick.at).toFixed(1), y: box.height - MARGIN.bottom + 13, "text-anchor": "middle", "data-at": tick.at }, tick.text),
    );
  }
  if (axisUnit) svg.append(svgEl("text", { class: "unit x-unit", x: box.width - MARGIN.right, y: box.height - 3, "text-anchor": "end" }, axisUnit));
}

export function legend(names) {
  const list = document.createElement("ul");
  list.className = "legend";
  names.forEach((name, k) => {
    const item = document.createElement("li");
    item.className = "s" + k;
    item.textContent = name;
    list.append(item);
  });
  return list;
}
