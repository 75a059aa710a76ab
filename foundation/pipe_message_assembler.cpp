/*
 * Splits a connection's byte stream into header-plus-body messages. input_ holds the received
 * bytes, and pos_ marks the first one not yet taken. append compacts the buffer before adding
 * bytes. next either decodes a header or keeps collecting the current body, resuming where the
 * last call stopped. reset returns every field to its start except the dropped-byte count and the
 * maximum body length.
 */
#include "foundation/pipe_message_assembler.h"

#include <algorithm>
#include <cstring>

namespace CV {

void PipeMessageAssembler::append(const char* data, std::size_t n) {
    // Consumed bytes are erased only when new ones arrive, so header() and the other accessors
    // stay valid between calls to next().
    if (pos_ > 0) {
        input_.erase(0, pos_);
        pos_ = 0;
    }
    input_.append(data, n);
}

bool PipeMessageAssembler::next(Message& out) {
    if (tooLong_)
        return false;
    while (!readingBody_) {
        // The header is decoded afresh from the unconsumed bytes each time, so that after an
        // invalid magic the search can resume one byte further on.
        decoder_.reset();
        std::size_t consumed = 0;
        decoder_.feed(reinterpret_cast<const std::uint8_t*>(input_.data() + pos_),
                      input_.size() - pos_, consumed);
        if (decoder_.hasError()) {
            // Skips at least one byte, to the next 'A' or 'K' after pos_. When none is left, every
            // unconsumed byte counts as dropped.
            std::size_t resume = input_.find_first_of("AK", pos_ + 1);
            if (resume == std::string::npos)
                resume = input_.size();
            dropped_ += resume - pos_;
            pos_ = resume;
            continue;
        }
        if (!decoder_.isComplete())
            return false;
        pos_ += consumed;
        decoder_.getHeader(header_);
        // The refused header stays in header_ and pos_ has already passed it, so the caller can
        // report the announced length before calling reset().
        if (header_.bodyLength > maxBodyLength_) {
            tooLong_ = true;
            return false;
        }
        body_.clear();
        received_ = 0;
        sawZero_ = false;
        readingBody_ = true;
    }

    // A body may span several calls, and received_ counts what has been taken so far. Example: a
    // 100-byte body with 60 bytes buffered takes 60 now, returns false, and takes the remaining 40
    // on a later call.
    const std::uint64_t missing = header_.bodyLength - received_;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(missing, input_.size() - pos_));
    if (take > 0) {
        const char* chunk = input_.data() + pos_;
        if (!sawZero_) {
            // Once a zero byte has been seen, later chunks are still consumed and counted but
            // nothing more is appended.
            const void* zero = std::memchr(chunk, 0, take);
            std::size_t keep = zero ? static_cast<const char*>(zero) - chunk : take;
            body_.append(chunk, keep);
            sawZero_ = zero != nullptr;
        }
        pos_ += take;
        received_ += take;
    }
    if (received_ < header_.bodyLength)
        return false;

    out.header = header_;
    out.body = std::move(body_);
    body_.clear();
    received_ = 0;
    readingBody_ = false;
    decoder_.reset();
    return true;
}

void PipeMessageAssembler::reset() {
    decoder_.reset();
    input_.clear();
    pos_ = 0;
    readingBody_ = false;
    body_.clear();
    received_ = 0;
    sawZero_ = false;
    tooLong_ = false;
}

}  // namespace CV
