// The reply buffer of a connection: kept while replies fit it and use at least a quarter of
// it, otherwise made exactly as large as the reply needs.
#include <gtest/gtest.h>

#include "foundation/local_socket_service.h"

namespace {

class BareInstance : public CV::LocalSocketInstance {
  public:
    BareInstance() : LocalSocketInstance(0) {}
    void waitForReply() { setState(CV::eInstanceState::kWaiting); }
    void abandon() override { ++abandons; }
    int wakes = 0;
    int abandons = 0;
    std::string sent() const {
        std::lock_guard<std::mutex> g(lock_);
        return std::string(reinterpret_cast<const char*>(writeBuffer_.get()), writeLeft_);
    }
    char afterSent() const {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<char>(writeBuffer_[writeLeft_]);
    }

  protected:
    void wakeForWrite() override { ++wakes; }
};

CV::MessageHeader longHeader() {
    CV::MessageHeader h;
    h.magic = CV::MessageHeader::kLongMagic;
    h.payloadKind = 4;
    h.connectionId = 9;
    h.bodyLength = 1234;
    return h;
}

}  // namespace

TEST(LocalSocketInstance, ReplyBufferIsReusedOnlyWhenTheReplyFillsAQuarterOfIt) {
    BareInstance instance;
    struct Step {
        std::size_t bodySize;
        std::size_t expectedCapacity;
    } steps[] = {
        {100, 24 + 100 + 1},    // first reply: exact size
        {50, 24 + 100 + 1},     // fits and uses more than a quarter: kept
        {7, 24 + 100 + 1},      // 32 bytes, at least a quarter of 125: kept
        {6, 24 + 6 + 1},        // 31 bytes, under a quarter of 125: made exact
        {1000, 24 + 1000 + 1},  // too large: grown to exactly what is needed
        {10, 24 + 10 + 1},      // 35 < 1025 / 4: shrunk to exactly what is needed
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.bodySize);
        instance.waitForReply();
        ASSERT_TRUE(instance.queueReply(longHeader(), 3, std::string(s.bodySize, 'b')));
        EXPECT_EQ(instance.writeCapacity(), s.expectedCapacity);
        EXPECT_EQ(instance.state(), CV::eInstanceState::kWriting);
        EXPECT_EQ(instance.sent().size(), 24 + s.bodySize);
        EXPECT_EQ(instance.afterSent(), '\0');
    }
    EXPECT_EQ(instance.wakes, 6);
}

TEST(LocalSocketInstance, ReplyHeaderCopiesTheRequestWithStatusAndLengthReplaced) {
    BareInstance instance;
    instance.waitForReply();
    ASSERT_TRUE(instance.queueReply(longHeader(), 0x1F5, "abc"));
    std::string s = instance.sent();
    ASSERT_EQ(s.size(), 27u);
    EXPECT_EQ(s.substr(0, 4), "AAAA");
    EXPECT_EQ(s[4], 4);
    EXPECT_EQ(static_cast<unsigned char>(s[6]), 0xF5);
    EXPECT_EQ(static_cast<unsigned char>(s[7]), 0x01);
    EXPECT_EQ(s[8], 9);
    EXPECT_EQ(s[16], 3);
    EXPECT_EQ(s.substr(24), "abc");
}

TEST(LocalSocketInstance, OnlyAWaitingInstanceTakesAReply) {
    BareInstance instance;
    EXPECT_FALSE(instance.queueReply(longHeader(), 0, "x"));  // still connecting
    instance.waitForReply();
    EXPECT_TRUE(instance.queueReply(longHeader(), 0, "x"));
    EXPECT_FALSE(instance.queueReply(longHeader(), 0, "y"));  // already answered
    EXPECT_EQ(instance.wakes, 1);
}
