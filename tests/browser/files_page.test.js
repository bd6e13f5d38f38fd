// The files page in headless Chromium against orvalink-sim: several files as one ZIP, a download
// that fails, a copy into the gateway's store with its progress, and file names that look like
// markup.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { DESKTOP, PHONE, Service, launchBrowser, logIn, recordDialogs, screenshot, waitFor } from "./support.js";

const MARKUP = "/DATA/<IMG>.KXL"; // what a meter's 8.3 name can hold
const SCRIPTED = "/DATA/<img src=x onerror=alert(1)>"; // what a client could have named it
const RECORDER = {
  type: "617",
  subtype: "1",
  serial: "50001",
  measuring: true,
  files: [
    { path: "/DATA/R0001.KXL", size: 70000, fill: "noise", seed: 3 },
    { path: "/DATA/R0002.KXL", size: 1500000, fill: "noise", seed: 4 },
    { path: "/DATA/R0003.KXL", size: 20000 },
    { path: MARKUP, size: 1000 },
  ],
};
// Its second file is too big to hold in the page: the browser's own download takes it.
const SPARE = {
  type: "640",
  subtype: "1",
  serial: "50005",
  measuring: true,
  files: [
    { path: "/DATA/L0001.KXL", size: 5000 },
    { path: "/DATA/L0002.KXL", size: 100 * 1048576 },
    { path: "/DATA/L0003.KXL", size: 3000, fill: "noise", seed: 5 },
  ],
};

// No files at all.
const EMPTY = { type: "653", subtype: "1", serial: "50007", measuring: true };

let service;
let browser;
let context;
let page;
let token;
let dialogs;

const section = (serial) => `.meter-files[data-serial="${serial}"]`;
const fileRow = (serial, file) => `${section(serial)} tr.file[data-path="${file}"]`;
const storeRow = (serial, file) => `#store-table tr.store-row[data-serial="${serial}"][data-path="${file}"]`;

async function openFiles() {
  await page.goto(service.base + "/files");
  await page.waitForSelector(fileRow("50001", "/DATA/R0001.KXL"), { timeout: 30000 });
}

before(async () => {
  service = await new Service([RECORDER, SPARE, EMPTY]).start();
  await service.ready();
  token = await service.login();
  await service.metersUp(["50001", "50005", "50007"], token);
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true });
  page = await context.newPage();
  dialogs = recordDialogs(page);
  await logIn(page, service.base);
  await openFiles();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

