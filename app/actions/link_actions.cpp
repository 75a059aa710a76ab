// Links and account pages: openurl, accountsettings, openAcknowledgements and
// refreshLoginPage. Web pages go to the desktop's default handler; only the link kinds the
// program hands to the desktop anywhere (web pages and our own links) leave through here, so
// a page cannot start an arbitrary desktop handler.
#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/actions/action_support.h"
#include "app/actions/actions.h"
#include "app/app_controller.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "foundation/url.h"
#include "platform/open_with_default_handler.h"

namespace CV::actions {
namespace {

// The account web site when the service names none.
constexpr const char* kDefaultAccountSite = "https://account.tolva.example/";
// At most this many characters go to the desktop (the longest link the desktop takes).
constexpr std::size_t kMaxUrlLength = 2048;
// Schemes are compared after lowering their case; any other scheme is refused before the desktop
// sees the link.
constexpr std::array<const char*, 4> kOpenedSchemes = {"http", "https", "tlapp", "corvane"};

// Opens the link in the default handler; the reply says whether it went out.
HandlerStatus openLink(LoggingComponent* log, const ServerRequest& request, std::string url) {
    // Each path through openLink, success or any failure, ends in one reply carrying "accepted",
    // and the handler still reports handled.
    Reply reply;
    try {
        // Text with no "://" is not treated as a link at all and gets the "not a link" error
        // instead of the scheme check.
        const auto sep = url.find("://");
        if (sep == std::string::npos)
            throw UrlException();
        // A link with an empty host names this machine.
        if (const auto empty = url.find(":///"); empty != std::string::npos)
            url.replace(empty, 4, "://localhost/");
        if (url.size() > kMaxUrlLength)
            throw std::runtime_error("the link is too long");
        std::string scheme = url.substr(0, sep);
        for (char& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool allowed = false;
        for (const char* s : kOpenedSchemes)
            allowed = allowed || scheme == s;
        if (!allowed) {
            LogLine(log, kLogWarning) << "Refused to open a link of scheme '" << scheme << "'";
            throw std::runtime_error("links of this kind are not opened: " + scheme);
        }
        std::string error;
        if (!platform::openWithDefaultHandler(url, &error))
            throw std::runtime_error(error.empty() ? "the link could not be opened" : error);
        // The part from "?" on is cut off before logging, so query parameters stay out of the log.
        LogLine(log, kLogInfo) << "Opened " << url.substr(0, url.find('?'));
        reply.set("accepted", true);
    } catch (const UrlException&) {
        reply.set("accepted", false).set("error", "not a link: " + url);
    } catch (const std::exception& e) {
        reply.set("accepted", false).set("error", e.what());
    }
    reply.send(request);
    return kStatusHandled;
}

HandlerStatus openUrl(AppController& app, LoggingComponent* log,
                      const RefPtr<ServerRequest>& request) {
    // A missing body, a missing url or a url that is not text is refused with bad request and no
    // reply body; analytics is only sent for a text url.
    const auto body = action::bodyObject(*request);
    const json::Value* url = body ? json::find(*body, "url") : nullptr;
    if (!url || !url->IsString())
        return kStatusBadRequest;
    const std::string link(url->GetString(), url->GetStringLength());
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "openurl", "openurl", {{"url", link}});
    return openLink(log, *request, link);
}

HandlerStatus accountSettings(AppController& app, LoggingComponent* log,
                              const RefPtr<ServerRequest>& request) {
    const BraxServiceWebConfig config = app.serviceWebConfig();
    // Precedence: a webDomain in the body, then the service's profile address, then the built-in
    // account site.
    std::string site = config.urlProfile.empty() ? kDefaultAccountSite : config.urlProfile;
    if (const auto body = action::bodyObject(*request))
        site = text(*body, "webDomain", site);
    if (site.find("http") == std::string::npos)
        site = "https://" + site;
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "accountsettings", "accountsettings",
                             {{"url", site}});
    return openLink(log, *request, site);
}

HandlerStatus openAcknowledgements(AppController& app, LoggingComponent* log,
                                   const RefPtr<ServerRequest>& request) {
    const auto body = action::bodyObject(*request);
    std::string path;
    // A top-level acknowledgementsPath wins over item.path; both default to empty, and an empty
    // result is refused.
    if (body) {
        if (const json::Value* item = object(*body, "item"))
            path = text(*item, "path");
        path = text(*body, "acknowledgementsPath", path);
    }
    if (path.empty()) {
        Reply().set("message", kInvalidBody).send(*request, kStatusBadRequest);
        return kStatusBadRequest;
    }
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "openacknowledgements",
                             "openacknowledgements", {{"path", path}});
    std::error_code ec;
    std::string error;
    // The error_code overload keeps a bad path from throwing; anything that is not a regular file,
    // a directory included, is reported as missing.
    if (!std::filesystem::is_regular_file(path, ec))
        error = "no such file: " + path;
    else if (!platform::openWithDefaultHandler(path, &error) && error.empty())
        error = "the file could not be opened";
    if (!error.empty()) {
        LogLine(log, kLogError) << "Acknowledgements: " << error;
        // Failures still return handled, with "failed" in the body rather than an HTTP error
        // status.
        Reply().set("status", "failed").set("error", error).send(*request);
        return kStatusHandled;
    }
    Reply().set("status", "success").send(*request);
    return kStatusHandled;
}

}  // namespace

void registerLinkActions(ActionResource& resource, AppController& app) {
    // The log pointer is captured by value and the controller by reference, so both must outlive
    // the registered handlers.
    LoggingComponent* log = resource.log();
    resource.addAction(
        "openurl", [&app, log](const RefPtr<ServerRequest>& r) { return openUrl(app, log, r); });
    resource.addAction("accountsettings", [&app, log](const RefPtr<ServerRequest>& r) {
        return accountSettings(app, log, r);
    });
    resource.addAction("openAcknowledgements", [&app, log](const RefPtr<ServerRequest>& r) {
        return openAcknowledgements(app, log, r);
    });
    resource.addAction("refreshLoginPage", [&app](const RefPtr<ServerRequest>&) {
        // The handler returns at once without writing a reply body; abortLogin runs later on the
        // UI pool.
        app.jobManager().submit([&app] { app.abortLogin(); }, kUiPoolName);
        return kStatusHandled;
    });
}

}  // namespace CV::actions
