// KrView: one piece of web content with its native counterpart: the web view behind a view
// adapter (KrViewAdapter), the view's API root registered with the process's transport under
// "<id>_local" (the page's bridge endpoint is "<id>"), the root's resource tree that serves
// the view's local content (wraps, fonts, test pages), and the page console logger.
//
// Ownership: a view is owned by whoever made it (its window, or the view that opened it as an
// API browser) through std::unique_ptr; it owns its adapter, shares its API root with the
// transport (which holds it weakly) and shares the process transport. The owner listener is
// not owned. A view that accepts drops serves "dragdrop" (CV::DragDropResource) and feeds it
// the drags over its page. Threads: made, used and destroyed on the UI thread ("pool.ui" of its job
// manager); the adapter's listener events arrive there. The "devTools" and "apiBrowser" parts
// may be called on other pools: they re-submit their work to "pool.ui" and find the view
// through a link that the view clears when it goes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/json.h"
#include "foundation/promise.h"
#include "foundation/ref_ptr.h"
#include "korrin/kr_view_adapter.h"

namespace CV {
class DragDropResource;
class JobManager;
class LoggingComponent;
}  // namespace CV

namespace KR_2_2 {

class KrApiRoot;
class KrTransport;
class KrWrap;

class KrView : public KrViewAdapterListener {
  public:
    static constexpr const char* kLogChannel = "KrView";
    static constexpr const char* kInvalidConfiguration = "Invalid Kr Configuration";
    static constexpr const char* kCreatedInMode = "KrView created in mode ";
    static constexpr const char* kRootIdSuffix = "_local";
    static constexpr const char* kContentUrl = "http://localhost:8000/content/";
    static constexpr const char* kContentResource = "kr_content";
    static constexpr const char* kFontsResource = "fonts";
    static constexpr const char* kTestContentResource = "kr_test_content";
    static constexpr const char* kTestPageFolder = "kr_test_content/test_page/";
    static constexpr const char* kDevToolsPart = "devTools";
    static constexpr const char* kApiBrowserPart = "apiBrowser";
    static constexpr const char* kApiBrowserSuffix = "_api_browser";
    static constexpr const char* kApiMapPart = "api_map";
    static constexpr const char* kApiBrowserFolder = "TolvaKorrinApiBrowser";

    using AdapterFactory = std::function<std::unique_ptr<KrViewAdapter>(const KrViewAdapterSetup&)>;

    struct Config {
        // The page's bridge endpoint id; the API root registers as id + "_local".
        std::string id;
        KrViewAdapterOptions adapter;
        // Makes the web view; makeChromiumViewAdapter when empty.
        AdapterFactory adapterFactory;
        bool hasApiRoot = true;
        // The page takes dropped files; their paths are served as "dragdrop".
        bool acceptDrops = false;
        bool logConsole = true;
        // The page's initial state (served by "init_state"): the text of a JSON object.
        std::string initialState = "{}";
        // Runs on the view's copy of the configuration before anything is made from it.
        std::function<void(Config&)> configure;
        // Where the API root takes its messages.
        std::string endpointPool = "pool.ui";
        std::string endpointStrand;
        // The job manager whose "pool.ui" runs the view; the process's when null.
        CV::JobManager* jobs = nullptr;
    };

    // Throws std::runtime_error "Invalid Kr Configuration" when no view can be made from the
    // configuration (empty id, the broadcast id, an initial state that is no JSON object, an
    // adapter factory that makes nothing); failures of the adapter factory pass through.
    // owner (not owned, may be null) hears the adapter's events after the view.
    explicit KrView(Config config, KrViewAdapterListener* owner = nullptr);
    ~KrView() override;
    KrView(const KrView&) = delete;
    KrView& operator=(const KrView&) = delete;