test("sizes in kB and MB; two selected files give one ZIP that unzip -t accepts", async () => {
  assert.equal(await page.textContent(fileRow("50001", "/DATA/R0001.KXL") + " .file-size"), "68.4 kB");
  assert.equal(await page.textContent(fileRow("50001", "/DATA/R0002.KXL") + " .file-size"), "1.4 MB");
  await page.check(fileRow("50001", "/DATA/R0001.KXL") + " .select-file");
  await page.check(fileRow("50001", "/DATA/R0003.KXL") + " .select-file");
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), page.click(section("50001") + " .zip-button")]);
  const saved = path.join(service.folder, "selected.zip");
  await download.saveAs(saved);
  execFileSync(process.env.ORVA_UNZIP || "unzip", ["-tq", saved]);
  const listing = execFileSync(process.env.ORVA_UNZIP || "unzip", ["-Z1", saved]).toString().trim().split("\n");
  assert.deepEqual(listing.map((n) => n.replace(/^\//, "")).sort(), ["DATA/R0001.KXL", "DATA/R0003.KXL"]);
  await page.waitForSelector(section("50001") + " .zip-status .message.ok");
});

// Clients of the API that ask for the big file of `serial` and never read it, from 127.0.0.1 as
// the page's requests are judged: once one more is refused as busy, they hold every file answer
// that address may be sent.
async function fileAnswersHeld(serial, file) {
  const body = JSON.stringify({ Request: "downloadFile", token, Params: { device: serial, mode: "byPath", value: file } });
  const head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " + Buffer.byteLength(body) + "\r\n\r\n";
  const holders = [];
  const hold = () =>
    new Promise((resolve) => {
      const socket = net.connect({ host: "127.0.0.1", port: service.apiPort }, () => socket.write(head + body));
      socket.pause();
      socket.on("error", () => {});
      holders.push(socket);
      resolve();
    });
  for (let i = 0; i < 8; i++) await hold();
  await waitFor(async () => {
    const reply = await fetch("http://127.0.0.1:" + service.apiPort + "/", { method: "POST", headers: { "Content-Type": "application/json" }, body });
    if (reply.status === 503) return true;
    await reply.body?.cancel();
    await hold();  // it got a place: one more holder
    return false;
  }, 30000, "the file answers to be held");
  return holders;
}

test("a download refused while the gateway sends as many files as it may says so in words; it goes once they are done", async () => {
  const holders = await fileAnswersHeld("50005", "/DATA/L0002.KXL");
  try {
    // One the page reads itself, and one too big for it that goes to the browser's downloads.
    for (const [serial, file] of [["50001", "/DATA/R0001.KXL"], ["50005", "/DATA/L0002.KXL"]]) {
      await page.click(fileRow(serial, file) + " .download-file");
      await page.waitForSelector(fileRow(serial, file) + " .file-status .message.error", { timeout: 30000 });
      assert.equal(await page.textContent(fileRow(serial, file) + " .file-status"), "The gateway is busy sending other files. Please try again in a moment.", file);
    }
    await screenshot(page, "files-busy", PHONE);
    await screenshot(page, "files-busy", DESKTOP);
  } finally {
    for (const socket of holders) socket.destroy();
  }
  await waitFor(async () => {
    await page.click(fileRow("50001", "/DATA/R0001.KXL") + " .download-file");
    const status = fileRow("50001", "/DATA/R0001.KXL") + " .file-status .message";
    await page.waitForSelector(status + ".ok, " + status + ".error", { timeout: 60000 });
    return (await page.getAttribute(status, "class")).includes("ok");
  }, 60000, "the download to go once the others are done");
});

async function stored(serial, file) {
  const answer = await service.apiJson("getFileListFromServer", undefined, token);
  return (answer.Response || []).some((m) => String(m.serial) === serial && m.files.some((f) => f.path === file && f.status === "downloaded"));
}

test("a failed download shows its error on the files page; a stored copy still downloads", async () => {
  await page.waitForSelector(fileRow("50005", "/DATA/L0001.KXL"), { timeout: 30000 });
  assert.equal((await service.apiJson("downloadToServer", { device: "50005", value: "/DATA/L0003.KXL" }, token)).Status, "ok");
  await waitFor(() => stored("50005", "/DATA/L0003.KXL"), 30000, "the stored copy");
  // The meter is unplugged after the page listed its files.
  service.writeMeters([RECORDER, EMPTY]);
  await waitFor(async () => {
    const answer = await service.apiJson("getResults", { results: ["-"] }, token);
    return !(answer.Response || []).some((m) => String(m.serial) === "50005");
  }, 30000, "the meter to be gone");
  for (const file of ["/DATA/L0001.KXL", "/DATA/L0002.KXL"]) {
    await page.click(fileRow("50005", file) + " .download-file");
    await page.waitForSelector(fileRow("50005", file) + " .file-status .message.error", { timeout: 30000 });
    assert.equal(await page.textContent(fileRow("50005", file) + " .file-status"), "Device not found", file);
    assert.equal(await page.getAttribute("body", "data-page"), "files", "the page stays");
    assert.ok(page.url().endsWith("/files"));
  }
  await page.waitForSelector(storeRow("50005", "/DATA/L0003.KXL") + '[data-status="downloaded"]', { timeout: 30000 });
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 30000 }), page.click(storeRow("50005", "/DATA/L0003.KXL") + " .download-stored")]);
  const saved = path.join(service.folder, "unplugged-copy");
  await download.saveAs(saved);
  assert.equal(fs.statSync(saved).size, 3000);
});

test("a store fetch shows progress and ends downloaded; the stored copy downloads", async () => {
  const file = "/DATA/R0002.KXL";
  await page.click(fileRow("50001", file) + " .store-file");
  // Progress from the "downloadFileStatus" messages of channel "UI".
  await page.waitForSelector(storeRow("50001", file) + '[data-status="downloading"] progress', { timeout: 30000 });
  await page.waitForSelector(storeRow("50001", file) + '[data-status="downloaded"]', { timeout: 60000 });
  assert.match(await page.textContent(storeRow("50001", file) + " .store-state"), /^downloaded \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), page.click(storeRow("50001", file) + " .download-stored")]);
  const saved = path.join(service.folder, "stored-copy");
  await download.saveAs(saved);
  assert.equal(fs.statSync(saved).size, 1500000);
});

