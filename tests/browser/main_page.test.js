// The main page in headless Chromium against orvalink-sim with four meters of different models:
// live values, spectra, start and stop, a meter that falls silent, settings and the password.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { DESKTOP, PHONE, Service, launchBrowser, logIn, password, screenshot, waitFor } from "./support.js";

// The time of day a card shows ("14:02:31"), as the moment nearest to now.
function timeOfDay(text) {
  const [h, m, s] = text.split(":").map(Number);
  const at = new Date();
  at.setHours(h, m, s, 0);
  if (at.getTime() - Date.now() > 12 * 3600 * 1000) at.setDate(at.getDate() - 1);
  return at.getTime();
}

const METERS = [
  { type: "617", subtype: "1", serial: "50001", measuring: true },
  { type: "663", subtype: "1", serial: "050002", measuring: true },
  { type: "640", subtype: "1", serial: "50003", measuring: true },
  { type: "611", subtype: "1", serial: "50004", measuring: true },
  { type: "640", subtype: "1", serial: "50005", measuring: true },
];
const SERIALS = METERS.map((m) => m.serial);

let service;
let browser;
let context;
let page;
let token;
// Every frame the page's WebSocket received: when, and the request it answers.
const frames = [];

const card = (serial) => `.meter[data-serial="${serial}"]`;
const openPanel = (id) => page.$eval(id, (d) => (d.open = true));
const stateOf = (serial) => page.getAttribute(card(serial) + " .meter-state", "data-state");

before(async () => {
  service = await new Service(METERS).start();
  await service.ready();
  token = await service.login();
  await service.metersUp(SERIALS, token);
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: DESKTOP });
  page = await context.newPage();
  page.on("websocket", (ws) =>
    ws.on("framereceived", (frame) => {
      try {
        const message = JSON.parse(frame.payload);
        frames.push({ at: Date.now(), request: message.Request || (message.Channel ? "channel " + message.Channel : "") });
      } catch (e) {
        frames.push({ at: Date.now(), request: "(not JSON)" });
      }
    }),
  );
  await logIn(page, service.base);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

test("live: a value moves, and no request name brings more than six live frames in 5 s", async () => {
  for (const serial of SERIALS) await page.waitForSelector(card(serial) + " .level .result-value", { timeout: 15000 });
  const values = () => page.$$eval(".meter .level .result-value", (cells) => cells.map((c) => c.textContent).join("|"));
  const first = await values();
  await waitFor(async () => (await values()) !== first, 10000, "a changed value");
  const from = Date.now();
  await new Promise((r) => setTimeout(r, 5000));
  const counts = {};
  for (const f of frames) if (f.at >= from && f.at < from + 5000) counts[f.request] = (counts[f.request] || 0) + 1;
  assert.ok((counts.getResults || 0) >= 3, "live values keep coming: " + JSON.stringify(counts));
  for (const [name, count] of Object.entries(counts)) assert.ok(count <= 6, name + " brought " + count + " frames in 5 s");
  // Units stand with the values; a vibration meter shows one of its quantities per axis.
  assert.equal((await page.textContent(card("50001") + " .level .result-unit")).trim(), "dB");
  const axes = await page.$$eval(card("050002") + " .level .level-name", (n) => n.map((x) => x.textContent));
  const quantity = axes[0].replace(/ X$/, "");
  assert.deepEqual(axes, [quantity + " X", quantity + " Y", quantity + " Z"]);
});

test("spectrum: a chart has the meter's number of bands, the totals apart", async () => {
  const answer = await service.apiJson("getSpectrumResults", { devices: ["50001", "50004"] }, token);
  for (const meter of answer.Response) {
    const bands = meter.results.filter((r) => !r.name.startsWith("Total")).length;
    const totals = meter.results.length - bands;
    assert.ok(bands > 0 && totals > 0);
    await waitFor(
      async () => (await page.$$(card(meter.serial) + " .spectrum-chart rect.band")).length === bands,
      10000,
      meter.serial + "'s " + bands + " bands",
    );
    assert.equal((await page.$$(card(meter.serial) + " .totals li")).length, totals);
  }
  // FFT lines on a frequency axis, one line per axis.
  await waitFor(async () => (await page.$$(card("050002") + " .spectrum-chart polyline")).length === 3, 10000, "three FFT lines");
});

