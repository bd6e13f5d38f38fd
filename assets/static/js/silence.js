// When a meter fell silent. The page's own questions only say when the page noticed; the gateway
// keeps one history entry per second for the last hour, empty for the seconds without an answer,
// so the first unanswered read is the second after the newest one that holds a value.

import { clockText, errorText, failed, request } from "./core.js";

const HISTORY_SECONDS = 3600;
// A meter whose last answer is older than this, while it gives no values, has stopped answering.
const QUIET_AFTER_MS = 5000;

export function isQuiet(found) {
  return found.since ? Date.now() - found.since.getTime() > QUIET_AFTER_MS : !!found.before;
}

// `name`: one result the meter reports, when known (a smaller answer); else all of them.
// Resolves to { lastAnswer, since } (Dates) with `lastValues`, each result's newest value as
// { name, value, unit } by name; { before } when the kept hour holds no value of it; { unknown:
// true } when the gateway keeps no values of the meter; or { error }.
export async function silenceOf(serial, name) {
  const params = { period: HISTORY_SECONDS, devices: [serial] };
  if (name) params.results = [name];
  const asked = Date.now();
  const answer = await request("getResultsHistory", params, { timeoutMs: 60000 });
  if (failed(answer)) return { error: errorText(answer) };
  const entry = (Array.isArray(answer.Response) ? answer.Response : []).find((m) => m && String(m.serial) === String(serial));
  const series = entry && Array.isArray(entry.results) ? entry.results : [];
  let length = 0;
  let last = -1;
  for (const s of series) {
    const values = s && Array.isArray(s.values) ? s.values : [];
    length = Math.max(length, values.length);
    for (let i = values.length - 1; i > last; i--) {
      if (values[i] !== null && values[i] !== undefined) {
        last = i;
        break;
      }
    }
  }
  if (length === 0) return { unknown: true };
  // The window ends at the second the gateway read it, one entry a second.
  if (last < 0) return { before: new Date(asked - (length - 1) * 1000) };
  const lastAnswer = new Date(asked - (length - 1 - last) * 1000);
  return { lastAnswer, since: new Date(lastAnswer.getTime() + 1000), lastValues: newestValues(series) };
}

// Sorted by name, as the live values come.
function newestValues(series) {
  const out = [];
  for (const s of series) {
    const values = s && Array.isArray(s.values) ? s.values : [];
    const value = values.findLast((v) => v !== null && v !== undefined);
    if (value !== undefined && typeof s.name === "string") out.push({ name: s.name, value, unit: s.unit });
  }
  return out.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// A silence in words: the card's badge and its note; `hadValues`: the card shows values, greyed.
export function silenceWords(s, hadValues) {
  if (s.since) {
    return {
      badge: "not answering since " + clockText(s.since),
      note: hadValues
        ? "The meter does not answer. Its last values, greyed below, are from " + clockText(s.lastAnswer) + "."
        : "The meter does not answer; it last gave values at " + clockText(s.lastAnswer) + ".",
    };
  }
  if (s.before) return { badge: "not answering since before " + clockText(s.before), note: "The meter does not answer: the gateway's last hour holds no value from it." };
  let note = "The meter does not answer.";
  if (s.unknown) note = "The meter does not answer; the gateway holds no values from it.";
  else if (s.error) note = "The meter does not answer (when it stopped could not be read: " + s.error + ").";
  return { badge: "not answering", note };
}
