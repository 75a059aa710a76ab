// KrChromiumController: the one piece of the framework that touches the browser. It starts a
// Chromium for a view and drives it over the debugging pipe: it injects the page-side scripts
// into every document, carries bridge messages between the page and the transport, answers
// the page's requests to http://localhost:8000 from the view's content and API root, hands
// links the browser does not handle to the desktop, reports focus and size, and offers
// navigation, script, cookie and window operations to the view.
//
// It also drives the further page targets of the same browser that a native view host shows
// over the main window (hosted views, korrin/kr_native_view_host.h): their own browser
// contexts (cookie stores), windows and placement. Those pages never reach the bridge or the
// API, whatever their origin.
//
// Dropped files: with acceptDrops a script in the main page lets drags of files drop on it and
// tells the controller; the controller reads the dropped File objects' paths over the
// protocol (DOM.getFileInfo; the page itself never sees a path) and reports them to the
// listener. Without it, file drops are refused (the browser would open the file instead).
//
// KrViewAdapterChromium: the view's adapter over one controller.
//
// Ownership: the view owns its adapter, the adapter owns the controller (shared, because
// protocol callbacks hold it weakly) and the controller owns the browser process and the
// page's bridge endpoint, which it registers with the process transport.
// Threads: every operation runs on the UI thread ("pool.ui"); the protocol client runs on the
// UI pool's io_context, so every browser callback arrives there too. Replies of intercepted
// requests may finish on any thread (the protocol client serialises its writes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "foundation/promise.h"
#include "foundation/ref_ptr.h"
#include "korrin/kr_bridge.h"
#include "korrin/kr_chromium_browser.h"
#include "korrin/kr_subpath_redirect.h"
#include "korrin/kr_view_adapter.h"

namespace CV {
class JobManager;
class LoggingComponent;
class MessageWriter;
}  // namespace CV

namespace KR_2_2 {

struct KrCookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    double expires = -1;  // seconds since 1970; -1 for a session cookie
    bool httpOnly = false;
    bool secure = false;
};

// One message the page's bridge script posted through the binding (see kr_bridge.js).
struct KrBridgePayload {
    enum class eKind { kKr, kConsole, kFocus, kResize, kOpen, kDragEnter, kDrop };
    eKind kind = eKind::kKr;
    std::string toId;      // kKr
    std::string text;      // kKr: the API message; kConsole: the line; kOpen: the link
    std::string file;      // kConsole
    int line = 0;          // kConsole
    bool focused = false;  // kFocus
    int width = 0;         // kResize
    int height = 0;        // kResize
    int count = 0;         // kDrop: how many files the page holds for reading
};

// A browser window as the protocol reports it.
struct KrWindowInfo {
    std::uint64_t windowId = 0;
    KrBounds bounds;
    KrShowState state = KrShowState::kNormal;
};

// Hears about the browser's windows (see addWindowObserver). Called on the UI thread.
struct KrWindowObserver {
    // The main window's bounds changed (as far as the browser reports it: resizes from the
    // page, bounds set or read by us).
    std::function<void(const KrBounds&)> mainBoundsChanged;
    // A page target went away (closed by us, by the user, or its browser ended).
    std::function<void(const std::string& targetId)> targetDestroyed;
};

class KrChromiumController : public std::enable_shared_from_this<KrChromiumController> {
  public:
    // The only origin whose documents may use the bridge and the API.
    static constexpr const char* kLocalOrigin = "http://localhost:8000";
    static constexpr const char* kBindingName = "krBridgeSend";
    static constexpr const char* kAdapterName = "chromium";

    enum class eState { kCreated, kStarting, kReady, kFailed, kClosed };
    enum class eLocalRequest { kNone, kContent, kApi };

    explicit KrChromiumController(KrViewAdapterSetup setup);
    ~KrChromiumController();
    KrChromiumController(const KrChromiumController&) = delete;
    KrChromiumController& operator=(const KrChromiumController&) = delete;

