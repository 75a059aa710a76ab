/*
 * Checks the fixed 24-byte preamble that heads each service frame and the assembler that rebuilds
 * a frame from pieces read off a socket. The preamble tests pin its little-endian layout and show
 * that decoding reads only the fields, while the assembler tests feed split, empty,
 * zero-containing and over-long input and check when feed reports a finished frame.
 */
#include "servicelink/service_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using CV::ServiceFrame;
using CV::ServiceFrameAssembler;

// Copies the encoded preamble bytes into a string so tests can compare, edit and slice them.
std::string preambleOf(const ServiceFrame& f) {
    const auto p = f.encodePreamble();
    return std::string(p.data(), p.size());
}

TEST(ServiceFrame, PreambleIsLittleEndianWithMagicAndZeroReserved) {
    ServiceFrame f;
    f.payloadKind = CV::kPayloadKindEncrypted;
    f.status = 0x01F7;  // 503
    f.connectionId = 0x0102030405060708ULL;
    f.payloadLength = 0x46;
    const std::string p = preambleOf(f);
    // Traced from the fields set above: magic AAAA at bytes 0-3, payloadKind at 4, reserved zero
    // at 5, status 0x01F7 as f7 01 at 6-7, connectionId low byte first at 8-15, payloadLength 0x46
    // at 16-23.
    const std::string expected(
        "AAAA\x0a\x00\xf7\x01\x08\x07\x06\x05\x04\x03\x02\x01"
        "\x46\x00\x00\x00\x00\x00\x00\x00",
        24);
    EXPECT_EQ(p, expected);
    const ServiceFrame back = ServiceFrame::decodePreamble(p.data());
    EXPECT_EQ(back.payloadKind, CV::kPayloadKindEncrypted);
    EXPECT_EQ(back.status, 503);
    EXPECT_EQ(back.connectionId, 0x0102030405060708ULL);
    EXPECT_EQ(back.payloadLength, 0x46u);
}

TEST(ServiceFrame, DecodeIgnoresMagicAndReservedByte) {
    std::string p = preambleOf(ServiceFrame{CV::kPayloadKindJson, 200, 7, 3});
    // Bytes 0 and 5 hold the magic and the reserved byte; changing them leaves the decoded fields
    // as they were.
    p[0] = 'Z';
    p[5] = '\x7f';
    const auto f = ServiceFrame::decodePreamble(p.data());
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.payloadLength, 3u);
}

// One frame cut into pieces at every possible place comes out whole.
TEST(ServiceFrameAssembler, AssemblesAFrameCutAnywhere) {
    const std::string body = R"({"products":[]})";
    const std::string bytes =
        preambleOf(ServiceFrame{CV::kPayloadKindJson, 200, 0, body.size()}) + body;
    // cut runs from 1 to size-1, so both pieces are nonempty and every split point, inside the
    // preamble or the body, is tried.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        ServiceFrameAssembler a;
        EXPECT_FALSE(a.feed(std::string_view(bytes).substr(0, cut))) << cut;
        EXPECT_TRUE(a.feed(std::string_view(bytes).substr(cut))) << cut;
        EXPECT_EQ(a.payload(), body) << cut;
        EXPECT_EQ(a.frame().status, 200);
    }
}

TEST(ServiceFrameAssembler, EmptyPayloadEndsWithThePreamble) {
    ServiceFrameAssembler a;
    // With payloadLength 0 the preamble alone completes the frame.
    EXPECT_TRUE(a.feed(preambleOf(ServiceFrame{CV::kPayloadKindJson, 404, 0, 0})));
    EXPECT_TRUE(a.payload().empty());
    EXPECT_EQ(a.frame().status, 404);
}

TEST(ServiceFrameAssembler, TextStopsAtAZeroByteButEveryByteCounts) {
    const std::string body("ab\0cd", 5);
    ServiceFrameAssembler a;
    EXPECT_FALSE(a.feed(preambleOf(ServiceFrame{CV::kPayloadKindJson, 200, 0, 8})));
    EXPECT_FALSE(a.feed(body));
    // All 5 fed bytes count toward the length of 8, leaving 3, though the stored text stopped at
    // the zero byte after ab.
    EXPECT_EQ(a.expected(), 3u);
    EXPECT_TRUE(a.feed("xyz"));
    // The payload is ab from before the zero plus xyz; cd came after the zero, so it was counted
    // but not kept.
    EXPECT_EQ(a.payload(), "abxyz");
}

TEST(ServiceFrameAssembler, BytesBeyondTheFrameAreDropped) {
    ServiceFrameAssembler a;
    const std::string bytes =
        preambleOf(ServiceFrame{CV::kPayloadKindJson, 200, 0, 2}) + "{}trailing";
    EXPECT_TRUE(a.feed(bytes));
    EXPECT_EQ(a.payload(), "{}");
    // Payload length 2 takes {}, and the 8 bytes of trailing are counted as dropped.
    EXPECT_EQ(a.dropped(), 8u);
}

}  // namespace
