// The settings section of the main page: display preferences ("ui"), the service's own settings
// ("app", whose change restarts the service), the automatic download, the MQTT broker and its
// topics, Wi-Fi, the password, version and updates, and the diagnostic bundle.

import {
  base64OfBytes,
  byId,
  el,
  errorText,
  failed,
  fileNameOf,
  holdTokenChecks,
  request,
  saveBlob,
  say,
  setToken,
  show,
  sleep,
  sizeText,
  tokenEnded,
  token,
} from "./core.js";
import { curlLine, keepingToken } from "./curl.js";
import { askForLogin } from "./login.js";
import { TABS } from "./meters.js";

const APP_LABELS = {
  tcpPort: "API port (the first one tried)",
  echo: "Answers repeat the request (Echo)",
  wsEnabled: "WebSocket server",
  wsPort: "WebSocket port (the first one tried)",
  orvanet: "Cloud link of the meters (OrvaNET)",
  activeUI: "This web interface",
  disabledExternalLogin: "Main page and reading requests without a login",
};

function copy(value) {
  return JSON.parse(JSON.stringify(value));
}

function listOf(text) {
  return String(text)
    .split(/[,;]/)
    .map((s) => s.trim())
    .filter(Boolean);
}

function numberOf(input) {
  const value = Number(input.value);
  return input.value.trim() !== "" && Number.isFinite(value) ? value : null;
}

async function currentConfig() {
  const answer = await request("getConfig", undefined, { timeoutMs: 15000 });
  if (failed(answer) || !answer.Response || typeof answer.Response !== "object") return { error: errorText(answer) };
  return { config: answer.Response };
}

// Waits for the service to end and come back, then asks for a new login: a restart ends every
// token. `what` is the banner's text while waiting.
export async function waitForRestart(what) {
  const banner = byId("service-banner");
  say(banner, what + " This page waits for the service to come back…", "busy");
  show(banner, true);
  document.body.classList.add("restarting");
  const started = Date.now();
  let down = false;
  while (Date.now() - started < 180000) {
    await sleep(500);
    let ready = false;
    try {
      ready = (await fetch("/ready", { cache: "no-store" })).ok;
    } catch (e) {
      ready = false;
    }
    if (!ready) {
      down = true;
      continue;
    }
    if (down || Date.now() - started > 30000) break;
  }
  document.body.classList.remove("restarting");
  if (!down) {
    say(banner, "The service did not restart.", "error");
    return false;
  }
  if (Date.now() - started >= 180000) {
    say(banner, "The service has not come back yet. Reload this page later.", "error");
    return false;
  }
  say(banner, "The service is back. Every login ended with the restart: log in again.", "ok");
  askForLogin("The service has restarted, which ended every login.");
  return true;
}

function fillDisplay(ui) {
  const live = (ui && ui.liveView) || {};
  const threshold = (ui && ui.thresholdView) || {};
  byId("ui-result-types").value = typeof live.resultTypes === "string" ? live.resultTypes : "";
  byId("ui-threshold-result").value = typeof threshold.resultType === "string" ? threshold.resultType : "";
  byId("ui-threshold-orange").value = threshold.thresholdOrange ?? "";
  byId("ui-threshold-red").value = threshold.thresholdRed ?? "";
  byId("ui-threshold-k").value = threshold.k ?? "";
  byId("ui-current-tab").value = ui && ui.currentTab === TABS.live ? TABS.live : TABS.threshold;
  byId("ui-dark-mode").checked = !!(ui && ui.darkMode === true);
}

function readDisplay(ui) {
  const out = copy(ui || {});
  out.liveView = Object.assign({}, out.liveView, { resultTypes: byId("ui-result-types").value.trim() });
  const threshold = Object.assign({}, out.thresholdView);
  for (const [key, id] of [["thresholdOrange", "ui-threshold-orange"], ["thresholdRed", "ui-threshold-red"], ["k", "ui-threshold-k"]]) {
    const v = numberOf(byId(id));
    if (v === null || !Number.isInteger(v)) throw new Error("Give " + key + " as a whole number.");
    threshold[key] = v;
  }
  threshold.resultType = byId("ui-threshold-result").value.trim();
  out.thresholdView = threshold;
  out.currentTab = byId("ui-current-tab").value;
  out.darkMode = byId("ui-dark-mode").checked;
  return out;
}

