// CV::RunAnalytics: the analytics record of one run of the application, as the controller
// sees it (AppAnalytics). startRun counts the run and, unless the user turned analytics off
// ("raw.disable" in global.cfg), opens the session on a thread of its own, so that a slow or
// missing service never holds up the window; endRun ends it. Events submitted before the
// session is open wait (at most kMaxEarlyEvents) and go out in order once it is; with
// analytics off, or after the run ended, events are dropped and nothing reaches the service.
//
// The interface sees the switch as the key "raw.disable" of the store given to
// followConsentSetting (the page's "userprefs" store): it mirrors global.cfg, and a change
// made there is written to global.cfg and ends or opens the session at once.
//
// Owned by the controller (shared); the consent store must outlive it or be released with
// stopFollowingConsent first. Any thread may submit; startRun and endRun on the UI thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/cva_analytics_prefs.h"
#include "analytics/tl_analytics.h"
#include "app/app_controller.h"
#include "foundation/preferences.h"

namespace CV {

class RunAnalytics : public AppAnalytics, private PreferenceObserver {
  public:
    static constexpr std::size_t kMaxEarlyEvents = 64;
    static constexpr const char* kBuildDescription = "Tolva Application Manager";
    static constexpr const char* kProductId = "net.tolva.app-manager";
    static constexpr const char* kHostSignature = "linux";

    // The session record of this program: its name, identifier and version; build type 8
    // (qa) for a service class other than "production", else 1 (production).
    static TlAnalytics::SessionInfo applicationSession(const std::string& serviceClass);

    RunAnalytics(TlAnalytics::TlAnalyticsAPI& analytics, std::unique_ptr<CvaAnalyticsPrefs> prefs,
                 TlAnalytics::SessionInfo session);
    ~RunAnalytics() override;
    RunAnalytics(const RunAnalytics&) = delete;
    RunAnalytics& operator=(const RunAnalytics&) = delete;

    // Counts the run, then opens the session unless analytics is off.
    void startRun();
    // Mirrors "raw.disable" into store and follows the page's changes of it.
    void followConsentSetting(Preferences& store);
    void stopFollowingConsent();

    void submitEvent(const std::string& name, const Properties& properties) override;
    // Sends what is queued and ends the session; later events are dropped.
    void endRun() override;

    // Whether the user allows analytics (global.cfg). A switch that does not read as a bool
    // counts as off.
    bool allowed();
    // Waits until a session start or end in progress has finished (tests).
    void settle();

  private:
    enum class State { kPending, kStarting, kOpen, kOff, kEnded };

    void preferenceChanged(Preferences& store, const std::string& key,
                           const PreferenceHandle& entry) override;
    void openSession();
    // Ends the session when one was opened. Not while a start is in progress.
    void endIfOpened();
    void submitLocked(const std::string& name, const Properties& properties);
    // Runs fn on the control thread, after the previous control work finished.
    void control(std::function<void()> fn);
    void joinControl();

    TlAnalytics::TlAnalyticsAPI& analytics_;
    std::unique_ptr<CvaAnalyticsPrefs> prefs_;
    const TlAnalytics::SessionInfo session_;
    LoggingComponent* log_;

    // Guards state_ and early_; held while events are handed to analytics so that they keep
    // their order. Lock order: this, then the analytics implementation's own.
    std::mutex lock_;
    State state_ = State::kPending;
    bool opened_ = false;  // a session was opened and not ended yet
    std::vector<std::pair<std::string, Properties>> early_;

    std::mutex controlLock_;  // guards control_; never held while lock_ is wanted by control_
    std::thread control_;

    std::mutex consentLock_;  // guards consentStore_
    Preferences* consentStore_ = nullptr;
};

}  // namespace CV
