// KrWrapItem: one content item of a wrap, a run of bytes in the program's static data (the
// generated wrap sources assemble them in). The item does not own the bytes; they live for
// the whole run. Immutable after construction, so any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace KR_2_2 {

class KrWrapItem {
  public:
    KrWrapItem(std::string id, const unsigned char* data, std::uint64_t size)
        : id_(std::move(id)), data_(data), size_(size) {}
    virtual ~KrWrapItem() = default;

    virtual const std::string& id() const { return id_; }
    virtual const unsigned char* data() const { return data_; }
    virtual std::uint64_t size() const { return size_; }

  private:
    std::string id_;
    const unsigned char* data_;  // not owned: static data of the program
    std::uint64_t size_;
};

}  // namespace KR_2_2
