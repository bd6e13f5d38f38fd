// The main page's settings panels in headless Chromium against orvalink-sim: the MQTT broker and
// its topics, Wi-Fi, and version and updates against a local HTTPS update server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { DESKTOP, PHONE, Service, freePort, launchBrowser, logIn, password, recordDialogs, restartBinary, screenshot, waitFor } from "./support.js";

const METER = { type: "617", subtype: "1", serial: "50001", measuring: true };
// Topics need MQTT on; nothing listens on the broker's port, so the service only retries.
const BROKER = { enabled: true, host: "127.0.0.1", port: 0, username: "gateway-7", ssl: false };
const MARKUP = "<img src=x onerror=alert(1)>";

function hasProgram(name) {
  try {
    execFileSync(name, ["--version"], { stdio: "ignore" });
    return true;
  } catch (e) {
    return e.code !== "ENOENT";
  }
}
const noUpdateServer = hasProgram("openssl") && hasProgram("python3") ? false : "openssl or python3 is missing";
const noCurl = hasProgram("curl") ? false : "curl is not installed";

// An update server on loopback: an authority and a server certificate made for this run, a
// manifest offering 9.9.0 for every architecture, and its package with an updater in it.
class UpdateServer {
  async start() {
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), "orva-update-server-"));
    const at = (name) => path.join(this.folder, name);
    const openssl = (...args) => execFileSync("openssl", args, { cwd: this.folder, stdio: "pipe" });
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
    openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Update test authority",
      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
    openssl("req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
    fs.writeFileSync(at("server.ext"), "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
      "-extfile", "server.ext", "-out", "server.pem");
    this.caFile = at("ca.pem");

    const updater = "#!/bin/sh\nexit 0\n";
    execFileSync("python3", ["-c",
      "import sys, zipfile\n" +
      "entry = zipfile.ZipInfo('updater')\n" +
      "entry.external_attr = 0o755 << 16\n" +
      "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr(entry, sys.argv[2])\n",
      at("package.zip"), updater]);
    const { createHash } = await import("node:crypto");
    this.hits = {};
    this.server = https.createServer({ key: fs.readFileSync(at("server.key")), cert: fs.readFileSync(at("server.pem")) }, (req, res) => {
      this.hits[req.url] = (this.hits[req.url] || 0) + 1;
      const body = this.files[req.url];
      res.writeHead(body === undefined ? 404 : 200);
      res.end(body === undefined ? "not here" : body);
    });
    await new Promise((r) => this.server.listen(0, "127.0.0.1", r));
    this.base = "https://127.0.0.1:" + this.server.address().port;
    const entry = { url: this.base + "/packages/orvalink-9.9.0.zip", updaterHash: createHash("sha256").update(updater).digest("hex") };
    const manifest = { version: "9.9.0", date: "2030-01-02", notes: "Faster spectra", platforms: { linux: { x64: entry, arm64: entry } } };
    this.files = {
      "/downloads/orvalink/update.json": JSON.stringify(manifest),
      "/downloads/orvalink/criticalVersions.txt": "0.0.1\n",
      "/packages/orvalink-9.9.0.zip": fs.readFileSync(at("package.zip")),
    };
    return this;
  }

  stop() {
    if (this.server) this.server.close();
    if (this.folder) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// The service with the update server's address beside it; the meters' list is the last file
// written before it starts.
class ServiceWithUpdates extends Service {
  constructor(meters, options, updateServer) {
    super(meters, options);
    this.updateServer = updateServer;
  }

  writeMeters(meters) {
    if (this.updateServer && !this.process) {
      const address = { url: this.updateServer.base + "/downloads/orvalink", caFile: this.updateServer.caFile };
      fs.writeFileSync(path.join(this.folder, "sim-update.json"), JSON.stringify(address));
    }
    super.writeMeters(meters);
  }
}

let updateServer;
let service;
let browser;
let page;
let dialogs;
let token;
// The request names the page sent, over HTTP and over its WebSocket.
const sent = [];

const openPanel = (id) => page.$eval(id, (d) => (d.open = true));
const textOf = (selector) => page.textContent(selector);

before(async () => {
  BROKER.port = await freePort();
  if (!noUpdateServer) updateServer = await new UpdateServer().start();
  service = await new ServiceWithUpdates([METER], { config: { mqtt: BROKER } }, updateServer).start();
  await service.ready();
  token = await service.login();
  browser = await launchBrowser();
  page = await (await browser.newContext({ viewport: DESKTOP })).newPage();
  dialogs = recordDialogs(page);
  const note = (text) => {
    const name = /"Request"\s*:\s*"([^"]+)"/.exec(text || "");
    if (name) sent.push(name[1]);
  };
  page.on("request", (r) => r.method() === "POST" && note(r.postData()));
  page.on("websocket", (ws) => ws.on("framesent", (frame) => note(String(frame.payload))));
  await logIn(page, service.base);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (updateServer) updateServer.stop();
});

