// The files page: each meter's files (download one, several as one ZIP, delete, fetch into the
// gateway's store) and the store itself, whose transfers report their progress on the
// WebSocket channel "UI".

import { byId, clockText, el, errorText, failed, reloadOnceSettingsChange, request, say, sizeText } from "./core.js";
import { BROWSER_DOWNLOAD_FROM, downloadByBrowser, downloadThroughPage, downloadsActive } from "./downloads.js";
import { isQuiet, silenceOf } from "./silence.js";
import { LiveSocket, websocketPort } from "./socket.js";

const LIST_LIMIT_MS = 120000;
const LISTINGS_AT_ONCE = 2;

const STORE_STATES = {
  queued: "waiting to be copied",
  downloading: "being copied",
  current: "copying the recording",
  downloaded: "downloaded",
  disconnected: "stopped: the meter is disconnected",
  deleted: "copy deleted",
  skipped: "skipped",
  failed: "failed",
};

const NO_COPY = new Set(["deleted", "skipped", "failed"]);

function progressBar(fraction) {
  const bar = el("progress", { max: "100" });
  if (typeof fraction === "number" && Number.isFinite(fraction)) bar.value = Math.max(0, Math.min(100, Math.round(fraction * 100)));
  else bar.removeAttribute("value");
  return bar;
}

// A status cell next to a file: progress, a message, or a question with its buttons.
class RowStatus {
  constructor(cell) {
    this.cell = cell;
  }
  // Whether a question waits for its answer.
  get asking() {
    return this.cell.querySelector(".question") !== null;
  }
  clear() {
    this.cell.replaceChildren();
  }
  message(text, kind) {
    this.cell.replaceChildren(el("span", { class: "message " + (kind || ""), text }));
  }
  progress(fraction, text) {
    this.cell.replaceChildren(progressBar(fraction), " ", el("span", { class: "progress-text", text }));
  }
  // `onNo` runs after a Cancel has cleared the cell.
  ask(question, yesText, onYes, onNo) {
    this.cell.replaceChildren(
      el("span", { class: "question", text: question }),
      " ",
      el("button", { type: "button", class: "danger confirm-yes", text: yesText, onclick: onYes }),
      " ",
      el("button", {
        type: "button",
        class: "confirm-no",
        text: "Cancel",
        onclick: () => {
          this.clear();
          if (onNo) onNo();
        },
      }),
    );
  }
}

// One download of a meter file or a stored copy, with its progress in `status`.
async function download(status, name, params, size, fallbackName) {
  if (typeof size === "number" && size > BROWSER_DOWNLOAD_FROM) {
    status.message("Handed to the browser's downloads.", "ok");
    downloadByBrowser(name, params, (error) => status.message(error, "error"));
    return;
  }
  status.progress(size > 0 ? 0 : undefined, "starting…");
  const result = await downloadThroughPage(name, params, {
    expected: name === "downloadFile" ? size : undefined,
    fallbackName,
    progress: (received) =>
      size > 0 && name === "downloadFile"
        ? status.progress(received / size, Math.floor((100 * received) / size) + " %")
        : status.progress(undefined, sizeText(received) + " so far"),
  });
  if (result.ok) status.message("Downloaded (" + sizeText(result.bytes) + ").", "ok");
  else status.message(result.error, "error");
}

class MeterFiles {
  constructor(page, serial, type) {
    this.page = page;
    this.serial = serial;
    this.message = el("p", { class: "message", role: "status" });
    this.zipStatus = new RowStatus(el("span", { class: "zip-status" }));
    this.table = el("table", { class: "files" });
    this.zipButton = el("button", { type: "button", class: "zip-button", text: "Download selected as ZIP", disabled: true, hidden: true, onclick: () => this.downloadZip() });
    this.section = el(
      "section",
      { class: "meter-files", dataset: { serial } },
      el("h2", {}, el("span", { class: "meter-model", text: type || "" }), " ", el("span", { class: "meter-serial", text: serial })),
      el(
        "div",
        { class: "controls" },
        (this.selectAllButton = el("button", { type: "button", class: "select-all", text: "Select all", hidden: true, onclick: () => this.selectAll() })),
        this.zipButton,
        el("button", { type: "button", class: "refresh", text: "Refresh", onclick: () => this.load() }),
        this.zipStatus.cell,
      ),
      this.message,
      this.table,
    );
  }

