// Turns the requests to end the program (SIGTERM, SIGINT) into a call on an ordinary thread,
// so that the program can end through its normal path instead of inside a signal handler.
// install() is called once by the start-up code on the main thread before other threads
// start; the callback then runs on a thread of its own, once per signal received.
#pragma once

#include <functional>

namespace platform {

class TerminationSignals {
  public:
    using Callback = std::function<void(int signalNumber)>;
    // Installs the handlers and starts the thread that calls back. Returns false when the
    // handlers could not be installed (the default action then stays in force).
    static bool install(Callback callback);
};

}  // namespace platform
