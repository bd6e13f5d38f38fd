// A page opened after one of the meters fell silent: the card says so from its first paint, with
// the last values the gateway holds, its setup download says the meter does not answer, and no
// Setup panel waits on it to offer copy targets, which come from the gateway's model table.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { DESKTOP, PHONE, Service, launchBrowser, logIn, screenshot, waitFor } from "./support.js";

const SILENT = "60009";
const METERS = [
  { type: "640", subtype: "1", serial: "60001", measuring: true },
  { type: "640", subtype: "1", serial: "60002", measuring: true },
  { type: "617", subtype: "1", serial: "60003", measuring: true },
  // Answers its first requests, so it is found and gives values, then nothing.
  { type: "653", subtype: "1", serial: SILENT, measuring: true, silent: 100 },
];
const SERIALS = METERS.map((m) => m.serial);

let service;
let browser;
let token;

const card = (serial) => `.meter[data-serial="${serial}"]`;

// The page's request names, in the order it sent them.
function recordRequests(page) {
  const sent = [];
  page.on("request", (r) => {
    const name = r.method() === "POST" ? /"Request":"([^"]+)"/.exec(r.postData() || "") : null;
    if (name) sent.push({ name: name[1], body: r.postData() });
  });
  return sent;
}

async function openPage(options = {}) {
  const context = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true });
  const page = await context.newPage();
  if (options.prepare) await options.prepare(page);
  await logIn(page, service.base);
  for (const serial of SERIALS) await page.waitForSelector(card(serial), { timeout: 30000 });
  return page;
}

before(async () => {
  service = await new Service(METERS).start();
  await service.ready();
  token = await service.login();
  await service.metersUp(SERIALS, token);
  await waitFor(async () => {
    const answer = await service.apiJson("getStatus", { devices: [SILENT] }, token);
    return answer.Response && answer.Response[0] && answer.Response[0].status === "failed";
  }, 90000, "the meter to stop answering");
  // Its latest values are those of a poll it did not answer, while its history holds the
  // values it gave before.
  await waitFor(async () => {
    const answer = await service.apiJson("getResults", { devices: [SILENT] }, token);
    const latest = (answer.Response || [])[0];
    return latest && Array.isArray(latest.results) && latest.results.length === 0;
  }, 180000, "the silent meter's latest values to be empty");
  const history = await service.apiJson("getResultsHistory", { period: 600, devices: [SILENT] }, token);
  assert.ok((history.Response[0].results[0].values || []).some((v) => v !== null), "the history holds its values");
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

test("a card of a meter that fell silent before the page opened says so with its last values from the first paint, before any status answer", async () => {
  const held = [];
  const statusEnded = [];
  const page = await openPage({
    prepare: async (p) => {
      // Every text the card's headline shows, from its first paint on.
      await p.addInitScript(() => {
        window.headlineTexts = [];
        new MutationObserver(() => {
          for (const n of document.querySelectorAll('.meter[data-serial="60009"] .levels')) {
            const text = n.textContent;
            if (window.headlineTexts.at(-1) !== text) window.headlineTexts.push(text);
          }
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      // The silent meter's status requests get no answer here: whatever the card says comes
      // before any of them has ended.
      await p.route("**/", async (route) => {
        const r = route.request();
        const body = r.method() === "POST" ? r.postData() || "" : "";
        if (/"Request":"getStatus"/.test(body) && body.includes(SILENT)) held.push(route);
        else await route.continue();
      });
      p.on("requestfailed", (r) => /"Request":"getStatus"/.test(r.postData() || "") && (r.postData() || "").includes(SILENT) && statusEnded.push(r));
    },
  });
  const note = card(SILENT) + " .silence-note";
  await waitFor(async () => /^The meter does not answer\. Its last values, greyed below, are from \d\d:\d\d:\d\d\.$/.test(await page.textContent(note)), 30000, "the silent meter's note").catch(async (e) => {
    throw new Error(e.message + "; it says: " + (await page.textContent(card(SILENT))));
  });
  assert.equal(statusEnded.length, 0, "the card waited for a status request to fail");
  assert.ok(held.length >= 1, "the card asked for the status");
  assert.match(await page.textContent(card(SILENT) + " .meter-state"), /^not answering since \d\d:\d\d:\d\d$/);
  assert.equal(await page.getAttribute(card(SILENT), "class"), "meter stale");
  const value = await page.textContent(card(SILENT) + " .level .result-value");
  assert.match(value, /\d/, "a last value is shown");
  const texts = await page.evaluate(() => window.headlineTexts);
  assert.ok(!texts.some((t) => /reported no values/.test(t)), "the card said: " + texts.join(" | "));
  await screenshot(page, "silent-first-paint", DESKTOP);
  await screenshot(page, "silent-first-paint", PHONE);
  await page.unroute("**/");
  for (const route of held) await route.continue().catch(() => {});
  await page.context().close();
});

test("a silent meter's setup download says the meter does not answer", async () => {
  const page = await openPage();
  await waitFor(async () => /^The meter does not answer/.test(await page.textContent(card(SILENT) + " .silence-note")), 30000, "the silent meter's note");
  await page.click(card(SILENT) + " .setup-button");
  await page.click(card(SILENT) + " .get-setup");
  const message = card(SILENT) + " .setup-message";
  await waitFor(async () => !/Reading/.test(await page.textContent(message)), 90000, "the setup read's end");
  assert.equal(await page.textContent(message), SILENT + ": The meter does not answer, so its setup cannot be read.");
  await page.context().close();
});

test("every Setup panel offers its copy targets at once, asking no meter, by the gateway's model table", async () => {
  const page = await openPage();
  const sent = recordRequests(page);
  const offered = async (serial) => {
    await page.click(card(serial) + " .setup-button");
    await page.waitForSelector(`${card(serial)} .copy-target, ${card(serial)} .no-targets`, { timeout: 15000 });
    return page.$$eval(card(serial) + " .copy-target", (b) => b.map((x) => x.value));
  };
  assert.deepEqual(await offered("60001"), ["60002"]);
  assert.deepEqual(await offered("60002"), ["60001"]);
  assert.deepEqual(await offered("60003"), [], "no other 617");
  assert.deepEqual(await offered(SILENT), [], "no other 653");
  assert.equal(await page.textContent(card("60001") + " .copy-box label"), " 60002 (KX 640)");
  // What the page asks anyway: the meters' status and the history of the silent one.
  const asked = sent.map((r) => r.name).filter((name) => !["getStatus", "getResultsHistory", "getConfig"].includes(name));
  assert.deepEqual(asked, [], "the panels asked: " + asked.join(", "));
  await page.context().close();
});

test("the page holds no setup rule of its own: a table in the page data that lets a 653 take a 640 setup offers the silent 653", async () => {
  const page = await openPage({
    // Changed before the page reads it.
    prepare: (p) =>
      p.addInitScript(() =>
        document.addEventListener("DOMContentLoaded", () => {
          const block = document.getElementById("page-data");
          const data = block ? JSON.parse(block.textContent) : {};
          if (!data.meterModels) return;
          data.meterModels.setups["653"].push("640");
          block.textContent = JSON.stringify(data);
        }),
      ),
  });
  await page.click(card("60001") + " .setup-button");
  await page.waitForSelector(card("60001") + " .copy-target", { timeout: 15000 });
  assert.deepEqual(await page.$$eval(card("60001") + " .copy-target", (b) => b.map((x) => x.value)), ["60002", SILENT]);
  await page.context().close();
});
