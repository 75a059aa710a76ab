// The application page: reports itself to the native side once the bridge is up and shows
// the connection state. The full interface builds on this.
(function () {
  "use strict";
  const statusEl = document.getElementById("status");

  function setStatus(state, text) {
    statusEl.dataset.state = state;
    statusEl.textContent = text;
  }

  function start() {
    const api = window.kr_api;
    if (!api) {
      setStatus("offline", "Not connected");
      return;
    }
    api.router.makeRequest("/kr_api/ready", "POST", { component: "cvclient" },
      function () { reportStart(api); },
      function (code) { setStatus("offline", "Not connected (" + code + ")"); });
  }

  // Tells the program that the interface runs: it connects to the service and relays the
  // service's events from then on. A missing service is reported as an event.
  function reportStart(api) {
    api.rpc.bind("brax.error.service-disconnected", function () {
      setStatus("offline", "Service not running");
    });
    // Client start tells of a self-update that completed since the last run.
    api.rpc.bind("cva.version.update.found", function (payload) {
      const dotted = function (v) { return [v.major, v.minor, v.bug, v.build].join("."); };
      const notice = document.getElementById("notice");
      if (!notice || !payload || !payload.version || !payload.priorVersion) return;
      notice.textContent = "The Tolva App was updated from version " +
        dotted(payload.priorVersion) + " to " + dotted(payload.version) + ".";
      notice.hidden = false;
    });
    api.router.makeRequest("/kr_api/action/appstartup", "POST", { clientVersion: "1" },
      function () { setStatus("ready", "Connected"); showProducts(api); },
      function (code) { setStatus("offline", "Not connected (" + code + ")"); });
  }

  // The catalogue from the native "products" resource: the interface data of each product
  // (newGuiProducts) with its install state from the service's records (tl, by suite).
  function showProducts(api) {
    const list = document.getElementById("products");
    function note(text) {
      list.textContent = "";
      const li = document.createElement("li");
      li.className = "empty";
      li.textContent = text;
      list.appendChild(li);
    }
    api.router.makeRequest("/kr_api/products", "GET", null,
      function (data) {
        const items = (data && Array.isArray(data.newGuiProducts)) ? data.newGuiProducts : [];
        if (!items.length) { note("No products yet."); return; }
        const states = {};
        for (const group of Object.values((data && data.tl) || {})) {
          for (const record of (group && group.products) || []) {
            if (record.install_state === "installed") {
              states[record.identifier] = "Installed " + record.version;
            } else if (!states[record.identifier]) {
              states[record.identifier] = "Not installed";
            }
          }
        }
        list.textContent = "";
        for (const p of items) {
          const li = document.createElement("li");
          const name = document.createElement("span");
          name.textContent = p.display_name || p.displayName || p.identifier || "Product";
          const state = document.createElement("span");
          state.className = "state";
          state.textContent = " — " + (states[p.identifier] || "Not installed");
          li.append(name, state);
          list.appendChild(li);
        }
      },
      function () { note("The product list could not be read. Try again in a moment."); });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
