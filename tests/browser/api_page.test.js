// The API page against the service itself: it lists every registered request at its token level,
// its read-only examples answer without a missing or mismatched parameter (the WebSocket-only ones
// over WebSocket), and every other example names only parameters its request reads.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { DESKTOP, PHONE, Service, SocketClient, assetsDir, launchBrowser, password, screenshot, sourceDir } from "./support.js";

// The "Params" members each request's handler reads (src/actions, src/remote/mqtt_actions.cpp).
// addMqttTopic keeps any further member of its topic configuration.
const READS = {
  login: ["password"],
  logout: [],
  setNewPassword: ["oldPassword", "newPassword", "newPassword2"],
  getStatus: ["devices"],
  getResults: ["devices", "results", "average", "vibrationsDB"],
  getSpectrumResults: ["devices", "vibrationsDB"],
  getResultsHistory: ["period", "results", "devices", "average", "vibrationsDB"],
  getSpectrumHistory: ["period", "devices", "vibrationsDB"],
  startMeasurement: ["devices"],
  stopMeasurement: ["devices"],
  sendRawCommand: ["devices", "command"],
  getSetup: ["device"],
  setSetup: ["device", "file", "overwrite"],
  copySetup: ["sourceDevice", "targetDevices", "overwrite"],
  getFileList: ["devices", "mode", "types", "startDate", "endDate"],
  downloadFile: ["device", "mode", "value", "offset", "forceDownload"],
  downloadFileList: ["device", "files", "omit", "forceDownload"],
  deleteFile: ["device", "path"],
  getFileListFromServer: ["types"],
  downloadToServer: ["device", "value", "force"],
  deleteFromServer: ["device", "value"],
  getConfig: [],
  setConfig: ["app", "ui", "default"],
  setAfdConfig: ["enabled", "path", "deleteAfterDownload", "filters", "enableStorageClearing", "storageLimit", "storageLimitUnit", "enableDateClearing", "storageTimeLimit", "storageTimeUnit"],
  getMqttConfig: [],
  setMqttConfig: ["enabled", "host", "port", "username", "password", "ssl", "caCert", "certFile", "keyFile"],
  getMqttTopicList: [],
  addMqttTopic: ["Topic", "Requests"],
  deleteMqttTopic: ["topic"],
  getVersion: [],
  checkUpdate: [],
  downloadUpdate: [],
  installUpdate: [],
  getWifi: [],
  setWifi: ["ssid", "password"],
  getChannelList: [],
  subscribeChannel: ["channel"],
  deleteChannel: ["channel"],
};

