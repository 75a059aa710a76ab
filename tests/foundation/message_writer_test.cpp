/*
 * Tests the range handling that MessageWriter gives its subclasses, through KeepingWriter, which
 * only records status, body and finish. setRequestedRange stores a requested range, and applyRange
 * applies it to a body and a handler status. A fitting range cuts the body and gives 206, while
 * other ranges leave the body whole and give a status saying why. contentRange reports what was
 * served, and setContentRange records it only after a range was requested.
 */
#include "foundation/message_writer.h"

#include <gtest/gtest.h>

namespace {

// A writer that keeps what it is given; the range logic under test is the base class's.
class KeepingWriter : public CV::MessageWriter {
  public:
    void setStatus(int code) override { status = code; }
    void write(const std::string& text) override { body += text; }
    using MessageWriter::write;
    bool isOpen() override { return !finished; }
    void finish() override { finished = true; }
    std::string consumerId() override { return "test"; }
    int status = 0;
    std::string body;
    bool finished = false;
};

std::string hundredBytes() {
    std::string s;
    for (int i = 0; i < 100; ++i)
        s.push_back(static_cast<char>('0' + i % 10));
    return s;
}

}  // namespace

// Each case uses a 100-byte body. Range 10-19 cuts it to 10 bytes at offset 10 and gives 206. An
// end past the body keeps the whole body with status 0, and a reversed range gives 400. A
// handler's 404 passes through uncut, while a handler's 206 still gets the cut.
TEST(MessageWriter, ApplyRangeCutsTheBodyOrSaysWhy) {
    constexpr auto kNone = CV::MessageWriter::kNoRange;
    struct Case {
        const char* name;
        std::uint64_t start, end;
        int statusIn;
        int statusOut;
        std::size_t bodySize;
        std::size_t bodyOffset;
    } cases[] = {
        {"10-19 of 100", 10, 19, 0, 206, 10, 10},
        {"10-200 of 100: whole body", 10, 200, 0, 0, 100, 0},
        {"20-10: reversed", 20, 10, 0, 400, 100, 0},
        {"0-99: exactly all", 0, 99, 0, 206, 100, 0},
        {"99-99: last byte", 99, 99, 0, 206, 1, 99},
        {"no range", kNone, kNone, 0, 0, 100, 0},
        {"handler failed", 10, 19, 404, 404, 100, 0},
        {"handler said 206", 10, 19, 206, 206, 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingWriter w;
        w.setRequestedRange(c.start, c.end);
        std::string body = hundredBytes();
        EXPECT_EQ(w.applyRange(body, c.statusIn), c.statusOut);
        EXPECT_EQ(body, hundredBytes().substr(c.bodyOffset, c.bodySize));
        std::uint64_t s, e, t;
        EXPECT_EQ(w.contentRange(s, e, t), c.statusOut == 206);
        if (c.statusOut == 206) {
            EXPECT_EQ(s, c.start);
            EXPECT_EQ(e, c.end);
            EXPECT_EQ(t, 100u);
        }
    }
}

// When a content range was already recorded, applyRange goes by it. A match gives 206 without
// cutting the body, and a different served range gives 500.
TEST(MessageWriter, ServedRangeDecidesBeforeTheBodyIsCut) {
    KeepingWriter w;
    w.setRequestedRange(10, 19);
    w.setContentRange(10, 19, 5000);  // a file handler already served exactly that range
    std::string body = "0123456789";
    EXPECT_EQ(w.applyRange(body, 0), 206);
    EXPECT_EQ(body, "0123456789");

    KeepingWriter other;
    other.setRequestedRange(10, 19);
    other.setContentRange(0, 9, 5000);
    EXPECT_EQ(other.applyRange(body, 0), 500);
}

TEST(MessageWriter, ContentRangeIsOnlyRecordedWhenARangeWasRequested) {
    KeepingWriter w;
    std::uint64_t s, e, t;
    EXPECT_FALSE(w.requestedRange(s, e));
    w.setContentRange(1, 2, 3);
    EXPECT_FALSE(w.contentRange(s, e, t));
    w.setRequestedRange(1, 2);
    EXPECT_TRUE(w.requestedRange(s, e));
    w.setContentRange(1, 2, 3);
    EXPECT_TRUE(w.contentRange(s, e, t));
    EXPECT_EQ(t, 3u);
}

// write with a pointer and length keeps embedded NUL bytes, and badRequest sets 400 through the
// overridden setStatus.
TEST(MessageWriter, ByteWriteAndBadRequestGoThroughTheVirtualOperations) {
    KeepingWriter w;
    w.write("abc\0d", 5);
    w.badRequest();
    EXPECT_EQ(w.body, std::string("abc\0d", 5));
    EXPECT_EQ(w.status, 400);
}
