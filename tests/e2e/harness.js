// What the whole-program tests share: a temporary HOME with the real brax-service and a
// headless tolva-app in it, their logs, and the page driven through its own bridge.
"use strict";
const assert = require("node:assert/strict");
const { spawn, execFile } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { sleep, getJson, Session } = require("./cdp.js");

const buildDir = process.env.TOLVA_BUILD_DIR;
const appProgram = path.join(buildDir, "app", "tolva-app");
const serviceProgram = path.join(buildDir, "service", "brax-service");
const cliProgram = path.join(buildDir, "app", "cli", "tolva-cli");
const pageUrl = "http://localhost:8000/content/index.html";

// TOLVA_E2E_KEEP=1 keeps the temporary HOME (logs, products) for a look after the run.
function removeHome(home) {
  if (process.env.TOLVA_E2E_KEEP) console.log("kept " + home.root);
  // The browser may still be writing its profile for a moment after the program ended.
  else fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

function spawnLogged(program, args, env, outFile) {
  const out = fs.openSync(outFile, "a");
  const child = spawn(program, args, { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
  child.outFile = outFile;
  return child;
}

async function exitOf(child, limitMs) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve("still running"), limitMs); });
  const code = await Promise.race([child.exited, timeout]);
  clearTimeout(timer);  // a pending timer would keep the test process alive
  return code;
}

// Ends a program we started: SIGTERM, then SIGKILL when it does not go.
async function stop(child, limitMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  if (await exitOf(child, limitMs) === "still running") {
    child.kill("SIGKILL");
    await child.exited;
  }
}

function canConnect(socketPath) {
  return new Promise((resolve) => {
    const s = net.createConnection(socketPath);
    s.on("connect", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

function runCli(env, args) {
  return new Promise((resolve) => {
    execFile(cliProgram, args, { env, timeout: 30000 }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

// Starts brax-service for the HOME and waits until it answers a handshake.
async function startService(home) {
  const service = spawnLogged(serviceProgram, [], home.env, path.join(home.root, "service.out"));
  const socket = path.join(home.env.TOLVA_PIPE_DIR, "xbx_link");
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    if (service.exitCode !== null) break;
    if (await canConnect(socket) && (await runCli(home.env, ["handshake"])).code === 0) return service;
    await sleep(100);
  }
  await stop(service);
  throw new Error("brax-service did not answer:\n" + fs.readFileSync(service.outFile, "utf8"));
}

function startApp(env, port, args = [], outFile) {
  return spawnLogged(appProgram, args,
    { ...env, TOLVA_BROWSER_HEADLESS: "1", TOLVA_REMOTE_DEBUGGING_PORT: String(port) }, outFile);
}

function appLog(env) {
  const dir = path.join(env.XDG_DATA_HOME, "Tolva", "App Manager", "Logs");
  if (!fs.existsSync(dir)) return "";
  return fs.readdirSync(dir).sort().map((f) => fs.readFileSync(path.join(dir, f), "utf8")).join("");
}

function serviceLog(env) {
  const dirs = [path.join(env.TOLVA_COMMON_DATA_DIR, "Corvane", ".service", "logs"),
                path.join(env.XDG_DATA_HOME, "Corvane", ".service", "logs")];
  return dirs.filter((d) => fs.existsSync(d))
    .flatMap((d) => fs.readdirSync(d).sort().map((f) => fs.readFileSync(path.join(d, f), "utf8")))
    .join("");
}

async function waitForLog(readLog, pattern, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const text = readLog();
    if (pattern.test(text)) return text;
    if (Date.now() >= end) return text;
    await sleep(200);
  }
}

// Lines of a log that match, for failure messages.
function grepLines(text, pattern) {
  return text.split("\n").filter((l) => pattern.test(l)).join("\n");
}

// ---------------------------------------------------------------------------------------
// The page

// The page target of a tolva-app; fails at once when the program ends meanwhile.
async function pageOf(port, app, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end && app.exitCode === null && app.signalCode === null) {
    try {
      const page = (await getJson(port, "/json/list"))
        .find((t) => t.type === "page" && t.url.startsWith(pageUrl));
      if (page) return page;
    } catch (e) { /* not listening yet */ }
    await sleep(100);
  }
  throw new Error(`no page on port ${port}; tolva-app ` +
    (app.exitCode === null && app.signalCode === null ? "runs" : `exited with ${app.exitCode ?? app.signalCode}`) +
    ":\n" + fs.readFileSync(app.outFile, "utf8"));
}

// Attaches to the page of a running tolva-app, waits until the page's own start-up (ready,
// then appstartup) has run, and installs the event collector: window.__events gets every
// event of the topics, in arrival order. A handler the page bound itself keeps running.
async function attachPage(port, app, topics) {
  const page = await pageOf(port, app, 60000);
  const session = await Session.open(page.webSocketDebuggerUrl);
  const started = await session.waitFor(
    "document.readyState === 'complete' && typeof kr_api === 'object' && kr_api.started && " +
    "document.getElementById('status').dataset.state !== 'starting'", true, 60000);
  assert.equal(started, true, "the page did not finish its start");
  await session.evaluate(`(() => {
    if (window.__events) return true;
    window.__events = [];
    for (const name of ${JSON.stringify(topics)}) {
      const previous = kr_api.rpc.handlers.get(name);
      kr_api.rpc.bind(name, (payload, a, b, eventName) => {
        window.__events.push({ name: eventName, payload: payload, at: Date.now() });
        if (typeof previous === "function") previous(payload, a, b, eventName);
      });
    }
    return true;
  })()`);
  return { page, session };
}

// POST /kr_api/action/<word> from the page through the router. Resolves with
// {ok: true, data} or, when the router fails the request, {ok: false, code, data} (the
// reply body that came with the failure, parsed when it is JSON).
function action(session, word, data) {
  return session.evaluate(`new Promise((resolve) => {
    const parse = (d) => { if (typeof d !== "string") return d;
                           try { return JSON.parse(d); } catch (e) { return d; } };
    kr_api.router.makeRequest(${JSON.stringify("/kr_api/action/" + word)}, "POST",
      ${JSON.stringify(data === undefined ? null : data)},
      (d) => resolve({ ok: true, data: d }),
      (code, message) => resolve({ ok: false, code: code, data: parse(message && message.data) }));
  })`);
}

// The promise form the interface uses: the data, or a rejection with the error code.
function request(session, word, data) {
  return session.evaluate(`kr_api.router.request(${JSON.stringify("/kr_api/action/" + word)},
    "POST", ${JSON.stringify(data)}).then((d) => ({ ok: true, data: d }), (code) => ({ ok: false, code }))`);
}


// A request of the page's own API (/kr_api/<path>) through the router: {ok, data} or
// {ok: false, code, data}.
function api(session, method, apiPath, data) {
  return session.evaluate(`new Promise((resolve) => {
    const parse = (d) => { if (typeof d !== "string") return d;
                           try { return JSON.parse(d); } catch (e) { return d; } };
    kr_api.router.makeRequest(${JSON.stringify("/kr_api/" + apiPath)}, ${JSON.stringify(method)},
      ${JSON.stringify(data === undefined ? null : data)},
      (d) => resolve({ ok: true, data: parse(d) }),
      (code, message) => resolve({ ok: false, code: code, data: parse(message && message.data) }));
  })`);
}

module.exports = {
  appProgram, serviceProgram, cliProgram, pageUrl,
  removeHome, spawnLogged, exitOf, stop, canConnect, runCli, startService, startApp, appLog,
  serviceLog, waitForLog, grepLines, pageOf, attachPage, action, request, api,
};