    // Starts the browser; resolved when the first page is set up, rejected with
    // "Chromium init failed with error <reason>", "Can not write to path" or
    // "Controller no longer valid". A second call returns the same promise.
    CV::RefPtr<CV::Promise<bool>> initialize();
    // Navigates the page; with addId appends krId=<the endpoint the page talks to: the view's
    // API root, or the page's own endpoint id for a view without one>. Remembered until the
    // controller is ready.
    void navigate(const std::string& url, bool addId);
    // Runs a script in the page (not awaited). Dropped before the controller is ready.
    void executeScript(const std::string& script);
    // Evaluates an expression in the page (a promise is awaited) and resolves with the JSON
    // text of its value ("null" for undefined); rejected with the page's exception text or
    // "No webview loaded". For tools and tests; page traffic goes through the bridge.
    CV::RefPtr<CV::Promise<std::string>> evaluate(const std::string& expression);
    CV::RefPtr<CV::Promise<std::vector<KrCookie>>> getCookies(const std::string& uri);
    CV::RefPtr<CV::Promise<bool>> clearCookies();
    KrContentHandler& addRedirect(const std::string& prefix, const std::string& target,
                                  std::uint32_t kind);

    void setConsoleLogger(std::shared_ptr<KrConsoleLogger> logger) {
        consoleLogger_ = std::move(logger);
    }
    void setListener(KrViewAdapterListener* listener) { listener_ = listener; }
    // Runs a script the browser executes for the adapter (the bridge's page deliveries).
    void setScriptAdapter(KrViewAdapter* adapter);

    // The browser window.
    void setBounds(const KrBounds& bounds);
    KrBounds bounds() const { return bounds_; }
    void setVisible(bool visible);
    void setShowState(KrShowState state);
    KrShowState showState() const { return showState_; }
    void bringToFront();
    std::uint64_t windowId() const { return windowId_; }
    void openDevTools();
    // Ends the browser; the listener hears nothing more.
    void close();

    // Hosted views: further page targets of this browser in windows of their own.
    // Whether the browser runs without a window on screen (set by initialize).
    bool headless() const { return headless_; }
    // A new browser context (its own cookie store, in memory); resolves with its id.
    CV::RefPtr<CV::Promise<std::string>> createBrowserContext();
    // Disposes of a context made by createBrowserContext (closing its pages).
    void disposeBrowserContext(const std::string& browserContextId);
    // Opens url in a new page target with a window of its own at the screen bounds, in the
    // browser context (the main page's when empty); resolves with the target id. The page is
    // a guest: it never reaches the bridge or the API.
    CV::RefPtr<CV::Promise<std::string>> createWindowTarget(const std::string& url,
                                                            const KrBounds& screenBounds,
                                                            const std::string& browserContextId);
    void closeTarget(const std::string& targetId);
    // The window of a page target; rejected with the protocol's error.
    CV::RefPtr<CV::Promise<KrWindowInfo>> windowForTarget(const std::string& targetId);
    void setWindowBounds(std::uint64_t windowId, const KrBounds& bounds);
    void setWindowState(std::uint64_t windowId, KrShowState state);
    // Whether a target is a guest page (a hosted view's).
    bool isGuestTarget(const std::string& targetId) const { return guestTargets_.count(targetId); }
    // Navigates a page target (a hosted view's page) to url.
    void navigateTarget(const std::string& targetId, const std::string& url);
    // The persistent cookies of a browser context made by createBrowserContext, as the JSON
    // text of an array of cookie records (name, value, domain, path, expires, secure,
    // httpOnly, sameSite); session cookies are left out.
    CV::RefPtr<CV::Promise<std::string>> contextCookies(const std::string& browserContextId);
    // Puts cookie records of that form into a browser context; records that are no objects
    // or lack a name or domain are skipped.
    CV::RefPtr<CV::Promise<bool>> setContextCookies(const std::string& browserContextId,
                                                    const std::string& cookiesJson);
    using eGuestLink = KrGuestLink;
    // Links the browser does not handle (tlapp:, mailto:, …) that the main frame of a guest
    // page navigates or is redirected to are offered here, with the page's target id. Without
    // a handler every such link is refused.
    using GuestLinkHandler =
        std::function<eGuestLink(const std::string& targetId, const std::string& url)>;
    void setGuestLinkHandler(GuestLinkHandler handler) { guestLinkHandler_ = std::move(handler); }
    // Observers of the windows; the id removes one again.
    int addWindowObserver(KrWindowObserver observer);
    void removeWindowObserver(int id);

