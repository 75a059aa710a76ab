// The whole program with its window: tolva-app started as a user would start it (a temporary
// HOME), its page driven through the browser's debugging port. Runs under a virtual display
// (xvfb-run) so that a headed window can be shown too.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { sleep, getJson, waitForPage, Session, tempHome: cdpTempHome, freePort } = require("./cdp.js");

const buildDir = process.env.TOLVA_BUILD_DIR;
const app = path.join(buildDir, "app", "tolva-app");
const pageUrl = "http://localhost:8000/content/index.html";

function tempHome() {
  return cdpTempHome("tolva-e2e-");
}

function start(env, args = []) {
  const child = spawn(app, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  child.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.output = () => output;
  return child;
}

async function exitCode(child, limitMs) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve("still running"), limitMs);
  });
  const code = await Promise.race([child.exited, timeout]);
  clearTimeout(timer);  // a pending timer would keep the test process alive
  return code;
}

function logText(env) {
  const dir = path.join(env.XDG_DATA_HOME, "Tolva", "App Manager", "Logs");
  if (!fs.existsSync(dir)) return "";
  return fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), "utf8")).join("");
}

async function windowState(browser, targetId) {
  const w = await browser.send("Browser.getWindowForTarget", { targetId });
  return w.bounds.windowState;
}

// Opens the page and the browser sessions of a running copy.
async function attach(port) {
  const page = await waitForPage(port, pageUrl);
  const session = await Session.open(page.webSocketDebuggerUrl);
  const browser = await Session.open((await getJson(port, "/json/version")).webSocketDebuggerUrl);
  return { page, session, browser };
}

test("headless: the page talks to the program, a second copy's link restores the window, " +
     "closing it ends the run with 0", async (t) => {
  const { root, env } = tempHome();
  const port = await freePort();
  const first = start({ ...env, TOLVA_BROWSER_HEADLESS: "1", TOLVA_REMOTE_DEBUGGING_PORT: String(port) });
  t.after(() => { first.kill("SIGKILL"); fs.rmSync(root, { recursive: true, force: true }); });

  const { page, session, browser } = await attach(port);
  assert.equal(page.url, pageUrl + "?krId=main_local");
  assert.equal(await session.waitFor("document.readyState", "complete"), "complete");
  assert.equal(await session.evaluate("document.title"), "Tolva App");
  assert.equal(await session.evaluate("kr_api.remoteId"), "main_local");
  assert.equal(await session.evaluate(
    "fetch('/kr_api/').then(r => r.json()).then(j => j.description)"), "Tolva Korrin API Root");
  // The client state record the program gave the page.
  const init = await session.evaluate("fetch('/kr_api/init_state').then(r => r.json())");
  assert.equal(init.appVersion, "2023.2.2.7");
  assert.equal(init.clientName, "TolvaApp");

  await browser.send("Browser.setWindowBounds", {
    windowId: (await browser.send("Browser.getWindowForTarget", { targetId: page.id })).windowId,
    bounds: { windowState: "minimized" },
  });
  assert.equal(await windowState(browser, page.id), "minimized");

  const second = start(env, ["tlapp://product/open?id=3"]);
  assert.equal(await exitCode(second, 20000), 255);
  let state = "";
  for (let i = 0; i < 50 && state !== "normal"; ++i) {
    state = await windowState(browser, page.id);
    if (state !== "normal") await sleep(100);
  }
  assert.equal(state, "normal", "the hand-over restored the window");
  const log = logText(env);
  assert.match(log, /Launch URL handed over by another copy \(25 bytes\)/);
  assert.match(log, /Deferring Launch URLs since client isn't running yet/);
  assert.doesNotMatch(log, /product\/open\?id=3/, "links are not logged in the clear");

  // The user closes the window.
  await browser.send("Target.closeTarget", { targetId: page.id });
  assert.equal(await exitCode(first, 15000), 0, first.output());
  session.close();
  browser.close();
});

test("headed: the window shows the interface on a display and closing it ends the run with 0",
  { skip: !process.env.DISPLAY && "no display (run under xvfb-run)" }, async (t) => {
  const { root, env } = tempHome();
  const port = await freePort();
  const first = start({ ...env, DISPLAY: process.env.DISPLAY, TOLVA_REMOTE_DEBUGGING_PORT: String(port) });
  t.after(() => { first.kill("SIGKILL"); fs.rmSync(root, { recursive: true, force: true }); });

  const { page, session, browser } = await attach(port);
  assert.equal(await session.waitFor("document.readyState", "complete"), "complete");
  // The page's own status shows that its API is up.
  assert.equal(await session.waitFor("typeof kr_api === 'object' && !!kr_api.started", true), true);
  const w = await browser.send("Browser.getWindowForTarget", { targetId: page.id });
  assert.equal(w.bounds.width, 1000);
  assert.equal(w.bounds.height, 650);
  const shot = await session.send("Page.captureScreenshot", { format: "png" });
  fs.writeFileSync(path.join(buildDir, "e2e-main-window.png"), Buffer.from(shot.data, "base64"));

  await browser.send("Target.closeTarget", { targetId: page.id });
  assert.equal(await exitCode(first, 15000), 0, first.output());
  session.close();
  browser.close();
});
