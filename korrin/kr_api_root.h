// KrApiRoot: the native end of one view's page bridge. As an endpoint it receives the page's
// API messages, turns each into a local-server request (KrServerRequest) and routes it
// through its tree of parts and resources; the answer goes back to the page as a reply
// message with the request's tag (or straight into a waiting writer, see KrMessageWriterPool).
// It also pushes RPC events to the page (eventDispatcher), tracks which page components are
// ready, and asks the page whether the window may close.
//
// Ownership: one per view, created through CV::makeRef (it hands out weak references to
// itself) and registered with the transport by the view. Its parts are children it owns.
// Threads: messages arrive on its job context ("pool.ui" by default) and are routed there;
// sendToRemote, broadcast, eventDispatcher and the readiness operations may be used from any
// thread. Locks: the part table lock and the component table lock, never nested, never held
// while a handler runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/interface_store.h"
#include "foundation/promise.h"
#include "foundation/remote_event_dispatcher.h"
#include "korrin/kr_api_map.h"
#include "korrin/kr_api_part.h"
#include "korrin/kr_client_state.h"
#include "korrin/kr_endpoint.h"
#include "korrin/kr_notifier.h"
#include "korrin/kr_router.h"

namespace KR_2_2 {

class KrFastLane;

// The part "fpsDisplay": whether the page shows its frame-rate display.
class KrFpsDisplay : public KrApiPart {
  public:
    static constexpr const char* kName = "fpsDisplay";
    explicit KrFpsDisplay(KrApiRoot* root) : KrApiPart(kName, root) {}
    void setVisible(bool visible) { visible_.store(visible); }
    bool visible() const { return visible_.load(); }
    CV::HandlerStatus handleGet(const CV::RefPtr<CV::ServerRequest>& request) override;

  private:
    std::atomic<bool> visible_{false};
};

class KrApiRoot : public KrEndpoint, public KrApiPart, public CV::RemoteEventDispatcher {
  public:
    static constexpr const char* kRootName = "kr_api";
    static constexpr const char* kRootPath = "/kr_api";
    static constexpr const char* kRpcPath = "/kr_api/rpc";
    static constexpr const char* kCanClosePath = "/kr_api/can_close";
    static constexpr const char* kApiComponent = "kr_api";
    static constexpr const char* kClientComponent = "cvclient";
    static constexpr const char* kNewUrlLoading = "New url loading";
    static constexpr const char* kDescription = "Tolva Korrin API Root";
    static constexpr int kVersionMajor = 2;
    static constexpr int kVersionMinor = 2;
    static constexpr int kVersionPatch = 0;

    // endpointId: this root's id; remoteId: the id of the page's bridge endpoint.
    KrApiRoot(std::string endpointId, std::string remoteId);
    ~KrApiRoot() override;

    // The endpoint entry point: one API message from the page.
    void onMessage(const std::string& from, const std::string& to,
                   const std::string& text) override;

    virtual bool sendToRemote(const KrApiMessage& message);
    virtual bool broadcast(const KrApiMessage& message);
    // "/kr_api" for the root, the standard parts' paths, "/kr_api/<name>" for registered
    // parts; false for anything else.
    virtual bool pathForPart(const KrApiPart* part, std::string& out) const;
    // The tag of a request that came from a page message.
    virtual bool tagOfRequest(const CV::RefPtr<CV::ServerRequest>& request, std::string& out) const;
    virtual void setValueList(std::vector<std::string> list);
    virtual std::vector<std::string> valueList() const;
    virtual KrRouter* router() const { return router_; }
    // Asks the page (can_close) whether the window may close; resolved on "pool.ui".
    virtual CV::RefPtr<CV::Promise<bool>> canClose(const CV::json::Value& context);
    virtual CV::RefPtr<CV::Promise<std::string>> whenApiReady();
    virtual CV::RefPtr<CV::Promise<std::string>> whenClientReady();
    virtual CV::RefPtr<CV::Promise<std::string>> whenComponentReady(const std::string& name);
    // The page starts loading a new URL: every component promise is rejected with
    // "New url loading" and forgotten.
    virtual void onNavigationStarting();
    virtual KrApiMap handlerMap() const;

    // Pushes the event to the page as a POST on /kr_api/rpc.
    Dispatch eventDispatcher() override;
    void sendEvent(const std::string& eventName, const CV::Serializable* payload);

    // Adds (or replaces) a child resource; parts registered this way get a path.
    void registerPart(const CV::RefPtr<KrApiPart>& part);
    void markComponentReady(const std::string& name);

    void setInitialState(const CV::json::Value& state);
    // Where the "featureFlags" part looks for the CV::IFeatureFlags service
    // (resources/feature_flags.h) on each GET; the process's InterfaceStore unless set. Without
    // the service the part answers 500.
    void setInterfaceStore(CV::IInterfaceStore* store);

    const std::string& remoteId() const { return remoteId_; }
    KrNotifier* notifier() const { return notifier_; }
    KrClientState* clientState() const { return clientState_; }
    KrFpsDisplay* fpsDisplay() const { return fpsDisplay_; }
    // The fast-lane service of the transport this root is registered with, or null.
    KrFastLane* fastLane() const;

    // The root description (GET /kr_api/).
    CV::HandlerStatus handleGet(const CV::RefPtr<CV::ServerRequest>& request) override;
    std::string name() const override { return kRootName; }

  private:
    void addStandardParts();

    std::string remoteId_;
    KrNotifier* notifier_ = nullptr;        // owned as a child resource
    KrRouter* router_ = nullptr;            // owned as a child resource
    KrClientState* clientState_ = nullptr;  // owned as a child resource
    KrFpsDisplay* fpsDisplay_ = nullptr;    // owned as a child resource

    mutable std::mutex partLock_;  // guards parts_, valueList_, initialState_, interfaces_
    std::map<std::string, const KrApiPart*> parts_;
    std::vector<std::string> valueList_;
    CV::json::Document initialState_;
    CV::IInterfaceStore* interfaces_ = nullptr;  // null: CV::InterfaceStore::instance()

    std::mutex componentLock_;  // guards components_
    std::map<std::string, CV::RefPtr<CV::Promise<std::string>>> components_;
};

}  // namespace KR_2_2
