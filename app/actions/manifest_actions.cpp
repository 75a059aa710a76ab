// Manifests and packages: releaseNotes, releaseManifest (with this machine's requirement
// check), productPackages, installationViability and launchinstaller. The service keeps the
// manifests; these handlers ask it and read what it answers.
#include <filesystem>
#include <string>
#include <system_error>

#include "app/actions/action_support.h"
#include "app/actions/actions.h"
#include "app/app_controller.h"
#include "deployment/package_manifest.h"
#include "deployment/requirements_validation.h"
#include "foundation/logger.h"
#include "platform/manifest_platform.h"
#include "servicelink/brax_service_client.h"

namespace CV::actions {
namespace {

// Where release notes are looked up when the manifest names none.
constexpr const char* kHomePage = "https://tolva.example/";
// These texts also reach the page as the "reason" of replies, since callers pass e.what() through.
constexpr const char* kNoService = "Error communicating with service";
constexpr const char* kInvalidManifest = "invalid manifest object";

// The manifest of one release, as the service has it. "*" (or nothing) asks for the newest.
PackageManifest fetchManifest(const std::string& identifier, const std::string& version) {
    // A fresh service client per call; a non-zero result is reported only as the generic service
    // error, and the client's own error text is not carried along.
    BraxServiceClient client;
    std::string reply;
    // "*" and an empty version both reach the service as an empty version.
    const std::string wanted = version == "*" ? std::string() : version;
    if (client.releaseManifest(identifier, wanted, std::string(platform::manifestPlatformKey()),
                               reply) != 0)
        throw std::runtime_error(kNoService);
    const auto doc = json::tryParse(reply);
    PackageManifest manifest;
    // A reply that does not parse, is not an object or fails deserialize ends in the same
    // invalid-manifest error.
    if (!doc || !doc->IsObject() || !manifest.deserialize(*doc))
        throw std::runtime_error(kInvalidManifest);
    return manifest;
}

HandlerStatus releaseNotes(AppController& app, LoggingComponent* log,
                           const RefPtr<ServerRequest>& request) {
    // url is always set before the reply: from the manifest on success, or the home page on any
    // failure.
    std::string url;
    std::string identifier;
    try {
        const auto body = action::bodyObject(*request);
        if (!body)
            throw std::runtime_error(kInvalidBody);
        identifier = text(*body, "productId");
        std::string version = text(*body, "version");
        const std::string locale = text(*body, "locale");
        if (identifier.empty())
            throw std::runtime_error("Empty product id.");
        // An empty version becomes "*", which fetchManifest turns back into an empty one, so both
        // mean the same request.
        if (version.empty())
            version = "*";
        const PackageManifest manifest = fetchManifest(identifier, version);
        const auto& notes = manifest.releaseNotes();
        // Lookup order is "<locale>_url", then "en_url"; with locale "de" the keys tried are
        // "de_url" then "en_url", and an empty locale tries "_url" first.
        auto it = notes.find(locale + "_url");
        if (it == notes.end())
            it = notes.find("en_url");
        if (it == notes.end())
            throw std::runtime_error("no release notes address in the manifest");
        url = it->second;
        // The analytics event is only sent once an address was found; failures skip it.
        app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "releasenotes", "releasenotes",
                                 {{"productIdentifier", identifier}, {"url", url}});
    } catch (const std::exception& e) {
        LogLine(log, kLogError) << "Unable to get release notes url: " << e.what();
        // Any failure, a missing body or service error included, still answers with a url and
        // never with an error status.
        url = kHomePage;
    }
    Reply().set("url", url).send(*request);
    return kStatusHandled;
}

HandlerStatus releaseManifest(LoggingComponent* log, const RefPtr<ServerRequest>& request) {
    try {
        const auto body = action::bodyObject(*request);
        if (!body)
            throw std::runtime_error(kInvalidBody);
        const PackageManifest manifest =
            fetchManifest(text(*body, "productId"), text(*body, "version"));
        // The check is asynchronous: the handler returns handled at once and one of the two
        // callbacks below writes the reply later.
        auto check = RequirementsValidation::validate(manifest);
        // The request stays alive with the callbacks, which answer it when the check is done.
        check->then(
            [request, manifest](const RequirementsValidation& result) {
                Reply reply;
                reply.set("status", "valid");
                json::Value m(rapidjson::kObjectType);
                manifest.serialize(m, reply.allocator());
                reply.set("manifest", std::move(m));
                // meetsRequirements is true exactly when the check found no violations; the full
                // result is serialized alongside it for the page.
                reply.set("meetsRequirements", result.violations.empty());
                json::Value v(rapidjson::kObjectType);
                result.serialize(v, reply.allocator());
                reply.set("validation", std::move(v));
                reply.send(*request);
            },
            [request, log](const PromiseError& e) {
                LogLine(log, kLogError) << "Requirements check failed: " << e.message;
                Reply().set("status", "invalid").set("reason", e.message).send(*request);
            });
    } catch (const std::exception& e) {
        LogLine(log, kLogError) << "Release manifest: " << e.what();
        // Errors before the check starts (no body, service failure, bad manifest) answer at once
        // with the same "invalid" status and reason that the failure callback uses.
        Reply().set("status", "invalid").set("reason", e.what()).send(*request);
    }
    return kStatusHandled;
}

// Answers {"status": "valid", "payload": <the service's reply>} when the reply is JSON.
template <typename Ask>
HandlerStatus passThrough(LoggingComponent* log, const RefPtr<ServerRequest>& request,
                          const char* what, Ask&& ask) {
    try {
        const auto body = action::bodyObject(*request);
        if (!body)
            throw std::runtime_error(kInvalidBody);
        BraxServiceClient client;
        std::string reply;
        // ask returns the service call's result code and fills reply; 0 means the call succeeded.
        const int result = ask(client, *body, reply);
        // The reply is only parsed after a successful call; a failed call leaves doc empty without
        // attempting a parse.
        const auto doc = result == 0 ? json::tryParse(reply) : std::nullopt;
        Reply answer;
        if (doc) {
            answer.set("status", "valid").setValue("payload", *doc);
        } else {
            answer.set("status", "invalid");
            // The reason is the client's error after a failed call, or a fixed text when the call
            // succeeded but the reply did not parse; the log line prints the client's error in
            // both cases.
            answer.set("reason", result != 0 ? client.lastError() : "the reply is not JSON");
            LogLine(log, kLogError) << what << ": " << client.lastError();
        }
        answer.send(*request);
        return kStatusHandled;
    } catch (const std::exception& e) {
        // A missing body or any thrown error answers bad request with the reason and no "status"
        // member.
        Reply().set("reason", e.what()).send(*request, kStatusBadRequest);
        return kStatusBadRequest;
    }
}

HandlerStatus launchInstaller(AppController& app, LoggingComponent* log,
                              const RefPtr<ServerRequest>& request) {
    const auto body = action::bodyObject(*request);
    const std::string path = body ? text(*body, "pathToInstaller") : std::string();
    const std::string identifier = body ? text(*body, "identifier") : std::string();
    // The event is sent before any check, so it also records an empty path or identifier.
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "launchinstaller", "launchinstaller",
                             {{"productIdentifier", identifier}, {"path", path}});
    if (path.empty()) {
        log->info("Told of a ready installer but no path provided");
        // No path here writes a reply body; the caller learns the outcome from the returned status
        // alone, and a found installer is only logged.
        return kStatusBadRequest;
    }
    std::error_code ec;
    // The error_code overload turns a location that cannot be inspected into not found instead of
    // an exception.
    if (!std::filesystem::exists(path, ec)) {
        log->info("Ready installer not found at path: " + path);
        return kStatusNotFound;
    }
    log->info("installer ready for '" + identifier + "' @ " + path);
    return kStatusHandled;
}

}  // namespace

void registerManifestActions(ActionResource& resource, AppController& app) {
    LoggingComponent* log = resource.log();
    resource.addAction("releaseNotes", [&app, log](const RefPtr<ServerRequest>& r) {
        return releaseNotes(app, log, r);
    });
    resource.addAction("releaseManifest",
                       [log](const RefPtr<ServerRequest>& r) { return releaseManifest(log, r); });
    resource.addAction("productPackages", [log](const RefPtr<ServerRequest>& r) {
        return passThrough(log, r, "Product packages",
                           [](BraxServiceClient& c, const json::Value& body, std::string& out) {
                               return c.availableToInstall(text(body, "productId"), out);
                           });
    });
    resource.addAction("installationViability", [log](const RefPtr<ServerRequest>& r) {
        return passThrough(log, r, "Installation viability",
                           [](BraxServiceClient& c, const json::Value& body, std::string& out) {
                               return c.installationViability(text(body, "productId"),
                                                              text(body, "packageUUID"), out);
                           });
    });
    resource.addAction("launchinstaller", [&app, log](const RefPtr<ServerRequest>& r) {
        return launchInstaller(app, log, r);
    });
}

}  // namespace CV::actions
