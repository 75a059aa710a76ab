// CV::ActionResource: the "action" resource of the interface. Each action word is a child
// answering POST /kr_api/action/<word>; the handler reads the request's JSON body, does its
// work and answers through the request's writer. The resource knows nothing of what the
// actions do: the application core registers them (app/actions).
//
// Handlers run on the resource's own pool "action-thread-pool" (4 threads), never on the
// thread that routed the request (the UI thread for page messages), so a service call that
// waits for the service cannot stall the window. A handler returns a status: 0 when it
// answered (now, or later from another job that keeps the request), else an HTTP-like error
// (400, 404, 500) that the resource sets on the writer. An unknown action word answers 501,
// another method than POST 501.
//
// Ownership: shared by the view's API root and the controller. Threads: addAction before the
// resource is registered (or from any thread; the base class locks its children); routing on
// any thread; handlers on the pool.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "foundation/ref_ptr.h"
#include "resources/server_resource_handler.h"

namespace CV {

class JobManager;
class LoggingComponent;

class ActionResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "action";
    static constexpr const char* kPoolName = "action-thread-pool";
    static constexpr std::uint32_t kPoolThreads = 4;
    static constexpr const char* kLogComponent = "Action";

    using Handler = std::function<HandlerStatus(const RefPtr<ServerRequest>&)>;

    // Creates the pool on the job manager when it does not exist yet.
    explicit ActionResource(JobManager& jobs);
    ~ActionResource() override;

    // Registers (or replaces) the handler of an action word.
    void addAction(const std::string& word, Handler handler);

    std::string name() const override { return kName; }
    LoggingComponent* log() const { return log_; }
    JobManager& jobs() const { return jobs_; }

  private:
    JobManager& jobs_;
    LoggingComponent* log_;
};

// Helpers for handlers: the body as a JSON object, and JSON replies.
namespace action {

// The request body parsed; nothing when it is not a JSON object.
std::optional<json::Document> bodyObject(const ServerRequest& request);
// Writes the value as the "application/json" reply.
void reply(const ServerRequest& request, const json::Value& value);
// The reply {"message": text} with the status set on the writer.
void replyMessage(const ServerRequest& request, int status, const std::string& message);

}  // namespace action

}  // namespace CV