test("stop then start changes the card's state", async () => {
  const serial = "50004";
  await waitFor(async () => (await stateOf(serial)) === "measuring", 15000, "the meter measuring");
  await page.click(card(serial) + " .stop-button");
  await waitFor(async () => (await stateOf(serial)) === "stopped", 15000, "the card to show the meter stopped");
  assert.equal((await service.apiJson("getStatus", { devices: [serial] }, token)).Response[0].measurementStatus, "stopped");
  await page.click(card(serial) + " .start-button");
  await waitFor(async () => (await stateOf(serial)) === "measuring", 15000, "the card to show the meter measuring");
});

test("a meter that falls silent: its card says since when it does not answer, greys what is stale, and the others go on", async () => {
  const silent = "50009";
  const plugged = Date.now();
  service.writeMeters([...METERS, { type: "617", subtype: "1", serial: silent, silent: 100 }]);
  await waitFor(async () => (await page.$(card(silent))) && (await stateOf(silent)) === "measuring", 30000, "the new meter's card measuring");
  await page.waitForSelector(card(silent) + " .spectrum-chart rect.band", { timeout: 15000 });
  // The first status the gateway cannot give: the meter fell silent before this answer.
  const noticed = await waitFor(async () => {
    const answer = await service.apiJson("getStatus", { devices: [silent] }, token);
    return answer.Response && answer.Response[0] && answer.Response[0].status === "failed" ? Date.now() : null;
  }, 60000, "the meter to stop answering");
  const badge = card(silent) + " .meter-state";
  const sinceOn = async (p) => {
    const text = await waitFor(async () => {
      const t = await p.textContent(badge);
      return /^not answering since \d\d:\d\d:\d\d$/.test(t) ? t : null;
    }, 60000, "the silent meter's card to say since when");
    return timeOfDay(text.slice(-8));
  };
  const since = await sinceOn(page);
  assert.ok(since >= plugged - 1000 && since <= noticed + 3000, "since " + new Date(since).toISOString() + " between the plugging and the first failed status");
  assert.equal(await stateOf(silent), "stale");

  // A page opened later knows it from the gateway, not from its own first question.
  await new Promise((r) => setTimeout(r, Math.max(0, noticed + 15000 - Date.now())));
  const other = await browser.newContext({ viewport: DESKTOP });
  const later = await other.newPage();
  await logIn(later, service.base);
  const sinceLater = await sinceOn(later);
  assert.ok(sinceLater >= plugged - 1000 && sinceLater <= noticed + 3000, "a later page says " + new Date(sinceLater).toISOString());
  assert.match(await later.textContent(card(silent) + " .silence-note"), /^The meter does not answer/);
  await other.close();

  // The last values stay, greyed, with their time; nothing calls the silence "no values".
  assert.match(await page.textContent(card(silent) + " .silence-note"), /^The meter does not answer\. Its last values, greyed below, are from \d\d:\d\d:\d\d\.$/);
  assert.equal(await page.getAttribute(card(silent), "class"), "meter stale");
  assert.notEqual(await page.textContent(card(silent) + " .level .result-value"), "–");
  const caption = await page.textContent(card(silent) + " .spectrum-caption");
  assert.doesNotMatch(caption, /unknown type/);
  assert.match(caption, /\(the last one, from \d\d:\d\d:\d\d\)$/);
  assert.doesNotMatch(await page.textContent(card(silent)), /reports no values/);
  await screenshot(page, "main-silent", DESKTOP);
  await screenshot(page, "main-silent", PHONE);
  await page.setViewportSize(DESKTOP);

  // The others keep answering: fresh states, and their status is asked again meanwhile.
  for (const serial of SERIALS) assert.notEqual(await stateOf(serial), "stale", serial + " went stale too");
  const asked = Date.now();
  await page.click(card("50003") + " .stop-button");
  await waitFor(async () => (await stateOf("50003")) === "stopped", 15000, "another meter's state while one is silent");
  await page.click(card("50003") + " .start-button");
  await waitFor(async () => (await stateOf("50003")) === "measuring", 15000, "another meter started again");
  assert.ok(Date.now() - asked < 30000);
  service.writeMeters(METERS);
});

