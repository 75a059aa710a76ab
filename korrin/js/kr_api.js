// kr_api: the page's half of the API bridge. It keeps a tree of page-side parts keyed by path
// segments, accepts messages from the native API root (consumer "kr_api", sender = remoteId),
// sends API messages and tagged requests to it, and answers the native side's requests.
//
// In a page the script creates the global kr_api over the global kr_bridge at once; under
// Node it only exports its classes (the tests drive it with a fake bridge).
(function (global) {
  "use strict";

  const KR_CONSUMER = "kr_api";
  const BROADCAST_ID = "broadcast";
  const ROUTER_PATH = "/kr_api/router";
  const RPC_PATH = "/kr_api/rpc";
  const NOWHERE_PATH = "/kr_api/nowhere";
  const TAG_MODULO = 10000000;
  const USERPREFS_PATH = "/kr_api/userprefs";

  // The parts every page has. The notifier only when the client library is present.
  const STANDARD_PARTS = [
    "/kr_api/init_state", "/kr_api/can_close", "/kr_api/kr_window", "/kr_api/devTools",
    "/kr_api/clientState", "/kr_api/apiBrowser", "/kr_api/kr_undo", "/kr_api/featureFlags",
    "/kr_api/fpsDisplay",
  ];

  function segmentsOf(path) {
    return String(path).split("/").filter((s) => s.length > 0);
  }

  function log(...args) {
    if (global.console) global.console.error(...args);
  }

  // The endpoint id of the native root: the krId query parameter of the page URL.
  function remoteIdFrom(search) {
    if (typeof search !== "string" || search.length === 0) return BROADCAST_ID;
    const query = search[0] === "?" ? search.slice(1) : search;
    for (const pair of query.split("&")) {
      const eq = pair.indexOf("=");
      const key = decodeURIComponent((eq < 0 ? pair : pair.slice(0, eq)).replace(/\+/g, " "));
      if (key === "krId" && eq >= 0) {
        const value = decodeURIComponent(pair.slice(eq + 1).replace(/\+/g, " "));
        if (value.length > 0) return value;
      }
    }
    return BROADCAST_ID;
  }

  function parseMaybeJson(data) {
    if (typeof data !== "string") return data;
    try {
      return JSON.parse(data);
    } catch (e) {
      return data;
    }
  }

  // A part that keeps the last data the native side pushed and tells its listeners.
  class kr_state_part {
    constructor(api, path) {
      this.api = api;
      this.path = path;
      this.data = null;
      this.listeners = [];
    }
    addListener(fn) { this.listeners.push(fn); }
    onMessage(message) {
      this.data = message.data;
      for (const fn of this.listeners.slice()) {
        try { fn(message.data, message); } catch (e) { log("kr_api listener failed", e); }
      }
      if (message.tag && message.responsePath) this.api.sendReply(message, { received: true });
    }
  }

  // Tagged requests to the native side and their completions.
  class kr_router_part {
    constructor(api) {
      this.api = api;
      this.counter = 0;
      this.pending = new Map();  // tag -> {success, failure}
    }
    makeRequest(path, method, data, success, failure) {
      this.counter = (this.counter + 1) % TAG_MODULO;
      const tag = String(this.counter);
      this.pending.set(tag, { success, failure });
      this.api.sendRawMessage({
        path, method: method || "POST", data: data === undefined ? null : data,
        responsePath: ROUTER_PATH, tag,
      });
      return tag;
    }
    // A promise form of makeRequest: resolves with the data, rejects with the error code.
    request(path, method, data) {
      return new Promise((resolve, reject) => {
        this.makeRequest(path, method, data, resolve, reject);
      });
    }
    onMessage(message) {
      const tag = message.tag === undefined || message.tag === null ? "" : String(message.tag);
      const entry = this.pending.get(tag);
      if (!entry) return;
      this.pending.delete(tag);
      const data = parseMaybeJson(message.data);
      try {
        if (!message.errorCode) {
          if (typeof entry.success === "function") entry.success(data, message);
        } else if (typeof entry.failure === "function") {
          entry.failure(message.errorCode, message);
        }
      } catch (e) {
        log("kr_api request callback failed", e);
      }
    }
  }

  // Events pushed by the native side: {eventName, payload}.
  class kr_rpc_part {
    constructor(api) {
      this.api = api;
      this.handlers = new Map();
    }
    bind(eventName, fn) { this.handlers.set(eventName, fn); }
    unbind(eventName) { this.handlers.delete(eventName); }
    onMessage(message) {
      const data = message.data;
      if (!data || typeof data !== "object" || !data.eventName) return;
      const fn = this.handlers.get(data.eventName);
      if (typeof fn !== "function") return;
      try {
        fn(data.payload, -1, "", data.eventName);
      } catch (e) {
        log("kr_api rpc handler failed for " + data.eventName, e);
      }
    }
  }

  // Notifications mirrored with the native notifier, for the types the page transmits.
  class kr_notifier_part {
    constructor(api) {
      this.api = api;
      this.observers = new Map();  // type -> [fn]
      this.transmitted = new Set();
    }
    addObserver(type, fn) {
      if (!this.observers.has(type)) this.observers.set(type, []);
      this.observers.get(type).push(fn);
    }
    transmit(type) { this.transmitted.add(type); }
    post(type, data) {
      this.deliver(type, data);
      if (this.transmitted.has(type)) {
        this.api.sendRawMessage({
          path: "/kr_api/notifier", method: "POST", data: { type, data: data === undefined ? null : data },
        });
      }
    }
    deliver(type, data) {
      for (const fn of (this.observers.get(type) || []).slice()) {
        try { fn(data, type); } catch (e) { log("kr_api observer failed", e); }
      }
    }
    onMessage(message) {
      const n = message.data;
      if (n && typeof n === "object" && typeof n.type === "string") this.deliver(n.type, n.data);
    }
  }

  // The page's preference source: the native "userprefs" resource, in exactly three forms.
  //   get(key, fallback)  GET /kr_api/userprefs/<key>: the value; an unknown key or any other
  //                       error gives fallback, and nothing is logged (a missing key is normal)
  //   getAll()            GET /kr_api/userprefs: every preference {key: value}
  //   set(key, value)     PUT /kr_api/userprefs/<key> with the value as data; resolves once the
  //                       value is on disk, rejects with the error code
  class kr_pref_source {
    constructor(api) { this.api = api; }
    static pathOf(key) { return USERPREFS_PATH + "/" + encodeURIComponent(String(key)); }
    get(key, fallback) {
      return new Promise((resolve) => {
        this.api.router.makeRequest(kr_pref_source.pathOf(key), "GET", null,
          (data) => resolve(data), () => resolve(fallback));
      });
    }
    getAll() { return this.api.router.request(USERPREFS_PATH, "GET", null); }
    set(key, value) {
      return this.api.router.request(kr_pref_source.pathOf(key), "PUT",
        value === undefined ? null : value);
    }
  }

  class kr_api_class {
    // bridge: {sendMessage(toId, text), addMessageListener(fn)}; search: the page's query.
    constructor(bridge, search, options) {
      this.bridge = bridge;
      this.remoteId = remoteIdFrom(search);
      this.root = { part: null, children: new Map() };
      this.options = options || {};
      this.router = new kr_router_part(this);
      this.rpc = new kr_rpc_part(this);
      this.prefs = new kr_pref_source(this);
      this.notifier = null;
      this.closeHandler = null;
      this.started = false;
    }

    // Registers the parts and reports "kr_api" ready to the native side.
    start() {
      if (this.started) return;
      this.started = true;
      if (this.bridge && typeof this.bridge.addMessageListener === "function") {
        this.bridge.addMessageListener((...args) => this.onMessageFromTransport(...args));
      }
      this.registerPart(ROUTER_PATH, this.router);
      this.registerPart(RPC_PATH, this.rpc);
      if (this.options.clientLibrary) {
        this.notifier = new kr_notifier_part(this);
        this.registerPart("/kr_api/notifier", this.notifier);
      }
      for (const path of STANDARD_PARTS) this.registerPart(path, new kr_state_part(this, path));
      this.findPart("/kr_api/can_close").onMessage = (message) => this.answerCanClose(message);
      this.sendRawMessage({ path: "/kr_api/ready", method: "POST", data: { component: KR_CONSUMER } });
    }

    registerPart(path, part) {
      let node = this.root;
      for (const seg of segmentsOf(path)) {
        if (!node.children.has(seg)) node.children.set(seg, { part: null, children: new Map() });
        node = node.children.get(seg);
      }
      node.part = part;
      return part;
    }

    findPart(path) {
      let node = this.root;
      for (const seg of segmentsOf(path)) {
        node = node.children.get(seg);
        if (!node) return null;
      }
      return node.part;
    }

    // Fills the defaults and sends the message's JSON text to the native root (or to all).
    sendRawMessage(message, isBroadcast) {
      if (!message || typeof message.path !== "string") throw new TypeError("message.path must be a string");
      if (message.method === undefined) message.method = "POST";
      if (message.data === undefined) message.data = null;
      if (message.consumer === undefined) message.consumer = KR_CONSUMER;
      if (message.tag === undefined) message.tag = "";
      const to = isBroadcast ? BROADCAST_ID : this.remoteId;
      return this.bridge.sendMessage(to, JSON.stringify(message));
    }

    // Answers a request of the native side (sent with responsePath and tag).
    sendReply(request, data) {
      if (!request || !request.responsePath) return false;
      return this.sendRawMessage({
        method: "POST", path: request.responsePath, data: data === undefined ? null : data,
        tag: request.tag === undefined ? "" : request.tag, responsePath: NOWHERE_PATH,
      });
    }

    // The page's answer to "may the window close?": the close handler decides, else yes.
    setCloseHandler(fn) { this.closeHandler = fn; }
    answerCanClose(message) {
      let canClose = true;
      if (typeof this.closeHandler === "function") {
        try { canClose = this.closeHandler(message.data) !== false; } catch (e) { log(e); }
      }
      this.sendReply(message, { canClose });
    }

    // Reports client state flags and strings (PUT /kr_api/clientState).
    sendClientState(state) {
      return this.sendRawMessage({ path: "/kr_api/clientState", method: "PUT", data: state });
    }

    onMessageFromTransport(fromId, text, payload) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        return false;
      }
      if (!message || typeof message !== "object") return false;
      if (message.consumer !== KR_CONSUMER || fromId !== this.remoteId) return false;
      if (payload !== undefined && message.fastLane) message.data = parseMaybeJson(payload);
      const part = this.findPart(message.path || "");
      if (!part || typeof part.onMessage !== "function") return false;
      try {
        part.onMessage(message, fromId);
      } catch (e) {
        log("kr_api part failed for " + message.path, e);
      }
      return true;
    }
  }

  // Reports text-entry and window focus to the native client state.
  function watchFocus(api, doc, win) {
    const isTextEntry = (el) => !!el && (el.isContentEditable ||
      (el.tagName === "INPUT" && !/^(button|checkbox|radio|submit|reset|range|color|file)$/i.test(el.type || "")) ||
      el.tagName === "TEXTAREA");
    doc.addEventListener("focusin", (e) => api.sendClientState({ textEntryFocus: isTextEntry(e.target) }));
    doc.addEventListener("focusout", () => api.sendClientState({ textEntryFocus: false }));
    win.addEventListener("focus", () => api.sendClientState({ windowFocus: true }));
    win.addEventListener("blur", () => api.sendClientState({ windowFocus: false }));
  }

  const exported = {
    kr_api_class, kr_pref_source, remoteIdFrom, segmentsOf, TAG_MODULO, STANDARD_PARTS,
  };
  if (typeof module !== "undefined" && module.exports) module.exports = exported;

  // The page's kr_api starts as soon as kr_bridge exists: at once when the bridge script ran
  // first, else when the bridge script calls kr_api_boot right after defining kr_bridge.
  function boot() {
    if (!global.kr_bridge || global.kr_api) return;
    const api = new kr_api_class(global.kr_bridge, global.location ? global.location.search : "",
      { clientLibrary: !!global.cvclient });
    global.kr_api = api;
    global.kr_api_class = kr_api_class;
    api.start();
    if (global.kr_bridge.addViewStateListener) {
      global.kr_bridge.addViewStateListener((name, value) => {
        if (name === "controlFocus") api.sendClientState({ viewFocus: !!value });
      });
    }
    if (global.document) watchFocus(api, global.document, global);
  }
  if (typeof global.window !== "undefined" && !global.kr_api) {
    if (global.kr_bridge) boot();
    else global.kr_api_boot = boot;
  }
})(typeof globalThis !== "undefined" ? globalThis : this);
