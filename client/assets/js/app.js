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
      function () { setStatus("ready", "Ready"); },
      function (code) { setStatus("offline", "Not connected (" + code + ")"); });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
