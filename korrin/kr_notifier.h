// KrNotifier: the API part "notifier". Mirrors notifications between the page and native
// observers: the page POSTs {type, data} to /kr_api/notifier; native post() sends the same to
// every page and tells the local observers. Any thread; one lock guards the observer table,
// and observers run outside it, on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korrin/kr_api_part.h"
#include "korrin/kr_notification.h"

namespace KR_2_2 {

class KrNotifier : public KrApiPart {
  public:
    static constexpr const char* kName = "notifier";
    using Observer = std::function<void(const KrNotification&)>;
    using Handle = std::uint64_t;

    explicit KrNotifier(KrApiRoot* root) : KrApiPart(kName, root) {}

    // Sends the notification to the pages (broadcast) and to the local observers of its type.
    // payload null (or omitted) gives data null.
    void post(const std::string& type, const CV::json::Value* payload = nullptr);
    Handle addObserver(const std::string& type, Observer observer);
    void removeObserver(Handle handle);

    // A notification from the page: 0, or 400 when the body is not one.
    CV::HandlerStatus handlePost(const CV::RefPtr<CV::ServerRequest>& request) override;

  private:
    void notifyLocal(const KrNotification& n);

    std::mutex lock_;  // guards observers_ and nextHandle_
    std::map<std::string, std::vector<std::pair<Handle, Observer>>> observers_;
    Handle nextHandle_ = 0;
};

}  // namespace KR_2_2
