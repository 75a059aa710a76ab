// KrEndpoint: anything with an id that can receive bridge message text through the transport
// (a view's API root, the bridge that stands for a page). KrEndpointMessageQueue keeps the
// messages that arrive while the endpoint is held, in arrival order.
//
// Ownership: endpoints are held through RefPtr by their view; the transport keeps only weak
// references. onMessage runs on the endpoint's own pool and strand (its job context), one
// message at a time per endpoint. The job context is set before registration; the transport
// link and the held flag may be touched from any thread.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <tuple>

#include "foundation/ref_ptr.h"

namespace KR_2_2 {

class KrTransport;
class KrEndpoint;

class KrEndpointMessageQueue {
  public:
    explicit KrEndpointMessageQueue(KrEndpoint* owner) : owner_(owner) {}

    void push(const std::string& from, const std::string& to, const std::string& text);
    // Takes the whole list under the lock, then hands each message to the endpoint's
    // onMessage outside it, in arrival order.
    void flush();
    void discard();
    std::size_t size() const;

  private:
    KrEndpoint* owner_;                  // the endpoint that owns this queue
    mutable std::recursive_mutex lock_;  // guards messages_
    std::list<std::tuple<std::string, std::string, std::string>> messages_;
};

class KrEndpoint : public std::enable_shared_from_this<KrEndpoint> {
  public:
    static constexpr const char* kDefaultPool = "pool.ui";

    explicit KrEndpoint(std::string id);
    virtual ~KrEndpoint();
    KrEndpoint(const KrEndpoint&) = delete;
    KrEndpoint& operator=(const KrEndpoint&) = delete;

    virtual void onRegistered() {}
    virtual bool hasId(const std::string& id) const { return id == id_; }
    // Sends text from this endpoint to `to` ("broadcast" for all others). False when the
    // endpoint is not registered or the transport refuses.
    virtual bool send(const std::string& to, const std::string& text);
    // A message for this endpoint: `to` is its own id, or "broadcast".
    virtual void onMessage(const std::string& from, const std::string& to,
                           const std::string& text) = 0;
    virtual void onUnregistered() {}
    virtual void jobContext(std::string& pool, std::string& strand) const;
    virtual void setJobContext(const std::string& pool, const std::string& strand);
    // While held, the transport queues this endpoint's messages instead of delivering them;
    // releasing the hold delivers the queue, in arrival order, on the releasing thread.
    virtual void setHeld(bool held);
    virtual bool held() const { return held_.load(std::memory_order_acquire); }
    virtual CV::RefPtr<KrEndpointMessageQueue> messageQueue();
    virtual void setTransport(KrTransport* transport) { transport_.store(transport); }
    // Clears the link only when it is that transport.
    virtual void detachTransport(KrTransport* transport);

    const std::string& id() const { return id_; }
    KrTransport* transport() const { return transport_.load(); }

  private:
    std::atomic<KrTransport*> transport_{nullptr};  // not owned
    std::string id_;
    mutable std::mutex contextLock_;  // guards poolName_ and strandName_
    std::string poolName_ = kDefaultPool;
    std::string strandName_;
    std::atomic<bool> held_{false};
    std::mutex queueLock_;  // guards the creation of messageQueue_
    CV::RefPtr<KrEndpointMessageQueue> messageQueue_;
};

}  // namespace KR_2_2
