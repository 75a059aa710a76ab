// KrWrapManifest: the table of a wrap that maps each item's relative path (subPath) to its
// id and MIME type, read from the JSON manifest compiled in with the wrap. Owned by its KrWrap
// through RefPtr; filled once while the wrap is built, read-only (any thread) afterwards.
#pragma once

#include <map>
#include <string>

#include "foundation/serializable.h"

namespace KR_2_2 {

class KrWrapManifest : public CV::Deserializable {
  public:
    // One manifest entry.
    class ItemInfo : public CV::Deserializable {
      public:
        ItemInfo() = default;
        ItemInfo(std::string id, std::string originalPath, std::string subPath,
                 std::string mimeType)
            : id(std::move(id)),
              originalPath(std::move(originalPath)),
              subPath(std::move(subPath)),
              mimeType(std::move(mimeType)) {}

        // Reads id, subPath and mimeType (required) and originalPath (optional); false when
        // a required member is missing or is not a string.
        virtual bool read(const CV::json::Value& obj);
        bool deserialize(const CV::json::Value& obj) override { return read(obj); }

        std::string id;
        std::string originalPath;
        std::string subPath;
        std::string mimeType;
    };

    // Reads identity, properties and items; never throws. Items read before a faulty one
    // stay in the table.
    virtual bool read(const CV::json::Value& value);
    bool deserialize(const CV::json::Value& value) override { return read(value); }

    virtual void setName(const std::string& name) { name_ = name; }
    virtual const std::string& name() const { return name_; }
    virtual void setFileRoot(const std::string& root) { fileRoot_ = root; }
    virtual const std::string& fileRoot() const { return fileRoot_; }
    // Inserts the entry, or overwrites the one with the same subPath.
    virtual void addItem(const ItemInfo& info);
    // Exact, case-sensitive lookup by subPath.
    virtual bool findItem(const std::string& subPath, ItemInfo& out) const;

    std::size_t itemCount() const { return items_.size(); }

  private:
    std::map<std::string, ItemInfo> items_;  // keyed by subPath, bytewise order
    std::string name_;
    std::string fileRoot_;
};

}  // namespace KR_2_2
