/*
 * Builds and runs one web view. The constructor lets a callback edit its copy of the
 * configuration, then checks it, makes the adapter and, when asked, registers an API root on the
 * shared transport with its parts and initial state. Content is served by adding named wrap
 * resources to the root and redirect rules to the adapter; the forwarding methods do nothing once
 * the view is closed. Work that arrives from other pools reaches the view only through the shared
 * Link, which the destructor clears first, so late jobs find null instead of a dead view. An API
 * browser is a second KrView owned by this one and released through its owner listener.
 */
#include "korrin/kr_view.h"

#include <atomic>
#include <stdexcept>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_subpath_redirect.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_wrap.h"
#include "korrin/kr_wrap_resource.h"
#include "korrin/kr_wraps.h"
#include "resources/drag_drop_resource.h"
#include "resources/server_resource_handler.h"

namespace KR_2_2 {

// How the view's parts and jobs find the view: cleared when the view goes. Read on the UI
// thread by jobs; the parts themselves only read the job manager.
struct KrView::Link {
    // Set at the end of construction and cleared by the destructor or a failed initialize; jobs
    // load it and skip the work when it is null.
    std::atomic<KrView*> view{nullptr};
    CV::JobManager* jobs = nullptr;  // not owned; outlives every view
};

// Hears the API browser view's events; when the user closes it, the opener lets it go.
class KrView::ApiBrowserOwner : public KrViewAdapterListener {
  public:
    explicit ApiBrowserOwner(std::shared_ptr<Link> opener) : opener_(std::move(opener)) {}

    void onClosedByUser() override {
        // Called from inside the browser view's adapter: release the view after the call has
        // returned, as a later job on the UI thread.
        auto opener = opener_;
        // The opener is found again through the link, so nothing is released when the opener has
        // already gone.
        auto release = [opener] {
            if (auto* view = opener->view.load())
                view->releaseApiBrowser();
        };
        // With no UI thread nothing would run the job, so the release happens at once.
        if (opener->jobs->hasUiThread())
            opener->jobs->submit(release, CV::kUiPoolName);
        else
            release();
    }

  private:
    std::shared_ptr<Link> opener_;
};

namespace {

// The test pages by number; 0 and anything unknown open the index.
constexpr const char* kTestPages[] = {
    "index.html",  "animate.html", "animate2.html?start=true", "controls.html", "api_test.html",
    "dialog.html", "ruler.html",   "edit_test.html",
};

// The API browser's page: lists the paths that the browsed view's root serves, read from the
// browser view's own "api_map" part.
constexpr char kApiBrowserPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>API browser</title>
<style>body{font-family:sans-serif;margin:16px}li{font-family:monospace;margin:2px 0}</style>
</head><body><h1 id="name">API map</h1><ul id="paths"></ul>
<script>
fetch("/kr_api/api_map").then((r) => r.json()).then((map) => {
  document.getElementById("name").textContent = "/" + map.name;
  const list = document.getElementById("paths");
  for (const path of map.paths) {
    const item = document.createElement("li");
    item.textContent = path;
    list.appendChild(item);
  }
}).catch((e) => { document.getElementById("name").textContent = "API map unavailable: " + e; });
</script></body></html>
)";

// Built once from the embedded page: a manifest naming asset_0 as index.html and an item with the
// page bytes minus the terminating null. It is kept in a never-freed static and shared by every
// browser view.
const CV::RefPtr<KrWrap>& apiBrowserWrap() {
    static const auto* held = [] {
        auto wrap = CV::makeRef<KrWrap>();
        auto manifest = CV::makeRef<KrWrapManifest>();
        manifest->setName("KrApiBrowser");
        manifest->addItem({"asset_0", "", "index.html", "text/html"});
        wrap->setManifest(manifest);
        wrap->addItem(CV::makeRef<KrWrapItem>(
            "asset_0", reinterpret_cast<const unsigned char*>(kApiBrowserPage),
            sizeof(kApiBrowserPage) - 1));
        return new CV::RefPtr<KrWrap>(wrap);
    }();
    return *held;
}

[[noreturn]] void invalidConfiguration() {
    throw std::runtime_error(KrView::kInvalidConfiguration);
}

}  // namespace

