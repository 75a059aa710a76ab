// A small client of the browser's debugging protocol over its loopback port, for the
// whole-program tests: finds the page, evaluates in it, drives the browser window.
"use strict";

async function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function getJson(port, path) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`);
  return res.json();
}

// Waits until a page target whose URL starts with prefix exists.
async function waitForPage(port, prefix, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    try {
      const list = await getJson(port, "/json/list");
      const page = list.find((t) => t.type === "page" && t.url.startsWith(prefix));
      if (page) return page;
    } catch (e) { /* not listening yet */ }
    await sleep(100);
  }
  throw new Error(`no page at ${prefix} on port ${port}`);
}

class Session {
  static async open(wsUrl) {
    const s = new Session(new WebSocket(wsUrl));
    await new Promise((resolve, reject) => {
      s.ws.onopen = resolve;
      s.ws.onerror = reject;
    });
    return s;
  }
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    ws.onmessage = (event) => {
      const m = JSON.parse(event.data);
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if (m.error) p.reject(new Error(m.error.message));
      else p.resolve(m.result);
    };
  }
  send(method, params = {}) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  async evaluate(expression) {
    const r = await this.send("Runtime.evaluate",
      { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(JSON.stringify(r.exceptionDetails));
    return r.result.value;
  }
  async waitFor(expression, expected, limitMs = 30000) {
    const end = Date.now() + limitMs;
    let last;
    while (Date.now() < end) {
      try { last = await this.evaluate(expression); } catch (e) { last = String(e); }
      if (last === expected) return last;
      await sleep(100);
    }
    return last;
  }
  close() { this.ws.close(); }
}

// A temporary HOME for one program run: every folder the programs use lies inside it, and
// no TOLVA_/XDG_ setting of the caller leaks in. extra adds settings (e.g. download pacing).
function tempHome(prefix, extra = {}) {
  const fs = require("node:fs");
  const os = require("node:os");
  const path = require("node:path");
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith("TOLVA_") || k.startsWith("XDG_")) delete env[k];
  Object.assign(env, {
    HOME: root,
    XDG_RUNTIME_DIR: path.join(root, "run"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    TOLVA_PIPE_DIR: path.join(root, "pipes"),
    TOLVA_COMMON_DATA_DIR: path.join(root, "common"),
    TOLVA_PRODUCTS_DIR: path.join(root, "products"),
  }, extra);
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return { root, env };
}

// A loopback port nobody listens on at the moment.
function freePort() {
  const net = require("node:net");
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

module.exports = { sleep, getJson, waitForPage, Session, tempHome, freePort };
