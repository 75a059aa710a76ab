// Self-update of the whole program: a manager installation (a copy of the earlier build,
// tolva-app-prior, as tolva-app in a folder of the temporary HOME) beside the real brax-service
// whose feed holds the demo installer. The page finishes the update, the window closes, the
// installer replaces the program once the manager has ended, and the next start of the same
// installation runs this build and announces the update once.
"use strict";
const { it } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { sleep, getJson, Session, tempHome, freePort } = require("./cdp.js");
const {
  appProgram, removeHome, spawnLogged, exitOf, stop, startService, appLog, waitForLog, attachPage,
  action,
} = require("./harness.js");

const buildDir = process.env.TOLVA_BUILD_DIR;
const priorProgram = path.join(buildDir, "tests", "app", "tolva-app-prior");
const demoFeed = path.join(buildDir, "service", "selfupdate-feed");
const UPDATED = /App was updated from v2023\.2\.2\.6 to v2023\.2\.2\.7/g;

function sha256(file) {
  return crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

// One run of the installed program: its page attached, then its window closed by the user.
async function run(home, program, port, outFile, work) {
  const app = spawnLogged(program, [], {
    ...home.env, TOLVA_BROWSER_HEADLESS: "1", TOLVA_REMOTE_DEBUGGING_PORT: String(port),
  }, outFile);
  try {
    const { page, session } = await attachPage(port, app, []);
    const result = await work(session);
    const browser = await Session.open((await getJson(port, "/json/version")).webSocketDebuggerUrl);
    await browser.send("Target.closeTarget", { targetId: page.id });
    assert.equal(await exitOf(app, 20000), 0, "closing the window ends the run with 0");
    session.close();
    browser.close();
    return result;
  } finally {
    await stop(app);
  }
}

it("a finished update replaces the program when the window closes; the next start announces it once",
  async () => {
    const home = tempHome("tolva-e2e-selfupdate-");
    const feed = path.join(home.root, "feed");
    fs.cpSync(demoFeed, feed, { recursive: true });
    home.env.TOLVA_SERVICE_UPDATE_FEED_DIR = feed;
    const install = path.join(home.root, "install");
    fs.mkdirSync(install);
    const installed = path.join(install, "tolva-app");
    fs.copyFileSync(priorProgram, installed);
    fs.chmodSync(installed, 0o755);
    const service = await startService(home);
    try {
      const port = await freePort();
      const out = path.join(home.root, "app.out");
      const state = (s) => s.evaluate("fetch('/kr_api/init_state').then(r => r.json())");
      const notice = (s) => s.evaluate(
        "(() => { const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent; })()");

      // The earlier build finishes the update; closing its window hands over to the installer.
      const finished = await run(home, installed, port, out, async (session) => {
        assert.equal((await state(session)).appVersion, "2023.2.2.6");
        return action(session, "selfupdate", { type: "FINISH" });
      });
      assert.equal(finished.ok, true, JSON.stringify(finished));
      assert.equal(finished.data.installOnClose, true, JSON.stringify(finished.data));
      assert.equal(finished.data.version, "2023.2.2.7");
      const log = await waitForLog(() => fs.readFileSync(out, "utf8"), /tolva-app-setup: updated/, 30000);
      assert.match(log, /tolva-app-setup: updated 1 file\(s\) in /, log);
      assert.match(appLog(home.env), /Launching self-update installer at .*tolva-app-setup\.bin/);
      assert.equal(sha256(installed), sha256(appProgram), "the installation runs this build now");

      // The same installation starts as this build and tells the page once.
      const second = await run(home, installed, port, out, async (session) => ({
        version: (await state(session)).appVersion, notice: await notice(session),
      }));
      assert.equal(second.version, "2023.2.2.7");
      assert.equal(second.notice, "The Tolva App was updated from version 2023.2.2.6 to 2023.2.2.7.");
      assert.equal((appLog(home.env).match(UPDATED) || []).length, 1);

      const third = await run(home, installed, port, out, async (session) => notice(session));
      assert.equal(third, "", "a start after that announces nothing");
      assert.equal((appLog(home.env).match(UPDATED) || []).length, 1);
      assert.equal((appLog(home.env).match(/Launching self-update installer/g) || []).length, 1,
        "no further installer was started");
    } finally {
      await stop(service);
      await sleep(100);
      removeHome(home);
    }
  });
