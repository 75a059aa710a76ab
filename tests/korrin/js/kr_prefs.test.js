// The page's preference source (kr_api.prefs) against a fake kr_bridge: the exact requests it
// sends to the native "userprefs" resource, and how replies and errors come back.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const srcDir = process.env.KR_JS_DIR || path.join(__dirname, "../../../korrin/js");
const { kr_api_class } = require(path.join(srcDir, "kr_api.js"));
const { makeBridge } = require(path.join(srcDir, "kr_bridge.js"));

const ROOT_ID = "kr_root_prefs";

function startedApi() {
  const sent = [];
  const bridge = makeBridge((payload) => sent.push(JSON.parse(payload)));
  const api = new kr_api_class(bridge, "?krId=" + ROOT_ID);
  api.start();
  sent.length = 0;  // drop the ready post
  const last = () => JSON.parse(sent[sent.length - 1].msg);
  const answer = (message, reply) => bridge.onMessageFromTransport(ROOT_ID, JSON.stringify({
    consumer: "kr_api", method: "POST", path: "/kr_api/router", tag: message.tag, ...reply,
  }));
  return { api, sent, last, answer };
}

test("the three forms: GET path/key, GET path, PUT path/key with the value as data", async () => {
  const { api, sent, last, answer } = startedApi();
  const cases = [
    { call: () => api.prefs.get("ui.theme", "light"), path: "/kr_api/userprefs/ui.theme",
      method: "GET", data: null, reply: { data: "\"dark\"" }, want: "dark" },
    { call: () => api.prefs.getAll(), path: "/kr_api/userprefs", method: "GET", data: null,
      reply: { data: "{\"a\":1,\"b\":true}" }, want: { a: 1, b: true } },
    { call: () => api.prefs.set("ui.zoom", 1.25), path: "/kr_api/userprefs/ui.zoom",
      method: "PUT", data: 1.25, reply: { data: "1.25" }, want: 1.25 },
    { call: () => api.prefs.set("layout", { cols: 3 }), path: "/kr_api/userprefs/layout",
      method: "PUT", data: { cols: 3 }, reply: { data: "{\"cols\":3}" }, want: { cols: 3 } },
    // A key is one path segment, whatever it holds.
    { call: () => api.prefs.get("a/b c", 0), path: "/kr_api/userprefs/a%2Fb%20c",
      method: "GET", data: null, reply: { data: "7" }, want: 7 },
  ];
  for (const c of cases) {
    const pending = c.call();
    assert.equal(sent.length, 1, c.path);
    assert.equal(sent[0].toId, ROOT_ID);
    const m = last();
    assert.equal(m.path, c.path);
    assert.equal(m.method, c.method, c.path);
    assert.deepEqual(m.data, c.data, c.path);
    assert.equal(m.responsePath, "/kr_api/router");
    answer(m, c.reply);
    assert.deepEqual(await pending, c.want, c.path);
    sent.length = 0;
  }
});

test("get gives the fallback on an error without logging; set rejects with the code", async () => {
  const { api, last, answer } = startedApi();
  const logged = [];
  const saved = console.error;
  console.error = (...args) => logged.push(args);
  try {
    const missing = api.prefs.get("nope", "fallback");
    answer(last(), { errorCode: 404, data: null });
    assert.equal(await missing, "fallback");
    const refused = api.prefs.set("k", "v");
    answer(last(), { errorCode: 400, data: null });
    await assert.rejects(refused, (code) => code === 400);
  } finally {
    console.error = saved;
  }
  assert.deepEqual(logged, []);
});
