/*
 * Routes local requests through a tree of named nodes. handle dispatches on the method once the
 * request's route index has passed the last segment; otherwise it advances the index and forwards
 * the request to the child named by the consumed segment. Children live in a name-ordered map
 * under a recursive lock, which addResource, child and listPaths each hold only briefly.
 * BasicServerHandlerPart fills the four method hooks with stored functions, and writeJson
 * serializes a record into a JSON reply.
 */
#include "resources/server_resource_handler.h"

namespace CV {

ServerResourceHandlerBase::~ServerResourceHandlerBase() = default;

HandlerStatus ServerResourceHandlerBase::handle(const RefPtr<ServerRequest>& request) {
    // The route index counts consumed segments; for example, with segments [status] at index 1 the
    // path is used up and the method decides.
    if (request->routeIndex() >= request->segments().size()) {
        switch (request->method()) {
            case kMethodGet:
                return handleGet(request);
            case kMethodPut:
                return handlePut(request);
            case kMethodPost:
                return handlePost(request);
            case kMethodDelete:
                return handleDelete(request);
            default:  // HEAD and unknown methods
                return kStatusNotImplemented;
        }
    }
    RefPtr<ServerResourceHandlerBase> next;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const std::uint64_t index = request->routeIndex();
        // The index advances before the lookup, so the child sees its own segment consumed, and an
        // unknown segment still counts as used.
        request->setRouteIndex(index + 1);
        auto it = children_.find(request->segments()[static_cast<std::size_t>(index)]);
        if (it != children_.end())
            next = it->second;
    }
    // The child is called after the guard is gone, so a slow handler does not hold this node's
    // lock.
    return next ? next->handle(request) : kStatusNotImplemented;
}

HandlerStatus ServerResourceHandlerBase::handleGet(const RefPtr<ServerRequest>&) {
    return kStatusNotImplemented;
}
HandlerStatus ServerResourceHandlerBase::handlePut(const RefPtr<ServerRequest>&) {
    return kStatusNotImplemented;
}
HandlerStatus ServerResourceHandlerBase::handlePost(const RefPtr<ServerRequest>&) {
    return kStatusNotImplemented;
}
HandlerStatus ServerResourceHandlerBase::handleDelete(const RefPtr<ServerRequest>&) {
    return kStatusNotImplemented;
}

void ServerResourceHandlerBase::addResource(const RefPtr<ServerResourceHandlerBase>& child) {
    if (!child)
        return;
    std::string key = child->name();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    children_[key] = child;
}

RefPtr<ServerResourceHandlerBase> ServerResourceHandlerBase::child(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second;
}

void ServerResourceHandlerBase::listPaths(std::vector<std::string>& out) const {
    // Works on a copy of the map so the recursion into children runs without this node's lock; for
    // example, child a holding child b yields a/b, then a.
    std::map<std::string, RefPtr<ServerResourceHandlerBase>> children;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        children = children_;
    }
    for (const auto& [name, node] : children) {
        std::vector<std::string> below;
        node->listPaths(below);
        for (const auto& p : below)
            out.push_back(name + "/" + p);
        out.push_back(name);
    }
}

BasicServerHandlerPart::BasicServerHandlerPart(std::string name, Handler get, Handler del,
                                               Handler post, Handler put)
    : name_(std::move(name)),
      get_(std::move(get)),
      delete_(std::move(del)),
      post_(std::move(post)),
      put_(std::move(put)) {}

HandlerStatus BasicServerHandlerPart::handleGet(const RefPtr<ServerRequest>& request) {
    return get_ ? get_(request) : kStatusNotImplemented;
}
HandlerStatus BasicServerHandlerPart::handlePut(const RefPtr<ServerRequest>& request) {
    return put_ ? put_(request) : kStatusNotImplemented;
}
HandlerStatus BasicServerHandlerPart::handlePost(const RefPtr<ServerRequest>& request) {
    return post_ ? post_(request) : kStatusNotImplemented;
}
HandlerStatus BasicServerHandlerPart::handleDelete(const RefPtr<ServerRequest>& request) {
    return delete_ ? delete_(request) : kStatusNotImplemented;
}

bool writeJson(MessageWriter& writer, const Serializable& record) {
    json::Document doc;
    doc.SetObject();
    // The body is written even when serialize reports failure; the result only informs the caller.
    bool ok = record.serialize(doc, doc.GetAllocator());
    writer.setContentType("application/json");
    writer.write(json::write(doc));
    return ok;
}

}  // namespace CV