  async load() {
    say(this.message, "Reading the meter's files…", "busy");
    const answer = await request("getFileList", { devices: [this.serial], mode: "flat" }, { timeoutMs: LIST_LIMIT_MS });
    if (failed(answer)) return say(this.message, errorText(answer), "error");
    const entry = (Array.isArray(answer.Response) ? answer.Response : []).find((m) => m && String(m.serial) === this.serial);
    if (!entry) return say(this.message, "The meter is not connected.", "error");
    if (entry.status === "failed" || !Array.isArray(entry.files)) return this.failedListing(entry.error || "The files could not be read.");
    this.files = entry.files.filter((f) => f && typeof f.name === "string");
    this.render();
    say(this.message, this.files.length ? "" : "No files on this meter.", "");
  }

  // A listing that failed because the meter is silent says so, and since when; the gateway's
  // own words stay beside it.
  async failedListing(text) {
    say(this.message, text, "error");
    const silence = await silenceOf(this.serial);
    if (!isQuiet(silence)) return;
    const since = silence.since ? "since " + clockText(silence.since) : "since before " + clockText(silence.before);
    say(this.message, "The meter does not answer " + since + ", so its files cannot be read.", "error");
    this.message.title = text;
  }

  render() {
    const any = this.files.length > 0;
    this.selectAllButton.hidden = !any;
    this.zipButton.hidden = !any;
    if (!any) {
      this.table.replaceChildren();
      this.updateZipButton();
      return;
    }
    const head = el(
      "tr",
      {},
      el("th", { class: "pick" }, ""),
      el("th", { text: "File" }),
      el("th", { class: "num", text: "Size" }),
      el("th", { text: "Created" }),
      el("th", { text: "" }),
      el("th", { text: "" }),
    );
    const rows = this.files.map((file) => this.row(file));
    this.table.replaceChildren(el("thead", {}, head), el("tbody", {}, ...rows));
    this.updateZipButton();
  }

  row(file) {
    const statusCell = el("td", { class: "file-status" });
    const status = new RowStatus(statusCell);
    const pick = el("input", { type: "checkbox", class: "select-file", "aria-label": "Select " + file.name, onchange: () => this.updateZipButton() });
    pick.dataset.path = file.name;
    const row = el(
      "tr",
      { class: "file", dataset: { path: file.name } },
      el("td", { class: "pick" }, pick),
      el("td", { class: "file-name", text: file.name }),
      el("td", { class: "file-size num", text: sizeText(file.size), title: file.size + " bytes" }),
      el("td", { class: "file-date", text: file.dateCreated || "" }),
      el(
        "td",
        { class: "actions" },
        el("button", { type: "button", class: "download-file", text: "Download", onclick: () => this.downloadOne(file, status) }),
        el("button", { type: "button", class: "store-file", text: "To the gateway", onclick: () => this.toStore(file, status, false) }),
        el("button", { type: "button", class: "delete-file danger", text: "Delete", onclick: () => status.ask("Delete it from the meter?", "Delete", () => this.remove(file, status, row)) }),
      ),
      statusCell,
    );
    return row;
  }

  selected() {
    return [...this.table.querySelectorAll("input.select-file:checked")].map((i) => i.dataset.path);
  }

  selectAll() {
    const boxes = [...this.table.querySelectorAll("input.select-file")];
    const all = boxes.every((b) => b.checked);
    for (const b of boxes) b.checked = !all;
    this.updateZipButton();
  }

