/*
 * Checks the IDs the writer pool hands out: null is refused with -1, IDs count up from 1, taking
 * removes a writer unless asked to keep it, and after 1000000 the count wraps to 0 and reuses IDs.
 */
#include <gtest/gtest.h>

#include "korrin/kr_message_writer_pool.h"

namespace {

using namespace KR_2_2;

TEST(KrMessageWriterPool, HandsOutIdsThatWrapAfterAMillion) {
    class NullWriter : public CV::MessageWriter {
      public:
        void setStatus(int) override {}
        void write(const std::string&) override {}
        bool isOpen() override { return true; }
        void finish() override {}
        std::string consumerId() override { return "test"; }
    };
    KrMessageWriterPool pool;
    auto w = CV::makeRef<NullWriter>();
    EXPECT_EQ(pool.add(nullptr), -1);
    EXPECT_EQ(pool.take(-1), nullptr);
    EXPECT_EQ(pool.add(w), 1);
    EXPECT_EQ(pool.add(w), 2);
    // Passing true returns the writer but leaves it in the pool, so the next take still finds it.
    EXPECT_EQ(pool.take(2, true), w);  // kept
    EXPECT_EQ(pool.take(2), w);
    EXPECT_EQ(pool.take(2), nullptr);
    std::int32_t last = 0;
    // Each writer is taken as soon as it is added, so the pool stays small while the IDs climb.
    for (int i = 3; i <= 1000000; ++i) {
        last = pool.add(w);
        pool.take(last);
    }
    EXPECT_EQ(last, 1000000);
    EXPECT_EQ(pool.add(w), 0);
    // ID 1 still held the first writer, which was never taken; it is replaced, leaving two
    // entries, 0 and 1.
    EXPECT_EQ(pool.add(w), 1);  // replaces the writer left under 1
    EXPECT_EQ(pool.size(), 2u);
}

}  // namespace
