/*
 * Keeps one analytics session per run and gates it on the user's consent setting. startRun bumps
 * the stored run count and, when allowed, openSession moves the state from pending or off to
 * starting and starts the service session on the control thread. submitEvent queues events while
 * pending or starting, sends them under lock_ once open, and drops them when off or ended. A
 * consent change seen by preferenceChanged either reopens the session or ends it on the control
 * thread, and control runs that work in order by joining the previous thread first. endRun waits
 * for that work, marks the run ended and ends any opened session.
 */
#include "app/support/run_analytics.h"

#include "foundation/logger.h"

namespace CV {

namespace {
constexpr const char* kLogComponent = "Analytics";
}

TlAnalytics::SessionInfo RunAnalytics::applicationSession(const std::string& serviceClass) {
    TlAnalytics::SessionInfo info;
    info.buildDescription = kBuildDescription;
    info.productId = kProductId;
    info.hostSignature = kHostSignature;
    // An empty class counts as production; "staging" gives kBuildQa, while "production" gives
    // kBuildProduction.
    info.buildType = !serviceClass.empty() && serviceClass != "production"
                         ? TlAnalytics::kBuildQa
                         : TlAnalytics::kBuildProduction;
    info.versionMajor = TOLVA_VERSION_MAJOR;
    info.versionMinor = TOLVA_VERSION_MINOR;
    info.versionBug = TOLVA_VERSION_PATCH;
    info.versionBuild = TOLVA_VERSION_BUILD;
    return info;
}

RunAnalytics::RunAnalytics(TlAnalytics::TlAnalyticsAPI& analytics,
                           std::unique_ptr<CvaAnalyticsPrefs> prefs,
                           TlAnalytics::SessionInfo session)
    : analytics_(analytics),
      prefs_(std::move(prefs)),
      session_(std::move(session)),
      log_(Logger::instance().getComponent(kLogComponent)) {}

// Consent is released first, so no later consent change reaches this object while it ends the run.
RunAnalytics::~RunAnalytics() {
    stopFollowingConsent();
    endRun();
}

// An exception from reading the stored setting counts as off, so an unreadable switch never lets
// events through.
bool RunAnalytics::allowed() {
    try {
        return !prefs_->disabled();
    } catch (const std::exception&) {
        return false;
    }
}

// A failure to count only logs a warning; the session decision below does not depend on the count.
void RunAnalytics::startRun() {
    try {
        prefs_->setRunCount(prefs_->runCount() + 1);
    } catch (const std::exception& e) {
        LogLine(log_, kLogWarning) << "The run count could not be kept: " << e.what();
    }
    if (allowed()) {
        openSession();
        return;
    }
    log_->info("Analytics is turned off; nothing is sent");
    std::lock_guard<std::mutex> guard(lock_);
    // Only a run still pending is switched off; any other state was set by a consent change or by
    // endRun and is kept.
    if (state_ == State::kPending)
        state_ = State::kOff;
    // Events queued before the decision will never be sent, so they are dropped here.
    early_.clear();
}

void RunAnalytics::openSession() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Starting, open or ended means a session is already under way or the run is over, so a
        // second start is refused.
        if (state_ != State::kPending && state_ != State::kOff)
            return;
        state_ = State::kStarting;
    }
    // initSession runs off the caller's thread with lock_ not held, so a slow service blocks
    // neither the window nor submitEvent, which keeps queueing into early_ meanwhile.
    control([this] {
        const int result = analytics_.initSession(session_);
        std::lock_guard<std::mutex> guard(lock_);
        if (result != TlAnalytics::kOk) {
            LogLine(log_, kLogWarning) << "No analytics session (" << result << ")";
            early_.clear();
            if (state_ == State::kStarting)
                state_ = State::kOff;
            return;
        }
        // Set even when the state moved on during the start, so that the endIfOpened queued by the
        // switch-off or run by endRun still ends this session.
        opened_ = true;
        // Switched off or ended while the start ran: the session is ended by whoever did that.
        if (state_ != State::kStarting)
            return;
        state_ = State::kOpen;
        // Queued events go out in submission order while lock_ is held, so an event submitted now
        // waits and cannot overtake them.
        for (const auto& [name, properties] : early_)
            submitLocked(name, properties);
        early_.clear();
    });
}

