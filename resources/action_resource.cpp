/*
 * Each word added becomes an ActionPart child. On POST, that child wraps the handler and the
 * request into a job on the action pool and returns at once. The job runs the handler, logs an
 * exception and answers it with its message, and sets any status other than handled on the writer.
 * The constructor creates the pool only when the job manager lacks one of that name.
 */
#include "resources/action_resource.h"

#include <exception>

#include "foundation/job_manager.h"
#include "foundation/logger.h"

namespace CV {

namespace {

// One action word: answers POST by running the handler on the action pool.
class ActionPart : public ServerResourceHandlerBase {
  public:
    ActionPart(std::string word, ActionResource::Handler handler, ActionResource& owner)
        : word_(std::move(word)), handler_(std::move(handler)), owner_(owner) {}

    std::string name() const override { return word_; }

    HandlerStatus handlePost(const RefPtr<ServerRequest>& request) override {
        LoggingComponent* log = owner_.log();
        // The job copies the handler, the request reference and the log pointer, so it keeps the
        // request referenced until it finishes.
        auto run = [handler = handler_, request, log, word = word_] {
            HandlerStatus status = kStatusFailure;
            try {
                status = handler(request);
            } catch (const std::exception& e) {
                LogLine(log, kLogError) << "Action " << word << " failed: " << e.what();
                action::replyMessage(*request, kStatusFailure, e.what());
                return;
            }
            // kStatusHandled means the handler answered on its own; any other value, such as 400,
            // is set on the writer.
            if (status != kStatusHandled && request->writer())
                request->writer()->setStatus(status);
            // The reply leaves when the last holder of the request lets go: here, unless the
            // handler kept it for a later job.
        };
        // When submit is refused, the failure goes back to the router at once, because no job will
        // answer.
        if (!owner_.jobs().submit(std::move(run), ActionResource::kPoolName))
            return kStatusFailure;  // the program is stopping
        return kStatusHandled;
    }

  private:
    std::string word_;
    ActionResource::Handler handler_;
    // Held by reference, so the ActionResource must outlive every handlePost of its children.
    ActionResource& owner_;
};

}  // namespace

ActionResource::ActionResource(JobManager& jobs)
    : jobs_(jobs), log_(Logger::instance().getComponent(kLogComponent)) {
    // A second ActionResource on the same job manager reuses the pool instead of creating another.
    if (!jobs_.pool(kPoolName))
        jobs_.createPool(kPoolName, kPoolThreads);
}

ActionResource::~ActionResource() = default;

void ActionResource::addAction(const std::string& word, Handler handler) {
    addResource(makeRef<ActionPart>(word, std::move(handler), *this));
}

namespace action {

std::optional<json::Document> bodyObject(const ServerRequest& request) {
    json::Document doc;
    if (!request.readJson(doc) || !doc.IsObject())
        return std::nullopt;
    return doc;
}

void reply(const ServerRequest& request, const json::Value& value) {
    const auto& writer = request.writer();
    if (!writer)
        return;
    writer->setContentType("application/json");
    writer->write(json::write(value));
}

void replyMessage(const ServerRequest& request, int status, const std::string& message) {
    json::Document doc(rapidjson::kObjectType);
    json::set(doc, "message", message, doc.GetAllocator());
    // A status of 0 leaves the writer's status as it was.
    if (request.writer() && status != 0)
        request.writer()->setStatus(status);
    reply(request, doc);
}

}  // namespace action

}  // namespace CV
