// The table of running main windows shared by every copy of the program on the machine, for
// every user: 25 slots of 264 bytes (6,600 bytes), each a NUL-terminated user name of at most
// 255 characters followed by a 64-bit window id, where 0 marks a free slot.
// On Linux the block is the POSIX shared memory object "/tl-app-instance-table" (mode 0666 so
// that every user's copy can map it). The table has no lock of its own: its writers are first
// copies, which the per-user instance lock already serialises per user. A window id is
// published after its name, so a reader never pairs a new id with a half-written name.
// Used on the main thread of the program; one object per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class InstanceWindowTable {
  public:
    static constexpr std::size_t kSlotCount = 25;
    static constexpr std::size_t kNameBytes = 256;
    static constexpr std::size_t kSlotBytes = kNameBytes + 8;
    static constexpr std::size_t kTableBytes = kSlotCount * kSlotBytes;  // 6,600
    static constexpr const char* kSharedName = "/tl-app-instance-table";

    // Maps the shared block of that name, creating it when missing. When it cannot be mapped
    // the table is unavailable: find answers 0 and registerWindow writes nothing.
    explicit InstanceWindowTable(const std::string& sharedName = kSharedName);
    // Works on a block the caller owns (kTableBytes long), for tests.
    explicit InstanceWindowTable(unsigned char* block);
    ~InstanceWindowTable();
    InstanceWindowTable(const InstanceWindowTable&) = delete;
    InstanceWindowTable& operator=(const InstanceWindowTable&) = delete;

    bool available() const { return block_ != nullptr; }

    // The window of the first slot whose window is non-zero and whose name equals the user
    // name exactly (same length, same bytes); 0 when there is none.
    std::uint64_t find(const std::string& user) const;

    // Clears the first occupied slot of that user, then writes the name (cut to 255
    // characters) and the window into the first free slot. A full table is left as it is.
    void registerWindow(const std::string& user, std::uint64_t window);

    // Removes a shared block by name (tests use private names and clean up after themselves).
    static void removeShared(const std::string& sharedName);

  private:
    unsigned char* slot(std::size_t i) const { return block_ + i * kSlotBytes; }
    std::uint64_t windowAt(std::size_t i) const;
    void setWindowAt(std::size_t i, std::uint64_t window);

    unsigned char* block_ = nullptr;
    bool mapped_ = false;
};

}  // namespace platform
