/*
 * Drives one Chromium window as a web view over the debugging protocol. It launches the browser,
 * attaches to every page and frame, installs the page scripts, intercepts requests for the local
 * origin and answers them from the API root or the content handler, and hands links the browser
 * should not follow to the desktop. initialize() registers the bridge, launches the browser, turns
 * on Fetch interception and then auto-attach; each attached session gets its set-up commands, and
 * the main page's completed set-up makes the controller ready, which sends any navigation queued
 * meanwhile. Protocol events come back through onEvent, which keeps per-session tables of
 * execution contexts with their origins and frames and uses them to decide which bridge calls, API
 * requests and links are honoured. Pages made for hosted views (guest targets and browser
 * contexts) are tracked apart, get no bridge or API access, and their links go to a host-supplied
 * handler.
 */
#include "korrin/kr_chromium_controller.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "foundation/text_escape.h"
#include "foundation/url.h"
#include "korrin/kr_base64.h"
#include "korrin/kr_chromium_local_responder.h"
#include "korrin/kr_chromium_user_folder.h"
#include "korrin/kr_server_request.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_wraps.h"
#include "platform/open_with_default_handler.h"
#include "resources/send_file_message_job.h"

namespace KR_2_2 {
namespace {

namespace json = CV::json;

// Same prefix as KrChromiumError's messages, so set-up failures read like launch failures.
constexpr const char* kInitFailed = "Chromium init failed with error ";
// Rejection text for a still-pending initialize() when close() comes first.
constexpr const char* kNoLongerValid = "Controller no longer valid";
// With developer tools off, the keys that would open them do nothing in the page (the browser
// only acts on keys the page left alone).
constexpr const char* kNoDevToolsKeys =
    "window.addEventListener('keydown', (e) => {"
    " const k = (e.key || '').toUpperCase();"
    " if (k === 'F12' || ((e.ctrlKey || e.metaKey) && (e.shiftKey || e.altKey) &&"
    " ['I', 'J', 'C'].includes(k))) { e.preventDefault(); e.stopImmediatePropagation(); }"
    "}, true);";
// A target whose URL starts with this is a developer tools page; it is closed at attach when tools
// are off.
constexpr const char* kDevToolsScheme = "devtools://";
// Drags of files over a page: a browser would open a dropped file in place of the page, so
// every file drop is taken (preventDefault) by this script. Where the view accepts drops
// (the word ACCEPT becomes true) it reports a drag entering the top page and, at the drop,
// keeps the dropped File objects for the native side, which reads their paths over the
// protocol (the page never sees them), and tells it how many there are.
constexpr const char* kDropScript = R"JS((function () {
  const accept = ACCEPT && window.top === window;
  const binding = "BINDING";
  const post = (o) => { const f = globalThis[binding]; if (typeof f === "function") f(JSON.stringify(o)); };
  const holder = { files: [] };
  try { Object.defineProperty(window, "__krDrop", { value: holder }); } catch (e) { return; }
  const hasFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes("Files");
  let depth = 0;
  const over = (e) => {
    if (!hasFiles(e)) return false;
    e.preventDefault();
    e.dataTransfer.dropEffect = accept ? "copy" : "none";
    return true;
  };
  window.addEventListener("dragenter", (e) => {
    if (over(e) && accept && depth++ === 0) post({ kind: "drag", name: "enter" });
  }, true);
  window.addEventListener("dragover", over, true);
  window.addEventListener("dragleave", (e) => { if (hasFiles(e) && depth > 0) depth--; }, true);
  window.addEventListener("drop", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    if (!accept) return;
    holder.files = Array.from(e.dataTransfer.files);
    post({ kind: "drop", count: holder.files.length });
  }, true);
})();)JS";
// How many dropped files are read at most (a drop of more reports the first ones).
constexpr int kMaxDroppedFiles = 4096;
// Pages and frames are attached as they appear (sessions flattened into the one pipe) and
// held until their set-up was sent, so their first document already has our scripts.
constexpr const char* kAutoAttach =
    "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true,"
    "\"filter\":[{\"type\":\"page\",\"exclude\":false},{\"type\":\"iframe\",\"exclude\":false}]}";
// One click can be reported by the page and by the browser's navigation event.
constexpr std::int64_t kSameLinkWindowMs = 1500;

// Steady clock, so the same-link window is not upset by wall-clock changes.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each byte goes through unsigned char, as std::tolower requires, so bytes above 127 are valid
// input.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The page-side scripts, read once from the program.
const std::pair<std::string, std::string>& pageScripts() {
    // A function-local static, so concurrent first calls still read the package once; a script
    // missing from the package gives an empty string.
    static const std::pair<std::string, std::string> scripts = [] {
        auto wrap = KrPageScripts().createWrap();
        auto text = [&](const char* name) {
            KrWrapManifest::ItemInfo info;
            auto item = wrap->find(name, info);
            return item ? std::string(reinterpret_cast<const char*>(item->data()), item->size())
                        : std::string();
        };
        return std::make_pair(text("kr_api.js"), text("kr_bridge.js"));
    }();
    return scripts;
}

// Values go through the JSON writer, so quotes and backslashes in a URL or script come out escaped
// in the command parameters.
std::string jsonObject(std::initializer_list<std::pair<const char*, std::string>> texts) {
    json::Document d(rapidjson::kObjectType);
    for (const auto& [key, value] : texts)
        json::set(d, key, value, d.GetAllocator());
    return json::write(d);
}

