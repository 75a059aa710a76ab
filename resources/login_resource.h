// CV::LoginResource: the "auth" resource of the interface, the page's view of the user's
// account as the background service keeps it:
//
//   POST /auth/logout    signs the account out                    {"result": 0}
//   POST /auth/refresh   asks the service to refresh the account  the account record
//                        (body: JSON options, an object; may be empty)
//   GET  /auth/session   the account record; 404 when nobody is signed in
//
// Each request is logged on "Login", reported as an analytics event (logout and refresh),
// and answered from a job on "job.pool.brax" / "job.strand.brax" that opens its own service
// client; the handler returns 0 at once and the reply leaves when the job lets the request
// go. The service's result code becomes the reply status (replyStatus). The account record
// never carries a token to the page: the service keeps them, and token fields are dropped
// here too, whatever the service sends.
//
// Ownership: shared by the view's API root and the controller. The job manager must outlive
// the jobs (the process-wide one does). Threads: routing on any thread; the service calls
// and the replies on the service strand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resources/server_resource_handler.h"

namespace CV {

class JobManager;

class LoginResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "auth";
    static constexpr const char* kLogComponent = "Login";
    static constexpr const char* kPoolName = "job.pool.brax";
    static constexpr const char* kStrandName = "job.strand.brax";
    static constexpr const char* kLogoutEvent = "net.tolva.app-manager.account.logout";
    static constexpr const char* kRefreshEvent = "net.tolva.app-manager.account.refresh";

    using Properties = std::vector<std::pair<std::string, std::string>>;
    // Submits one analytics event (the controller's submitAnalyticsEvent).
    using Analytics = std::function<void(const std::string& name, Properties props)>;

    // machineUser: the operating-system user whose account is served ("" = the user this
    // program runs as). Creates the service pool and strand when they do not exist yet.
    LoginResource(JobManager& jobs, Analytics analytics, std::string machineUser = {});
    ~LoginResource() override;

    std::string name() const override { return kName; }

    // The reply status for a service client's result code: 0 and 200 succeed (200); -2
    // (an unreadable reply) 404; the failing statuses 10, 11, 13, 14, 110, 111, 113 give
    // back their status (code + 390: 400, 401, 403, 404, 500, 501, 503); anything else 500.
    static int replyStatus(int result);
    // Removes every token field from an account record (a JSON object's text); the text
    // unchanged when it is no object.
    static std::string withoutTokens(const std::string& record);

    struct State;  // shared with the jobs

  private:
    std::shared_ptr<State> state_;
};

}  // namespace CV
