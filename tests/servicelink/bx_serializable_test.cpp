/*
 * Checks the JSON that the serializable types write: request envelopes, objects that nest only
 * members that serialize, a base type that refuses to serialize, the client-info record and the
 * compact writer's escaping. Most cases compare the exact output text, so key order and number
 * formatting are part of what is tested.
 */
#include "servicelink/bx_serializable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using CV::BXSerializable;
using CV::BXSerializableObj;

TEST(RequestEnvelope, WithoutContentHasOnlyActionTypeAndResource) {
    // A plain BXSerializable yields nothing, so the envelope leaves out the content key and keeps
    // only actionType and resource, themselves in byte order.
    BXSerializable nothing;
    EXPECT_EQ(CV::buildRequestEnvelope("/brax/v1/products/list", nothing, 3),
              R"({"actionType":3,"resource":"/brax/v1/products/list"})");
}

TEST(RequestEnvelope, ContentKeysComeOutInByteOrder) {
    BXSerializableObj content;
    content.setString("username", "ann");
    content.setNumber("client_pid", 42);
    content.setString("brax.session", "tok");
    content.setBool("Zflag", true);
    // Keys sort by byte value, so the capital Z (0x5A) puts Zflag ahead of every lowercase key,
    // and the envelope's own keys follow the same order around content.
    EXPECT_EQ(CV::buildRequestEnvelope("/r", content, 3),
              R"({"actionType":3,"content":{"Zflag":true,"brax.session":"tok",)"
              R"("client_pid":42,"username":"ann"},"resource":"/r"})");
}

TEST(RequestEnvelope, NonFiniteActionTypeOverflows) {
    BXSerializableObj content;
    // A non-finite number raises overflow_error both as the envelope's action type and when set as
    // a member value.
    EXPECT_THROW(CV::buildRequestEnvelope("/r", content, std::nan("")), std::overflow_error);
    EXPECT_THROW(content.setNumber("n", std::numeric_limits<double>::infinity()),
                 std::overflow_error);
}

TEST(BXSerializable, BaseDoesNotSerializeAndToStringSaysSo) {
    BXSerializable nothing;
    std::string out;
    try {
        // The base type throws from toString instead of returning false; the object subclass below
        // returns true and fills out.
        nothing.toString(out);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not serialize object");
    }
    BXSerializableObj obj;
    obj.setString("a", "b");
    ASSERT_TRUE(obj.toString(out));
    EXPECT_EQ(out, R"({"a":"b"})");
}

TEST(BXSerializableObj, NestedObjectOnlyWhenItSerializes) {
    BXSerializableObj inner;
    inner.setNumber("x", 1.5);
    BXSerializableObj outer;
    outer.setObject("inner", inner);
    // A member whose value does not serialize is left out entirely, so none adds no key and no
    // null.
    outer.setObject("none", BXSerializable());
    std::string out;
    outer.toString(out);
    EXPECT_EQ(out, R"({"inner":{"x":1.5}})");
}

TEST(BXSerializableObj, SerializeReplacesTargetMembers) {
    BXSerializableObj obj;
    obj.setString("k", "v");
    picojson::object target;
    target["old"] = picojson::value("gone");
    // serialize replaces the target's members, so old does not survive next to k.
    ASSERT_TRUE(obj.serialize(target));
    EXPECT_EQ(picojson::value(target).serialize(), R"({"k":"v"})");
    ASSERT_TRUE(obj.serialize(obj.object()));  // into itself: unchanged
    EXPECT_EQ(obj.object().size(), 1u);
}

TEST(BXAuthClientInfo, WritesFourStringsAndTheClientStatusConstant) {
    CV::BXAuthClientInfo info("BraxClient", "1.6");
    std::string out;
    info.toString(out);
    // clientContext comes out as an empty string and both version fields carry the passed 1.6;
    // clientStatus is a fixed number the test only matches.
    EXPECT_EQ(out, R"({"braxProtocolVersion":"1.6","clientContext":"","clientName":"BraxClient",)"
                   R"("clientStatus":2436919809,"clientVersion":"1.6"})");
}

}  // namespace

namespace {

TEST(WriteCompactJson, SlashesStayPlainAndOtherEscapesStay) {
    // In C++ this is a, backslash, slash, b, slash, c, quote, newline, backslash.
    const std::string tricky = "a\\/b/c\"\n\\";
    picojson::object o;
    o["path"] = picojson::value(tricky);
    const std::string text = CV::writeCompactJson(picojson::value(o));
    // Each backslash becomes \\, the quote \" and the newline \n, while both slashes stay
    // unescaped, even the one right after a backslash.
    EXPECT_EQ(text, R"({"path":"a\\/b/c\"\n\\"})");
    picojson::value back;
    ASSERT_EQ(picojson::parse(back, text), "");
    // Parsing the output gives back the exact original string, so leaving slashes plain loses
    // nothing.
    EXPECT_EQ(back.get("path").get<std::string>(), tricky);
}

}  // namespace