  updateZipButton() {
    const count = this.selected().length;
    this.zipButton.disabled = count === 0;
    this.zipButton.textContent = count ? "Download " + count + " as ZIP" : "Download selected as ZIP";
  }

  downloadOne(file, status) {
    return download(status, "downloadFile", { device: this.serial, mode: "byPath", value: file.name }, file.size, file.name.split("/").pop());
  }

  downloadZip() {
    const paths = this.selected();
    if (paths.length === 0) return;
    const size = this.files.filter((f) => paths.includes(f.name)).reduce((sum, f) => sum + (f.size || 0), 0);
    return download(this.zipStatus, "downloadFileList", { device: this.serial, files: paths }, size, this.serial + ".zip");
  }

  async toStore(file, status, force) {
    const asked = Date.now();
    status.message("Asking the gateway to copy it…", "busy");
    const answer = await request("downloadToServer", { device: this.serial, value: file.name, force }, { timeoutMs: 60000 });
    if (failed(answer)) {
      const text = errorText(answer);
      if (text === "file already downloaded") {
        status.cell.replaceChildren(
          el("span", { class: "message", text: "Already stored on the gateway. " }),
          el("button", { type: "button", class: "store-again", text: "Copy again", onclick: () => this.toStore(file, status, true) }),
        );
      } else status.message(text, "error");
      return;
    }
    status.message("Being copied to the gateway: see below.", "ok");
    this.page.store.expect({ serial: this.serial, path: file.name, size: file.size, dateCreated: file.dateCreated }, asked);
  }

  async remove(file, status, row) {
    status.message("Deleting…", "busy");
    const answer = await request("deleteFile", { device: this.serial, path: file.name }, { timeoutMs: 60000 });
    if (failed(answer)) return status.message(errorText(answer), "error");
    row.remove();
    this.files = this.files.filter((f) => f !== file);
    this.updateZipButton();
    say(this.message, "Deleted " + file.name + ".", "ok");
  }
}

// The gateway's download store, kept up to date by the channel's progress messages.
class StoreView {
  constructor(table, message) {
    this.table = table;
    this.message = message;
    this.rows = new Map();
    this.body = el("tbody");
    this.table.replaceChildren(
      el(
        "thead",
        {},
        el("tr", {}, el("th", { text: "Meter" }), el("th", { text: "File" }), el("th", { class: "num", text: "Size" }), el("th", { text: "Created" }), el("th", { text: "State" }), el("th", { text: "" })),
      ),
      this.body,
    );
  }

  async load() {
    say(this.message, "Reading the store…", "busy");
    const answer = await request("getFileListFromServer", undefined, { timeoutMs: 60000 });
    if (failed(answer)) return say(this.message, errorText(answer), "error");
    const meters = Array.isArray(answer.Response) ? answer.Response : [];
    let count = 0;
    for (const meter of meters) {
      for (const file of Array.isArray(meter.files) ? meter.files : []) {
        if (!file || typeof file.path !== "string") continue;
        this.update(Object.assign({ serial: String(meter.serial) }, file));
        count += 1;
      }
    }
    say(this.message, count || this.rows.size ? "" : "Nothing is stored on the gateway yet.", "");
  }

  key(serial, path) {
    return String(serial) + "\n" + String(path);
  }

  // A fetch asked for at `asked`: waiting, unless its progress has come already. A stored copy
  // stays stored, and downloadable, until the new one is whole.
  expect(info, asked) {
    const entry = this.rows.get(this.key(info.serial, info.path));
    if (entry && entry.heard >= asked) return;
    const kept = entry && entry.info.status === "downloaded" ? entry.info.dateDownloaded : entry && entry.info.storedCopyDownloaded;
    this.update(Object.assign({}, info, { status: "queued", downloadedSize: 0 }, kept ? { storedCopyDownloaded: kept } : {}));
  }

  // A "downloadFileStatus" message of the channel.
  progress(info) {
    this.update(info);
    const entry = this.rows.get(this.key(info.serial, info.path));
    if (entry) entry.heard = Date.now();
  }

