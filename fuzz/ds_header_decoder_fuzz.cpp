// Feeds arbitrary bytes to the callback socket's header decoder and message assembler, cut
// into pieces whose sizes come from the input itself. Nothing may crash; the decoder never
// takes more than a header's bytes; a decoded header re-encodes to the bytes it came from;
// and the assembler accounts for every byte (taken into a message, skipped, or buffered).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/ds_header_decoder.h"
#include "foundation/pipe_message_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the piece size (1..256) for both consumers.
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    ++data;
    --size;

    CV::DSHeaderDecoder decoder;
    size_t taken = 0;
    for (size_t at = 0; at < size && !decoder.isComplete() && !decoder.hasError(); at += piece) {
        size_t consumed = 0;
        size_t n = size - at < piece ? size - at : piece;
        decoder.feed(data + at, n, consumed);
        if (consumed > n)
            std::abort();
        taken += consumed;
    }
    if (taken > CV::MessageHeader::kLongSize)
        std::abort();
    CV::MessageHeader header;
    if (decoder.getHeader(header)) {
        uint8_t out[CV::MessageHeader::kLongSize];
        size_t n = header.encode(out);
        if (n != taken || std::memcmp(out, data, n) != 0)
            std::abort();
    }

    CV::PipeMessageAssembler assembler;
    uint64_t bodyBytes = 0;
    uint64_t headerBytes = 0;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        assembler.append(reinterpret_cast<const char*>(data) + at, n);
        CV::PipeMessageAssembler::Message m;
        while (assembler.next(m)) {
            if (m.body.size() > m.header.bodyLength)
                std::abort();
            if (std::memchr(m.body.data(), 0, m.body.size()))
                std::abort();
            bodyBytes += m.header.bodyLength;
            headerBytes +=
                m.header.isShort() ? CV::MessageHeader::kShortSize : CV::MessageHeader::kLongSize;
        }
    }
    // Whatever is not in a finished message is either skipped or still waiting (in the
    // buffer, or already taken into a body that is not complete yet).
    if (bodyBytes + headerBytes + assembler.droppedBytes() + assembler.buffered() > size)
        std::abort();
    if (!assembler.readingBody() &&
        bodyBytes + headerBytes + assembler.droppedBytes() + assembler.buffered() != size)
        std::abort();
    return 0;
}