test("mqtt: the stored broker is shown, a new password alone is saved without a restart, topics are added and deleted", async () => {
  await openPanel("#settings-mqtt");
  await waitFor(async () => (await page.inputValue("#mqtt-host")) === BROKER.host, 15000, "the stored broker in the form");
  assert.equal(await page.inputValue("#mqtt-port"), String(BROKER.port));
  assert.equal(await page.inputValue("#mqtt-username"), BROKER.username);
  assert.equal(await page.isChecked("#mqtt-enabled"), true);
  assert.equal((await service.apiJson("getMqttConfig", undefined, token)).Response.host, BROKER.host);
  // Where it publishes; whether it is connected no request tells, and the panel says so.
  assert.match(await textOf("#mqtt-state"), new RegExp("^The topics below are published to 127\\.0\\.0\\.1:" + BROKER.port + " while"));
  assert.match(await textOf("#mqtt-state"), /Whether the service is connected to it now is not reported here/);

  await page.fill("#mqtt-password", "Brk-secret-9");
  await page.click("#save-mqtt");
  await waitFor(async () => /password is saved/.test(await textOf("#mqtt-message")), 15000, "the password's answer");
  assert.equal(fs.readFileSync(path.join(service.folder, "mqttp"), "utf8"), "Brk-secret-9");
  // A restart would follow the answer within a moment: the service goes on, settings unchanged.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(service.process.exitCode, null, "the service ended after a password change");
  assert.equal(await page.isHidden("#service-banner"), true);
  assert.deepEqual((await service.apiJson("getMqttConfig", undefined, token)).Response, BROKER);

  // The page asks for the interval in seconds and lists it so; the topic keeps it in milliseconds.
  const topicOf = async (name) => ((await service.apiJson("getMqttTopicList", undefined, token)).Response || []).find((t) => t.Topic === name);
  await page.fill("#topic-name", "hall/levels");
  await page.selectOption("#topic-request", "getStatus");
  await page.fill("#topic-interval", "2.5");
  await page.click("#add-topic");
  const item = '#mqtt-topics li[data-topic="hall/levels"]';
  await page.waitForSelector(item, { timeout: 15000 }).catch(async (e) => {
    throw new Error(e.message + "; the panel says: " + (await textOf("#topics-message")));
  });
  assert.match(await textOf(item), /getStatus every 2\.5 s/);
  assert.deepEqual((await topicOf("hall/levels")).Requests, [{ Request: "getStatus", Interval: 2500 }]);

  // A topic name is outside text: it shows as written and runs nothing.
  await page.fill("#topic-name", MARKUP);
  await page.click("#add-topic");
  await waitFor(async () => (await page.$$eval("#mqtt-topics .topic-name", (n) => n.map((x) => x.textContent))).includes(MARKUP), 15000, "the markup topic listed");
  assert.equal((await page.$$("#mqtt-topics img")).length, 0);
  assert.ok(await topicOf(MARKUP));

  // A delete asks first; a dismissed question deletes nothing.
  const deletes = () => sent.filter((n) => n === "deleteMqttTopic").length;
  await page.click(item + " .delete-topic");
  await page.waitForSelector(item + " .confirm-yes", { timeout: 5000 });
  assert.match(await textOf(item), /Delete this topic\?/);
  await screenshot(page, "settings-topics", DESKTOP);
  await screenshot(page, "settings-topics", PHONE);
  await page.setViewportSize(DESKTOP);
  await page.click(item + " .confirm-no");
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(deletes(), 0, "a dismissed question sent a delete");
  assert.ok(await topicOf("hall/levels"), "the topic stays");
  await page.click(item + " .delete-topic");
  await page.click(item + " .confirm-yes");
  await waitFor(async () => (await page.$(item)) === null, 15000, "the deleted topic gone from the list");
  assert.match(await textOf("#topics-message"), /deleted/);
  assert.equal(await topicOf("hall/levels"), undefined);
  assert.ok(await topicOf(MARKUP), "only the chosen topic is deleted");
  assert.deepEqual(dialogs, []);
});

