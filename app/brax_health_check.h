// CV::BraxHealthCheck: the controller's periodic look at the background service. Every
// interval (20 s) a pass asks whether the service answers a probe handshake and whether the
// event stream relay is connected; when either is missing it tells the interface with the
// topic "brax.error.service-disconnected" and logs "Brax service is down".
//
// Ownership: the controller keeps the probes and the task; the scheduler (the job manager)
// shares the task until it is cancelled. Threads: passes run as jobs on "pool.dflt" without a
// strand; the probes and the notifier must be callable from there.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "foundation/scheduled_task.h"

namespace CV {

class BraxHealthCheck {
  public:
    static constexpr const char* kTaskName = "BraxHealthCheck";
    static constexpr float kIntervalSeconds = 20.0f;
    static constexpr const char* kTopic = "brax.error.service-disconnected";
    static constexpr const char* kLogName = "HealthCheck";
    static constexpr const char* kDownMessage = "Brax service is down";

    struct Probes {
        // A probe connection to the service succeeds (false once a repair was requested);
        // an exception counts as not available.
        std::function<bool()> serviceAvailable;
        // The event stream relay reports a connection.
        std::function<bool()> hasEventStream;
        // The main window's notifier; none (or null) means nobody to tell. The pass holds the
        // reference while it dispatches.
        std::function<RefPtr<RemoteEventDispatcher>()> notifier;
        // Seconds since 1970; the system clock when not set.
        std::function<std::int64_t()> now;
    };

    // One pass. Always true: the task keeps running.
    static bool check(const Probes& probes);
    // Tells the interface at once that the service or its event stream is missing (what a
    // pass does when it finds so).
    static void report(RemoteEventDispatcher& notifier, bool serviceAvailable, bool eventStream,
                       std::int64_t now);

    // The periodic task of the passes, every `intervalSeconds` (whole seconds; tests pass a
    // shorter one), on "pool.dflt" without a strand. Not yet scheduled.
    static RefPtr<PeriodicTask> makeTask(Probes probes, float intervalSeconds = kIntervalSeconds);
};

}  // namespace CV