KrView::KrView(Config config, KrViewAdapterListener* owner)
    : config_(std::move(config)),
      log_(CV::Logger::instance().getComponent(kLogChannel)),
      owner_(owner),
      link_(std::make_shared<Link>()) {
    if (config_.configure) {
        auto configure = config_.configure;  // the callback may replace itself
        configure(config_);
    }
    // Chosen after configure has run, so the callback can pick the job manager.
    jobs_ = config_.jobs ? config_.jobs : &CV::JobManager::instance();
    link_->jobs = jobs_;

    auto initial = CV::json::tryParse(config_.initialState);
    // Checked before anything is registered, so a refused configuration leaves no endpoint behind;
    // the broadcast id is refused because send takes it to mean every endpoint.
    if (config_.id.empty() || config_.id == KrTransport::kBroadcastId || !initial ||
        !initial->IsObject())
        invalidConfiguration();

    transport_ = KrTransportHolder::get();
    KrViewAdapterSetup setup;
    setup.viewId = config_.id;
    setup.apiRootId = config_.hasApiRoot ? config_.id + kRootIdSuffix : std::string();
    setup.options = config_.adapter;
    // The configuration's acceptDrops overrides the flag in the adapter options.
    setup.options.acceptDrops = config_.acceptDrops;
    setup.jobs = jobs_;
    adapter_ =
        config_.adapterFactory ? config_.adapterFactory(setup) : makeChromiumViewAdapter(setup);
    if (!adapter_)
        invalidConfiguration();
    adapter_->setListener(this);

    if (config_.hasApiRoot) {
        createApiRoot();
        root_->setInitialState(*initial);
        if (config_.acceptDrops) {
            dragDrop_ = CV::makeRef<CV::DragDropResource>();
            root_->addResource(dragDrop_);
        }
    }
    if (config_.logConsole) {
        consoleLogger_ = std::make_shared<KrConsoleLogger>(KrConsoleLogger::kChannel);
        adapter_->setConsoleLogger(consoleLogger_);
    }
    log_->info(kCreatedInMode + adapter_->adapterName());
    link_->view.store(this);

    // If initialize throws, the destructor will not run, so the link is cleared and the root
    // leaves the transport here before the exception passes on.
    try {
        ready_ = adapter_->initialize();
    } catch (...) {
        link_->view.store(nullptr);
        if (root_)
            transport_->unregisterEndpoint(root_->id());
        throw;
    }
    // An adapter that returns no promise counts as ready at once.
    if (!ready_)
        ready_ = CV::makeResolvedPromise<bool>(true);
    // The rejection handler captures copies rather than this, so it does not reach into the view
    // if the promise settles after the view is gone.
    auto* log = log_;
    const std::string id = config_.id;
    ready_->onRejected([log, id](const CV::PromiseError& e) {
        log->error("the web view of " + id + " did not start: " + e.message);
    });
}

KrView::~KrView() {
    // Cleared first so jobs already queued by the parts or by the browser's owner find no view
    // during teardown.
    link_->view.store(nullptr);
    releaseApiBrowser();
    close();
    // A later view with the same id may have taken the root's place: only our own root
    // leaves (an unregistered root has no transport any more).
    if (root_ && root_->transport() == transport_.get())
        transport_->unregisterEndpoint(root_->id());
    // The listener is cleared before the adapter goes, so the adapter cannot call back into a
    // half-destroyed view.
    if (adapter_)
        adapter_->setListener(nullptr);
    adapter_.reset();
}

void KrView::createApiRoot() {
    const std::string rootId = config_.id + kRootIdSuffix;
    // A root left by an earlier view with the same id is removed first; registering it again would
    // throw for the duplicate id.
    if (transport_->hasEndpoint(rootId)) {
        log_->warning("replacing the API root " + rootId);
        transport_->unregisterEndpoint(rootId);
    }
    root_ = CV::makeRef<KrApiRoot>(rootId, config_.id);
    // Set before registration, so the first delivery already runs on the configured pool and
    // strand.
    root_->setJobContext(config_.endpointPool, config_.endpointStrand);
    addViewParts();
    transport_->registerEndpoint(root_);
}

