/*
 * Tests contentTypeForFile and sendFileContent. The type comes from an exact, case-sensitive
 * extension, and the file reaches the writer in 512-byte writes, either whole or as a requested
 * inclusive range. KeepingWriter records status, body, write count, type and file flag; its type
 * starts as "caller/type", so a test can see when none was set. Results are handler statuses: 0
 * when sent, 404 for a missing file or a folder, 500 over kMaxSentFileSize and 400 for a bad
 * range.
 */
#include "resources/file_sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

class KeepingWriter : public CV::MessageWriter {
  public:
    void setStatus(int code) override { status = code; }
    void write(const std::string& text) override {
        body += text;
        ++writes;
    }
    using MessageWriter::write;
    bool isOpen() override { return true; }
    void finish() override {}
    std::string consumerId() override { return "test"; }
    void setContentType(const std::string& t) override { type = t; }
    void setFileContent(bool f) override { fileFlag = f; }
    int status = 0;
    int writes = 0;
    std::string body, type = "caller/type";
    bool fileFlag = false;
};

// Byte i is i*7 mod 251, starting with a zero byte. Because 7 and 251 are coprime, no value
// repeats within 251 bytes, so a dropped or misplaced block changes the content.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 % 251);
    return s;
}

}  // namespace

TEST(FileSender, ContentTypeByExactExtension) {
    struct Case {
        const char* path;
        const char* type;  // nullptr = none, the caller's stays
    } cases[] = {
        {"a.gif", "image/gif"},    {"a.htm", "text/html"},   {"a.html", "text/html"},
        {"a.jpg", "image/jpeg"},   {"a.png", "image/png"},   {"a.svg", "image/svg+xml"},
        {"a.css", "text/css"},     {"a.less", "text/css"},   {"a.js", "application/x-javascript"},
        {"a.mp4", "video/mp4"},    {"a.HTML", "text/plain"}, {"a.json", "text/plain"},
        {"dir.v1/notes", nullptr}, {"/x/notes", nullptr},    {"x/.hidden", "text/plain"},
        {"a.", "text/plain"},
    };
    // Case matters (".HTML" is plain text). An unknown extension, a bare trailing dot or a
    // leading-dot name gives text/plain. A dot only in a folder name means no extension, so no
    // type.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto type = CV::contentTypeForFile(c.path);
        if (c.type) {
            ASSERT_TRUE(type.has_value());
            EXPECT_EQ(*type, c.type);
        } else {
            EXPECT_FALSE(type.has_value());
        }
    }
}

TEST(FileSender, SendsWholeFilesInBlocks) {
    tolva::test::TempHome home;
    struct Case {
        const char* name;
        std::size_t size;
        const char* type;
    } cases[] = {
        {"empty.html", 0, "text/html"},
        {"notes", 1300, "caller/type"},  // no extension: the caller's type stays
        {"exact.png", 1024, "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = home.path() / c.name;
        tolva::test::writeFile(p, pattern(c.size));
        KeepingWriter w;
        EXPECT_EQ(CV::sendFileContent(w, p.string()), 0);
        EXPECT_EQ(w.body, pattern(c.size));
        EXPECT_EQ(w.type, c.type);
        // (size + 511) / 512 rounds up: 1300 bytes take 3 writes, 1024 take 2, and an empty file
        // none.
        EXPECT_EQ(w.writes, static_cast<int>((c.size + 511) / 512));
        EXPECT_TRUE(w.fileFlag);
        std::uint64_t s, e, t;
        // No range was requested, so none is recorded on the writer.
        EXPECT_FALSE(w.contentRange(s, e, t));
    }
}

TEST(FileSender, MissingFileIs404AndTooLargeIs500) {
    tolva::test::TempHome home;
    KeepingWriter missing;
    EXPECT_EQ(CV::sendFileContent(missing, (home.path() / "none.js").string()), 404);
    // The type is set from the name before the file turns out to be missing.
    EXPECT_EQ(missing.type, "application/x-javascript");
    KeepingWriter folder;
    EXPECT_EQ(CV::sendFileContent(folder, home.path().string()), 404);

    fs::path big = home.path() / "big.mp4";
    { std::ofstream(big, std::ios::binary).put('x'); }
    fs::resize_file(big, CV::kMaxSentFileSize + 1);  // sparse: no 100 MiB written
    KeepingWriter w;
    EXPECT_EQ(CV::sendFileContent(w, big.string()), 500);
    EXPECT_TRUE(w.body.empty());
    fs::resize_file(big, CV::kMaxSentFileSize);
    KeepingWriter atLimit;
    // A range near the end of a file exactly at the limit is still sent, so the limit is
    // inclusive.
    atLimit.setRequestedRange(CV::kMaxSentFileSize - 3, CV::kMaxSentFileSize - 1);
    EXPECT_EQ(CV::sendFileContent(atLimit, big.string()), 0);
    // The last three bytes lie past the single byte written, so they read as zeros.
    EXPECT_EQ(atLimit.body, std::string(3, '\0'));
}

TEST(FileSender, SendsARequestedRangeAndRecordsIt) {
    tolva::test::TempHome home;
    fs::path p = home.path() / "data.css";
    tolva::test::writeFile(p, pattern(2000));
    // Ends are inclusive: 0-0 is one byte and 1999 is the last. An end of 2000, or an end below
    // the start, gives 400 with nothing written and no range recorded.
    struct Case {
        std::uint64_t start, end;
        CV::HandlerStatus status;
    } cases[] = {
        {0, 0, 0},      {10, 19, 0},     {0, 1999, 0},
        {511, 1536, 0}, {1999, 1999, 0}, {10, 2000, 400},  // beyond the end
        {20, 10, 400},                                     // reversed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        KeepingWriter w;
        w.setRequestedRange(c.start, c.end);
        EXPECT_EQ(CV::sendFileContent(w, p.string()), c.status);
        std::uint64_t s, e, t;
        if (c.status == 0) {
            // end - start + 1 bytes are sent, so 511-1536 yields 1026.
            EXPECT_EQ(w.body, pattern(2000).substr(c.start, c.end - c.start + 1));
            ASSERT_TRUE(w.contentRange(s, e, t));
            EXPECT_EQ(s, c.start);
            EXPECT_EQ(e, c.end);
            EXPECT_EQ(t, 2000u);
        } else {
            EXPECT_TRUE(w.body.empty());
            EXPECT_FALSE(w.contentRange(s, e, t));
        }
    }
}
