// The pages of the OrvaLINK web UI. Every request goes to "/" of the page's own address, which
// relays it to the API with the browser's address.
"use strict";

const orva = (() => {
  function pageData() {
    const block = document.getElementById("page-data");
    return block ? JSON.parse(block.textContent) : {};
  }

  function cookie(name) {
    for (const part of document.cookie.split(";")) {
      const [key, ...rest] = part.trim().split("=");
      if (key === name) return decodeURIComponent(rest.join("="));
    }
    return "";
  }

  function setToken(token) {
    let text = "token=" + encodeURIComponent(token) + "; Path=/; SameSite=Strict";
    if (location.protocol === "https:") text += "; Secure";
    document.cookie = text;
  }

  function clearToken() {
    document.cookie = "token=; Path=/; SameSite=Strict; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  }

  async function request(name, params) {
    const envelope = { Request: name };
    const token = cookie("token");
    if (token) envelope.token = token;
    if (params !== undefined) envelope.Params = params;
    const answer = await fetch("/", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(envelope),
      credentials: "same-origin",
    });
    const text = await answer.text();
    try {
      return JSON.parse(text);
    } catch (e) {
      return { Status: "error", StatusMessage: text || "HTTP " + answer.status };
    }
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function showMessage(id, text) {
    const node = document.getElementById(id);
    if (node) node.textContent = text || "";
  }

  return { pageData, cookie, setToken, clearToken, request, element, showMessage };
})();

function startLoadingPage() {
  const look = async () => {
    try {
      const answer = await fetch("/ready", { cache: "no-store" });
      if (answer.ok) {
        location.reload();
        return;
      }
    } catch (e) {
      // Not listening yet: look again.
    }
    setTimeout(look, 1000);
  };
  setTimeout(look, 1000);
}

function startLoginPage() {
  const form = document.getElementById("login-form");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    orva.showMessage("login-message", "");
    const password = document.getElementById("password").value;
    try {
      const answer = await orva.request("login", { password });
      const token = answer.Response && answer.Response.token;
      if (answer.Status === "ok" && token) {
        orva.setToken(token);
        location.reload();
        return;
      }
      orva.showMessage("login-message", answer.StatusMessage || "The login failed");
    } catch (e) {
      orva.showMessage("login-message", "The gateway cannot be reached");
    }
  });
}

// One block per meter: its status fields and its live values.
class MeterBoard {
  constructor(container, empty) {
    this.container = container;
    this.empty = empty;
    this.meters = new Map();
  }

  meter(serial) {
    let entry = this.meters.get(serial);
    if (!entry) {
      const box = orva.element("article", "meter");
      box.dataset.serial = serial;
      box.appendChild(orva.element("h3", "meter-serial", serial));
      const status = orva.element("dl", "meter-status");
      const values = orva.element("table", "meter-values");
      box.appendChild(status);
      box.appendChild(values);
      this.container.appendChild(box);
      entry = { box, status, values };
      this.meters.set(serial, entry);
    }
    return entry;
  }

  showStatus(list) {
    this.empty.hidden = list.length > 0;
    const present = new Set();
    for (const record of list) {
      const serial = String(record.serial);
      present.add(serial);
      const { status } = this.meter(serial);
      status.replaceChildren();
      for (const [key, value] of Object.entries(record)) {
        if (value !== null && typeof value === "object") continue;
        status.appendChild(orva.element("dt", "", key));
        status.appendChild(orva.element("dd", "status-" + key, String(value)));
      }
    }
    for (const [serial, entry] of this.meters) {
      if (!present.has(serial)) {
        entry.box.remove();
        this.meters.delete(serial);
      }
    }
  }

  showResults(list) {
    for (const record of list) {
      if (!record || record.serial === undefined) continue;
      const { values } = this.meter(String(record.serial));
      values.replaceChildren();
      for (const result of record.results || []) {
        const row = orva.element("tr", "result");
        row.appendChild(orva.element("th", "", result.name || ""));
        const value = result.value === null || result.value === undefined ? "–" : String(result.value);
        row.appendChild(orva.element("td", "result-value", value));
        row.appendChild(orva.element("td", "result-unit", result.unit || ""));
        values.appendChild(row);
      }
    }
  }
}