    eState state() const { return state_; }
    const CV::RefPtr<KrBridge>& bridge() const { return bridge_; }
    int browserPid() const { return browser_ ? browser_->pid() : -1; }
    const std::string& endpointId() const { return setup_.viewId; }
    // The id the page addresses its messages to (its krId parameter).
    std::string pageTargetId() const;
    // The protocol client and the main page's session, for tools and tests.
    const std::shared_ptr<CV::KrDevToolsClient>& devToolsClient() const { return client_; }
    const std::string& mainSessionId() const { return mainSession_; }
    const std::string& mainTargetId() const { return mainTarget_; }

    // Reads a binding payload; nothing for text that is not one of the known messages.
    static std::optional<KrBridgePayload> readBridgePayload(std::string_view text);

    // URL helpers, pure.
    // url + "?" (or "&" when it has a query) + "krId=" + the id escaped for a URL.
    static std::string withEndpointId(const std::string& url, const std::string& id);
    // Percent-escapes every byte outside the unreserved set (UTF-8 stays UTF-8 bytes).
    static std::string escapeForUrl(std::string_view text);
    // Which local request a URL is: ":///" is read as "://localhost/"; only the host
    // "localhost" and the first segments "content" and "kr_api" count. path receives the
    // URL's path. Throws CV::UrlException when the URL holds no "://".
    static eLocalRequest classifyLocal(const std::string& url, std::string& path);
    // "GET" 1, "POST" 3, "PUT" 4, "DELETE" 0, "HEAD" 2; any other text counts as GET.
    static std::uint32_t methodValue(std::string_view method);
    // Whether the browser itself handles a navigation to the URL: its scheme contains "http"
    // or "file" (after the ":///" rule). Throws CV::UrlException without "://"; URLs without
    // it ("mailto:x") are never the browser's.
    static bool isBrowserScheme(const std::string& url);
    // The schemes a link handed to the desktop may have: tlapp, corvane, mailto, http, https
    // (any case). Everything else (smb:, sftp:, file:, …) would start some other program.
    static bool isDesktopScheme(const std::string& url);

  private:
    struct Session {
        std::string targetId;
        std::string type;
        std::string browserContextId;
        bool main = false;
        bool guest = false;  // a hosted view's page, or opened or embedded by one
        bool ready = false;
    };

    void onEvent(const std::string& method, const CV::json::Value& params,
                 const std::string& sessionId);
    void onBrowserClosed();
    void fail(const std::string& text);
    void onAttached(const CV::json::Value& params, const std::string& parentSession);
    void setUpSession(const std::string& sessionId);
    void onMainSessionReady(const std::string& sessionId);
    void onBindingCalled(const CV::json::Value& params, const std::string& sessionId);
    void onRequestPaused(const CV::json::Value& params, const std::string& sessionId);
    void onResponsePaused(const CV::json::Value& params, const std::string& requestId,
                          const std::string& sessionId);
    void onNavigationRequested(const std::string& url, const std::string& frameId,
                               const std::string& sessionId);
    // A link the browser does not handle, which the frame (of the session) navigates to, opens,
    // or (redirect) is redirected to. Only the main page's main frame showing a local document
    // and a guest page whose host lets it (the sign-in view) hand links on; redirects only the
    // latter. Everything else is refused and logged.
    void routeLink(const std::string& url, const std::string& frameId, const std::string& sessionId,
                   bool redirect);
    void refuseLink(const std::string& url, const char* why);
    void forwardApiRequest(std::uint32_t method, const std::string& path, std::string body,
                           const CV::RefPtr<CV::MessageWriter>& writer);
    void continueRequest(const std::string& requestId, const std::string& sessionId);
    // Hands a link to the desktop's opener when its scheme is one of isDesktopScheme's.
    void openExternally(const std::string& url);
    void onDrop(int count, std::int64_t contextId, const std::string& sessionId);
    bool isGuestSession(const std::string& sessionId) const;
    void notifyMainBounds();
    void notifyTargetGone(const std::string& targetId);
    void readWindow();
    void applyBounds(const std::string& boundsJson);
    std::string originOfFrame(const std::string& frameId) const;
    void send(const std::string& method, const std::string& params,
              const std::string& sessionId = {});

