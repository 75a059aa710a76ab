/*
 * Checks that base64Encode and base64Decode turn each byte string into its standard padded text
 * and back, including empty input and bytes with the high bit set, and that decoding rejects
 * malformed text.
 */
#include "korrin/kr_base64.h"

#include <gtest/gtest.h>

namespace {

TEST(KrBase64, EncodesAndDecodesTheStandardForm) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KR_2_2::base64Encode(c.bytes), c.text);
        // Decoding returns an optional: here it must hold the original bytes, and for the bad
        // inputs below it must be empty.
        EXPECT_EQ(KR_2_2::base64Decode(c.text), c.bytes) << c.text;
    }
    // Not base64: bad length, foreign characters, padding in the middle, stray low bits.
    for (const char* bad : {"Zg=", "Zm9v!A==", "Zg==Zm9v", "Z===", "Zh==", "Zm9=", "Zm-v"})
        EXPECT_FALSE(KR_2_2::base64Decode(bad).has_value()) << bad;
}

}  // namespace
