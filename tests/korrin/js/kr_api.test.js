// Protocol tests of the page-side API script against a fake kr_bridge that records what the
// page sends and lets the test deliver messages as the native transport would.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const srcDir = process.env.KR_JS_DIR || path.join(__dirname, "../../../korrin/js");
const { kr_api_class, remoteIdFrom, segmentsOf } = require(path.join(srcDir, "kr_api.js"));
const { makeBridge } = require(path.join(srcDir, "kr_bridge.js"));

const ROOT_ID = "kr_root_17";

// A real kr_bridge whose binding records the outgoing payloads.
function fakeBridge() {
  const sent = [];
  const bridge = makeBridge((payload) => sent.push(JSON.parse(payload)));
  return { bridge, sent, messages: () => sent.map((s) => ({ to: s.toId, ...JSON.parse(s.msg) })) };
}

function startedApi(options) {
  const f = fakeBridge();
  const api = new kr_api_class(f.bridge, "?x=1&krId=" + ROOT_ID, options);
  api.start();
  f.sent.length = 0;  // drop the ready post
  return { api, ...f };
}

function deliver(bridge, from, message, payload) {
  const text = JSON.stringify({ consumer: "kr_api", method: "POST", ...message });
  if (payload === undefined) bridge.onMessageFromTransport(from, text);
  else bridge.onMessageFromTransport(from, text, payload);
}

test("remoteId comes from the krId query parameter, default broadcast", () => {
  const cases = [
    ["?krId=abc", "abc"], ["?a=1&krId=x%20y", "x y"], ["", "broadcast"], ["?krId=", "broadcast"],
    ["?other=1", "broadcast"], [undefined, "broadcast"], ["krId=plain", "plain"],
  ];
  for (const [search, want] of cases) assert.equal(remoteIdFrom(search), want, String(search));
});

test("start registers the standard parts and posts ready for kr_api", () => {
  const f = fakeBridge();
  const api = new kr_api_class(f.bridge, "?krId=" + ROOT_ID);
  api.start();
  const msgs = f.messages();
  assert.equal(msgs.length, 1);
  assert.deepEqual(msgs[0], {
    to: ROOT_ID, path: "/kr_api/ready", method: "POST", data: { component: "kr_api" },
    consumer: "kr_api", tag: "",
  });
  for (const p of ["/kr_api/router", "/kr_api/rpc", "/kr_api/init_state", "/kr_api/can_close",
    "/kr_api/kr_window", "/kr_api/devTools", "/kr_api/clientState", "/kr_api/apiBrowser",
    "/kr_api/kr_undo", "/kr_api/featureFlags", "/kr_api/fpsDisplay"]) {
    assert.ok(api.findPart(p), p);
  }
  assert.equal(api.findPart("/kr_api/notifier"), null, "no notifier without the client library");
  const withClient = new kr_api_class(fakeBridge().bridge, "", { clientLibrary: true });
  withClient.start();
  assert.ok(withClient.findPart("/kr_api/notifier"));
});

test("parts are keyed by segments, empty segments ignored", () => {
  const { api } = startedApi();
  assert.deepEqual(segmentsOf("//kr_api//router/"), ["kr_api", "router"]);
  assert.equal(api.findPart("kr_api/router"), api.findPart("/kr_api/router"));
  assert.equal(api.findPart("/kr_api//router"), api.router);
});

test("sendRawMessage fills defaults, requires a path and honours isBroadcast", () => {
  const { api, messages } = startedApi();
  api.sendRawMessage({ path: "/kr_api/x" });
  api.sendRawMessage({ path: "/kr_api/y", method: "GET", data: [1], tag: "t" }, true);
  assert.throws(() => api.sendRawMessage({ method: "GET" }), TypeError);
  assert.deepEqual(messages(), [
    { to: ROOT_ID, path: "/kr_api/x", method: "POST", data: null, consumer: "kr_api", tag: "" },
    { to: "broadcast", path: "/kr_api/y", method: "GET", data: [1], consumer: "kr_api", tag: "t" },
  ]);
});

test("makeRequest tags, completes by tag and parses string data", () => {
  const { api, bridge, messages } = startedApi();
  const got = [];
  api.router.makeRequest("/kr_api/products", "GET", null, (d) => got.push(["ok", d]), (c) => got.push(["fail", c]));
  api.router.makeRequest("/kr_api/nothing", "GET", null, (d) => got.push(["ok", d]), (c) => got.push(["fail", c]));
  api.router.makeRequest("/kr_api/text", "GET", null, (d) => got.push(["ok", d]), (c) => got.push(["fail", c]));
  const sent = messages();
  assert.deepEqual(sent.map((m) => [m.path, m.method, m.tag, m.responsePath]), [
    ["/kr_api/products", "GET", "1", "/kr_api/router"],
    ["/kr_api/nothing", "GET", "2", "/kr_api/router"],
    ["/kr_api/text", "GET", "3", "/kr_api/router"],
  ]);
  deliver(bridge, ROOT_ID, { path: "/kr_api/router", tag: "2", errorCode: 501, data: null });
  deliver(bridge, ROOT_ID, { path: "/kr_api/router", tag: "1", errorCode: 0, data: "{\"a\":[1,2]}" });
  deliver(bridge, ROOT_ID, { path: "/kr_api/router", tag: "3", data: "not json" });
  deliver(bridge, ROOT_ID, { path: "/kr_api/router", tag: "1", data: "again" });  // already done
  assert.deepEqual(got, [["fail", 501], ["ok", { a: [1, 2] }], ["ok", "not json"]]);
});

