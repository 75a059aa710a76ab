// EventStreamHub: the service's side of the event stream. Managers register their callback
// socket ("/brax/v1/eventstream/listener"); each event the service publishes then goes to the
// listeners of its audience as one request on their socket: "AAAA" header, envelope
// {"actionType":3,"content":<body>,"resource":"/brax/v1/events/<topic>"}, one at a time and
// in publishing order, each waiting for the manager's reply.
//
// Every listener remembers the process and user that registered it, so that one manager
// never sees another's work (two managers of one user, or managers of several users on a
// system-wide service). An event's Audience says who gets it:
//   - a task's events go to the listeners of the process that started the task, or, when
//     that process has none (a command-line install beside a watcher), to its user's;
//   - a helper report goes to the listeners of the manager it names, when the reporter runs
//     as that manager's user or as root;
//   - other system events go to the listeners of the user they concern, and service-wide
//     ones (shutdown, reload) to everyone.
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

    // The process that made a request: its id and user, as the socket's peer credentials
    // reported them. A request whose peer is unknown has no Peer and reaches only
    // service-wide events.
    struct Peer {
        std::int32_t pid = 0;
        std::uint32_t uid = 0;
    };

    // Who receives an event.
    struct Audience {
        enum class eKind {
            kEveryone,       // service-wide
            kUser,           // listeners registered by processes of uid
            kProcessOrUser,  // listeners of pid; when pid has none, those of uid
            kManagerOfUser,  // listeners of pid whose user is uid, or any user when uid is 0
        };
        eKind kind = eKind::kEveryone;
        std::int32_t pid = 0;
        std::uint32_t uid = 0;

        static Audience everyone() { return {}; }
        static Audience user(std::uint32_t uid) { return {eKind::kUser, 0, uid}; }
        // A task's events: the starting process, else its user.
        static Audience task(const Peer& origin) {
            return {eKind::kProcessOrUser, origin.pid, origin.uid};
        }
        // A helper report for manager process managerPid, sent by a process of reporterUid.
        static Audience manager(std::int32_t managerPid, std::uint32_t reporterUid) {
            return {eKind::kManagerOfUser, managerPid, reporterUid};
        }
    };

    explicit EventStreamHub(std::filesystem::path pipeDir);
    ~EventStreamHub();
    EventStreamHub(const EventStreamHub&) = delete;
    EventStreamHub& operator=(const EventStreamHub&) = delete;

    // Resolves the channel path a manager sent: a socket name, or a path whose folder is the
    // pipe folder (the Windows form "\\.\pipe\<name>" is taken by its last part). Nothing
    // when it names a place outside the pipe folder.
    std::optional<std::filesystem::path> resolveChannel(const std::string& channelPath) const;

    // Registers a listener for the registering process peer (ids start at 1). Nothing when
    // the channel path is refused.
    std::optional<Registration> addListener(const std::string& channelPath,
                                            std::optional<Peer> peer);
    bool isValid(const std::string& uuid) const;
    std::size_t listenerCount() const;

    // Queues the event for the listeners of the audience; returns how many. body is a JSON
    // object's text.
    std::size_t publish(const std::string& topic, const std::string& body,
                        const Audience& audience);
    // Waits until every listener's queue is empty (or the time is up); for orderly shutdown
    // and tests.
    bool drain(std::chrono::milliseconds timeout);
    void stop();

  private:
    struct Listener {
        Registration registration;
        std::optional<Peer> peer;  // who registered it
        std::filesystem::path socket;
        std::deque<std::string> queue;  // framed messages; guarded by hub lock_
        bool sending = false;           // a message is being sent
        bool dead = false;
        bool finished = false;  // the sender thread has left its loop
        std::thread thread;
    };

    void run(Listener* listener);
    // The live listeners the audience reaches (hub lock held).
    std::vector<Listener*> audienceLocked(const Audience& audience);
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