// "#RRGGBB" (or "#RRGGBBAA") as the protocol's RGBA object; nothing for other texts.
std::optional<std::string> rgbaOf(const std::string& colour) {
    // Only the 7- and 9-character forms are accepted; "#RGB" or colour names give nothing.
    if ((colour.size() != 7 && colour.size() != 9) || colour[0] != '#')
        return std::nullopt;
    // Alpha defaults to 255 (opaque) for the 7-character form.
    int v[4] = {0, 0, 0, 255};
    for (std::size_t i = 1, k = 0; i < colour.size(); i += 2, ++k) {
        try {
            std::size_t used = 0;
            // Each pair is read as hex; used != 2 catches a pair like "1g" whose second character
            // ends the parse, and a pair with no hex digit throws.
            v[k] = std::stoi(colour.substr(i, 2), &used, 16);
            if (used != 2)
                return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Alpha is scaled to 0..1: "#FF000080" gives r 255, g 0, b 0 and a 128 / 255, written as
    // 0.501961.
    return "{\"r\":" + std::to_string(v[0]) + ",\"g\":" + std::to_string(v[1]) +
           ",\"b\":" + std::to_string(v[2]) + ",\"a\":" + std::to_string(v[3] / 255.0) + "}";
}

const char* windowStateText(KrShowState state) {
    switch (state) {
        case KrShowState::kMinimized:
            return "minimized";
        case KrShowState::kMaximized:
            return "maximized";
        case KrShowState::kFullscreen:
            return "fullscreen";
        case KrShowState::kNormal:
            break;
    }
    // kNormal, and any value outside the listed ones, map to "normal".
    return "normal";
}

KrShowState showStateOf(const std::string& text) {
    if (text == "minimized")
        return KrShowState::kMinimized;
    if (text == "maximized")
        return KrShowState::kMaximized;
    if (text == "fullscreen")
        return KrShowState::kFullscreen;
    // Any other text, empty included, counts as normal.
    return KrShowState::kNormal;
}

// A missing key or a non-string value gives the fallback; the length comes from the value, so
// embedded NUL bytes survive.
std::string stringOr(const json::Value& object, std::string_view key, std::string fallback = {}) {
    const json::Value* v = json::find(object, key);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : fallback;
}

}  // namespace

// ---- URL helpers ------------------------------------------------------------------------

std::string KrChromiumController::escapeForUrl(std::string_view text) {
    // Used for the krId value and for the boot document's data: URL.
    return CV::percentEncode(text);
}

std::string KrChromiumController::withEndpointId(const std::string& url, const std::string& id) {
    // An empty id leaves the URL untouched.
    if (id.empty())
        return url;
    // The parameter belongs before a fragment.
    const std::size_t hash = url.find('#');
    std::string head = url.substr(0, hash);
    const std::string tail = hash == std::string::npos ? "" : url.substr(hash);
    head += head.find('?') == std::string::npos ? "?" : "&";
    return head + "krId=" + escapeForUrl(id) + tail;
}

KrChromiumController::eLocalRequest KrChromiumController::classifyLocal(const std::string& url,
                                                                        std::string& path) {
    const CV::Url parsed(url);  // ":///" is read as "://localhost/"; no "://" throws
    path = std::string(parsed.path());
    // Any case of localhost counts; the port is not compared here, only by the Fetch patterns that
    // pause requests.
    if (lower(parsed.host()) != "localhost")
        return eLocalRequest::kNone;
    const auto segments = parsed.pathSegments();
    if (segments.empty())
        return eLocalRequest::kNone;
    if (segments[0] == "content")
        return eLocalRequest::kContent;
    if (segments[0] == "kr_api") {
        // The API reads its parameters from the query (media, status): it travels along.
        if (!parsed.query().empty())
            path += "?" + std::string(parsed.query());
        return eLocalRequest::kApi;
    }
    return eLocalRequest::kNone;
}

// Any other method, empty, OPTIONS or PATCH included, is treated as GET.
std::uint32_t KrChromiumController::methodValue(std::string_view method) {
    if (method == "POST")
        return CV::kMethodPost;
    if (method == "PUT")
        return CV::kMethodPut;
    if (method == "DELETE")
        return CV::kMethodDelete;
    if (method == "HEAD")
        return CV::kMethodHead;
    return CV::kMethodGet;
}

bool KrChromiumController::isBrowserScheme(const std::string& url) {
    // With "://" the scheme only has to contain "http" or "file", so https counts too; the parse
    // can throw CV::UrlException, which callers catch.
    if (url.find("://") != std::string::npos) {
        const CV::Url parsed(url);
        const std::string scheme = lower(parsed.scheme());
        return scheme.find("http") != std::string::npos || scheme.find("file") != std::string::npos;
    }
    // Without "://": the browser's own internal schemes stay in the browser; everything else
    // (mailto:, tel:, …) is a link for the desktop.
    const std::size_t colon = url.find(':');
    // No colon gives an empty scheme, which matches none of the names, so the text is not a
    // browser address.
    const std::string scheme = lower(url.substr(0, colon == std::string::npos ? 0 : colon));
    return scheme == "about" || scheme == "data" || scheme == "blob" || scheme == "javascript" ||
           scheme.find("http") != std::string::npos || scheme.find("file") != std::string::npos;
}

namespace {
// The scheme of a link in lower case; empty when it has none or it holds characters no scheme
// has (the rest of a link stays out of the log: links can carry sign-in codes).
std::string schemeOf(const std::string& url) {
    const std::size_t colon = url.find(':');
    // Examples: "MailTo:x" gives "mailto"; ":x", "x" and "a b:c" give an empty scheme.
    if (colon == std::string::npos || colon == 0)
        return {};
    std::string scheme = lower(url.substr(0, colon));
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return {};
    return scheme;
}
}  // namespace

bool KrChromiumController::isDesktopScheme(const std::string& url) {
    // An allow-list: any other scheme, empty included, is refused by openExternally and logged by
    // scheme only.
    const std::string scheme = schemeOf(url);
    return scheme == "tlapp" || scheme == "corvane" || scheme == "mailto" || scheme == "http" ||
           scheme == "https";
}

// ---- life ---------------------------------------------------------------------------------

KrChromiumController::KrChromiumController(KrViewAdapterSetup setup)
    : setup_(std::move(setup)),
      jobs_(setup_.jobs ? setup_.jobs : &CV::JobManager::instance()),
      log_(CV::Logger::instance().getComponent("KrChromium")),
      bridge_(CV::makeRef<KrBridge>(setup_.viewId)) {
    const auto& options = setup_.options;
    // Pushed in this order and sent in this order by setUpSession for every attached session.
    if (!options.devToolsEnabled)
        scripts_.push_back(kNoDevToolsKeys);
    if (!options.firstScript.empty())
        scripts_.push_back(options.firstScript);
    if (!options.suppressBridgeScripts) {
        scripts_.push_back(pageScripts().first);
        scripts_.push_back(pageScripts().second);
        std::string drop = kDropScript;
        // Each placeholder appears once in the template, so both find() calls succeed; 6 and 7 are
        // the placeholders' lengths.
        drop.replace(drop.find("ACCEPT"), 6, options.acceptDrops ? "true" : "false");
        drop.replace(drop.find("BINDING"), 7, kBindingName);
        scripts_.push_back(std::move(drop));
    }
}

KrChromiumController::~KrChromiumController() {
    // The destructor stops the browser through close(), which does nothing the second time.
    close();
}

void KrChromiumController::setScriptAdapter(KrViewAdapter* adapter) {
    // The bridge runs page scripts through this adapter; null makes it drop messages for the page.
    bridge_->setViewAdapter(adapter);
}

void KrChromiumController::fail(const std::string& text) {
    // Only the first failure while starting counts: once ready, failed or closed, later errors are
    // ignored and the promise is left as it is.
    if (state_ == eState::kReady || state_ == eState::kFailed || state_ == eState::kClosed)
        return;
    state_ = eState::kFailed;
    log_->error(text);
    if (initPromise_)
        initPromise_->reject(text);
}

CV::RefPtr<CV::Promise<bool>> KrChromiumController::initialize() {
    // A second call returns the same promise, pending, resolved or rejected, and starts nothing
    // new.
    if (initPromise_)
        return initPromise_;
    initPromise_ = CV::makeRef<CV::Promise<bool>>();
    state_ = eState::kStarting;
    const auto& options = setup_.options;

    CV::KrChromiumOptions launch;
    try {
        using Folder = KrViewAdapterOptions::UserFolder;
        // A throw from the folder helpers rejects the promise with its message.
        launch.userDataDir = options.userFolder == Folder::kWeb
                                 ? CV::KrChromiumUserFolder::webFolder()
                             : options.userFolder == Folder::kCustom
                                 ? CV::KrChromiumUserFolder::custom(options.customFolderName)
                                 : CV::KrChromiumUserFolder::defaultFolder();
    } catch (const std::exception& e) {
        fail(e.what());
        return initPromise_;
    }
    launch.headless = options.headless;
    launch.noSandbox = options.noSandbox;
    headless_ = CV::KrChromiumBrowser::headlessWanted(options.headless);
    // The port is passed only when remote debugging is enabled and the port is positive; otherwise
    // 0 means none.
    if (options.remoteDebuggingEnabled && options.remoteDebuggingPort >= 1)
        launch.remoteDebuggingPort = options.remoteDebuggingPort;
    launch.width = options.width;
    launch.height = options.height;
    // The first document only carries the window's colour and title until the app's page
    // loads (the app's own address must wait until interception is on).
    launch.bootUrl =
        "data:text/html," +
        escapeForUrl("<!doctype html><title>" + CV::htmlEscape(options.title) +
                     "</title><body style=\"margin:0;background:" +
                     CV::htmlEscape(rgbaOf(options.backgroundColor) ? options.backgroundColor
                                                                    : std::string("#FFFFFF")) +
                     "\"></body>");

    try {
        // Registered only if no endpoint with the bridge's id is there yet; a throw from the
        // transport fails initialization.
        if (auto transport = KrTransportHolder::get(); !transport->hasEndpoint(bridge_->id()))
            transport->registerEndpoint(bridge_);
    } catch (const std::exception& e) {
        fail(std::string(kInitFailed) + e.what());
        return initPromise_;
    }

    // Callbacks hold weak references only: an event or reply arriving after the controller is gone
    // is dropped.
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    try {
        browser_ = CV::KrChromiumBrowser::launch(
            jobs_->uiPool().ioContext(), launch, [weak](CV::KrDevToolsClient& client) {
                client.setEventHandler([weak](const std::string& method, const json::Value& params,
                                              const std::string& sessionId) {
                    if (auto self = weak.lock())
                        self->onEvent(method, params, sessionId);
                });
                client.setClosedHandler([weak] {
                    if (auto self = weak.lock())
                        self->onBrowserClosed();
                });
            });
    } catch (const std::exception& e) {
        fail(e.what());
        return initPromise_;
    }
    client_ = browser_->client();

    // Interception first, then attaching to pages: a page attached before Fetch is on could
    // send its first request past us.
    auto setupReply = [weak](const char* what) {
        // Builds the reply handler for one browser-level command; fail() ignores it once the
        // controller is ready.
        return [weak, what](const CV::KrDevToolsReply& reply) {
            auto self = weak.lock();
            if (!self)
                return;
            if (!reply.ok)
                self->fail(std::string(kInitFailed) + what + ": " + reply.error);
        };
    };
    // Documents are also seen at their response, for redirects to links the browser does
    // not handle (a sign-in provider's 302 to tlapp://), which no navigation event shows.
    client_->send("Fetch.enable",
                  "{\"patterns\":[{\"urlPattern\":\"http://localhost:8000/*\","
                  "\"requestStage\":\"Request\"},{\"urlPattern\":\"*\","
                  "\"resourceType\":\"Document\",\"requestStage\":\"Response\"}]}",
                  {}, setupReply("Fetch.enable"));
    // Browser-level auto-attach (empty session id): top pages then arrive through
    // Target.attachedToTarget, paused until setUpSession releases them.
    client_->send("Target.setAutoAttach", kAutoAttach, {}, setupReply("Target.setAutoAttach"));
    // Resolved later in onMainSessionReady's reply handler, or rejected through fail() or close().
    return initPromise_;
}

void KrChromiumController::close() {
    // closing_ makes close() run once and also silences onEvent and onBrowserClosed while the
    // browser stops.
    if (closing_)
        return;
    closing_ = true;
    // Only a pending initialize() is rejected; a settled promise is left alone.
    if (state_ == eState::kStarting && initPromise_)
        initPromise_->reject(kNoLongerValid);
    state_ = eState::kClosed;
    // The adapter is cleared before unregistering, so a message racing in finds none and is
    // dropped.
    bridge_->setViewAdapter(nullptr);
    if (auto transport = KrTransportHolder::get(); transport->hasEndpoint(bridge_->id()))
        transport->unregisterEndpoint(bridge_->id());
    if (browser_) {
        // stop() blocks up to its grace period (three seconds by default) before killing the
        // browser.
        const int code = browser_->stop();
        CV::LogLine(log_, CV::kLogInfo) << "Chromium ended with " << code;
    }
}

void KrChromiumController::onBrowserClosed() {
    // An end that close() started is not reported as the user's.
    if (closing_)
        return;
    if (state_ == eState::kStarting) {
        fail(std::string(kInitFailed) + "the browser ended before the page was ready");
        return;
    }
    if (closedReported_ || state_ != eState::kReady)
        return;  // a browser that never became ready had no window to close
    // closedReported_ and kClosed keep the listener from hearing twice: a detached main session, a
    // destroyed main target and the closed pipe can each arrive for one window.
    closedReported_ = true;
    state_ = eState::kClosed;
    log_->info("The browser window was closed");
    if (listener_)
        listener_->onClosedByUser();
}

void KrChromiumController::send(const std::string& method, const std::string& params,
                                const std::string& sessionId) {
    // No reply handler: errors of these commands are not seen.
    if (client_)
        client_->send(method, params, sessionId);
}

// ---- protocol events -------------------------------------------------------------------

void KrChromiumController::onEvent(const std::string& method, const json::Value& params,
                                   const std::string& sessionId) {
    // After close() no event is acted on.
    if (closing_)
        return;
    if (method == "Fetch.requestPaused") {
        onRequestPaused(params, sessionId);
    } else if (method == "Runtime.bindingCalled") {
        onBindingCalled(params, sessionId);
    } else if (method == "Runtime.executionContextCreated") {
        // Each context is recorded under (session, context id) with its origin and frame; these
        // entries later gate bridge calls, drop reads and links.
        const json::Value* context = json::find(params, "context");
        if (!context)
            return;
        const json::Value* id = json::find(*context, "id");
        if (!id || !id->IsInt64())
            return;
        const std::string origin = stringOr(*context, "origin");
        contextOrigins_[{sessionId, id->GetInt64()}] = origin;
        if (const json::Value* aux = json::find(*context, "auxData")) {
            const json::Value* isDefault = json::find(*aux, "isDefault");
            const std::string frame = stringOr(*aux, "frameId");
            if (!frame.empty())
                contextFrames_[{sessionId, id->GetInt64()}] = frame;
            // Only a frame's default (main world) context sets the frame's origin, which API
            // requests and links are checked against.
            if (isDefault && isDefault->IsBool() && isDefault->GetBool() && !frame.empty())
                frameOrigins_[frame] = origin;
            // A frame seen in a guest session is marked as guest, so API requests from it are
            // refused in onRequestPaused.
            if (!frame.empty() && isGuestSession(sessionId))
                guestFrames_.insert(frame);
        }
    } else if (method == "Runtime.executionContextDestroyed") {
        const json::Value* id = json::find(params, "executionContextId");
        if (id && id->IsInt64()) {
            contextOrigins_.erase({sessionId, id->GetInt64()});
            contextFrames_.erase({sessionId, id->GetInt64()});
        }
    } else if (method == "Runtime.executionContextsCleared") {
        // All of this session's contexts are gone; frameOrigins_ stays and is overwritten by the
        // next default context.
        std::erase_if(contextOrigins_, [&](const auto& e) { return e.first.first == sessionId; });
        std::erase_if(contextFrames_, [&](const auto& e) { return e.first.first == sessionId; });
    } else if (method == "Target.attachedToTarget") {
        onAttached(params, sessionId);
    } else if (method == "Target.detachedFromTarget") {
        // The session that went away is named in params, not by the session the event arrived on.
        const std::string gone = stringOr(params, "sessionId");
        sessions_.erase(gone);
        std::erase_if(contextOrigins_, [&](const auto& e) { return e.first.first == gone; });
        std::erase_if(contextFrames_, [&](const auto& e) { return e.first.first == gone; });
        // The main page's target went away: its window was closed (a headless browser does
        // not end with its last page, so this is the one sign of it there).
        if (!gone.empty() && gone == mainSession_)
            onBrowserClosed();
    } else if (method == "Target.targetDestroyed") {
        // The main target ending means its window closed; any other destroyed target is reported
        // to window observers.
        const std::string target = stringOr(params, "targetId");
        if (!mainTarget_.empty() && target == mainTarget_)
            onBrowserClosed();
        else if (!target.empty())
            notifyTargetGone(target);
    } else if (method == "Page.frameRequestedNavigation" || method == "Page.windowOpen") {
        // window.open reports no frame; onNavigationRequested then falls back to the session's own
        // target.
        onNavigationRequested(stringOr(params, "url"), stringOr(params, "frameId"), sessionId);
    } else if (method == "Page.frameStartedNavigating") {
        // The main frame's id is its target's id.
        if (sessionId == mainSession_ && stringOr(params, "frameId") == mainTarget_ && listener_)
            listener_->onNavigationStarting(stringOr(params, "url"));
    }
}

void KrChromiumController::onAttached(const json::Value& params, const std::string& parent) {
    // parent is the session the event arrived on: empty for a top page attached by the
    // browser-level auto-attach.
    const std::string sessionId = stringOr(params, "sessionId");
    const json::Value* info = json::find(params, "targetInfo");
    if (sessionId.empty() || !info)
        return;
    Session session;
    session.targetId = stringOr(*info, "targetId");
    session.type = stringOr(*info, "type");
    session.browserContextId = stringOr(*info, "browserContextId");
    // Pages of hosted views, and whatever they open or embed, are guests.
    session.guest = guestTargets_.count(session.targetId) > 0 ||
                    guestContexts_.count(session.browserContextId) > 0 ||
                    (!parent.empty() && isGuestSession(parent));
    // Checked before the session is stored: a developer tools target is closed and never stored or
    // set up.
    if (!setup_.options.devToolsEnabled && stringOr(*info, "url").rfind(kDevToolsScheme, 0) == 0) {
        // Developer tools opened some other way than the keys: closed again.
        log_->warning("Developer tools are off for this view: closed them");
        send("Target.closeTarget", jsonObject({{"targetId", session.targetId}}));
        return;
    }
    // The first top page without a parent becomes the main page; once set, later top pages do not
    // replace it.
    if (session.type == "page" && parent.empty() && mainSession_.empty()) {
        session.main = true;
        mainSession_ = sessionId;
        mainTarget_ = session.targetId;
        mainContext_ = session.browserContextId;
    }
    sessions_[sessionId] = session;
    // Set up after the entry exists, so the reply handlers can find the session through
    // mainSession_.
    setUpSession(sessionId);
}

void KrChromiumController::setUpSession(const std::string& sessionId) {
    // Every command of the set-up is sent at once and the target is released right away
    // (waiting for the replies first would hold up pages that open other pages); the main
    // page is navigated only once all replies arrived, so its first document has the scripts.
    struct Pending {
        int left = 0;
        bool failed = false;
    };
    // Shared by all reply handlers of one session's set-up: left counts outstanding replies,
    // failed lets only the first error be logged and acted on.
    auto pending = std::make_shared<Pending>();
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    auto onReply = [weak, pending, sessionId](const char* what) {
        // Counted as each handler is made, before its command is sent. With bridge scripts on,
        // developer tools off and no first script: the binding, Page.enable, four scripts,
        // Runtime.enable and setAutoAttach make left 8.
        ++pending->left;
        return [weak, pending, sessionId, what](const CV::KrDevToolsReply& reply) {
            auto self = weak.lock();
            if (!self)
                return;
            if (!reply.ok && !pending->failed) {
                pending->failed = true;
                CV::LogLine(self->log_, CV::kLogWarning)
                    << "Setting up a page failed at " << what << ": " << reply.error;
                // Only a failure of the main page fails initialize(); other pages just log it.
                if (sessionId == self->mainSession_)
                    self->fail(std::string(kInitFailed) + what + ": " + reply.error);
            }
            // The last reply, with none failed, makes the main session ready; other sessions need
            // nothing more.
            if (--pending->left == 0 && !pending->failed && sessionId == self->mainSession_)
                self->onMainSessionReady(sessionId);
        };
    };
    const auto& options = setup_.options;
    // Without the binding the page's bridge and drop scripts have nothing to post to.
    if (!options.suppressMessageHandler)
        client_->send("Runtime.addBinding", jsonObject({{"name", kBindingName}}), sessionId,
                      onReply("Runtime.addBinding"));
    client_->send("Page.enable", "{}", sessionId, onReply("Page.enable"));
    for (const std::string& script : scripts_)
        client_->send("Page.addScriptToEvaluateOnNewDocument", jsonObject({{"source", script}}),
                      sessionId, onReply("Page.addScriptToEvaluateOnNewDocument"));
    // After this, executionContextCreated events fill the origin and frame tables used by the
    // binding and request checks.
    client_->send("Runtime.enable", "{}", sessionId, onReply("Runtime.enable"));
    // Repeated per session, so frames and pages this page opens are attached and held too.
    client_->send("Target.setAutoAttach", kAutoAttach, sessionId, onReply("Target.setAutoAttach"));
    // Sent last and unanswered, without waiting for the replies above: the target resumes once its
    // set-up commands are out.
    client_->send("Runtime.runIfWaitingForDebugger", "{}", sessionId);
}

void KrChromiumController::onMainSessionReady(const std::string& sessionId) {
    sessions_[sessionId].ready = true;
    // The background override is sent only for a valid "#RRGGBB" or "#RRGGBBAA" setting.
    if (auto rgba = rgbaOf(setup_.options.backgroundColor))
        send("Emulation.setDefaultBackgroundColorOverride", "{\"color\":" + *rgba + "}", sessionId);
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    // The window id and bounds are read before readiness; state becomes kReady even when the
    // lookup fails, leaving windowId_ at 0 so window commands are skipped.
    client_->send(
        "Browser.getWindowForTarget", jsonObject({{"targetId", mainTarget_}}), {},
        [weak](const CV::KrDevToolsReply& reply) {
            auto self = weak.lock();
            // A close or failure meanwhile leaves state and promise as they are.
            if (!self || self->state_ != eState::kStarting)
                return;
            if (reply.ok) {
                const json::Value* id = json::find(*reply.result, "windowId");
                if (id && id->IsUint64())
                    self->windowId_ = id->GetUint64();
                if (const json::Value* b = json::find(*reply.result, "bounds"))
                    self->applyBounds(json::write(*b));
            }
            self->state_ = eState::kReady;
            CV::LogLine(self->log_, CV::kLogInfo)
                << "Web view ready (window " << self->windowId_ << ")";
            // A navigate() made before readiness is sent now; only the last one was kept.
            if (self->pendingNavigation_) {
                const std::string url = *self->pendingNavigation_;
                self->pendingNavigation_.reset();
                self->send("Page.navigate", jsonObject({{"url", url}}), self->mainSession_);
            }
            // Resolved after the queued navigation was sent.
            self->initPromise_->resolve(true);
        });
}

void KrChromiumController::applyBounds(const std::string& boundsJson) {
    // Keys absent or not int keep their old values.
    auto b = json::tryParse(boundsJson);
    if (!b || !b->IsObject())
        return;
    auto number = [&](const char* key, int& out) {
        const json::Value* v = json::find(*b, key);
        if (v && v->IsInt())
            out = v->GetInt();
    };
    const KrBounds before = bounds_;
    number("left", bounds_.x);
    number("top", bounds_.y);
    number("width", bounds_.width);
    number("height", bounds_.height);
    // A missing windowState counts as normal.
    showState_ = showStateOf(stringOr(*b, "windowState", "normal"));
    // Observers hear only a change of position or size, not of show state.
    if (!(before == bounds_))
        notifyMainBounds();
}

std::string KrChromiumController::originOfFrame(const std::string& frameId) const {
    // An unknown frame gives an empty origin, which never equals kLocalOrigin, so it is refused.
    auto it = frameOrigins_.find(frameId);
    return it == frameOrigins_.end() ? std::string() : it->second;
}

void KrChromiumController::onBindingCalled(const json::Value& params,
                                           const std::string& sessionId) {
    // Calls of any other binding name are ignored.
    if (stringOr(params, "name") != kBindingName)
        return;
    const json::Value* contextId = json::find(params, "executionContextId");
    if (isGuestSession(sessionId)) {
        // A hosted view's page reaches nothing of ours; only a click on a link the browser
        // does not handle (the bridge script takes those clicks) is offered to whoever hosts
        // the page, when it comes from the page's main frame.
        auto payload = readBridgePayload(stringOr(params, "payload"));
        auto frame = contextId && contextId->IsInt64()
                         ? contextFrames_.find({sessionId, contextId->GetInt64()})
                         : contextFrames_.end();
        if (payload && payload->kind == KrBridgePayload::eKind::kOpen) {
            if (frame != contextFrames_.end())
                routeLink(payload->text, frame->second, sessionId, false);
            else
                refuseLink(payload->text, "from a frame that is not known");
            return;
        }
        // Inserting into droppedOrigins_ under the key "guest" logs the warning once per
        // controller.
        if (droppedOrigins_.insert("guest").second)
            log_->warning("Dropped bridge messages from a hosted view's page");
        return;
    }
    // The origin comes from the calling context as the browser reported it; an unknown context
    // leaves it empty, which is refused below.
    std::string origin;
    if (contextId && contextId->IsInt64()) {
        auto it = contextOrigins_.find({sessionId, contextId->GetInt64()});
        if (it != contextOrigins_.end())
            origin = it->second;
    }
    // Each foreign origin is logged once, at its first dropped message.
    if (origin != kLocalOrigin) {
        if (droppedOrigins_.insert(origin).second)
            CV::LogLine(log_, CV::kLogWarning)
                << "Dropped bridge messages from a document at '" << origin << "'";
        return;
    }
    auto payload = readBridgePayload(stringOr(params, "payload"));
    if (!payload)
        return;
    using Kind = KrBridgePayload::eKind;
    switch (payload->kind) {
        case Kind::kKr:
            // A bridge message for another endpoint: sent through the transport with the bridge as
            // sender.
            bridge_->send(payload->toId, payload->text);
            break;
        case Kind::kConsole:
            if (consoleLogger_)
                consoleLogger_->log(payload->text, payload->file, payload->line);
            break;
        case Kind::kFocus:
            // Focus, resize, drag and drop only count from the main page.
            if (sessionId != mainSession_)
                break;
            // Echoed into the page so its bridge knows the native control's focus.
            executeScript(std::string("kr_bridge.onViewStateUpdate('controlFocus', ") +
                          (payload->focused ? "true" : "false") + ")");
            if (listener_)
                listener_->onControlFocus(payload->focused);
            break;
        case Kind::kResize:
            if (sessionId != mainSession_)
                break;
            // The size is the page's own report; readWindow then refreshes position and size from
            // the browser.
            bounds_.width = payload->width;
            bounds_.height = payload->height;
            if (listener_)
                listener_->onResized(bounds_.width, bounds_.height);
            readWindow();  // the position too, for the windows that follow this one
            break;
        case Kind::kOpen: {
            // The link's own frame: a click in a frame of the main page is not one of the
            // main page's.
            auto frame = contextFrames_.find({sessionId, contextId->GetInt64()});
            if (frame == contextFrames_.end())
                refuseLink(payload->text, "from a frame that is not known");
            else
                onNavigationRequested(payload->text, frame->second, sessionId);
            break;
        }
        case Kind::kDragEnter:
            // A drag is only reported where the view accepts drops, as the drop script also posts
            // only then.
            if (sessionId != mainSession_ || !setup_.options.acceptDrops)
                break;
            ++dropSerial_;  // a drop still being read is void
            if (listener_)
                listener_->onDragEntered();
            break;
        case Kind::kDrop:
            if (sessionId != mainSession_ || !setup_.options.acceptDrops)
                break;
            // Handled in the context that reported the drop, since that context holds the dropped
            // files.
            onDrop(payload->count, contextId->GetInt64(), sessionId);
            break;
    }
}

std::optional<KrBridgePayload> KrChromiumController::readBridgePayload(std::string_view text) {
    // The kind field picks the variant, and each variant's required fields must be present or
    // nothing is returned: {"kind":"view","name":"resize","value":[800,600]} gives kResize with
    // 800 by 600.
    auto doc = json::tryParse(text);
    if (!doc || !doc->IsObject())
        return std::nullopt;
    KrBridgePayload p;
    const std::string kind = stringOr(*doc, "kind");
    if (kind == "kr") {
        p.kind = KrBridgePayload::eKind::kKr;
        p.toId = stringOr(*doc, "toId");
        const json::Value* msg = json::find(*doc, "msg");
        if (p.toId.empty() || !msg || !msg->IsString())
            return std::nullopt;
        p.text.assign(msg->GetString(), msg->GetStringLength());
        return p;
    }
    if (kind == "console") {
        p.kind = KrBridgePayload::eKind::kConsole;
        p.text = stringOr(*doc, "message");
        p.file = stringOr(*doc, "file", "unknown.js");
        const json::Value* line = json::find(*doc, "line");
        p.line = line && line->IsInt() ? line->GetInt() : 0;
        return p;
    }
    if (kind == "drag") {
        if (stringOr(*doc, "name") != "enter")
            return std::nullopt;
        p.kind = KrBridgePayload::eKind::kDragEnter;
        return p;
    }
    if (kind == "drop") {
        const json::Value* count = json::find(*doc, "count");
        // A negative or non-int count is refused; onDrop caps large ones.
        if (!count || !count->IsInt() || count->GetInt() < 0)
            return std::nullopt;
        p.kind = KrBridgePayload::eKind::kDrop;
        p.count = count->GetInt();
        return p;
    }
    if (kind == "open") {
        p.kind = KrBridgePayload::eKind::kOpen;
        p.text = stringOr(*doc, "url");
        return p.text.empty() ? std::nullopt : std::optional(p);
    }
    // Anything left must be a "view" message with a value, either focus (bool) or resize (two
    // ints).
    if (kind != "view")
        return std::nullopt;
    const std::string name = stringOr(*doc, "name");
    const json::Value* value = json::find(*doc, "value");
    if (!value)
        return std::nullopt;
    if (name == "focus" && value->IsBool()) {
        p.kind = KrBridgePayload::eKind::kFocus;
        p.focused = value->GetBool();
        return p;
    }
    if (name == "resize" && value->IsArray() && value->Size() == 2 && (*value)[0].IsInt() &&
        (*value)[1].IsInt()) {
        p.kind = KrBridgePayload::eKind::kResize;
        p.width = (*value)[0].GetInt();
        p.height = (*value)[1].GetInt();
        return p;
    }
    return std::nullopt;
}

void KrChromiumController::onNavigationRequested(const std::string& url, const std::string& frameId,
                                                 const std::string& sessionId) {
    // An empty URL has nothing to route.
    if (url.empty())
        return;
    bool browsers = true;
    try {
        // Browser schemes (http, file, about, data, blob, javascript) are left to the browser;
        // only other schemes go on.
        browsers = isBrowserScheme(url);
    } catch (const CV::UrlException&) {
        log_->warning("A navigation to an unreadable address was ignored");
        return;
    }
    if (browsers)
        return;
    // A main frame's id is its target's id; window.open reports no frame (the opener's page).
    auto session = sessions_.find(sessionId);
    const std::string frame =
        !frameId.empty() ? frameId
                         : (session != sessions_.end() ? session->second.targetId : std::string());
    // Not a redirect: a main-page link can reach openExternally.
    routeLink(url, frame, sessionId, false);
}

void KrChromiumController::routeLink(const std::string& url, const std::string& frameId,
                                     const std::string& sessionId, bool redirect) {
    // Frame ids are compared with guest target ids: the main frame of a hosted page, whose id is
    // its target's, goes to its host.
    if (!frameId.empty() && guestTargets_.count(frameId)) {
        // A hosted view's page: its host decides. The handler may replace itself; it runs
        // from a copy.
        GuestLinkHandler handler = guestLinkHandler_;
        // No handler means refusal.
        const eGuestLink what = handler ? handler(frameId, url) : eGuestLink::kRefused;
        if (what == eGuestLink::kDesktop)
            openExternally(url);
        else if (what == eGuestLink::kRefused)
            refuseLink(url, "from a hosted view's page");
        return;
    }
    // A redirect counts only for hosted pages; any other redirect to an outside scheme is refused.
    if (redirect) {
        refuseLink(url, "by a redirect outside the sign-in view");
        return;
    }
    // The main page while it shows the application's own document.
    if (sessionId.empty() || sessionId != mainSession_ || frameId != mainTarget_) {
        refuseLink(url, "from a page or frame other than the main page");
        return;
    }
    // The frame's default context must be the local origin, so a foreign document in the main page
    // cannot open desktop links.
    if (originOfFrame(frameId) != kLocalOrigin) {
        refuseLink(url, "from a document of another origin in the main page");
        return;
    }
    openExternally(url);
}

void KrChromiumController::refuseLink(const std::string& url, const char* why) {
    // Only the scheme is logged, never the rest of the link.
    const std::string scheme = schemeOf(url);
    CV::LogLine(log_, CV::kLogWarning)
        << "Refused a " << (scheme.empty() ? std::string("malformed") : scheme + ":") << " link "
        << why;
}

void KrChromiumController::openExternally(const std::string& url) {
    if (!isDesktopScheme(url)) {
        refuseLink(url, "of a scheme that is not handed to the desktop");
        return;
    }
    const std::int64_t now = nowMs();
    // The same link within 1500 ms is opened once: one click can be reported by the page script
    // and by the navigation event.
    if (url == lastOpened_ && now - lastOpenedAtMs_ < kSameLinkWindowMs)
        return;
    lastOpened_ = url;
    lastOpenedAtMs_ = now;
    // Links can carry sign-in codes: the scheme is enough for the log.
    const std::string scheme = schemeOf(url);
    std::string error;
    if (platform::openWithDefaultHandler(url, &error))
        CV::LogLine(log_, CV::kLogInfo) << "Handed a " << scheme << ": link to the desktop";
    else
        CV::LogLine(log_, CV::kLogError) << "Could not open a " << scheme << ": link: " << error;
}

void KrChromiumController::continueRequest(const std::string& requestId,
                                           const std::string& sessionId) {
    send("Fetch.continueRequest", jsonObject({{"requestId", requestId}}), sessionId);
}

void KrChromiumController::onRequestPaused(const json::Value& params,
                                           const std::string& sessionId) {
    // Without a request id nothing can be continued or answered, so the event is ignored.
    const std::string requestId = stringOr(params, "requestId");
    const json::Value* request = json::find(params, "request");
    if (requestId.empty())
        return;
    // A pause without a request object is let through unchanged.
    if (!request) {
        continueRequest(requestId, sessionId);
        return;
    }
    // Only response-stage pauses (the document pattern of Fetch.enable) carry a status code.
    if (json::find(params, "responseStatusCode")) {
        onResponsePaused(params, requestId, sessionId);
        return;
    }
    const std::string url = stringOr(*request, "url");
    std::string path;
    eLocalRequest kind = eLocalRequest::kNone;
    // An unreadable URL is not ours and continues to the browser.
    try {
        kind = classifyLocal(url, path);
    } catch (const CV::UrlException&) {
        kind = eLocalRequest::kNone;
    }
    if (kind == eLocalRequest::kNone) {
        continueRequest(requestId, sessionId);
        return;
    }

    // Only documents of our own origin may use the API (an identity provider's page or any
    // other site in this browser must not reach it).
    if (kind == eLocalRequest::kApi) {
        // The origin starts from the frame's default context; a guest frame or target turns it
        // into "a hosted view", and any Origin header other than the local one replaces it, so a
        // foreign context or a foreign header alone is enough to refuse.
        const std::string frameId = stringOr(params, "frameId");
        std::string origin = originOfFrame(frameId);
        if (guestFrames_.count(frameId) || guestTargets_.count(frameId))
            origin = "a hosted view";
        if (const json::Value* headers = json::find(*request, "headers")) {
            for (auto it = headers->MemberBegin();
                 headers->IsObject() && it != headers->MemberEnd(); ++it)
                if (lower(it->name.GetString()) == "origin" && it->value.IsString() &&
                    std::string(it->value.GetString()) != kLocalOrigin)
                    origin = it->value.GetString();
        }
        if (origin != kLocalOrigin) {
            CV::LogLine(log_, CV::kLogWarning)
                << "Dropped a request for " << path << " from a document at '" << origin << "'";
            // Failed as AccessDenied, so the page sees a network error instead of an answer.
            send("Fetch.failRequest",
                 jsonObject({{"requestId", requestId}, {"errorReason", "AccessDenied"}}),
                 sessionId);
            return;
        }
    }

    std::string body;
    // Each entry's bytes come base64-encoded; entries that fail to decode are skipped and the rest
    // are joined in order.
    if (const json::Value* entries = json::find(*request, "postDataEntries");
        entries && entries->IsArray()) {
        for (const auto& entry : entries->GetArray())
            if (auto bytes = base64Decode(stringOr(entry, "bytes")))
                body += *bytes;
    }
    const std::uint32_t method = methodValue(stringOr(*request, "method"));
    // The responder is the writer the answer goes into; it replies to this paused request over
    // client_.
    auto responder = CV::makeRef<KrChromiumLocalResponder>(client_, requestId, sessionId);

    if (kind == eLocalRequest::kApi) {
        forwardApiRequest(method, path, std::move(body), responder);
        return;
    }
    std::string rewritten;
    // The content handler maps the path: kFolder to a file that is streamed as the body, kResource
    // to an API path answered like a /kr_api request.
    switch (contentHandler_.resolve(path, rewritten)) {
        case KrSubpathRedirect::kFolder:
            responder->setContentType("application/octet-stream");
            // A job that cannot be submitted answers 500 at once, so the request does not stay
            // paused.
            if (!CV::SendFileMessageJob::submit(responder, rewritten, *jobs_)) {
                responder->setStatus(500);
                responder->finish();
            }
            break;
        case KrSubpathRedirect::kResource:
            forwardApiRequest(method, rewritten, std::move(body), responder);
            break;
        default:
            // Not ours to answer: the responder must not answer for the browser.
            responder.reset();
            continueRequest(requestId, sessionId);
            break;
    }
}

void KrChromiumController::onResponsePaused(const json::Value& params, const std::string& requestId,
                                            const std::string& sessionId) {
    const json::Value* status = json::find(params, "responseStatusCode");
    // A missing or non-int status is 0, which is not a redirect.
    const int code = status && status->IsInt() ? status->GetInt() : 0;
    std::string location;
    if (const json::Value* headers = json::find(params, "responseHeaders");
        code >= 300 && code < 400 && headers && headers->IsArray()) {
        // Header names are compared in lower case; with several Location headers the last one
        // wins.
        for (const auto& h : headers->GetArray())
            if (lower(stringOr(h, "name")) == "location")
                location = stringOr(h, "value");
    }
    bool external = false;
    if (!location.empty()) {
        try {
            external = !isBrowserScheme(location);
        } catch (const CV::UrlException&) {
            external = false;
        }
    }
    // Non-redirects, and redirects to browser schemes or unreadable addresses, continue unchanged.
    if (!external) {
        continueRequest(requestId, sessionId);
        return;
    }
    // The page stays where it was; only the sign-in view's host may take the link.
    routeLink(location, stringOr(params, "frameId"), sessionId, true);
    // Aborted after routing, so the page stays on its current document.
    send("Fetch.failRequest", jsonObject({{"requestId", requestId}, {"errorReason", "Aborted"}}),
         sessionId);
}

void KrChromiumController::forwardApiRequest(std::uint32_t method, const std::string& path,
                                             std::string body,
                                             const CV::RefPtr<CV::MessageWriter>& writer) {
    // No API root for this view: every API request is answered 404.
    if (setup_.apiRootId.empty()) {
        writer->setStatus(404);
        writer->finish();
        return;
    }
    CV::RefPtr<KrApiRequest> request;
    try {
        // If building the request throws, the answer is 400.
        request =
            CV::makeRef<KrApiRequest>(method, path, std::move(body), writer, setup_.apiRootId);
    } catch (const std::exception&) {
        writer->setStatus(400);
        writer->finish();
        return;
    }
    // The bridge parks the writer and sends the request as a message; if that send fails it
    // answers 404 itself.
    bridge_->forwardRequest(request);
}

// ---- operations ------------------------------------------------------------------------

void KrChromiumController::navigate(const std::string& url, bool addId) {
    // addId appends krId=<pageTargetId()> before any fragment.
    const std::string target = addId ? withEndpointId(url, pageTargetId()) : url;
    // Before readiness only the latest target is kept; onMainSessionReady sends it.
    if (state_ != eState::kReady) {
        pendingNavigation_ = target;
        return;
    }
    send("Page.navigate", jsonObject({{"url", target}}), mainSession_);
}

std::string KrChromiumController::pageTargetId() const {
    return setup_.apiRootId.empty() ? setup_.viewId : setup_.apiRootId;
}

void KrChromiumController::executeScript(const std::string& script) {
    // Scripts run before readiness are dropped, not queued.
    if (state_ != eState::kReady)
        return;
    send("Runtime.evaluate", jsonObject({{"expression", script}}), mainSession_);
}

CV::RefPtr<CV::Promise<std::string>> KrChromiumController::evaluate(const std::string& expression) {
    auto promise = CV::makeRef<CV::Promise<std::string>>();
    if (state_ != eState::kReady) {
        promise->reject("No webview loaded");
        return promise;
    }
    json::Document params(rapidjson::kObjectType);
    json::set(params, "expression", expression, params.GetAllocator());
    json::set(params, "returnByValue", true, params.GetAllocator());
    json::set(params, "awaitPromise", true, params.GetAllocator());
    // awaitPromise waits for a promise-valued expression, and returnByValue brings the result back
    // as JSON; a missing value (undefined) resolves as "null".
    client_->send("Runtime.evaluate", json::write(params), mainSession_,
                  [promise](const CV::KrDevToolsReply& reply) {
                      if (!reply.ok) {
                          promise->reject(reply.error);
                          return;
                      }
                      // A thrown exception rejects with its description, else the details text,
                      // else "exception".
                      if (const json::Value* e = json::find(*reply.result, "exceptionDetails")) {
                          const json::Value* ex = json::find(*e, "exception");
                          promise->reject(ex ? stringOr(*ex, "description", "exception")
                                             : stringOr(*e, "text", "exception"));
                          return;
                      }
                      const json::Value* result = json::find(*reply.result, "result");
                      const json::Value* value = result ? json::find(*result, "value") : nullptr;
                      promise->resolve(value ? json::write(*value) : std::string("null"));
                  });
    return promise;
}

KrContentHandler& KrChromiumController::addRedirect(const std::string& prefix,
                                                    const std::string& target, std::uint32_t kind) {
    contentHandler_.addRedirect(prefix, target, kind);
    return contentHandler_;
}

CV::RefPtr<CV::Promise<std::vector<KrCookie>>> KrChromiumController::getCookies(
    const std::string& uri) {
    auto promise = CV::makeRef<CV::Promise<std::vector<KrCookie>>>();
    if (state_ != eState::kReady) {
        promise->reject("No webview loaded");
        return promise;
    }
    json::Document params(rapidjson::kObjectType);
    json::Value urls(rapidjson::kArrayType);
    urls.PushBack(json::text(uri, params.GetAllocator()), params.GetAllocator());
    json::set(params, "urls", std::move(urls), params.GetAllocator());
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    client_->send("Network.getCookies", json::write(params), mainSession_,
                  [weak, promise](const CV::KrDevToolsReply& reply) {
                      // A reply after the controller is gone rejects instead of resolving.
                      if (!weak.lock()) {
                          promise->reject("Browser no longer valid");
                          return;
                      }
                      if (!reply.ok) {
                          promise->reject("GetCookies error " + reply.error);
                          return;
                      }
                      const json::Value* list = json::find(*reply.result, "cookies");
                      if (!list || !list->IsArray()) {
                          promise->reject("Cookie list invalid");
                          return;
                      }
                      std::vector<KrCookie> cookies;
                      for (const auto& c : list->GetArray()) {
                          KrCookie cookie;
                          cookie.name = stringOr(c, "name");
                          cookie.value = stringOr(c, "value");
                          cookie.domain = stringOr(c, "domain");
                          cookie.path = stringOr(c, "path");
                          // Fields that are absent or of another type leave the cookie's member as
                          // constructed.
                          if (const json::Value* e = json::find(c, "expires"); e && e->IsNumber())
                              cookie.expires = e->GetDouble();
                          if (const json::Value* h = json::find(c, "httpOnly"); h && h->IsBool())
                              cookie.httpOnly = h->GetBool();
                          if (const json::Value* s = json::find(c, "secure"); s && s->IsBool())
                              cookie.secure = s->GetBool();
                          cookies.push_back(std::move(cookie));
                      }
                      promise->resolve(std::move(cookies));
                  });
    return promise;
}

void KrChromiumController::navigateTarget(const std::string& targetId, const std::string& url) {
    // The first page session with this target id is used; iframe sessions are skipped.
    for (const auto& [sessionId, session] : sessions_) {
        if (session.targetId == targetId && session.type == "page") {
            send("Page.navigate", jsonObject({{"url", url}}), sessionId);
            return;
        }
    }
    log_->warning("A page to navigate was not found");
}

CV::RefPtr<CV::Promise<std::string>> KrChromiumController::contextCookies(
    const std::string& browserContextId) {
    auto promise = CV::makeRef<CV::Promise<std::string>>();
    // Only contexts made by createBrowserContext can be read or written.
    if (state_ != eState::kReady || !guestContexts_.count(browserContextId)) {
        promise->reject("No webview loaded");
        return promise;
    }
    client_->send("Storage.getCookies", jsonObject({{"browserContextId", browserContextId}}), {},
                  [promise](const CV::KrDevToolsReply& reply) {
                      const json::Value* list =
                          reply.ok ? json::find(*reply.result, "cookies") : nullptr;
                      if (!list || !list->IsArray()) {
                          promise->reject(reply.ok ? "Cookie list invalid" : reply.error);
                          return;
                      }
                      json::Document out(rapidjson::kArrayType);
                      auto& a = out.GetAllocator();
                      for (const auto& c : list->GetArray()) {
                          const json::Value* session = json::find(c, "session");
                          // Session cookies and non-objects are left out; of each kept cookie only
                          // the eight listed fields are copied.
                          if (!c.IsObject() || (session && session->IsBool() && session->GetBool()))
                              continue;  // a session cookie ends with the run
                          json::Value kept(rapidjson::kObjectType);
                          for (const char* key : {"name", "value", "domain", "path", "expires",
                                                  "secure", "httpOnly", "sameSite"}) {
                              if (const json::Value* v = json::find(c, key))
                                  kept.AddMember(json::text(key, a), json::Value(*v, a), a);
                          }
                          out.PushBack(std::move(kept), a);
                      }
                      promise->resolve(json::write(out));
                  });
    return promise;
}

CV::RefPtr<CV::Promise<bool>> KrChromiumController::setContextCookies(
    const std::string& browserContextId, const std::string& cookiesJson) {
    auto promise = CV::makeRef<CV::Promise<bool>>();
    if (state_ != eState::kReady || !guestContexts_.count(browserContextId)) {
        promise->reject("No webview loaded");
        return promise;
    }
    const auto list = json::tryParse(cookiesJson);
    json::Document params(rapidjson::kObjectType);
    auto& a = params.GetAllocator();
    json::Value cookies(rapidjson::kArrayType);
    if (list && list->IsArray()) {
        for (const auto& c : list->GetArray()) {
            // Non-objects and entries without name or domain are skipped, with the same eight
            // fields copied as contextCookies keeps.
            if (!c.IsObject() || stringOr(c, "name").empty() || stringOr(c, "domain").empty())
                continue;
            json::Value kept(rapidjson::kObjectType);
            for (const char* key :
                 {"name", "value", "domain", "path", "expires", "secure", "httpOnly", "sameSite"}) {
                if (const json::Value* v = json::find(c, key))
                    kept.AddMember(json::text(key, a), json::Value(*v, a), a);
            }
            cookies.PushBack(std::move(kept), a);
        }
    }
    // Nothing left to set, unreadable JSON included, resolves true without sending a command.
    if (cookies.Empty()) {
        promise->resolve(true);
        return promise;
    }
    json::set(params, "cookies", std::move(cookies), a);
    json::set(params, "browserContextId", browserContextId, a);
    client_->send("Storage.setCookies", json::write(params), {},
                  [promise](const CV::KrDevToolsReply& reply) {
                      if (reply.ok)
                          promise->resolve(true);
                      else
                          promise->reject(reply.error);
                  });
    return promise;
}

CV::RefPtr<CV::Promise<bool>> KrChromiumController::clearCookies() {
    auto promise = CV::makeRef<CV::Promise<bool>>();
    if (state_ != eState::kReady) {
        promise->reject("No webview loaded");
        return promise;
    }
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    // Sent on the main page's session.
    client_->send("Network.clearBrowserCookies", "{}", mainSession_,
                  [weak, promise](const CV::KrDevToolsReply& reply) {
                      if (!weak.lock())
                          promise->reject("Cookie clearing not supported anymore");
                      else if (!reply.ok)
                          promise->reject("Cookie clearing not supported");
                      else
                          promise->resolve(true);
                  });
    return promise;
}

void KrChromiumController::readWindow() {
    // No main page yet: nothing to ask about.
    if (mainTarget_.empty())
        return;
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    client_->send("Browser.getWindowForTarget", jsonObject({{"targetId", mainTarget_}}), {},
                  [weak](const CV::KrDevToolsReply& reply) {
                      auto self = weak.lock();
                      if (!self || !reply.ok)
                          return;
                      if (const json::Value* b = json::find(*reply.result, "bounds"))
                          self->applyBounds(json::write(*b));
                  });
}

void KrChromiumController::setBounds(const KrBounds& b) {
    // Local bounds and observers change at once, even when the window cannot be moved yet (not
    // ready, or no window id).
    const bool changed = !(bounds_ == b);
    bounds_ = b;
    if (changed)
        notifyMainBounds();
    if (state_ != eState::kReady || windowId_ == 0)
        return;
    send("Browser.setWindowBounds", "{\"windowId\":" + std::to_string(windowId_) +
                                        ",\"bounds\":{\"left\":" + std::to_string(b.x) +
                                        ",\"top\":" + std::to_string(b.y) +
                                        ",\"width\":" + std::to_string(b.width) +
                                        ",\"height\":" + std::to_string(b.height) + "}}");
}

void KrChromiumController::setShowState(KrShowState state) {
    showState_ = state;
    if (state_ != eState::kReady || windowId_ == 0)
        return;
    send("Browser.setWindowBounds", "{\"windowId\":" + std::to_string(windowId_) +
                                        ",\"bounds\":{\"windowState\":\"" + windowStateText(state) +
                                        "\"}}");
    // Read back because the state change can move or resize the window.
    readWindow();
}

void KrChromiumController::setVisible(bool visible) {
    // A browser window cannot be hidden over the protocol; out of sight means minimized.
    setShowState(visible ? KrShowState::kNormal : KrShowState::kMinimized);
}

void KrChromiumController::bringToFront() {
    if (state_ != eState::kReady || mainTarget_.empty())
        return;
    // The window may have been minimized by the user meanwhile: read its state first; a
    // minimized window is restored, a maximized or full-screen one stays so.
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    client_->send("Browser.getWindowForTarget", jsonObject({{"targetId", mainTarget_}}), {},
                  [weak](const CV::KrDevToolsReply& reply) {
                      auto self = weak.lock();
                      if (!self || self->state_ != eState::kReady)
                          return;
                      if (reply.ok)
                          if (const json::Value* b = json::find(*reply.result, "bounds"))
                              self->applyBounds(json::write(*b));
                      // Only a minimized window is restored; maximized or full screen is kept.
                      if (self->showState_ == KrShowState::kMinimized)
                          self->setShowState(KrShowState::kNormal);
                      self->send("Page.bringToFront", "{}", self->mainSession_);
                  });
}

void KrChromiumController::openDevTools() {
    if (state_ != eState::kReady)
        return;
    // With tools off the key events are not sent; the page script would swallow F12 anyway.
    if (!setup_.options.devToolsEnabled) {
        log_->warning("Developer tools are off for this view");
        return;
    }
    // The browser opens its developer tools for the key the page leaves alone, as for a
    // user's F12.
    for (const char* type : {"rawKeyDown", "keyUp"})
        send("Input.dispatchKeyEvent",
             std::string("{\"type\":\"") + type +
                 "\",\"key\":\"F12\",\"code\":\"F12\",\"windowsVirtualKeyCode\":123,"
                 "\"nativeVirtualKeyCode\":123}",
             mainSession_);
}

// ---- dropped files ----------------------------------------------------------------------

void KrChromiumController::onDrop(int count, std::int64_t contextId, const std::string& sessionId) {
    // Bumping dropSerial_ voids any earlier drop still being read; done() checks it before
    // reporting.
    const std::uint64_t serial = ++dropSerial_;
    if (listener_)
        listener_->onDropStarted();
    // At most kMaxDroppedFiles lookups: a drop of 5000 files reads the first 4096.
    count = std::min(count, kMaxDroppedFiles);
    // A drop with no files still tells the listener, with an empty list.
    if (count <= 0) {
        if (listener_)
            listener_->onFilesDropped({});
        return;
    }
    // Each File the page kept is looked up in the context that reported the drop, then its
    // path is asked for; the replies may come in any order, the paths keep the drop's.
    struct Reading {
        std::vector<std::string> paths;
        int left = 0;
    };
    auto reading = std::make_shared<Reading>();
    // One slot per file keeps the drop's order while replies arrive in any order; slots left empty
    // (not a File, no path) are skipped at the end.
    reading->paths.resize(static_cast<std::size_t>(count));
    reading->left = count;
    // Every object of this drop goes into one object group, released in one call after the last
    // reply.
    const std::string group = "krDrop" + std::to_string(serial);
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    auto done = [weak, reading, serial, sessionId, group] {
        // Each file ends in exactly one done() call, through either branch below, so left reaches
        // 0 once.
        if (--reading->left > 0)
            return;
        auto self = weak.lock();
        if (!self || self->closing_)
            return;
        // Released before the serial check, so a voided drop frees its objects too.
        self->send("Runtime.releaseObjectGroup", jsonObject({{"objectGroup", group}}), sessionId);
        if (serial != self->dropSerial_)
            return;  // a newer drag or drop took its place
        std::vector<std::string> paths;
        for (auto& p : reading->paths)
            if (!p.empty())
                paths.push_back(std::move(p));
        CV::LogLine(self->log_, CV::kLogInfo) << "Files dropped on the page: " << paths.size();
        if (self->listener_)
            self->listener_->onFilesDropped(paths);
    };
    for (int i = 0; i < count; ++i) {
        json::Document params(rapidjson::kObjectType);
        json::set(params, "expression", "window.__krDrop.files[" + std::to_string(i) + "]",
                  params.GetAllocator());
        // Evaluated in the context that reported the drop, where window.__krDrop holds the files.
        json::set(params, "contextId", contextId, params.GetAllocator());
        json::set(params, "objectGroup", group, params.GetAllocator());
        client_->send(
            "Runtime.evaluate", json::write(params), sessionId,
            [weak, reading, done, i, sessionId](const CV::KrDevToolsReply& reply) {
                auto self = weak.lock();
                const json::Value* result =
                    reply.ok ? json::find(*reply.result, "result") : nullptr;
                const std::string objectId = result ? stringOr(*result, "objectId") : "";
                // A gone controller, a failed lookup or anything but a File leaves the slot empty.
                if (!self || objectId.empty() || stringOr(*result, "className") != "File") {
                    done();
                    return;
                }
                // The path is asked of the browser, so it reaches only the native side.
                self->client_->send("DOM.getFileInfo", jsonObject({{"objectId", objectId}}),
                                    sessionId, [reading, done, i](const CV::KrDevToolsReply& info) {
                                        if (info.ok)
                                            reading->paths[static_cast<std::size_t>(i)] =
                                                stringOr(*info.result, "path");
                                        done();
                                    });
            });
    }
}

// ---- hosted views ---------------------------------------------------------------------

bool KrChromiumController::isGuestSession(const std::string& sessionId) const {
    // A session is a guest if marked at attach, or if its target or browser context was registered
    // as guest since.
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end())
        return false;
    const Session& s = it->second;
    return s.guest || guestTargets_.count(s.targetId) > 0 ||
           guestContexts_.count(s.browserContextId) > 0;
}

