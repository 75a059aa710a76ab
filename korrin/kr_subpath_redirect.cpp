/*
 * Rewrites page URL paths by prefix. A path's segments are compared with each rule's prefix,
 * longest first, and the first match turns the remaining segments into a file path under a folder
 * or an API path under /kr_api.
 */
#include "korrin/kr_subpath_redirect.h"

#include <algorithm>
#include <filesystem>

#include "foundation/logger.h"
#include "foundation/url.h"

namespace KR_2_2 {
namespace {

constexpr const char* kFileBase = "file://localhost";
constexpr const char* kApiBase = "/kr_api";

// Path segments as the local request model splits them: the leading "/" removed, split at
// every "/", empty segments kept; "" and "/" give none.
std::vector<std::string> splitPath(const std::string& path) {
    return CV::Url(std::string(kFileBase) + (path.empty() || path[0] != '/' ? "/" : "") + path)
        .pathSegments();
}

}  // namespace

KrSubpathRedirect::KrSubpathRedirect(const std::string& prefixPath, std::string target,
                                     std::uint32_t kind)
    : kind_(kind), target_(std::move(target)) {
    // With an empty path, prefix_ stays empty and the rule matches every path.
    if (prefixPath.empty())
        return;
    try {
        prefix_ = splitPath(prefixPath);
    } catch (const CV::UrlException&) {
        CV::Logger::instance()
            .getComponent("KrContent")
            ->error("redirect prefix is no URL: " + prefixPath);
        prefix_.clear();
    }
}

bool KrSubpathRedirect::matchesPrefix(const std::vector<std::string>& segments) const {
    if (segments.size() < prefix_.size())
        return false;
    for (std::size_t i = 0; i < prefix_.size(); ++i)
        if (segments[i] != prefix_[i])
            return false;
    return true;
}

bool KrSubpathRedirect::matchesExactly(const std::vector<std::string>& segments) const {
    return segments.size() == prefix_.size() && matchesPrefix(segments);
}

bool KrSubpathRedirect::rewrite(const std::vector<std::string>& segments, std::string& out) const {
    const std::size_t first = std::min(prefix_.size(), segments.size());
    if (kind_ == kFolder) {
        if (target_.empty())
            return false;
        namespace fs = std::filesystem;
        const fs::path root = fs::path(target_).lexically_normal();
        fs::path result = root;
        for (std::size_t i = first; i < segments.size(); ++i) {
            const auto& s = segments[i];
            // A page path must never leave the folder: no parent steps, no absolute parts.
            if (s == ".." || s.find('\\') != std::string::npos || s.find('\0') != std::string::npos)
                return false;
            if (s.empty() || s == ".")
                continue;
            result /= s;
        }
        // An empty relative path (no common root) or one starting with ".." is refused. For
        // example, root /data with remainder {"x"} gives /data/x and the relative path "x".
        result = result.lexically_normal();
        const auto rel = result.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..")
            return false;
        out = result.string();
        return true;
    }
    if (kind_ == kResource) {
        out = kApiBase;
        if (!target_.empty())
            out += (target_[0] == '/' ? "" : "/") + target_;
        for (std::size_t i = first; i < segments.size(); ++i) {
            // Each remaining segment is joined with one slash; for example, target "res" with
            // remainder {"a","b"} gives "/kr_api/res/a/b".
            if (out.empty() || out.back() != '/')
                out += '/';
            out += segments[i];
        }
        return true;
    }
    return false;
}

void KrContentHandler::addRedirect(const std::string& prefixPath, const std::string& target,
                                   std::uint32_t kind) {
    auto redirect = CV::makeRef<KrSubpathRedirect>(prefixPath, target, kind);
    // A new rule first removes any rule with the same prefix segments, so an empty target only
    // deletes.
    std::erase_if(redirects_, [&](const CV::RefPtr<KrSubpathRedirect>& r) {
        return r->prefix() == redirect->prefix();
    });
    if (target.empty())
        return;
    // Inserting before the first shorter prefix keeps the list ordered by length, descending, and
    // places a new rule after existing rules of equal length.
    auto at = std::find_if(redirects_.begin(), redirects_.end(),
                           [&](const CV::RefPtr<KrSubpathRedirect>& r) {
                               return r->prefixLength() < redirect->prefixLength();
                           });
    redirects_.insert(at, std::move(redirect));
}

std::uint32_t KrContentHandler::resolve(const std::string& urlPath, std::string& out) const {
    std::vector<std::string> segments;
    try {
        segments = splitPath(urlPath);
    } catch (const CV::UrlException&) {
        return KrSubpathRedirect::kNone;
    }
    // The first segment, the content root, is dropped before matching, so "/content/a/b" is
    // matched as {"a","b"}.
    if (!segments.empty())
        segments.erase(segments.begin());
    for (const auto& r : redirects_) {
        if (r->matchesPrefix(segments))
            return r->rewrite(segments, out) ? r->kind() : KrSubpathRedirect::kNone;
    }
    return KrSubpathRedirect::kNone;
}

}  // namespace KR_2_2
