// Product tasks: install, update (also in its item form), upgrade, purchase, uninstall,
// cancel, checkforupdates and checkForChanges. Installs and updates run in the service; the
// handler submits them and hands back the service's task id, which the page matches with the
// progress events that follow. Uninstalls run through the deployment manager's helper.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/actions/action_support.h"
#include "app/actions/actions.h"
#include "app/app_controller.h"
#include "deployment/deployment_manager.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "platform/open_with_default_handler.h"
#include "servicelink/brax_service_client.h"

namespace CV::actions {
namespace {

constexpr const char* kSubmitted = "Successfully submitted install request.";
constexpr const char* kInstallFailed = "An error occurred attempting to install package.";
constexpr const char* kMissingUninstallItem = "missing uninstall item";
// Client preference that receives the time, in seconds since the epoch, of the last successful
// update check.
constexpr const char* kLastCheckedKey = "cva.updates.lastCheckedTime";
constexpr const char* kCheckAccepted = "check for updates job was accepted.";

// A member that is not a number counts as absent, so {"eventStreamRequestId": "7"} gives 0 while
// 12.9 gives 12.
std::int64_t eventStreamRequestId(const json::Value& body) {
    // A JSON number truncated toward zero; absent means 0.
    const auto id = number(body, "eventStreamRequestId");
    return id ? static_cast<std::int64_t>(*id) : 0;
}

// The answer to a submitted install or update (the same words for both).
HandlerStatus answerSubmission(const ServerRequest& request, int result, std::uint32_t taskId,
                               const BraxServiceClient& client) {
    // On failure the HTTP status is the failure status and the body's "status" is 500; on success
    // the body's "status" is 200 with the service's task id.
    if (result != 0) {
        Reply reply;
        reply.set("status", 500).set("message", kInstallFailed);
        // The service's own words help the interface say what went wrong; the code stays out.
        if (!client.lastError().empty())
            reply.set("reason", client.lastError());
        reply.send(request, kStatusFailure);
        return kStatusFailure;
    }
    // The unsigned task id is widened to a signed 64-bit number before it is stored in the reply.
    Reply()
        .set("status", 200)
        .set("message", kSubmitted)
        .set("taskId", static_cast<std::int64_t>(taskId))
        .send(request);
    return kStatusHandled;
}

HandlerStatus install(AppController& app, LoggingComponent* log,
                      const RefPtr<ServerRequest>& request) {
    LogLine(log, kLogDebug) << "Install request " << request->body();
    const auto body = action::bodyObject(*request);
    if (!body) {
        Reply().set("message", kInvalidBody).send(*request, kStatusBadRequest);
        return kStatusBadRequest;
    }
    std::string identifier;
    // Criteria precedence: params.versionCriteria, then item.version_criteria, then "*"; with item
    // {version_criteria: "1.2"} and params {versionCriteria: "2.0"} the service gets "2.0".
    std::string criteria = "*";
    if (const json::Value* item = object(*body, "item")) {
        identifier = text(*item, "identifier");
        criteria = text(*item, "version_criteria", criteria);
    }
    if (const json::Value* params = object(*body, "params"))
        criteria = text(*params, "versionCriteria", criteria);
    LogLine(log, kLogInfo) << "Installation request: [type:] id: " << identifier;

    std::uint32_t taskId = 0;
    BraxServiceClient client;
    const int result = client.installProduct(
        identifier, static_cast<double>(eventStreamRequestId(*body)), criteria, taskId);
    // A failed install is recorded in analytics as -1 rather than whatever taskId held.
    const std::int64_t shownId = result == 0 ? static_cast<std::int64_t>(taskId) : -1;
    // The install event is sent after the service call, whereas update sends its event before the
    // call.
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "install", "install",
                             {{"productIdentifier", identifier},
                              {"version", criteria},
                              {"taskId", std::to_string(shownId)},
                              {"installType", ""}});
    if (result != 0)
        LogLine(log, kLogError) << "Install of " << identifier << " failed (" << result
                                << "): " << client.lastError();
    return answerSubmission(*request, result, taskId, client);
}

// "update": a newer version in place of the installed one. The item form of the interface
// ({"type", "item": {"identifier"}}) is the same request with the defaults.
HandlerStatus update(AppController& app, LoggingComponent* log,
                     const RefPtr<ServerRequest>& request, const char* word = "update",
                     const char* fixedCriteria = nullptr) {
    LogLine(log, kLogDebug) << "Update request " << request->body();
    const auto body = action::bodyObject(*request);
    if (!body) {
        Reply().set("message", kInvalidBody).send(*request, kStatusBadRequest);
        return kStatusBadRequest;
    }
    // type is read only for logging and analytics; it does not change what the service is asked.
    const std::string type = text(*body, "type");
    std::string identifier;
    std::string criteria = "*";
    bool keepExisting = false;
    if (const json::Value* item = object(*body, "item")) {
        identifier = text(*item, "identifier");
        criteria = text(*item, "version_criteria", criteria);
        // keep_existing is false when missing or not a boolean.
        keepExisting = flag(*item, "keep_existing");
    }
    // A fixed criteria replaces whatever the item asked for; "upgrade" passes "*".
    if (fixedCriteria)
        criteria = fixedCriteria;
    LogLine(log, kLogInfo) << "Update request: [type:" << type << "] id: " << identifier;
    app.submitAnalyticsEvent(
        std::string(kAppRequestEvent) + word, word,
        {{"productIdentifier", identifier}, {"versionCriteria", criteria}, {"installType", type}});
    std::uint32_t taskId = 0;
    BraxServiceClient client;
    const int result =
        client.updateProduct(identifier, static_cast<double>(eventStreamRequestId(*body)), criteria,
                             keepExisting, taskId);
    if (result != 0)
        LogLine(log, kLogError) << "Update of " << identifier << " failed (" << result
                                << "): " << client.lastError();
    return answerSubmission(*request, result, taskId, client);
}

// "purchase": the product's page in the browser, where it can be bought.
HandlerStatus purchase(AppController& app, LoggingComponent* log,
                       const RefPtr<ServerRequest>& request) {
    const auto body = action::bodyObject(*request);
    if (!body) {
        Reply().set("message", kInvalidBody).send(*request, kStatusBadRequest);
        return kStatusBadRequest;
    }
    const json::Value* item = object(*body, "item");
    const std::string identifier = item ? text(*item, "identifier") : std::string();
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "purchase", "purchase",
                             {{"productIdentifier", identifier}, {"type", text(*body, "type")}});
    BraxServiceClient client;
    std::vector<BraxProduct> products;
    std::string page;
    // A failed catalogue call leaves page empty, which falls into the refusal below.
    if (client.listProducts(products) == 0) {
        for (const auto& p : products) {
            // The first product with the matching identifier wins; its buy_url is used unless
            // empty, then its product_url.
            if (p.get("identifier") != identifier)
                continue;
            page = p.get("buy_url").empty() ? p.get("product_url") : p.get("buy_url");
            break;
        }
    }
    Reply reply;
    // Only a web page goes to the browser: the address comes from the catalogue, not the page.
    if (page.rfind("https://", 0) != 0 && page.rfind("http://", 0) != 0) {
        // Also reached when no product matched or both addresses are empty; the reply still
        // reports handled, with accepted false.
        reply.set("accepted", false).set("error", "no store page for " + identifier);
        reply.send(*request);
        return kStatusHandled;
    }
    std::string error;
    const bool opened = platform::openWithDefaultHandler(page, &error);
    // The log level follows the outcome, and the platform's error text is appended only on
    // failure.
    LogLine(log, opened ? kLogInfo : kLogError)
        << "Store page of " << identifier << ": " << page << (opened ? "" : " (" + error + ")");
    reply.set("accepted", opened).set("url", page);
    if (!opened)
        reply.set("error", error);
    reply.send(*request);
    return kStatusHandled;
}

