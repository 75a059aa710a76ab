// KrMessageWriterPool: response writers waiting for an API reply, by a small integer id that
// travels in the message (mwId). A web request that the web view intercepted parks its writer
// here; the API root takes it out and answers straight into it. Owned by the transport; any
// thread (one lock guards the table).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/message_writer.h"
#include "foundation/ref_ptr.h"

namespace KR_2_2 {

class KrMessageWriterPool {
  public:
    static constexpr std::int32_t kNoWriter = -1;
    static constexpr std::int32_t kWrapAfter = 1000000;

    // Stores the writer under the next id (1, 2, ... wrapping to 0 after 1,000,000, replacing
    // any writer left there); -1 for an empty writer.
    std::int32_t add(CV::RefPtr<CV::MessageWriter> writer);
    // The writer under id, removed unless keep; empty for -1 or an unknown id.
    CV::RefPtr<CV::MessageWriter> take(std::int32_t id, bool keep = false);
    std::size_t size() const;

  private:
    mutable std::recursive_mutex lock_;  // guards lastId_ and writers_
    std::int32_t lastId_ = 0;
    std::map<std::int32_t, CV::RefPtr<CV::MessageWriter>> writers_;
};

}  // namespace KR_2_2
