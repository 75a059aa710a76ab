/*
 * Parses a URL once into spans over its own text, so each accessor returns a view without copying.
 * The constructor first rewrites an empty host and then finds the scheme mark. It then finds the
 * authority, which runs up to the first '/', '?' or '#', and a port after the first colon outside
 * brackets. Last come the path, query and fragment. pathSegments and queryParameters work on those
 * views and decode them with percentDecode.
 */
#include "foundation/url.h"

#include <charconv>

namespace CV {
namespace {

constexpr std::string_view kSchemeMark = "://";
constexpr std::string_view kEmptyHostMark = ":///";
constexpr std::string_view kEmptyHostReplacement = "://localhost/";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

Url::Url(std::string text) : text_(std::move(text)) {
    if (auto pos = text_.find(kEmptyHostMark); pos != std::string::npos)
        text_.replace(pos, kEmptyHostMark.size(), kEmptyHostReplacement);
    const std::size_t mark = text_.find(kSchemeMark);
    if (mark == std::string::npos)
        throw UrlException();

    scheme_ = {0, mark};
    const std::size_t authorityBegin = mark + kSchemeMark.size();
    std::size_t authorityEnd = text_.find_first_of("/?#", authorityBegin);
    if (authorityEnd == std::string::npos)
        authorityEnd = text_.size();

    // host[:port]; a bracketed host may hold colons of its own.
    std::size_t hostEnd = authorityEnd;
    std::size_t searchFrom = authorityBegin;
    if (authorityBegin < authorityEnd && text_[authorityBegin] == '[') {
        std::size_t close = text_.find(']', authorityBegin);
        if (close != std::string::npos && close < authorityEnd)
            searchFrom = close;
    }
    std::size_t colon = text_.find(':', searchFrom);
    if (colon != std::string::npos && colon < authorityEnd) {
        hostEnd = colon;
        hasPort_ = true;
        std::string_view portText(text_.data() + colon + 1, authorityEnd - colon - 1);
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The whole port text must be digits with a value up to 65535. Otherwise port_ stays 0
        // while hasPort_ stays true, as with "a:" or "a:99999".
        if (ec == std::errc() && ptr == portText.data() + portText.size() && value <= 65535)
            port_ = static_cast<std::uint16_t>(value);
    }
    host_ = {authorityBegin, hostEnd - authorityBegin};

    std::size_t pathEnd = text_.find_first_of("?#", authorityEnd);
    if (pathEnd == std::string::npos)
        pathEnd = text_.size();
    path_ = {authorityEnd, pathEnd - authorityEnd};

    // pathEnd stops at whichever of '?' or '#' comes first, so a '?' after the '#' belongs to the
    // fragment and yields no query.
    std::size_t fragmentBegin = text_.find('#', authorityEnd);
    if (pathEnd < text_.size() && text_[pathEnd] == '?') {
        std::size_t queryEnd = fragmentBegin == std::string::npos ? text_.size() : fragmentBegin;
        query_ = {pathEnd + 1, queryEnd - pathEnd - 1};
    }
    if (fragmentBegin != std::string::npos)
        fragment_ = {fragmentBegin + 1, text_.size() - fragmentBegin - 1};
}

std::vector<std::string> Url::pathSegments(eUnescape unescape) const {
    // Decoding before splitting turns an encoded "%2F" into a real '/', which then splits a
    // segment.
    std::string p = unescape == eUnescape::kYes ? percentDecode(path()) : std::string(path());
    std::vector<std::string> segments;
    if (p.size() <= 1)
        return segments;  // "" and "/" have no segments
    std::size_t begin = 1;
    while (true) {
        std::size_t slash = p.find('/', begin);
        if (slash == std::string::npos) {
            // The last segment is kept even when it is empty, which is how a trailing '/' gives a
            // final "".
            segments.emplace_back(p.substr(begin));
            break;
        }
        segments.emplace_back(p.substr(begin, slash - begin));
        begin = slash + 1;
    }
    return segments;
}

std::map<std::string, std::string> Url::queryParameters() const {
    std::map<std::string, std::string> parameters;
    std::string_view rest = query();
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Consecutive or trailing '&' characters give empty parts, which are skipped.
        if (part.empty())
            continue;
        const std::size_t eq = part.find('=');
        std::string name = percentDecode(part.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1));
        if (name.size() > kMaxParameterSize || value.size() > kMaxParameterSize)
            continue;
        // emplace does not overwrite an existing key, so the first value of a repeated name is
        // kept.
        parameters.emplace(std::move(name), std::move(value));
    }
    return parameters;
}

std::string Url::percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The check i + 2 < size requires both hex digits to be present: "%41" gives 'A', while
        // "%4" at the end stays as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace CV