void KrView::addViewParts() {
    auto link = link_;
    // Both parts answer at once and do their window work later on the UI thread.
    auto onView = [link](void (KrView::*op)()) {
        runOnUi(*link->jobs, [link, op] {
            if (auto* view = link->view.load())
                (view->*op)();
        });
    };
    auto devTools = CV::makeRef<CV::BasicServerHandlerPart>(kDevToolsPart);
    devTools->setPost([onView](const CV::RefPtr<CV::ServerRequest>&) -> CV::HandlerStatus {
        onView(&KrView::openDevTools);
        return CV::kStatusHandled;
    });
    root_->addResource(devTools);

    auto apiBrowser = CV::makeRef<CV::BasicServerHandlerPart>(kApiBrowserPart);
    apiBrowser->setPost([onView](const CV::RefPtr<CV::ServerRequest>&) -> CV::HandlerStatus {
        onView(&KrView::openApiBrowser);
        return CV::kStatusHandled;
    });
    root_->addResource(apiBrowser);
}

void KrView::loadUrl(const std::string& url) {
    if (adapter_ && !closed_)
        adapter_->navigate(url, true);
}

void KrView::loadContent(const std::string& subpath) {
    loadUrl(kContentUrl + subpath);
}

std::string KrView::testPageName(int n) {
    constexpr int count = static_cast<int>(sizeof(kTestPages) / sizeof(kTestPages[0]));
    // With eight entries, n = 3 gives controls.html, while 0, -1 and 8 all give index.html.
    return kTestPages[(n >= 1 && n < count) ? n : 0];
}

void KrView::loadTestPage(int n) {
    // Without a root the flag stays false, so each call warns again; the navigation happens either
    // way.
    if (!testContentInstalled_) {
        if (!root_) {
            log_->warning("no API root to serve the test pages of " + id());
        } else {
            serveWrap(kTestContentResource, KrTestContentWrap::wrap());
            addApiRedirect(kTestContentResource, kTestContentResource);
            testContentInstalled_ = true;
        }
    }
    loadContent(kTestPageFolder + testPageName(n));
}

void KrView::addFolderRedirect(const std::string& prefix, const std::string& folder) {
    if (adapter_)
        adapter_->addRedirect(prefix, folder, KrSubpathRedirect::kFolder);
}

void KrView::addApiRedirect(const std::string& prefix, const std::string& target) {
    if (adapter_)
        adapter_->addRedirect(prefix, target, KrSubpathRedirect::kResource);
}

void KrView::serveWrap(const std::string& name, const CV::RefPtr<KrWrap>& wrap) {
    root_->addResource(CV::makeRef<KrWrapResource>(name, wrap));  // replaces one of that name
}

bool KrView::setContentWrap(const CV::RefPtr<KrWrap>& wrap) {
    if (!root_ || !wrap)
        return false;
    serveWrap(kContentResource, wrap);
    addApiRedirect("", kContentResource);  // the content handler keeps one rule per prefix
    return true;
}

bool KrView::installFonts() {
    if (!root_)
        return false;
    serveWrap(kFontsResource, KrFontWrap::wrap());
    // Pages link their fonts as "fonts/kr-fonts.css" next to themselves, that is under
    // /content/fonts/: without this rule those requests would go to the content wrap.
    addApiRedirect(kFontsResource, kFontsResource);
    return true;
}

void KrView::openDevTools() {
    if (adapter_ && !closed_)
        adapter_->openDevTools();
}

