// The page's channel script: what it hands to the binding and how it fans messages out.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const srcDir = process.env.KR_JS_DIR || path.join(__dirname, "../../../korrin/js");
const { makeBridge, KR_BRIDGE_BINDING } = require(path.join(srcDir, "kr_bridge.js"));

test("sendMessage hands {to, message} JSON to the binding", () => {
  const calls = [];
  const bridge = makeBridge((payload) => calls.push(payload));
  assert.equal(bridge.sendMessage("view1_local", "{\"a\":\"it's\"}"), true);
  assert.deepEqual(calls.map((c) => JSON.parse(c)), [{ to: "view1_local", message: "{\"a\":\"it's\"}" }]);
  assert.equal(KR_BRIDGE_BINDING, "krBridgeSend");
  assert.equal(makeBridge(undefined).sendMessage("x", "y"), false, "no binding, nothing sent");
});

test("messages reach every listener with or without a payload; a failing one is contained", () => {
  const bridge = makeBridge(() => {});
  const seen = [];
  const origError = console.error;
  console.error = () => {};
  try {
    bridge.addMessageListener(() => { throw new Error("boom"); });
    const keep = (...args) => seen.push(args);
    bridge.addMessageListener(keep);
    bridge.onMessageFromTransport("r", "t1");
    bridge.onMessageFromTransport("r", "t2", { big: 1 });
    bridge.removeMessageListener(keep);
    bridge.onMessageFromTransport("r", "t3");
  } finally {
    console.error = origError;
  }
  assert.deepEqual(seen, [["r", "t1"], ["r", "t2", { big: 1 }]]);
});

test("view state updates are kept and reported", () => {
  const bridge = makeBridge(() => {});
  const seen = [];
  bridge.addViewStateListener((n, v) => seen.push([n, v]));
  bridge.onViewStateUpdate("controlFocus", true);
  assert.equal(bridge.viewState("controlFocus"), true);
  assert.deepEqual(seen, [["controlFocus", true]]);
});