  // A store row from the listing, a fetch just asked for, or a progress message.
  update(info) {
    if (!info || typeof info.path !== "string") return;
    const key = this.key(info.serial, info.path);
    let entry = this.rows.get(key);
    if (!entry) {
      entry = this.makeRow(info);
      this.rows.set(key, entry);
      this.body.append(entry.row);
      say(this.message, "", "");
    }
    // Only what says so names a stored copy kept beside a new one.
    if (!("storedCopyDownloaded" in info)) delete entry.info.storedCopyDownloaded;
    Object.assign(entry.info, info);
    this.renderState(entry);
  }

  makeRow(info) {
    const stateCell = el("td", { class: "store-state" });
    const actionCell = el("td", { class: "actions" });
    const entry = { info: Object.assign({}, info), stateCell, status: new RowStatus(stateCell), heard: 0 };
    entry.row = el(
      "tr",
      { class: "store-row", dataset: { serial: String(info.serial), path: info.path } },
      el("td", { class: "store-serial", text: String(info.serial) }),
      el("td", { class: "file-name", text: info.path }),
      (entry.sizeCell = el("td", { class: "file-size num" })),
      (entry.dateCell = el("td", { class: "file-date" })),
      stateCell,
      actionCell,
    );
    entry.downloadButton = el("button", { type: "button", class: "download-stored", text: "Download", onclick: () => this.downloadStored(entry) });
    entry.deleteButton = el("button", {
      type: "button",
      class: "delete-stored danger",
      text: "Delete copy",
      onclick: () => entry.status.ask("Delete the stored copy?", "Delete", () => this.deleteStored(entry), () => this.renderState(entry)),
    });
    actionCell.append(entry.downloadButton, entry.deleteButton);
    return entry;
  }

  // A row whose copy is gone (deleted, or never made) has nothing to download or delete.
  renderActions(entry) {
    const noCopy = NO_COPY.has(String(entry.info.status || ""));
    entry.downloadButton.hidden = noCopy;
    entry.deleteButton.hidden = noCopy;
  }

  renderState(entry) {
    const info = entry.info;
    entry.sizeCell.textContent = sizeText(info.size);
    entry.dateCell.textContent = info.dateCreated || "";
    const state = String(info.status || "");
    entry.row.dataset.status = state;
    this.renderActions(entry);
    // A listing or a progress message never takes away a question the operator is answering,
    // unless the copy it asks about is gone.
    if (entry.status.asking && !NO_COPY.has(state)) return;
    const words = STORE_STATES[state] || state;
    if (state === "downloading" || state === "current" || state === "queued") {
      const done = typeof info.downloadedSize === "number" ? info.downloadedSize : 0;
      const fraction = info.size > 0 ? done / info.size : undefined;
      entry.status.progress(fraction, words + (fraction !== undefined ? " · " + Math.floor(fraction * 100) + " %" : ""));
    } else if (state === "downloaded") {
      entry.status.message("downloaded" + (info.dateDownloaded ? " " + info.dateDownloaded : ""), "ok");
    } else {
      entry.status.message(words, state === "failed" || state === "disconnected" ? "error" : "");
    }
    // A new copy of a stored file is made beside the whole one, which stays until it is replaced.
    if (state !== "downloaded" && typeof info.storedCopyDownloaded === "string" && info.storedCopyDownloaded) {
      entry.status.cell.append(el("div", { class: "kept-copy", text: "the copy of " + info.storedCopyDownloaded + " can still be downloaded" }));
    }
  }

  downloadStored(entry) {
    const info = entry.info;
    return download(entry.status, "downloadFile", { device: info.serial, mode: "byPath", value: info.path }, info.size, info.path.split("/").pop());
  }