// Request names as the sources register them: the action table's rows, and the channel and topic
// requests added by the WebSocket server and the MQTT side.
function registeredNames() {
  const table = fs.readFileSync(path.join(sourceDir, "src/actions/action_table.cpp"), "utf8");
  const names = [...table.matchAll(/^\s*\{"(\w+)",/gm)].map((m) => m[1]);
  for (const file of ["src/actions/channel_actions.cpp", "src/remote/mqtt_actions.cpp"]) {
    const text = fs.readFileSync(path.join(sourceDir, file), "utf8");
    names.push(...[...text.matchAll(/setName\("(\w+)"\)/g)].map((m) => m[1]));
  }
  return [...new Set(names)].sort();
}

let service;
let browser;
let page;
let token;
let rows;

before(async () => {
  service = await new Service([{ type: "617", subtype: "1", serial: "50001", measuring: true }]).start();
  await service.ready();
  token = await service.login();
  browser = await launchBrowser();
  page = await (await browser.newContext({ viewport: DESKTOP })).newPage();
  await page.goto(service.base + "/api");
  rows = await page.$$eval("tr[id^=request-]", (list) =>
    list.map((row) => {
      const example = row.querySelector("pre.example");
      return {
        name: row.querySelector("code").textContent,
        level: row.dataset.level,
        params: [...row.querySelectorAll("code.param")].map((c) => c.textContent),
        example: example ? example.textContent : "",
        readonly: example ? example.dataset.readonly === "true" : false,
        websocket: example ? example.dataset.websocket === "true" : false,
        curl: row.querySelector("pre.curl") ? row.querySelector("pre.curl").textContent : "",
        curlNone: !!row.querySelector(".curl-none"),
      };
    }),
  );
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

test("the page lists every registered request with the parameters it reads", () => {
  const listed = rows.map((r) => r.name).sort();
  const registered = registeredNames();
  const missing = registered.filter((n) => !listed.includes(n));
  const extra = listed.filter((n) => !registered.includes(n));
  assert.deepEqual(listed, registered, "no row on the API page for: " + missing.join(", ") + "; a row for no registered request: " + extra.join(", "));
  for (const row of rows) {
    assert.ok(row.name in READS, row.name + " has no entry in this test's table");
    assert.deepEqual([...row.params].sort(), [...READS[row.name]].sort(), row.name + "'s parameters");
  }
});

test("each request's token level is the one the service applies", async () => {
  for (const row of rows) {
    if (row.name === "login") continue; // a refused guess would count against the test's own logins
    const answer = await service.apiJson(row.name);
    if (answer.StatusMessage === "Unknown command") {
      assert.ok(["getWifi", "setWifi"].includes(row.name), row.name + " is not registered");
      continue;
    }
    if (row.websocket) {
      assert.equal(answer.StatusMessage, "Request is websocket only", row.name);
      continue;
    }
    const refused = answer.StatusMessage === "Invalid or missing token";
    assert.equal(refused, row.level !== "none", row.name + " at level " + row.level + ": " + JSON.stringify(answer));
  }
});

test("read-only examples answer without a missing or mismatched parameter; the others name only what their request reads", async () => {
  const socket = new SocketClient(service.wsPort, token);
  try {
    let ran = 0;
    for (const row of rows) {
      const example = JSON.parse(row.example);
      assert.equal(example.Request, row.name);
      const params = Object.keys(example.Params || {});
      for (const key of params) assert.ok(READS[row.name].includes(key), row.name + "'s example names " + key + ", which it does not read");
      if (!row.readonly) continue;
      if (example.token !== undefined) example.token = token;
      let text;
      if (row.websocket) {
        text = JSON.stringify(await socket.ask(example));
      } else {
        const answer = await service.api(row.name, example.Params, example.token);
        text = answer.headers.get("Content-Type").includes("json") ? await answer.text() : "(a file)";
        if (text.includes("Unknown command") && ["getWifi"].includes(row.name)) continue;
      }
      assert.doesNotMatch(text, /is missing|does not match|Invalid or missing token|Unknown command/, row.name + ": " + text);
      ran += 1;
    }
    assert.ok(ran >= 15, "read-only examples run: " + ran);
  } finally {
    socket.close();
  }
});

// Every member's path in a settings object, its lists and values as leaves.
function memberPaths(value, prefix = "") {
  if (!value || typeof value !== "object" || Array.isArray(value)) return [prefix];
  return Object.entries(value).flatMap(([key, member]) => memberPaths(member, prefix + "/" + key)).sort();
}

test("the settings request's example holds every setting the service gives, member for member", async () => {
  const settings = (await service.apiJson("getConfig", undefined, token)).Response;
  const shown = memberPaths(JSON.parse(rows.find((r) => r.name === "setConfig").example).Params);
  const given = memberPaths(settings);
  const missing = given.filter((m) => !shown.includes(m));
  const extra = shown.filter((m) => !given.includes(m));
  assert.deepEqual(shown, given, "setConfig's example on the API page lacks " + missing.join(", ") + "; it has no setting " + extra.join(", "));
});

function hasCurl() {
  try {
    execFileSync("curl", ["--version"], { stdio: "ignore" });
    return true;
  } catch (e) {
    return false;
  }
}

test("each example is also a ready curl line: the login line keeps the token, the lines that need one use it", async (t) => {
  for (const row of rows) {
    if (row.websocket) {
      assert.equal(row.curl, "", row.name + " is WebSocket only");
      assert.ok(row.curlNone, row.name + " says it has no curl line");
      continue;
    }
    const example = JSON.parse(row.example);
    assert.ok(row.curl.startsWith(row.name === "login" ? "TOKEN=$(curl " : "curl "), row.name + ": " + row.curl);
    assert.ok(row.curl.includes(" " + new URL(service.base).origin + "/"), row.name + " goes to this page's address: " + row.curl);
    assert.equal(row.curl.includes('"$TOKEN"'), example.token !== undefined, row.name + "'s token: " + row.curl);
  }
  if (!hasCurl()) {
    t.skip("curl is not installed: the lines are not run");
    return;
  }
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "orva-curl-"));
  // Not run synchronously: a runner blocked for the service's 10 s idle time misses its close of an
  // idle connection, and its next request goes down the closed one.
  const run = async (line, token) => (await promisify(execFile)("bash", ["-c", line], { cwd: folder, env: { ...process.env, TOKEN: token || "" } })).stdout;
  try {
    const login = rows.find((r) => r.name === "login").curl.replace("your password", password);
    assert.match(await run(login + '; printf %s "$TOKEN"'), /^[0-9a-f]{64}$/);
    const token = await service.login();
    let ran = 0;
    for (const row of rows) {
      if (!row.readonly || row.websocket) continue;
      const out = /-o '([^']+)'/.exec(row.curl);
      const stdout = await run(row.curl, token);
      const text = out ? fs.readFileSync(path.join(folder, out[1]), "utf8") : stdout;
      if (text.includes("Unknown command") && row.name === "getWifi") continue;
      assert.doesNotMatch(text, /is missing|does not match|Invalid or missing token|Unknown command/, row.name + ": " + text.slice(0, 300));
      if (!out) assert.equal(JSON.parse(text).Request, row.name);
      ran += 1;
    }
    assert.ok(ran >= 15, "curl lines run: " + ran);
    // The setup upload's line reads its file: a real setup, sent to a serial no meter has.
    const setup = (await service.apiJson("getSetup", { device: "50001" }, token)).Response.setupfile;
    fs.writeFileSync(path.join(folder, "617_12345_setup.kxt"), Buffer.from(setup, "base64"));
    const upload = JSON.parse(await run(rows.find((r) => r.name === "setSetup").curl, token));
    assert.equal(upload.StatusMessage, "Device not found", JSON.stringify(upload));
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test("the pages stay light: under 300 KB of script and style together", () => {
  let total = 0;
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/\.(js|css)$/.test(entry.name)) total += fs.statSync(file).size;
    }
  };
  walk(path.join(assetsDir, "static"));
  assert.ok(total > 0 && total < 300 * 1024, total + " bytes");
});

test("screenshots of the API page at desktop and phone width, no sideways scroll", async () => {
  await screenshot(page, "api", DESKTOP);
  await screenshot(page, "api", PHONE);
});
