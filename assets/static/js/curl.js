// Command lines for curl that post a request to the API, as a POSIX shell takes them. A login
// line keeps its token in the shell variable TOKEN; "token": "TOKEN" in a later request takes it.

export function shellQuoted(text) {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

// `body` is the request's JSON text, `url` where it goes; `output` a file for the answer.
export function curlLine(url, body, output) {
  const quoted = shellQuoted(body).replace(/"token": ?"TOKEN"/, '"token": "\'"$TOKEN"\'"');
  return "curl -sS" + (output ? " -o " + shellQuoted(output) : "") + " -H 'Content-Type: application/json' -d " + quoted + " " + url;
}

// The login's line, which sets TOKEN from its answer.
export function keepingToken(line) {
  return "TOKEN=$(" + line + " | grep -o '\"token\": *\"[0-9a-f]*\"' | cut -d '\"' -f 4)";
}
