// CV::LoginFlow: the user's sign-in with the maker's identity provider (OAuth2 authorization
// code), from the sign-in page to the account in the background service.
//
//   sign-in page (the sign-in view, or the user's browser) → the provider's redirect link
//   "tlapp://localhost/identity/v1/tolva?code=..&state=.." → loginOAuth2 → the code is
//   exchanged for tokens at the provider → the tokens go to the service (account login on
//   the service strand) → the service announces the account on its event stream.
//
// Each sign-in page shown starts an attempt with a new state; a code is taken only with the
// state of the current attempt, and only once (a forged, stale or replayed redirect is
// refused and logged, and nothing is exchanged). Codes and tokens never reach a log line.
// The application keeps no token: they live in the attempt and then in the service.
//
// Ownership: shared (jobs hold it); the controller makes one. Threads: the operations may be
// called on any thread; work on the sign-in view is posted to "pool.ui", the service login
// runs on "job.pool.brax"/"job.strand.brax", the token exchange on the HTTP client's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/login/oauth2.h"
#include "foundation/ref_ptr.h"
#include "foundation/remote_event_dispatcher.h"
#include "servicelink/brax_service_client.h"

namespace CV {

class JobManager;
class LoggingComponent;
class LoginWindowHost;

class LoginFlow : public std::enable_shared_from_this<LoginFlow> {
  public:
    static constexpr const char* kEventPrefix = "net.tolva.app-manager.account.";
    static constexpr const char* kLoginFailedTopic = "cva.user.login.failed";
    static constexpr const char* kAccountType = "tolva";
    static constexpr const char* kExchangedLine =
        "Succesfully exchanged OAuth2 code for access tokens.";
    static constexpr const char* kExchangeFailedLine = "Could not exchange OAuth2 code; ";

    using Properties = std::vector<std::pair<std::string, std::string>>;

    struct Dependencies {
        JobManager* jobs = nullptr;
        // The service's web configuration of the moment (the provider and the client).
        std::function<BraxServiceWebConfig()> webConfig;
        OAuth2Defaults defaults;
        IHttpRequest* http = nullptr;
        // Submits one usage event (name, action word, further properties).
        std::function<void(const std::string&, const std::string&, Properties)> analytics;
        // Where topics for the interface go (may give null).
        std::function<RefPtr<RemoteEventDispatcher>()> notifier;
        // The event stream request id the relay holds (0 when none).
        std::function<double()> eventStreamRequestId;
        // Opens an address in the user's browser (default: the desktop's handler).
        std::function<bool(const std::string& url, std::string* error)> openInBrowser;
        // The service's account login (default: a service client's accountLogin for the user
        // this program runs as); throws on failure.
        std::function<void(const BraxAccountCredentials&, double eventStreamRequestId)>
            serviceLogin;
        // The interface's page shown while the user signs in in the browser.
        std::string waitingPage;
        // Where the sign-in logs (default: the program's "Login" channel).
        LoggingComponent* log = nullptr;
    };

    explicit LoginFlow(Dependencies deps);

    // The sign-in view (UI thread); null: no view, so codes are not taken.
    void setHost(std::weak_ptr<LoginWindowHost> host);

    // A fresh authorize address; starts a new attempt (the previous one's state is void).
    std::string newSignInAddress();

    // The provider sent the browser back with a code for `state`.
    void loginOAuth2(const std::string& code, const std::string& state);
    // Sign in in the user's browser with this authorize query ("?…").
    void loginExternal(const std::string& browserQuery);
    // Back to a fresh sign-in page in the view.
    void abortLogin();
    // Gives up a sign-in in the browser: the view shows the sign-in page again.
    void abortExternalLogin();

    // The state of the current attempt ("" when none waits for a code). For tests.
    std::string currentState() const;

  private:
    void event(const std::string& word, Properties extra = {});
    void onUi(std::function<void(LoginWindowHost&)> work);
    void failed(const std::string& reason);
    void loginAtService(const OAuth2Credentials& credentials);

    Dependencies deps_;
    LoggingComponent* log_;
    mutable std::mutex lock_;  // guards host_, attempt_, hasAttempt_
    std::weak_ptr<LoginWindowHost> host_;
    bool hasHost_ = false;
    OAuth2Endpoint attempt_;
    bool hasAttempt_ = false;
};

}  // namespace CV
