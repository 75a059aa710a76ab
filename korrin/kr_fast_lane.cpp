/*
 * Stored message bodies are named by Entry records, which go to and from JSON. KrFastLane creates,
 * fills and reads entries through a storage object. The local storage keeps one shared buffer per
 * id in a map under a recursive lock. An entry starts empty and may take appends until seal marks
 * it complete. A consuming read removes the buffer, so a second read of the same id fails.
 */
#include "korrin/kr_fast_lane.h"

namespace KR_2_2 {

bool KrFastLane::Entry::serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    CV::json::set(obj, "ownerId", ownerId, alloc);
    CV::json::set(obj, "entryId", entryId, alloc);
    CV::json::set(obj, "written", written, alloc);
    CV::json::set(obj, "complete", complete, alloc);
    CV::json::set(obj, "mimeType", mimeType, alloc);
    return true;
}

bool KrFastLane::Entry::deserialize(const CV::json::Value& obj) {
    if (!obj.IsObject())
        return false;
    *this = Entry();
    // Every member first returns to its default, so an absent key keeps that default; for example
    // {} yields entryId 0 and the default MIME type.
    if (const auto* v = CV::json::find(obj, "ownerId")) {
        if (!v->IsString())
            return false;
        ownerId = v->GetString();
    }
    if (const auto* v = CV::json::find(obj, "entryId")) {
        if (!v->IsNumber())
            return false;
        // Integral ids arrive as Uint64. A double is taken when it is non-negative and below
        // 1.8e19, which is under 2^64, so the cast stays in range; any fraction is truncated.
        if (v->IsUint64())
            entryId = v->GetUint64();
        else if (v->IsDouble() && v->GetDouble() >= 0 && v->GetDouble() < 1.8e19)
            entryId = static_cast<std::uint64_t>(v->GetDouble());
        else
            return false;
    }
    // Both booleans share one check: a key that is present must hold a JSON bool, or the whole
    // read fails.
    for (auto [key, field] : {std::pair{"written", &written}, std::pair{"complete", &complete}}) {
        if (const auto* v = CV::json::find(obj, key)) {
            if (!v->IsBool())
                return false;
            *field = v->GetBool();
        }
    }
    if (const auto* v = CV::json::find(obj, "mimeType")) {
        if (!v->IsString())
            return false;
        mimeType = v->GetString();
    }
    return true;
}

KrFastLane::KrFastLane() : storage_(CV::makeRef<KrFastLaneStorageLocal>()) {}

KrFastLane::KrFastLane(CV::RefPtr<KrFastLaneStorage> storage) : storage_(std::move(storage)) {}

bool KrFastLane::createEntry(Entry& entry, const std::optional<std::string>& mimeType) {
    entry = Entry();
    // The storage assigns entryId inside create; the other fields are filled only after it
    // succeeds, so a failure leaves a default Entry.
    if (!storage_ || !storage_->create(entry))
        return false;
    entry.ownerId = kLocalStorageId;
    entry.written = false;
    entry.complete = false;
    entry.mimeType = mimeType ? *mimeType : kDefaultMimeType;
    return true;
}

bool KrFastLane::write(const char* bytes, std::size_t n, Entry& entry) {
    // Refused for an owner id other than the two known ones, and for a sealed entry; written
    // becomes true after any successful append, even one of zero bytes.
    if ((entry.ownerId != kLocalStorageId && entry.ownerId != kRemoteStorageId) || entry.complete ||
        !storage_)
        return false;
    if (!storage_->append(bytes, n, entry))
        return false;
    entry.written = true;
    return true;
}

bool KrFastLane::read(const Entry& entry, std::string& out, bool consume) {
    return storage_ && storage_->read(entry, out, consume);
}

std::uint64_t KrFastLaneStorageLocal::newIdLocked() {
    // Skips ids still in use. For example, with nextId_ 1 and buffers 1 and 2 present, it returns
    // 3 and nextId_ becomes 4.
    std::uint64_t id = nextId_;
    while (buffers_.count(id))
        ++id;
    nextId_ = id + 1;
    return id;
}

std::uint64_t KrFastLaneStorageLocal::newId() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return newIdLocked();
}

bool KrFastLaneStorageLocal::create(KrFastLane::Entry& entry) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    entry.entryId = newIdLocked();
    // The id was just found unused, so this adds a fresh empty buffer and never replaces one.
    buffers_[entry.entryId] = CV::makeRef<KrScopedBufferString>();
    return true;
}

bool KrFastLaneStorageLocal::append(const char* bytes, std::size_t n,
                                    const KrFastLane::Entry& entry) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = buffers_.find(entry.entryId);
    if (it == buffers_.end())
        return false;
    if (n > 0)
        it->second->bytes.append(bytes, n);
    return true;
}

bool KrFastLaneStorageLocal::read(const KrFastLane::Entry& entry, std::string& out, bool consume) {
    CV::RefPtr<KrScopedBufferString> buffer;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto it = buffers_.find(entry.entryId);
        if (it == buffers_.end())
            return false;
        buffer = it->second;
        // Erasing under the lock makes this the last holder of the buffer once the lock is
        // released, which is why the move below needs no lock.
        if (consume)
            buffers_.erase(it);
    }
    if (consume)
        out = std::move(buffer->bytes);  // nobody else can reach the buffer any more
    else {
        // A kept buffer can still receive appends from other threads, so the copy is taken under
        // the lock.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        out = buffer->bytes;
    }
    return true;
}

void KrFastLaneStorageLocal::remove(const KrFastLane::Entry& entry) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    buffers_.erase(entry.entryId);
}

std::size_t KrFastLaneStorageLocal::entryCount() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return buffers_.size();
}

}  // namespace KR_2_2