function fillService(app) {
  const box = byId("app-fields");
  const fields = [];
  for (const [key, value] of Object.entries(app || {})) {
    if (value !== null && typeof value === "object") continue;
    const id = "app-" + key;
    const label = APP_LABELS[key] || key;
    let input;
    if (typeof value === "boolean") input = el("input", { id, type: "checkbox", checked: value, dataset: { key, kind: "boolean" } });
    else if (typeof value === "number") input = el("input", { id, type: "number", value, dataset: { key, kind: "number" } });
    else input = el("input", { id, type: value === "***" ? "password" : "text", value, dataset: { key, kind: "text" } });
    fields.push(typeof value === "boolean" ? el("label", { class: "check" }, input, " " + label) : el("label", { for: id }, label, input));
  }
  box.replaceChildren(...fields);
}

function readService(app) {
  const out = copy(app);
  for (const input of byId("app-fields").querySelectorAll("input[data-key]")) {
    const key = input.dataset.key;
    if (input.dataset.kind === "boolean") out[key] = input.checked;
    else if (input.dataset.kind === "number") {
      const v = numberOf(input);
      if (v === null) throw new Error("Give " + (APP_LABELS[key] || key) + " as a number.");
      out[key] = v;
    } else out[key] = input.value;
  }
  return out;
}

// How to switch `keys` on again from a shell once the pages are gone: the settings as this save
// leaves them, with those values true, sent back whole. "setConfig" replaces both sections, so a
// request that names only the changed value is refused or resets every other setting.
function wayBack(saved, keys, apiUrl) {
  const settings = copy(saved);
  for (const key of keys) settings.app[key] = true;
  const login = keepingToken(curlLine(apiUrl, JSON.stringify({ Request: "login", Params: { password: "your password" } })));
  const send = curlLine(apiUrl, JSON.stringify({ Request: "setConfig", token: "TOKEN", Params: settings }));
  const named = keys.map((k) => '"' + k + '"').join(" and ");
  const words = [
    el("p", { text: "To switch " + (keys.length > 1 ? "them" : "it") + " on again and keep every other setting, send the settings back as this save leaves them with " + named + " true. From a shell, log in (with the password in place of \"your password\"), then send them:" }),
    el("pre", { class: "command way-back-login", text: login }),
    el("pre", { class: "command way-back", dataset: { keys: keys.join(" ") }, text: send }),
    el("p", { class: "muted", text: "Settings changed after this save are not in these lines: then send getConfig's whole answer back instead, with " + named + " true." }),
  ];
  // The gateway's own certificate is one that curl does not know.
  if (apiUrl.startsWith("https:")) words.push(el("p", { class: "muted", text: "The gateway speaks HTTPS: give curl its certificate too (--cacert with the gateway's cert.pem)." }));
  return words;
}

// What a save of the service settings switches off that the pages need, in words: what is gone
// after the restart and how to bring it back. `apiPort`: where the JSON API answers after the
// restart.
function switchedOff(before, after, apiPort, config) {
  const apiUrl = location.protocol + "//" + location.hostname + ":" + apiPort + "/";
  const api = "The JSON API answers on port " + apiPort + " of this gateway (" + apiUrl + ")";
  const words = [];
  const keys = [];
  if (before.activeUI !== false && after.activeUI === false) {
    words.push(el("p", { text: "This web interface will be gone after the restart: this page, the files page and the API page stop answering, and no login here can bring them back. " + api + "." }));
    keys.push("activeUI");
  }
  if (before.wsEnabled !== false && after.wsEnabled === false) {
    words.push(
      el("p", {
        text:
          "The WebSocket server will be gone after the restart: live values, the progress of copies into the store and the reloads after a settings change stop on every page. " +
          api + "; switch the WebSocket server on again here, under Service.",
      }),
    );
    keys.push("wsEnabled");
  }
  if (keys.length > 0) words.push(...wayBack(Object.assign({}, config, { app: after }), keys, apiUrl));
  return words;
}

