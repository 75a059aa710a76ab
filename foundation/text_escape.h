// Escaping of text for the two places where outside text meets markup or addresses: HTML
// element content and attribute values, and URL components. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace CV {

// Percent-encodes every byte but letters, digits and "-._~" (UTF-8 stays UTF-8 bytes).
std::string percentEncode(std::string_view text);
// Escapes & < > " ' for HTML element content and attribute values.
std::string htmlEscape(std::string_view text);

}  // namespace CV
