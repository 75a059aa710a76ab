// One running Chromium driven over its debugging pipe: builds the argv (the flags a sandboxed
// or root session needs, headless or an app window), starts it without a shell and owns the
// process and its protocol client. Owned by the Chromium controller; launch/stop from one
// thread, the client as KrDevToolsClient says.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korrin/kr_devtools_client.h"

namespace CV {

struct KrChromiumOptions {
    std::filesystem::path userDataDir;
    bool headless = false;
    int remoteDebuggingPort = 0;  // loopback debugging port; 0 = none
    int width = 1000;
    int height = 650;
    // The first document. Never the app's own address: its first request would leave
    // before interception is on.
    std::string bootUrl = "data:text/html,";
};

// A launch or protocol failure: "Chromium init failed with error <reason>".
class KrChromiumError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class KrChromiumBrowser {
  public:
    // $TOLVA_CHROMIUM, else /usr/lib/chromium/chromium (the binary, not the launcher script).
    static std::string program();
    // Headless when the setting says so, TOLVA_BROWSER_HEADLESS=1, or there is no display.
    static bool headlessWanted(bool setting);
    // The setting's port unless TOLVA_REMOTE_DEBUGGING_PORT holds a valid one.
    static int remoteDebuggingPort(int setting);
    static std::vector<std::string> arguments(const KrChromiumOptions& options);

    // Starts the browser and its protocol client on io (the client is started; set handlers
    // through onStart, which runs before the first read). Throws KrChromiumError.
    static std::unique_ptr<KrChromiumBrowser> launch(
        boost::asio::io_context& io, const KrChromiumOptions& options,
        const std::function<void(KrDevToolsClient&)>& onStart = {});

    ~KrChromiumBrowser();  // stop()
    KrChromiumBrowser(const KrChromiumBrowser&) = delete;
    KrChromiumBrowser& operator=(const KrChromiumBrowser&) = delete;

    const std::shared_ptr<KrDevToolsClient>& client() const { return client_; }
    int pid() const { return pid_; }

    // Closes the pipe (Chromium ends on its own) and waits up to grace for it, then kills
    // it. Returns its exit code, -1 when killed. Safe to call twice.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // Waits for the browser to end by itself (the user closed it); nothing on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  private:
    KrChromiumBrowser() = default;
    std::shared_ptr<KrDevToolsClient> client_;
    int pid_ = -1;
    bool reaped_ = false;
    int exitCode_ = -1;
};

}  // namespace CV
