// KrSubpathRedirect: one rewrite rule of a view's content handler: page paths under a prefix
// go to a folder on disk (kind 1) or to a resource of the view's local server (kind 2).
// KrContentHandler: the view's list of such rules, longest prefix first.
//
// Ownership: the web view controller owns one content handler per view; redirects are held
// through RefPtr. The handler's list changes only through addRedirect, on the view's (UI)
// thread; resolve runs there too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ref_ptr.h"

namespace KR_2_2 {

class KrSubpathRedirect {
  public:
    enum eKind : std::uint32_t {
        kNone = 0,
        kFolder = 1,    // to a folder on disk
        kResource = 2,  // to a local-server resource under /kr_api
    };

    // prefixPath like "kr_test_content" or "a/b"; an empty one matches every path. A prefix
    // that does not form a URL leaves the prefix empty (logged).
    KrSubpathRedirect(const std::string& prefixPath, std::string target, std::uint32_t kind);
    virtual ~KrSubpathRedirect() = default;

    virtual bool matchesPrefix(const std::vector<std::string>& segments) const;
    virtual bool matchesExactly(const std::vector<std::string>& segments) const;
    // Rewrites segments (which match the prefix) into a file path (kind 1) or an API path
    // (kind 2). A folder rewrite refuses ".." segments and any result outside the folder.
    virtual bool rewrite(const std::vector<std::string>& segments, std::string& out) const;
    virtual std::uint32_t kind() const { return kind_; }
    virtual const std::vector<std::string>& prefix() const { return prefix_; }
    virtual std::size_t prefixLength() const { return prefix_.size(); }

    const std::string& target() const { return target_; }

  private:
    std::uint32_t kind_;
    std::vector<std::string> prefix_;
    std::string target_;
};

class KrContentHandler {
  public:
    // Replaces any redirect with the same prefix; an empty target only removes.
    void addRedirect(const std::string& prefixPath, const std::string& target, std::uint32_t kind);
    // Resolves a page URL path ("/content/..."): the first segment is dropped, then the first
    // redirect whose prefix matches rewrites it. Returns its kind, or 0 when none matches.
    std::uint32_t resolve(const std::string& urlPath, std::string& out) const;

    const std::vector<CV::RefPtr<KrSubpathRedirect>>& redirects() const { return redirects_; }

  private:
    std::vector<CV::RefPtr<KrSubpathRedirect>> redirects_;  // prefixLength descending
};

}  // namespace KR_2_2