int KrChromiumController::addWindowObserver(KrWindowObserver observer) {
    // Ids count up from nextObserverId_; removeWindowObserver takes the id back out.
    const int id = nextObserverId_++;
    windowObservers_[id] = std::move(observer);
    return id;
}

void KrChromiumController::removeWindowObserver(int id) {
    windowObservers_.erase(id);
}

void KrChromiumController::notifyMainBounds() {
    // Observers may remove themselves while being told.
    auto observers = windowObservers_;
    for (const auto& [id, o] : observers)
        if (o.mainBoundsChanged && windowObservers_.count(id))
            o.mainBoundsChanged(bounds_);
}

void KrChromiumController::notifyTargetGone(const std::string& targetId) {
    // Iterates a copy and re-checks membership, so an observer removed during the loop is not
    // called afterwards.
    auto observers = windowObservers_;
    for (const auto& [id, o] : observers)
        if (o.targetDestroyed && windowObservers_.count(id))
            o.targetDestroyed(targetId);
}

CV::RefPtr<CV::Promise<std::string>> KrChromiumController::createBrowserContext() {
    auto promise = CV::makeRef<CV::Promise<std::string>>();
    if (state_ != eState::kReady) {
        promise->reject("No webview loaded");
        return promise;
    }
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    client_->send(
        "Target.createBrowserContext", "{}", {}, [weak, promise](const CV::KrDevToolsReply& reply) {
            auto self = weak.lock();
            const std::string id = reply.ok ? stringOr(*reply.result, "browserContextId") : "";
            if (!self || id.empty()) {
                promise->reject(reply.ok ? "No browser context" : reply.error);
                return;
            }
            // Only contexts created here count as guest contexts; their pages become guest
            // sessions when attached.
            self->guestContexts_.insert(id);
            promise->resolve(id);
        });
    return promise;
}

