// The web UI's pages in headless Chromium against orvalink-sim with two simulated meters.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const simBinary = process.env.ORVA_SIM_BINARY;
const assetsDir = process.env.ORVA_ASSETS;
const password = process.env.ORVA_PASSWORD;
const artifacts = process.env.ORVA_BROWSER_ARTIFACTS || os.tmpdir();
const chromiumPath = process.env.ORVA_CHROMIUM || "/usr/bin/chromium";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function waitFor(check, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let folder;
let service;
let output = "";
let uiPort;
let apiPort;
let browser;
let context;
let page;
let base;

async function api(request, params, token) {
  const envelope = { Request: request };
  if (params) envelope.Params = params;
  if (token) envelope.token = token;
  const answer = await fetch("http://127.0.0.1:" + apiPort + "/", { method: "POST", body: JSON.stringify(envelope) });
  return answer;
}

before(async () => {
  assert.ok(simBinary && assetsDir && password, "ORVA_SIM_BINARY, ORVA_ASSETS and ORVA_PASSWORD are set by CTest");
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "orva-browser-"));
  const binary = path.join(folder, path.basename(simBinary));
  try {
    fs.linkSync(simBinary, binary);
  } catch (e) {
    fs.copyFileSync(simBinary, binary);
    fs.chmodSync(binary, 0o755);
  }
  fs.cpSync(assetsDir, folder, { recursive: true });
  apiPort = await freePort();
  const wsPort = await freePort();
  fs.writeFileSync(path.join(folder, "config.json"),
    JSON.stringify({ app: { tcpPort: apiPort, wsPort, activeUI: true, mqtt: { enabled: false } } }, null, 4));
  fs.writeFileSync(path.join(folder, "sim-devices.json"), JSON.stringify([
    { type: "617", subtype: "1", serial: "50001",
      files: [{ path: "/DATA/R0001.KXL", size: 70000, fill: "noise", seed: 3 }] },
    { type: "663", subtype: "1", serial: "050002" },
  ]));
  fs.writeFileSync(path.join(folder, "sim-hold-ready"), "");
  service = spawn(binary, [], {
    cwd: folder,
    env: { ...process.env, XDG_DATA_HOME: path.join(folder, "data-home") },
    stdio: ["ignore", "pipe", "pipe"],
  });
  service.stdout.on("data", (d) => (output += d));
  service.stderr.on("data", (d) => (output += d));
  const line = await waitFor(() => /Starting UI (?:with|without) SSL on port: (\d+)/.exec(output), 20000, "the UI's port");
  uiPort = Number(line[1]);
  base = "http://127.0.0.1:" + uiPort;
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  context = await browser.newContext({ acceptDownloads: true });
  page = await context.newPage();
});

after(async () => {
  if (browser) await browser.close();
  if (service) {
    service.kill("SIGTERM");
    await new Promise((r) => {
      const t = setTimeout(() => {
        service.kill("SIGKILL");
        r();
      }, 10000);
      service.on("exit", () => {
        clearTimeout(t);
        r();
      });
    });
  }
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

test("loading page until start-up completes, then the login page by itself", async () => {
  await waitFor(async () => {
    try {
      return (await fetch(base + "/ready")).status === 500;
    } catch (e) {
      return false;
    }
  }, 20000, "the UI to listen");
  await page.goto(base + "/");
  assert.equal(await page.getAttribute("body", "data-page"), "loading");
  const version = (await page.textContent("#version")).trim();
  assert.ok(version.length > 0);
  fs.rmSync(path.join(folder, "sim-hold-ready"));
  await page.waitForSelector("#login-form", { timeout: 20000 });
  assert.equal((await page.textContent("#version")).trim(), version);
});

test("login: a wrong password shows the API's message, the right one opens the main page", async () => {
  await page.fill("#password", "not the password");
  await page.click("#login-button");
  await page.waitForFunction(() => document.getElementById("login-message").textContent.length > 0);
  assert.match(await page.textContent("#login-message"), /Wrong password/);
  await page.fill("#password", password);
  await page.click("#login-button");
  await page.waitForSelector("body[data-page=index]", { timeout: 10000 });
  const cookies = await context.cookies(base);
  const token = cookies.find((c) => c.name === "token");
  assert.ok(token && token.value.length > 0);
  assert.equal(token.sameSite, "Strict");
});

test("live: each meter shows its serial and a value that changes", async () => {
  for (const serial of ["50001", "050002"]) {
    await page.waitForSelector(`.meter[data-serial="${serial}"] .meter-serial`, { timeout: 15000 });
    assert.equal((await page.textContent(`.meter[data-serial="${serial}"] .meter-serial`)).trim(), serial);
  }
  const values = () =>
    page.$$eval(".meter .result-value", (cells) => cells.map((c) => c.textContent).join("|"));
  const first = await waitFor(async () => {
    const v = await values();
    return v.length > 0 ? v : null;
  }, 15000, "live values");
  await waitFor(async () => (await values()) !== first, 5000, "a changed value");
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "webui-live.png"), fullPage: true });
});

test("files page lists a meter's files and downloads one byte-identical", async () => {
  await page.goto(base + "/files");
  await page.waitForSelector(".meter-files .file-name", { timeout: 20000 });
  const link = page.locator(".meter-files .file-name").first();
  const name = (await link.textContent()).trim();
  const serial = await link.evaluate((a) => a.closest(".meter-files").dataset.serial);
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 30000 }), link.click()]);
  const saved = path.join(folder, "downloaded");
  await download.saveAs(saved);
  const token = (await context.cookies(base)).find((c) => c.name === "token").value;
  const direct = await api("downloadFile", { device: serial, mode: "byPath", value: name }, token);
  assert.equal(direct.status, 200);
  const expected = Buffer.from(await direct.arrayBuffer());
  assert.ok(expected.length > 0);
  assert.ok(fs.readFileSync(saved).equals(expected));
});

test("API page lists the requests", async () => {
  await page.goto(base + "/api");
  for (const name of ["getStatus", "login"]) {
    assert.equal((await page.textContent(`#request-${name} code`)).trim(), name);
  }
});
