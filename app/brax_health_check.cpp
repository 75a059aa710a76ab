/*
 * Runs one health pass over the background service: both probes are asked, and when either answer
 * is false and a notifier is present, a disconnect payload with the time and both answers is
 * dispatched and an error is logged. ask guards each probe so that an unset or throwing probe
 * reads as false. makeTask moves the probes into the action of a periodic task, and each run of
 * that task calls check with them.
 */
#include "app/brax_health_check.h"

#include <chrono>
#include <exception>
#include <utility>

#include "foundation/logger.h"

namespace CV {
namespace {

// The payload of the disconnect topic.
class ServiceDisconnected : public Serializable {
  public:
    ServiceDisconnected(std::int64_t eventTime, bool serviceAvailable, bool eventStream)
        : eventTime_(eventTime), serviceAvailable_(serviceAvailable), eventStream_(eventStream) {}

    // A value that is not yet an object is turned into one first, so the three fields always have
    // an object to go into; eventTime is written as a double.
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        if (!obj.IsObject())
            obj.SetObject();
        json::set(obj, "eventTime", static_cast<double>(eventTime_), alloc);
        json::set(obj, "isServiceAvailable", serviceAvailable_, alloc);
        json::set(obj, "hasEventStream", eventStream_, alloc);
        return true;
    }

  private:
    std::int64_t eventTime_;
    bool serviceAvailable_;
    bool eventStream_;
};

// An unset function or any exception gives false, so a broken probe is reported as a missing
// service and never ends the pass.
bool ask(const std::function<bool()>& probe) {
    if (!probe)
        return false;
    try {
        return probe();
    } catch (...) {
        return false;
    }
}

}  // namespace

bool BraxHealthCheck::check(const Probes& probes) {
    const bool serviceAvailable = ask(probes.serviceAvailable);
    const bool eventStream = ask(probes.hasEventStream);
    // The notifier is fetched before the decision, so this call happens on every pass, even when
    // both probes answer true.
    RefPtr<RemoteEventDispatcher> notifier = probes.notifier ? probes.notifier() : nullptr;
    if ((serviceAvailable && eventStream) || !notifier)
        return true;
    // A set now probe takes precedence, which lets callers fix the reported time; otherwise whole
    // seconds are taken from the system clock.
    const std::int64_t now = probes.now ? probes.now()
                                        : std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
    report(*notifier, serviceAvailable, eventStream, now);
    return true;
}

void BraxHealthCheck::report(RemoteEventDispatcher& notifier, bool serviceAvailable,
                             bool eventStream, std::int64_t now) {
    notifier.dispatch(kTopic, ServiceDisconnected(now, serviceAvailable, eventStream));
    Logger::instance().getComponent(kLogName)->error(kDownMessage);
}

RefPtr<PeriodicTask> BraxHealthCheck::makeTask(Probes probes, float intervalSeconds) {
    auto task = makeRef<PeriodicTask>(kTaskName, intervalSeconds, kDefaultPoolName, kNoStrandName);
    // The lambda owns the moved probes, so they live as long as the task and are shared by every
    // pass.
    task->setAction([probes = std::move(probes)] { return check(probes); });
    return task;
}

}  // namespace CV
