/*
 * Runs a MessageJob's process step against its reply writer and, when reply-on-end is set,
 * finishes any still-open answer.
 */
#include "foundation/message_job.h"

namespace CV {

eJobResult MessageJob::run() {
    RefPtr<MessageWriter> m = message();
    if (!m || !m->isOpen())
        return kJobFailed;
    process(m);
    return kJobDone;
}

void MessageJob::replyIfWanted() {
    RefPtr<MessageWriter> m = message();
    if (m && m->isOpen() && replyOnEnd())
        m->finish();
}

}  // namespace CV
