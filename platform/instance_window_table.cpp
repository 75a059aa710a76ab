/*
 * Reads and writes a fixed table of user-name/window slots in a caller-supplied or shared block.
 * find scans for a user's occupied slot; registerWindow clears that user's old slot and fills the
 * first free one. Window fields go through atomic_ref with acquire/release ordering, so a reader
 * that sees a window also sees the name written before it.
 */
#include "platform/instance_window_table.h"

#include <atomic>
#include <cstring>

namespace platform {

static_assert(InstanceWindowTable::kTableBytes == 6600);

// The block belongs to the caller; mapped_ keeps its false default.
InstanceWindowTable::InstanceWindowTable(unsigned char* block) : block_(block) {}

std::uint64_t InstanceWindowTable::windowAt(std::size_t i) const {
    // Slots are 264 bytes, a multiple of 8, so every window field is 8-byte aligned.
    auto* field = reinterpret_cast<std::uint64_t*>(slot(i) + kNameBytes);
    return std::atomic_ref<std::uint64_t>(*field).load(std::memory_order_acquire);
}

void InstanceWindowTable::setWindowAt(std::size_t i, std::uint64_t window) {
    auto* field = reinterpret_cast<std::uint64_t*>(slot(i) + kNameBytes);
    std::atomic_ref<std::uint64_t>(*field).store(window, std::memory_order_release);
}

std::uint64_t InstanceWindowTable::find(const std::string& user) const {
    if (!block_)
        return 0;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        std::uint64_t window = windowAt(i);
        if (window == 0)
            continue;
        const char* name = reinterpret_cast<const char*>(slot(i));
        // The block is shared with other processes: never read past the name field, even
        // when a writer left it without a terminating NUL.
        if (::strnlen(name, kNameBytes) == user.size() &&
            std::memcmp(name, user.data(), user.size()) == 0)
            return window;
    }
    return 0;
}

void InstanceWindowTable::registerWindow(const std::string& user, std::uint64_t window) {
    if (!block_)
        return;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        if (windowAt(i) == 0)
            continue;
        const char* name = reinterpret_cast<const char*>(slot(i));
        if (::strnlen(name, kNameBytes) == user.size() &&
            std::memcmp(name, user.data(), user.size()) == 0) {
            // The window is zeroed before the name, so readers skip the slot before its name is
            // wiped.
            setWindowAt(i, 0);
            std::memset(slot(i), 0, kNameBytes);
            break;
        }
    }
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        if (windowAt(i) != 0)
            continue;
        // At most 255 bytes are copied so the field always ends with a NUL; a 300-byte name is
        // stored as its first 255.
        std::size_t n = user.size() < kNameBytes - 1 ? user.size() : kNameBytes - 1;
        std::memset(slot(i), 0, kNameBytes);
        std::memcpy(slot(i), user.data(), n);
        setWindowAt(i, window);
        return;
    }
}

}  // namespace platform