void KrChromiumController::disposeBrowserContext(const std::string& browserContextId) {
    if (state_ != eState::kReady || !guestContexts_.count(browserContextId))
        return;
    // The context stays marked: a late event of one of its pages is still a guest's.
    send("Target.disposeBrowserContext", jsonObject({{"browserContextId", browserContextId}}));
}

CV::RefPtr<CV::Promise<std::string>> KrChromiumController::createWindowTarget(
    const std::string& url, const KrBounds& screen, const std::string& browserContextId) {
    auto promise = CV::makeRef<CV::Promise<std::string>>();
    if (state_ != eState::kReady) {
        promise->reject("No webview loaded");
        return promise;
    }
    json::Document params(rapidjson::kObjectType);
    auto& a = params.GetAllocator();
    json::set(params, "url", url, a);
    json::set(params, "newWindow", true, a);
    json::set(params, "left", screen.x, a);
    json::set(params, "top", screen.y, a);
    // The size is passed only when both are positive, otherwise the browser picks it; the position
    // is always passed.
    if (screen.width > 0 && screen.height > 0) {
        json::set(params, "width", screen.width, a);
        json::set(params, "height", screen.height, a);
    }
    if (!browserContextId.empty())
        json::set(params, "browserContextId", browserContextId, a);
    std::weak_ptr<KrChromiumController> weak = weak_from_this();
    client_->send("Target.createTarget", json::write(params), {},
                  [weak, promise](const CV::KrDevToolsReply& reply) {
                      auto self = weak.lock();
                      const std::string id = reply.ok ? stringOr(*reply.result, "targetId") : "";
                      if (!self || id.empty()) {
                          promise->reject(reply.ok ? "No target" : reply.error);
                          return;
                      }
                      // Marked as guest when the reply arrives; if the target attached earlier,
                      // isGuestSession still finds it through guestTargets_.
                      self->guestTargets_.insert(id);
                      promise->resolve(id);
                  });
    return promise;
}

