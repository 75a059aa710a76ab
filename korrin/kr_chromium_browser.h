// One running Chromium driven over its debugging pipe: builds the argv (sandboxed unless it
// cannot or must not be, headless or an app window), starts it without a shell and owns the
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
    // Asks for the browser without its sandbox. launch() also turns it off when the program
    // runs as root (Chromium refuses to start sandboxed then) or TOLVA_CHROMIUM_NO_SANDBOX=1.
    bool noSandbox = false;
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
    // The setting's port unless TOLVA_REMOTE_DEBUGGING_PORT holds a valid one; 0 (none) when
    // neither asks.
    static int remoteDebuggingPort(int setting);
    // Whether the browser must run without its sandbox: the setting, TOLVA_CHROMIUM_NO_SANDBOX=1,
    // or a program running as root.
    static bool noSandboxWanted(bool setting, bool runningAsRoot);
    static bool noSandboxWanted(bool setting);  // root as geteuid() says
    static std::vector<std::string> arguments(const KrChromiumOptions& options);

    // Starts the browser and its protocol client on io (the client is started; set handlers
    // through onStart, which runs before the first read). Without the sandbox (see
    // noSandboxWanted) or with a debugging port it logs a warning. Throws KrChromiumError.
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
