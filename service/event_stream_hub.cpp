/*
 * Delivers published events to registered listener sockets. addListener checks the channel path,
 * creates a Listener with the next id and a random UUID, and starts its sender thread. publish
 * frames one envelope and appends it to the queue of each live listener the audience selects. Each
 * sender thread in run() takes messages one at a time, sends them outside the lock with retries,
 * and marks its listener dead when every attempt fails. One mutex guards the table and every
 * listener's queue and flags; wake_ rouses senders and idle_ rouses drain. Ended listeners are
 * joined and freed at the next addListener or at stop().
 */
#include "service/event_stream_hub.h"

#include <picojson.h>

#include "service/callback_channel.h"
#include "service/session_store.h"

namespace tolva::service {

namespace fs = std::filesystem;

namespace {

constexpr auto kSendTimeout = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Random version-4 UUID: the high nibble of byte 6 becomes 4 and the top two bits of byte 8 become
// 10; bytes are printed as lowercase hex with dashes before bytes 4, 6, 8 and 10, giving
// 8-4-4-4-12 groups.
std::string uuid4() {
    std::string b = SessionStore::randomBytes(16);
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        const auto c = static_cast<unsigned char>(b[i]);
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace

EventStreamHub::EventStreamHub(fs::path pipeDir)
    : pipeDir_(std::move(pipeDir)), log_(CV::Logger::instance().getComponent("EventStream")) {}

EventStreamHub::~EventStreamHub() {
    stop();
}

std::optional<fs::path> EventStreamHub::resolveChannel(const std::string& channelPath) const {
    std::string name = channelPath;
    // The literal is the nine characters of the Windows pipe prefix, so "\\.\pipe\mgr" leaves
    // "mgr", which resolves to <pipeDir>/mgr.
    if (name.rfind("\\\\.\\pipe\\", 0) == 0)
        name = name.substr(9);
    fs::path p(name);
    // An absolute path is accepted only when its normalized parent is exactly the pipe folder; a
    // path in a subfolder or elsewhere is refused before its last part is used.
    if (p.is_absolute()) {
        if (p.lexically_normal().parent_path() != pipeDir_.lexically_normal())
            return std::nullopt;
        name = p.filename().string();
    }
    // What remains must be one plain name: no separators, and neither "." nor "..".
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos) {
        return std::nullopt;
    }
    return pipeDir_ / name;
}

std::optional<EventStreamHub::Registration> EventStreamHub::addListener(
    const std::string& channelPath, std::optional<Peer> peer) {
    const auto socket = resolveChannel(channelPath);
    if (!socket) {
        CV::LogLine(log_, CV::kLogWarning)
            << "Refused channel outside the pipe folder: " << channelPath;
        return std::nullopt;
    }
    // Ended listeners are taken out under the lock but joined only after it is released, so
    // registration does not hold the lock while waiting for threads.
    std::vector<std::unique_ptr<Listener>> finished;
    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_)
        return std::nullopt;
    finished = takeFinishedLocked();
    auto l = std::make_unique<Listener>();
    // Ids start at 1 and only increase, so an id is never reused during the hub's life.
    l->registration.eventStreamRequestId = nextId_++;
    l->registration.eventStreamUuid = uuid4();
    l->peer = peer;
    l->socket = *socket;
    Listener* raw = l.get();
    // The thread gets a raw pointer; the Listener stays owned by listeners_ until
    // takeFinishedLocked or stop removes it, and both paths join the thread before the Listener is
    // destroyed.
    l->thread = std::thread([this, raw] { run(raw); });
    // Copied before the move below empties l.
    const Registration r = l->registration;
    listeners_[r.eventStreamRequestId] = std::move(l);
    guard.unlock();
    for (auto& f : finished)
        f->thread.join();
    CV::LogLine(log_, CV::kLogInfo)
        << "Listener " << r.eventStreamRequestId << " on " << socket->string() << " for "
        << (peer ? "process " + std::to_string(peer->pid) + " of uid " + std::to_string(peer->uid)
                 : std::string("an unknown process"));
    return r;
}

// A dead listener still in the table does not validate, so a dropped manager's UUID stops working
// at once.
bool EventStreamHub::isValid(const std::string& uuid) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [id, l] : listeners_)
        if (!l->dead && l->registration.eventStreamUuid == uuid)
            return true;
    return false;
}

std::size_t EventStreamHub::listenerCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (const auto& [id, l] : listeners_)
        n += l->dead ? 0 : 1;
    return n;
}

