// The API page: every example also as a command line for curl against this gateway's own
// address, whose "/" relays requests to the API. The login line keeps the token in the shell
// variable TOKEN; the lines of requests that need a token take it from there.

const base = location.origin + "/";

function shellQuoted(text) {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

function curlLine(example) {
  let body = shellQuoted(example.textContent.trim()).replace('"token": "TOKEN"', '"token": "\'"$TOKEN"\'"');
  // A file sent in Base64 is read by the shell, from the name a setup download gives it.
  if (example.dataset.base64File) {
    body = body.replace('"BASE64 OF THE SETUP FILE"', '"\'"$(base64 < ' + shellQuoted(example.dataset.base64File) + " | tr -d '\\n')\"'\"");
  }
  const output = example.dataset.file ? " -o " + shellQuoted(example.dataset.file) : "";
  const line = "curl -sS" + output + " -H 'Content-Type: application/json' -d " + body + " " + base;
  if (example.dataset.request === "login") return "TOKEN=$(" + line + " | grep -o '\"token\": *\"[0-9a-f]*\"' | cut -d '\"' -f 4)";
  return line;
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
    pre.textContent = curlLine(example);
    cell.append(pre);
  }
  const shown = document.getElementById("curl-base");
  if (shown) shown.textContent = base;
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", addCurlLines);
else addCurlLines();