function fillAfd(afd) {
  const a = afd || {};
  const filters = a.filters || {};
  const clearing = a.storageClearing || {};
  const storage = clearing.storage || {};
  const date = clearing.date || {};
  byId("afd-enabled").checked = a.enabled === true;
  byId("afd-path").value = typeof a.path === "string" ? a.path : "";
  byId("afd-delete").checked = a.deleteAfterDownload === true;
  byId("afd-types").value = Array.isArray(filters.fileTypes) ? filters.fileTypes.join(", ") : "";
  byId("afd-devices").value = Array.isArray(filters.devices) ? filters.devices.join(", ") : "";
  byId("afd-start").value = typeof filters.startDate === "string" ? filters.startDate : "";
  byId("afd-storage-enabled").checked = storage.enabled === true;
  byId("afd-storage-value").value = storage.value ?? "";
  byId("afd-storage-unit").value = typeof storage.unit === "string" ? storage.unit.toLowerCase() : "gb";
  byId("afd-age-enabled").checked = date.enabled === true;
  byId("afd-age-value").value = date.value ?? "";
}

// What the saved settings do, in words: the list of meters holds meters back.
function afdSummary(params) {
  if (!params.enabled) return "Saved. Automatic download is off.";
  const held = params.filters.devices;
  if (held.length === 0) return "Saved. New files are downloaded from every meter.";
  return "Saved. New files are downloaded from every meter but " + held.join(", ") + ": " + (held.length > 1 ? "these are" : "it is") + " held back.";
}

function readAfd() {
  const params = {
    enabled: byId("afd-enabled").checked,
    deleteAfterDownload: byId("afd-delete").checked,
    filters: { fileTypes: listOf(byId("afd-types").value), devices: listOf(byId("afd-devices").value), startDate: byId("afd-start").value.trim() },
    enableStorageClearing: byId("afd-storage-enabled").checked,
    enableDateClearing: byId("afd-age-enabled").checked,
    storageLimitUnit: byId("afd-storage-unit").value,
    storageTimeUnit: "days",
  };
  const path = byId("afd-path").value.trim();
  if (path) params.path = path;
  const size = numberOf(byId("afd-storage-value"));
  const age = numberOf(byId("afd-age-value"));
  if (size !== null) params.storageLimit = size;
  if (age !== null) params.storageTimeLimit = age;
  return params;
}

// What the stored broker settings let the service publish, in words. No request of the gateway
// tells whether it is connected to the broker now; its log does.
function mqttState(m) {
  if (m.enabled !== true) return ["Publishing is off: nothing is sent to a broker.", ""];
  if (typeof m.host !== "string" || !m.host.trim()) return ["Nothing is published: no broker host is set. Give the broker's host and save.", "error"];
  const where = m.host + ":" + (m.port ?? 1883) + (m.ssl === true ? " over TLS" : "");
  return ["The topics below are published to " + where + " while that broker takes the connection. Whether the service is connected to it now is not reported here: the gateway's log says.", ""];
}

class Settings {
  constructor(data, board) {
    this.data = data;
    this.board = board;
    this.config = data.config && typeof data.config === "object" ? data.config : {};
    this.mqtt = null;
    this.updateState = null;
  }