test("mqtt: a new gateway publishes to no broker, and the panel says nothing can be published", async () => {
  // The built-in broker settings: publishing on, no host.
  const fresh = await new Service([], { config: { mqtt: {} } }).start();
  const context = await browser.newContext({ viewport: DESKTOP });
  try {
    await fresh.ready();
    const p = await context.newPage();
    await logIn(p, fresh.base);
    await p.$eval("#settings-mqtt", (d) => (d.open = true));
    await waitFor(async () => (await p.textContent("#mqtt-state")) !== "", 15000, "the broker's state");
    assert.equal(await p.isChecked("#mqtt-enabled"), true);
    assert.equal(await p.inputValue("#mqtt-host"), "");
    assert.equal(await p.textContent("#mqtt-state"), "Nothing is published: no broker host is set. Give the broker's host and save.");
    assert.match(await p.getAttribute("#mqtt-state", "class"), /\berror\b/);
    await screenshot(p, "settings-mqtt-no-host", DESKTOP);
    await screenshot(p, "settings-mqtt-no-host", PHONE);
  } finally {
    await context.close();
    await fresh.stop();
  }
});

test("wi-fi: where the build keeps nowifi, the page has no Wi-Fi panel and the service no Wi-Fi request", async (t) => {
  const data = JSON.parse(await textOf("#page-data"));
  if (data.nowifi !== true) {
    t.skip("this build offers Wi-Fi, and the simulated service has no stand-in for nmcli");
    return;
  }
  assert.equal(await page.$("#settings-wifi"), null);
  assert.notEqual((await service.apiJson("getWifi")).Status, "ok");
});

test("updates: a check shows the offered version, the download its state, and the installation waits for a confirmation", { skip: noUpdateServer }, async () => {
  const version = (await service.apiJson("getVersion")).Response.version;
  await openPanel("#settings-update");
  await waitFor(async () => /Version 9\.9\.0 is available/.test(await textOf("#update-state")), 30000, "the update check's answer");
  assert.equal(await textOf("#update-state"), "Version 9.9.0 is available from 2030-01-02.");
  assert.equal(await textOf("#update-changelog"), "Faster spectra");
  assert.equal(await textOf("#version-text"), String(version));
  assert.equal(await page.isDisabled("#install-update"), true, "nothing to install before the download");

  await page.click("#download-update");
  await waitFor(async () => /downloaded and can be installed/.test(await textOf("#update-message")), 30000, "the download's end");
  assert.equal(await page.isEnabled("#install-update"), true);
  assert.equal(await page.isDisabled("#download-update"), true);
  assert.equal(updateServer.hits["/packages/orvalink-9.9.0.zip"], 1);
  assert.equal((await service.apiJson("checkUpdate", undefined, token)).Response.downloaded, true);

  await page.click("#install-update");
  await page.waitForSelector("#install-confirm:not([hidden])");
  assert.match(await textOf("#install-confirm"), /Install now\?/);
  await page.click("#install-no");
  await page.waitForSelector("#install-confirm[hidden]", { state: "attached" });
  await new Promise((r) => setTimeout(r, 1000));
  assert.ok(sent.includes("downloadUpdate"), "the page's requests are seen: " + sent.join(", "));
  assert.ok(!sent.includes("installUpdate"), "a dismissed confirmation sent " + sent.join(", "));
  assert.equal(service.process.exitCode, null, "the service still runs");
});

