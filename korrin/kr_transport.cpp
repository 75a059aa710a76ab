/*
 * Routes text between registered endpoints by id. Each endpoint is kept in a locked id map as an
 * EndpointInfo holding only a weak reference, so the table never keeps an endpoint alive. send
 * either delivers to one id or copies the current ids and delivers to each except the sender.
 * deliver looks up the info, asks the endpoint for its pool and strand, then calls deliverNow at
 * once when the caller already runs there, or submits it as a job. shutdown raises an atomic flag
 * before emptying the table, so later sends and pending jobs return without touching endpoints.
 */
#include "korrin/kr_transport.h"

#include <stdexcept>

#include "foundation/job_manager.h"

namespace KR_2_2 {
namespace {

// Whether the calling thread already runs where the endpoint wants its messages.
bool runsIn(const std::string& pool, const std::string& strand) {
    // For the UI pool the strand is ignored, and with no UI thread at all (tools, tests) any
    // thread counts, so delivery runs inline.
    auto& jm = CV::JobManager::instance();
    if (pool == CV::kUiPoolName)
        return !jm.hasUiThread() || jm.isUiThread();
    return jm.isCurrentThread(pool, strand);
}

}  // namespace

KrTransport::~KrTransport() {
    shutdown();
}

void KrTransport::registerEndpoint(const CV::RefPtr<KrEndpoint>& endpoint) {
    if (!endpoint || shuttingDown())
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (endpoints_.count(endpoint->id()))
            throw std::runtime_error(kDuplicateEndpoint + endpoint->id());
        endpoints_[endpoint->id()] = CV::makeRef<EndpointInfo>(endpoint);
    }
    // The endpoint is linked and told only after the table lock is released, so its callback never
    // runs under that lock.
    endpoint->setTransport(this);
    endpoint->onRegistered();
}

void KrTransport::unregisterEndpoint(const std::string& id) {
    CV::RefPtr<EndpointInfo> info;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto it = endpoints_.find(id);
        if (it == endpoints_.end())
            return;
        info = it->second;
        endpoints_.erase(it);
    }
    // The entry is gone before the endpoint hears of it; an endpoint already destroyed gets no
    // callbacks.
    if (auto e = info->endpoint.lock()) {
        e->detachTransport(this);
        e->onUnregistered();
    }
}

void KrTransport::shutdown() {
    shuttingDown_.store(true, std::memory_order_release);
    std::map<std::string, CV::RefPtr<EndpointInfo>> taken;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // The swap empties the table in one step under the lock and detaching runs outside it;
        // unlike unregisterEndpoint, no onUnregistered is called.
        taken.swap(endpoints_);
    }
    for (auto& [id, info] : taken)
        if (auto e = info->endpoint.lock())
            e->detachTransport(this);
}

bool KrTransport::hasEndpoint(const std::string& id) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return endpoints_.count(id) > 0;
}

std::vector<std::string> KrTransport::endpointIds() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::string> ids;
    for (const auto& [id, info] : endpoints_)
        ids.push_back(id);
    return ids;
}

bool KrTransport::send(const std::string& from, const std::string& to, const std::string& text) {
    if (to != kBroadcastId)
        return deliver(from, to, text, false);
    std::vector<std::string> ids;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Ids are copied so that each delivery, which may run an endpoint inline, happens without
        // the table lock; an endpoint registered meanwhile is not reached, and the per-receiver
        // results are not looked at.
        for (const auto& [id, info] : endpoints_)
            if (id != from)
                ids.push_back(id);
    }
    for (const auto& id : ids)
        deliver(from, id, text, true);
    return true;
}

bool KrTransport::deliver(const std::string& from, const std::string& to, const std::string& text,
                          bool broadcast) {
    if (shuttingDown())
        return false;
    CV::RefPtr<EndpointInfo> info;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto it = endpoints_.find(to);
        if (it == endpoints_.end())
            return false;
        info = it->second;
    }
    auto endpoint = info->endpoint.lock();
    if (!endpoint)
        return false;
    std::string pool, strand;
    endpoint->jobContext(pool, strand);
    if (pool.empty())
        pool = CV::kDefaultPoolName;
    if (strand.empty())
        strand = CV::kNoStrandName;
    // Broadcast receivers see "broadcast" rather than their own id, so they can tell a broadcast
    // from a direct message.
    const std::string recipient = broadcast ? kBroadcastId : to;
    // Captured weakly so that a queued delivery does not keep the transport alive.
    CV::WeakRef<KrTransport> self = weak_from_this();
    endpoint.reset();  // the job must not keep the endpoint alive
    if (runsIn(pool, strand)) {
        deliverNow(self, info, from, recipient, text);
        return true;
    }
    return CV::JobManager::instance().submit(
        [self, info, from, recipient, text] { deliverNow(self, info, from, recipient, text); },
        pool, strand);
}

void KrTransport::deliverNow(const CV::WeakRef<KrTransport>& transport,
                             const CV::RefPtr<EndpointInfo>& info, const std::string& from,
                             const std::string& recipient, const std::string& text) {
    auto t = transport.lock();
    if (!t || t->shuttingDown())
        return;
    auto endpoint = info->endpoint.lock();
    if (!endpoint)
        return;
    // Deliveries to one endpoint through the transport run one at a time, whichever threads they
    // come from.
    std::lock_guard<std::recursive_mutex> guard(info->lock);
    if (endpoint->held()) {
        endpoint->messageQueue()->push(from, recipient, text);
        // The hold may have been released between the check and the push; deliver then.
        if (!endpoint->held())
            endpoint->messageQueue()->flush();
        return;
    }
    endpoint->onMessage(from, recipient, text);
}

CV::RefPtr<KrTransport> KrTransportHolder::get() {
    // Allocated once and never freed, so the transport outlives static destruction at exit; the
    // function-local static makes its first creation thread-safe.
    static const auto* held = new CV::RefPtr<KrTransport>(CV::makeRef<KrTransport>());
    return *held;
}

}  // namespace KR_2_2
