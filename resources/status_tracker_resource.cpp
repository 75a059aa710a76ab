/*
 * Serves status GETs and relays tracker changes to the page. The resource registers one listener
 * on its tracker, which reaches a shared Relay through a weak pointer. Relay copies the notify
 * function under its lock and sends the identifier, status text and a copy of the context. A GET
 * resolves the requested names and gives them one shared Collector. Known statuses fill at once,
 * unknown ones fill through the tracker's promise, and a delayed job on the default pool answers
 * whatever is still open. The collector writes the JSON when its last pending name is filled.
 */
#include "resources/status_tracker_resource.h"

#include <set>
#include <utility>

#include "foundation/job_manager.h"
#include "foundation/status_tracker.h"
#include "foundation/url.h"

namespace CV {

// Where the tracker's changes go; shared with the listener, which may still run after the
// resource went.
struct StatusTrackerResource::Relay {
    std::mutex lock;  // guards notify
    Notify notify;

    void send(const std::string& name, eTrackedStatus status, const json::Value& context) {
        // Copying the function lets it run without the lock, so setNotify on another thread does
        // not wait for a slow send.
        Notify target;
        {
            std::lock_guard<std::mutex> guard(lock);
            target = notify;
        }
        if (!target)
            return;
        json::Document data(rapidjson::kObjectType);
        auto& alloc = data.GetAllocator();
        json::set(data, "identifier", name, alloc);
        json::set(data, "status", trackedStatusText(status), alloc);
        // A context that is not an object is sent as an empty object, so the page always finds an
        // object there.
        json::Value copy(rapidjson::kObjectType);
        if (context.IsObject())
            copy.CopyFrom(context, alloc);
        json::set(data, "context", std::move(copy), alloc);
        target(kUpdateTopic, data);
    }
};

namespace {

// The answer to one GET: filled item by item from whichever thread learns a status; the reply
// leaves when the last item is in (the collector then lets go of the request).
class Collector : public std::enable_shared_from_this<Collector> {
  public:
    Collector(RefPtr<ServerRequest> request, const std::vector<std::string>& names)
        : request_(std::move(request)), pending_(names.begin(), names.end()) {}

    void fill(const std::string& name, eTrackedStatus status, const json::Value& context) {
        RefPtr<ServerRequest> finished;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Erasing decides who answers: a name reached by the first look, the promise, the
            // retry and the wait job is put only once, by whichever comes first.
            if (!pending_.erase(name))
                return;  // answered already
            put(name, status, context);
            if (pending_.empty())
                finished = finishLocked();
        }
        // The reply leaves here, outside the lock, when `finished` goes.
    }

    void fillUnknown(const std::string& name, const std::string& message) {
        json::Document context(rapidjson::kObjectType);
        json::set(context, "message", message, context.GetAllocator());
        fill(name, kStatusUnknown, context);
    }

    // The wait bound: every item still open is answered as unknown.
    void giveUp() {
        std::vector<std::string> open;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Names are copied out because fillUnknown takes the lock again for each one; a name
            // filled meanwhile is skipped by fill's erase.
            open.assign(pending_.begin(), pending_.end());
        }
        for (const auto& name : open)
            fillUnknown(name, "No status reported yet");
    }

    bool done() {
        std::lock_guard<std::mutex> guard(lock_);
        return pending_.empty();
    }

  private:
    void put(const std::string& name, eTrackedStatus status, const json::Value& context) {
        auto& alloc = answer_.GetAllocator();
        json::Value entry(rapidjson::kObjectType);
        json::set(entry, "status", trackedStatusText(status), alloc);
        json::Value copy(rapidjson::kObjectType);
        if (context.IsObject())
            copy.CopyFrom(context, alloc);
        json::set(entry, "context", std::move(copy), alloc);
        json::set(answer_, name, std::move(entry), alloc);
    }

    RefPtr<ServerRequest> finishLocked() {
        if (const auto& writer = request_->writer()) {
            writer->setContentType("application/json");
            writer->write(json::write(answer_));
        }
        // Moving leaves request_ empty; fill drops the last reference only after unlocking.
        return std::move(request_);
    }

    std::mutex lock_;  // guards request_, pending_, answer_
    RefPtr<ServerRequest> request_;
    std::set<std::string> pending_;
    json::Document answer_{rapidjson::kObjectType};
};

}  // namespace

