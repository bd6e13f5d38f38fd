// A change of the service's own settings from the main page: the service restarts (through the
// restart program beside it), the page says so, waits for it and asks for a new login, since the
// restart ended every token.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { DESKTOP, Service, launchBrowser, logIn, password, restartBinary, waitFor } from "./support.js";

const skip = restartBinary ? false : "the restart program is not built";

let service;
let browser;
let page;

before(async () => {
  if (skip) return;
  service = await new Service([{ type: "617", subtype: "1", serial: "50001", measuring: true }]).start();
  await service.ready();
  browser = await launchBrowser();
  page = await (await browser.newContext({ viewport: DESKTOP })).newPage();
  await logIn(page, service.base);
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

// The web UI's port of each start of the service, from its log.
function uiPorts() {
  const log = fs.readFileSync(path.join(service.folder, "logs", "debug.log"), "utf8");
  return [...log.matchAll(/Starting UI (?:with|without) SSL on port: (\d+)/g)].map((m) => Number(m[1]));
}

test("an app settings change restarts the service; the page waits for it and asks for a new login", { skip }, async (t) => {
  await page.waitForSelector('.meter[data-serial="50001"] .level .result-value', { timeout: 20000 });
  await page.$eval("#settings-service", (d) => (d.open = true));
  await page.waitForSelector("#app-echo");
  await page.uncheck("#app-echo");
  await page.click("#save-service");
  await page.waitForSelector("#service-banner:not([hidden])");
  assert.match(await page.textContent("#service-banner"), /restart/);
  await page.waitForSelector("#login-overlay:not([hidden])", { timeout: 60000 });
  assert.match(await page.textContent("#overlay-reason"), /restarted/);

  // The first service has ended; one service answers, with the new settings in force.
  await waitFor(() => service.process.exitCode !== null || service.process.signalCode !== null, 10000, "the first service to end");
  const pids = await waitFor(() => {
    const found = service.runningPids();
    return found.length > 0 ? found : null;
  }, 20000, "the restarted service");
  assert.equal(pids.length, 1, "one service runs: " + pids.join(", "));
  const ports = await waitFor(() => (uiPorts().length >= 2 ? uiPorts() : null), 20000, "the restarted service's UI");
  if (ports[ports.length - 1] !== service.uiPort) {
    // The UI's port is searched anew at every start: another program took ours while the service
    // was down, so this page's address now leads elsewhere.
    t.skip("the web UI's port " + service.uiPort + " was taken during the restart");
    return;
  }
  const settings = await service.apiJson("getConfig");
  assert.equal(settings.Response.app.echo, false);

  await page.fill("#overlay-password", password);
  // A login in the page reloads it.
  await Promise.all([page.waitForEvent("load", { timeout: 15000 }), page.click("#overlay-login-button")]);
  await page.waitForSelector('.meter[data-serial="50001"] .level .result-value', { timeout: 30000 });
  assert.equal(await page.$("#login-overlay:not([hidden])"), null);
});
