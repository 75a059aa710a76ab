/*
 * Checks the message header decoder and the pipe message assembler that is built on it. The
 * decoder takes bytes through feed(), which reports how many it consumed. The tests feed it one
 * byte at a time, in one long read and with a wrong magic, then check the form, completion, error
 * state and decoded header. They also re-encode the header and compare it with the original bytes.
 * The assembler tests push a stream of frames and junk through append() in chunks of several
 * sizes, then drain finished messages with next() and check the bodies, the dropped bytes and what
 * is left buffered.
 */
#include "foundation/ds_header_decoder.h"

#include <gtest/gtest.h>

#include "foundation/pipe_message_assembler.h"
#include "tests/foundation/pipe_test_client.h"

using CV::DSHeaderDecoder;
using CV::MessageHeader;
using tolva::test::longFrame;
using tolva::test::shortFrame;

namespace {

// Views the string's characters as unsigned bytes for feed(); the pointer is valid only while s
// lives unchanged.
const std::uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

TEST(DSHeaderDecoder, DecodesBothFormsFedByteByByte) {
    // The long header is 24 bytes and carries a connection id; the short one is 16 bytes and
    // decodes with connection id 0.
    struct Case {
        const char* name;
        std::string frame;
        DSHeaderDecoder::eForm form;
        std::size_t size;
        std::uint64_t connectionId;
    } cases[] = {
        {"long", longFrame("0123456789", 10, 0xAABBCCDDEEFF0011ull, 0x0102),
         DSHeaderDecoder::kFormLong, 24, 0xAABBCCDDEEFF0011ull},
        {"short", shortFrame("0123456789", 10), DSHeaderDecoder::kFormShort, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DSHeaderDecoder d;
        std::size_t total = 0;
        // The loop stops as soon as the decoder is complete, so body bytes are never offered and
        // total counts header bytes only: 24 or 16.
        for (std::size_t i = 0; i < c.frame.size() && !d.isComplete(); ++i) {
            std::size_t consumed = 0;
            d.feed(bytes(c.frame) + i, 1, consumed);
            total += consumed;
            // After one, two or three bytes the form cannot be known yet.
            if (i < 3) {
                EXPECT_EQ(d.detectForm(), DSHeaderDecoder::kFormUnknown);
            }
        }
        EXPECT_TRUE(d.isComplete());
        EXPECT_FALSE(d.hasError());
        EXPECT_EQ(d.detectForm(), c.form);
        EXPECT_EQ(total, c.size);
        MessageHeader h;
        ASSERT_TRUE(d.getHeader(h));
        EXPECT_EQ(h.payloadKind, 10);
        EXPECT_EQ(h.connectionId, c.connectionId);
        EXPECT_EQ(h.bodyLength, 10u);
        // Decoding the re-encoded header gives the same bytes in the same form.
        std::uint8_t out[24];
        // encode writes 24 bytes for the long form and 16 for the short, so out is sized for the
        // larger.
        ASSERT_EQ(h.encode(out), c.size);
        std::string expectHeader = c.frame.substr(0, c.size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.size), expectHeader);
    }
}

// One feed with header and body consumes exactly the 24 header bytes; once the decoder is
// complete, a further feed consumes nothing.
TEST(DSHeaderDecoder, TakesOnlyTheHeaderFromALongerRead) {
    std::string frame = longFrame("body bytes");
    DSHeaderDecoder d;
    std::size_t consumed = 0;
    d.feed(bytes(frame), frame.size(), consumed);
    EXPECT_EQ(consumed, 24u);
    d.feed(bytes(frame) + 24, frame.size() - 24, consumed);
    EXPECT_EQ(consumed, 0u);
}

TEST(DSHeaderDecoder, OtherMagicIsInvalidAndStopsAfterFourBytes) {
    for (std::string magic : {"AAAB", "KRNc", "\0\0\0\0", "BBBB"}) {
        // The all-NUL literal becomes an empty std::string, because construction stops at the
        // first NUL; resize pads every magic back to four bytes.
        magic.resize(4);
        std::string data = magic + std::string(30, 'A');
        DSHeaderDecoder d;
        std::size_t consumed = 0;
        d.feed(bytes(data), data.size(), consumed);
        // The decoder stops at the bad magic: it takes the four magic bytes and none of the 30
        // that follow.
        EXPECT_EQ(consumed, 4u);
        EXPECT_TRUE(d.hasError());
        EXPECT_FALSE(d.isComplete());
        EXPECT_EQ(d.detectForm(), DSHeaderDecoder::kFormInvalid);
        MessageHeader h;
        EXPECT_FALSE(d.getHeader(h));
        // reset() clears the error and sets the form back to unknown, so the same decoder can be
        // used again.
        d.reset();
        EXPECT_FALSE(d.hasError());
        EXPECT_EQ(d.detectForm(), DSHeaderDecoder::kFormUnknown);
    }
}

// encode reports 0 bytes for a header whose magic it does not recognise.
TEST(DSHeaderDecoder, HeaderWithAnotherMagicEncodesToNothing) {
    MessageHeader h;
    h.magic = {'X', 'Y', 'Z', 'W'};
    std::uint8_t out[24];
    EXPECT_EQ(h.encode(out), 0u);
}

TEST(PipeMessageAssembler, AssemblesMessagesAcrossAnySplitOfTheStream) {
    // Four junk bytes sit between the first and second frames; the third body carries an embedded
    // NUL and only "th" is expected from it; the last frame has an empty body.
    const std::string stream = longFrame("first") + "junk" + shortFrame("second") +
                               longFrame(std::string("th\0ird", 6)) + longFrame("");
    // Sizes 23, 24 and 25 split the stream just before, at and just after the 24-byte long-header
    // size; 1 and 1000 cover byte-by-byte and whole-stream delivery.
    for (std::size_t chunk : {1u, 2u, 5u, 23u, 24u, 25u, 1000u}) {
        SCOPED_TRACE(chunk);
        CV::PipeMessageAssembler a;
        std::vector<std::string> bodies;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            std::string part = stream.substr(at, chunk);
            a.append(part.data(), part.size());
            CV::PipeMessageAssembler::Message m;
            // next() is drained after every append, because one chunk may finish several messages
            // or none.
            while (a.next(m))
                bodies.push_back(m.body);
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "th", ""}));
        // Exactly the four junk bytes are dropped, however the stream was split.
        EXPECT_EQ(a.droppedBytes(), 4u);
        EXPECT_EQ(a.buffered(), 0u);
        EXPECT_FALSE(a.readingBody());
    }
}

// 30 bytes cover the 24-byte header and 6 of the 10 body bytes, so next() fails while
// readingBody() reports the unfinished body.
TEST(PipeMessageAssembler, ReportsAPartlyReceivedBody) {
    std::string frame = longFrame("0123456789");
    CV::PipeMessageAssembler a;
    a.append(frame.data(), 30);
    CV::PipeMessageAssembler::Message m;
    EXPECT_FALSE(a.next(m));
    EXPECT_TRUE(a.readingBody());
    a.append(frame.data() + 30, frame.size() - 30);
    ASSERT_TRUE(a.next(m));
    EXPECT_EQ(m.body, "0123456789");
}
