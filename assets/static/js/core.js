// What every page shares: the page's own data, the login cookie, requests to the API through "/"
// of the page's address (with a time limit each), DOM building from text, and number formats.

export const TOKEN_REFUSAL = "Invalid or missing token";

export function pageData() {
  const block = document.getElementById("page-data");
  if (!block) return {};
  try {
    return JSON.parse(block.textContent);
  } catch (e) {
    return {};
  }
}

export function cookie(name) {
  for (const part of document.cookie.split(";")) {
    const [key, ...rest] = part.trim().split("=");
    if (key === name) {
      try {
        return decodeURIComponent(rest.join("="));
      } catch (e) {
        return "";
      }
    }
  }
  return "";
}

export function token() {
  return cookie("token");
}

export function setToken(value) {
  let text = "token=" + encodeURIComponent(value) + "; Path=/; SameSite=Strict";
  if (location.protocol === "https:") text += "; Secure";
  document.cookie = text;
}

export function clearToken() {
  document.cookie = "token=; Path=/; SameSite=Strict; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
}

// Called when the API says the login has ended. A refusal of a token that the cookie no longer
// holds (this page has just changed the password and holds the new one) is no end.
let tokenEndedHandler = null;
let tokenChange = null;
export function onTokenEnded(handler) {
  tokenEndedHandler = handler;
}
export async function tokenEnded(usedToken) {
  while (tokenChange) await tokenChange.catch(() => {});
  const current = token();
  if (current && current !== usedToken) return false;
  if (tokenEndedHandler) tokenEndedHandler();
  return true;
}
// While `promise` runs (a password change), refusals wait for the new token.
export function holdTokenChecks(promise) {
  const held = promise.finally(() => {
    if (tokenChange === held) tokenChange = null;
  });
  tokenChange = held;
  return promise;
}

export function isTokenRefusal(answer) {
  return !!answer && answer.Status === "error" && answer.StatusMessage === TOKEN_REFUSAL;
}

export function envelope(name, params, extra) {
  const message = { Request: name };
  const current = token();
  if (current) message.token = current;
  if (params !== undefined) message.Params = params;
  if (extra) Object.assign(message, extra);
  return message;
}

// One API request. Never throws: a failure comes back as an answer with "Status" "error" and a
// message in words; `timedOut` or `unreachable` tell the two transport failures apart.
export async function request(name, params, options = {}) {
  const { timeoutMs = 30000, extra } = options;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const message = envelope(name, params, extra);
  let answer;
  try {
    const reply = await fetch("/", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(message),
      credentials: "same-origin",
      cache: "no-store",
      signal: controller.signal,
    });
    const text = await reply.text();
    try {
      answer = JSON.parse(text);
    } catch (e) {
      answer = { Status: "error", StatusMessage: text.trim() || "The gateway answered HTTP " + reply.status };
    }
  } catch (e) {
    if (controller.signal.aborted) {
      answer = { Status: "error", StatusMessage: "No answer within " + Math.round(timeoutMs / 1000) + " s", timedOut: true };
    } else {
      answer = { Status: "error", StatusMessage: "The gateway cannot be reached", unreachable: true };
    }
  } finally {
    clearTimeout(timer);
  }
  if (!answer || typeof answer !== "object") answer = { Status: "error", StatusMessage: "The gateway's answer is not readable" };
  if (isTokenRefusal(answer) && name !== "login") tokenEnded(message.token || "");
  return answer;
}

export function failed(answer) {
  return !answer || answer.Status !== "ok";
}

export function errorText(answer, fallback) {
  if (answer && typeof answer.StatusMessage === "string" && answer.StatusMessage) return answer.StatusMessage;
  return fallback || "The request failed";
}

// A failure about one meter says which meter; the gateway's words stay as they are.
export function aboutMeter(serial, text) {
  return String(text).includes(serial) ? String(text) : serial + ": " + text;
}

// Builds an element; `text` always goes in as text, never as markup.
export function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(node.dataset, value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function byId(id) {
  return document.getElementById(id);
}

export function show(node, visible) {
  if (node) node.hidden = !visible;
}

// A message line next to what it is about: "error", "ok" or "busy".
export function say(node, text, kind) {
  if (!node) return;
  node.textContent = text || "";
  node.classList.remove("error", "ok", "busy");
  node.classList.add("message");
  if (text && kind) node.classList.add(kind);
}

const SIZE_UNITS = ["kB", "MB", "GB", "TB"];

export function sizeText(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "–";
  if (bytes < 1024) return bytes + " B";
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return (value >= 100 ? value.toFixed(0) : value.toFixed(1)) + " " + SIZE_UNITS[unit];
}

export function clockText(date) {
  const d = date instanceof Date ? date : new Date(date);
  const two = (n) => String(n).padStart(2, "0");
  return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
}

export function valueText(value) {
  if (value === null || value === undefined) return "–";
  if (typeof value !== "number") return String(value);
  if (!Number.isFinite(value)) return "–";
  const size = Math.abs(value);
  if (size !== 0 && size < 0.001) return value.toExponential(1);
  if (size >= 10000) return value.toFixed(0);
  return String(Number(value.toPrecision(4)));
}

// Decimals per unit, so values of one kind keep their width ("53.0 dB" beside "55.9 dB"). The
// meters give levels in tenths of a dB and vibration in two significant digits.
const DECIMALS = { dB: 1, Hz: 1, "m/s²": 3, "mm/s": 2, "%": 0 };

export function decimalsOf(unit) {
  return Object.prototype.hasOwnProperty.call(DECIMALS, unit) ? DECIMALS[unit] : null;
}

// A measured value in its unit's fixed decimals; a per-axis list as "x / y / z".
export function measuredText(value, unit) {
  if (Array.isArray(value)) return value.map((v) => measuredText(v, unit)).join(" / ");
  const decimals = decimalsOf(unit);
  if (decimals === null || typeof value !== "number" || !Number.isFinite(value)) return valueText(value);
  const text = value.toFixed(decimals);
  // "-0.0" says nothing a plain zero does not.
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

export function base64OfBytes(bytes) {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}

export function bytesOfBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// The file name of a Content-Disposition header, "" when it has none.
export function fileNameOf(disposition) {
  if (!disposition) return "";
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(disposition);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch (e) {
      // fall back to the plain name
    }
  }
  const plain = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(disposition) || /filename\s*=\s*([^;]+)/i.exec(disposition);
  return plain ? plain[1].replace(/\\(.)/g, "$1").trim() : "";
}

export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: name || "download" });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The service tells the pages to reload before the new display settings are in place (half a
// second later, more on a busy gateway): reloading on a guessed delay could show the old ones.
// A save that changed nothing reloads once the wait is over.
const SETTINGS_POLL_MS = 250;
const SETTINGS_WAIT_MS = 5000;
export async function reloadOnceSettingsChange(shownUi) {
  const shown = JSON.stringify(shownUi ?? null);
  const started = Date.now();
  while (Date.now() - started < SETTINGS_WAIT_MS) {
    await sleep(SETTINGS_POLL_MS);
    const answer = await request("getConfig", undefined, { timeoutMs: SETTINGS_WAIT_MS });
    if (!failed(answer) && answer.Response && JSON.stringify(answer.Response.ui ?? null) !== shown) break;
  }
  location.reload();
}