  async deleteStored(entry) {
    const info = entry.info;
    if (typeof info.afdPath !== "string" || !info.afdPath) {
      await this.load();
      if (typeof entry.info.afdPath !== "string") return entry.status.message("The stored copy is not known yet.", "error");
    }
    entry.status.message("Deleting…", "busy");
    const answer = await request("deleteFromServer", { device: entry.info.serial, value: entry.info.afdPath }, { timeoutMs: 60000 });
    if (failed(answer)) return entry.status.message(errorText(answer), "error");
    // The same end as the "deleted" message of the channel, which may come before this answer or
    // after it: the row stays and says the copy is deleted, as the store's listing then says.
    this.update({ serial: entry.info.serial, path: entry.info.path, status: "deleted" });
  }
}

// Meter serials from the store of latest values, which answers without asking any meter.
async function connectedMeters() {
  const answer = await request("getResults", { results: ["-"] }, { timeoutMs: 30000 });
  if (failed(answer)) return { error: errorText(answer) };
  const list = Array.isArray(answer.Response) ? answer.Response : [];
  return { meters: list.filter((m) => m && m.serial !== undefined).map((m) => ({ serial: String(m.serial), type: m.type })) };
}

class FilesPage {
  constructor(data) {
    this.data = data;
    // The display settings this page shows, once read: a reload waits until they change.
    this.shownUi = undefined;
    this.lists = byId("file-lists");
    this.store = new StoreView(byId("store-table"), byId("store-message"));
    this.sections = new Map();
  }

  async start() {
    byId("refresh-files").addEventListener("click", () => this.loadMeters());
    byId("refresh-store").addEventListener("click", () => this.store.load());
    this.joinProgressChannel();
    this.store.load();
    await this.loadMeters();
  }

  async loadMeters() {
    const message = byId("files-message");
    say(message, "Looking for meters…", "busy");
    const { meters, error } = await connectedMeters();
    if (!meters) return say(message, error, "error");
    say(message, meters.length ? "" : "No meter is connected.", "");
    const sections = meters.map((m) => {
      let section = this.sections.get(m.serial);
      if (!section) {
        section = new MeterFiles(this, m.serial, m.type);
        this.sections.set(m.serial, section);
      }
      return section;
    });
    this.lists.replaceChildren(...sections.map((s) => s.section));
    // A few listings at a time: each holds one of the browser's connections to the gateway.
    const queue = [...sections];
    const worker = async () => {
      while (queue.length) await queue.shift().load();
    };
    await Promise.all(Array.from({ length: LISTINGS_AT_ONCE }, worker));
  }

  // A connection belongs to one channel: this page's joins "UI", the channel of the progress
  // messages, by name when it is stored, else by sending its (empty) configuration.
  joinProgressChannel() {
    const port = websocketPort(this.data);
    const state = byId("live-state");
    if (!port) {
      state.textContent = "(no progress messages: the WebSocket server is off)";
      return;
    }
    this.socket = new LiveSocket(port, {
      onOpen: (send) => send({ Request: "getChannelList" }),
      onState: (what) => (state.textContent = what === "open" ? "" : "(progress messages reconnecting)"),
      onReload: () => this.reloadWhenIdle(),
      onMessage: (message) => {
        if (message.Request === "getChannelList") {
          const stored = Array.isArray(message.Response) && message.Response.some((c) => c && c.Channel === "UI");
          this.socket.send(stored ? { Request: "subscribeChannel", Params: { channel: "UI" } } : { Channel: "UI", Requests: [] });
        } else if (message.Request === "downloadFileStatus" && message.Response) {
          this.store.progress(message.Response);
        } else if ((message.Channel === "UI" || message.Request === "subscribeChannel") && message.Status === "ok") {
          // Joined: what changed before is in the listing, what changes now comes as messages.
          this.store.load();
        }
      },
    });
    this.socket.connect();
  }

  reloadWhenIdle() {
    if (!downloadsActive()) {
      reloadOnceSettingsChange(this.shownUi);
      return;
    }
    setTimeout(() => this.reloadWhenIdle(), 2000);
  }
}

export function startFilesPage(data) {
  const page = new FilesPage(data);
  page.start();
  return page;
}
