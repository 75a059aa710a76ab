/*
 * Matches the page's replies to native requests by tag. Each request takes a fresh tag and
 * registers a callback or a waiter before sending. handlePost looks up the reply's tag, first
 * among the waiters and then among the callbacks. A waiter gets the body through responses_ and a
 * condition variable, and a callback runs on the UI thread.
 */
#include "korrin/kr_router.h"

#include <chrono>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "korrin/kr_api_root.h"

namespace KR_2_2 {
namespace {
CV::LoggingComponent* routerLog() {
    static CV::LoggingComponent* log = CV::Logger::instance().getComponent("KrRouter");
    return log;
}
}  // namespace

std::string KrRouter::nextTag() {
    std::lock_guard<std::mutex> guard(lock_);
    return "tag_" + std::to_string(++tagCounter_);
}

void KrRouter::prepare(KrApiMessage& message, const std::string& tag) {
    message.setTag(tag);
    message.setResponsePath(apiPath());
}

std::string KrRouter::makeRequest(const CV::RefPtr<KrApiMessage>& message, Callback callback) {
    const std::string tag = nextTag();
    prepare(*message, tag);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The callback is registered before sending, so a reply that arrives at once still finds
        // it.
        pendingCallbacks_[tag] = std::move(callback);
    }
    if (auto* root = apiRoot())
        root->sendToRemote(*message);
    return tag;
}

bool KrRouter::sendAndWait(const CV::RefPtr<KrApiMessage>& message, std::string& out,
                           std::uint32_t timeoutMs) {
    const std::string tag = nextTag();
    prepare(*message, tag);
    auto waiter = CV::makeRef<Waiter>();
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiters_[tag] = waiter;
    }
    if (auto* root = apiRoot())
        root->sendToRemote(*message);
    {
        std::unique_lock<std::mutex> wait(waiter->mutex);
        if (timeoutMs == 0)
            waiter->cv.wait(wait, [&] { return waiter->done; });
        else
            waiter->cv.wait_for(wait, std::chrono::milliseconds(timeoutMs),
                                [&] { return waiter->done; });
    }
    // The waiter is removed in both outcomes. A reply that comes after this finds no waiter and no
    // callback, and is ignored.
    std::lock_guard<std::mutex> guard(lock_);
    waiters_.erase(tag);
    auto it = responses_.find(tag);
    if (it == responses_.end()) {
        routerLog()->info("request timed out " + tag);
        return false;
    }
    out = std::move(it->second);
    responses_.erase(it);
    routerLog()->info("handled " + tag);
    return true;
}

CV::HandlerStatus KrRouter::handlePost(const CV::RefPtr<CV::ServerRequest>& request) {
    std::string tag;
    auto* root = apiRoot();
    if (!root || !root->tagOfRequest(request, tag))
        return 0;
    Callback callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto w = waiters_.find(tag); w != waiters_.end()) {
            // The body is stored before done is set, so the woken thread finds it in responses_
            // once it takes lock_.
            responses_[tag] = request->body();
            routerLog()->info("got response for request " + tag);
            {
                std::lock_guard<std::mutex> wake(w->second->mutex);
                w->second->done = true;
            }
            w->second->cv.notify_all();
            return 0;
        }
        auto c = pendingCallbacks_.find(tag);
        if (c == pendingCallbacks_.end())
            return 0;  // unknown or late: ignored
        // The callback is moved out and erased under the lock but called after the lock is
        // released, so a callback may start new requests.
        callback = std::move(c->second);
        pendingCallbacks_.erase(c);
    }
    auto& jm = CV::JobManager::instance();
    // Without a UI thread, or when already on it, the callback runs inline. Otherwise a copy of
    // the callback and of the body is queued to the UI pool.
    if (!jm.hasUiThread() || jm.isUiThread())
        callback(request->body());
    else
        jm.submit([callback, body = request->body()] { callback(body); }, CV::kUiPoolName);
    return 0;
}

std::size_t KrRouter::pendingCallbackCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pendingCallbacks_.size();
}

}  // namespace KR_2_2
