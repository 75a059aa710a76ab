/*
 * Answers a request with one file's contents as a pool job. The constructor marks the reply to
 * leave when the job ends, and submit builds the job with file content on and hands it to the
 * default pool. process records sendFileContent's status, and the abort and failure hooks put 500
 * on a still-open writer before the base class finishes the job.
 */
#include "resources/send_file_message_job.h"

#include "resources/file_sender.h"

namespace CV {

SendFileMessageJob::SendFileMessageJob(RefPtr<MessageWriter> writer, std::string path,
                                       bool fileContent)
    : MessageJob(std::move(writer)), path_(std::move(path)), fileContent_(fileContent) {
    // The answer goes out when the job ends, whatever holds the request meanwhile.
    setReplyOnEnd(true);
}

bool SendFileMessageJob::submit(RefPtr<MessageWriter> writer, std::string path,
                                JobManager& manager) {
    auto job = makeRef<SendFileMessageJob>(std::move(writer), std::move(path));
    return manager.submit(job, kDefaultPoolName);
}

void SendFileMessageJob::process(const RefPtr<MessageWriter>& message) {
    HandlerStatus status = sendFileContent(*message, path_, fileContent_);
    // Only a non-zero status goes on the writer; status_ keeps it either way, so status() turns
    // from -1 to the result.
    if (status != kStatusHandled)
        message->setStatus(status);
    status_ = status;
}

void SendFileMessageJob::failWith500() {
    RefPtr<MessageWriter> m = message();
    if (m && m->isOpen())
        m->setStatus(kStatusFailure);
}

void SendFileMessageJob::onAborted() {
    failWith500();
    MessageJob::onAborted();
}

void SendFileMessageJob::onFailed() {
    failWith500();
    MessageJob::onFailed();
}

}  // namespace CV
