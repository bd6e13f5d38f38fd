// The page's one WebSocket connection: it logs in with the cookie's token as its first frame,
// then `onOpen` sends what the page wants (a channel configuration, a subscription). The server
// reads one message of a connection per second, so pages send few. Reconnects by itself.

import { token, tokenEnded } from "./core.js";

export class LiveSocket {
  constructor(port, handlers) {
    this.port = port;
    this.handlers = handlers;
    this.delay = 1000;
    this.socket = null;
    this.loggedInWith = "";
    this.stopped = false;
    this.paused = false;
  }

  connect() {
    if (this.stopped || this.paused || !this.port || this.socket) return;
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    let socket;
    try {
      socket = new WebSocket(scheme + location.hostname + ":" + this.port + "/");
    } catch (e) {
      this.retry();
      return;
    }
    this.socket = socket;
    socket.addEventListener("open", () => {
      this.loggedInWith = token();
      socket.send(this.loggedInWith);
      this.state("open");
      if (this.handlers.onOpen) this.handlers.onOpen((message) => this.send(message));
    });
    socket.addEventListener("message", (event) => {
      if (typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (!message || typeof message !== "object") return;
      this.delay = 1000;
      if (message.Request === "tokenInvalid") {
        this.tokenInvalid();
        return;
      }
      if (message.Request === "reloadUI") {
        if (this.handlers.onReload) this.handlers.onReload();
        return;
      }
      if (this.handlers.onMessage) this.handlers.onMessage(message);
    });
    socket.addEventListener("close", () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.state("closed");
      this.retry();
    });
  }

  // The connection's own token has ended. A newer token in the cookie (this page changed the
  // password) logs in again at once; without one, the page must log in.
  async tokenInvalid() {
    const socket = this.socket;
    this.delay = 0;
    if (await tokenEnded(this.loggedInWith)) this.stopped = true;
    if (socket && socket.readyState === WebSocket.OPEN) socket.close();
  }

  // A page nobody looks at takes no live frames: closed while paused, connected again after.
  pause() {
    this.paused = true;
    if (this.socket) this.socket.close();
  }

  resume() {
    if (!this.paused) return;
    this.paused = false;
    this.delay = 1000;
    this.connect();
  }

  retry() {
    if (this.stopped || this.paused) return;
    const wait = this.delay;
    this.delay = Math.min(Math.max(this.delay * 2, 1000), 10000);
    setTimeout(() => this.connect(), wait);
  }

  send(message) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) {
      this.socket.send(typeof message === "string" ? message : JSON.stringify(message));
      return true;
    }
    return false;
  }

  state(what) {
    if (this.handlers.onState) this.handlers.onState(what);
  }
}

export function websocketPort(data) {
  const port = data && data.websocketPort;
  return typeof port === "number" && port > 0 ? port : null;
}
