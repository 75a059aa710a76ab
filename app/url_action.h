// The controller's view of a link action: one unit of work built from one launch URL, run
// once and destroyed. The family of actions (install, identity, abortlogin, open, in
// app/links/) and the factory that parses a link into one of them plug into the controller
// through AppController::setUrlActionFactory. Runs on the thread that hands the links to the
// controller.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/url.h"

namespace CV {

class UrlAction {
  public:
    virtual ~UrlAction() = default;
    // Performs the action; may throw.
    virtual void run() = 0;
    // Takes the parsed link: keeps it and its query parameters. True when the action can run.
    virtual bool init(const Url& url) {
        url_ = url;
        queryParameters_ = url.queryParameters();
        return true;
    }

    const std::map<std::string, std::string>& queryParameters() const { return queryParameters_; }
    // A query parameter's value; empty when absent.
    std::string parameter(const std::string& name) const {
        auto it = queryParameters_.find(name);
        return it == queryParameters_.end() ? std::string() : it->second;
    }
    bool hasParameter(const std::string& name) const { return queryParameters_.count(name) > 0; }
    // The link as parsed; absent before init.
    const std::optional<Url>& url() const { return url_; }

  private:
    std::optional<Url> url_;
    std::map<std::string, std::string> queryParameters_;
};

// Builds the action of a link, or null when the link has invalid parameters or is not
// supported.
using UrlActionFactory = std::function<std::unique_ptr<UrlAction>(const std::string& url)>;

}  // namespace CV