test("a trend of the last hour on demand; a setup downloaded under the bundle's name, uploaded, copied only where it fits, failures naming the meter", async () => {
  await page.click(card("50001") + " .trend-button");
  await page.waitForSelector(card("50001") + " .trend-chart polyline", { timeout: 20000 });
  // The silent 617 of the case before has left: no 617 stands beside 50001 any more.
  await page.waitForSelector(card("50009"), { state: "detached", timeout: 60000 });

  const meter = card("50003");
  const message = (serial = "50003") => page.textContent(card(serial) + " .setup-message");
  await page.click(meter + " .setup-button");
  const downloaded = page.waitForEvent("download", { timeout: 30000 }).catch(async (e) => {
    throw new Error(e.message + "; the card says: " + (await message()));
  });
  const [download] = await Promise.all([downloaded, page.click(meter + " .get-setup")]);
  // The diagnostic bundle's name for the same setup: type code, serial.
  assert.equal(download.suggestedFilename(), "640_50003_setup.kxt");
  const saved = path.join(service.folder, "640_50003_setup.kxt");
  await download.saveAs(saved);
  const expected = (await service.apiJson("getSetup", { device: "50003" }, token)).Response.setupfile;
  assert.equal(fs.readFileSync(saved).toString("base64"), expected);

  await page.setInputFiles(meter + " .setup-file", saved);
  await page.click(meter + " .set-setup");
  await waitFor(async () => /written/.test(await message()), 30000, "the upload's answer");
  await page.waitForSelector(meter + " .start-after-setup");

  // Offered as copy targets: the meters that take the setup, here the other 640 alone.
  await page.waitForSelector(meter + " .copy-target", { timeout: 30000 });
  assert.deepEqual(await page.$$eval(meter + " .copy-target", (b) => b.map((x) => x.value)), ["50005"]);
  await page.check(meter + ' .copy-target[value="50005"]');
  await page.click(meter + " .copy-setup");
  await waitFor(async () => /^Setup copied to 50005\./.test(await message()), 60000, "the copy's answer");
  // The measurement the copy stopped starts again where it was stopped, and the words say where.
  const measurement = async (serial) => (await service.apiJson("getStatus", { devices: [serial] }, token)).Response[0].measurementStatus;
  await waitFor(async () => (await measurement("50005")) === "stopped", 30000, "the copy to stop the target's measurement");
  const source = await measurement("50003");
  assert.equal(await page.textContent(meter + " .start-after-setup"), "Start the measurement on 50005");
  await page.click(meter + " .start-after-setup");
  await waitFor(async () => /^Asked 50005 to start/.test(await message()), 30000, "the start's answer");
  await waitFor(async () => (await measurement("50005")) === "start", 30000, "the target measuring");
  assert.equal(await measurement("50003"), source, "the source is left as it was");

  // A failure of a copy names its meter, around the gateway's words.
  await page.route("**/", async (route) => {
    const request = route.request();
    if (request.method() !== "POST" || !/"Request":"copySetup"/.test(request.postData() || "")) return route.continue();
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ Request: "copySetup", Status: "error", StatusMessage: "The setup file is not compatible with the device" }) });
  });
  await page.click(meter + " .copy-setup");
  await waitFor(async () => (await message()) === "50005: The setup file is not compatible with the device", 30000, "the copy's failure with its meter");
  await page.unroute("**/");

  // A 617 has no meter of its model beside it; a 640 setup written to it is refused, naming it.
  await page.click(card("50001") + " .setup-button");
  await page.waitForSelector(card("50001") + " .no-targets", { timeout: 30000 });
  assert.equal(await page.$(card("50001") + " .copy-target"), null);
  await page.setInputFiles(card("50001") + " .setup-file", saved);
  await page.click(card("50001") + " .set-setup");
  await waitFor(async () => (await message("50001")) === "50001: The setup file is not compatible with the device", 30000, "the refusal naming the meter");
  await screenshot(page, "main-setup", DESKTOP);
  await screenshot(page, "main-setup", PHONE);
  await page.setViewportSize(DESKTOP);
});

test("a ui settings change survives a reload", async () => {
  await openPanel("#settings-display");
  await page.fill("#ui-threshold-orange", "41");
  await page.fill("#ui-threshold-red", "71");
  await page.selectOption("#ui-current-tab", "liveViewTab");
  const reloaded = page.waitForEvent("load", { timeout: 15000 });
  await page.click("#save-display");
  // Every open page reloads when the settings are saved, this one too.
  await reloaded;
  await page.reload();
  await openPanel("#settings-display");
  assert.equal(await page.inputValue("#ui-threshold-orange"), "41");
  assert.equal(await page.inputValue("#ui-threshold-red"), "71");
  assert.equal(await page.inputValue("#ui-current-tab"), "liveViewTab");
  assert.equal(await page.getAttribute('[data-tab="liveViewTab"]', "aria-selected"), "true");
  const saved = await service.apiJson("getConfig");
  assert.equal(saved.Response.ui.thresholdView.thresholdOrange, 41);
  assert.equal(saved.Response.app.tcpPort, service.apiPortSetting, "the app section stays as it was");
});