void KrView::openApiBrowser() {
    if (!root_ || closed_)
        return;
    // A second request only brings the open browser forward.
    if (apiBrowser_) {
        apiBrowser_->focus();
        return;
    }
    // The browser copies this view's adapter options and factory but not its configure callback or
    // initial state, and it runs no first script.
    Config c;
    c.id = config_.id + kApiBrowserSuffix;
    c.adapter = config_.adapter;
    c.adapter.firstScript.clear();
    // A browser process of its own needs a profile folder of its own: two processes cannot
    // share one.
    c.adapter.userFolder = KrViewAdapterOptions::UserFolder::kCustom;
    c.adapter.customFolderName = kApiBrowserFolder;
    c.adapter.title = "API browser: " + config_.id;
    c.adapter.width = 800;
    c.adapter.height = 600;
    c.adapterFactory = config_.adapterFactory;
    c.logConsole = false;
    c.jobs = jobs_;
    // Both the listener and the view are stored only after the view has been made; on failure both
    // are dropped here.
    auto owner = std::make_unique<ApiBrowserOwner>(link_);
    std::unique_ptr<KrView> view;
    try {
        view = std::make_unique<KrView>(std::move(c), owner.get());
    } catch (const std::exception& e) {
        log_->error(std::string("could not open the API browser: ") + e.what());
        return;
    }
    // Held weakly, so the browser never keeps this view's root alive and answers not found once
    // the root is gone.
    CV::WeakRef<KrApiRoot> browsed = root_;
    auto map = CV::makeRef<CV::BasicServerHandlerPart>(kApiMapPart);
    map->setGet([browsed](const CV::RefPtr<CV::ServerRequest>& request) -> CV::HandlerStatus {
        auto root = browsed.lock();
        if (!root)
            return CV::kStatusNotFound;
        CV::writeJson(*request->writer(), root->handlerMap());
        return CV::kStatusHandled;
    });
    // The browser view has an API root of its own because hasApiRoot defaults to true, and its
    // page reads api_map from that root.
    view->apiRoot()->addResource(map);
    view->setContentWrap(apiBrowserWrap());
    view->loadContent("index.html");
    apiBrowserOwner_ = std::move(owner);
    apiBrowser_ = std::move(view);
}

void KrView::releaseApiBrowser() {
    // The view goes before its owner listener, which it still points to.
    apiBrowser_.reset();
    apiBrowserOwner_.reset();
}

void KrView::executeScript(const std::string& script) {
    if (adapter_ && !closed_)
        adapter_->executeScript(script);
}

void KrView::setBounds(const KrBounds& bounds) {
    if (adapter_ && !closed_)
        adapter_->setBounds(bounds);
}

KrBounds KrView::bounds() const {
    return adapter_ ? adapter_->bounds() : KrBounds{};
}

void KrView::setVisible(bool visible) {
    if (adapter_ && !closed_)
        adapter_->setVisible(visible);
}

void KrView::focus() {
    if (adapter_ && !closed_)
        adapter_->bringToFront();
}

// onClosedByUser also sets closed_, so a web view the user has already closed is not closed again.
void KrView::close() {
    if (closed_)
        return;
    closed_ = true;
    if (adapter_)
        adapter_->close();
}

void KrView::onControlFocus(bool focused) {
    if (owner_)
        owner_->onControlFocus(focused);
}

void KrView::onResized(int width, int height) {
    if (owner_)
        owner_->onResized(width, height);
}

void KrView::onNavigationStarting(const std::string& url) {
    // The root hears first, then the owner.
    if (root_)
        root_->onNavigationStarting();
    if (owner_)
        owner_->onNavigationStarting(url);
}

void KrView::onClosedByUser() {
    // Only marks the view closed; the adapter's close is not called.
    closed_ = true;
    if (owner_)
        owner_->onClosedByUser();
}

void KrView::onDragEntered() {
    if (dragDrop_)
        dragDrop_->onDragEntered();
    if (owner_)
        owner_->onDragEntered();
}

void KrView::onDropStarted() {
    if (dragDrop_)
        dragDrop_->onDropStarted();
    if (owner_)
        owner_->onDropStarted();
}

void KrView::onFilesDropped(const std::vector<std::string>& paths) {
    if (dragDrop_)
        dragDrop_->onFilesDropped(paths);
    if (owner_)
        owner_->onFilesDropped(paths);
}

void KrView::runOnUi(CV::JobManager& jm, std::function<void()> fn) {
    // Same test as the transport's inline check: with no UI thread, fn runs on the calling thread.
    if (!jm.hasUiThread() || jm.isUiThread())
        fn();
    else
        jm.submit(std::move(fn), CV::kUiPoolName);
}

}  // namespace KR_2_2
