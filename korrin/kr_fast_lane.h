// Fast lane: large or binary message bodies travel beside the JSON message text instead of
// inside it. The message carries only a KrFastLane::Entry naming the stored bytes; the
// receiver reads them from storage (usually consuming them).
//
// KrFastLaneStorageLocal keeps the bytes in process, one buffer per entry id, under its own
// lock, so any thread may create, append, read and remove. KrFastLane (owned by the transport)
// holds the storage through RefPtr and is safe on any thread as the storage is.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/ref_ptr.h"
#include "foundation/serializable.h"

namespace KR_2_2 {

class KrFastLaneStorage;

class KrFastLane {
  public:
    static constexpr const char* kLocalStorageId = "fl-local";
    static constexpr const char* kRemoteStorageId = "fl-none";
    static constexpr const char* kDefaultMimeType = "application/octet-stream";

    // Names one stored body. JSON: {ownerId, entryId, written, complete, mimeType}.
    class Entry : public CV::Serializable, public CV::Deserializable {
      public:
        bool serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const override;
        // Every member optional; a member of the wrong type fails the read.
        bool deserialize(const CV::json::Value& obj) override;

        std::string ownerId;  // the storage that holds the bytes
        std::uint64_t entryId = 0;
        bool written = false;
        bool complete = false;
        std::string mimeType = kDefaultMimeType;
    };

    KrFastLane();
    explicit KrFastLane(CV::RefPtr<KrFastLaneStorage> storage);

    // Makes a new empty entry in local storage with the MIME type (or the default).
    bool createEntry(Entry& entry, const std::optional<std::string>& mimeType = std::nullopt);
    // Appends bytes to an entry of local storage that is not yet complete.
    bool write(const char* bytes, std::size_t n, Entry& entry);
    void seal(Entry& entry) { entry.complete = true; }
    bool read(const Entry& entry, std::string& out, bool consume);

    const CV::RefPtr<KrFastLaneStorage>& storage() const { return storage_; }

  private:
    CV::RefPtr<KrFastLaneStorage> storage_;
};

class KrFastLaneStorage {
  public:
    virtual ~KrFastLaneStorage() = default;
    virtual bool create(KrFastLane::Entry& entry) = 0;
    virtual bool append(const char* bytes, std::size_t n, const KrFastLane::Entry& entry) = 0;
    virtual bool read(const KrFastLane::Entry& entry, std::string& out, bool consume) = 0;
    virtual void remove(const KrFastLane::Entry& entry) = 0;
    virtual std::uint64_t newId() = 0;
};

// One stored body.
struct KrScopedBufferString {
    std::string bytes;
};

class KrFastLaneStorageLocal : public KrFastLaneStorage {
  public:
    // Gives the entry a new id and an empty buffer.
    bool create(KrFastLane::Entry& entry) override;
    bool append(const char* bytes, std::size_t n, const KrFastLane::Entry& entry) override;
    // Copies the buffer into out; with consume the buffer is removed. False for unknown ids.
    bool read(const KrFastLane::Entry& entry, std::string& out, bool consume) override;
    void remove(const KrFastLane::Entry& entry) override;
    // The smallest id at or above nextId that is not in use; nextId moves past it.
    std::uint64_t newId() override;

    std::size_t entryCount() const;

  private:
    std::uint64_t newIdLocked();

    mutable std::recursive_mutex lock_;  // guards nextId_ and buffers_
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, CV::RefPtr<KrScopedBufferString>> buffers_;
};

}  // namespace KR_2_2
