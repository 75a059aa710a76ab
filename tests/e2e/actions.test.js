// The interface's product actions end to end: the real brax-service of a temporary HOME, the
// real tolva-app started headless beside it, and the page driven through its own bridge
// (kr_api.router.makeRequest to /kr_api/action/<word>, events through kr_api.rpc.bind), the
// way the interface does it. Installs, cancels, updates and uninstalls reach the products
// folder on disk; the service's events must reach the page that asked, and only that page.
"use strict";
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { sleep, tempHome: cdpTempHome, freePort } = require("./cdp.js");
const harness = require("./harness.js");
const {
  removeHome, stop, runCli, startService, startApp, appLog, waitForLog, grepLines, action, request,
} = harness;
const attachPage = (port, app) => harness.attachPage(port, app, TOPICS);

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
  const r = await runCli(env, ["products", "--json"]);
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
    app = startApp(env, port, ["tlapp://product/open?source=e2e&version=3"],
      path.join(home.root, "app.out"));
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

    const ranLine = "notifyAppOpenRequest: 'e2e 3'";
    const log = await waitForLog(() => appLog(env), /notifyAppOpenRequest: 'e2e 3'/, 15000);
    const deferred = log.indexOf("Deferring Launch URLs since client isn't running yet");
    const start = log.indexOf("handleClientStartup");
    const ran = log.indexOf(ranLine);
    assert.ok(deferred >= 0, "the link was not deferred");
    assert.ok(start > deferred, "client start did not follow the deferral");
    assert.ok(ran > start, "the deferred link did not run after client start:\n" +
      grepLines(log, /Deferring|handleClientStartup|notifyAppOpenRequest/));
    assert.doesNotMatch(log, /product\/open\?source/, "links are not logged in the clear");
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
    fs.writeFileSync(path.join(process.env.TOLVA_BUILD_DIR, "e2e-actions.png"), Buffer.from(shot.data, "base64"));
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
