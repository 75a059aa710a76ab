// Self-update: "selfupdate" forwards the page's requests to the service's self-update
// resource and finishes a prepared update; the work is the self-update controller's
// (app/selfupdate), which the application controller owns.
#include "app/actions/actions.h"
#include "app/app_controller.h"
#include "app/selfupdate/corvane_app_self_update_controller.h"
#include "resources/action_resource.h"

namespace CV::actions {

void registerSelfUpdateActions(ActionResource& resource, AppController& app) {
    if (CorvaneAppSelfUpdateController* selfUpdate = app.selfUpdate())
        resource.addAction(CorvaneAppSelfUpdateController::kRouteName,
                           selfUpdate->createResource());
}

}  // namespace CV::actions
