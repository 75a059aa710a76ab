// The handlers of the interface's "action" resource, grouped by theme: product tasks
// (install, update, uninstall, cancel, update checks), links and account pages, manifests and
// packages, program control (client start, reload, service repair, database reset), the
// support package and self-update.
// Each register function adds its action words to the resource; the handlers reach the rest
// of the program through the controller. Handlers run on the resource's pool; service calls
// go through a service client made for the one request, and work that must be serialised
// with the other service traffic is posted to "job.strand.brax".
#pragma once

namespace CV {

class ActionResource;
class AppController;

namespace actions {

void registerProductActions(ActionResource& resource, AppController& app);
void registerLinkActions(ActionResource& resource, AppController& app);
void registerManifestActions(ActionResource& resource, AppController& app);
void registerProgramActions(ActionResource& resource, AppController& app);
void registerSupportActions(ActionResource& resource, AppController& app);
// "selfupdate", when the controller has its self-update (after start).
void registerSelfUpdateActions(ActionResource& resource, AppController& app);

// Every action word, in that order.
void registerAll(ActionResource& resource, AppController& app);

}  // namespace actions
}  // namespace CV