    // Navigates to the URL, with the page's endpoint id added as krId.
    virtual void loadUrl(const std::string& url);
    // Navigates to "http://localhost:8000/content/" + subpath.
    virtual void loadContent(const std::string& subpath);
    // Installs the test content (once per view) and opens test page n (1-7; else index.html).
    virtual void loadTestPage(int n);
    // Page paths under the prefix go to a folder on disk (kind 1).
    virtual void addFolderRedirect(const std::string& prefix, const std::string& folder);
    // Page paths under the prefix go to the resource `target` of the API root (kind 2).
    virtual void addApiRedirect(const std::string& prefix, const std::string& target);
    // Serves the wrap as the view's content ("kr_content", replacing an earlier one); false
    // without an API root or without a wrap.
    virtual bool setContentWrap(const CV::RefPtr<KrWrap>& wrap);
    // Serves the process's fonts wrap as "fonts"; false without an API root.
    virtual bool installFonts();
    // Opens the web view's developer tools.
    virtual void openDevTools();
    // Opens (or brings forward) a second view that lists this view's API map.
    virtual void openApiBrowser();

    // Forwarded to the adapter.
    virtual void executeScript(const std::string& script);
    virtual void setBounds(const KrBounds& bounds);
    virtual KrBounds bounds() const;
    virtual void setVisible(bool visible);
    virtual void focus();

    // Closes the web view (once); the destructor does it too.
    virtual void close();

    const Config& config() const { return config_; }
    const std::string& id() const { return config_.id; }
    KrViewAdapter* adapter() const { return adapter_.get(); }
    // Null when the view has no API root.
    const CV::RefPtr<KrApiRoot>& apiRoot() const { return root_; }
    const CV::RefPtr<KrTransport>& transport() const { return transport_; }
    const std::shared_ptr<KrConsoleLogger>& consoleLogger() const { return consoleLogger_; }
    // The adapter's initialization: resolved once the web view can navigate.
    const CV::RefPtr<CV::Promise<bool>>& ready() const { return ready_; }
    bool testContentInstalled() const { return testContentInstalled_; }
    // The open API browser view, or null.
    KrView* apiBrowser() const { return apiBrowser_.get(); }
    bool isClosed() const { return closed_; }
    CV::JobManager& jobs() const { return *jobs_; }
    void setOwner(KrViewAdapterListener* owner) { owner_ = owner; }

    // The adapter's events; each is passed on to the owner.
    void onControlFocus(bool focused) override;
    void onResized(int width, int height) override;
    // Also rejects the page components' readiness promises ("New url loading").
    void onNavigationStarting(const std::string& url) override;
    // The web view is gone: the view will not close it again.
    void onClosedByUser() override;
    // Drags of files: told to the "dragdrop" resource, then to the owner.
    void onDragEntered() override;
    void onDropStarted() override;
    void onFilesDropped(const std::vector<std::string>& paths) override;
    // The "dragdrop" resource; null unless the view accepts drops and has an API root.
    const CV::RefPtr<CV::DragDropResource>& dragDrop() const { return dragDrop_; }

    // Runs fn on the UI thread of jm: now when the caller is on it (or when no thread runs
    // "pool.ui", as in tools and tests without a main loop), else as a job on "pool.ui".
    static void runOnUi(CV::JobManager& jm, std::function<void()> fn);
    // The page opened by loadTestPage(n).
    static std::string testPageName(int n);

  private:
    struct Link;
    class ApiBrowserOwner;

    void createApiRoot();
    void addViewParts();
    void serveWrap(const std::string& name, const CV::RefPtr<KrWrap>& wrap);
    void releaseApiBrowser();

    Config config_;
    CV::JobManager* jobs_;
    CV::LoggingComponent* log_;
    KrViewAdapterListener* owner_;  // not owned
    CV::RefPtr<KrTransport> transport_;
    std::unique_ptr<KrViewAdapter> adapter_;
    CV::RefPtr<KrApiRoot> root_;
    std::shared_ptr<KrConsoleLogger> consoleLogger_;
    CV::RefPtr<CV::Promise<bool>> ready_;
    std::shared_ptr<Link> link_;  // how parts and jobs find this view; cleared on destruction
    bool testContentInstalled_ = false;
    bool closed_ = false;
    std::unique_ptr<KrView> apiBrowser_;
    std::unique_ptr<ApiBrowserOwner> apiBrowserOwner_;
    CV::RefPtr<CV::DragDropResource> dragDrop_;
};

}  // namespace KR_2_2
