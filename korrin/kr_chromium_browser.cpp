/*
 * Works out how to start Chromium from settings and environment variables, builds its command
 * line, spawns it with pipes for the debugging protocol, and stops it again. launch() settles the
 * sandbox choice, logs a warning for each risky option, spawns the child and wraps its pipes in a
 * KrDevToolsClient, whose handlers the caller installs before start(). stop() and waitForExit()
 * share reaped_ and exitCode_, so the process is waited for or killed at most once and later calls
 * return the stored code.
 */
#include "korrin/kr_chromium_browser.h"

#include <unistd.h>

#include <charconv>

#include "foundation/logger.h"
#include "platform/known_folders.h"
#include "platform/piped_child.h"

namespace CV {

std::string KrChromiumBrowser::program() {
    // An empty or unset variable falls back to the default path.
    std::string p = platform::environment("TOLVA_CHROMIUM");
    return p.empty() ? std::string("/usr/lib/chromium/chromium") : p;
}

bool KrChromiumBrowser::headlessWanted(bool setting) {
    // Without a display no window can be shown: a headless browser still serves the page
    // (to the debugging port, to tests).
    const bool noDisplay = platform::environment("DISPLAY").empty() &&
                           platform::environment("WAYLAND_DISPLAY").empty();
    // Any one of three reasons is enough: the setting, the variable set to exactly "1", or neither
    // display variable set.
    return setting || noDisplay || platform::environment("TOLVA_BROWSER_HEADLESS") == "1";
}

int KrChromiumBrowser::remoteDebuggingPort(int setting) {
    std::string env = platform::environment("TOLVA_REMOTE_DEBUGGING_PORT");
    int port = 0;
    // The whole variable must parse as a number in 1..65535: "9222" gives 9222, while "9222x",
    // "0", "70000" or an unset variable return the setting.
    auto [p, ec] = std::from_chars(env.data(), env.data() + env.size(), port);
    if (!env.empty() && ec == std::errc() && p == env.data() + env.size() && port >= 1 &&
        port <= 65535)
        return port;
    return setting;
}

bool KrChromiumBrowser::noSandboxWanted(bool setting, bool runningAsRoot) {
    return setting || runningAsRoot || platform::environment("TOLVA_CHROMIUM_NO_SANDBOX") == "1";
}

bool KrChromiumBrowser::noSandboxWanted(bool setting) {
    // An effective user id of 0 is taken as running as root.
    return noSandboxWanted(setting, ::geteuid() == 0);
}

std::vector<std::string> KrChromiumBrowser::arguments(const KrChromiumOptions& o) {
    // The renderers show untrusted pages (the sign-in page and whatever it links to): they
    // keep Chromium's sandbox unless it was turned off on purpose.
    std::vector<std::string> args = {program(), "--remote-debugging-pipe"};
    // --no-sandbox is added only when asked; the pipe flag always comes first so the protocol runs
    // over the inherited pipes the client uses.
    if (o.noSandbox)
        args.push_back("--no-sandbox");
    args.insert(args.end(),
                {"--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + o.userDataDir.string()});
    // A port of 0 or below adds no debugging-port flag.
    if (o.remoteDebuggingPort >= 1)
        args.push_back("--remote-debugging-port=" + std::to_string(o.remoteDebuggingPort));
    // Headless takes the boot URL as a plain argument; a windowed browser opens it through --app,
    // with the window size after it.
    if (o.headless) {
        args.push_back("--headless=new");
        args.push_back("--window-size=" + std::to_string(o.width) + "," + std::to_string(o.height));
        args.push_back(o.bootUrl);
    } else {
        args.push_back("--app=" + o.bootUrl);
        args.push_back("--window-size=" + std::to_string(o.width) + "," + std::to_string(o.height));
    }
    return args;
}

std::unique_ptr<KrChromiumBrowser> KrChromiumBrowser::launch(
    boost::asio::io_context& io, const KrChromiumOptions& options,
    const std::function<void(KrDevToolsClient&)>& onStart) {
    auto log = Logger::instance().getComponent("Chromium");
    KrChromiumOptions effective = options;
    // The caller's flag is widened here (root, variable), so arguments() and the warning below see
    // the final choice.
    effective.noSandbox = noSandboxWanted(options.noSandbox);
    if (effective.noSandbox)
        LogLine(log, kLogWarning) << "Chromium runs without its sandbox"
                                  << (::geteuid() == 0 ? " (the program runs as root)" : "")
                                  << ": a page that breaks its renderer reaches this account";
    if (effective.remoteDebuggingPort >= 1)
        LogLine(log, kLogWarning) << "Chromium's debugging port " << effective.remoteDebuggingPort
                                  << " is open on 127.0.0.1: any local user can drive the page";
    std::string error;
    auto child = platform::spawnWithPipes(arguments(effective), &error);
    if (!child)
        throw KrChromiumError("Chromium init failed with error " + error);
    // The constructor is private, which make_unique cannot reach, so new is used inside the class.
    std::unique_ptr<KrChromiumBrowser> b(new KrChromiumBrowser());
    b->pid_ = child->pid;
    b->client_ = std::make_shared<KrDevToolsClient>(io, child->toChild, child->fromChild);
    // Handlers go in through onStart before start(), so no event read from the pipe finds the
    // client without them.
    if (onStart)
        onStart(*b->client_);
    b->client_->start();
    LogLine(log, kLogInfo) << "Started Chromium (pid " << child->pid
                           << (options.headless ? ", headless" : "") << ")";
    return b;
}

KrChromiumBrowser::~KrChromiumBrowser() {
    stop();
}

std::optional<int> KrChromiumBrowser::waitForExit(std::chrono::milliseconds timeout) {
    // Once reaped, the stored code is returned without waiting again; the child's pid must not be
    // waited on twice.
    if (reaped_)
        return exitCode_;
    auto code = platform::waitForChild(pid_, timeout);
    if (code) {
        reaped_ = true;
        exitCode_ = *code;
    }
    return code;
}

int KrChromiumBrowser::stop(std::chrono::milliseconds grace) {
    // The pipe is closed first so the browser has the grace period to end by itself.
    if (client_)
        client_->close();
    // Already reaped, or never started (pid still -1): nothing to wait for.
    if (reaped_ || pid_ <= 0)
        return exitCode_;
    if (!waitForExit(grace)) {
        // Still running after the grace period: killed, and -1 is recorded since no exit status
        // was read.
        platform::killChild(pid_);
        reaped_ = true;
        exitCode_ = -1;
    }
    return exitCode_;
}

}  // namespace CV
