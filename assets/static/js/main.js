// The pages' entry: each page names itself in <body data-page>.

import { byId, clockText, clearToken, pageData, reloadOnceSettingsChange, request, say, sleep } from "./core.js";
import { startFilesPage } from "./files.js";
import { startLoginPage, watchLogin } from "./login.js";
import { MeterBoard, viewSettings } from "./meters.js";
import { startSettings } from "./settings.js";
import { LiveSocket, websocketPort } from "./socket.js";

// The live channel of the main page. Every tab sends this same configuration: channels are shared
// and stored, so a tab that asked for something else would change what every other tab gets.
const LIVE_CHANNEL = {
  Channel: "webui",
  Requests: [
    { Request: "getResults", Interval: 1000 },
    { Request: "getSpectrumResults", Interval: 1000 },
  ],
};

// A tab left in the background stops its live frames and status requests after a while: the
// spectra of an FFT meter alone come to some hundred megabytes an hour.
const HIDDEN_PAUSE_MS = 30000;
function whileHidden(pause, resume) {
  let timer = null;
  let paused = false;
  document.addEventListener("visibilitychange", () => {
    clearTimeout(timer);
    if (document.visibilityState === "hidden") {
      timer = setTimeout(() => {
        paused = true;
        pause();
      }, HIDDEN_PAUSE_MS);
    } else if (paused) {
      paused = false;
      resume();
    }
  });
}

function applyDarkMode(ui) {
  document.body.classList.toggle("dark", viewSettings(ui).dark);
}

async function startLoadingPage() {
  for (;;) {
    await sleep(1000);
    try {
      if ((await fetch("/ready", { cache: "no-store" })).ok) {
        location.reload();
        return;
      }
    } catch (e) {
      // not listening yet
    }
  }
}

function wireLogout() {
  const button = byId("logout");
  if (!button) return;
  button.addEventListener("click", async () => {
    await request("logout", undefined, { timeoutMs: 10000 });
    clearToken();
    location.reload();
  });
}

function wireTabs(board) {
  const buttons = [...document.querySelectorAll("[data-tab]")];
  const select = (tab) => {
    board.setTab(tab);
    for (const b of buttons) b.setAttribute("aria-selected", String(b.dataset.tab === board.tab));
  };
  for (const b of buttons) b.addEventListener("click", () => select(b.dataset.tab));
  select(board.tab);
}

function startMainPage(data) {
  const config = data.config && typeof data.config === "object" ? data.config : {};
  applyDarkMode(config.ui);
  byId("public-ip").textContent = data.public_ip || "unknown";
  const board = new MeterBoard(byId("meters"), byId("no-meters"), config.ui, data.meterModels);
  wireTabs(board);
  const settings = startSettings(data, board);
  const liveState = byId("live-state");
  const port = websocketPort(data);
  if (!port) {
    say(liveState, "Live values need the WebSocket server, which is switched off.", "error");
  } else {
    let lastFrame = 0;
    const socket = new LiveSocket(port, {
      onOpen: (send) => send(LIVE_CHANNEL),
      onState: (what) => {
        if (what !== "open" && !socket.paused) say(liveState, "Live values: reconnecting…", "busy");
      },
      onReload: () => {
        if (!settings.restarting) reloadOnceSettingsChange(config.ui);
      },
      onMessage: (message) => {
        if (message.Status !== "ok") {
          if (message.Channel) say(liveState, "Live values: " + (message.StatusMessage || "refused"), "error");
          return;
        }
        if (message.Request === "getResults" && Array.isArray(message.Response)) {
          lastFrame = Date.now();
          say(liveState, "live", "ok");
          board.results(message.Response);
        } else if (message.Request === "getSpectrumResults" && Array.isArray(message.Response)) {
          board.spectra(message.Response);
        } else if (message.Request === "checkUpdate") {
          settings.showUpdate(message.Response);
        } else if (message.Request === "downloadUpdate" && message.Response) {
          settings.showDownload(String(message.Response.status));
        }
      },
    });
    socket.connect();
    setInterval(() => {
      if (lastFrame && !socket.paused && Date.now() - lastFrame > 5000) say(liveState, "No live values since " + clockText(lastFrame), "error");
    }, 2000);
    whileHidden(
      () => {
        socket.pause();
        board.pause();
        say(liveState, "Paused while the page is hidden", "");
      },
      () => {
        lastFrame = 0;
        board.resume();
        socket.resume();
      },
    );
  }
  wireLogout();
}

async function startFiles(data) {
  wireLogout();
  const page = startFilesPage(data);
  // The files page is not handed the settings; only the dark mode matters here.
  const answer = await request("getConfig", undefined, { timeoutMs: 15000 });
  if (answer.Status === "ok" && answer.Response) {
    page.shownUi = answer.Response.ui;
    applyDarkMode(answer.Response.ui);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  const data = pageData();
  const page = document.body.dataset.page;
  if (page === "loading") startLoadingPage();
  else if (page === "login") startLoginPage();
  else if (page === "index") {
    watchLogin();
    startMainPage(data);
  } else if (page === "files") {
    watchLogin();
    startFiles(data);
  }
});
