// The API page: every example also as a command line for curl against this gateway's own
// address, whose "/" relays requests to the API. The login line keeps the token in the shell
// variable TOKEN; the lines of requests that need a token take it from there.

import { curlLine, keepingToken, shellQuoted } from "./curl.js";

const base = location.origin + "/";

function exampleLine(example) {
  let line = curlLine(base, example.textContent.trim(), example.dataset.file);
  // A file sent in Base64 is read by the shell, from the name a setup download gives it.
  const file = example.dataset.base64File;
  if (file) line = line.replace('"BASE64 OF THE SETUP FILE"', '"\'"$(base64 < ' + shellQuoted(file) + " | tr -d '\\n')\"'\"");
  return example.dataset.request === "login" ? keepingToken(line) : line;
}

function addCurlLines() {
  for (const example of document.querySelectorAll("pre.example")) {
    const cell = example.parentElement;
    if (example.dataset.websocket === "true") {
      cell.append(Object.assign(document.createElement("p"), { className: "muted curl-none", textContent: "WebSocket only: no curl line." }));
      continue;
    }
    const pre = document.createElement("pre");
    pre.className = "curl";
    pre.dataset.request = example.dataset.request || "";
    pre.textContent = exampleLine(example);
    cell.append(pre);
  }
  const shown = document.getElementById("curl-base");
  if (shown) shown.textContent = base;
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", addCurlLines);
else addCurlLines();