// Live values over WebSocket: the token as the first frame, then the channel "webui" asking for
// "getResults" each second. Reconnects when the connection ends.
class LiveValues {
  constructor(port, board) {
    this.port = port;
    this.board = board;
    this.delay = 1000;
  }

  connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const socket = new WebSocket(scheme + location.hostname + ":" + this.port + "/");
    const state = document.getElementById("live-state");
    socket.addEventListener("open", () => {
      this.delay = 1000;
      state.textContent = "(live)";
      const token = orva.cookie("token");
      if (token) socket.send(token);
      socket.send(JSON.stringify({ Channel: "webui", Requests: [{ Request: "getResults", Interval: 1 }] }));
    });
    socket.addEventListener("message", (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (message.Request === "getResults" && Array.isArray(message.Response)) {
        this.board.showResults(message.Response);
      } else if (message.Request === "tokenInvalid") {
        orva.clearToken();
      }
    });
    socket.addEventListener("close", () => {
      state.textContent = "(reconnecting)";
      setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, 10000);
    });
  }
}

function startMainPage() {
  const data = orva.pageData();
  document.getElementById("public-ip").textContent = data.public_ip || "unknown";
  const board = new MeterBoard(document.getElementById("meters"), document.getElementById("no-meters"));
  const refreshStatus = async () => {
    try {
      const answer = await orva.request("getStatus");
      if (answer.Status === "ok" && Array.isArray(answer.Response)) {
        board.showStatus(answer.Response);
        orva.showMessage("page-message", "");
      } else {
        orva.showMessage("page-message", answer.StatusMessage || "");
      }
    } catch (e) {
      orva.showMessage("page-message", "The gateway cannot be reached");
    }
  };
  refreshStatus();
  setInterval(refreshStatus, 5000);
  if (data.websocketPort) new LiveValues(data.websocketPort, board).connect();
  document.getElementById("logout").addEventListener("click", async () => {
    try {
      await orva.request("logout");
    } finally {
      orva.clearToken();
      location.reload();
    }
  });
}

function downloadFile(serial, path) {
  const envelope = { Request: "downloadFile", Params: { device: serial, mode: "byPath", value: path } };
  const token = orva.cookie("token");
  if (token) envelope.token = token;
  document.getElementById("download-payload").value = JSON.stringify(envelope);
  document.getElementById("download-form").submit();
}

async function startFilesPage() {
  const lists = document.getElementById("file-lists");
  let answer;
  try {
    answer = await orva.request("getFileList", { mode: "flat" });
  } catch (e) {
    orva.showMessage("page-message", "The gateway cannot be reached");
    return;
  }
  if (answer.Status !== "ok" && !Array.isArray(answer.Response)) {
    orva.showMessage("page-message", answer.StatusMessage || "The files could not be listed");
    return;
  }
  const meters = Array.isArray(answer.Response) ? answer.Response : [];
  document.getElementById("no-meters").hidden = meters.length > 0;
  for (const meter of meters) {
    const section = orva.element("section", "meter-files");
    section.dataset.serial = String(meter.serial);
    section.appendChild(orva.element("h2", "", String(meter.serial) + (meter.type ? " (" + meter.type + ")" : "")));
    const table = orva.element("table", "files");
    for (const file of Array.isArray(meter.files) ? meter.files : []) {
      const row = orva.element("tr", "file");
      const link = orva.element("a", "file-name", file.name);
      link.href = "#";
      link.addEventListener("click", (event) => {
        event.preventDefault();
        downloadFile(String(meter.serial), file.name);
      });
      const name = orva.element("td");
      name.appendChild(link);
      row.appendChild(name);
      row.appendChild(orva.element("td", "file-size", String(file.size)));
      row.appendChild(orva.element("td", "file-date", file.dateCreated || ""));
      table.appendChild(row);
    }
    section.appendChild(table);
    if (meter.error || meter.StatusMessage) section.appendChild(orva.element("p", "error", meter.error || meter.StatusMessage));
    lists.appendChild(section);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  const starters = {
    loading: startLoadingPage,
    login: startLoginPage,
    index: startMainPage,
    files: startFilesPage,
  };
  const start = starters[document.body.dataset.page];
  if (start) start();
});