// The notice to reload comes before the settings are in place; here they come 1.5 s after it,
// as on a busy gateway, and the page still comes back with them.
test("a page told to reload waits until the new display settings are in place", async () => {
  // The notice goes to the WebSockets admitted when it is sent: the page's, once its live values come.
  await waitFor(async () => (await page.textContent("#live-state")) === "live", 15000, "the page's WebSocket admitted");
  const config = (await service.apiJson("getConfig")).Response;
  const reloaded = page.waitForEvent("load", { timeout: 15000 });
  assert.equal((await service.apiJson("setConfig", {}, token, { Reload: true })).Status, "ok");
  await sleep(1500); // the late change is what this case is about
  config.ui.thresholdView.thresholdOrange = 43;
  assert.equal((await service.apiJson("setConfig", { app: config.app, ui: config.ui }, token)).Status, "ok");
  await reloaded;
  await openPanel("#settings-display");
  assert.equal(await page.inputValue("#ui-threshold-orange"), "43");
});

test("settings: the automatic download saves and comes back; updates are looked for; the bundle is prepared, then downloads", async () => {
  await openPanel("#settings-afd");
  await page.check("#afd-enabled");
  await page.fill("#afd-types", "KXL, WAV");
  // The meters listed are held back: the field and the saved words say so.
  assert.match(await page.textContent('label[for="afd-devices"]'), /^Hold back these meters \(serials; empty: none\)A meter listed here keeps its files/);
  await page.fill("#afd-devices", "50003, 50005");
  await page.fill("#afd-age-value", "30");
  await page.check("#afd-age-enabled");
  // A size limit the machine's free disk holds, so that no short-space warning joins the words.
  await page.fill("#afd-storage-value", "1");
  await page.selectOption("#afd-storage-unit", "mb");
  await page.click("#save-afd");
  await waitFor(async () => /Saved/.test(await page.textContent("#afd-message")), 15000, "the automatic download saved");
  assert.equal(await page.textContent("#afd-message"), "Saved. New files are downloaded from every meter but 50003, 50005: these are held back.");
  const afd = (await service.apiJson("getConfig")).Response.app.autoDownload;
  assert.equal(afd.enabled, true);
  assert.deepEqual(afd.filters.devices, ["50003", "50005"]);
  assert.deepEqual(afd.filters.fileTypes, ["KXL", "WAV"]);
  assert.deepEqual(afd.storageClearing.date, { value: 30, unit: "days", enabled: true });
  assert.deepEqual([afd.storageClearing.storage.value, afd.storageClearing.storage.unit.toLowerCase()], [1, "mb"]);

  await openPanel("#settings-update");
  // The simulated service's update server is a closed port: the panel says so, never "latest".
  await waitFor(async () => /Could not reach the update server/.test(await page.textContent("#update-state")), 30000, "the update check");
  assert.doesNotMatch(await page.textContent("#update-state"), /latest version/);
  assert.equal(await page.isDisabled("#download-update"), true);
  assert.equal(await page.isDisabled("#install-update"), true);
  // A server that answered an error page or no manifest: its answer could not be read, which is
  // no "latest" either.
  await page.route("**/", async (route) => {
    if (route.request().method() !== "POST" || !/"Request":"checkUpdate"/.test(route.request().postData() || "")) return route.continue();
    const Response = { available: false, serverReached: true, manifestRead: false, downloaded: false };
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ Request: "checkUpdate", Status: "ok", Response }) });
  });
  try {
    await page.click("#check-update");
    await waitFor(async () => /answer could not be read/.test(await page.textContent("#update-state")), 15000, "the unreadable answer");
    assert.doesNotMatch(await page.textContent("#update-state"), /latest version/);
  } finally {
    await page.unroute("**/");
  }

  await openPanel("#settings-bundle");
  const started = page.waitForEvent("download", { timeout: 60000 });
  await page.click("#bundle-button");
  assert.match(await page.textContent("#bundle-message"), /being prepared/);
  const download = await started;
  const saved = path.join(service.folder, "bundle.zip");
  await download.saveAs(saved);
  assert.ok(fs.statSync(saved).size > 0);
  await waitFor(async () => /downloaded/.test(await page.textContent("#bundle-message")), 10000, "the bundle's end");
});

