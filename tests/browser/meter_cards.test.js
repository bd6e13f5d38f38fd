// The meter cards of every model of the simulated model table in headless Chromium: the headline
// comes from what each meter reports, every value keeps its unit's decimals, and a trend's time
// axis reads true at every span.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { DESKTOP, PHONE, Service, launchBrowser, logIn, screenshot, sourceDir, waitFor } from "./support.js";

// The type codes of the simulated model table's rows, in its order; its last row, of no code,
// stands for any other meter.
function simulatedModels() {
  const table = fs.readFileSync(path.join(sourceDir, "tests/sim/sim_model_table.cpp"), "utf8");
  const types = [...table.matchAll(/^\s*t\.push_back\(\{"(\w*)",/gm)].map((m) => m[1]).filter(Boolean);
  assert.ok(types.length > 0, "no model rows found in tests/sim/sim_model_table.cpp");
  return types;
}

const MODELS = simulatedModels();
const METERS = MODELS.map((type, i) => ({ type, subtype: "1", serial: String(51000 + i), measuring: true }));
const serialOf = (type) => METERS.find((m) => m.type === type).serial;

// The decimals a value of each unit is shown with.
const DECIMALS = { dB: 1, Hz: 1, "m/s²": 3, "mm/s": 2 };
const shownAs = (unit) => new RegExp("^-?\\d+\\." + "\\d".repeat(DECIMALS[unit]) + "$");

let service;
let browser;
let page;
let token;

const card = (serial) => `.meter[data-serial="${serial}"]`;

async function levelsOf(serial) {
  return page.$$eval(card(serial) + " .headline .level", (levels) =>
    levels.map((l) => ({
      name: l.querySelector(".level-name").textContent,
      value: l.querySelector(".result-value").textContent,
      unit: l.querySelector(".result-unit").textContent,
    })),
  );
}

before(async () => {
  service = await new Service(METERS).start();
  await service.ready();
  token = await service.login();
  // Each meter found costs the link's drain of a few seconds, one after the other.
  await waitFor(async () => {
    const answer = await service.apiJson("getResults", undefined, token);
    const reporting = (answer.Response || []).filter((m) => (m.results || []).length > 0).map((m) => String(m.serial));
    return METERS.every((m) => reporting.includes(m.serial));
  }, 90000, "every model's values");
  browser = await launchBrowser();
  page = await (await browser.newContext({ viewport: DESKTOP })).newPage();
  await logIn(page, service.base);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

for (const type of MODELS) {
  test(`a ${type}'s headline shows values it reports, each in its unit's decimals; its battery has a unit`, async () => {
    const serial = serialOf(type);
    const reported = (await service.apiJson("getResults", { devices: [serial] }, token)).Response[0];
    const units = new Map(reported.results.map((r) => [r.name, r.unit]));
    const levels = await waitFor(async () => {
      const found = await levelsOf(serial);
      return found.length > 0 && found.every((l) => l.value !== "–") ? found : null;
    }, 20000, type + "'s headline values").catch(async (e) => {
      throw new Error(e.message + ": " + JSON.stringify(await levelsOf(serial)));
    });
    for (const level of levels) {
      assert.ok(units.has(level.name), type + " reports no " + level.name + " (" + [...units.keys()].join(", ") + ")");
      assert.equal(level.unit, units.get(level.name), level.name);
      assert.match(level.value, shownAs(level.unit), level.name + " of " + type);
    }
    if (reported.measurementMode === "vibrations") {
      // In its measurement's unit: a crest factor's dB is a ratio, no headline of a motion.
      assert.notEqual(levels[0].unit, "dB", levels[0].name + " of " + type);
      const quantity = levels[0].name.replace(/ [XYZ]$/, "");
      assert.deepEqual(levels.map((l) => l.name), ["X", "Y", "Z"].map((a) => quantity + " " + a), "one quantity per axis");
    }

    await page.$eval(card(serial) + " .all-box", (d) => (d.open = true));
    const rows = await page.$$eval(card(serial) + " .all-values tr", (list) =>
      list.map((r) => [r.querySelector("th").textContent, r.querySelector(".result-value").textContent, r.querySelector(".result-unit").textContent]),
    );
    assert.ok(rows.length > 0);
    for (const [name, value, unit] of rows) if (DECIMALS[unit] !== undefined) assert.match(value, shownAs(unit), name + " of " + type);
    // A crest factor is a ratio: it reads in dB on every meter, never as a motion near zero.
    for (const [name, , unit] of rows) if (/^CRF( [XYZ])?$/.test(name)) assert.equal(unit, "dB", name + " of " + type);
    await page.$eval(card(serial) + " .all-box", (d) => (d.open = false));
    await waitFor(async () => (await page.$(card(serial) + ' dd[data-fact="Battery"]')) !== null, 20000, type + "'s status");
    assert.equal(await page.textContent(card(serial) + ' dd[data-fact="Battery"]'), "87 %");
  });
}

test("a vibration meter's headline can show another of its quantities, and keeps it after a reload", async () => {
  const serial = serialOf("620");
  await page.waitForSelector(card(serial) + " .headline-pick");
  const choices = await page.$$eval(card(serial) + " .headline-pick option", (o) => o.map((x) => x.value));
  assert.ok(choices.includes("aw"), choices.join(", "));
  await page.selectOption(card(serial) + " .headline-pick", "aw");
  await waitFor(async () => (await levelsOf(serial)).map((l) => l.name).join() === "aw X,aw Y,aw Z", 5000, "the aw values");
  await page.reload();
  await waitFor(async () => (await levelsOf(serial)).map((l) => l.name).join() === "aw X,aw Y,aw Z", 20000, "the aw values after a reload");
});

// A history of `seconds` entries for the trend, as the gateway would answer it.
function historyAnswer(serial, seconds) {
  const values = Array.from({ length: seconds }, (_, i) => Math.round(500 + 100 * Math.sin(i / 7)) / 10);
  return JSON.stringify({
    Request: "getResultsHistory",
    Status: "ok",
    Response: [{ serial, type: "KX 611", status: "ok", results: [{ name: "LAF", values, unit: "dB" }] }],
  });
}

test("a trend's time labels are distinct and true at every span, in seconds for short ones", async () => {
  const serial = serialOf("611");
  let seconds = 0;
  await page.route("**/", async (route) => {
    const request = route.request();
    if (request.method() !== "POST" || !/"Request":"getResultsHistory"/.test(request.postData() || "")) return route.continue();
    return route.fulfill({ status: 200, contentType: "application/json", body: historyAnswer(serial, seconds) });
  });
  try {
    for (const span of [8, 45, 100, 150, 400, 1200, 3600]) {
      for (const viewport of [DESKTOP, PHONE]) {
        seconds = span;
        await page.setViewportSize(viewport);
        await page.click(card(serial) + " .trend-button");
        await page.waitForSelector(card(serial) + " .trend-chart polyline");
        const chart = await page.$eval(card(serial) + " .trend-chart", (svg) => ({
          ticks: [...svg.querySelectorAll("text.x-tick")].map((t) => ({ text: t.textContent, x: Number(t.getAttribute("x")) })),
          unit: svg.querySelector("text.x-unit") ? svg.querySelector("text.x-unit").textContent : "",
          xs: [...svg.querySelectorAll("polyline")].flatMap((p) => p.getAttribute("points").trim().split(/\s+/).map((xy) => Number(xy.split(",")[0]))),
        }));
        const what = span + " s at " + viewport.width + " px: " + JSON.stringify(chart.ticks) + " " + chart.unit;
        const texts = chart.ticks.map((t) => t.text);
        assert.ok(texts.length >= 2, what);
        assert.equal(new Set(texts).size, texts.length, "distinct labels, " + what);
        if (span <= 60) assert.equal(chart.unit, "s", "seconds for a short span, " + what);
        // Each label is the time at its place: the line runs from span - 1 seconds ago to now.
        const first = Math.min(...chart.xs);
        const last = Math.max(...chart.xs);
        const factor = chart.unit === "min" ? 60 : 1;
        for (const tick of chart.ticks) {
          const at = ((tick.x - last) / (last - first)) * (span - 1);
          const said = tick.text === "now" ? 0 : Number(tick.text.replace("−", "-")) * factor;
          assert.ok(Number.isFinite(said) && Math.abs(said - at) <= Math.max(1, (span - 1) / 200), tick.text + " stands at " + at.toFixed(1) + " s, " + what);
        }
      }
    }
  } finally {
    await page.unroute("**/");
    await page.setViewportSize(DESKTOP);
    await page.click(card(serial) + " .trend button.link");
  }
});

test("screenshots of every model's card at desktop and phone width, no sideways scroll", async () => {
  for (const m of METERS) await page.waitForSelector(`${card(m.serial)} .spectrum-chart rect.band, ${card(m.serial)} .spectrum-chart polyline`, { state: "attached" });
  await screenshot(page, "cards", DESKTOP);
  await screenshot(page, "cards", PHONE);
  await page.setViewportSize(DESKTOP);
});
