// SendFileMessageJob: answers a local request with the contents of one file, off the thread
// that routed it. It runs sendFileContent (content type, size limit, byte range) on the
// default pool and then finishes the writer's answer; an error status goes on the writer.
// A job that ends without running (cancelled, shutting down) answers 500.
//
// Ownership: held through RefPtr like every job; it shares the writer with the request.
// Threads: built on any thread; `process` runs on a "pool.dflt" worker.
#pragma once

#include <atomic>
#include <string>

#include "foundation/job_manager.h"
#include "foundation/message_job.h"
#include "resources/server_resource_handler.h"

namespace CV {

class SendFileMessageJob : public MessageJob {
  public:
    static constexpr const char* kName = "cv.sendfile.job";

    // fileContent: passed to the writer's setFileContent.
    SendFileMessageJob(RefPtr<MessageWriter> writer, std::string path, bool fileContent = true);

    // Builds the job and submits it to the manager's default pool.
    static bool submit(RefPtr<MessageWriter> writer, std::string path,
                       JobManager& manager = JobManager::instance());

    const char* name() const override { return kName; }
    void process(const RefPtr<MessageWriter>& message) override;
    void onAborted() override;
    void onFailed() override;

    const std::string& path() const { return path_; }
    // The status process() arrived at (0 = sent); -1 before it ran.
    int status() const { return status_.load(); }

  private:
    void failWith500();

    std::string path_;
    bool fileContent_;
    std::atomic<int> status_{-1};
};

}  // namespace CV
