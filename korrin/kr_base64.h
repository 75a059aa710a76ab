// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): the form in which the
// browser's debugging protocol carries request and response bodies. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KR_2_2 {

std::string base64Encode(std::string_view bytes);
// Nothing when the text is not base64 (wrong characters, bad length or padding).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace KR_2_2
