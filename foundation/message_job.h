// CV::MessageJob: a job bound to one local request's reply writer (CV::MessageWriter). `run`
// fails without a writer or with one that has already answered, else calls `process` and ends
// done. With reply-on-end set, every outcome (done, aborted, failed) finishes the writer's
// answer when it is still open, so a request is never left without a reply.
//
// Ownership: held through RefPtr like every job; it shares the writer with the request.
// Threads: `process` and the outcome callbacks run on the job's pool and strand (see
// foundation/job.h); set the writer and the flag before submitting.
#pragma once

#include "foundation/job.h"
#include "foundation/message_writer.h"

namespace CV {

class MessageJob : public Job {
  public:
    MessageJob() = default;
    explicit MessageJob(RefPtr<MessageWriter> message) : message_(std::move(message)) {}

    virtual void setMessage(RefPtr<MessageWriter> message) { message_ = std::move(message); }
    virtual RefPtr<MessageWriter> message() { return message_; }
    virtual void setReplyOnEnd(bool on) { replyOnEnd_ = on; }
    virtual bool replyOnEnd() { return replyOnEnd_; }
    virtual void process(const RefPtr<MessageWriter>& message) = 0;

    eJobResult run() override;
    void onDone() override { replyIfWanted(); }
    void onAborted() override { replyIfWanted(); }
    void onFailed() override { replyIfWanted(); }

  private:
    void replyIfWanted();

    RefPtr<MessageWriter> message_;
    bool replyOnEnd_ = false;
};

}  // namespace CV
