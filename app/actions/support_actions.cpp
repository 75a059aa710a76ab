// The support package: "reporterror" builds the package of logs and machine description on
// the desktop and answers with its file name, or with the reason it could not be built. The
// handler already runs on the action pool, so the build (which waits for the system
// report's programs) never holds up the window.
#include <string>

#include "app/actions/action_support.h"
#include "app/actions/actions.h"
#include "app/app_controller.h"
#include "app/support/support_package.h"
#include "foundation/logger.h"

namespace CV::actions {
namespace {

HandlerStatus reportError(AppController& app, LoggingComponent* log,
                          const RefPtr<ServerRequest>& request) {
    app.submitAnalyticsEvent(std::string(kAppRequestEvent) + "senderrorreport", "senderrorreport");
    const auto body = action::bodyObject(*request);
    const json::Value empty(rapidjson::kObjectType);
    const json::Value& fields = body ? static_cast<const json::Value&>(*body) : empty;
    try {
        SupportPackageUploader uploader(
            SupportPackageUploader::Sources::resolve(app.preferences().logDirectory()),
            [&app](const std::string& name, const std::string& word) {
                app.submitAnalyticsEvent(name, word);
            });
        uploader.setReport(text(fields, "message"), text(fields, "description"),
                           text(fields, "email"));
        const auto package = uploader.build();
        Reply()
            .set("handled", true)
            .set("status", 200)
            .set("zipFile", package.filename().string())
            .send(*request);
    } catch (const std::exception& e) {
        LogLine(log, kLogError) << "The support package could not be built: " << e.what();
        Reply().set("handled", true).set("status", 500).set("reason", e.what()).send(*request, 500);
    }
    return kStatusHandled;
}

}  // namespace

void registerSupportActions(ActionResource& resource, AppController& app) {
    LoggingComponent* log = resource.log();
    resource.addAction("reporterror", [&app, log](const RefPtr<ServerRequest>& r) {
        return reportError(app, log, r);
    });
}

}  // namespace CV::actions
