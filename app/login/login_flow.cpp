/*
 * Drives a sign-in. newSignInAddress records a pending attempt, and loginOAuth2 accepts the
 * provider's redirect only when its state matches that attempt. It then exchanges the code over
 * HTTP and signs in at the service on a job of the brax pool. Window work is posted to the UI pool
 * through onUi, which holds the host only weakly and drops the work once the host is gone. The
 * mutex guards the host pointer and the attempt. Failures are logged and dispatched on the
 * login-failed topic, and the sign-in page is brought back. loginExternal instead opens the
 * authorize address in the user's browser.
 */
#include "app/login/login_flow.h"

#include "app/login/login_window_host.h"
#include "foundation/job.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "platform/open_with_default_handler.h"

namespace CV {

namespace {

constexpr const char* kBraxPool = "job.pool.brax";
constexpr const char* kBraxStrand = "job.strand.brax";

class LoginFailedPayload : public Serializable {
  public:
    explicit LoginFailedPayload(std::string reason) : reason_(std::move(reason)) {}
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        obj.SetObject();
        json::set(obj, "accountType", LoginFlow::kAccountType, alloc);
        json::set(obj, "reason", reason_, alloc);
        return true;
    }

  private:
    std::string reason_;
};

// The service's account reply: nothing of it is needed here (the service announces the
// account on its event stream); it only has to be an account record.
class AccountReply : public BraxAccountReader {
  public:
    bool readAccount(const std::string& reply) override {
        const auto doc = json::tryParse(reply);
        // Any JSON object is accepted; text that is not JSON, or JSON that is not an object, makes
        // readAccount return false.
        return doc && doc->IsObject();
    }
};

}  // namespace

LoginFlow::LoginFlow(Dependencies deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : Logger::instance().getComponent("Login")) {
    // Missing dependencies get defaults here, so later code calls openInBrowser, serviceLogin and
    // jobs without null checks.
    if (!deps_.openInBrowser)
        deps_.openInBrowser = [](const std::string& url, std::string* error) {
            return platform::openWithDefaultHandler(url, error);
        };
    if (!deps_.serviceLogin)
        deps_.serviceLogin = [](const BraxAccountCredentials& credentials, double streamId) {
            // Each sign-in builds its own client and reply reader; the reply is only validated and
            // nothing of it is kept.
            BraxServiceClient client;
            AccountReply reply;
            client.accountLogin(reply, {}, credentials, streamId);
        };
    if (!deps_.jobs)
        deps_.jobs = &JobManager::instance();
    // The pool is created only when absent, so a pool made earlier under this name is reused as it
    // is.
    if (!deps_.jobs->pool(kBraxPool))
        deps_.jobs->createPoolWithStrand(kBraxPool, kBraxStrand, 1);
}

void LoginFlow::setHost(std::weak_ptr<LoginWindowHost> host) {
    std::lock_guard<std::mutex> guard(lock_);
    // Taken once here: a host that expires later still counts as present, and onUi then simply
    // skips its work.
    hasHost_ = !host.expired();
    host_ = std::move(host);
}

std::string LoginFlow::currentState() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Empty before any newSignInAddress and after loginOAuth2 has spent the attempt.
    return hasAttempt_ ? attempt_.state : std::string();
}

void LoginFlow::event(const std::string& word, Properties extra) {
    // With no analytics callback, events are dropped.
    if (deps_.analytics)
        deps_.analytics(kEventPrefix + word, word, std::move(extra));
}

void LoginFlow::onUi(std::function<void(LoginWindowHost&)> work) {
    std::weak_ptr<LoginWindowHost> host;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The weak pointer is copied under the lock so that submit runs without holding lock_.
        host = host_;
    }
    deps_.jobs->submit(
        [host, work = std::move(work)] {
            if (auto h = host.lock())
                work(*h);
        },
        kUiPoolName);
}

std::string LoginFlow::newSignInAddress() {
    // The endpoint is built outside the lock; each call replaces the attempt, so only the latest
    // sign-in page's state is accepted.
    OAuth2Endpoint endpoint = OAuth2Endpoint::fromWebConfig(
        deps_.webConfig ? deps_.webConfig() : BraxServiceWebConfig(), deps_.defaults);
    std::string url = endpoint.authorizeUrl();
    std::lock_guard<std::mutex> guard(lock_);
    attempt_ = std::move(endpoint);
    hasAttempt_ = true;
    return url;
}

