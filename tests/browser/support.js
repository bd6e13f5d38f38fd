// What the browser tests share: a copy of orvalink-sim with its assets in a folder of its own,
// its ports, the API and a WebSocket client for checks beside the pages, and headless Chromium.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const simBinary = process.env.ORVA_SIM_BINARY;
export const assetsDir = process.env.ORVA_ASSETS;
export const password = process.env.ORVA_PASSWORD;
export const artifacts = process.env.ORVA_BROWSER_ARTIFACTS || os.tmpdir();
export const chromiumPath = process.env.ORVA_CHROMIUM || "/usr/bin/chromium";
export const restartBinary = process.env.ORVA_RESTART_BINARY || "";
// The repository, whose tables some tests read to know what the service holds.
export const sourceDir = process.env.ORVA_SOURCE_DIR || path.join(assetsDir || "", "..");

export const DESKTOP = { width: 1280, height: 900 };
export const PHONE = { width: 390, height: 844 };

function listensOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// A free port for a service started a moment later. Ports of the kernel's ephemeral range can be
// taken meanwhile as the source ports of other tests' connections, and the service would then
// move to the next one; so the port comes from a band below that range which the C++ tests
// (tests/support/loopback.hpp) leave to these.
const portBand = { first: 28000, last: 32767 };
const handedOut = new Set();
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = portBand.first + Math.floor(Math.random() * (portBand.last - portBand.first + 1));
    if (handedOut.has(port) || !(await listensOn(port))) continue;
    handedOut.add(port);
    return port;
  }
  throw new Error("no free port in " + portBand.first + "-" + portBand.last);
}

export async function waitFor(check, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return false;
  }
}

// A hard link where the file system allows one (the programs are large), else a copy.
function placeProgram(from, to) {
  try {
    fs.linkSync(from, to);
  } catch (e) {
    fs.copyFileSync(from, to);
    fs.chmodSync(to, 0o755);
  }
}

// One orvalink-sim in a temporary folder with the given meters.
export class Service {
  constructor(meters, { holdReady = false, config = {} } = {}) {
    this.meters = meters;
    this.holdReady = holdReady;
    this.extraConfig = config;
    this.output = "";
  }

