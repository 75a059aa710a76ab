/*
 * Parked writers are kept under rotating integer ids so a reply can be routed back to them, with
 * every table access under one recursive lock.
 */
#include "korrin/kr_message_writer_pool.h"

namespace KR_2_2 {

std::int32_t KrMessageWriterPool::add(CV::RefPtr<CV::MessageWriter> writer) {
    if (!writer)
        return kNoWriter;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Ids run 1 to 1,000,000; the add after 1,000,000 gets 1,000,001, which exceeds kWrapAfter, so
    // it is stored under 0.
    if (++lastId_ > kWrapAfter)
        lastId_ = 0;
    writers_[lastId_] = std::move(writer);
    return lastId_;
}

CV::RefPtr<CV::MessageWriter> KrMessageWriterPool::take(std::int32_t id, bool keep) {
    if (id == kNoWriter)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = writers_.find(id);
    if (it == writers_.end())
        return nullptr;
    auto writer = it->second;
    if (!keep)
        writers_.erase(it);
    return writer;
}

std::size_t KrMessageWriterPool::size() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return writers_.size();
}

}  // namespace KR_2_2
