// Sign-in end to end: the real brax-service of a temporary HOME with its identity provider,
// the real tolva-app started headless beside it, the sign-in view driven like a user would
// (typing into the provider's page), and the sign-in in the user's browser through a
// stand-in browser registered as the desktop's handler. The tokens must reach the service,
// the page must hear of the account, and redirects that do not belong to the current
// sign-in must be refused without a token request and without a code in the log.
"use strict";
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { sleep, getJson, Session, tempHome, freePort } = require("./cdp.js");
const {
  appProgram, removeHome, stop, startService, startApp, appLog, waitForLog, grepLines,
  attachPage, api, spawnLogged, exitOf,
} = require("./harness.js");

const TOPICS = ["brax.useraccount.login", "brax.useraccount.logout", "cva.user.login.failed"];
const ACCOUNT = { email: "ada@example.com", name: "Ada", password: "correct horse 7" };
const PLACEMENT = { identifier: "cva.login", placement: { x: 0, y: 45, w: 1000, h: 605 } };

// The page targets of the browser whose address contains `part`.
async function targetsAt(port, part) {
  return (await getJson(port, "/json/list")).filter((t) => t.type === "page" && t.url.includes(part));
}

async function waitForTarget(port, part, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const found = await targetsAt(port, part);
    if (found.length) return found[0];
    await sleep(100);
  }
  assert.fail(`no page at ${part}; pages: ` +
    JSON.stringify((await getJson(port, "/json/list")).map((t) => t.url)));
}

async function pageEvents(session, name) {
  return (await session.evaluate("window.__events")).filter((e) => e.name === name);
}

async function waitForPageEvent(session, name, count = 1, limitMs = 30000) {
  const end = Date.now() + limitMs;
  let seen = [];
  while (Date.now() < end) {
    seen = await pageEvents(session, name);
    if (seen.length >= count) return seen;
    await sleep(100);
  }
  assert.fail(`the page did not hear ${name}: ` + JSON.stringify(await session.evaluate("window.__events")));
}

// A second copy of the program with a link, as the desktop's handler starts it.
async function secondCopy(env, link) {
  const child = spawnLogged(appProgram, [link], env, path.join(env.HOME, "second-copy.out"));
  assert.notEqual(await exitOf(child, 30000), "still running");
}

const TOKEN_FIELDS = /refresh_token|access_token|servertoken|refreshtoken/;