HandlerStatus uninstall(AppController& app, LoggingComponent* log,
                        const RefPtr<ServerRequest>& request) {
    try {
        const auto body = action::bodyObject(*request);
        // A missing body and a body without an item object fail the same way.
        const json::Value* item = body ? object(*body, "item") : nullptr;
        if (!item)
            throw std::runtime_error(kMissingUninstallItem);
        const std::string identifier = text(*item, "identifier");
        const std::string version = text(*item, "version");
        LogLine(log, kLogInfo) << "Uninstall: " << identifier << " v: '" << version << "'";
        app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "uninstall", "uninstall",
                                 {{"productIdentifier", identifier}, {"version", version}});
        // This id comes from the deployment manager, not the service; cancel below does not send
        // ids under 1 to the service.
        const std::int64_t taskId = app.deploymentManager().uninstall(identifier, version, 0);
        Reply()
            .set("status", 200)
            .set("message", "submitted")
            .set("taskId", static_cast<std::int64_t>(taskId))
            .send(*request);
        return kStatusHandled;
    } catch (const std::exception& e) {
        LogLine(log, kLogError) << "Error with uninstall request: " << e.what();
        // Any exception, a missing item included, answers with body status 500 and the failure
        // status.
        Reply().set("status", 500).set("message", e.what()).send(*request, kStatusFailure);
        return kStatusFailure;
    }
}

