// kr_bridge: the page's end of the message channel to the native transport. The web view
// controller injects this script into every document before the page's own scripts run,
// together with a binding function (named by KR_BRIDGE_BINDING) that carries text to the
// native side. Native code calls kr_bridge.onMessageFromTransport(fromId, text[, payload])
// to deliver a message and kr_bridge.onViewStateUpdate(type, content) to report view state.
//
// Outgoing binding payloads (JSON text):
//   {"kind": "kr", "toId": <endpoint id>, "msg": <API message text>}
//   {"kind": "console", "message": <first console.log argument as text>, "file", "line"}
//   {"kind": "view", "name": "focus", "value": <bool>}      (the window gained/lost focus)
//   {"kind": "view", "name": "resize", "value": [width, height]}   (the window's outer size)
//   {"kind": "open", "url": <link the browser does not handle>}
(function (global) {
  "use strict";

  const KR_BRIDGE_BINDING = "krBridgeSend";
  const VERSION = [2, 2, 0];

  function makeBridge(sendFunction, engine) {
    const messageListeners = [];
    const viewStateListeners = [];
    const viewState = {};

    function post(object) {
      if (typeof sendFunction !== "function") return false;
      sendFunction(JSON.stringify(object));
      return true;
    }

    const bridge = {
      version: VERSION,
      browserEngine: engine || "chromium",
      // Sends message text to the endpoint `toId` ("broadcast" for all endpoints).
      sendMessage(toId, msg) {
        return post({ kind: "kr", toId: String(toId), msg: String(msg) });
      },
      addMessageListener(fn) { messageListeners.push(fn); },
      removeMessageListener(fn) {
        const i = messageListeners.indexOf(fn);
        if (i >= 0) messageListeners.splice(i, 1);
      },
      onMessageFromTransport(fromId, msg, outerPayload) {
        for (const fn of messageListeners.slice()) {
          try {
            if (arguments.length > 2) fn(fromId, msg, outerPayload);
            else fn(fromId, msg);
          } catch (e) {
            // A failing listener must not keep the message from the others.
          }
        }
      },
      addViewMessageListener(fn) { viewStateListeners.push(fn); },
      addViewStateListener(fn) { viewStateListeners.push(fn); },
      onViewStateUpdate(type, content) {
        viewState[type] = content;
        for (const fn of viewStateListeners.slice()) {
          try { fn(type, content); } catch (e) { /* as above */ }
        }
      },
      viewState(type) { return viewState[type]; },
      // Native-side helpers (not part of the page API).
      postConsole(message, file, line) {
        return post({ kind: "console", message: String(message), file: file, line: line });
      },
      postView(name, value) { return post({ kind: "view", name: name, value: value }); },
      postOpen(url) { return post({ kind: "open", url: String(url) }); },
    };
    return bridge;
  }

  // Where a console.log call was made: the fourth line of a fresh stack trace (the caller of
  // the wrapper), "unknown.js" and 0 when it cannot be read.
  function callSite(stack) {
    const lines = String(stack || "").split("\n");
    const line = lines.length > 3 ? lines[3] : "";
    const m = /\(?([^\s()]+):(\d+):\d+\)?\s*$/.exec(line);
    if (!m) return { file: "unknown.js", line: 0 };
    return { file: m[1], line: Number(m[2]) };
  }

  function textOf(value) {
    if (typeof value === "string") return value;
    if (value === undefined) return "undefined";
    if (value instanceof Error) return String(value);
    try {
      const text = JSON.stringify(value);
      return text === undefined ? String(value) : text;
    } catch (e) {
      return String(value);
    }
  }

  // Every console.log still logs; its first argument also goes to the native log.
  function wrapConsole(bridge, console) {
    if (!console || typeof console.log !== "function" || console.log.krWrapped) return;
    const original = console.log;
    const wrapped = function (...args) {
      original.apply(console, args);
      try {
        const site = callSite(new Error().stack);
        bridge.postConsole(textOf(args[0]), site.file, site.line);
      } catch (e) { /* logging must never break the page */ }
    };
    wrapped.krWrapped = true;
    console.log = wrapped;
  }

  function isWebScheme(protocol) {
    const p = String(protocol).toLowerCase();
    return p.indexOf("http") >= 0 || p.indexOf("file") >= 0 || p === "about:" ||
      p === "data:" || p === "blob:" || p === "javascript:";
  }

  // Links with a scheme the browser does not handle (mail, our own tlapp:) go to the native
  // side, which hands them to the desktop, instead of the browser's own prompt.
  function watchLinks(bridge, win) {
    win.addEventListener("click", (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      let node = event.target;
      while (node && !(node.tagName === "A" && node.href)) node = node.parentElement;
      if (!node) return;
      let url;
      try { url = new URL(node.href, win.location.href); } catch (e) { return; }
      if (isWebScheme(url.protocol)) return;
      event.preventDefault();
      bridge.postOpen(url.href);
    }, true);
    if (win.navigation && typeof win.navigation.addEventListener === "function") {
      win.navigation.addEventListener("navigate", (event) => {
        let url;
        try { url = new URL(event.destination.url); } catch (e) { return; }
        if (isWebScheme(url.protocol) || !event.cancelable) return;
        event.preventDefault();
        bridge.postOpen(url.href);
      });
    }
  }

  // An application window, not a browser tab: no browser context menu, no page zoom.
  function applyViewSettings(win) {
    win.addEventListener("contextmenu", (event) => event.preventDefault(), true);
    win.addEventListener("wheel", (event) => {
      if (event.ctrlKey) event.preventDefault();
    }, { capture: true, passive: false });
    win.addEventListener("keydown", (event) => {
      if ((event.ctrlKey || event.metaKey) && ["+", "-", "=", "0"].indexOf(event.key) >= 0) {
        event.preventDefault();
      }
    }, true);
  }

  if (typeof module !== "undefined" && module.exports) {
    module.exports = { makeBridge, callSite, textOf, KR_BRIDGE_BINDING };
  }
  if (typeof global.window !== "undefined" && !global.kr_bridge) {
    // The binding is normally there before this script runs; look it up late otherwise.
    const binding = global[KR_BRIDGE_BINDING];
    const send = typeof binding === "function" ? binding : (text) => {
      const late = global[KR_BRIDGE_BINDING];
      if (typeof late === "function") late(text);
    };
    const bridge = makeBridge(send, "chromium");
    global.kr_bridge = bridge;
    wrapConsole(bridge, global.console);
    watchLinks(bridge, global.window);
    applyViewSettings(global.window);
    global.window.addEventListener("focus", () => bridge.postView("focus", true));
    global.window.addEventListener("blur", () => bridge.postView("focus", false));
    global.window.addEventListener("resize", () => {
      if (global.top !== global.window) return;  // frames report nothing
      bridge.postView("resize", [global.window.outerWidth, global.window.outerHeight]);
    });
    // The API script may have run first and be waiting for the bridge.
    if (typeof global.kr_api_boot === "function") global.kr_api_boot();
  }
})(typeof globalThis !== "undefined" ? globalThis : this);