test("tags wrap modulo 10,000,000", () => {
  const { api, messages } = startedApi();
  api.router.counter = 9999998;
  api.router.makeRequest("/kr_api/a", "GET");
  api.router.makeRequest("/kr_api/a", "GET");
  api.router.makeRequest("/kr_api/a", "GET");
  assert.deepEqual(messages().map((m) => m.tag), ["9999999", "0", "1"]);
});

test("messages from another sender or consumer are ignored", () => {
  const { api, bridge } = startedApi();
  const got = [];
  api.router.makeRequest("/kr_api/a", "GET", null, (d) => got.push(d));
  bridge.onMessageFromTransport("someone_else",
    JSON.stringify({ consumer: "kr_api", path: "/kr_api/router", tag: "1", data: 1 }));
  bridge.onMessageFromTransport(ROOT_ID,
    JSON.stringify({ consumer: "other", path: "/kr_api/router", tag: "1", data: 2 }));
  bridge.onMessageFromTransport(ROOT_ID, "{broken");
  assert.deepEqual(got, []);
  deliver(bridge, ROOT_ID, { path: "/kr_api/router", tag: "1", data: 3 });
  assert.deepEqual(got, [3]);
});

test("sendReply answers with the request's tag to its responsePath", () => {
  const { api, messages } = startedApi();
  assert.equal(api.sendReply({ tag: "tag_4" }, {}), false, "no responsePath, no reply");
  api.sendReply({ responsePath: "/kr_api/router", tag: "tag_4" }, { ok: true });
  assert.deepEqual(messages(), [{
    to: ROOT_ID, method: "POST", path: "/kr_api/router", data: { ok: true }, tag: "tag_4",
    responsePath: "/kr_api/nowhere", consumer: "kr_api",
  }]);
});

test("can_close answers through the router, true without a close handler", () => {
  const { api, bridge, messages } = startedApi();
  deliver(bridge, ROOT_ID, { path: "/kr_api/can_close", tag: "tag_1", responsePath: "/kr_api/router", data: { why: "quit" } });
  let seen = null;
  api.setCloseHandler((ctx) => { seen = ctx; return false; });
  deliver(bridge, ROOT_ID, { path: "/kr_api/can_close", tag: "tag_2", responsePath: "/kr_api/router", data: { why: "x" } });
  assert.deepEqual(messages().map((m) => [m.path, m.tag, m.data]), [
    ["/kr_api/router", "tag_1", { canClose: true }],
    ["/kr_api/router", "tag_2", { canClose: false }],
  ]);
  assert.deepEqual(seen, { why: "x" });
});

test("rpc events call the bound handler with (payload, -1, '', name); errors are contained", () => {
  const { api, bridge } = startedApi();
  const calls = [];
  api.rpc.bind("brax.activity.progress", (...args) => calls.push(args));
  api.rpc.bind("bad", () => { throw new Error("boom"); });
  const origError = console.error;
  console.error = () => {};
  try {
    deliver(bridge, ROOT_ID, { path: "/kr_api/rpc", data: { eventName: "bad", payload: {} } });
    deliver(bridge, ROOT_ID, { path: "/kr_api/rpc", data: { eventName: "brax.activity.progress", payload: { p: 50 } } });
    deliver(bridge, ROOT_ID, { path: "/kr_api/rpc", data: { payload: { p: 1 } } });
  } finally {
    console.error = origError;
  }
  assert.deepEqual(calls, [[{ p: 50 }, -1, "", "brax.activity.progress"]]);
});

test("fast-lane bodies arrive as a separate argument and become data", () => {
  const { api, bridge } = startedApi();
  const got = [];
  api.router.makeRequest("/kr_api/big", "GET", null, (d) => got.push(d));
  api.router.makeRequest("/kr_api/blob", "GET", null, (d) => got.push(d));
  const entry = { ownerId: "fl-local", entryId: 1, written: true, complete: true, mimeType: "application/json" };
  // A JSON body comes as a script value (already parsed); any other as a string.
  deliver(bridge, ROOT_ID, { path: "/kr_api/router", tag: "1", fastLane: entry, data: null }, { big: "x".repeat(600) });
  deliver(bridge, ROOT_ID, { path: "/kr_api/router", tag: "2", fastLane: { ...entry, mimeType: "text/css" }, data: null }, "body { }");
  assert.deepEqual(got, [{ big: "x".repeat(600) }, "body { }"]);
});

test("state parts keep pushed data and tell listeners", () => {
  const { api, bridge } = startedApi();
  const seen = [];
  api.findPart("/kr_api/featureFlags").addListener((d) => seen.push(d));
  deliver(bridge, ROOT_ID, { path: "/kr_api/featureFlags", data: { newUi: true } });
  assert.deepEqual(api.findPart("/kr_api/featureFlags").data, { newUi: true });
  assert.deepEqual(seen, [{ newUi: true }]);
});

test("notifier mirrors only transmitted types and delivers native notifications", () => {
  const { api, bridge, messages } = startedApi({ clientLibrary: true });
  const seen = [];
  api.notifier.addObserver("app.theme", (d) => seen.push(d));
  api.notifier.post("app.theme", "dark");
  api.notifier.transmit("app.theme");
  api.notifier.post("app.theme", "light");
  deliver(bridge, ROOT_ID, { path: "/kr_api/notifier", data: { type: "app.theme", data: "native" } });
  assert.deepEqual(seen, ["dark", "light", "native"]);
  assert.deepEqual(messages().map((m) => [m.path, m.data]), [
    ["/kr_api/notifier", { type: "app.theme", data: "light" }],
  ]);
});

test("client state goes out as PUT on /kr_api/clientState", () => {
  const { api, messages } = startedApi();
  api.sendClientState({ textEntryFocus: true });
  assert.deepEqual(messages().map((m) => [m.path, m.method, m.data]), [
    ["/kr_api/clientState", "PUT", { textEntryFocus: true }],
  ]);
});
