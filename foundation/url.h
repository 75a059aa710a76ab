// A URL split into scheme, host, port, path, query and fragment, as the local request model
// and the link handling need it. Values are immutable after construction and safe to share
// between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace CV {

// Thrown wherever a text that should be a URL holds no "://". Carries no message of its own.
class UrlException : public std::exception {
  public:
    const char* what() const noexcept override { return "UrlException"; }
};

class Url {
  public:
    // Parses text. The first ":///" is read as "://localhost/", so a URL with an empty host
    // gets the host "localhost". Throws UrlException when the text holds no "://".
    explicit Url(std::string text);

    // The text as parsed (after the ":///" replacement).
    const std::string& text() const { return text_; }
    std::string_view scheme() const { return part(scheme_); }
    std::string_view host() const { return part(host_); }
    // The port as written; 0 when absent or not a number up to 65535.
    std::uint16_t port() const { return port_; }
    bool hasPort() const { return hasPort_; }
    std::string_view path() const { return part(path_); }
    std::string_view query() const { return part(query_); }
    std::string_view fragment() const { return part(fragment_); }

    // The path without its leading "/", split at every "/". Empty segments are kept ("/a//b/"
    // gives "a", "", "b", ""); the paths "" and "/" give none. With unescape, the path is
    // percent-decoded first.
    enum class eUnescape { kNo, kYes };
    std::vector<std::string> pathSegments(eUnescape unescape = eUnescape::kNo) const;

    // The query's parameters: split at "&", each part at its first "=" (a part without one
    // is a name with an empty value), names and values percent-decoded ("+" stays "+"). A
    // name that occurs twice keeps its first value. A name or value longer than
    // kMaxParameterSize once decoded is left out (so a required parameter counts as absent).
    static constexpr std::size_t kMaxParameterSize = 2083;
    std::map<std::string, std::string> queryParameters() const;

    // Decodes %XX sequences; a '%' not followed by two hex digits stays as it is.
    static std::string percentDecode(std::string_view text);

  private:
    struct Span {
        std::size_t begin = 0;
        std::size_t size = 0;
    };
    std::string_view part(const Span& s) const {
        return std::string_view(text_).substr(s.begin, s.size);
    }

    std::string text_;
    Span scheme_, host_, path_, query_, fragment_;
    std::uint16_t port_ = 0;
    bool hasPort_ = false;
};

}  // namespace CV
