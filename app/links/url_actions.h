// The actions of "tlapp://" links: a link names its action in the first path segment (the
// host is ignored) and carries its parameters in the query.
//
//   tlapp://<host>/install?id=<content>            ask the interface to install a content
//   tlapp://<host>/identity/...?code=..&state=..   complete a sign-in (the provider's redirect)
//   tlapp://<host>/identity/.../idp?<query>        start a sign-in in the user's browser
//   tlapp://<host>/abortlogin                      give up a sign-in in the user's browser
//   tlapp://<host>/open?source=..&version=..       tell the interface which program opened us
//
// makeUrlAction parses a link into its action; the action calls back into a UrlActionTarget
// (the application controller), whose operations schedule their own work. Actions are built,
// initialised, run once and destroyed on the thread that handles the links.
#pragma once

#include <memory>
#include <string>

#include "app/url_action.h"

namespace CV {

// What link actions ask of the application.
class UrlActionTarget {
  public:
    virtual ~UrlActionTarget() = default;
    virtual void requestContentInstallation(const std::string& contentIdentifier) = 0;
    // The identity provider sent the browser back with a code for the sign-in `state`.
    virtual void loginOAuth2(const std::string& code, const std::string& state) = 0;
    // Sign in in the user's browser with this authorize query (starts with "?").
    virtual void loginExternal(const std::string& browserQuery) = 0;
    virtual void abortExternalLogin() = 0;
    virtual void notifyAppOpenRequest(const std::string& sourceIdentifier,
                                      const std::string& sourceVersion) = 0;
};

class TargetedUrlAction : public UrlAction {
  public:
    explicit TargetedUrlAction(UrlActionTarget& target) : target_(target) {}

  protected:
    UrlActionTarget& target_;
};

class InstallUrlAction : public TargetedUrlAction {
  public:
    using TargetedUrlAction::TargetedUrlAction;
    // Needs the parameter "id" (it may be empty here; run refuses that).
    bool init(const Url& url) override;
    // Throws std::runtime_error "URL is missing a content identifier" for an empty "id".
    void run() override;
};

class IdentityUrlAction : public TargetedUrlAction {
  public:
    static constexpr const char* kBrowserMarker = "idp?";
    using TargetedUrlAction::TargetedUrlAction;
    void run() override;
};

class AbortLoginUrlAction : public TargetedUrlAction {
  public:
    using TargetedUrlAction::TargetedUrlAction;
    void run() override;
};

class OpenAction : public TargetedUrlAction {
  public:
    using TargetedUrlAction::TargetedUrlAction;
    void run() override;
};

// The action of a link, or null: the link holds no "tlapp://" (written exactly so), has no
// path, names no known action (compared in lower case) or lacks a required parameter. One
// pair of surrounding double quotes is removed first. Throws UrlException for a text that
// cannot be parsed as a URL (which a text with "tlapp://" always can).
std::unique_ptr<UrlAction> makeUrlAction(const std::string& link, UrlActionTarget& target);

// The factory for AppController::setUrlActionFactory.
UrlActionFactory urlActionFactory(UrlActionTarget& target);

}  // namespace CV