test("screenshots of the main page at desktop and phone width, no sideways scroll", async () => {
  await page.waitForSelector(card("50001") + " .spectrum-chart rect.band", { timeout: 15000 });
  await page.click('[data-tab="thresholdViewTab"]');
  await screenshot(page, "main", DESKTOP);
  for (const id of ["#settings-service", "#settings-afd", "#settings-mqtt", "#settings-password", "#settings-update"]) {
    await openPanel(id);
  }
  await screenshot(page, "main", PHONE);
  await page.setViewportSize(DESKTOP);
  const loginPage = await (await browser.newContext()).newPage();
  await loginPage.goto(service.base + "/");
  await loginPage.waitForSelector("#login-form");
  await screenshot(loginPage, "login", DESKTOP);
  await screenshot(loginPage, "login", PHONE);
  await loginPage.context().close();
});

test("a page left hidden stops its live frames and status requests, and takes them up when shown again", async () => {
  const other = await browser.newContext({ viewport: DESKTOP });
  const hidden = await other.newPage();
  const sockets = [];
  let received = 0;
  let statusAsked = 0;
  hidden.on("websocket", (ws) => {
    sockets.push(ws);
    ws.on("framereceived", () => (received += 1));
  });
  hidden.on("request", (r) => {
    if (r.method() === "POST" && /"Request":"getStatus"/.test(r.postData() || "")) statusAsked += 1;
  });
  await hidden.clock.install();
  await logIn(hidden, service.base);
  await hidden.waitForSelector(card("50001") + " .level .result-value", { timeout: 15000 });
  const setVisibility = (state) =>
    hidden.evaluate((value) => {
      Object.defineProperty(document, "visibilityState", { value, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  await setVisibility("hidden");
  await hidden.clock.fastForward(31000);
  await waitFor(() => sockets.every((ws) => ws.isClosed()), 5000, "the live connection to close");
  await waitFor(async () => /Paused/.test(await hidden.textContent("#live-state")), 5000, "the paused state");
  // On a busy machine a request made before the pause can be reported after it; one made now is
  // reported after those.
  const reported = hidden.waitForEvent("request", { predicate: (r) => r.url().endsWith("/ready?reported"), timeout: 15000 });
  await hidden.evaluate(() => fetch("/ready?reported", { cache: "no-store" }));
  await reported;
  const [frames, asked] = [received, statusAsked];
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(received, frames, "no frames while hidden");
  assert.equal(statusAsked, asked, "no status requests while hidden");
  await setVisibility("visible");
  await waitFor(() => received > frames + 2 && statusAsked > asked, 15000, "live frames and status again");
  await other.close();
});

test("a password change sends a second browser (its own cookie) to the login form; the first stays in", async () => {
  const other = await browser.newContext({ viewport: DESKTOP });
  const second = await other.newPage();
  await logIn(second, service.base);
  await second.waitForSelector(card("50001") + " .level .result-value", { timeout: 15000 });
  const before = (await context.cookies(service.base)).find((c) => c.name === "token").value;

  const newPassword = "Fieldwork7";
  await openPanel("#settings-password");
  await page.fill("#old-password", password);
  await page.fill("#new-password", newPassword);
  await page.fill("#new-password2", newPassword);
  await page.click("#save-password");
  await waitFor(async () => /changed/.test(await page.textContent("#password-message")), 15000, "the change's answer");
  const changedAt = Date.now();

  await second.waitForSelector("#login-overlay:not([hidden])", { timeout: 15000 });
  const after = (await context.cookies(service.base)).find((c) => c.name === "token").value;
  assert.notEqual(after, before, "the first page keeps the answer's new token");
  // The first page's live channel logs in again with the new token and goes on.
  await waitFor(() => frames.some((f) => f.request === "getResults" && f.at > changedAt + 2000), 15000, "live values after the change");
  assert.equal(await page.$("#login-overlay:not([hidden])"), null, "the first page stays logged in");
  assert.equal((await service.apiJson("getMqttTopicList", undefined, after)).Status, "ok");

  await second.fill("#overlay-password", newPassword);
  // A login in the page reloads it.
  await Promise.all([second.waitForEvent("load", { timeout: 15000 }), second.click("#overlay-login-button")]);
  await second.waitForSelector(card("50001") + " .level .result-value", { timeout: 15000 });
  assert.equal(await second.$("#login-overlay:not([hidden])"), null);
  await other.close();
});
