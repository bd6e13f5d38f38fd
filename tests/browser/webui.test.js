// Start-up and login in headless Chromium against orvalink-sim with two simulated meters: the
// loading page, the login page, live values and a plain file download.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { DESKTOP, PHONE, Service, launchBrowser, password, screenshot, waitFor } from "./support.js";

let service;
let browser;
let context;
let page;

before(async () => {
  service = await new Service(
    [
      { type: "617", subtype: "1", serial: "50001", files: [{ path: "/DATA/R0001.KXL", size: 70000, fill: "noise", seed: 3 }] },
      { type: "663", subtype: "1", serial: "050002" },
    ],
    { holdReady: true },
  ).start();
  browser = await launchBrowser();
  context = await browser.newContext({ acceptDownloads: true });
  page = await context.newPage();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

test("loading page until start-up completes, then the login page by itself", async () => {
  await waitFor(async () => {
    try {
      return (await fetch(service.base + "/ready")).status === 500;
    } catch (e) {
      return false;
    }
  }, 20000, "the UI to listen");
  await page.goto(service.base + "/");
  assert.equal(await page.getAttribute("body", "data-page"), "loading");
  const version = (await page.textContent("#version")).trim();
  assert.ok(version.length > 0);
  await screenshot(page, "loading", PHONE);
  await screenshot(page, "loading", DESKTOP);
  service.release();
  await page.waitForSelector("#login-form", { timeout: 20000 });
  assert.equal((await page.textContent("#version")).trim(), version);
});

test("login: a wrong password shows the API's message, the right one opens the main page", async () => {
  await page.fill("#password", "not the password");
  await page.click("#login-button");
  await page.waitForFunction(() => /Wrong/.test(document.getElementById("login-message").textContent));
  assert.match(await page.textContent("#login-message"), /Wrong password/);
  await page.fill("#password", password);
  await page.click("#login-button");
  await page.waitForSelector("body[data-page=index]", { timeout: 10000 });
  const cookies = await context.cookies(service.base);
  const token = cookies.find((c) => c.name === "token");
  assert.ok(token && token.value.length > 0);
  assert.equal(token.sameSite, "Strict");
});

test("live: each meter shows its serial and a value that changes", async () => {
  for (const serial of ["50001", "050002"]) {
    await page.waitForSelector(`.meter[data-serial="${serial}"] .meter-serial`, { timeout: 15000 });
    assert.equal((await page.textContent(`.meter[data-serial="${serial}"] .meter-serial`)).trim(), serial);
  }
  const values = () => page.$$eval(".meter .result-value", (cells) => cells.map((c) => c.textContent).join("|"));
  const first = await waitFor(async () => {
    const v = await values();
    return v.length > 0 ? v : null;
  }, 15000, "live values");
  await waitFor(async () => (await values()) !== first, 20000, "a changed value");
});

test("files page lists a meter's files and downloads one byte-identical", async () => {
  await page.goto(service.base + "/files");
  const row = '.meter-files[data-serial="50001"] tr.file[data-path="/DATA/R0001.KXL"]';
  await page.waitForSelector(row, { timeout: 20000 });
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 30000 }), page.click(row + " .download-file")]);
  assert.equal(download.suggestedFilename(), "R0001.KXL");
  const saved = path.join(service.folder, "downloaded");
  await download.saveAs(saved);
  const token = (await context.cookies(service.base)).find((c) => c.name === "token").value;
  const direct = await service.api("downloadFile", { device: "50001", mode: "byPath", value: "/DATA/R0001.KXL" }, token);
  assert.equal(direct.status, 200);
  const expected = Buffer.from(await direct.arrayBuffer());
  assert.equal(expected.length, 70000);
  assert.ok(fs.readFileSync(saved).equals(expected));
});

test("API page lists the requests", async () => {
  await page.goto(service.base + "/api");
  for (const name of ["getStatus", "login"]) {
    assert.equal((await page.textContent(`#request-${name} code`)).trim(), name);
  }
});
