/*
 * Runs a view's API tree. The root is both a transport endpoint and its own top part; it adds the
 * standard parts and any registered ones, and turns incoming page messages into server requests.
 * onMessage parses the text, takes the body from data or the fast lane, strips the root path,
 * picks a pooled writer or a fresh response writer, and dispatches through handle. partLock_
 * guards the parts map, initial state, value list and interface store. componentLock_ guards the
 * readiness promises that the ready part and whenComponentReady create or resolve and that
 * navigation rejects.
 */
#include "korrin/kr_api_root.h"

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "foundation/url.h"
#include "korrin/kr_response_writer.h"
#include "korrin/kr_server_request.h"
#include "korrin/kr_transport.h"
#include "resources/feature_flags.h"
#include "resources/server_resource_handler.h"

namespace KR_2_2 {
namespace {

CV::LoggingComponent* rootLog() {
    static CV::LoggingComponent* log = CV::Logger::instance().getComponent("KrApiRoot");
    return log;
}

// A JSON value to hand to writeJson.
class JsonValueRecord : public CV::Serializable {
  public:
    explicit JsonValueRecord(const CV::json::Value& v) : value_(v) {}
    bool serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const override {
        obj.CopyFrom(value_, alloc);
        return true;
    }

  private:
    // Only a reference is held, so the record must not outlive the value. Each use here is a
    // temporary inside the writeJson call.
    const CV::json::Value& value_;
};

// Names are matched exactly and case-sensitively, so "get" is handled as POST.
std::uint32_t methodOf(const std::string& text) {
    if (text == "GET")
        return CV::kMethodGet;
    if (text == "PUT")
        return CV::kMethodPut;
    if (text == "DELETE")
        return CV::kMethodDelete;
    return CV::kMethodPost;  // anything else, PATCH included, counts as POST
}

}  // namespace

// Answers {"visible": true} or {"visible": false} with the display's current flag.
CV::HandlerStatus KrFpsDisplay::handleGet(const CV::RefPtr<CV::ServerRequest>& request) {
    CV::json::Document doc(rapidjson::kObjectType);
    CV::json::set(doc, "visible", visible(), doc.GetAllocator());
    CV::writeJson(*request->writer(), JsonValueRecord(doc));
    return 0;
}

// The root passes itself as its own part's root, so pathForPart recognises it and answers
// kRootPath.
KrApiRoot::KrApiRoot(std::string endpointId, std::string remoteId)
    : KrEndpoint(std::move(endpointId)),
      KrApiPart(kRootName, this),
      remoteId_(std::move(remoteId)) {
    // Starts as an empty object, so init_state answers {} rather than null before setInitialState
    // is called.
    initialState_.SetObject();
    addStandardParts();
}

KrApiRoot::~KrApiRoot() {
    // The promises are moved out under the lock and released only when the function returns, so
    // their rejection never runs while componentLock_ is held.
    std::map<std::string, CV::RefPtr<CV::Promise<std::string>>> left;
    {
        std::lock_guard<std::mutex> guard(componentLock_);
        left.swap(components_);
    }
    // Pending promises reject themselves ("Promise Went Out of Scope") when the last holder
    // lets go; nothing else to do here.
}

void KrApiRoot::addStandardParts() {
    auto notifier = CV::makeRef<KrNotifier>(this);
    auto router = CV::makeRef<KrRouter>(this);
    auto clientState = CV::makeRef<KrClientState>(this);
    auto fps = CV::makeRef<KrFpsDisplay>(this);
    // The raw pointers are kept after the RefPtrs go to addResource. They serve the identity
    // checks in pathForPart and the router call in canClose.
    notifier_ = notifier.get();
    router_ = router.get();
    clientState_ = clientState.get();
    fpsDisplay_ = fps.get();
    addResource(notifier);
    addResource(router);
    addResource(clientState);
    addResource(fps);

    auto flags = CV::makeRef<CV::BasicServerHandlerPart>("featureFlags");
    // The store pointer is read under partLock_ but used after the lock is released. Without a
    // store set, the process-wide InterfaceStore is used, and a missing feature-flags service
    // answers 500.
    flags->setGet([this](const CV::RefPtr<CV::ServerRequest>& request) -> std::int16_t {
        CV::IInterfaceStore* store = nullptr;
        {
            std::lock_guard<std::mutex> guard(partLock_);
            store = interfaces_;
        }
        if (!store)
            store = &CV::InterfaceStore::instance();
        auto* service =
            static_cast<CV::IFeatureFlags*>(store->get(CV::interfaceKey<CV::IFeatureFlags>()));
        if (!service)
            return 500;
        CV::json::Document doc(rapidjson::kObjectType);
        service->flags(doc, doc.GetAllocator());
        CV::writeJson(*request->writer(), JsonValueRecord(doc));
        return 0;
    });
    addResource(flags);

    auto initState = CV::makeRef<CV::BasicServerHandlerPart>("init_state");
    initState->setGet([this](const CV::RefPtr<CV::ServerRequest>& request) -> std::int16_t {
        // The state is copied under the lock and written after it is released, so a concurrent
        // setInitialState cannot change it mid-write.
        CV::json::Document copy;
        {
            std::lock_guard<std::mutex> guard(partLock_);
            copy.CopyFrom(initialState_, copy.GetAllocator());
        }
        CV::writeJson(*request->writer(), JsonValueRecord(copy));
        return 0;
    });
    addResource(initState);

    auto ready = CV::makeRef<CV::BasicServerHandlerPart>("ready");
    ready->setPost([this](const CV::RefPtr<CV::ServerRequest>& request) -> std::int16_t {
        CV::json::Document doc;
        // A body that is not JSON, or has no string "component", answers 400. {"component":"x"}
        // marks x ready.
        if (!request->readJson(doc))
            return 400;
        const auto* component = CV::json::find(doc, "component");
        if (!component || !component->IsString())
            return 400;
        markComponentReady(component->GetString());
        return 0;
    });
    addResource(ready);

    auto map = CV::makeRef<CV::BasicServerHandlerPart>("handler_map");
    map->setGet([this](const CV::RefPtr<CV::ServerRequest>& request) -> std::int16_t {
        CV::writeJson(*request->writer(), handlerMap());
        return 0;
    });
    addResource(map);
}

void KrApiRoot::registerPart(const CV::RefPtr<KrApiPart>& part) {
    if (!part)
        return;
    {
        std::lock_guard<std::mutex> guard(partLock_);
        // Parts are keyed by name and only the raw pointer is stored. A second part with the same
        // name replaces the earlier entry, and pathForPart then no longer finds the first.
        parts_[part->name()] = part.get();
    }
    addResource(part);
}

bool KrApiRoot::pathForPart(const KrApiPart* part, std::string& out) const {
    if (!part)
        return false;
    // The root and the standard parts are matched by identity without taking the lock; only
    // registered parts need a search of parts_.
    if (part == static_cast<const KrApiPart*>(this)) {
        out = kRootPath;
        return true;
    }
    if (part == notifier_ || part == router_ || part == clientState_) {
        out = std::string(kRootPath) + "/" + part->name();
        return true;
    }
    if (part == fpsDisplay_) {
        out = "kr_api/fpsDisplay";  // written without the leading "/"; the page ignores it
        return true;
    }
    std::lock_guard<std::mutex> guard(partLock_);
    // This is a linear search by pointer. An unknown part gets false and leaves out unchanged.
    for (const auto& [name, p] : parts_) {
        if (p == part) {
            out = std::string(kRootPath) + "/" + name;
            return true;
        }
    }
    return false;
}

bool KrApiRoot::tagOfRequest(const CV::RefPtr<CV::ServerRequest>& request, std::string& out) const {
    // Only requests built as KrServerRequest carry a tag. Other requests give false and leave out
    // unchanged.
    auto* kr = dynamic_cast<KrServerRequest*>(request.get());
    if (!kr)
        return false;
    out = kr->tag();
    return true;
}

void KrApiRoot::setValueList(std::vector<std::string> list) {
    std::lock_guard<std::mutex> guard(partLock_);
    valueList_ = std::move(list);
}

std::vector<std::string> KrApiRoot::valueList() const {
    std::lock_guard<std::mutex> guard(partLock_);
    return valueList_;
}

void KrApiRoot::setInitialState(const CV::json::Value& state) {
    std::lock_guard<std::mutex> guard(partLock_);
    initialState_.CopyFrom(state, initialState_.GetAllocator());
}

void KrApiRoot::setInterfaceStore(CV::IInterfaceStore* store) {
    std::lock_guard<std::mutex> guard(partLock_);
    interfaces_ = store;
}

KrFastLane* KrApiRoot::fastLane() const {
    // Null while no transport is attached; onMessage then leaves a fast-lane body empty.
    auto* t = transport();
    return t ? &t->fastLane() : nullptr;
}

bool KrApiRoot::sendToRemote(const KrApiMessage& message) {
    return send(remoteId_, message.toText());
}

bool KrApiRoot::broadcast(const KrApiMessage& message) {
    return send(KrTransport::kBroadcastId, message.toText());
}

void KrApiRoot::onMessage(const std::string& from, const std::string&, const std::string& text) {
    KrApiMessage message;
    if (!message.readText(text))
        return;
    // deserialize resets an absent consumer to empty, so only messages that name kr_api explicitly
    // are handled.
    if (message.consumer() != KrApiMessage::kConsumer)
        return;
    const std::uint32_t method = methodOf(message.method());

    std::string body;
    // The result of the fast-lane read is not checked. If the entry cannot be read, body stays
    // empty and the request is still dispatched.
    if (message.hasFastLane()) {
        if (auto* lane = fastLane())
            message.readFastLane(*lane, body, true);
    } else {
        body = message.dataText();
    }

    std::string path = message.path();
    const std::string prefix = kRootPath;
    // The prefix is stripped only when something follows it, so a path equal to kRootPath reaches
    // the handlers whole. If kRootPath is "/kr_api", "/kr_api/router" becomes "/router".
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
        path.erase(0, prefix.size());

    CV::RefPtr<CV::MessageWriter> writer;
    // A writer that the pool yields for the message's mwId is reused. Otherwise a new writer
    // replies to the sender at responsePath with the message's tag.
    if (auto* t = transport())
        writer = t->writerPool().take(message.mwId());
    if (!writer) {
        // The response handler is given a strong reference to the root, taken from
        // shared_from_this.
        auto self = std::static_pointer_cast<KrApiRoot>(shared_from_this());
        auto handler =
            CV::makeRef<KrResponseHandler>(self, from, message.responsePath(), message.tag());
        writer = CV::makeRef<KrResponseWriter>(handler, fastLane());
    }

    CV::RefPtr<KrServerRequest> request;
    try {
        request = CV::makeRef<KrServerRequest>("file://localhost" + path, method, std::move(body),
                                               writer, message.tag());
    } catch (const CV::UrlException&) {
        rootLog()->warning("dropped a message whose path is no URL: " + message.path());
        return;
    }
    // A nonzero status, such as the 400 or 500 returned by the handlers above, is set on the
    // writer; 0 leaves the reply to whatever the handler wrote.
    const int status = handle(request);
    if (status != 0)
        writer->setStatus(status);
    // The reply goes out when the last holder of the writer lets go: now, unless a handler
    // kept the request or the writer for a job.
}

CV::HandlerStatus KrApiRoot::handleGet(const CV::RefPtr<CV::ServerRequest>& request) {
    // Describes the API itself in answer to a GET of the root path; kr_debug is always false.
    CV::json::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    CV::json::set(doc, "id", kApiComponent, a);
    CV::json::set(doc, "runtime_version",
                  std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
                      std::to_string(kVersionPatch),
                  a);
    CV::json::set(doc, "kr_debug", false, a);
    CV::json::set(doc, "description", kDescription, a);
    CV::writeJson(*request->writer(), JsonValueRecord(doc));
    return 0;
}

KrApiMap KrApiRoot::handlerMap() const {
    KrApiMap map;
    map.name = kRootName;
    // listPaths is not const, so the const_cast lets this const method fill the paths served under
    // the root.
    const_cast<KrApiRoot*>(this)->listPaths(map.paths);
    return map;
}

KrApiRoot::Dispatch KrApiRoot::eventDispatcher() {
    // The dispatcher captures only a weak reference, so it never keeps the root alive, and events
    // dispatched after the root is gone are dropped.
    CV::WeakRef<KrEndpoint> weak = weak_from_this();
    return [weak](const std::string& eventName, const CV::Serializable& payload) {
        if (auto self = weak.lock())
            static_cast<KrApiRoot*>(self.get())->sendEvent(eventName, &payload);
    };
}

// Events go only to remoteId_, as a POST to kRpcPath with data {"eventName": ..., "payload":
// {...}}. payload is left out when it is null or when its serialize fails.
void KrApiRoot::sendEvent(const std::string& eventName, const CV::Serializable* payload) {
    KrApiMessage m;
    m.setPath(kRpcPath);
    m.setMethod("POST");
    CV::json::Document data(rapidjson::kObjectType);
    auto& a = data.GetAllocator();
    CV::json::set(data, "eventName", eventName, a);
    if (payload) {
        CV::json::Value obj(rapidjson::kObjectType);
        if (payload->serialize(obj, a))
            CV::json::set(data, "payload", std::move(obj), a);
    }
    m.setData(data);
    sendToRemote(m);
}

// A name marked before anyone waits gets an already-resolved promise, so a later
// whenComponentReady returns it resolved. Otherwise the waiting promise is resolved outside the
// lock.
void KrApiRoot::markComponentReady(const std::string& name) {
    CV::RefPtr<CV::Promise<std::string>> promise;
    {
        std::lock_guard<std::mutex> guard(componentLock_);
        auto it = components_.find(name);
        if (it == components_.end()) {
            components_[name] = CV::makeResolvedPromise<std::string>(name);
            return;
        }
        promise = it->second;
    }
    promise->resolve(name);  // no effect when already resolved
}

CV::RefPtr<CV::Promise<std::string>> KrApiRoot::whenComponentReady(const std::string& name) {
    std::lock_guard<std::mutex> guard(componentLock_);
    // operator[] inserts an empty slot for an unknown name, which is then filled with a pending
    // promise. Every caller for that name shares it until navigation empties the map.
    auto& slot = components_[name];
    if (!slot)
        slot = CV::makePromise<std::string>();
    return slot;
}

CV::RefPtr<CV::Promise<std::string>> KrApiRoot::whenApiReady() {
    return whenComponentReady(kApiComponent);
}

CV::RefPtr<CV::Promise<std::string>> KrApiRoot::whenClientReady() {
    return whenComponentReady(kClientComponent);
}

void KrApiRoot::onNavigationStarting() {
    // Every entry is removed, so waiters after navigation get fresh promises. Each taken promise
    // is then rejected with kNewUrlLoading outside the lock.
    std::map<std::string, CV::RefPtr<CV::Promise<std::string>>> taken;
    {
        std::lock_guard<std::mutex> guard(componentLock_);
        taken.swap(components_);
    }
    for (auto& [name, promise] : taken)
        promise->reject(kNewUrlLoading);
}

// Resolves with the page's boolean: a reply body of {"canClose":false} gives false. A body that is
// not JSON, or lacks a boolean canClose, rejects the promise.
CV::RefPtr<CV::Promise<bool>> KrApiRoot::canClose(const CV::json::Value& context) {
    auto result = CV::makePromise<bool>();
    auto message = CV::makeRef<KrApiMessage>();
    message->setPath(kCanClosePath);
    message->setMethod("POST");
    message->setData(context);
    router_->makeRequest(message, [result](const std::string& body) {
        // The router calls back on "pool.ui".
        auto doc = CV::json::tryParse(body);
        const auto* flag = doc ? CV::json::find(*doc, "canClose") : nullptr;
        if (flag && flag->IsBool())
            result->resolve(flag->GetBool());
        else
            result->reject("can_close reply without canClose");
    });
    return result;
}

}  // namespace KR_2_2
