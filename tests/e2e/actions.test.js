// The interface's product actions end to end: the real brax-service of a temporary HOME, the
// real tolva-app started headless beside it, and the page driven through its own bridge
// (kr_api.router.makeRequest to /kr_api/action/<word>, events through kr_api.rpc.bind), the
// way the interface does it. Installs, cancels, updates and uninstalls reach the products
// folder on disk; the service's events must reach the page that asked, and only that page.
"use strict";
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFile } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { sleep, getJson, Session, tempHome: cdpTempHome, freePort } = require("./cdp.js");

const buildDir = process.env.TOLVA_BUILD_DIR;
const appProgram = path.join(buildDir, "app", "tolva-app");
const serviceProgram = path.join(buildDir, "service", "brax-service");
const cliProgram = path.join(buildDir, "app", "cli", "tolva-cli");
const pageUrl = "http://localhost:8000/content/index.html";

const NOTEBOOK = "com.tolva.demo-notebook";
const SKETCHPAD = "com.tolva.demo-sketchpad";
const STAGES = ["download", "verify", "install"];
const TOPICS = [
  "brax.activity.progress", "brax.activity.completed", "brax.activity.error",
  "brax.activity.aborted", "brax.error.service-disconnected",
];
const FINAL_TOPICS = ["brax.activity.completed", "brax.activity.error", "brax.activity.aborted"];
// The manager's health check runs every 20 s; a pass may take a few seconds more while it
// gives a missing service its connection time-outs.
const HEALTH_PERIOD_MS = 20000;
const HEALTH_LIMIT_MS = 30000;

// ---------------------------------------------------------------------------------------
// A temporary HOME and the programs in it

// Paces the service's downloads so that a demo install takes a couple of seconds (the notebook
// payload is about 2 MB): long enough to cancel half way, short enough for the whole file.
const DOWNLOAD_RATE = "1000000";

