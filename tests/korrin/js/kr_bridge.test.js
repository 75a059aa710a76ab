// The page's channel script: what it hands to the binding and how it fans messages out.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const srcDir = process.env.KR_JS_DIR || path.join(__dirname, "../../../korrin/js");
const { makeBridge, callSite, textOf, KR_BRIDGE_BINDING } =
  require(path.join(srcDir, "kr_bridge.js"));

test("sendMessage hands {kind, toId, msg} JSON to the binding", () => {
  const calls = [];
  const bridge = makeBridge((payload) => calls.push(payload));
  assert.equal(bridge.sendMessage("view1_local", "{\"a\":\"it's\"}"), true);
  assert.deepEqual(calls.map((c) => JSON.parse(c)),
    [{ kind: "kr", toId: "view1_local", msg: "{\"a\":\"it's\"}" }]);
  assert.equal(KR_BRIDGE_BINDING, "krBridgeSend");
  assert.deepEqual(bridge.version, [2, 2, 0]);
  assert.equal(bridge.browserEngine, "chromium");
  assert.equal(makeBridge(undefined).sendMessage("x", "y"), false, "no binding, nothing sent");
});

test("messages reach every listener with or without a payload; a failing one is contained", () => {
  const bridge = makeBridge(() => {});
  const seen = [];
  bridge.addMessageListener(() => { throw new Error("boom"); });
  const keep = (...args) => seen.push(args);
  bridge.addMessageListener(keep);
  bridge.onMessageFromTransport("r", "t1");
  bridge.onMessageFromTransport("r", "t2", { big: 1 });
  bridge.removeMessageListener(keep);
  bridge.onMessageFromTransport("r", "t3");
  assert.deepEqual(seen, [["r", "t1"], ["r", "t2", { big: 1 }]]);
});

test("view state updates are kept and reported", () => {
  const bridge = makeBridge(() => {});
  const seen = [];
  bridge.addViewMessageListener((n, v) => seen.push([n, v]));
  bridge.onViewStateUpdate("controlFocus", true);
  assert.equal(bridge.viewState("controlFocus"), true);
  assert.deepEqual(seen, [["controlFocus", true]]);
});

test("console lines carry the caller's file and line, or unknown.js and 0", () => {
  const cases = [
    ["Error\n    at wrapped (x.js:1:1)\n    at log (y.js:2:2)\n    at main (http://localhost:8000/content/app.js:42:7)",
      { file: "http://localhost:8000/content/app.js", line: 42 }],
    ["Error\n    at a (x.js:1:1)\n    at http://localhost:8000/content/index.html:9:3\n    at http://localhost:8000/content/index.html:12:5",
      { file: "http://localhost:8000/content/index.html", line: 12 }],
    ["Error\n    at a (x.js:1:1)", { file: "unknown.js", line: 0 }],
    [undefined, { file: "unknown.js", line: 0 }],
  ];
  for (const [stack, expected] of cases) assert.deepEqual(callSite(stack), expected, String(stack));
  assert.equal(textOf({ a: [1, "b"] }), "{\"a\":[1,\"b\"]}");
  assert.equal(textOf("plain"), "plain");
  assert.equal(textOf(undefined), "undefined");
  const cyclic = {}; cyclic.self = cyclic;
  assert.equal(textOf(cyclic), "[object Object]");
});