test("automatic download: an empty start date reads as any date, not as a date that is set", async () => {
  await openPanel("#settings-afd");
  assert.equal(await page.inputValue("#afd-start"), "");
  const placeholder = (await page.getAttribute("#afd-start", "placeholder")) || "";
  assert.doesNotMatch(placeholder, /\d{4}-\d\d-\d\d/);
  assert.match(placeholder, /any date/);
});

// What the way-back line sends, as the shell hands it to curl, and where it sends it.
async function wayBackSent() {
  const send = await textOf("#service-confirm .way-back");
  const body = execFileSync("sh", ["-c", send.replace(/^curl .*? -d /, "printf '%s' ").replace(/ \S+$/, "")]).toString();
  return { send, sent: JSON.parse(body), url: send.slice(send.lastIndexOf(" ") + 1) };
}

// The way back the words give: the settings as getConfig gives them, with `key` true, sent whole
// to the API's own port, after a login.
async function holdsTheWayBack(key) {
  const login = await textOf("#service-confirm .way-back-login");
  const { send, sent, url } = await wayBackSent();
  assert.equal(url, "http://127.0.0.1:" + service.apiPort + "/");
  const expected = (await service.apiJson("getConfig")).Response;
  expected.app[key] = true;
  assert.equal(sent.Request, "setConfig");
  assert.deepEqual(sent.Params, expected);
  if (noCurl) return;
  // Run as given, with the password put in: taken, saved, and here nothing changes.
  const file = path.join(service.folder, "config.json");
  const written = fs.statSync(file).mtimeMs;
  const answer = JSON.parse(execFileSync("sh", ["-c", login.replace("your password", password) + "\n" + send]).toString());
  assert.equal(answer.Status, "ok", JSON.stringify(answer));
  await waitFor(() => fs.statSync(file).mtimeMs !== written, 15000, "the settings saved again");
  assert.deepEqual((await service.apiJson("getConfig")).Response, expected);
}

// Switching off what the pages stand on: the words say what goes and where the JSON API stays.
const SWITCH_OFFS = [
  { key: "activeUI", gone: /This web interface will be gone after the restart/ },
  { key: "wsEnabled", gone: /The WebSocket server will be gone after the restart/ },
];
for (const { key, gone } of SWITCH_OFFS) {
  test(`service: switching off ${key} says what goes and how to get it back, and saves only when confirmed`, async () => {
    // The test holds every save here, so the service keeps what the other tests need.
    let held = 0;
    await page.route("**/", async (route) => {
      const request = route.request();
      if (request.method() !== "POST" || !/"Request":"setConfig"/.test(request.postData() || "")) return route.continue();
      held += 1;
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ Request: "setConfig", Status: "error", StatusMessage: "held by the test" }) });
    });
    try {
      await openPanel("#settings-service");
      await page.waitForSelector("#app-" + key);
      await page.uncheck("#app-" + key);
      await page.click("#save-service");
      await page.waitForSelector("#service-confirm:not([hidden])", { timeout: 5000 });
      const words = await textOf("#service-confirm");
      if (key === "activeUI") {
        await screenshot(page, "settings-switch-off", DESKTOP);
        await screenshot(page, "settings-switch-off", PHONE);
        await page.setViewportSize(DESKTOP);
      }
      assert.match(words, gone);
      assert.match(words, new RegExp("The JSON API answers on port " + service.apiPort + " "));
      await holdsTheWayBack(key);
      await page.click("#service-no");
      await page.waitForSelector("#service-confirm", { state: "hidden" });
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(held, 0, "a dismissed confirmation sent the settings");
      assert.equal(await textOf("#service-message"), "Nothing was saved.");

      await page.click("#save-service");
      await page.waitForSelector("#service-confirm:not([hidden])", { timeout: 5000 });
      await page.click("#service-yes");
      await waitFor(async () => /held by the test/.test(await textOf("#service-message")), 10000, "the confirmed save");
      assert.equal(held, 1);
    } finally {
      await page.unroute("**/");
      await page.check("#app-" + key);
    }
    assert.equal(service.process.exitCode, null, "the service still runs");
  });
}

