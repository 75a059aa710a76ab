/*
 * Default behaviour of MessageWriter. Byte writes go through the string write, and the content
 * hints and flush do nothing. The five range fields stay kNoRange until set. applyRange reads them
 * to cut a whole body down to the requested part and records what it served.
 */
#include "foundation/message_writer.h"

namespace CV {

MessageWriter::~MessageWriter() = default;

void MessageWriter::write(const char* bytes, std::size_t n) {
    write(std::string(bytes, n));
}

void MessageWriter::setContentType(const std::string&) {}

void MessageWriter::setFileContent(bool) {}

void MessageWriter::flush() {}

// A range counts as requested only when both of its ends have been set.
bool MessageWriter::requestedRange(std::uint64_t& start, std::uint64_t& end) const {
    if (rangeStart_ == kNoRange || rangeEnd_ == kNoRange)
        return false;
    start = rangeStart_;
    end = rangeEnd_;
    return true;
}

void MessageWriter::setContentRange(std::uint64_t start, std::uint64_t end, std::uint64_t total) {
    std::uint64_t s, e;
    if (!requestedRange(s, e))
        return;
    contentStart_ = start;
    contentEnd_ = end;
    contentTotal_ = total;
}

void MessageWriter::setRequestedRange(std::uint64_t start, std::uint64_t end) {
    rangeStart_ = start;
    rangeEnd_ = end;
}

bool MessageWriter::contentRange(std::uint64_t& start, std::uint64_t& end,
                                 std::uint64_t& total) const {
    if (contentStart_ == kNoRange)
        return false;
    start = contentStart_;
    end = contentEnd_;
    total = contentTotal_;
    return true;
}

int MessageWriter::applyRange(std::string& body, int status) {
    if (status != 0 && status != 206)
        return status;
    std::uint64_t start, end;
    if (!requestedRange(start, end))
        return 0;
    // A handler that already recorded exactly this range gets 206 without the body being cut
    // again.
    if (contentStart_ == start && contentEnd_ == end)
        return 206;
    if (contentStart_ != kNoRange || contentEnd_ != kNoRange)
        return 500;
    if (start > end)
        return 400;
    // end < kNoRange here, so end + 1 does not wrap.
    if (end + 1 > body.size())
        return 0;
    setContentRange(start, end, body.size());
    body = body.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1));
    return 206;
}

}  // namespace CV
