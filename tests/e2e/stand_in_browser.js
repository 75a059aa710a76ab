// A stand-in for the user's web browser, for the sign-in in the browser: the test puts an
// `xdg-open` on the program's PATH that sends web addresses here. It opens the address in a
// headless Chromium of its own, signs in on the provider's page with the account given in
// TOLVA_E2E_ACCOUNT ("email:password"), and hands the provider's redirect to the desktop's
// handler the way a browser does: `xdg-open <tlapp link>` (the stand-in runs tolva-app with
// it, so the link travels through a second copy of the program). The link is also written to
// TOLVA_E2E_LINK_FILE so that the test can replay it.
"use strict";
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { sleep, getJson, Session, freePort } = require("./cdp.js");

async function main() {
  const address = process.argv[2];
  const [email, password] = (process.env.TOLVA_E2E_ACCOUNT || "").split(":");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "stand-in-browser-"));
  const port = await freePort();
  const chromium = process.env.TOLVA_CHROMIUM || "/usr/lib/chromium/chromium";
  const args = ["--headless=new", `--remote-debugging-port=${port}`, `--user-data-dir=${profile}`,
    "--no-first-run", "--disable-gpu", "about:blank"];
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  const browser = spawn(chromium, args, { stdio: "ignore" });
  try {
    let page;
    for (let i = 0; i < 300 && !page; ++i) {
      try { page = (await getJson(port, "/json/list")).find((t) => t.type === "page"); } catch (e) { /* starting */ }
      if (!page) await sleep(100);
    }
    const s = await Session.open(page.webSocketDebuggerUrl);
    // The provider's answer to the sign-in is a redirect to the application's link, which a
    // browser hands to the desktop: seen here at the document's response.
    let link;
    s.ws.addEventListener("message", (event) => {
      const m = JSON.parse(event.data);
      if (m.method !== "Fetch.requestPaused") return;
      const headers = m.params.responseHeaders || [];
      const location = (headers.find((h) => h.name.toLowerCase() === "location") || {}).value || "";
      if (location.startsWith("tlapp:")) {
        link = location;
        s.send("Fetch.failRequest", { requestId: m.params.requestId, errorReason: "Aborted" });
      } else {
        s.send("Fetch.continueRequest", { requestId: m.params.requestId });
      }
    });
    await s.send("Fetch.enable", { patterns: [{ urlPattern: "*", resourceType: "Document", requestStage: "Response" }] });
    await s.send("Page.navigate", { url: address });
    await s.waitFor("!!document.getElementById('password')", true, 30000);
    await s.evaluate(`(() => {
      document.getElementById('email').value = ${JSON.stringify(email)};
      document.getElementById('password').value = ${JSON.stringify(password)};
      document.querySelector('form').submit();
      return true;
    })()`);
    for (let i = 0; i < 300 && !link; ++i) await sleep(100);
    if (!link) throw new Error("the provider sent no link back");
    if (process.env.TOLVA_E2E_LINK_FILE) fs.writeFileSync(process.env.TOLVA_E2E_LINK_FILE, link);
    execFileSync("xdg-open", [link], { stdio: "ignore" });
  } finally {
    browser.kill("SIGKILL");
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

main().catch((e) => {
  process.stderr.write(`stand-in browser: ${e.stack || e}\n`);
  process.exit(1);
});
