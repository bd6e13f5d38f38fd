// A meter card's setup panel: the meter's active setup downloaded as a file, a file written to the
// meter, and the setup copied to the other meters that take it by the gateway's model table.
// Writing a setup stops the meter's measurement, so every write offers to start it again.

import { aboutMeter, base64OfBytes, bytesOfBase64, el, errorText, failed, isTokenRefusal, request, saveBlob, say } from "./core.js";

export class SetupPanel {
  // `card`: what the panel asks of its meter's card: silent(), whether the meter has stopped
  // answering, and startMeasurement(), the card's own start, told in the card's words.
  constructor(serial, board, card) {
    this.serial = serial;
    this.board = board;
    this.card = card;
    this.box = el("div", { class: "setup-panel", hidden: true });
  }

  toggle() {
    if (!this.box.hidden) {
      this.box.hidden = true;
      return;
    }
    const message = el("p", { class: "message setup-message", role: "status" });
    const file = el("input", { type: "file", class: "setup-file", "aria-label": "Setup file to upload" });
    const targets = el("div", { class: "copy-box" });
    this.box.replaceChildren(
      el("h4", { text: "Setup of the meter" }),
      el("p", { class: "muted", text: "Writing a setup stops a running measurement on the meter." }),
      el("div", { class: "controls" }, el("button", { type: "button", class: "get-setup", text: "Download the active setup", onclick: () => this.downloadSetup(message) })),
      el("div", { class: "controls" }, file, el("button", { type: "button", class: "set-setup", text: "Upload to this meter", onclick: () => this.uploadSetup(file, message) })),
      targets,
      message,
    );
    this.box.hidden = false;
    this.offerTargets(targets, message);
  }

  // The other meters that take a setup of this meter's model, by the gateway's model table in the
  // page data: no meter is asked, so a silent one keeps no panel waiting.
  offerTargets(box, message) {
    // The weather station holds no setup.
    const others = this.board.serials().filter((s) => s !== this.serial && this.board.modeOf(s) !== "meteo");
    if (others.length === 0) {
      box.replaceChildren(el("p", { class: "muted", text: "No other meter to copy the setup to." }));
      return;
    }
    const code = this.board.typeCodeOf(this.serial);
    if (!code) {
      box.replaceChildren(el("p", { class: "muted unknown-targets", text: "No copy offered: this meter's model is not known to this page yet (reload it)." }));
      return;
    }
    const known = others.filter((s) => this.board.typeCodeOf(s));
    const fits = known.filter((s) => this.board.takesSetup(s, code));
    const unknown = others.filter((s) => !known.includes(s));
    const parts = [];
    if (fits.length) {
      const boxes = fits.map((t) => el("label", { class: "check" }, el("input", { type: "checkbox", value: t, class: "copy-target" }), " " + t + " (" + this.board.modelOf(t) + ")"));
      parts.push(
        el(
          "div",
          { class: "controls" },
          el("span", { text: "Copy this meter's setup to:" }),
          ...boxes,
          el("button", { type: "button", class: "copy-setup", text: "Copy", onclick: () => this.copySetup(boxes, message) }),
        ),
      );
    } else if (known.length) {
      parts.push(el("p", { class: "muted no-targets", text: "No other meter takes this setup: a setup fits meters of its own model." }));
    }
    if (unknown.length) parts.push(el("p", { class: "muted unknown-targets", text: "Not offered, their model is not known to this page yet (reload it): " + unknown.join(", ") + "." }));
    box.replaceChildren(...parts);
  }

  // The name the diagnostic bundle gives the same setup.
  setupFileName() {
    const code = this.board.typeCodeOf(this.serial);
    return (code ? code + "_" : "") + this.serial + "_setup.kxt";
  }

  // The meter's active setup; a read in flight is shared, never asked twice at once.
  readSetup() {
    if (!this.setupRead) {
      this.setupRead = request("getSetup", { device: this.serial }, { timeoutMs: 60000 }).finally(() => (this.setupRead = null));
    }
    return this.setupRead;
  }

  async downloadSetup(message) {
    say(message, "Reading the setup from the meter…", "busy");
    const answer = await this.readSetup();
    const text = answer.Response && answer.Response.setupfile;
    if (failed(answer) || typeof text !== "string") {
      // The gateway's words for a read that failed say nothing of a meter that does not answer.
      const silent = failed(answer) && !isTokenRefusal(answer) && this.card.silent();
      say(message, aboutMeter(this.serial, silent ? "The meter does not answer, so its setup cannot be read." : errorText(answer, "The meter gave no setup")), "error");
      message.title = silent ? errorText(answer) : "";
      return;
    }
    try {
      const bytes = bytesOfBase64(text);
      saveBlob(new Blob([bytes], { type: "application/octet-stream" }), this.setupFileName());
      say(message, "Setup downloaded.", "ok");
    } catch (e) {
      say(message, aboutMeter(this.serial, "The setup could not be read: " + e.message), "error");
    }
  }

  async uploadSetup(input, message) {
    const file = input.files && input.files[0];
    if (!file) {
      say(message, "Choose a setup file first.", "error");
      return;
    }
    say(message, "Writing the setup to the meter…", "busy");
    const bytes = new Uint8Array(await file.arrayBuffer());
    const answer = await request("setSetup", { device: this.serial, file: base64OfBytes(bytes) }, { timeoutMs: 60000 });
    if (failed(answer)) say(message, aboutMeter(this.serial, errorText(answer)), "error");
    else this.setupWritten(message, "Setup written.", [this.serial]);
    this.board.refreshStatus(this.serial);
  }

  // One copy per target, so each failure is told with its meter.
  async copySetup(boxes, message) {
    const targets = boxes.map((b) => b.querySelector("input")).filter((i) => i.checked).map((i) => i.value);
    if (targets.length === 0) {
      say(message, "Choose the meters to copy to.", "error");
      return;
    }
    const copied = [];
    const failures = [];
    for (const serial of targets) {
      say(message, "Copying the setup to " + serial + "…", "busy");
      const answer = await request("copySetup", { sourceDevice: this.serial, targetDevices: [serial] }, { timeoutMs: 60000 });
      if (failed(answer)) failures.push(aboutMeter(serial, errorText(answer)));
      else copied.push(serial);
      this.board.refreshStatus(serial);
    }
    if (failures.length === 0) return this.setupWritten(message, "Setup copied to " + copied.join(", ") + ".", copied);
    message.replaceChildren(
      ...(copied.length ? [el("span", { text: "Setup copied to " + copied.join(", ") + "." }), el("br")] : []),
      ...failures.flatMap((f, i) => (i ? [el("br"), f] : [f])),
    );
    message.classList.remove("ok", "busy");
    message.classList.add("error");
  }

  // Offers to start the measurement that writing the setup stopped, on the meters written.
  setupWritten(message, done, written) {
    const own = written.length === 1 && written[0] === this.serial;
    const which = written.join(", ");
    message.replaceChildren(
      done + (own ? " Writing a setup stops the measurement; the state above is the meter's. " : " Writing a setup stopped the measurement on " + which + ". "),
      el("button", {
        type: "button",
        class: "start-after-setup",
        text: own ? "Start the measurement" : "Start the measurement on " + which,
        onclick: () => (own ? this.card.startMeasurement() : this.board.startMeasurement(written, message)),
      }),
    );
    message.classList.remove("error", "busy");
    message.classList.add("ok");
  }
}
