#include <pthread.h>

#include "platform/thread_name.h"

namespace platform {
namespace {
constexpr size_t kMaxThreadName = 15;  // the kernel keeps 16 bytes with the terminating NUL
}

void setCurrentThreadName(const std::string& name) {
    std::string cut = name.substr(0, kMaxThreadName);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string currentThreadName() {
    char buf[kMaxThreadName + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0)
        return {};
    return buf;
}

}  // namespace platform
