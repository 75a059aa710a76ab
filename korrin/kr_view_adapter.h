// KrViewAdapter: what a view (KrView) and its window (KrWindow) need of the web view that
// shows their page: starting it, navigating, running scripts, serving local content, placing
// and showing the native window, and telling about focus, size and the user closing it. The
// Chromium controller implements it (KrViewAdapterChromium); tests may plug in their own.
//
// KrConsoleLogger: where a page's console.log lines go (the log channel "UI").
//
// Ownership: the view owns its adapter (std::unique_ptr); the bridge keeps a plain pointer
// for running scripts. Threads: every operation is called on the UI thread ("pool.ui"), and
// the listener is called there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/promise.h"
#include "foundation/ref_ptr.h"

namespace CV {
class JobManager;
class LoggingComponent;
}  // namespace CV

namespace KR_2_2 {

struct KrBounds {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const KrBounds&) const = default;
};

enum class KrShowState { kNormal, kMinimized, kMaximized, kFullscreen };

// Writes page console output to a log channel ("UI" for views).
class KrConsoleLogger {
  public:
    static constexpr const char* kChannel = "UI";
    explicit KrConsoleLogger(const std::string& channel = kChannel);
    virtual ~KrConsoleLogger() = default;
    // One console.log call of the page: its first argument as text, and where it was made.
    virtual void log(const std::string& message, const std::string& file, int line);

  private:
    CV::LoggingComponent* log_;
};

// Events of the native side, delivered on the UI thread.
class KrViewAdapterListener {
  public:
    virtual ~KrViewAdapterListener() = default;
    // The page's document gained or lost the input focus.
    virtual void onControlFocus(bool /*focused*/) {}
    // The native window changed its size (width, height of the window in pixels).
    virtual void onResized(int /*width*/, int /*height*/) {}
    // The page is about to load a new document.
    virtual void onNavigationStarting(const std::string& /*url*/) {}
    // The user closed the window, or the browser went away: the view is gone for good.
    virtual void onClosedByUser() {}
    // Drags of files over a view that accepts drops: a drag entered the page; files were
    // dropped (their paths are being read); the paths of the dropped files, in drop order.
    virtual void onDragEntered() {}
    virtual void onDropStarted() {}
    virtual void onFilesDropped(const std::vector<std::string>& /*paths*/) {}
};

// What the host of a guest page (a hosted view's) does with one of its links: takes it (the
// page stays where it was and the desktop does not get it), lets it go to the desktop, or
// refuses it (the page is none whose links may leave the browser).
enum class KrGuestLink { kTaken, kDesktop, kRefused };

// The adapter part of a view's configuration: how its web view is made.
struct KrViewAdapterOptions {
    enum class UserFolder { kDefault, kWeb, kCustom };

    bool devToolsEnabled = false;
    bool remoteDebuggingEnabled = false;
    int remoteDebuggingPort = 0;  // 0 = none
    // The browser without its sandbox (a setting for systems where it cannot start); also
    // when the program runs as root or TOLVA_CHROMIUM_NO_SANDBOX=1.
    bool noSandbox = false;
    std::string backgroundColor = "#FFFFFF";
    UserFolder userFolder = UserFolder::kDefault;
    std::string customFolderName;  // with UserFolder::kCustom
    std::string firstScript;       // runs before the bridge scripts in every document
    bool suppressBridgeScripts = false;
    bool suppressMessageHandler = false;
    bool headless = false;     // no window on screen (CI, servers)
    bool acceptDrops = false;  // the page takes dropped files (else file drops are refused)
    int width = 1000;
    int height = 650;
    std::string title;  // the window title until the page sets its own
};

// What the adapter is made from.
struct KrViewAdapterSetup {
    std::string viewId;     // the page's bridge endpoint id, given to the page as krId
    std::string apiRootId;  // the view's API root endpoint id; empty when it has none
    KrViewAdapterOptions options;
    CV::JobManager* jobs = nullptr;  // the process job manager when null
};

class KrViewAdapter {
  public:
    virtual ~KrViewAdapter() = default;

    // Runs the script in the page; completion is not awaited.
    virtual void executeScript(const std::string& script) = 0;

    // The adapter's name for the view's creation log.
    virtual std::string adapterName() const { return "none"; }
    // Starts the web view; resolved with true once navigation is possible, rejected with the
    // failure text otherwise. Navigations asked for before that are performed then.
    virtual CV::RefPtr<CV::Promise<bool>> initialize();
    // Navigates; with addId the page's endpoint id is appended as the krId parameter.
    virtual void navigate(const std::string& /*url*/, bool /*addId*/) {}
    // A rewrite rule of the view's local content (kind 1 folder, kind 2 resource).
    virtual void addRedirect(const std::string& /*prefix*/, const std::string& /*target*/,
                             std::uint32_t /*kind*/) {}
    virtual void setConsoleLogger(std::shared_ptr<KrConsoleLogger> /*logger*/) {}
    virtual void setListener(KrViewAdapterListener* /*listener*/) {}

    // The native window.
    virtual void setBounds(const KrBounds& /*bounds*/) {}
    virtual KrBounds bounds() const { return {}; }
    virtual void setVisible(bool /*visible*/) {}
    virtual void setShowState(KrShowState /*state*/) {}
    virtual KrShowState showState() const { return KrShowState::kNormal; }
    // Brings the window to the front (restoring it when minimized) and focuses the page.
    virtual void bringToFront() {}
    // The window's native id; 0 while there is none.
    virtual std::uint64_t nativeHandle() const { return 0; }
    virtual void openDevTools() {}
    // Closes the web view and its window (no question asked; the view decides before).
    virtual void close() {}
};

// Builds the Chromium adapter of a view.
std::unique_ptr<KrViewAdapter> makeChromiumViewAdapter(const KrViewAdapterSetup& setup);

}  // namespace KR_2_2