  start() {
    fillDisplay(this.config.ui);
    fillService(this.config.app);
    fillAfd(this.config.app && this.config.app.autoDownload);
    byId("save-display").addEventListener("click", () => this.saveDisplay());
    byId("save-service").addEventListener("click", () => this.saveService());
    byId("service-yes").addEventListener("click", () => this.answerService(true));
    byId("service-no").addEventListener("click", () => this.answerService(false));
    byId("save-afd").addEventListener("click", () => this.saveAfd());
    byId("save-mqtt").addEventListener("click", () => this.saveMqtt());
    byId("add-topic").addEventListener("click", () => this.addTopic());
    byId("save-password").addEventListener("click", () => this.savePassword());
    byId("check-update").addEventListener("click", () => this.checkUpdate());
    byId("download-update").addEventListener("click", () => this.downloadUpdate());
    byId("install-update").addEventListener("click", () => show(byId("install-confirm"), true));
    byId("install-no").addEventListener("click", () => show(byId("install-confirm"), false));
    byId("install-yes").addEventListener("click", () => this.installUpdate());
    byId("bundle-button").addEventListener("click", () => this.downloadBundle());
    byId("settings-mqtt").addEventListener("toggle", (e) => e.target.open && this.loadMqtt());
    byId("settings-update").addEventListener("toggle", (e) => e.target.open && this.checkUpdate());
    const wifi = byId("settings-wifi");
    if (this.data.nowifi === false) {
      show(wifi, true);
      wifi.addEventListener("toggle", (e) => e.target.open && this.loadWifi());
      byId("save-wifi").addEventListener("click", () => this.saveWifi());
    } else {
      wifi.remove();
    }
    this.refreshConfig();
  }

  // The forms show the service's settings, which may have changed since the page was made.
  async refreshConfig() {
    const { config } = await currentConfig();
    if (!config) return;
    this.config = config;
    fillService(config.app);
    fillAfd(config.app && config.app.autoDownload);
  }