test("a meter file named like markup shows as that text on the files page and in the store view; no dialog opens", async () => {
  // The meter's own name, markup in 8.3 form, fetched into the store for real.
  assert.equal((await service.apiJson("downloadToServer", { device: "50001", value: MARKUP }, token)).Status, "ok");
  await waitFor(() => stored("50001", MARKUP), 30000, "the stored copy");
  // A name no 8.3 meter can hold comes the same way in the answers the page is given.
  await page.route("**/", async (route) => {
    const request = route.request();
    const body = request.method() === "POST" ? request.postData() || "" : "";
    if (!/"Request":"(getFileList|getFileListFromServer)"/.test(body)) return route.continue();
    const answer = await route.fetch();
    const text = (await answer.text()).split(JSON.stringify(MARKUP)).join(JSON.stringify(SCRIPTED));
    await route.fulfill({ response: answer, body: text });
  });
  await openFiles();
  await page.waitForSelector(storeRow("50001", SCRIPTED), { timeout: 30000 });
  assert.equal(await page.textContent(fileRow("50001", SCRIPTED) + " .file-name"), SCRIPTED);
  assert.equal(await page.textContent(storeRow("50001", SCRIPTED) + " .file-name"), SCRIPTED);
  await page.unroute("**/");
  await openFiles();
  await page.waitForSelector(storeRow("50001", MARKUP), { timeout: 30000 });
  assert.equal(await page.textContent(fileRow("50001", MARKUP) + " .file-name"), MARKUP);
  assert.equal(await page.textContent(storeRow("50001", MARKUP) + " .file-name"), MARKUP);
  assert.equal(await page.$$eval("#file-lists img, #store-table img", (images) => images.length), 0, "no element made of a name");
  assert.deepEqual(dialogs, []);
});

test("a file deleted with its confirmation leaves the meter", async () => {
  const row = fileRow("50001", "/DATA/R0003.KXL");
  await page.click(row + " .delete-file");
  await page.click(row + " .confirm-yes");
  await page.waitForSelector(row, { state: "detached", timeout: 30000 });
  const listing = await service.apiJson("getFileList", { devices: ["50001"] }, token);
  assert.ok(!listing.Response[0].files.some((f) => f.name === "/DATA/R0003.KXL"));
});

test("a meter without files says so, without a table head, a selection or a ZIP button", async () => {
  const message = section("50007") + " > .message";
  await waitFor(async () => (await page.textContent(message)) === "No files on this meter.", 30000, "the empty meter's words").catch(async (e) => {
    throw new Error(e.message + "; it says: " + (await page.textContent(message)));
  });
  assert.equal(await page.$(section("50007") + " table thead"), null);
  assert.equal(await page.isHidden(section("50007") + " .select-all"), true);
  assert.equal(await page.isHidden(section("50007") + " .zip-button"), true);
  assert.equal(await page.isVisible(section("50007") + " .refresh"), true);
});

// The answer to a delete and the channel's "deleted" message come on two roads, in either order.
const DELETION_ORDERS = [
  { order: "the answer first", file: "/DATA/R0001.KXL" },
  { order: "the message first", file: "/DATA/R0002.KXL" },
];

