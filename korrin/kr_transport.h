// KrTransport: the process's message switch between bridge endpoints. It keeps the table of
// endpoints (weakly), delivers text from one id to another or to all ("broadcast"), and runs
// each delivery on the receiver's own pool and strand: at once when the caller already runs
// there, else as a job. It also owns the fast-lane service and the message writer pool of the
// process.
//
// Ownership: held through RefPtr (KrTransportHolder keeps the process's one); delivery jobs
// hold it weakly and stop when it is gone or shutting down. Every operation may be called
// from any thread. Locks: the table lock is taken only to look up or copy ids, never while an
// endpoint runs; each endpoint's info lock is held while its onMessage runs.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ref_ptr.h"
#include "korrin/kr_endpoint.h"
#include "korrin/kr_fast_lane.h"
#include "korrin/kr_message_writer_pool.h"

namespace KR_2_2 {

class KrTransport : public std::enable_shared_from_this<KrTransport> {
  public:
    static constexpr const char* kBroadcastId = "broadcast";
    static constexpr const char* kDuplicateEndpoint = "Attempt to register duplicate endpoint ";

    class EndpointInfo {
      public:
        explicit EndpointInfo(CV::WeakRef<KrEndpoint> e) : endpoint(std::move(e)) {}
        CV::WeakRef<KrEndpoint> endpoint;
        std::recursive_mutex lock;  // held while a message is handed to the endpoint
    };

    KrTransport() = default;
    ~KrTransport();

    // Adds the endpoint under its id and links it to this transport. Throws
    // std::runtime_error "Attempt to register duplicate endpoint <id>" for a taken id.
    // Ignored while shutting down.
    void registerEndpoint(const CV::RefPtr<KrEndpoint>& endpoint);
    void unregisterEndpoint(const std::string& id);
    // Stops all delivery and detaches every endpoint.
    void shutdown();
    bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

    // Sends text from `from` to `to`, or to every other endpoint when `to` is "broadcast"
    // (then always true). False when the receiver is unknown or gone or while shutting down.
    bool send(const std::string& from, const std::string& to, const std::string& text);

    bool hasEndpoint(const std::string& id) const;
    std::vector<std::string> endpointIds() const;
    KrFastLane& fastLane() { return fastLane_; }
    KrMessageWriterPool& writerPool() { return writerPool_; }

  private:
    bool deliver(const std::string& from, const std::string& to, const std::string& text,
                 bool broadcast);
    static void deliverNow(const CV::WeakRef<KrTransport>& transport,
                           const CV::RefPtr<EndpointInfo>& info, const std::string& from,
                           const std::string& recipient, const std::string& text);

    mutable std::recursive_mutex lock_;  // guards endpoints_
    std::atomic<bool> shuttingDown_{false};
    std::map<std::string, CV::RefPtr<EndpointInfo>> endpoints_;
    KrFastLane fastLane_;
    KrMessageWriterPool writerPool_;
};

// The process's one transport: created on first use by the first view, kept until exit.
class KrTransportHolder {
  public:
    static CV::RefPtr<KrTransport> get();
};

}  // namespace KR_2_2
