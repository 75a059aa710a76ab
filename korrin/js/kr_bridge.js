// kr_bridge: the page's end of the message channel to the native transport. The web view
// controller injects this script into every document before the page's own scripts run,
// together with a binding function (named by KR_BRIDGE_BINDING) that carries text to the
// native side. Native code calls kr_bridge.onMessageFromTransport(fromId, text[, payload])
// to deliver a message and kr_bridge.onViewStateUpdate(name, value) to report view state.
//
// Outgoing binding payload: a JSON object {"to": <endpoint id>, "message": <message text>}.
(function (global) {
  "use strict";

  const KR_BRIDGE_BINDING = "krBridgeSend";

  function makeBridge(sendFunction) {
    const messageListeners = [];
    const viewStateListeners = [];
    const viewState = {};

    return {
      // Sends message text to the endpoint `toId` ("broadcast" for all endpoints).
      sendMessage(toId, text) {
        if (typeof sendFunction !== "function") return false;
        sendFunction(JSON.stringify({ to: String(toId), message: String(text) }));
        return true;
      },
      addMessageListener(fn) { messageListeners.push(fn); },
      removeMessageListener(fn) {
        const i = messageListeners.indexOf(fn);
        if (i >= 0) messageListeners.splice(i, 1);
      },
      onMessageFromTransport(fromId, text, payload) {
        for (const fn of messageListeners.slice()) {
          try {
            if (arguments.length > 2) fn(fromId, text, payload);
            else fn(fromId, text);
          } catch (e) {
            if (global.console) console.error("kr_bridge listener failed", e);
          }
        }
      },
      addViewStateListener(fn) { viewStateListeners.push(fn); },
      onViewStateUpdate(name, value) {
        viewState[name] = value;
        for (const fn of viewStateListeners.slice()) {
          try { fn(name, value); } catch (e) {
            if (global.console) console.error("kr_bridge view state listener failed", e);
          }
        }
      },
      viewState(name) { return viewState[name]; },
    };
  }

  if (typeof module !== "undefined" && module.exports) {
    module.exports = { makeBridge, KR_BRIDGE_BINDING };
  }
  if (typeof global.window !== "undefined" && !global.kr_bridge) {
    global.kr_bridge = makeBridge(global[KR_BRIDGE_BINDING]);
  }
})(typeof globalThis !== "undefined" ? globalThis : this);
