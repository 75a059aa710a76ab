// The resource tree of the local request model. Each ServerResourceHandlerBase is a node that
// consumes one path segment of a request by name and hands it to the child of that name,
// until the segments are used up; the node reached answers with its method handler.
//
// Status values: 0 = answered (through the request's writer, now or later); otherwise an
// HTTP-like error that the caller sets on the writer: 400, 404, 500, 501 (no such resource
// or method).
//
// Ownership: nodes are shared (RefPtr) between their parent and whoever built them; a tree
// lives as long as its owner (the controller, a view). Threads: children may be added from
// any thread; routing runs on the thread that delivers the request. Each node's lock is held
// only while it looks up or changes its children, never while a handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ref_ptr.h"
#include "foundation/serializable.h"
#include "foundation/server_request.h"

namespace CV {

using HandlerStatus = std::int16_t;
inline constexpr HandlerStatus kStatusHandled = 0;
inline constexpr HandlerStatus kStatusBadRequest = 400;
inline constexpr HandlerStatus kStatusNotFound = 404;
inline constexpr HandlerStatus kStatusFailure = 500;
inline constexpr HandlerStatus kStatusNotImplemented = 501;

class ServerResourceHandlerBase {
  public:
    virtual ~ServerResourceHandlerBase();

    // Routes the request: with segments left, consumes the next one and passes the request
    // to the child of that name (501 without one); with none left, answers by method (GET,
    // PUT, POST, DELETE; HEAD and anything else 501). Resources that read the rest of the
    // path themselves override it.
    virtual HandlerStatus handle(const RefPtr<ServerRequest>& request);
    virtual HandlerStatus handleGet(const RefPtr<ServerRequest>& request);
    virtual HandlerStatus handlePut(const RefPtr<ServerRequest>& request);
    virtual HandlerStatus handlePost(const RefPtr<ServerRequest>& request);
    virtual HandlerStatus handleDelete(const RefPtr<ServerRequest>& request);
    // The path segment under which the parent routes to this resource.
    virtual std::string name() const = 0;

    // Adds a child under its name, replacing one of the same name.
    void addResource(const RefPtr<ServerResourceHandlerBase>& child);
    RefPtr<ServerResourceHandlerBase> child(const std::string& name) const;
    // For every child: its own paths prefixed with "<child name>/", then the child's name.
    void listPaths(std::vector<std::string>& out) const;

  private:
    mutable std::recursive_mutex lock_;  // guards children_
    std::map<std::string, RefPtr<ServerResourceHandlerBase>> children_;
};

// A resource made of functions instead of a subclass; a method without a function answers
// 501. Set the functions before the resource is shared.
class BasicServerHandlerPart : public ServerResourceHandlerBase {
  public:
    using Handler = std::function<HandlerStatus(const RefPtr<ServerRequest>&)>;

    explicit BasicServerHandlerPart(std::string name, Handler get = nullptr, Handler del = nullptr,
                                    Handler post = nullptr, Handler put = nullptr);

    HandlerStatus handleGet(const RefPtr<ServerRequest>& request) override;
    HandlerStatus handlePut(const RefPtr<ServerRequest>& request) override;
    HandlerStatus handlePost(const RefPtr<ServerRequest>& request) override;
    HandlerStatus handleDelete(const RefPtr<ServerRequest>& request) override;
    std::string name() const override { return name_; }

    void setGet(Handler h) { get_ = std::move(h); }
    void setDelete(Handler h) { delete_ = std::move(h); }
    void setPost(Handler h) { post_ = std::move(h); }
    void setPut(Handler h) { put_ = std::move(h); }

  private:
    std::string name_;
    Handler get_, delete_, post_, put_;  // in the order GET, DELETE, POST, PUT
};

// Answers with the record as JSON: content type "application/json" and the record's JSON
// text as the body. Returns what the record's serialize returned.
bool writeJson(MessageWriter& writer, const Serializable& record);

}  // namespace CV