  async saveDisplay() {
    const message = byId("display-message");
    const { config, error } = await currentConfig();
    if (!config) return say(message, error, "error");
    let ui;
    try {
      ui = readDisplay(config.ui);
    } catch (e) {
      return say(message, e.message, "error");
    }
    say(message, "Saving…", "busy");
    // Reload: every open page of the gateway shows the new preferences.
    const answer = await request("setConfig", { app: config.app, ui }, { extra: { Reload: true }, timeoutMs: 20000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    this.config = Object.assign({}, config, { ui });
    say(message, "Saved. Open pages reload with the new display settings.", "ok");
  }

  async saveService() {
    const message = byId("service-message");
    const { config, error } = await currentConfig();
    if (!config) return say(message, error, "error");
    let app;
    try {
      app = readService(config.app);
    } catch (e) {
      return say(message, e.message, "error");
    }
    if (JSON.stringify(app) === JSON.stringify(config.app)) return say(message, "Nothing has changed.", "");
    // After the restart the API answers where it does now, or on the port this save gives it.
    const before = config.app || {};
    const apiPort = Number.isInteger(app.tcpPort) && app.tcpPort !== before.tcpPort ? app.tcpPort : this.data.port || before.tcpPort;
    const lost = switchedOff(before, app, apiPort, config);
    if (lost.length > 0 && !(await this.confirmService(lost))) return say(message, "Nothing was saved.", "");
    say(message, "Saving…", "busy");
    const answer = await request("setConfig", { app, ui: config.ui }, { timeoutMs: 20000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    this.restarting = true;
    if (app.activeUI === false) {
      // Nothing of this page comes back: waiting for it would only end in a login that cannot be.
      say(message, "Saved. The service restarts without this web interface.", "ok");
      const banner = byId("service-banner");
      say(banner, "The service restarts without this web interface. The JSON API answers on port " + apiPort + ".", "error");
      show(banner, true);
      return;
    }
    say(message, "Saved. The service restarts to apply it.", "ok");
    await waitForRestart("The service restarts with its new settings.");
  }

  // Resolves true when the switch-off is confirmed; a dismissed question sends nothing.
  confirmService(words) {
    byId("service-confirm-text").replaceChildren(...words);
    show(byId("service-confirm"), true);
    byId("service-no").focus();
    return new Promise((resolve) => (this.serviceAnswer = resolve));
  }

  answerService(yes) {
    show(byId("service-confirm"), false);
    const resolve = this.serviceAnswer;
    this.serviceAnswer = null;
    if (resolve) resolve(yes);
  }

  async saveAfd() {
    const message = byId("afd-message");
    say(message, "Saving…", "busy");
    const params = readAfd();
    const answer = await request("setAfdConfig", params, { timeoutMs: 20000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    const warnings = Array.isArray(answer.Warnings) ? answer.Warnings.join(" ") : "";
    say(message, afdSummary(params) + (warnings ? " " + warnings : ""), warnings ? "error" : "ok");
    this.refreshConfig();
  }

  async loadMqtt() {
    const message = byId("mqtt-message");
    const answer = await request("getMqttConfig", undefined, { timeoutMs: 15000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    const m = answer.Response && typeof answer.Response === "object" ? answer.Response : {};
    this.mqtt = m;
    byId("mqtt-enabled").checked = m.enabled === true;
    byId("mqtt-host").value = typeof m.host === "string" ? m.host : "";
    byId("mqtt-port").value = m.port ?? 1883;
    byId("mqtt-username").value = typeof m.username === "string" ? m.username : "";
    byId("mqtt-ssl").checked = m.ssl === true;
    byId("mqtt-password").value = "";
    say(byId("mqtt-state"), ...mqttState(m));
    say(message, "", "");
    this.loadTopics();
  }

  async saveMqtt() {
    const message = byId("mqtt-message");
    if (!this.mqtt) await this.loadMqtt();
    const m = this.mqtt || {};
    const params = {};
    const enabled = byId("mqtt-enabled").checked;
    const host = byId("mqtt-host").value.trim();
    const port = numberOf(byId("mqtt-port"));
    const username = byId("mqtt-username").value;
    const ssl = byId("mqtt-ssl").checked;
    if (enabled !== (m.enabled === true)) params.enabled = enabled;
    if (host !== (m.host || "")) params.host = host;
    if (port === null || !Number.isInteger(port) || port < 1 || port > 65535) return say(message, "Give the port as a whole number from 1 to 65535.", "error");
    if (port !== m.port) params.port = port;
    if (username !== (m.username || "")) params.username = username;
    if (ssl !== (m.ssl === true)) params.ssl = ssl;
    for (const [key, id] of [["caCert", "mqtt-ca"], ["certFile", "mqtt-cert"], ["keyFile", "mqtt-key"]]) {
      const file = byId(id).files && byId(id).files[0];
      if (file) params[key] = base64OfBytes(new Uint8Array(await file.arrayBuffer()));
    }
    const password = byId("mqtt-password").value;
    if (password) params.password = password;
    const keys = Object.keys(params);
    if (keys.length === 0) return say(message, "Nothing has changed.", "");
    const restarts = keys.some((k) => k !== "password");
    say(message, "Saving…", "busy");
    const answer = await request("setMqttConfig", params, { timeoutMs: 20000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    if (!restarts) return say(message, "The broker password is saved; it is used from the next start.", "ok");
    say(message, "Saved. The service restarts to connect to the broker.", "ok");
    await waitForRestart("The service restarts with the new broker settings.");
  }

  async loadTopics() {
    const list = byId("mqtt-topics");
    const message = byId("topics-message");
    const answer = await request("getMqttTopicList", undefined, { timeoutMs: 15000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    const topics = Array.isArray(answer.Response) ? answer.Response : [];
    list.replaceChildren(
      ...topics.map((t) => {
        const requests = Array.isArray(t.Requests) ? t.Requests : [];
        // In seconds, as the interval is entered.
        const what = requests
          .map((r) => (r && r.Request ? r.Request + (typeof r.Interval === "number" ? " every " + r.Interval / 1000 + " s" : "") : "?"))
          .join(", ");
        const name = String(t.Topic);
        const ask = el("span", { class: "topic-ask" });
        const item = el(
          "li",
          { dataset: { topic: name } },
          el("span", { class: "topic-name", text: name }),
          el("span", { class: "muted", text: what ? " · " + what : " · no requests" }),
          " ",
          ask,
        );
        const offerDelete = () =>
          ask.replaceChildren(el("button", { type: "button", class: "link danger delete-topic", text: "Delete", onclick: () => askDelete() }));
        const askDelete = () =>
          ask.replaceChildren(
            el("span", { class: "question", text: "Delete this topic? " }),
            el("button", { type: "button", class: "danger confirm-yes", text: "Delete", onclick: () => this.deleteTopic(name) }),
            " ",
            el("button", { type: "button", class: "confirm-no", text: "Cancel", onclick: () => offerDelete() }),
          );
        offerDelete();
        return item;
      }),
    );
    if (topics.length === 0) list.append(el("li", { class: "muted", text: "No topics." }));
    say(message, "", "");
  }

  async addTopic() {
    const message = byId("topics-message");
    const name = byId("topic-name").value.trim();
    const seconds = numberOf(byId("topic-interval"));
    if (!name) return say(message, "Give the topic a name.", "error");
    if (seconds === null || seconds < 0.1) return say(message, "Give the interval in seconds (0.1 or more).", "error");
    const requests = [{ Request: byId("topic-request").value, Interval: Math.round(seconds * 1000) }];
    const answer = await request("addMqttTopic", { Topic: name, Requests: requests }, { timeoutMs: 15000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    byId("topic-name").value = "";
    await this.loadTopics();
    say(message, "Topic added.", "ok");
  }

  async deleteTopic(name) {
    const message = byId("topics-message");
    const answer = await request("deleteMqttTopic", { topic: name }, { timeoutMs: 15000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    await this.loadTopics();
    say(message, "Topic deleted.", "ok");
  }

  async loadWifi() {
    const answer = await request("getWifi", undefined, { timeoutMs: 20000 });
    const current = byId("wifi-current");
    if (failed(answer)) return say(byId("wifi-message"), errorText(answer), "error");
    const ssid = answer.Response && typeof answer.Response.ssid === "string" ? answer.Response.ssid : "";
    current.textContent = ssid ? "Connected to " + ssid : "Not connected to a network";
    if (ssid) byId("wifi-ssid").value = ssid;
  }

  async saveWifi() {
    const message = byId("wifi-message");
    const ssid = byId("wifi-ssid").value;
    const password = byId("wifi-password").value;
    if (!ssid || !password) return say(message, "Give the network's name and its password.", "error");
    say(message, "Connecting… (this takes a few seconds)", "busy");
    const answer = await request("setWifi", { ssid, password }, { timeoutMs: 90000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    byId("wifi-password").value = "";
    say(message, "Connected to " + ssid + ".", "ok");
    this.loadWifi();
  }

  async savePassword() {
    const message = byId("password-message");
    const params = {
      oldPassword: byId("old-password").value,
      newPassword: byId("new-password").value,
      newPassword2: byId("new-password2").value,
    };
    say(message, "Changing the password…", "busy");
    // Every login ends with the change; this page keeps the fresh token of the answer before
    // it judges any refusal of its old one.
    const answer = await holdTokenChecks(
      request("setNewPassword", params, { timeoutMs: 20000 }).then((a) => {
        if (!failed(a) && typeof a.token === "string" && a.token) setToken(a.token);
        return a;
      }),
    );
    if (failed(answer)) return say(message, errorText(answer), "error");
    for (const id of ["old-password", "new-password", "new-password2"]) byId(id).value = "";
    if (typeof answer.token !== "string" || !answer.token) return say(message, "The password is changed, but no new login came back: log in again.", "error");
    say(message, "The password is changed. Every other browser must log in again.", "ok");
  }

  showUpdate(info) {
    const state = byId("update-state");
    if (!info || typeof info !== "object") return;
    if (info.available === true) {
      const parts = ["Version " + (info.version ?? "?") + " is available"];
      if (info.date) parts.push("from " + info.date);
      if (info.critical) parts.push("(an important update)");
      state.textContent = parts.join(" ") + (info.downloaded ? "; it is downloaded and can be installed." : ".");
      byId("update-changelog").textContent = typeof info.changelog === "string" ? info.changelog : "";
    } else if (info.serverReached === false) {
      state.textContent = "Could not reach the update server, so whether a newer version exists is not known.";
    } else if (info.manifestRead === false) {
      state.textContent = "The update server's answer could not be read, so whether a newer version exists is not known.";
    } else if (info.available === false) {
      state.textContent = "This is the latest version.";
    }
    byId("download-update").disabled = info.available !== true || info.downloaded === true;
    byId("install-update").disabled = info.downloaded !== true;
  }

  // A "downloadUpdate" push of the service, or the request's own answer.
  showDownload(status) {
    const message = byId("update-message");
    const texts = {
      downloading: ["The update is being downloaded…", "busy"],
      downloaded: ["The update is downloaded and can be installed.", "ok"],
      failed: ["The update could not be downloaded.", "error"],
      unknown: ["The download's state is not known.", ""],
    };
    const [text, kind] = texts[status] || ["Download state: " + status, ""];
    say(message, text, kind);
    if (status === "downloaded") {
      byId("install-update").disabled = false;
      byId("download-update").disabled = true;
    }
  }

  async checkUpdate() {
    const version = await request("getVersion", undefined, { timeoutMs: 15000 });
    if (!failed(version) && version.Response) byId("version-text").textContent = String(version.Response.version ?? "");
    const message = byId("update-message");
    say(message, "Looking for updates…", "busy");
    const answer = await request("checkUpdate", undefined, { timeoutMs: 60000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    this.showUpdate(answer.Response);
    say(message, "", "");
  }

  async downloadUpdate() {
    const answer = await request("downloadUpdate", undefined, { timeoutMs: 60000 });
    if (failed(answer)) return say(byId("update-message"), errorText(answer), "error");
    const status = answer.Response && answer.Response.status;
    this.showDownload(String(status));
    // The pushes say when it ends; asking now and then covers a lost push.
    for (let i = 0; i < 200 && status === "downloading"; i++) {
      await sleep(3000);
      const check = await request("checkUpdate", undefined, { timeoutMs: 60000 });
      if (!failed(check) && check.Response && check.Response.downloaded) {
        this.showUpdate(check.Response);
        this.showDownload("downloaded");
        break;
      }
    }
  }

  async installUpdate() {
    show(byId("install-confirm"), false);
    const message = byId("update-message");
    say(message, "Starting the installation…", "busy");
    const answer = await request("installUpdate", undefined, { timeoutMs: 60000 });
    if (failed(answer)) return say(message, errorText(answer), "error");
    say(message, "The update is being installed.", "ok");
    await waitForRestart("The update is being installed; the service starts again afterwards.");
  }

  async downloadBundle() {
    const button = byId("bundle-button");
    const message = byId("bundle-message");
    button.disabled = true;
    say(message, "The diagnostic bundle is being prepared… (this can take a while)", "busy");
    try {
      const used = token();
      let reply;
      try {
        reply = await fetch("/download-logs", { credentials: "same-origin", cache: "no-store" });
      } catch (e) {
        return say(message, "The gateway cannot be reached", "error");
      }
      if (!reply.ok) {
        const text = (await reply.text()).trim();
        if (text === "Invalid or missing token") tokenEnded(used);
        return say(message, text || "The bundle could not be made (HTTP " + reply.status + ")", "error");
      }
      const name = fileNameOf(reply.headers.get("Content-Disposition")) || "orvalink-logs.zip";
      const parts = [];
      let received = 0;
      const reader = reply.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        received += value.length;
        say(message, "Downloading the bundle: " + sizeText(received), "busy");
      }
      saveBlob(new Blob(parts, { type: "application/zip" }), name);
      say(message, "The bundle is downloaded (" + sizeText(received) + ").", "ok");
    } catch (e) {
      say(message, "The download broke off: " + e.message, "error");
    } finally {
      button.disabled = false;
    }
  }
}

export function startSettings(data, board) {
  const settings = new Settings(data, board);
  settings.start();
  return settings;
}
