/*
 * Checks the JSON text form of KrApiMessage and the side storage of KrFastLane. A message writes
 * its members in a fixed order. Reading first resets every field, so a reused message keeps
 * nothing from before. Numeric fields are truncated toward zero and clamped to 32-bit range, while
 * a wrong member type or non-object text makes the read fail. A fast-lane entry travels inside a
 * message by owner and id, and its bytes are read from the lane that holds them, optionally
 * consuming them.
 */
#include <gtest/gtest.h>

#include <string>

#include "korrin/kr_api_map.h"
#include "korrin/kr_api_message.h"
#include "korrin/kr_notification.h"

namespace {

using namespace KR_2_2;

// A fresh message writes method POST, consumer kr_api, errorCode 0, mwId -1 and empty strings. The
// fastLane member follows mwId only once an entry has been set.
TEST(KrApiMessage, WritesMembersInOrderWithFastLaneOnlyWhenSet) {
    KrApiMessage m;
    m.setPath("/kr_api/router");
    m.setTag("tag_3");
    m.setDataString("it's");
    EXPECT_EQ(m.toText(),
              R"({"path":"/kr_api/router","method":"POST","data":"it's","errorCode":0,)"
              R"("responsePath":"","consumer":"kr_api","tag":"tag_3","mimeType":"","mwId":-1})");
    KrFastLane::Entry e;
    e.ownerId = "fl-local";
    e.entryId = 42;
    m.setFastLane(e);
    // An entry set by hand keeps written and complete false and the octet-stream type by default.
    EXPECT_NE(m.toText().find(R"("mwId":-1,"fastLane":{"ownerId":"fl-local","entryId":42,)"
                              R"("written":false,"complete":false,)"
                              R"("mimeType":"application/octet-stream"}})"),
              std::string::npos)
        << m.toText();
}

// The input only has path, yet method and consumer come back empty rather than the writer's
// defaults POST and kr_api.
TEST(KrApiMessage, ReadingResetsEveryFieldFirst) {
    KrApiMessage m;
    m.setPath("/old");
    m.setTag("t");
    m.setMwId(5);
    m.setErrorCode(404);
    m.setDataString("old");
    KrFastLane::Entry e;
    m.setFastLane(e);
    ASSERT_TRUE(m.readText(R"({"path":"/kr_api/x"})"));
    EXPECT_EQ(m.path(), "/kr_api/x");
    EXPECT_EQ(m.method(), "");
    EXPECT_EQ(m.consumer(), "");
    EXPECT_EQ(m.tag(), "");
    EXPECT_EQ(m.mwId(), -1);
    EXPECT_EQ(m.errorCode(), 0);
    EXPECT_TRUE(m.data().IsNull());
    EXPECT_FALSE(m.hasFastLane());
}

TEST(KrApiMessage, ReadsTheTableOfInputs) {
    struct Case {
        const char* text;
        bool ok;
        std::int32_t errorCode;
        std::int32_t mwId;
    };
    // Worked rows: 501.9 gives 501 and -3.7 gives -3, both truncated toward zero; 1e300 clamps to
    // 2147483647 and -1e300 to -2147483648. A string errorCode, a numeric path, an array, bad text
    // or a negative entryId each fail the read.
    const Case cases[] = {
        {R"({"errorCode":501.9,"mwId":7})", true, 501, 7},
        {R"({"errorCode":-3.7})", true, -3, -1},
        {R"({"errorCode":1e300,"mwId":-1e300})", true, 2147483647, -2147483647 - 1},
        {R"({"errorCode":"404"})", false, 0, -1},
        {R"({"path":5})", false, 0, -1},
        {R"([1,2])", false, 0, -1},
        {R"(not json)", false, 0, -1},
        {R"({"fastLane":{"entryId":-1}})", false, 0, -1},
        {R"({})", true, 0, -1},
    };
    // Expected numbers are only compared when the read succeeds.
    for (const auto& c : cases) {
        KrApiMessage m;
        EXPECT_EQ(m.readText(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m.errorCode(), c.errorCode) << c.text;
            EXPECT_EQ(m.mwId(), c.mwId) << c.text;
        }
    }
}

TEST(KrApiMessage, RoundTripsDataAndFastLane) {
    KrApiMessage a;
    a.setPath("/kr_api/rpc");
    a.setData(CV::json::parse(R"({"eventName":"e","payload":{"n":[1,"two",null]}})"));
    KrFastLane lane;
    KrFastLane::Entry e;
    // Three bytes are written, then seal marks the entry complete before it goes into the message.
    ASSERT_TRUE(lane.createEntry(e, std::string("application/json")));
    lane.write("[1]", 3, e);
    lane.seal(e);
    a.setFastLane(e);
    KrApiMessage b;
    // The text survives the round trip exactly, fastLane member included.
    ASSERT_TRUE(b.readText(a.toText()));
    EXPECT_EQ(b.toText(), a.toText());
    EXPECT_EQ(b.dataText(), R"({"eventName":"e","payload":{"n":[1,"two",null]}})");
    std::string body;
    // Passing true consumes the bytes, so the second read fails.
    ASSERT_TRUE(b.readFastLane(lane, body, true));
    EXPECT_EQ(body, "[1]");
    EXPECT_FALSE(b.readFastLane(lane, body, true));  // consumed
    KrApiMessage c = b;
    EXPECT_EQ(c.toText(), b.toText());
}

TEST(KrApiMessage, SetDataObjectMarksJson) {
    KrApiMap map("root", {"router", "notifier/x"});
    KrApiMessage m;
    ASSERT_TRUE(m.setDataObject(map));
    EXPECT_EQ(m.mimeType(), "application/json");
    EXPECT_EQ(m.dataText(), R"({"name":"root","paths":["router","notifier/x"]})");
    EXPECT_EQ(map.toString(), "root\n    router\n    notifier/x\n");
}

// Entries from local storage carry owner fl-local. A sealed entry refuses writes, and so does an
// entry whose owner differs. A read passing false keeps the bytes, and one passing true removes
// them.
TEST(KrFastLane, EntriesCarryOwnerTypeAndRefuseWritesWhenComplete) {
    auto storage = CV::makeRef<KrFastLaneStorageLocal>();
    KrFastLane lane(storage);
    KrFastLane::Entry a, b;
    ASSERT_TRUE(lane.createEntry(a));
    ASSERT_TRUE(lane.createEntry(b, std::string("text/css")));
    EXPECT_EQ(a.ownerId, "fl-local");
    EXPECT_EQ(a.mimeType, "application/octet-stream");
    EXPECT_EQ(b.mimeType, "text/css");
    EXPECT_NE(a.entryId, b.entryId);
    EXPECT_TRUE(lane.write("ab", 2, a));
    EXPECT_TRUE(a.written);
    lane.seal(a);
    EXPECT_FALSE(lane.write("c", 1, a));
    KrFastLane::Entry foreign = b;
    foreign.ownerId = "fl-remote-7";
    EXPECT_FALSE(lane.write("x", 1, foreign));
    std::string out;
    EXPECT_TRUE(lane.read(a, out, false));
    EXPECT_EQ(out, "ab");
    EXPECT_TRUE(lane.read(a, out, true));
    EXPECT_FALSE(lane.read(a, out, false));
    // a was consumed by the read passing true, so removing b leaves the storage empty.
    storage->remove(b);
    EXPECT_EQ(storage->entryCount(), 0u);
}

// Ids start at 1. newId returns the next id not in use and advances on each call.
TEST(KrFastLane, NewIdSkipsIdsInUse) {
    KrFastLaneStorageLocal s;
    KrFastLane::Entry e1, e2;
    s.create(e1);  // 1
    s.create(e2);  // 2
    EXPECT_EQ(e1.entryId, 1u);
    EXPECT_EQ(e2.entryId, 2u);
    EXPECT_EQ(s.newId(), 3u);
    EXPECT_EQ(s.newId(), 4u);
}

// Deserializing fails without a type; serializing writes type and data back in that order.
TEST(KrNotification, TypeIsRequired) {
    KrNotification n;
    EXPECT_FALSE(n.deserialize(CV::json::parse(R"({"data":1})")));
    ASSERT_TRUE(n.deserialize(CV::json::parse(R"({"type":"a.b","data":{"x":1}})")));
    EXPECT_EQ(n.type(), "a.b");
    CV::json::Document d(rapidjson::kObjectType);
    n.serialize(d, d.GetAllocator());
    EXPECT_EQ(CV::json::write(d), R"({"type":"a.b","data":{"x":1}})");
}

}  // namespace