describe("sign-in", { timeout: 240000 }, () => {
  let home, service, app, port, session;

  before(async () => {
    home = tempHome("tolva-e2e-login-");
    const bin = path.join(home.root, "bin");
    fs.mkdirSync(bin);
    // The desktop's handler: web addresses go to the stand-in browser, our links to the
    // program (which hands them to the running copy).
    fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh
echo "$1" | cut -c1-40 >> "$HOME/xdg-open.log"
case "$1" in
  http://*|https://*) exec "${process.execPath}" --experimental-websocket --no-warnings \\
      "${path.join(__dirname, "stand_in_browser.js")}" "$1" >> "$HOME/browser.log" 2>&1 ;;
  tlapp:*) exec "${appProgram}" "$1" >> "$HOME/handler.log" 2>&1 ;;
esac
exit 3
`, { mode: 0o755 });
    Object.assign(home.env, {
      PATH: `${bin}:${process.env.PATH}`,
      TOLVA_E2E_ACCOUNT: `${ACCOUNT.email}:${ACCOUNT.password}`,
      TOLVA_E2E_LINK_FILE: path.join(home.root, "redirect.link"),
    });
    service = await startService(home);
    port = await freePort();
    app = startApp(home.env, port, [], path.join(home.root, "app.out"));
    ({ session } = await attachPage(port, app, TOPICS));
  });

  after(async () => {
    if (session) session.close();
    await stop(app);
    await stop(service);
    if (home) removeHome(home);
  });

  it("signs in through the sign-in view and out again", async () => {
    const before = await api(session, "GET", "auth/session");
    assert.equal(before.code, 404, JSON.stringify(before));

    // The page shows the sign-in view: the provider's page with a state of this run.
    const placed = await api(session, "POST", "cva.login", PLACEMENT);
    assert.equal(placed.ok, true, JSON.stringify(placed));
    const view = await waitForTarget(port, "/oauth2/authz");
    assert.match(view.url, /state=[0-9a-f-]{36}/);
    const login = await Session.open(view.webSocketDebuggerUrl);
    assert.equal(await login.waitFor("!!document.getElementById('password')", true), true);
    // Its page is a guest: it cannot reach the program's API.
    assert.equal(await login.evaluate(
      "fetch('http://localhost:8000/kr_api/auth/session').then((r) => r.status, () => 'refused')"),
    "refused");
    await login.evaluate(`(() => {
      document.getElementById('email').value = ${JSON.stringify(ACCOUNT.email)};
      document.getElementById('name').value = ${JSON.stringify(ACCOUNT.name)};
      document.getElementById('password').value = ${JSON.stringify(ACCOUNT.password)};
      document.querySelector('form').submit();
      return true;
    })()`);
    login.close();

    const [announced] = await waitForPageEvent(session, "brax.useraccount.login");
    assert.equal(announced.payload.useracct_email, ACCOUNT.email);
    assert.doesNotMatch(JSON.stringify(announced.payload), TOKEN_FIELDS);
    const signedIn = await api(session, "GET", "auth/session");
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn));
    assert.equal(signedIn.data.useracct_email, ACCOUNT.email);
    assert.equal(signedIn.data.useracct_fullname, ACCOUNT.name);
    assert.doesNotMatch(JSON.stringify(signedIn.data), TOKEN_FIELDS);

    const log = await waitForLog(() => appLog(home.env), /Signed in at the service/, 10000);
    assert.match(log, /Succesfully exchanged OAuth2 code for access tokens\./);
    assert.doesNotMatch(log, /code=/, "a code reached the log");

    const out = await api(session, "POST", "auth/logout");
    assert.equal(out.ok, true, JSON.stringify(out));
    await waitForPageEvent(session, "brax.useraccount.logout");
    const after = await api(session, "GET", "auth/session");
    assert.equal(after.code, 404, JSON.stringify(after));
  });

  it("signs in in the user's browser, the link coming back through a second copy", async () => {
    // The sign-in view shows a fresh sign-in page; its link to the browser carries its state.
    const placed = await api(session, "POST", "cva.login", { ...PLACEMENT, hidden: true });
    assert.equal(placed.ok, true);
    await api(session, "POST", "cva.login", PLACEMENT);
    await sleep(500);
    const view = await waitForTarget(port, "/oauth2/authz");
    const state = new URL(view.url.replace("/oauth2/authz/", "/oauth2/authz")).searchParams.get("state");
    const login = await Session.open(view.webSocketDebuggerUrl);
    await login.waitFor("!!document.querySelector('a[href^=\"tlapp:\"]')", true);
    const href = await login.evaluate("document.querySelector('a[href^=\"tlapp:\"]').href");
    assert.ok(href.includes(`state=${state}`), href);
    const signInsBefore = (await pageEvents(session, "brax.useraccount.login")).length;
    await login.evaluate("document.querySelector('a[href^=\"tlapp:\"]').click(), true");
    login.close();

    // The view waits while the browser does the rest.
    await waitForTarget(port, "/content/Waiting.html");
    await waitForPageEvent(session, "brax.useraccount.login", signInsBefore + 1, 60000);
    const log = await waitForLog(() => appLog(home.env), /handed over by another copy/, 10000);
    assert.match(log, /Launch URL handed over by another copy/);
    const opened = fs.readFileSync(path.join(home.root, "xdg-open.log"), "utf8");
    assert.match(opened, /^http:\/\/127\.0\.0\.1:\d+\/oauth2\/authz\?/m, opened);
    assert.match(opened, /^tlapp:\/\/localhost\/identity\/v1\/tolva/m, opened);
    const session2 = await api(session, "GET", "auth/session");
    assert.equal(session2.data.useracct_email, ACCOUNT.email);
  });

  it("keeps the sign-in view's cookies, apart from the page's, across runs", async () => {
    // Signed in, the view was put away; shown again it starts a fresh sign-in.
    await api(session, "POST", "cva.login", PLACEMENT);
    const view = await waitForTarget(port, "/oauth2/authz");
    const login = await Session.open(view.webSocketDebuggerUrl);
    await login.evaluate("document.cookie = 'remember=ada; max-age=86400; path=/', true");
    await login.evaluate("document.cookie = 'for-this-run=1; path=/', true");
    login.close();
    // The main page, a document of another cookie store, sees none of them.
    assert.equal(await session.evaluate("document.cookie.includes('remember')"), false);
    // Hidden: its lasting cookies are kept (only the user can read the file).
    await api(session, "POST", "cva.login", { ...PLACEMENT, hidden: true });
    const file = path.join(home.env.XDG_DATA_HOME, "cv_login", "UserData", "2.2", "Cookies.json");
    const end = Date.now() + 10000;
    while (Date.now() < end && !(fs.existsSync(file) && fs.readFileSync(file, "utf8").includes("remember")))
      await sleep(100);
    assert.match(fs.readFileSync(file, "utf8"), /"remember"/);
    assert.doesNotMatch(fs.readFileSync(file, "utf8"), /for-this-run/);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);

    // The next run's sign-in view has it again.
    session.close();
    await stop(app);
    app = startApp(home.env, port, [], path.join(home.root, "app2.out"));
    ({ session } = await attachPage(port, app, TOPICS));
    await api(session, "POST", "cva.login", PLACEMENT);
    const again = await Session.open((await waitForTarget(port, "/oauth2/authz")).webSocketDebuggerUrl);
    assert.equal(await again.waitFor("document.cookie", "remember=ada"), "remember=ada");
    again.close();
  });

  it("refuses redirects that are forged, replayed or without a code", async () => {
    const replay = fs.readFileSync(path.join(home.root, "redirect.link"), "utf8");
    const code = new URL(replay).searchParams.get("code");
    assert.ok(code && code.length > 8);
    // A fresh sign-in page: its state is the current one.
    await api(session, "POST", "cva.login", { ...PLACEMENT, hidden: true });
    await api(session, "POST", "cva.login", PLACEMENT);
    await sleep(500);
    const view = await waitForTarget(port, "/oauth2/authz");
    const state = new URL(view.url).searchParams.get("state");
    const exchangesBefore = (appLog(home.env).match(/exchange(d)? OAuth2 code/g) || []).length;

    const forged = `tlapp://localhost/identity/v1/tolva?code=FORGEDCODE42&state=${"0".repeat(8)}-0000-4000-8000-${"0".repeat(12)}`;
    await secondCopy(home.env, forged);
    await secondCopy(home.env, replay);  // spent with its attempt
    await secondCopy(home.env, `tlapp://localhost/identity/v1/tolva?state=${state}`);

    const log = await waitForLog(() => appLog(home.env),
      /(A sign-in redirect was refused[^\n]*\n[^]*){3}/, 15000);
    const refusals = grepLines(log, /A sign-in redirect was refused/).split("\n");
    assert.ok(refusals.length >= 3, refusals.join("\n"));
    assert.match(log, /refused: it carries no code/);
    assert.equal((log.match(/exchange(d)? OAuth2 code/g) || []).length, exchangesBefore,
      "a refused redirect led to a token request");
    assert.doesNotMatch(log, /FORGEDCODE42/);
    assert.equal(log.includes(code), false, "a code reached the log");
  });
});
