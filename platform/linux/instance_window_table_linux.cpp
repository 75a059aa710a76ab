#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/instance_window_table.h"

namespace platform {

InstanceWindowTable::InstanceWindowTable(const std::string& sharedName) {
    int fd = ::shm_open(sharedName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    // The umask may have narrowed the mode of a block this process just created; every user's
    // copy has to reach it. Only the owner can change it, so failures are ignored.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666)
        ::fchmod(fd, 0666);
    // A fresh block has size 0; growing it fills it with zeros, which is an empty table.
    if (static_cast<std::size_t>(st.st_size) < kTableBytes &&
        ::ftruncate(fd, static_cast<off_t>(kTableBytes)) != 0) {
        ::close(fd);
        return;
    }
    void* p = ::mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        return;
    block_ = static_cast<unsigned char*>(p);
    mapped_ = true;
}

InstanceWindowTable::~InstanceWindowTable() {
    if (mapped_ && block_)
        ::munmap(block_, kTableBytes);
}

void InstanceWindowTable::removeShared(const std::string& sharedName) {
    ::shm_unlink(sharedName.c_str());
}

}  // namespace platform
