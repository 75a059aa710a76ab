// The controller's view of a link action: one unit of work built from one launch URL, run
// once and destroyed. The family of actions (install, identity, abortlogin, open) and the
// factory that parses a link into one of them plug into the controller through
// AppController::setUrlActionFactory. Runs on the thread that hands the links to the
// controller.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace CV {

class UrlAction {
  public:
    virtual ~UrlAction() = default;
    // Performs the action; may throw.
    virtual void run() = 0;
};

// Builds the action of a link, or null when the link has invalid parameters or is not
// supported.
using UrlActionFactory = std::function<std::unique_ptr<UrlAction>(const std::string& url)>;

}  // namespace CV
