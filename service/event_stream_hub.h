// EventStreamHub: the service's side of the event stream. Managers register their callback
// socket ("/brax/v1/eventstream/listener"); every event the service publishes then goes to
// every registered listener as one request on that socket: "AAAA" header, envelope
// {"actionType":3,"content":<body>,"resource":"/brax/v1/events/<topic>"}, one at a time and
// in publishing order, each waiting for the manager's reply.
//
// A listener whose socket cannot be reached for kMaxAttempts tries of one event (with a
// short pause between them) is dropped: its registration stops validating and it gets no
// further events.
//
// Ownership: owned by BraxService. Threads: publish, addListener, isValid may be called from
// any thread (one lock guards the listener table); each listener has a sender thread of its
// own that owns its channel. stop() ends and joins every sender thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"

namespace tolva::service {

class EventStreamHub {
  public:
    static constexpr int kMaxAttempts = 3;
    static constexpr std::size_t kMaxQueued = 200000;
    static constexpr const char* kEventResourcePrefix = "/brax/v1/events/";

    struct Registration {
        std::int64_t eventStreamRequestId = 0;
        std::string eventStreamUuid;
    };

    explicit EventStreamHub(std::filesystem::path pipeDir);
    ~EventStreamHub();
    EventStreamHub(const EventStreamHub&) = delete;
    EventStreamHub& operator=(const EventStreamHub&) = delete;

    // Resolves the channel path a manager sent: a socket name, or a path whose folder is the
    // pipe folder (the Windows form "\\.\pipe\<name>" is taken by its last part). Nothing
    // when it names a place outside the pipe folder.
    std::optional<std::filesystem::path> resolveChannel(const std::string& channelPath) const;

    // Registers a listener (ids start at 1). Nothing when the channel path is refused.
    std::optional<Registration> addListener(const std::string& channelPath);
    bool isValid(const std::string& uuid) const;
    std::size_t listenerCount() const;

    // Queues the event for every listener. body is a JSON object's text.
    void publish(const std::string& topic, const std::string& body);
    // Waits until every listener's queue is empty (or the time is up); for orderly shutdown
    // and tests.
    bool drain(std::chrono::milliseconds timeout);
    void stop();

  private:
    struct Listener {
        Registration registration;
        std::filesystem::path socket;
        std::deque<std::string> queue;  // framed messages; guarded by hub lock_
        bool sending = false;           // a message is being sent
        bool dead = false;
        bool finished = false;  // the sender thread has left its loop
        std::thread thread;
    };

    void run(Listener* listener);
    std::vector<std::unique_ptr<Listener>> takeFinishedLocked();

    const std::filesystem::path pipeDir_;
    CV::LoggingComponent* log_;
    mutable std::mutex lock_;  // guards everything below and every Listener's queue/flags
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool stopping_ = false;
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, std::unique_ptr<Listener>> listeners_;
};

}  // namespace tolva::service