void KrChromiumController::closeTarget(const std::string& targetId) {
    // Neither an empty id nor the main page can be closed this way.
    if (state_ != eState::kReady || targetId.empty() || targetId == mainTarget_)
        return;
    send("Target.closeTarget", jsonObject({{"targetId", targetId}}));
}

CV::RefPtr<CV::Promise<KrWindowInfo>> KrChromiumController::windowForTarget(
    const std::string& targetId) {
    auto promise = CV::makeRef<CV::Promise<KrWindowInfo>>();
    if (state_ != eState::kReady) {
        promise->reject("No webview loaded");
        return promise;
    }
    client_->send("Browser.getWindowForTarget", jsonObject({{"targetId", targetId}}), {},
                  [promise](const CV::KrDevToolsReply& reply) {
                      if (!reply.ok) {
                          promise->reject(reply.error);
                          return;
                      }
                      KrWindowInfo info;
                      if (const json::Value* id = json::find(*reply.result, "windowId");
                          id && id->IsUint64())
                          info.windowId = id->GetUint64();
                      if (const json::Value* b = json::find(*reply.result, "bounds")) {
                          auto number = [&](const char* key, int& out) {
                              const json::Value* v = json::find(*b, key);
                              if (v && v->IsInt())
                                  out = v->GetInt();
                          };
                          number("left", info.bounds.x);
                          number("top", info.bounds.y);
                          number("width", info.bounds.width);
                          number("height", info.bounds.height);
                          // A missing windowState counts as normal.
                          info.state = showStateOf(stringOr(*b, "windowState", "normal"));
                      }
                      promise->resolve(info);
                  });
    return promise;
}