test("a stored copy deleted while its file is on the meter stays as deleted, whichever comes first, and on Refresh; it offers neither download nor delete", async () => {
  const ask = storeRow("50001", DELETION_ORDERS[0].file);
  for (const { file } of DELETION_ORDERS) {
    if (!(await stored("50001", file))) assert.equal((await service.apiJson("downloadToServer", { device: "50001", value: file }, token)).Status, "ok");
    await waitFor(() => stored("50001", file), 60000, "the stored copy of " + file);
  }
  await page.click("#refresh-store");
  await page.waitForSelector(ask + '[data-status="downloaded"]', { timeout: 30000 });
  // A listing that comes while the question is open leaves it open, as it is, until it is answered.
  await page.click(ask + " .delete-stored");
  await page.click("#refresh-store");
  await waitFor(async () => (await page.textContent("#store-message")) === "", 30000, "the store's listing");
  assert.equal(await page.textContent(ask + " .question"), "Delete the stored copy?");
  await page.click(ask + " .confirm-no");
  assert.match(await page.textContent(ask + " .store-state"), /^downloaded/, "a cancelled question shows the row's state again");

  // A page of its own, whose channel messages and answers this test lets through in its order.
  const other = await context.newPage();
  const held = { message: new Map(), answer: new Map() };
  const through = { message: new Set(), answer: new Set() };
  // By the name's stem, which the stored copy's name keeps.
  const fileIn = (text) => DELETION_ORDERS.map((d) => d.file).find((f) => text.includes(f.split("/").pop().split(".")[0]));
  await other.routeWebSocket(/.*/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage(async (m) => {
      const file = /"deleted"/.test(String(m)) ? fileIn(String(m)) : null;
      if (file && held.message.has(file)) await held.message.get(file);
      ws.send(m);
      if (file) through.message.add(file);
      if (/"Request": "subscribeChannel", "Status": "ok"|"Channel": "UI", "Status": "ok"/.test(String(m))) through.joined = true;
    });
  });
  await other.route("**/", async (route) => {
    const body = route.request().method() === "POST" ? route.request().postData() || "" : "";
    const file = /"Request":"deleteFromServer"/.test(body) ? fileIn(body) : null;
    if (!file) return route.continue();
    const answer = await route.fetch();
    if (held.answer.has(file)) await held.answer.get(file);
    await route.fulfill({ response: answer });
    through.answer.add(file);
  });
  // The page has taken in what `release` lets through once the row's state is drawn anew (or
  // the row is gone).
  const taken = async (row, release) => {
    await other.$eval(row + " .store-state > *", (n) => (n.dataset.before = "yes"));
    release();
    await waitFor(async () => !(await other.$(row + ' .store-state > [data-before="yes"]')), 30000, "the page to take it in");
  };
  await other.goto(service.base + "/files");
  await waitFor(() => through.joined, 30000, "the page to join the progress channel");
  for (const { order, file } of DELETION_ORDERS) {
    const row = storeRow("50001", file);
    await other.waitForSelector(row + '[data-status="downloaded"]', { timeout: 30000 });
    const [firstRoad, secondRoad] = order === "the answer first" ? ["answer", "message"] : ["message", "answer"];
    let release;
    held[secondRoad].set(file, new Promise((r) => (release = r)));
    await other.click(row + " .delete-stored");
    await other.click(row + " .confirm-yes");
    await waitFor(() => through[firstRoad].has(file), 30000, order + ": the " + firstRoad + " for " + file);
    await waitFor(async () => !/Deleting/.test((await other.$(row)) ? await other.textContent(row + " .store-state") : ""), 30000, order + ": the " + firstRoad + " taken in");
    if (await other.$(row)) {
      await taken(row, release);
    } else {
      release();
    }
    await waitFor(() => through[secondRoad].has(file), 30000, order + ": the " + secondRoad + " for " + file);
    // The end state, which neither road changes afterwards.
    await other.waitForSelector(row + '[data-status="deleted"]', { timeout: 30000 }).catch((e) => {
      throw new Error(order + ": " + e.message);
    });
    assert.equal(await other.textContent(row + " .store-state"), "copy deleted", order);
    assert.equal(await other.isHidden(row + " .download-stored"), true, order + ": a deleted row offers a download");
    assert.equal(await other.isHidden(row + " .delete-stored"), true, order + ": a deleted row offers a delete");
  }
  await other.close();
  for (const { file } of DELETION_ORDERS) {
    const row = storeRow("50001", file);
    await page.click("#refresh-store");
    await page.waitForSelector(row + '[data-status="deleted"]', { timeout: 30000 });
    assert.equal(await page.textContent(row + " .store-state"), "copy deleted");
    assert.equal(await page.isHidden(row + " .download-stored"), true, "a deleted row offers a download");
    assert.equal(await page.isHidden(row + " .delete-stored"), true, "a deleted row offers a delete");
  }
});