StatusTrackerResource::StatusTrackerResource(StatusTracker* tracker, Notify notify,
                                             JobManager* jobs)
    : jobs_(jobs ? *jobs : JobManager::instance()), relay_(std::make_shared<Relay>()) {
    relay_->notify = std::move(notify);
    setTracker(tracker);
}

StatusTrackerResource::~StatusTrackerResource() {
    setTracker(nullptr);
}

void StatusTrackerResource::setTracker(StatusTracker* tracker) {
    std::lock_guard<std::mutex> guard(lock_);
    if (tracker_ == tracker)
        return;
    // An id of 0 means no listener was registered, so nothing is removed.
    if (tracker_ && listenerId_)
        tracker_->removeListener(listenerId_);
    tracker_ = tracker;
    listenerId_ = 0;
    if (!tracker_)
        return;
    std::weak_ptr<Relay> relay = relay_;
    listenerId_ = tracker_->addListener([relay](const json::Value& context, eTrackedStatus status,
                                                const std::string& name, StatusTracker&) {
        if (auto r = relay.lock())
            r->send(name, status, context);
    });
}

void StatusTrackerResource::setNotify(Notify notify) {
    std::lock_guard<std::mutex> guard(relay_->lock);
    relay_->notify = std::move(notify);
}

std::vector<std::string> StatusTrackerResource::requestedItems(const ServerRequest& request) {
    std::vector<std::string> names;
    std::string_view query = request.parsedUrl().query();
    // Splits the query at '&', decodes each key and keeps only the items pairs, whose lists add
    // up; for example, items=internet%2Cservice decodes to internet,service and yields two names.
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || Url::percentDecode(pair.substr(0, eq)) != "items")
            continue;
        const std::string list = Url::percentDecode(pair.substr(eq + 1));
        std::size_t begin = 0;
        // Using begin <= size lets a last piece without a trailing comma be taken; empty pieces,
        // such as the one between the commas of a,,b, are skipped.
        while (begin <= list.size()) {
            const auto comma = list.find(',', begin);
            const auto end = comma == std::string::npos ? list.size() : comma;
            if (end > begin)
                names.push_back(list.substr(begin, end - begin));
            begin = end + 1;
        }
    }
    return names;
}

HandlerStatus StatusTrackerResource::handleGet(const RefPtr<ServerRequest>& request) {
    StatusTracker* tracker = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tracker = tracker_;
    }
    if (!tracker)
        return kStatusFailure;

    std::vector<std::string> names = requestedItems(*request);
    if (names.empty()) {
        // Without items, the names are the member names of the tracker's full serialization.
        json::Document all(rapidjson::kObjectType);
        tracker->serializeAll(all, all.GetAllocator());
        for (const auto& member : all.GetObject())
            names.emplace_back(member.name.GetString(), member.name.GetStringLength());
    }
    // A name listed twice is answered once, since the collector's set holds it once.
    auto collector = std::make_shared<Collector>(request, names);
    if (names.empty()) {
        collector->giveUp();  // nothing tracked: the empty object
        return kStatusHandled;
    }
    for (const auto& name : names) {
        RefPtr<StatusTrackingStrategy> strategy = tracker->strategy(name);
        if (!strategy) {
            // A name without a strategy is answered as unknown, with the tracker's not-found
            // message.
            collector->fillUnknown(name, StatusTracker::kErrTrackerNotFound);
            continue;
        }
        auto fillNow = [collector, name, strategy] {
            const eTrackedStatus status = strategy->status();
            // Unknown means no report yet, so the lambda returns false and the name waits.
            if (status == kStatusUnknown)
                return false;
            collector->fill(name, status, strategy->context());
            return true;
        };
        if (fillNow())
            continue;
        // Not known yet: the answer waits for the strategy's first report.
        tracker->statusPromise(name)->then(
            [collector, name, strategy](const eTrackedStatus& status) {
                // The context is read from the strategy when the promise settles.
                collector->fill(name, status, strategy->context());
            },
            [collector, name](const PromiseError& error) {
                collector->fillUnknown(name, error.message);
            });
        fillNow();  // it may have reported between the first look and the promise
    }
    // The wait job is submitted only while names are open; it holds the collector alive for
    // kFirstReportWaitMs even if every name fills sooner.
    if (!collector->done())
        jobs_.submit([collector] { collector->giveUp(); }, kDefaultPoolName, kNoStrandName,
                     kFirstReportWaitMs);
    // Handled is returned even while the answer waits; the collector holds the request until it is
    // complete.
    return kStatusHandled;
}

}  // namespace CV
