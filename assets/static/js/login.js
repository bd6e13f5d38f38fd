// Logging in: the login page's form, and the same form brought into any page whose login has
// ended (a page that the gate lets in without a token would only come back from a reload).

import { byId, el, onTokenEnded, request, say, setToken, show } from "./core.js";

async function logIn(password, message) {
  say(message, "Logging in…", "busy");
  const answer = await request("login", { password }, { timeoutMs: 20000 });
  const token = answer.Response && answer.Response.token;
  if (answer.Status === "ok" && typeof token === "string" && token) {
    setToken(token);
    return true;
  }
  say(message, answer.StatusMessage || "The login failed", "error");
  return false;
}

function wireForm(form, passwordInput, message) {
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = form.querySelector("button[type=submit]");
    if (button) button.disabled = true;
    try {
      if (await logIn(passwordInput.value, message)) location.reload();
    } finally {
      if (button) button.disabled = false;
    }
  });
}

export function startLoginPage() {
  wireForm(byId("login-form"), byId("password"), byId("login-message"));
}

let overlay = null;

// Shows the login form over the page; `why` says what happened.
export function askForLogin(why) {
  if (!overlay) {
    const message = el("p", { id: "overlay-message", class: "message", role: "alert" });
    const password = el("input", {
      id: "overlay-password",
      type: "password",
      autocomplete: "current-password",
      required: true,
    });
    const form = el(
      "form",
      { id: "overlay-login-form" },
      el("label", { for: "overlay-password", text: "Password" }),
      password,
      el("button", { type: "submit", id: "overlay-login-button", text: "Log in" }),
    );
    const reason = el("p", { id: "overlay-reason" });
    overlay = el(
      "div",
      { id: "login-overlay", class: "overlay", role: "dialog", "aria-modal": "true", "aria-labelledby": "overlay-title" },
      el("div", { class: "overlay-box" }, el("h2", { id: "overlay-title", text: "Log in again" }), reason, form, message),
    );
    document.body.append(overlay);
    wireForm(form, password, message);
  }
  byId("overlay-reason").textContent = why || "Your login has ended.";
  show(overlay, true);
  document.body.classList.add("logged-out");
  byId("overlay-password").focus();
}

export function watchLogin() {
  onTokenEnded(() => askForLogin("Your login has ended (logged out, expired, the password was changed or the service restarted)."));
}
