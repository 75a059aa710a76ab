/*
 * Mirrors notifications between pages and native observers: post broadcasts a POST message to the
 * pages and calls the local observers, while a page's POST reaches only the local observers.
 * Observers are stored per type with increasing handles under one lock.
 */
#include "korrin/kr_notifier.h"

#include "korrin/kr_api_root.h"

namespace KR_2_2 {

void KrNotifier::post(const std::string& type, const CV::json::Value* payload) {
    KrNotification n;
    n.setType(type);
    if (payload)
        n.setData(*payload);
    auto message = makeMessage();
    message->setMethod("POST");
    message->setDataObject(n);
    if (auto* root = apiRoot())
        root->broadcast(*message);
    notifyLocal(n);
}

KrNotifier::Handle KrNotifier::addObserver(const std::string& type, Observer observer) {
    std::lock_guard<std::mutex> guard(lock_);
    // Pre-increment makes the first handle 1, and handles are never reused.
    const Handle h = ++nextHandle_;
    observers_[type].emplace_back(h, std::move(observer));
    return h;
}

void KrNotifier::removeObserver(Handle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [type, list] : observers_)
        std::erase_if(list, [&](const auto& entry) { return entry.first == handle; });
}

void KrNotifier::notifyLocal(const KrNotification& n) {
    // Copies of the observers are collected under the lock and called outside it, so an observer
    // may add or remove observers without deadlocking.
    std::vector<Observer> toCall;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = observers_.find(n.type());
        if (it != observers_.end())
            for (const auto& entry : it->second)
                toCall.push_back(entry.second);
    }
    for (const auto& o : toCall)
        o(n);
}

CV::HandlerStatus KrNotifier::handlePost(const CV::RefPtr<CV::ServerRequest>& request) {
    CV::json::Document doc;
    KrNotification n;
    if (!request->readJson(doc) || !n.deserialize(doc))
        return 400;
    notifyLocal(n);
    return 0;
}

}  // namespace KR_2_2