HandlerStatus cancel(AppController& app, LoggingComponent* log,
                     const RefPtr<ServerRequest>& request) {
    const auto body = action::bodyObject(*request);
    // A missing body is refused without writing a reply body.
    if (!body)
        return kStatusBadRequest;
    std::vector<double> ids;
    // taskId and taskIds are combined, and duplicates are kept, so an id given in both is sent to
    // the service twice.
    if (const auto one = number(*body, "taskId"))
        ids.push_back(*one);
    if (const json::Value* many = json::find(*body, "taskIds"); many && many->IsArray())
        for (const auto& v : many->GetArray())
            if (v.IsNumber())
                ids.push_back(v.GetDouble());
    std::string shown;
    std::vector<std::uint32_t> serviceIds;
    for (double id : ids) {
        // shown lists every requested id, service task or not, separated by commas: ids 5 and -2
        // give "5,-2".
        shown += (shown.empty() ? "" : ",") + std::to_string(static_cast<std::int64_t>(id));
        // Local ids (uninstalls, below zero) are not the service's to cancel.
        if (id >= 1 && id <= 4294967295.0)
            serviceIds.push_back(static_cast<std::uint32_t>(id));
        else
            LogLine(log, kLogInfo)
                << "Cancel: task " << static_cast<std::int64_t>(id) << " is not a service task";
    }
    // The analytics event is sent even when no service id remains.
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "canceltask", "canceltask",
                             {{"taskId", shown}});
    // With only local ids nothing goes to the service; like every path of cancel, this returns
    // without a reply body.
    if (serviceIds.empty())
        return kStatusHandled;
    // The cancel call runs on the service strand, in order with the other service traffic; the
    // handler does not wait, and the outcome reaches only the log.
    app.jobManager().submit(
        [serviceIds, log] {
            BraxServiceClient client;
            std::string reply;
            const int result = client.cancelTasks(serviceIds, reply);
            LogLine(log, result == 0 ? kLogInfo : kLogError)
                << "Cancel: " << (result == 0 ? reply : client.lastError());
        },
        kBraxPoolName, kBraxStrandName);
    return kStatusHandled;
}

HandlerStatus checkForUpdates(AppController& app, LoggingComponent* log,
                              const RefPtr<ServerRequest>& request) {
    const auto body = action::bodyObject(*request);
    const std::string context = body ? text(*body, "requestContext") : std::string();
    // The reply goes out before the check is queued, so the accepted message does not mean the
    // check succeeded.
    Reply().set("status", 200).set("message", kCheckAccepted).send(*request);
    app.jobManager().submit(
        [&app, context, log] {
            BraxServiceClient client;
            // On failure the last-checked time is left as it was.
            const int result = client.checkForUpdate(context);
            if (result != 0) {
                LogLine(log, kLogError) << "Check for updates failed: " << client.lastError();
                return;
            }
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            // Seconds since the epoch are narrowed to int for the preference store.
            app.preferences().clientStore().setInt(kLastCheckedKey, static_cast<int>(now));
        },
        kBraxPoolName, kBraxStrandName);
    return kStatusHandled;
}

}  // namespace

void registerProductActions(ActionResource& resource, AppController& app) {
    LoggingComponent* log = resource.log();
    resource.addAction(
        "install", [&app, log](const RefPtr<ServerRequest>& r) { return install(app, log, r); });
    resource.addAction("update",
                       [&app, log](const RefPtr<ServerRequest>& r) { return update(app, log, r); });
    // "upgrade": the newest version in place of the installed one, whatever the criteria.
    resource.addAction("upgrade", [&app, log](const RefPtr<ServerRequest>& r) {
        // The analytics event is named "upgrade" and the criteria is forced to "*" after the item
        // is read.
        return update(app, log, r, "upgrade", "*");
    });
    resource.addAction(
        "purchase", [&app, log](const RefPtr<ServerRequest>& r) { return purchase(app, log, r); });
    resource.addAction("uninstall", [&app, log](const RefPtr<ServerRequest>& r) {
        return uninstall(app, log, r);
    });
    resource.addAction("cancel",
                       [&app, log](const RefPtr<ServerRequest>& r) { return cancel(app, log, r); });
    resource.addAction("checkforupdates", [&app, log](const RefPtr<ServerRequest>& r) {
        return checkForUpdates(app, log, r);
    });
    resource.addAction("checkForChanges", [&app, log](const RefPtr<ServerRequest>&) {
        // checkForChanges only writes a log line on the service strand; it makes no service call
        // and returns handled at once.
        app.jobManager().submit([log] { log->info("Checking for changes on service side..."); },
                                kBraxPoolName, kBraxStrandName);
        return kStatusHandled;
    });
}

void registerAll(ActionResource& resource, AppController& app) {
    registerProductActions(resource, app);
    registerLinkActions(resource, app);
    registerManifestActions(resource, app);
    registerProgramActions(resource, app);
    registerSupportActions(resource, app);
    registerSelfUpdateActions(resource, app);
}

}  // namespace CV::actions
