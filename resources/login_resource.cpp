/*
 * Serves the account endpoints by turning each request into a job that talks to the background
 * service through a client of its own. All three handler parts go through submit. submit logs,
 * optionally reports an analytics event, and queues the work on one named strand so that service
 * calls run one after another. The state sits behind a shared pointer that each job captures, so
 * it lives as long as queued jobs need it. Each operation fills a reply text and returns the
 * client's result code, which replyStatus turns into the HTTP status; a failure gets a JSON body
 * with the code and the message.
 */
#include "resources/login_resource.h"

#include <exception>

#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "foundation/logger.h"
#include "platform/instance_lock.h"
#include "servicelink/brax_service_client.h"

namespace CV {

struct LoginResource::State {
    JobManager* jobs = nullptr;
    Analytics analytics;
    std::string machineUser;
    LoggingComponent* log = nullptr;
};

namespace {

using State = LoginResource::State;

// One service operation: fills the JSON reply and returns the client's result code.
using Operation = std::function<int(BraxServiceClient&, const std::string& user, std::string&)>;

// These are the top-level fields that withoutTokens strips from every account record before it
// reaches the page.
const char* const kTokenFields[] = {"useracct_servertoken", "useracct_refreshtoken", "access_token",
                                    "refresh_token"};

// Keeps the account reply as text; accepts any JSON object.
class AccountText : public BraxAccountReader {
  public:
    // A reply that is not an object is refused. An accepted reply is kept with its token fields
    // removed, and empty marks an object with no members, which the session operation treats as
    // nobody signed in.
    bool readAccount(const std::string& reply) override {
        const auto doc = json::tryParse(reply);
        if (!doc || !doc->IsObject())
            return false;
        text = LoginResource::withoutTokens(reply);
        empty = doc->ObjectEmpty();
        return true;
    }
    std::string text;
    bool empty = false;
};

// The service's "not found" (404 - 390): what a session without an account answers.
constexpr int kNoAccountResult = 14;

void writeReply(const ServerRequest& request, int status, const std::string& body) {
    const auto& writer = request.writer();
    // A request without a writer is dropped silently.
    if (!writer)
        return;
    writer->setStatus(status);
    writer->setContentType("application/json");
    writer->write(body);
}

std::string failureBody(int result, const std::string& message) {
    json::Document doc(rapidjson::kObjectType);
    json::set(doc, "result", result, doc.GetAllocator());
    json::set(doc, "message", message, doc.GetAllocator());
    return json::write(doc);
}

// Logs, reports the event (when there is one), and runs the operation on the service strand.
HandlerStatus submit(const std::shared_ptr<State>& state, const RefPtr<ServerRequest>& request,
                     const char* logText, const char* event, Operation op) {
    LogLine(state->log, kLogInfo) << logText;
    // The event is skipped when no analytics callback was given. A throwing callback only logs a
    // warning, and the request still goes ahead.
    if (event && state->analytics) {
        try {
            state->analytics(event, {{"action", event}});
        } catch (const std::exception& e) {
            LogLine(state->log, kLogWarning) << "Analytics event " << event << ": " << e.what();
        }
    }
    auto job = [state, request, op = std::move(op), logText] {
        int result = -2;
        std::string reply;
        std::string message;
        // An exception from the client or the operation ends as result -3 with the exception text
        // as its message, and replyStatus maps -3 to 500.
        try {
            BraxServiceClient client;
            result = op(client, state->machineUser, reply);
            message = client.lastError();
            // A session without an account usually comes with no error text, so a fixed message is
            // supplied.
            if (message.empty() && result == kNoAccountResult)
                message = "nobody is signed in";
        } catch (const std::exception& e) {
            message = e.what();
            result = -3;
        }
        const int status = LoginResource::replyStatus(result);
        if (status == 200) {
            // On success the operation's reply text is sent unchanged, without the failure
            // wrapper.
            writeReply(*request, 200, reply);
        } else {
            LogLine(state->log, kLogWarning)
                << logText << ": service result " << result << " (" << message << ")";
            writeReply(*request, status, failureBody(result, message));
        }
        // The reply leaves when this job lets the request go.
    };
    if (!state->jobs->submit(std::move(job), LoginResource::kPoolName, LoginResource::kStrandName))
        return kStatusFailure;  // the program is stopping
    return kStatusHandled;
}

}  // namespace

LoginResource::LoginResource(JobManager& jobs, Analytics analytics, std::string machineUser)
    : state_(std::make_shared<State>()) {
    state_->jobs = &jobs;
    state_->analytics = std::move(analytics);
    // An empty argument falls back to the current system user, or to an empty name when that
    // cannot be found.
    state_->machineUser =
        machineUser.empty() ? platform::currentUserName().value_or("") : std::move(machineUser);
    state_->log = Logger::instance().getComponent(kLogComponent);
    // A pool that already exists under this name is reused, not created again.
    if (!jobs.pool(kPoolName))
        jobs.createPoolWithStrand(kPoolName, kStrandName, 1);

    // The handlers capture a copy of the shared state rather than this, so neither they nor their
    // jobs depend on the resource object.
    auto state = state_;
    addResource(makeRef<BasicServerHandlerPart>(
        "logout", nullptr, nullptr, [state](const RefPtr<ServerRequest>& r) {
            return submit(state, r, "Logout requested", kLogoutEvent,
                          [](BraxServiceClient& c, const std::string& user, std::string& reply) {
                              const int result = c.accountLogout(user);
                              // The reply text is fixed: the logout result only decides the
                              // status, and a failed logout sends the failure body instead.
                              reply = R"({"result":0})";
                              return result;
                          });
        }));
    addResource(makeRef<BasicServerHandlerPart>(
        "refresh", nullptr, nullptr, [state](const RefPtr<ServerRequest>& r) -> HandlerStatus {
            // The options are a JSON object (or nothing at all).
            if (!r->body().empty()) {
                // The options are only validated, not passed on to the service. A body that is not
                // an object is refused with 400 before any job is queued.
                const auto options = json::tryParse(r->body());
                if (!options || !options->IsObject()) {
                    LogLine(state->log, kLogWarning) << "Session refresh: options are no object";
                    return kStatusBadRequest;
                }
            }
            return submit(state, r, "Session refresh requested", kRefreshEvent,
                          [](BraxServiceClient& c, const std::string& user, std::string& reply) {
                              AccountText account;
                              const int result = c.refreshAccount(account, user);
                              reply = account.text;
                              return result;
                          });
        }));
    addResource(makeRef<BasicServerHandlerPart>("session", [state](const RefPtr<ServerRequest>& r) {
        return submit(state, r, "Session requested", nullptr,
                      [](BraxServiceClient& c, const std::string& user, std::string& reply) {
                          AccountText account;
                          const int result = c.getAccount(account, user);
                          reply = account.text;
                          // The service answers {} when nobody is signed in: no session.
                          if (result == 0 && account.empty)
                              return kNoAccountResult;
                          return result;
                      });
    }));
}

LoginResource::~LoginResource() = default;

// For example, result 11 gives 401 and 113 gives 503, while the -3 from a thrown exception falls
// to the default 500.
int LoginResource::replyStatus(int result) {
    switch (result) {
        case 0:
        case 200:
            return 200;
        case -2:
            return 404;
        case 10:
        case 11:
        case 13:
        case 14:
        case 110:
        case 111:
        case 113:
            return result + 390;
        default:
            return 500;
    }
}

// Tokens are removed by exact top-level name, so nested objects keep fields with the same names.
// The text is rewritten by the JSON writer, so its formatting may differ from the input.
std::string LoginResource::withoutTokens(const std::string& record) {
    auto doc = json::tryParse(record);
    if (!doc || !doc->IsObject())
        return record;
    for (const char* field : kTokenFields)
        doc->RemoveMember(field);
    return json::write(*doc);
}

}  // namespace CV
