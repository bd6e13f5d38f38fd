// File answers through the page: the answer is read as it comes, with its progress, and a
// refusal (a JSON answer instead of the file) becomes a message in words. Files too big to hold
// in the page's memory go to the browser's own download instead, through a hidden form whose
// answer lands in a hidden frame: a refusal shows up there, and is read from it.

import { envelope, errorText, fileNameOf, isTokenRefusal, saveBlob, tokenEnded } from "./core.js";

export const BROWSER_DOWNLOAD_FROM = 64 * 1048576;

let activeCount = 0;
export function downloadsActive() {
  return activeCount > 0;
}

// A 503 that carries no words of its own still says what it means.
function refusalOf(text, status) {
  try {
    const answer = JSON.parse(text);
    if (answer && typeof answer === "object") return answer;
  } catch (e) {
    // not JSON
  }
  const fallback = status === 503 ? "The gateway is busy. Please try again in a moment." : "The download failed";
  return { Status: "error", StatusMessage: text.trim() || fallback };
}

// Reads the file answer of `name` with `params`. `progress(received)` is called as bytes come.
// Resolves to { ok: true, bytes } or { ok: false, error }.
export async function downloadThroughPage(name, params, { expected, fallbackName, progress } = {}) {
  const message = envelope(name, params);
  activeCount += 1;
  try {
    let reply;
    try {
      reply = await fetch("/", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(message),
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch (e) {
      return { ok: false, error: "The gateway cannot be reached" };
    }
    const type = reply.headers.get("Content-Type") || "";
    if (!reply.ok || type.includes("json") || type.startsWith("text/")) {
      const answer = refusalOf(await reply.text(), reply.status);
      if (isTokenRefusal(answer)) tokenEnded(message.token || "");
      return { ok: false, error: errorText(answer, "The download failed (HTTP " + reply.status + ")") };
    }
    const fileName = fileNameOf(reply.headers.get("Content-Disposition")) || fallbackName || "download";
    const parts = [];
    let received = 0;
    const reader = reply.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        received += value.length;
        if (progress) progress(received);
      }
    } catch (e) {
      return { ok: false, error: "The download broke off after " + received + " bytes" };
    }
    // An answer that ends early is broken, whatever its end looked like.
    if (typeof expected === "number" && expected > 0 && received < expected) {
      return { ok: false, error: "The download broke off after " + received + " of " + expected + " bytes" };
    }
    saveBlob(new Blob(parts, { type: type || "application/octet-stream" }), fileName);
    return { ok: true, bytes: received };
  } finally {
    activeCount -= 1;
  }
}

let frameCount = 0;

// Hands the download to the browser. `onError(text)` is called if the gateway refuses it.
export function downloadByBrowser(name, params, onError) {
  const message = envelope(name, params);
  const target = "download-frame-" + ++frameCount;
  const frame = document.createElement("iframe");
  frame.name = target;
  frame.hidden = true;
  frame.title = "download";
  const form = document.createElement("form");
  form.method = "post";
  form.action = "/";
  form.target = target;
  form.hidden = true;
  const field = document.createElement("input");
  field.type = "hidden";
  field.name = "payload";
  field.value = JSON.stringify(message);
  form.append(field);
  frame.addEventListener("load", () => {
    // Only a refusal loads into the frame: a file goes to the browser's downloads.
    let text = "";
    try {
      text = frame.contentDocument && frame.contentDocument.body ? frame.contentDocument.body.textContent : "";
    } catch (e) {
      text = "";
    }
    if (text) {
      const answer = refusalOf(text);
      if (isTokenRefusal(answer)) tokenEnded(message.token || "");
      onError(errorText(answer, "The download failed"));
    }
    setTimeout(() => frame.remove(), 1000);
  });
  document.body.append(frame, form);
  form.submit();
  form.remove();
  // A frame whose download went to the browser never loads; it goes after a while.
  setTimeout(() => frame.remove(), 600000);
}
