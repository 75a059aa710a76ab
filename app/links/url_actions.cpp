/*
 * Turns a link text into one action object chosen by its first path segment, lets that action
 * check its URL in init, and has run forward to one UrlActionTarget operation. urlActionFactory
 * binds makeUrlAction to one target by reference, so that target must outlive the returned
 * factory.
 */
#include "app/links/url_actions.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "app/launch_urls.h"

namespace CV {

bool InstallUrlAction::init(const Url& url) {
    UrlAction::init(url);
    return hasParameter("id");
}

void InstallUrlAction::run() {
    const std::string id = parameter("id");
    if (id.empty())
        throw std::runtime_error("URL is missing a content identifier");
    target_.requestContentInstallation(id);
}

void IdentityUrlAction::run() {
    // A missing URL gives an empty text, so the marker is not found and the code/state branch
    // runs.
    const std::string& text = url() ? url()->text() : std::string();
    const std::size_t marker = text.find(kBrowserMarker);
    if (marker != std::string::npos) {
        // From the marker's "?" to the end: the authorize query for the user's browser.
        target_.loginExternal(text.substr(marker + 3));
        return;
    }
    target_.loginOAuth2(parameter("code"), parameter("state"));
}

void AbortLoginUrlAction::run() {
    target_.abortExternalLogin();
}

void OpenAction::run() {
    target_.notifyAppOpenRequest(parameter("source"), parameter("version"));
}

std::unique_ptr<UrlAction> makeUrlAction(const std::string& link, UrlActionTarget& target) {
    std::string text = link;
    // Leading and trailing quotes are dropped independently, so a quote on only one side is
    // removed too.
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '"')
        text.pop_back();
    if (text.find(kLaunchUrlScheme) == std::string::npos)
        return nullptr;
    const Url url(text);
    const std::vector<std::string> segments = url.pathSegments(Url::eUnescape::kYes);
    if (segments.empty())
        return nullptr;
    std::string word = segments.front();
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::unique_ptr<UrlAction> action;
    if (word == "install")
        action = std::make_unique<InstallUrlAction>(target);
    else if (word == "identity")
        action = std::make_unique<IdentityUrlAction>(target);
    else if (word == "abortlogin")
        action = std::make_unique<AbortLoginUrlAction>(target);
    else if (word == "open")
        action = std::make_unique<OpenAction>(target);
    else
        return nullptr;
    // An action that refuses its URL, such as install without "id", makes the whole link yield
    // null.
    if (!action->init(url))
        return nullptr;
    return action;
}

UrlActionFactory urlActionFactory(UrlActionTarget& target) {
    return [&target](const std::string& link) { return makeUrlAction(link, target); };
}

}  // namespace CV