  async start() {
    assert.ok(simBinary && assetsDir && password, "ORVA_SIM_BINARY, ORVA_ASSETS and ORVA_PASSWORD are set by CTest");
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), "orva-browser-"));
    this.binary = path.join(this.folder, path.basename(simBinary));
    placeProgram(simBinary, this.binary);
    if (restartBinary) placeProgram(restartBinary, path.join(this.folder, path.basename(restartBinary)));
    fs.cpSync(assetsDir, this.folder, { recursive: true });
    this.apiPort = await freePort();
    this.wsPort = await freePort();
    this.apiPortSetting = this.apiPort;
    const app = Object.assign({ tcpPort: this.apiPort, wsPort: this.wsPort, activeUI: true, mqtt: { enabled: false } }, this.extraConfig);
    fs.writeFileSync(path.join(this.folder, "config.json"), JSON.stringify({ app }, null, 4));
    this.writeMeters(this.meters);
    if (this.holdReady) fs.writeFileSync(path.join(this.folder, "sim-hold-ready"), "");
    this.process = spawn(this.binary, [], {
      cwd: this.folder,
      env: { ...process.env, XDG_DATA_HOME: path.join(this.folder, "data-home") },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.process.stdout.on("data", (d) => (this.output += d));
    this.process.stderr.on("data", (d) => (this.output += d));
    const line = await waitFor(() => /Starting UI (?:with|without) SSL on port: (\d+)/.exec(this.output), 20000, "the UI's port");
    this.uiPort = Number(line[1]);
    // The ports the service took: another test file's service may have taken the ones asked
    // for a moment before, and the service then moves to the next free one.
    this.apiPort = Number((await waitFor(() => /TCP port: (\d+)/.exec(this.output), 20000, "the API's port"))[1]);
    if (app.wsEnabled !== false) {
      this.wsPort = Number((await waitFor(() => /WebSocket Port: (\d+)/.exec(this.output), 20000, "the WebSocket port"))[1]);
    }
    this.base = "http://127.0.0.1:" + this.uiPort;
    return this;
  }

  writeMeters(meters) {
    this.meters = meters;
    // Written whole, then renamed: the service must never read a half-written list.
    const file = path.join(this.folder, "sim-devices.json");
    fs.writeFileSync(file + ".tmp", JSON.stringify(meters));
    fs.renameSync(file + ".tmp", file);
  }

  release() {
    fs.rmSync(path.join(this.folder, "sim-hold-ready"), { force: true });
  }

  async ready(limitMs = 30000) {
    await waitFor(async () => {
      try {
        return (await fetch(this.base + "/ready")).status === 200;
      } catch (e) {
        return false;
      }
    }, limitMs, "the service to be ready");
  }

  async api(request, params, token, extra) {
    const envelope = Object.assign({ Request: request }, extra || {});
    if (params !== undefined) envelope.Params = params;
    if (token) envelope.token = token;
    try {
      return await fetch("http://127.0.0.1:" + this.apiPort + "/", { method: "POST", body: JSON.stringify(envelope) });
    } catch (e) {
      throw new Error(request + " on port " + this.apiPort + ": " + e.message + " (" + (e.cause?.message || "") + "); the service wrote:\n" + this.output.slice(-3000));
    }
  }

  async apiJson(request, params, token, extra) {
    return (await this.api(request, params, token, extra)).json();
  }

  async login(pass = password) {
    const answer = await this.apiJson("login", { password: pass });
    assert.equal(answer.Status, "ok", JSON.stringify(answer));
    return answer.Response.token;
  }

  // Waits until every meter answers its status, so pages start on meters that are up.
  async metersUp(serials, token) {
    await waitFor(async () => {
      const answer = await this.apiJson("getResults", { results: ["-"] }, token);
      const listed = new Set((answer.Response || []).map((m) => String(m.serial)));
      return serials.every((s) => listed.has(s));
    }, 30000, "the meters " + serials.join(", "));
  }

  // The processes that run this folder's copy of the service: after a restart, the copy that
  // the restart program started, which is no child of the test.
  runningPids() {
    const pids = [];
    for (const entry of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (fs.readlinkSync(path.join("/proc", entry, "exe")) === this.binary) pids.push(Number(entry));
      } catch (e) {
        // gone, or not ours to read
      }
    }
    return pids;
  }

  async stop() {
    if (this.process && this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill("SIGTERM");
      await new Promise((r) => {
        const t = setTimeout(() => {
          this.process.kill("SIGKILL");
          r();
        }, 10000);
        this.process.on("exit", () => {
          clearTimeout(t);
          r();
        });
      });
    }
    if (this.folder) {
      for (const pid of this.runningPids()) {
        process.kill(pid, "SIGTERM");
        await waitFor(() => !pidAlive(pid), 10000, "the restarted service to end").catch(() => process.kill(pid, "SIGKILL"));
      }
      fs.rmSync(this.folder, { recursive: true, force: true });
    }
  }
}

// A WebSocket client of the service, logged in with a token, that keeps every message.
export class SocketClient {
  constructor(port, token) {
    this.messages = [];
    this.socket = new WebSocket("ws://127.0.0.1:" + port + "/");
    this.opened = new Promise((resolve, reject) => {
      this.socket.addEventListener("open", () => {
        this.socket.send(token);
        resolve();
      });
      this.socket.addEventListener("error", reject);
    });
    this.socket.addEventListener("message", (event) => {
      try {
        this.messages.push(JSON.parse(event.data));
      } catch (e) {
        this.messages.push({ text: String(event.data) });
      }
    });
  }

  // Sends a request and waits for the first later message that answers it.
  async ask(message, limitMs = 15000) {
    await this.opened;
    const from = this.messages.length;
    this.socket.send(JSON.stringify(message));
    const name = message.Request;
    return waitFor(() => this.messages.slice(from).find((m) => m.Request === name), limitMs, "the answer to " + name);
  }

  close() {
    this.socket.close();
  }
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
}

export async function logIn(page, base, pass = password) {
  await page.goto(base + "/");
  await page.waitForSelector("#login-form", { timeout: 20000 });
  await page.fill("#password", pass);
  await page.click("#login-button");
  await page.waitForSelector("body[data-page=index]", { timeout: 10000 });
}

// A full-page picture for a reviewer, and the page's own width checked: nothing scrolls sideways.
export async function screenshot(page, name, viewport) {
  const before = page.viewportSize();
  await page.setViewportSize(viewport);
  // Live charts are drawn in their own width: the next frames redraw them for the new one.
  const resized = !before || before.width !== viewport.width;
  await page.waitForTimeout(resized ? 1500 : 0);
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(widths[0] <= widths[1], name + " scrolls sideways at " + viewport.width + " px: " + widths[0] + " wide");
  fs.mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, name + "-" + viewport.width + ".png");
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Every dialog (alert, confirm, prompt) a page opens, so a test can say none opened.
export function recordDialogs(page) {
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  return dialogs;
}
