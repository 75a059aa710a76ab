// KrWrap: a named, read-only set of content items (the interface pages, fonts, test pages)
// with the manifest that maps relative paths to them. Built once by a KrWrapFactory, then
// shared through RefPtr by every resource that serves it; nothing changes after the factory
// returns it, so find() is safe on any thread.
#pragma once

#include <map>
#include <string>

#include "foundation/ref_ptr.h"
#include "korrin/kr_wrap_item.h"
#include "korrin/kr_wrap_manifest.h"

namespace KR_2_2 {

class KrWrap {
  public:
    virtual ~KrWrap() = default;

    virtual void setManifest(CV::RefPtr<KrWrapManifest> manifest) {
        manifest_ = std::move(manifest);
    }
    virtual CV::RefPtr<KrWrapManifest> manifest() const { return manifest_; }
    virtual void setServeOriginalFiles(bool on) { serveOriginalFiles_ = on; }
    virtual bool serveOriginalFiles() const { return serveOriginalFiles_; }
    // Adds the item under its id, replacing one with the same id.
    virtual void addItem(CV::RefPtr<KrWrapItem> item);
    // The item at subPath, or empty. info is reset first and filled whenever the manifest
    // knows the subPath (even when no item carries its id).
    virtual CV::RefPtr<KrWrapItem> find(const std::string& subPath,
                                        KrWrapManifest::ItemInfo& info) const;

    std::size_t itemCount() const { return items_.size(); }

  private:
    CV::RefPtr<KrWrapManifest> manifest_;
    std::map<std::string, CV::RefPtr<KrWrapItem>> items_;  // keyed by item id
    bool serveOriginalFiles_ = false;
};

}  // namespace KR_2_2
