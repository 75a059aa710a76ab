// KrRouter: the API part "router". Native code sends tagged requests to the page through it
// (makeRequest with a callback, or sendAndWait blocking with a time-out), and the page's
// replies arrive as POSTs on /kr_api/router carrying the request's tag.
//
// Threads: makeRequest and sendAndWait may be called from any thread, but sendAndWait must
// not run on the thread that delivers the page's replies (the UI thread), or it waits for
// itself. Callbacks run on the UI thread. One lock guards the three tables; nobody waits
// while holding it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "korrin/kr_api_part.h"

namespace KR_2_2 {

class KrRouter : public KrApiPart {
  public:
    static constexpr const char* kName = "router";
    using Callback = std::function<void(const std::string& response)>;

    explicit KrRouter(KrApiRoot* root) : KrApiPart(kName, root) {}

    // Sends the message to the page with a fresh tag and the router's path as responsePath;
    // the callback gets the reply's body. Returns the tag.
    std::string makeRequest(const CV::RefPtr<KrApiMessage>& message, Callback callback);
    // Sends and waits up to timeoutMs (0 = no limit) for the reply; true with the reply's body
    // in out, false on time-out (a later reply is then ignored).
    bool sendAndWait(const CV::RefPtr<KrApiMessage>& message, std::string& out,
                     std::uint32_t timeoutMs);

    CV::HandlerStatus handlePost(const CV::RefPtr<CV::ServerRequest>& request) override;

    std::size_t pendingCallbackCount() const;

  private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };

    std::string nextTag();
    void prepare(KrApiMessage& message, const std::string& tag);

    mutable std::mutex lock_;  // guards tagCounter_, pendingCallbacks_, waiters_, responses_
    std::uint64_t tagCounter_ = 0;
    std::map<std::string, Callback> pendingCallbacks_;
    std::map<std::string, CV::RefPtr<Waiter>> waiters_;
    std::map<std::string, std::string> responses_;
};

}  // namespace KR_2_2