void LoginFlow::loginOAuth2(const std::string& code, const std::string& state) {
    event("loginoauth2");
    OAuth2Endpoint endpoint;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!hasHost_)
            return;
        // Only the attempt this run started, and only once: the state is what ties the
        // provider's redirect to the sign-in page we showed.
        if (!hasAttempt_ || state.empty() || state != attempt_.state) {
            log_->warning(
                "A sign-in redirect was refused: its state is not the one of the "
                "current sign-in");
            return;
        }
        if (code.empty()) {
            log_->warning("A sign-in redirect was refused: it carries no code");
            return;
        }
        endpoint = attempt_;
        hasAttempt_ = false;  // spent
    }
    // The attempt is already spent at this point, so the user needs the fresh sign-in page that
    // failed() shows.
    if (!deps_.http) {
        failed(std::string(kExchangeFailedLine) + "no HTTP client");
        return;
    }
    // Callbacks hold only a weak pointer, so a flow destroyed before the exchange ends ignores the
    // result. On success, the job takes a strong reference so the flow lives until loginAtService
    // runs. A flow not owned by a shared_ptr gets an empty weak pointer, and its results are
    // dropped.
    std::weak_ptr<LoginFlow> weak = weak_from_this();
    exchangeOAuth2Code(*deps_.http, endpoint, code)
        ->then(
            [weak](const OAuth2Credentials& credentials) {
                auto self = weak.lock();
                if (!self)
                    return;
                self->log_->info(kExchangedLine);
                self->deps_.jobs->submit([self, credentials] { self->loginAtService(credentials); },
                                         kBraxPool, kBraxStrand);
            },
            [weak](const PromiseError& e) {
                if (auto self = weak.lock())
                    self->failed(kExchangeFailedLine + e.message);
            });
}

void LoginFlow::failed(const std::string& line) {
    LogLine(log_, kLogError) << line;
    // The user is told and gets a fresh sign-in page, instead of a view that stops moving.
    if (auto notifier = deps_.notifier ? deps_.notifier() : nullptr)
        notifier->dispatch(kLoginFailedTopic, LoginFailedPayload(line));
    // Only a visible window is sent back to the sign-in page; a hidden one stays hidden.
    onUi([](LoginWindowHost& host) {
        if (host.visible())
            host.showSignInPage();
    });
}

void LoginFlow::loginAtService(const OAuth2Credentials& credentials) {
    BraxAccountCredentials account;
    account.accessToken = credentials.accessToken;
    account.refreshToken = credentials.refreshToken;
    account.serviceName = kAccountType;
    account.expiry = credentials.expiry;
    try {
        // Without a stream id provider, 0 is passed.
        deps_.serviceLogin(account, deps_.eventStreamRequestId ? deps_.eventStreamRequestId() : 0);
    } catch (const std::exception& e) {
        // These are the same steps as failed(), but the dispatched reason is the bare exception
        // text, and the log uses its own prefix; only std::exception is caught.
        const std::string reason = e.what();
        event("loginoauth2.fail", {{"reason", reason}});
        LogLine(log_, kLogError) << "Error handling query: " << reason;
        if (auto notifier = deps_.notifier ? deps_.notifier() : nullptr)
            notifier->dispatch(kLoginFailedTopic, LoginFailedPayload(reason));
        onUi([](LoginWindowHost& host) {
            if (host.visible())
                host.showSignInPage();
        });
        return;
    }
    log_->info("Signed in at the service");
    // Success hides the window whether or not it was visible.
    onUi([](LoginWindowHost& host) { host.hide(); });
}

void LoginFlow::loginExternal(const std::string& browserQuery) {
    event("loginexternal", {{"browserQuery", browserQuery}});
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Without a window host, the browser is not opened either.
        if (!hasHost_)
            return;
    }
    // shared_from_this throws std::bad_weak_ptr when the flow is not owned by a shared_ptr.
    auto self = shared_from_this();
    onUi([self, browserQuery](LoginWindowHost& host) {
        const OAuth2Endpoint endpoint = OAuth2Endpoint::fromWebConfig(
            self->deps_.webConfig ? self->deps_.webConfig() : BraxServiceWebConfig(),
            self->deps_.defaults);
        // The query starts with "?", so a link ending in idp?a=1 gives bareAuthorizePath()
        // followed by "?a=1".
        const std::string address = endpoint.bareAuthorizePath() + browserQuery;
        // The waiting page is shown before the browser is asked, and it stays even if opening
        // fails.
        host.showPage(self->deps_.waitingPage);
        std::string error;
        if (self->deps_.openInBrowser(address, &error))
            self->log_->info("The sign-in page was opened in the browser");
        else
            LogLine(self->log_, kLogError) << "The browser could not be opened: " << error;
    });
}

void LoginFlow::abortLogin() {
    event("abortlogin");
    onUi([](LoginWindowHost& host) {
        // This checks hasView rather than visible, so a hidden window that has a view is also
        // reset.
        if (host.hasView())
            host.showSignInPage();
    });
}

void LoginFlow::abortExternalLogin() {
    event("abortexternallogin");
    // This has the same effect as abortLogin; only the analytics event differs.
    onUi([](LoginWindowHost& host) {
        if (host.hasView())
            host.showSignInPage();
    });
}

}  // namespace CV
