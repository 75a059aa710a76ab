/*
 * Checks the table that maps a user name to a window number, held in a named shared-memory block
 * of 6600 bytes or in a buffer the caller gives. Each slot has a 256-byte name field followed by
 * an 8-byte window number, and a slot whose window is 0 counts as free. Registering clears the
 * user's old slot and then writes into the first free one. Tests on plain vectors read the bytes
 * directly to pin this layout.
 */
#include "platform/instance_window_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using platform::InstanceWindowTable;

namespace {

// Each test maps a private block so that it never touches the table of running copies.
class SharedTable : public ::testing::Test {
  protected:
    // The name carries the process id and test name, and any leftover block is removed first, so
    // each test starts on a fresh block.
    void SetUp() override {
        name_ = "/tl-app-instance-table-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        InstanceWindowTable::removeShared(name_);
    }
    // Removes the block so no shared-memory object outlives the test.
    void TearDown() override { InstanceWindowTable::removeShared(name_); }
    std::string name_;
};

std::uint64_t windowField(const unsigned char* block, std::size_t slot) {
    std::uint64_t w = 0;
    // Copies with memcpy since the 8-byte field at offset 256 of a slot need not be aligned for a
    // direct load.
    std::memcpy(&w, block + slot * InstanceWindowTable::kSlotBytes + 256, 8);
    return w;
}

std::string nameField(const unsigned char* block, std::size_t slot) {
    const char* p = reinterpret_cast<const char*>(block + slot * InstanceWindowTable::kSlotBytes);
    // strnlen stops at 256, so a name field without a NUL is read no further than its own bytes.
    return std::string(p, ::strnlen(p, 256));
}

}  // namespace

TEST_F(SharedTable, IsAWorldWritableBlockOf6600Bytes) {
    InstanceWindowTable table(name_);
    ASSERT_TRUE(table.available());
    int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_size, 6600);
    // Mode 0666 lets the copies run by every user open the same block.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(SharedTable, TwoMappingsSeeEachOthersWrites) {
    InstanceWindowTable a(name_);
    InstanceWindowTable b(name_);
    // A name that was never registered reads as 0.
    EXPECT_EQ(b.find("alice"), 0u);
    a.registerWindow("alice", 0x1234567890ull);
    // a and b map the same block, so a write through either one is seen through the other.
    EXPECT_EQ(b.find("alice"), 0x1234567890ull);
    b.registerWindow("alice", 77);
    EXPECT_EQ(a.find("alice"), 77u);
}

TEST(InstanceWindowTable, SlotLayoutIsNameThenWindow) {
    std::vector<unsigned char> block(InstanceWindowTable::kTableBytes, 0);
    // This constructor works on the given buffer, so the test can inspect the bytes the table
    // writes.
    InstanceWindowTable table(block.data());
    table.registerWindow("alice", 11);
    table.registerWindow("bob", 22);
    EXPECT_EQ(nameField(block.data(), 0), "alice");
    EXPECT_EQ(windowField(block.data(), 0), 11u);
    EXPECT_EQ(nameField(block.data(), 1), "bob");
    EXPECT_EQ(windowField(block.data(), 1), 22u);
    // Re-registering clears the user's slot first and then takes the first free slot.
    table.registerWindow("alice", 33);
    EXPECT_EQ(nameField(block.data(), 0), "alice");
    EXPECT_EQ(windowField(block.data(), 0), 33u);
    // Slot 2 stays unused because alice's new registration reused slot 0 instead of appending.
    EXPECT_EQ(windowField(block.data(), 2), 0u);
}

TEST(InstanceWindowTable, FindMatchesWholeNamesOfOccupiedSlotsOnly) {
    std::vector<unsigned char> block(InstanceWindowTable::kTableBytes, 0);
    InstanceWindowTable table(block.data());
    table.registerWindow("anna", 5);
    struct Case {
        const char* user;
        std::uint64_t window;
    } cases[] = {{"anna", 5}, {"ann", 0}, {"annab", 0}, {"ANNA", 0}, {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(table.find(c.user), c.window) << c.user;

    // A slot whose window is 0 is free even when a name is left in it.
    std::memcpy(block.data() + InstanceWindowTable::kSlotBytes, "carl", 5);
    EXPECT_EQ(table.find("carl"), 0u);
    // A name field filled to the end without a NUL is compared within its 256 bytes.
    std::memset(block.data() + 2 * InstanceWindowTable::kSlotBytes, 'z', 256);
    std::uint64_t w = 9;
    std::memcpy(block.data() + 2 * InstanceWindowTable::kSlotBytes + 256, &w, 8);
    EXPECT_EQ(table.find(std::string(256, 'z')), 9u);
    // The 255-character query is one short of the 256 filled bytes, so it does not match.
    EXPECT_EQ(table.find(std::string(255, 'z')), 0u);
}

TEST(InstanceWindowTable, LongNamesAreCutTo255Characters) {
    std::vector<unsigned char> block(InstanceWindowTable::kTableBytes, 0);
    InstanceWindowTable table(block.data());
    std::string longName(300, 'q');
    table.registerWindow(longName, 8);
    // Only the first 255 characters are kept in the name field.
    EXPECT_EQ(nameField(block.data(), 0), std::string(255, 'q'));
    // Lookup compares the full query, so the 300-character name no longer matches what was stored;
    // its 255-character cut does.
    EXPECT_EQ(table.find(longName), 0u);
    EXPECT_EQ(table.find(std::string(255, 'q')), 8u);
}

TEST(InstanceWindowTable, AFullTableTakesNoMoreUsers) {
    std::vector<unsigned char> block(InstanceWindowTable::kTableBytes, 0);
    InstanceWindowTable table(block.data());
    for (std::uint64_t i = 0; i < InstanceWindowTable::kSlotCount; ++i)
        table.registerWindow("user" + std::to_string(i), i + 1);
    auto before = block;
    table.registerWindow("latecomer", 99);
    EXPECT_EQ(table.find("latecomer"), 0u);
    // A new name in a full table is dropped, and the block stays unchanged byte for byte.
    EXPECT_EQ(block, before);
    // A registered user still moves within the full table: cleared, then re-written.
    table.registerWindow("user7", 100);
    EXPECT_EQ(table.find("user7"), 100u);
    // user24 keeps window 25, untouched by user7's move.
    EXPECT_EQ(table.find("user24"), 25u);
}

TEST(InstanceWindowTable, UnavailableTableFindsNothingAndWritesNothing) {
    // A null block makes the table unavailable; registering then writes nothing and find returns
    // 0.
    InstanceWindowTable table(static_cast<unsigned char*>(nullptr));
    EXPECT_FALSE(table.available());
    table.registerWindow("alice", 1);
    EXPECT_EQ(table.find("alice"), 0u);
}