test("a meter that does not answer: its files say so, and since when", async () => {
  const silent = { type: "611", subtype: "1", serial: "50008", silent: 100 };
  const plugged = Date.now();
  service.writeMeters([RECORDER, EMPTY, silent]);
  await service.metersUp([silent.serial], token);
  const noticed = await waitFor(async () => {
    const answer = await service.apiJson("getStatus", { devices: [silent.serial] }, token);
    return answer.Response && answer.Response[0] && answer.Response[0].status === "failed" ? Date.now() : null;
  }, 60000, "the meter to stop answering");
  await openFiles();
  const message = section(silent.serial) + " > .message";
  const text = await waitFor(async () => {
    const t = await page.textContent(message);
    return /^The meter does not answer since \d\d:\d\d:\d\d, so its files cannot be read\.$/.test(t) ? t : null;
  }, 150000, "the silent meter's words").catch(async (e) => {
    throw new Error(e.message + "; it says: " + (await page.textContent(message)));
  });
  const [h, m, sec] = /(\d\d):(\d\d):(\d\d)/.exec(text).slice(1).map(Number);
  const since = new Date();
  since.setHours(h, m, sec, 0);
  if (since.getTime() - Date.now() > 12 * 3600 * 1000) since.setDate(since.getDate() - 1);
  assert.ok(since.getTime() >= plugged - 1000 && since.getTime() <= noticed + 3000, "since " + since.toISOString());
});

// Its answers take a while, so that its unplug comes while a new copy is made.
const COPIER = {
  type: "617",
  subtype: "1",
  serial: "50009",
  measuring: true,
  answerDelayMs: 100,
  files: [{ path: "/DATA/C0001.KXL", size: 1500000, fill: "noise", seed: 7 }],
};

test("copying a stored file again shows the new copy's progress, and through an unplug the stored copy stays downloadable", async () => {
  const file = "/DATA/C0001.KXL";
  service.writeMeters([...service.meters, COPIER]);
  await service.metersUp([COPIER.serial], token);
  await waitFor(async () => (await service.apiJson("downloadToServer", { device: COPIER.serial, value: file }, token)).StatusMessage !== "Device not found", 30000, "the store to take the meter in");
  await waitFor(() => stored(COPIER.serial, file), 120000, "the stored copy");
  await page.click("#refresh-files");
  await page.waitForSelector(fileRow(COPIER.serial, file), { timeout: 60000 });
  const row = storeRow(COPIER.serial, file);
  await page.click("#refresh-store");
  await page.waitForSelector(row + '[data-status="downloaded"]', { timeout: 30000 });
  const when = /^downloaded (.+)$/.exec(await page.textContent(row + " .store-state"))[1];

  await page.click(fileRow(COPIER.serial, file) + " .store-file");
  await page.click(fileRow(COPIER.serial, file) + " .store-again", { timeout: 30000 });
  await page.waitForSelector(row + '[data-status="downloading"]', { timeout: 30000 });
  const progress = await page.textContent(row + " .store-state .progress-text");
  const shown = /^being copied · (\d+) %$/.exec(progress);
  assert.ok(shown && Number(shown[1]) < 100, "the new copy's own bytes: " + progress);
  const kept = "the copy of " + when + " can still be downloaded";
  assert.equal(await page.textContent(row + " .store-state .kept-copy"), kept);

  service.writeMeters(service.meters.filter((m) => m.serial !== COPIER.serial));
  await page.waitForSelector(row + '[data-status="disconnected"]', { timeout: 30000 });
  assert.equal(await page.textContent(row + " .store-state .message.error"), "stopped: the meter is disconnected");
  assert.equal(await page.textContent(row + " .store-state .kept-copy"), kept);
  await screenshot(page, "files-copy-cut", DESKTOP);
  await screenshot(page, "files-copy-cut", PHONE);
  await page.setViewportSize(DESKTOP);
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), page.click(row + " .download-stored")]);
  const saved = path.join(service.folder, "kept-copy");
  await download.saveAs(saved);
  assert.equal(fs.statSync(saved).size, 1500000);
  await page.waitForSelector(row + " .store-state .message.ok", { timeout: 30000 });
});

test("screenshots of the files page at desktop and phone width, no sideways scroll", async () => {
  await screenshot(page, "files", DESKTOP);
  await screenshot(page, "files", PHONE);
});