// One save that switches both off, moves the API and changes another value: one way back, from the
// settings as that save leaves them, to the API's new port.
test("service: the way back after a save that changes more keeps what that save changed", async () => {
  await page.route("**/", async (route) => {
    const request = route.request();
    if (request.method() !== "POST" || !/"Request":"setConfig"/.test(request.postData() || "")) return route.continue();
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ Request: "setConfig", Status: "error", StatusMessage: "held by the test" }) });
  });
  const before = (await service.apiJson("getConfig")).Response;
  const movedTo = service.apiPort + 1000;
  try {
    await openPanel("#settings-service");
    await page.uncheck("#app-activeUI");
    await page.uncheck("#app-wsEnabled");
    await page.setChecked("#app-echo", !before.app.echo);
    await page.fill("#app-tcpPort", String(movedTo));
    await page.click("#save-service");
    await page.waitForSelector("#service-confirm:not([hidden])", { timeout: 5000 });
    assert.equal(await page.locator("#service-confirm .way-back").count(), 1, "one way back for both");
    assert.match(await textOf("#service-confirm"), new RegExp("The JSON API answers on port " + movedTo + " "));
    const { sent, url } = await wayBackSent();
    assert.equal(url, "http://127.0.0.1:" + movedTo + "/");
    const expected = JSON.parse(JSON.stringify(before));
    Object.assign(expected.app, { activeUI: true, wsEnabled: true, echo: !before.app.echo, tcpPort: movedTo });
    assert.deepEqual(sent.Params, expected);
    await page.click("#service-no");
    await page.waitForSelector("#service-confirm", { state: "hidden" });
  } finally {
    await page.unroute("**/");
    await page.check("#app-activeUI");
    await page.check("#app-wsEnabled");
    await page.setChecked("#app-echo", before.app.echo);
    await page.fill("#app-tcpPort", String(before.app.tcpPort));
  }
  assert.deepEqual((await service.apiJson("getConfig")).Response, before, "nothing was saved");
});

test("mqtt: a broker change restarts the service, and the page says so", { skip: restartBinary ? false : "the restart program is not built" }, async () => {
  await openPanel("#settings-mqtt");
  await waitFor(async () => (await page.inputValue("#mqtt-host")) === BROKER.host, 15000, "the stored broker in the form");
  await page.fill("#mqtt-host", "localhost");
  await page.click("#save-mqtt");
  await waitFor(async () => /restarts/.test(await textOf("#mqtt-message")), 15000, "the change's answer");
  await page.waitForSelector("#service-banner:not([hidden])");
  assert.match(await textOf("#service-banner"), /restarts with the new broker settings/);
  await page.waitForSelector("#login-overlay:not([hidden])", { timeout: 60000 });
  // Checked through the API alone: the web UI's port is searched anew at the restart, and another
  // test file's service may have taken it meanwhile.
  await waitFor(() => service.process.exitCode !== null || service.process.signalCode !== null, 10000, "the first service to end");
  const stored = await waitFor(async () => {
    try {
      // The restart ended every token.
      return (await service.apiJson("getMqttConfig", undefined, await service.login())).Response;
    } catch (e) {
      return null;
    }
  }, 20000, "the restarted service's API");
  assert.equal(stored.host, "localhost");
});
