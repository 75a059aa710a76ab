#include "foundation/interface_store.h"

#include "foundation/http_request_proxy.h"

namespace CV {

InterfaceStore& InterfaceStore::instance() {
    // Never destroyed: jobs and request threads may still use it while the process exits.
    static InterfaceStore* store = [] {
        auto* s = new InterfaceStore();
        s->add(makeRef<TInterfaceStoreItemLazy<IHttpRequest, HttpRequestProxy>>(
            [] { return new HttpRequestProxy(); }));
        return s;
    }();
    return *store;
}

void* InterfaceStore::get(InterfaceKey key) {
    RefPtr<IInterfaceStoreItem> item;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = items_.find(key);
        if (found == items_.end())
            return nullptr;
        item = found->second;
    }
    // Created outside the store lock: a factory may itself look up other interfaces.
    return item->get();
}

void InterfaceStore::add(RefPtr<IInterfaceStoreItem> item) {
    if (!item)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    items_.emplace(item->id(), std::move(item));
}

void InterfaceStore::remove(InterfaceKey key) {
    RefPtr<IInterfaceStoreItem> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = items_.find(key);
        if (found == items_.end())
            return;
        dropped = std::move(found->second);
        items_.erase(found);
    }
    // The item (and with it its implementation) goes away outside the lock.
}

}  // namespace CV
