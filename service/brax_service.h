// BraxService: the background service behind "<pipe dir>/xbx_link". It owns the socket
// server (LocalSocketIPCServer with a session lookup, so encrypted kind-10 requests work),
// the resource tree that answers every endpoint, the session store, the product catalogue,
// the products database, the install tasks, the event stream and the account store.
//
// Plugging in the loopback identity provider (service/identity_provider.*): construct it in
// service/main.cpp after the BraxService, start it, then hand the service
//   - its addresses through setWebConfig(...) (the handshake's "webConfig" and "http-port"),
//   - and, if it knows who holds an access token, a lookup through
//     accounts().setProfileLookup(...) (fills the account record at o2login).
// Both may be called before or after start(), from any thread.
//
// Threads: start/stop from the main thread. Requests are answered on the socket server's
// thread (every handler is short; deploys run on task threads of the TaskManager, events go
// out on the EventStreamHub's sender threads). The web config is guarded by its own lock.
#pragma once

#include <picojson.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/local_socket_ipc_server.h"
#include "foundation/logger.h"
#include "foundation/server_base.h"
#include "resources/server_resource_handler.h"
#include "service/account_store.h"
#include "service/event_stream_hub.h"
#include "service/product_catalogue.h"
#include "service/product_database.h"
#include "service/service_paths.h"
#include "service/session_store.h"
#include "service/task_manager.h"

namespace tolva::service {

using CV::makeRef;
using CV::RefPtr;

// The "webConfig" of the handshake: where the manager signs in.
struct WebConfig {
    std::string serviceVariation = "production";
    std::string authToken;
    std::string endpointUrl;
    std::string urlIdP;
    std::string urlStore;
    std::string urlProfile;
    std::string o2ClientId;
    std::string o2ClientSec;
    std::int32_t httpPort = 0;  // the identity provider's port, given as "http-port"
};

class BraxService : public CV::ServerListener {
  public:
    static constexpr const char* kPipeName = "xbx_link";
    static constexpr const char* kApiVersion = "1.6";
    static constexpr const char* kDbVersion = "1";
    // Connections served at once. A client beyond them is closed at once, and a connection
    // that stays silent is closed after the idle time-out, so silent peers cannot lock out
    // the managers, the command line and the helpers for long.
    static constexpr std::size_t kMaxConnections = 64;
    // The member of a helper report naming the process id of the manager that started the
    // helper (decimal text); the report goes to that manager's listeners only.
    static constexpr const char* kHelperManagerPidKey = "tool_managerPid";

    struct Options {
        ServicePaths paths = ServicePaths::resolve();
        // Bytes per second for payload downloads; 0 = as fast as they come.
        std::uint64_t downloadRate = 0;
        // A connection that moves no byte for this long (outside the handler's time) is closed.
        std::chrono::milliseconds idleTimeout = CV::LocalSocketService::kDefaultIdleTimeout;
    };

    explicit BraxService(Options options);
    ~BraxService() override;
    BraxService(const BraxService&) = delete;
    BraxService& operator=(const BraxService&) = delete;

    // Cleans up interrupted installs and starts serving. Throws std::runtime_error when the
    // socket cannot be served (another service runs, or the folder is not usable).
    void start();
    // Cancels running tasks, delivers queued events (briefly) and stops serving.
    void stop();

    void setWebConfig(WebConfig config);
    AccountStore& accounts() { return accounts_; }
    EventStreamHub& events() { return hub_; }
    const ServicePaths& paths() const { return options_.paths; }
    const ProductCatalogue& catalogue() const { return catalogue_; }

    void onRequest(const RefPtr<CV::ServerRequest>& request) override;

  private:
    using Handler = std::function<void(const RefPtr<CV::ServerRequest>&, const picojson::object&)>;
    // Registers a handler for a resource path (every method unless methods are given).
    void route(const std::string& path, Handler handler);
    void buildRoutes();

    // Endpoint handlers; each answers through the request's writer.
    void handshake(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void session(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void addListener(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void validateListener(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void listProducts(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    // The interface's catalogue data: {"products": [...], "media_folder": catalogue folder}.
    void guiData(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void deploy(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void cancel(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void releaseManifest(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void availableToInstall(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void installationViability(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void checkForUpdate(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void forgetProduct(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void helperReport(const RefPtr<CV::ServerRequest>& r, const picojson::object& c,
                      bool completion);
    void accountLogin(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void accountGet(const RefPtr<CV::ServerRequest>& r, const picojson::object& c, bool refresh);
    void accountLogout(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void selfUpdate(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void analytics(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);
    void serviceLog(const RefPtr<CV::ServerRequest>& r, const picojson::object& c);

    picojson::array productRecords() const;
    picojson::array guiRecords() const;

    Options options_;
    CV::LoggingComponent* log_;
    ProductCatalogue catalogue_;
    std::unique_ptr<ProductDatabase> database_;
    RefPtr<SessionStore> sessions_;
    EventStreamHub hub_;
    std::unique_ptr<TaskManager> tasks_;
    AccountStore accounts_;
    RefPtr<CV::ServerResourceHandlerBase> root_;
    std::set<std::string> knownPaths_;
    std::unique_ptr<CV::LocalSocketIPCServer> server_;
    std::mutex analyticsLock_;       // guards appends to the analytics file
    mutable std::mutex configLock_;  // guards webConfig_
    std::optional<WebConfig> webConfig_;
    bool started_ = false;
};

// Sends one reply: the status and the text as the body.
void reply(const RefPtr<CV::ServerRequest>& request, int status, const std::string& body);
void replyJson(const RefPtr<CV::ServerRequest>& request, const picojson::object& body,
               int status = 200);

}  // namespace tolva::service
