/*
 * Endpoints send through a transport pointer they do not own, and while held they keep incoming
 * messages in a queue created on first use; releasing the hold drains that queue. The queue swaps
 * its list out under its lock, then calls the owner's onMessage for each entry outside it.
 */
#include "korrin/kr_endpoint.h"

#include "korrin/kr_transport.h"

namespace KR_2_2 {

void KrEndpointMessageQueue::push(const std::string& from, const std::string& to,
                                  const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    messages_.emplace_back(from, to, text);
}

void KrEndpointMessageQueue::flush() {
    std::list<std::tuple<std::string, std::string, std::string>> taken;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // The swap empties messages_ in one step, so messages pushed while this batch is being
        // delivered wait for the next flush.
        taken.swap(messages_);
    }
    for (const auto& [from, to, text] : taken)
        owner_->onMessage(from, to, text);
}

void KrEndpointMessageQueue::discard() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    messages_.clear();
}

std::size_t KrEndpointMessageQueue::size() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return messages_.size();
}

KrEndpoint::KrEndpoint(std::string id) : id_(std::move(id)) {}

KrEndpoint::~KrEndpoint() = default;

bool KrEndpoint::send(const std::string& to, const std::string& text) {
    auto* t = transport();
    return t && t->send(id_, to, text);
}

void KrEndpoint::jobContext(std::string& pool, std::string& strand) const {
    std::lock_guard<std::mutex> guard(contextLock_);
    pool = poolName_;
    strand = strandName_;
}

void KrEndpoint::setJobContext(const std::string& pool, const std::string& strand) {
    std::lock_guard<std::mutex> guard(contextLock_);
    poolName_ = pool;
    strandName_ = strand;
}

void KrEndpoint::setHeld(bool held) {
    // Only the held-to-released change drains the queue; releasing an endpoint that was not held,
    // or holding it again, delivers nothing.
    const bool was = held_.exchange(held, std::memory_order_acq_rel);
    if (was && !held)
        messageQueue()->flush();
}

CV::RefPtr<KrEndpointMessageQueue> KrEndpoint::messageQueue() {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (!messageQueue_)
        messageQueue_ = CV::makeRef<KrEndpointMessageQueue>(this);
    return messageQueue_;
}

void KrEndpoint::detachTransport(KrTransport* transport) {
    // Clears the link only when the stored pointer still equals the caller's transport; if another
    // transport was linked since, nothing changes.
    transport_.compare_exchange_strong(transport, nullptr);
}

}  // namespace KR_2_2
