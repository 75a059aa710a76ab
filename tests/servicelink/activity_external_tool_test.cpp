/*
 * Tests how the external tool's progress and completion records are read from and written to JSON,
 * where every value travels as a JSON string. Each case starts from a complete, valid body and
 * changes or removes one member with withMember. It then checks whether deserialize accepts the
 * body and what it read; a rejected record must keep its earlier values. The round-trip tests
 * serialize a parsed record and either read it back or compare it with the expected document.
 */
#include "servicelink/activity_external_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = CV::json;
using CV::ExternalToolCompletion;
using CV::ExternalToolProgress;

namespace {

// The task id here is a string that itself contains quote characters, which the reader strips. The
// counts are decimal strings.
const char* kProgressBody = R"({
  "tool_operation": "uninstall",
  "tool_sourceDetails": "cva-uninstaller-helper",
  "tool_taskId": "\"42\"",
  "tool_targetIdentifier": "acme.paint",
  "tool_targetVersion": "2024.1",
  "tool_progress": "2",
  "tool_total": "5",
  "tool_progressText": "Removing files"
})";

// The flags are written as "0" and "1" strings, and the error code stays a string rather than a
// number.
const char* kCompletionBody = R"({
  "tool_operation": "uninstall",
  "tool_sourceDetails": "cva-uninstaller-helper",
  "tool_taskId": "42",
  "tool_targetIdentifier": "acme.paint",
  "tool_targetVersion": "2024.1",
  "tool_hasAborted": "0",
  "tool_hasFailed": "1",
  "tool_errorDescription": "files in use",
  "tool_errorContext": "/opt/tolva/acme.paint",
  "tool_errorCode": "16"
})";

// The body with one member replaced (or removed when value is nullptr).
json::Document withMember(const char* body, const char* key, const char* valueJson) {
    // The member is removed first, so a replacement never leaves two members with the same key.
    // The new value is copied into d's allocator so it outlives the temporary v.
    json::Document d = json::parse(body);
    d.RemoveMember(key);
    if (valueJson) {
        json::Document v = json::parse(valueJson);
        json::set(d, key, json::Value(v, d.GetAllocator()), d.GetAllocator());
    }
    return d;
}

TEST(ExternalToolProgress, ReadsEveryValueFromStrings) {
    ExternalToolProgress p;
    ASSERT_TRUE(p.deserialize(json::parse(kProgressBody)));
    EXPECT_EQ(p.operation, "uninstall");
    EXPECT_EQ(p.sourceDetails, "cva-uninstaller-helper");
    EXPECT_EQ(p.taskId, 42);  // the quotes inside the string are dropped
    EXPECT_EQ(p.targetIdentifier, "acme.paint");
    EXPECT_EQ(p.targetVersion, "2024.1");
    EXPECT_EQ(p.progress, 2);
    EXPECT_EQ(p.total, 5);
    EXPECT_EQ(p.progressText, "Removing files");

    json::Document out;
    out.SetObject();
    p.serialize(out, out.GetAllocator());
    ExternalToolProgress back;
    ASSERT_TRUE(back.deserialize(out));
    EXPECT_EQ(back.taskId, 42);
    EXPECT_EQ(back.progressText, "Removing files");
    // After the round trip the task id is written back as plain "42", without the inner quotes.
    EXPECT_STREQ(out["tool_taskId"].GetString(), "42");
}

TEST(ExternalToolProgress, TaskIdAndCounts) {
    struct Case {
        const char* key;
        const char* valueJson;
        bool ok;
        std::int64_t value;
    };
    // The accepted range is exact: INT64_MAX and INT64_MIN parse, while one past either end fails.
    // Signs are allowed; whitespace, hex, decimals, exponents, non-string JSON and absent members
    // all fail. Quotes are dropped only from the task id, wherever they sit: "4\"2" reads as 42,
    // while a string of only quotes is left empty and fails.
    const Case cases[] = {
        {"tool_taskId", R"("\"42\"")", true, 42},
        {"tool_taskId", R"("4\"2")", true, 42},
        {"tool_taskId", R"("-7")", true, -7},
        {"tool_taskId", R"("\"\"")", false, 0},
        {"tool_taskId", R"("42 ")", false, 0},
        {"tool_taskId", "42", false, 0},
        {"tool_progress", R"("+3")", true, 3},
        {"tool_progress", R"("9223372036854775807")", true, INT64_MAX},
        {"tool_progress", R"("-9223372036854775808")", true, INT64_MIN},
        {"tool_progress", R"("9223372036854775808")", false, 0},
        {"tool_progress", R"("-9223372036854775809")", false, 0},
        {"tool_progress", R"("\"3\"")", false, 0},  // only the task id drops quotes
        {"tool_progress", R"("")", false, 0},
        {"tool_progress", R"("-")", false, 0},
        {"tool_progress", R"("0x10")", false, 0},
        {"tool_progress", R"(" 1")", false, 0},
        {"tool_progress", R"("1.0")", false, 0},
        {"tool_total", R"("1e3")", false, 0},
        {"tool_total", "5", false, 0},
        {"tool_total", nullptr, false, 0},
        {"tool_progressText", nullptr, false, 0},
        {"tool_operation", "null", false, 0},
        {"tool_targetVersion", "2024", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (c.valueJson ? c.valueJson : "(absent)"));
        ExternalToolProgress p;
        // The sentinel 99 in the numeric fields shows whether a failed read wrote anything.
        p.taskId = p.progress = p.total = 99;
        EXPECT_EQ(p.deserialize(withMember(kProgressBody, c.key, c.valueJson)), c.ok);
        if (!c.ok) {
            // A rejected record is left as it was.
            EXPECT_EQ(p.taskId, 99);
            EXPECT_EQ(p.operation, "");
            continue;
        }
        // Accepted cases use only tool_taskId or tool_progress, so any other key reads progress.
        std::int64_t got = std::string(c.key) == "tool_taskId" ? p.taskId : p.progress;
        EXPECT_EQ(got, c.value);
    }
}

