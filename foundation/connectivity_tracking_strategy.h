// CV::ConnectivityTrackingStrategyLinux: tracks whether this machine can reach the internet,
// for the status tracker's "internet" entry. Connected means that a default route exists;
// the question is asked again on every route or link change the kernel announces. A failed
// question reports nothing, so the status keeps its last value.
//
// Ownership: shared (RefPtr) by the status tracker; stop() or the destructor ends and joins
// its thread. Threads: start and stop from any thread but not concurrently; reports come
// from start's caller (the first) and then from the strategy's own watcher thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/status_tracking_strategy.h"

namespace CV {

class ConnectivityTrackingStrategyLinux : public StatusTrackingStrategy {
  public:
    ConnectivityTrackingStrategyLinux();
    ~ConnectivityTrackingStrategyLinux() override;

    void start() override;
    void stop() override;

    // Asks the kernel once whether a default route exists; nothing when it cannot tell.
    static std::optional<bool> hasDefaultRoute();

  private:
    class Watcher;
    std::shared_ptr<Watcher> watcher_;
};

// What one buffer of a route dump holds, read without trusting its lengths.
struct RouteDumpScan {
    bool defaultRoute = false;  // a unicast route of the main table with an empty prefix
    bool done = false;          // the end of the dump was reached
    bool error = false;         // the kernel answered with an error, or the buffer is malformed
};
RouteDumpScan scanRouteDump(const std::uint8_t* data, std::size_t size);

}  // namespace CV