void KrChromiumController::setWindowBounds(std::uint64_t windowId, const KrBounds& b) {
    // Same command as setBounds, for any window, with nothing recorded locally.
    if (state_ != eState::kReady || windowId == 0)
        return;
    send("Browser.setWindowBounds", "{\"windowId\":" + std::to_string(windowId) +
                                        ",\"bounds\":{\"left\":" + std::to_string(b.x) +
                                        ",\"top\":" + std::to_string(b.y) +
                                        ",\"width\":" + std::to_string(b.width) +
                                        ",\"height\":" + std::to_string(b.height) + "}}");
}

void KrChromiumController::setWindowState(std::uint64_t windowId, KrShowState state) {
    if (state_ != eState::kReady || windowId == 0)
        return;
    send("Browser.setWindowBounds", "{\"windowId\":" + std::to_string(windowId) +
                                        ",\"bounds\":{\"windowState\":\"" + windowStateText(state) +
                                        "\"}}");
}

// ---- adapter -------------------------------------------------------------------------------

KrViewAdapterChromium::KrViewAdapterChromium(const KrViewAdapterSetup& setup)
    : controller_(std::make_shared<KrChromiumController>(setup)) {
    // The controller runs bridge scripts through this adapter; the destructor clears it again
    // before close().
    controller_->setScriptAdapter(this);
}

KrViewAdapterChromium::~KrViewAdapterChromium() {
    // Cleared first, so no script goes to an adapter being destroyed while close() stops the
    // browser.
    controller_->setScriptAdapter(nullptr);
    controller_->close();
}

std::unique_ptr<KrViewAdapter> makeChromiumViewAdapter(const KrViewAdapterSetup& setup) {
    // Each call makes a new adapter and its own controller; initialize() still has to be called on
    // the controller.
    return std::make_unique<KrViewAdapterChromium>(setup);
}

}  // namespace KR_2_2