TEST(ExternalToolCompletion, FlagsAcceptOnlyTheirSpellings) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    };
    // Flags accept only 0 or 1, with an optional sign. "-0" reads as false, while "-1", "2", "01",
    // words and padded text fail.
    const Case cases[] = {
        {"0", true, false},   {"+0", true, false},    {"-0", true, false},     {"1", true, true},
        {"+1", true, true},   {"true", false, false}, {"false", false, false}, {"2", false, false},
        {"-1", false, false}, {"01", false, false},   {"", false, false},      {" 1", false, false},
        {"1 ", false, false},
    };
    for (const char* key : {"tool_hasFailed", "tool_hasAborted"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " = '" + c.text + "'");
            ExternalToolCompletion r;
            std::string valueJson = std::string("\"") + c.text + "\"";
            ASSERT_EQ(r.deserialize(withMember(kCompletionBody, key, valueJson.c_str())), c.ok);
            if (c.ok) {
                EXPECT_EQ(std::string(key) == "tool_hasFailed" ? r.hasFailed : r.hasAborted,
                          c.value);
            }
        }
    }
    ExternalToolCompletion r;
    // A flag must be a JSON string: the literal true and the number 1 are both rejected.
    EXPECT_FALSE(r.deserialize(withMember(kCompletionBody, "tool_hasFailed", "true")));
    EXPECT_FALSE(r.deserialize(withMember(kCompletionBody, "tool_hasFailed", "1")));
}

TEST(ExternalToolRecords, ReadTheReportsTheHelperSendsWithTheManagersProcessId) {
    // The uninstaller names its manager in every report; the readers take the record as it
    // comes, the extra member included.
    ExternalToolProgress p;
    ASSERT_TRUE(p.deserialize(withMember(kProgressBody, "tool_managerPid", R"("4321")")));
    EXPECT_EQ(p.taskId, 42);
    EXPECT_EQ(p.progress, 2);
    ExternalToolCompletion c;
    ASSERT_TRUE(c.deserialize(withMember(kCompletionBody, "tool_managerPid", R"("4321")")));
    EXPECT_TRUE(c.hasFailed);
    EXPECT_EQ(c.errorCode, "16");
}

TEST(ExternalToolCompletion, ReadsAndWritesTheWholeRecord) {
    ExternalToolCompletion r;
    ASSERT_TRUE(r.deserialize(json::parse(kCompletionBody)));
    EXPECT_EQ(r.taskId, 42);
    EXPECT_FALSE(r.hasAborted);
    EXPECT_TRUE(r.hasFailed);
    EXPECT_EQ(r.errorDescription, "files in use");
    EXPECT_EQ(r.errorContext, "/opt/tolva/acme.paint");
    EXPECT_EQ(r.errorCode, "16");

    json::Document out;
    out.SetObject();
    r.serialize(out, out.GetAllocator());
    // Serializing writes all ten members as strings and nothing more.
    EXPECT_EQ(out, json::parse(R"({
      "tool_operation": "uninstall", "tool_sourceDetails": "cva-uninstaller-helper",
      "tool_taskId": "42", "tool_targetIdentifier": "acme.paint", "tool_targetVersion": "2024.1",
      "tool_hasAborted": "0", "tool_hasFailed": "1", "tool_errorDescription": "files in use",
      "tool_errorContext": "/opt/tolva/acme.paint", "tool_errorCode": "16"})"));

    const char* keys[] = {"tool_operation",        "tool_sourceDetails",    "tool_taskId",
                          "tool_targetIdentifier", "tool_targetVersion",    "tool_hasAborted",
                          "tool_hasFailed",        "tool_errorDescription", "tool_errorContext",
                          "tool_errorCode"};
    // Every member is required: leaving it out, or giving it a non-string value such as an array,
    // makes the read fail.
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        ExternalToolCompletion missing;
        EXPECT_FALSE(missing.deserialize(withMember(kCompletionBody, key, nullptr)));
        EXPECT_FALSE(missing.deserialize(withMember(kCompletionBody, key, "[]")));
    }
    // A top-level array instead of an object is rejected as well.
    EXPECT_FALSE(r.deserialize(json::parse("[]")));
}

}  // namespace
