/*
 * Each hosted window is a record keyed by identifier, holding its placement and any page, browser
 * context and window. A page opens through a chain of controller promises: an optional new
 * context, then optional cookies, then a window target, then its window id, after which the window
 * is placed and the caller's promise resolves. releasePage raises the record's generation, so
 * callbacks still pending for an older page see a mismatch, give back what they obtained and
 * reject with "Hosted view closed". Controller callbacks reach the host only through weak
 * pointers, so they keep nothing alive and do nothing once the host is gone.
 */
#include "korrin/kr_native_view_host.h"

#include "foundation/logger.h"
#include "korrin/kr_chromium_controller.h"
#include "korrin/kr_view.h"

namespace KR_2_2 {

namespace {

constexpr const char* kNoWebView = "No webview loaded";
constexpr const char* kClosed = "Hosted view closed";

CV::LoggingComponent* hostLog() {
    return CV::Logger::instance().getComponent("NativeViewHost");
}

}  // namespace

NativeViewHost::NativeViewHost(std::weak_ptr<KrChromiumController> controller)
    : controller_(std::move(controller)) {}

// The constructor is private so every host is made here; watch calls weak_from_this, which needs
// the shared_ptr to exist first.
std::shared_ptr<NativeViewHost> NativeViewHost::create(
    std::weak_ptr<KrChromiumController> controller) {
    std::shared_ptr<NativeViewHost> host(new NativeViewHost(std::move(controller)));
    host->watch();
    return host;
}

std::shared_ptr<NativeViewHost> NativeViewHost::create(KrView& mainView) {
    std::weak_ptr<KrChromiumController> controller;
    // Any other adapter leaves the controller empty, so the host keeps records only and every
    // controller call below is skipped.
    if (auto* chromium = dynamic_cast<KrViewAdapterChromium*>(mainView.adapter()))
        controller = chromium->controller();
    return create(std::move(controller));
}

NativeViewHost::~NativeViewHost() {
    closeAll();
    // An observerId_ of 0 means watch never registered an observer, for example because the
    // controller was already gone.
    if (auto c = controller_.lock(); c && observerId_)
        c->removeWindowObserver(observerId_);
}

void NativeViewHost::watch() {
    auto c = controller_.lock();
    if (!c)
        return;
    std::weak_ptr<NativeViewHost> weak = weak_from_this();
    KrWindowObserver observer;
    observer.mainBoundsChanged = [weak](const KrBounds&) {
        if (auto self = weak.lock())
            self->onMainMoved();
    };
    observer.targetDestroyed = [weak](const std::string& targetId) {
        if (auto self = weak.lock())
            self->onTargetGone(targetId);
    };
    observerId_ = c->addWindowObserver(std::move(observer));
    c->setGuestLinkHandler([weak](const std::string& targetId, const std::string& url) {
        auto self = weak.lock();
        // A host that is already destroyed refuses every link, just as a target without a handler
        // would.
        return self ? self->takeLink(targetId, url) : KrGuestLink::kRefused;
    });
}

bool NativeViewHost::showsWindows() const {
    auto c = controller_.lock();
    return c && !c->headless();
}

KrBounds NativeViewHost::screenBounds(const CV::HostedWindowPlacement& p) const {
    KrBounds main;
    if (auto c = controller_.lock())
        main = c->bounds();
    // When the controller is gone, main keeps its default value and the result is the placement
    // with that added; for example, main at (100, 50) and a placement at (10, 20) of size 300x200
    // give (110, 70, 300x200).
    return {main.x + p.x, main.y + p.y, p.width, p.height};
}

void NativeViewHost::placeHostedWindow(const std::string& identifier,
                                       const CV::HostedWindowPlacement& placement) {
    // try_emplace keeps an existing record's page, handler and generation, and only replaces its
    // placement.
    auto [it, created] = records_.try_emplace(identifier);
    Record& record = it->second;
    record.identifier = identifier;
    record.placement = placement;
    // A window that is already open is moved at once. A record that is still opening is placed
    // later, when its window id arrives. An empty page is opened only on the first placement, and
    // only when there is a display.
    if (record.windowId != 0) {
        apply(record);
    } else if (created && showsWindows()) {
        // A window of its own at once, empty until a view is hosted in it.
        openPage(record, kBlankUrl, HostedViewOptions{false, {}}, nullptr);
    }
}

CV::RefPtr<CV::Promise<std::string>> NativeViewHost::createHostedView(const std::string& identifier,
                                                                      const std::string& url,
                                                                      HostedViewOptions options) {
    auto promise = CV::makeRef<CV::Promise<std::string>>();
    auto [it, created] = records_.try_emplace(identifier);
    Record& record = it->second;
    record.identifier = identifier;
    // Only a new record gets the main view's size; an existing record keeps its placement. The
    // offset stays at the placement's default.
    if (created) {
        // No placement yet: the main view's whole area.
        auto c = controller_.lock();
        const KrBounds main = c ? c->bounds() : KrBounds{};
        record.placement.width = main.width;
        record.placement.height = main.height;
    }
    openPage(record, url, options, promise);
    return promise;
}

void NativeViewHost::openPage(Record& record, const std::string& url,
                              const HostedViewOptions& options,
                              const CV::RefPtr<CV::Promise<std::string>>& promise) {
    auto c = controller_.lock();
    // A missing or not-ready controller rejects at once and leaves the record and its current page
    // untouched.
    if (!c || c->state() != KrChromiumController::eState::kReady) {
        if (promise)
            promise->reject(kNoWebView);
        return;
    }
    // Closes any earlier page and raises the generation before anything new is requested, so late
    // results for the old page no longer match.
    releasePage(record);
    record.url = url;
    record.opening = true;
    const std::string id = record.identifier;
    // Each callback below uses the generation captured here, and gets a record back only while it
    // is still the one waiting for this page.
    const std::uint64_t generation = record.generation;
    std::weak_ptr<NativeViewHost> weak = weak_from_this();
    auto reject = [promise](const std::string& text) {
        if (promise)
            promise->reject(text);
    };
    // The record as long as it still waits for this page.
    auto current = [id, generation](NativeViewHost& self) -> Record* {
        auto it = self.records_.find(id);
        return it != self.records_.end() && it->second.generation == generation ? &it->second
                                                                                : nullptr;
    };
    // Shared by every step of the chain; it clears opening only when the record still waits for
    // this page, then rejects with the browser's message.
    auto failed = [weak, current, reject](const CV::PromiseError& e) {
        if (auto self = weak.lock())
            if (Record* r = current(*self))
                r->opening = false;
        CV::LogLine(hostLog(), CV::kLogWarning) << "A hosted view did not open: " << e.message;
        reject(e.message);
    };
    auto withContext = [weak, current, reject, failed, url, promise](const std::string& context) {
        auto self = weak.lock();
        auto c = self ? self->controller_.lock() : nullptr;
        Record* record = self ? current(*self) : nullptr;
        // The request was superseded or the host is gone: a context made for it is disposed of
        // here, because releasePage ran before the record stored it.
        if (!record || !c) {
            if (c && !context.empty())
                c->disposeBrowserContext(context);
            reject(kClosed);
            return;
        }
        // The context is stored before the target is requested, so a releasePage arriving
        // meanwhile disposes of it.
        record->browserContextId = context;
        c->createWindowTarget(url, self->screenBounds(record->placement), context)
            ->then(
                [weak, current, reject, failed, promise](const std::string& target) {
                    auto self = weak.lock();
                    auto c = self ? self->controller_.lock() : nullptr;
                    Record* record = self ? current(*self) : nullptr;
                    if (!record || !c) {
                        // A target created for a superseded request is closed again, so no stray
                        // window is left.
                        if (c)
                            c->closeTarget(target);
                        reject(kClosed);
                        return;
                    }
                    record->targetId = target;
                    c->windowForTarget(target)->then(
                        [weak, current, reject, promise, target](const KrWindowInfo& window) {
                            auto self = weak.lock();
                            Record* record = self ? current(*self) : nullptr;
                            if (!record) {
                                reject(kClosed);
                                return;
                            }
                            // A window id other than 0 is what later lets apply and
                            // placeHostedWindow move this window.
                            record->windowId = window.windowId;
                            record->opening = false;
                            self->apply(*record);
                            if (promise)
                                promise->resolve(target);
                        },
                        failed);
                },
                failed);
    };
    // Without its own store, the page opens in the default context, passed as an empty id that is
    // never disposed of.
    if (!options.ownCookieStore) {
        withContext({});
    } else if (options.cookies.empty()) {
        c->createBrowserContext()->then(withContext, failed);
    } else {
        // The stored cookies go in before the page's first request.
        const std::string cookies = options.cookies;
        c->createBrowserContext()->then(
            [weak, withContext, cookies](const std::string& context) {
                auto self = weak.lock();
                auto c = self ? self->controller_.lock() : nullptr;
                if (!c) {
                    withContext(context);
                    return;
                }
                // A failure to set the cookies is logged, and the page still opens in the new
                // context, without those cookies.
                c->setContextCookies(context, cookies)
                    ->then([withContext, context](bool) { withContext(context); },
                           [withContext, context](const CV::PromiseError& e) {
                               CV::LogLine(hostLog(), CV::kLogWarning)
                                   << "Stored cookies of a hosted view were not taken: "
                                   << e.message;
                               withContext(context);
                           });
            },
            failed);
    }
}

void NativeViewHost::releasePage(Record& record) {
    // The generation is raised first, so any reply still on its way for this record is dropped,
    // even when nothing below is closed.
    ++record.generation;
    record.opening = false;
    auto c = controller_.lock();
    // Without a controller the ids are only forgotten; nothing is closed in the browser.
    if (c) {
        if (!record.targetId.empty())
            c->closeTarget(record.targetId);
        if (!record.browserContextId.empty())
            c->disposeBrowserContext(record.browserContextId);
    }
    record.targetId.clear();
    record.browserContextId.clear();
    record.windowId = 0;
    record.url.clear();
}

void NativeViewHost::closeHostedView(const std::string& identifier) {
    auto it = records_.find(identifier);
    if (it != records_.end())
        releasePage(it->second);
}

void NativeViewHost::navigateHostedView(const std::string& identifier, const std::string& url) {
    auto it = records_.find(identifier);
    auto c = controller_.lock();
    // No request is sent while the page is still opening, since targetId is only set once the
    // target exists.
    if (it == records_.end() || it->second.targetId.empty() || !c)
        return;
    it->second.url = url;
    c->navigateTarget(it->second.targetId, url);
}

CV::RefPtr<CV::Promise<std::string>> NativeViewHost::hostedViewCookies(
    const std::string& identifier) {
    auto it = records_.find(identifier);
    auto c = controller_.lock();
    // A view that uses the default context has no store of its own to read, so it is rejected like
    // a missing web view.
    if (it == records_.end() || it->second.browserContextId.empty() || !c) {
        auto promise = CV::makeRef<CV::Promise<std::string>>();
        promise->reject(kNoWebView);
        return promise;
    }
    return c->contextCookies(it->second.browserContextId);
}

void NativeViewHost::setLinkHandler(const std::string& identifier, LinkHandler handler) {
    // Can create a record before any placement or page; the handler stays on it through later
    // openPage and releasePage calls.
    auto [it, created] = records_.try_emplace(identifier);
    it->second.identifier = identifier;
    it->second.linkHandler = std::move(handler);
}

KrGuestLink NativeViewHost::takeLink(const std::string& targetId, const std::string& url) {
    using Link = KrGuestLink;
    for (auto& [id, record] : records_) {
        if (record.targetId == targetId && record.linkHandler) {
            // The handler is copied out first, because calling it may add or remove records and
            // leave record dangling.
            LinkHandler handler = record.linkHandler;  // may change the records
            return handler(url) ? Link::kTaken : Link::kDesktop;
        }
    }
    // Only a view whose owner handles its links (the sign-in view) hands links on.
    return Link::kRefused;
}

void NativeViewHost::closeAll() {
    // Each page is released before the map is cleared, so every target and context is closed while
    // its ids are still known.
    for (auto& [id, record] : records_)
        releasePage(record);
    records_.clear();
}

void NativeViewHost::apply(const Record& record) {
    auto c = controller_.lock();
    // Records with no window yet, including those still opening, are skipped; a later window id
    // triggers apply from openPage.
    if (!c || record.windowId == 0)
        return;
    if (record.placement.hidden) {
        // A browser window cannot be hidden over the protocol: out of sight is minimized.
        c->setWindowState(record.windowId, KrShowState::kMinimized);
        return;
    }
    // The normal state is restored first, so a window that was minimized while hidden comes back
    // before it is given its bounds.
    c->setWindowState(record.windowId, KrShowState::kNormal);
    c->setWindowBounds(record.windowId, screenBounds(record.placement));
}

void NativeViewHost::onMainMoved() {
    for (const auto& [id, record] : records_)
        apply(record);
}

void NativeViewHost::onTargetGone(const std::string& targetId) {
    for (auto& [id, record] : records_) {
        if (record.targetId != targetId)
            continue;
        // Closed by the user or by the browser: the record stays, without a page.
        record.targetId.clear();
        releasePage(record);
    }
}

std::optional<NativeViewHost::HostedWindow> NativeViewHost::hostedWindow(
    const std::string& identifier) const {
    auto it = records_.find(identifier);
    if (it == records_.end())
        return std::nullopt;
    // The cast copies only the HostedWindow part, leaving out generation, opening and the link
    // handler.
    return static_cast<const HostedWindow&>(it->second);
}

std::vector<std::string> NativeViewHost::identifiers() const {
    std::vector<std::string> ids;
    // Sorted by identifier, because records_ is a std::map.
    for (const auto& [id, record] : records_)
        ids.push_back(id);
    return ids;
}

}  // namespace KR_2_2