function tempHome() {
  return cdpTempHome("tolva-e2e-actions-", { TOLVA_SERVICE_DOWNLOAD_RATE: DOWNLOAD_RATE });
}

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
// event of TOPICS, in arrival order. A handler the page bound itself keeps running.
async function attachPage(port, app) {
  const page = await pageOf(port, app, 60000);
  const session = await Session.open(page.webSocketDebuggerUrl);
  const started = await session.waitFor(
    "document.readyState === 'complete' && typeof kr_api === 'object' && kr_api.started && " +
    "document.getElementById('status').dataset.state !== 'starting'", true, 60000);
  assert.equal(started, true, "the page did not finish its start");
  await session.evaluate(`(() => {
    if (window.__events) return true;
    window.__events = [];
    for (const name of ${JSON.stringify(TOPICS)}) {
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

async function events(session) {
  return session.evaluate("window.__events");
}

// Polls the page's events until one matches; fails with what arrived.
async function waitForEvent(session, predicate, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  let all = [];
  for (;;) {
    all = await events(session);
    const hit = all.find((e, i) => predicate(e, i));
    if (hit) return { hit, all };
    if (Date.now() >= end) break;
    await sleep(100);
  }
  assert.fail(`no ${what} within ${limitMs} ms; the page saw: ` +
    JSON.stringify(all.map((e) => [e.name, taskIdOf(e)])));
}

// The task an event reports: every task event carries its activity as "task" (the service's
// events also repeat the id at the top).
function taskIdOf(e) {
  return e.payload && e.payload.task ? e.payload.task.taskId : undefined;
}

// How many events the page has seen so far: a task's events are looked for after this mark,
// as a restarted service counts its task ids from the start again.
async function mark(session) {
  return (await events(session)).length;
}

// Waits for the task's final event (after the mark) and returns the task's events.
async function finish(session, taskId, since, limitMs = 60000) {
  const { hit, all } = await waitForEvent(session,
    (e, i) => i >= since && FINAL_TOPICS.includes(e.name) && taskIdOf(e) === taskId,
    `final event of task ${taskId}`, limitMs);
  return { final: hit, mine: all.slice(since).filter((e) => taskIdOf(e) === taskId) };
}

// Checks a deploy task's progress events: the task's ids, the stages by name in order and
// progress that never goes back.
function checkProgress(mine, taskId, streamId) {
  const progress = mine.filter((e) => e.name === "brax.activity.progress");
  assert.ok(progress.length >= 3, `progress events of task ${taskId}: ${progress.length}`);
  let last = -1;
  const stages = [];
  for (const e of progress) {
    assert.equal(e.payload.taskId, taskId);
    assert.equal(e.payload.task.taskId, taskId);
    assert.equal(e.payload.eventStreamRequestId, streamId);
    const task = e.payload.task;
    assert.equal(task.type, "brax.deploy");
    assert.ok(task.progress >= last, `progress went back: ${task.progress} after ${last}`);
    last = task.progress;
    assert.equal(task.currentStage, STAGES[task.currentStageIdx]);
    if (stages[stages.length - 1] !== task.currentStage) stages.push(task.currentStage);
  }
  assert.deepEqual(stages, STAGES);
  return progress;
}

function productFolder(env, id, version) {
  return path.join(env.TOLVA_PRODUCTS_DIR, id, version);
}

async function cliProducts(env) {
  const r = await runCli(env, ["products"]);
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout).products;
}

function stagingLeftovers(env) {
  const staging = path.join(env.TOLVA_PRODUCTS_DIR, ".staging");
  return fs.existsSync(staging) ? fs.readdirSync(staging) : [];
}

// ---------------------------------------------------------------------------------------

describe("one manager beside its service", () => {
  const home = tempHome();
  const { env } = home;
  let service;
  let app;
  let session;

  before(async () => {
    service = await startService(home);
    const port = await freePort();
    // A link given before the interface started waits for client start.
    app = startApp(env, port, ["tlapp://product/open?id=3"], path.join(home.root, "app.out"));
    ({ session } = await attachPage(port, app));
  });

  after(async () => {
    if (session) session.close();
    await stop(app);
    await stop(service);
    removeHome(home);
  });

  it("appstartup answers with the service's web configuration; a link given at start " +
     "runs after client start", async () => {
    const r = await request(session, "appstartup", { clientVersion: "e2e" });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.data.accepted, true);
    const endpoint = r.data.serviceWebConfig.endpoint;
    assert.equal(typeof endpoint, "object");
    assert.equal(typeof endpoint.serviceVariation, "string");
    assert.equal(typeof endpoint.tl, "object");
    assert.equal(typeof endpoint.tl.urlIdP, "string");

    const log = await waitForLog(() => appLog(env), /url has invalid params or is not supported/, 15000);
    const deferred = log.indexOf("Deferring Launch URLs since client isn't running yet");
    const start = log.indexOf("handleClientStartup");
    const ran = log.indexOf("url has invalid params or is not supported");
    assert.ok(deferred >= 0, "the link was not deferred");
    assert.ok(start > deferred, "client start did not follow the deferral");
    assert.ok(ran > start, "the deferred link did not run after client start:\n" +
      grepLines(log, /Deferring|handleClientStartup|invalid params/));
    assert.doesNotMatch(log, /product\/open\?id=3/, "links are not logged in the clear");
  });

  it("a bad body, an unknown word, manifests, release notes and package questions", async () => {
    const bad = await action(session, "install", [NOTEBOOK]);
    assert.equal(bad.ok, false);
    assert.equal(bad.code, 400);
    // The bridge carries only the status of a failed reply; the body travels with the
    // same request made as a web request.
    const asFetch = await session.evaluate(`fetch("/kr_api/action/install",
      { method: "POST", body: JSON.stringify(${JSON.stringify([NOTEBOOK])}) })
      .then(async (r) => ({ status: r.status, body: await r.json() }))`);
    assert.deepEqual(asFetch,
      { status: 400, body: { message: "Invalid body. Must contain action and item details." } });
    // The promise form rejects with the code alone.
    assert.deepEqual(await request(session, "install", [NOTEBOOK]), { ok: false, code: 400 });

    const unknown = await action(session, "noSuchWord", {});
    assert.equal(unknown.ok, false);
    assert.equal(unknown.code, 501);

    const m = await action(session, "releaseManifest", { productId: NOTEBOOK, version: "*" });
    assert.equal(m.ok, true, JSON.stringify(m));
    assert.equal(m.data.status, "valid", JSON.stringify(m.data));
    assert.equal(typeof m.data.meetsRequirements, "boolean");
    assert.equal(typeof m.data.validation, "object");
    assert.equal(m.data.manifest.name, NOTEBOOK);
    assert.equal(m.data.manifest.version, "2.1.0.0");

    const unknownManifest = await action(session, "releaseManifest", { productId: "com.tolva.none" });
    assert.equal(unknownManifest.data.status, "invalid");

    const notes = await action(session, "releaseNotes", { productId: NOTEBOOK, locale: "en_US" });
    assert.equal(notes.ok, true);
    assert.equal(notes.data.url, "https://tolva.example/products/com.tolva.demo-notebook/releases/2.1.0.0");

    const packages = await action(session, "productPackages", { productId: SKETCHPAD });
    assert.equal(packages.data.status, "valid", JSON.stringify(packages.data));
    assert.equal(packages.data.payload.package_identifier, SKETCHPAD);
    assert.deepEqual([...packages.data.payload.versions].sort(), ["1.0.0.0", "1.2.0.0"]);

    const viable = await action(session, "installationViability", { productId: NOTEBOOK, packageUUID: "" });
    assert.equal(viable.data.status, "valid", JSON.stringify(viable.data));
    assert.equal(viable.data.payload.package_identifier, NOTEBOOK);
    assert.equal(typeof viable.data.payload.viable, "boolean");
  });

  it("cancel half way leaves nothing of the product on disk", async () => {
    const streamId = 77;
    const since = await mark(session);
    const r = await action(session, "install", {
      item: { identifier: NOTEBOOK, version_criteria: "*" }, eventStreamRequestId: streamId });
    assert.equal(r.ok, true, JSON.stringify(r));
    const taskId = r.data.taskId;
    assert.ok(taskId >= 1);
    // Half way into the download.
    await waitForEvent(session, (e, i) => i >= since && e.name === "brax.activity.progress" &&
      taskIdOf(e) === taskId && e.payload.task.progress >= 0.1, "download progress");
    const c = await action(session, "cancel", { taskId });
    assert.equal(c.ok, true, JSON.stringify(c));
    const { final, mine } = await finish(session, taskId, since);
    assert.equal(final.name, "brax.activity.aborted",
      JSON.stringify(mine.map((e) => [e.name, e.payload.task && e.payload.task.progress])));
    assert.equal(final.payload.eventStreamRequestId, streamId);
    assert.equal(mine.filter((e) => FINAL_TOPICS.includes(e.name)).length, 1);
    assert.equal(fs.existsSync(productFolder(env, NOTEBOOK, "2.1.0.0")), false);
    assert.equal(fs.existsSync(path.join(env.TOLVA_PRODUCTS_DIR, NOTEBOOK)), false);
    assert.deepEqual(stagingLeftovers(env), []);
    const listed = (await cliProducts(env)).filter((p) => p.identifier === NOTEBOOK);
    assert.deepEqual(listed.map((p) => p.install_state), ["not_installed"]);
  });

  it("install: the page follows the task's stages to completion; the product is on disk " +
     "and listed installed", async () => {
    const streamId = 4242;
    const since = await mark(session);
    const r = await action(session, "install", {
      item: { identifier: NOTEBOOK, version_criteria: "*" }, eventStreamRequestId: streamId });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.data.status, 200);
    assert.equal(r.data.message, "Successfully submitted install request.");
    const taskId = r.data.taskId;
    assert.ok(Number.isInteger(taskId) && taskId >= 1, String(taskId));

    const { final, mine } = await finish(session, taskId, since);
    assert.equal(final.name, "brax.activity.completed", JSON.stringify(final.payload));
    assert.equal(final.payload.eventStreamRequestId, streamId);
    checkProgress(mine, taskId, streamId);
    // The completion is the task's last word.
    assert.equal(mine[mine.length - 1], final);

    const folder = productFolder(env, NOTEBOOK, "2.1.0.0");
    assert.ok(fs.statSync(folder).isDirectory());
    assert.ok(fs.readdirSync(folder).length > 0);
    assert.deepEqual(stagingLeftovers(env), []);
    const listed = (await cliProducts(env)).filter((p) => p.identifier === NOTEBOOK);
    assert.equal(listed.length, 1);
    assert.equal(listed[0].install_state, "installed");
    assert.equal(listed[0].version, "2.1.0.0");
    assert.equal(path.resolve(listed[0].product_local_path), path.resolve(folder));

    const shot = await session.send("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(path.join(buildDir, "e2e-actions.png"), Buffer.from(shot.data, "base64"));
  });

  it("update without keeping the old version: 1.0.0.0 is replaced by 1.2.0.0", async () => {
    let since = await mark(session);
    const first = await action(session, "install", {
      item: { identifier: SKETCHPAD, version_criteria: "1.0.0.0" }, eventStreamRequestId: 5 });
    assert.equal(first.ok, true, JSON.stringify(first));
    const installed = await finish(session, first.data.taskId, since);
    assert.equal(installed.final.name, "brax.activity.completed", JSON.stringify(installed.final.payload));
    assert.equal(installed.final.payload.task.context.version, "1.0.0.0");
    assert.ok(fs.existsSync(productFolder(env, SKETCHPAD, "1.0.0.0")));

    since = await mark(session);
    const u = await action(session, "update", {
      item: { identifier: SKETCHPAD, version_criteria: "*", keep_existing: false },
      eventStreamRequestId: 6 });
    assert.equal(u.ok, true, JSON.stringify(u));
    assert.equal(u.data.status, 200);
    const updated = await finish(session, u.data.taskId, since);
    assert.equal(updated.final.name, "brax.activity.completed", JSON.stringify(updated.final.payload));
    checkProgress(updated.mine, u.data.taskId, 6);
    assert.equal(updated.final.payload.task.context.version, "1.2.0.0");
    assert.equal(updated.final.payload.task.context.deploymentType, "update");

    assert.ok(fs.statSync(productFolder(env, SKETCHPAD, "1.2.0.0")).isDirectory());
    assert.equal(fs.existsSync(productFolder(env, SKETCHPAD, "1.0.0.0")), false);
    const listed = (await cliProducts(env)).filter((p) => p.identifier === SKETCHPAD);
    assert.deepEqual(listed.map((p) => [p.version, p.install_state]), [["1.2.0.0", "installed"]]);
  });

  it("uninstall runs through the helper; the page follows it to completion", async () => {
    const folder = productFolder(env, NOTEBOOK, "2.1.0.0");
    assert.ok(fs.existsSync(folder), "the notebook is installed by the install case");
    const since = await mark(session);
    const r = await action(session, "uninstall", { item: { identifier: NOTEBOOK, version: "2.1.0.0" } });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.data.status, 200);
    assert.equal(r.data.message, "submitted");
    const taskId = r.data.taskId;
    assert.ok(Number.isInteger(taskId) && taskId < 0, String(taskId));

    const { final, mine } = await finish(session, taskId, since);
    assert.equal(final.name, "brax.activity.completed", JSON.stringify(final.payload) + "\n" +
      grepLines(appLog(env), /[Uu]ninstall|helper/));
    assert.ok(mine.some((e) => e.name === "brax.activity.progress"),
      "no progress of the helper reached the page");
    assert.equal(fs.existsSync(folder), false);
    assert.equal(fs.existsSync(path.join(env.TOLVA_PRODUCTS_DIR, NOTEBOOK)), false);
    const listed = (await cliProducts(env)).filter((p) => p.identifier === NOTEBOOK);
    assert.deepEqual(listed.map((p) => p.install_state), ["not_installed"]);
  });

  it("the service stopped while the page runs: the page hears of it, and once the service " +
     "is back an install reaches the page again without restarting the manager", async () => {
    const before = (await events(session)).length;
    await stop(service);
    const stoppedAt = Date.now();
    const down = await waitForEvent(session,
      (e) => e.name === "brax.error.service-disconnected" && e.at >= stoppedAt,
      "brax.error.service-disconnected", HEALTH_LIMIT_MS);
    assert.equal(typeof down.hit.payload, "object");
    assert.equal(down.hit.payload.isServiceAvailable, false);
    assert.equal(await session.evaluate("document.getElementById('status').dataset.state"), "offline");
    assert.ok((await events(session)).length > before);

    service = await startService(home);
    // The manager registers its event stream again at its next health check pass; an install
    // submitted before that would send its events nowhere, so the test waits for the manager
    // to say it registered again (within two periods), then installs.
    const log = await waitForLog(() => appLog(env),
      /no longer knows our event stream: registering again[\s\S]*Received event stream request id/,
      2 * HEALTH_PERIOD_MS + 10000);
    assert.match(log, /no longer knows our event stream: registering again[\s\S]*Received event stream request id/,
      "the manager did not register its event stream again:\n" +
      grepLines(log, /event stream|HealthCheck|Brax service is down/));
    const since = await mark(session);
    const r = await action(session, "install", {
      item: { identifier: NOTEBOOK, version_criteria: "*" }, eventStreamRequestId: 99 });
    assert.equal(r.ok, true, JSON.stringify(r));
    const { final, mine } = await finish(session, r.data.taskId, since);
    assert.equal(final.name, "brax.activity.completed");
    checkProgress(mine, r.data.taskId, 99);
    assert.ok(fs.existsSync(productFolder(env, NOTEBOOK, "2.1.0.0")));
  });
});

describe("two managers beside one service", () => {
  const home = tempHome();
  const { env } = home;
  // The second copy has its own runtime folder, so it is a copy of its own rather than a
  // second start handing over to the first, and its own data folders (browser profile, logs,
  // settings); it talks to the same service and installs into the same products folder.
  const env2 = {
    ...env,
    XDG_RUNTIME_DIR: path.join(home.root, "run2"),
    XDG_DATA_HOME: path.join(home.root, "data2"),
    XDG_CONFIG_HOME: path.join(home.root, "config2"),
  };
  let service;
  const apps = [];
  const sessions = [];

  before(async () => {
    fs.mkdirSync(env2.XDG_RUNTIME_DIR, { mode: 0o700 });
    service = await startService(home);
    const ports = [await freePort(), await freePort()];
    apps.push(startApp(env, ports[0], [], path.join(home.root, "app1.out")));
    apps.push(startApp(env2, ports[1], [], path.join(home.root, "app2.out")));
    for (const [i, port] of ports.entries()) sessions.push((await attachPage(port, apps[i])).session);
    // A page hears back from its start report once client start has registered its
    // manager's event stream, so each may install at once: its task's events come to it.
    for (const s of sessions) {
      assert.equal(await s.evaluate("document.getElementById('status').dataset.state"), "ready");
    }
  });

  after(async () => {
    for (const s of sessions) s.close();
    for (const a of apps) await stop(a);
    await stop(service);
    removeHome(home);
  });

  it("each installs a product at the same time and each page sees only its own task", async () => {
    const [one, two] = sessions;
    const marks = [await mark(one), await mark(two)];
    const [r1, r2] = await Promise.all([
      action(one, "install", { item: { identifier: NOTEBOOK }, eventStreamRequestId: 1001 }),
      action(two, "install", { item: { identifier: SKETCHPAD }, eventStreamRequestId: 2002 }),
    ]);
    assert.equal(r1.ok && r2.ok, true, JSON.stringify([r1, r2]));
    assert.notEqual(r1.data.taskId, r2.data.taskId);

    const [f1, f2] = await Promise.all([
      finish(one, r1.data.taskId, marks[0]), finish(two, r2.data.taskId, marks[1])]);
    assert.equal(f1.final.name, "brax.activity.completed", JSON.stringify(f1.final.payload));
    assert.equal(f2.final.name, "brax.activity.completed", JSON.stringify(f2.final.payload));
    checkProgress(f1.mine, r1.data.taskId, 1001);
    checkProgress(f2.mine, r2.data.taskId, 2002);
    // Both ran at once: each task reported progress before the other one ended.
    assert.ok(f1.mine[0].at < f2.final.at && f2.mine[0].at < f1.final.at,
      "the two installs did not overlap");
    const seen = [(await events(one)).slice(marks[0]), (await events(two)).slice(marks[1])];
    assert.deepEqual([...new Set(seen[0].map(taskIdOf))], [r1.data.taskId],
      "the first page saw another task's events");
    assert.deepEqual([...new Set(seen[1].map(taskIdOf))], [r2.data.taskId],
      "the second page saw another task's events");

    assert.ok(fs.existsSync(productFolder(env, NOTEBOOK, "2.1.0.0")));
    assert.ok(fs.existsSync(productFolder(env, SKETCHPAD, "1.2.0.0")));
    assert.equal(apps[0].exitCode, null);
    assert.equal(apps[1].exitCode, null);
  });
});