// opened_ is cleared under lock_ before ending, so of endRun, a switch-off and the destructor only
// the first call reaches endSession; endSession itself runs without lock_.
void RunAnalytics::endIfOpened() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!opened_)
            return;
        opened_ = false;
    }
    analytics_.endSession(false);
}

void RunAnalytics::submitEvent(const std::string& name, const Properties& properties) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (state_) {
        case State::kPending:
        case State::kStarting:
            // At most kMaxEarlyEvents (64) wait; the 65th and later are dropped silently until the
            // session opens.
            if (early_.size() < kMaxEarlyEvents)
                early_.emplace_back(name, properties);
            return;
        case State::kOpen:
            submitLocked(name, properties);
            return;
        case State::kOff:
        case State::kEnded:
            return;
    }
}

void RunAnalytics::submitLocked(const std::string& name, const Properties& properties) {
    TlAnalytics::TlAnalyticsEvent event(name, properties);
    // A rejected event is discarded rather than retried.
    if (analytics_.submitEvent(event) != TlAnalytics::kOk)
        event.discard();
}

void RunAnalytics::endRun() {
    // A start in progress finishes first, so the events that waited for it still go out.
    joinControl();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // From here on submitEvent drops everything and preferenceChanged leaves the state alone.
        state_ = State::kEnded;
        early_.clear();
    }
    // The second join covers control work begun after the first join but before kEnded was set,
    // such as an end queued by a switch-off, so it has finished before the session is ended below.
    joinControl();
    endIfOpened();
}

void RunAnalytics::followConsentSetting(Preferences& store) {
    const bool off = !allowed();
    try {
        // With off as the default, a missing key reads as equal and is not written; only a stored
        // bool that differs is overwritten.
        if (store.getBool(CvaAnalyticsPrefs::kDisabledKey, off) != off)
            store.setBool(CvaAnalyticsPrefs::kDisabledKey, off);
    } catch (const std::exception&) {
        // Another type under the key: the setting's own type wins.
        store.setBool(CvaAnalyticsPrefs::kDisabledKey, off);
    }
    std::lock_guard<std::mutex> guard(consentLock_);
    // Registration comes after the store is brought in line, so the write above is not delivered
    // to this object as a change.
    consentStore_ = &store;
    store.addObserver(this);
}

void RunAnalytics::stopFollowingConsent() {
    std::lock_guard<std::mutex> guard(consentLock_);
    if (consentStore_)
        consentStore_->removeObserver(this);
    consentStore_ = nullptr;
}

void RunAnalytics::preferenceChanged(Preferences&, const std::string& key,
                                     const PreferenceHandle& entry) {
    // Only this key matters, and only when its entry holds a bool; entries of other types are
    // ignored.
    if (key != CvaAnalyticsPrefs::kDisabledKey)
        return;
    const auto* value = dynamic_cast<const PrefImpl<bool>*>(entry.get());
    if (!value)
        return;
    const bool off = value->value();
    // A value equal to the stored setting needs nothing, which also absorbs repeats of a value
    // already kept.
    if (off == !allowed())
        return;
    try {
        // A failure to store only logs an error; the session below still follows the new value.
        prefs_->setDisabled(off);
    } catch (const std::exception& e) {
        LogLine(log_, kLogError) << "The analytics setting could not be kept: " << e.what();
    }
    LogLine(log_, kLogInfo) << "Analytics turned " << (off ? "off" : "on");
    if (!off) {
        openSession();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // After endRun the state stays ended, so a late switch-off cannot turn it into off.
        if (state_ == State::kEnded)
            return;
        state_ = State::kOff;
        early_.clear();
    }
    // lock_ is released before calling control, because the control work takes lock_ and control
    // holds controlLock_ while joining it.
    control([this] { endIfOpened(); });
}

// Joining under controlLock_ keeps at most one control thread and runs the work in call order, so
// a switch-off's end waits for a start still running; callers must not hold lock_, which the
// joined work may need.
void RunAnalytics::control(std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(controlLock_);
    if (control_.joinable())
        control_.join();
    control_ = std::thread(std::move(fn));
}

void RunAnalytics::joinControl() {
    std::lock_guard<std::mutex> guard(controlLock_);
    if (control_.joinable())
        control_.join();
}

void RunAnalytics::settle() {
    joinControl();
}

}  // namespace CV