    KrViewAdapterSetup setup_;
    CV::JobManager* jobs_;
    CV::LoggingComponent* log_;
    eState state_ = eState::kCreated;
    CV::RefPtr<CV::Promise<bool>> initPromise_;
    std::unique_ptr<CV::KrChromiumBrowser> browser_;
    std::shared_ptr<CV::KrDevToolsClient> client_;
    CV::RefPtr<KrBridge> bridge_;
    KrContentHandler contentHandler_;
    std::shared_ptr<KrConsoleLogger> consoleLogger_;
    KrViewAdapterListener* listener_ = nullptr;
    std::optional<std::string> pendingNavigation_;
    std::vector<std::string> scripts_;  // injected into every document, in order

    std::map<std::string, Session> sessions_;  // by session id
    std::string mainSession_;
    std::string mainTarget_;
    std::string mainContext_;  // the main page's browser context
    // Hosted views' pages and contexts: never allowed the bridge or the API.
    std::set<std::string> guestTargets_;
    std::set<std::string> guestContexts_;
    std::set<std::string> guestFrames_;  // frames whose documents live in guest sessions
    GuestLinkHandler guestLinkHandler_;
    std::map<int, KrWindowObserver> windowObservers_;
    int nextObserverId_ = 1;
    bool headless_ = true;
    // Drops: the number of the latest, so that a late reading of an older one is ignored.
    std::uint64_t dropSerial_ = 0;
    // Origins of execution contexts (keyed by session and context id: ids repeat across
    // sessions) and of frames (by frame id), from the contexts the pages create.
    std::map<std::pair<std::string, std::int64_t>, std::string> contextOrigins_;
    std::map<std::string, std::string> frameOrigins_;
    // The frame of each execution context (same keys as contextOrigins_).
    std::map<std::pair<std::string, std::int64_t>, std::string> contextFrames_;
    // Origins whose bridge messages were dropped (each is logged once).
    std::set<std::string> droppedOrigins_;
    bool closing_ = false;
    bool closedReported_ = false;

    std::uint64_t windowId_ = 0;
    KrBounds bounds_;
    KrShowState showState_ = KrShowState::kNormal;
    // The last link handed to the desktop, so that the page's report and the browser's
    // navigation event for one click open it once.
    std::string lastOpened_;
    std::int64_t lastOpenedAtMs_ = 0;
};

class KrViewAdapterChromium : public KrViewAdapter {
  public:
    explicit KrViewAdapterChromium(const KrViewAdapterSetup& setup);
    ~KrViewAdapterChromium() override;

    void executeScript(const std::string& script) override { controller_->executeScript(script); }
    std::string adapterName() const override { return KrChromiumController::kAdapterName; }
    CV::RefPtr<CV::Promise<bool>> initialize() override { return controller_->initialize(); }
    void navigate(const std::string& url, bool addId) override {
        controller_->navigate(url, addId);
    }
    void addRedirect(const std::string& prefix, const std::string& target,
                     std::uint32_t kind) override {
        controller_->addRedirect(prefix, target, kind);
    }
    void setConsoleLogger(std::shared_ptr<KrConsoleLogger> logger) override {
        controller_->setConsoleLogger(std::move(logger));
    }
    void setListener(KrViewAdapterListener* listener) override {
        controller_->setListener(listener);
    }
    void setBounds(const KrBounds& bounds) override { controller_->setBounds(bounds); }
    KrBounds bounds() const override { return controller_->bounds(); }
    void setVisible(bool visible) override { controller_->setVisible(visible); }
    void setShowState(KrShowState state) override { controller_->setShowState(state); }
    KrShowState showState() const override { return controller_->showState(); }
    void bringToFront() override { controller_->bringToFront(); }
    std::uint64_t nativeHandle() const override { return controller_->windowId(); }
    void openDevTools() override { controller_->openDevTools(); }
    void close() override { controller_->close(); }

    const std::shared_ptr<KrChromiumController>& controller() const { return controller_; }

  private:
    std::shared_ptr<KrChromiumController> controller_;
};

}  // namespace KR_2_2
