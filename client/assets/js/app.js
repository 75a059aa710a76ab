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
      function () { setStatus("ready", "Ready"); showProducts(api); },
      function (code) { setStatus("offline", "Not connected (" + code + ")"); });
  }

  // The product list comes from the native "products" resource; until the program serves
  // one, say so plainly instead of waiting for ever.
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
        const items = (data && Array.isArray(data.products)) ? data.products : [];
        if (!items.length) { note("No products yet."); return; }
        list.textContent = "";
        for (const p of items) {
          const li = document.createElement("li");
          li.textContent = p.name || p.identifier || "Product";
          list.appendChild(li);
        }
      },
      function () { note("The product list is not available in this version yet."); });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