// Caller holds lock_. A listener with no Peer matches only kEveryone, since every other case needs
// a peer.
std::vector<EventStreamHub::Listener*> EventStreamHub::audienceLocked(const Audience& audience) {
    using eKind = Audience::eKind;
    std::vector<Listener*> out;
    auto collect = [&](auto&& matches) {
        for (auto& [id, l] : listeners_)
            if (!l->dead && matches(*l))
                out.push_back(l.get());
    };
    switch (audience.kind) {
        case eKind::kEveryone:
            collect([](const Listener&) { return true; });
            break;
        case eKind::kUser:
            collect([&](const Listener& l) { return l.peer && l.peer->uid == audience.uid; });
            break;
        case eKind::kProcessOrUser:
            // The process is checked with its user: a reused process id of another user does
            // not inherit the task.
            collect([&](const Listener& l) {
                return l.peer && l.peer->pid == audience.pid && l.peer->uid == audience.uid;
            });
            // Fallback to the user only when no listener of that process and user exists: with pid
            // 400 and uid 1000 unregistered, every listener of uid 1000 gets the event.
            if (out.empty())
                collect([&](const Listener& l) { return l.peer && l.peer->uid == audience.uid; });
            break;
        case eKind::kManagerOfUser:
            collect([&](const Listener& l) {
                // uid 0 in the audience means a root reporter, which reaches the manager process
                // whatever its user.
                return l.peer && l.peer->pid == audience.pid &&
                       (audience.uid == 0 || l.peer->uid == audience.uid);
            });
            break;
    }
    return out;
}

std::size_t EventStreamHub::publish(const std::string& topic, const std::string& body,
                                    const Audience& audience) {
    // Members in key order, as every message of the link.
    const std::string envelope = "{\"actionType\":3,\"content\":" + body + ",\"resource\":" +
                                 picojson::value(kEventResourcePrefix + topic).serialize() + "}";
    const std::string message = CallbackChannel::frame(envelope);
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t queued = 0;
    for (Listener* l : audienceLocked(audience)) {
        // A listener whose queue reaches kMaxQueued is marked dead and emptied instead of growing
        // further; notify_all below wakes its sender so it leaves, and it is not counted in the
        // result.
        if (l->queue.size() >= kMaxQueued) {
            CV::LogLine(log_, CV::kLogWarning)
                << "Listener " << l->registration.eventStreamRequestId
                << " is not keeping up: dropped";
            l->dead = true;
            l->queue.clear();
            continue;
        }
        l->queue.push_back(message);
        ++queued;
    }
    wake_.notify_all();
    return queued;
}

bool EventStreamHub::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    // True once no live listener has queued or in-flight messages; dead listeners are ignored.
    // False when the timeout passes first.
    return idle_.wait_for(guard, timeout, [this] {
        for (const auto& [id, l] : listeners_)
            if (!l->dead && (!l->queue.empty() || l->sending))
                return false;
        return true;
    });
}

void EventStreamHub::run(Listener* l) {
    // The channel lives only on this thread, so sends need no locking.
    CallbackChannel channel(l->socket);
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || l->dead || !l->queue.empty(); });
        if (stopping_ || l->dead)
            break;
        std::string message = std::move(l->queue.front());
        l->queue.pop_front();
        // sending keeps drain from reporting idle while the last popped message is still in
        // flight.
        l->sending = true;
        // The lock is released during sends so publish is not blocked by a slow socket. With 3
        // attempts of up to 5 s and two 100 ms pauses, one message can take about 15.2 s before
        // the listener is dropped.
        guard.unlock();
        bool sent = false;
        for (int attempt = 0; attempt < kMaxAttempts && !sent; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(kRetryPause);
            sent = channel.send(message, kSendTimeout);
        }
        guard.lock();
        l->sending = false;
        if (!sent) {
            CV::LogLine(log_, CV::kLogWarning)
                << "Listener " << l->registration.eventStreamRequestId
                << " cannot be reached: dropped";
            l->dead = true;
            l->queue.clear();
        }
        if (l->queue.empty())
            idle_.notify_all();
        if (l->dead)
            break;
    }
    // Set under the lock as the last step, so takeFinishedLocked only reaps threads that have left
    // the loop.
    l->finished = true;
    idle_.notify_all();
}

// Caller holds lock_; ownership is returned so the threads can be joined outside the lock.
std::vector<std::unique_ptr<EventStreamHub::Listener>> EventStreamHub::takeFinishedLocked() {
    std::vector<std::unique_ptr<Listener>> out;
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (it->second->finished) {
            out.push_back(std::move(it->second));
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// stopping_ is set first so each sender leaves after its current send and addListener refuses new
// listeners; the table is then swapped out and every thread joined. A second call finds an empty
// table.
void EventStreamHub::stop() {
    std::map<std::int64_t, std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        wake_.notify_all();
    }
    // Threads read the table only through their own Listener, so joining outside the lock
    // is safe; the table itself is taken afterwards.
    {
        std::lock_guard<std::mutex> guard(lock_);
        listeners.swap(listeners_);
    }
    for (auto& [id, l] : listeners)
        if (l->thread.joinable())
            l->thread.join();
}

}  // namespace tolva::service
