// Program control: appstartup (the page reports its start; client start follows), restart
// (the interface is loaded again), restartservice (one repair of the service per run) and
// resetDb (the service's product database rebuilt from the products folder).
#include <chrono>
#include <string>

#include "app/actions/action_support.h"
#include "app/actions/actions.h"
#include "app/app_controller.h"
#include "deployment/deployment_manager.h"
#include "foundation/job_manager.h"
#include "foundation/logger.h"

namespace CV::actions {
namespace {

// How long the page's start report waits for client start (a handshake and a registration,
// each bounded by the service link's own limits).
constexpr std::chrono::seconds kClientStartLimit{15};

// What the page tells of itself when it starts. Both fields are read and have no further
// effect; absent fields stay unset.
struct AppStartupRequest : Deserializable {
    std::string clientVersion;
    bool enableDebugLogging = false;
    bool deserialize(const json::Value& obj) override {
        clientVersion = text(obj, "clientVersion");
        enableDebugLogging = flag(obj, "enableDebugLogging");
        return true;
    }
};

HandlerStatus appStartup(AppController& app, LoggingComponent* log,
                         const RefPtr<ServerRequest>& request) {
    const auto body = action::bodyObject(*request);
    // The page hears back once client start has run: its event stream is registered by then,
    // so the events of a task it submits right after the reply come to this program (or the
    // page has been told that the service is missing). Client start handshakes and takes the
    // service's web configuration, which the reply carries.
    if (!app.runClientStartup(kClientStartLimit))
        log->error("Client start did not complete in time");
    if (body) {
        AppStartupRequest startup;
        startup.deserialize(*body);
        LogLine(log, kLogInfo) << "The interface started (client version '" << startup.clientVersion
                               << "')";
        Reply reply;
        json::Value config(rapidjson::kObjectType);
        app.serviceWebConfig().serialize(config, reply.allocator());
        reply.set("accepted", true).set("serviceWebConfig", std::move(config));
        reply.send(*request);
    }
    return kStatusHandled;
}

HandlerStatus resetDb(AppController& app, LoggingComponent* log,
                      const RefPtr<ServerRequest>& request) {
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "resetdb", "resetdb");
    bool started = false;
    try {
        const auto job = app.deploymentManager().resetDatabase();
        started = job && job->started();
        if (job && !started)
            LogLine(log, kLogError) << "Database reset: " << job->failure();
    } catch (const std::exception& e) {
        LogLine(log, kLogError) << "Database reset: " << e.what();
    }
    Reply().set("status", started ? "success" : "failed").send(*request);
    return kStatusHandled;
}

}  // namespace

void registerProgramActions(ActionResource& resource, AppController& app) {
    LoggingComponent* log = resource.log();
    resource.addAction("appstartup", [&app, log](const RefPtr<ServerRequest>& r) {
        return appStartup(app, log, r);
    });
    resource.addAction("restart", [&app](const RefPtr<ServerRequest>&) {
        app.reload();
        return kStatusHandled;
    });
    resource.addAction("restartservice", [&app](const RefPtr<ServerRequest>&) {
        app.jobManager().submit([&app] { app.repairService(); }, kUiPoolName);
        return kStatusHandled;
    });
    resource.addAction(
        "resetDb", [&app, log](const RefPtr<ServerRequest>& r) { return resetDb(app, log, r); });
}

}  // namespace CV::actions
