/*
 * Resolves the PEM text of the service's public key: the environment variable first, then the path
 * given to setServicePublicKeyFile, then the built-in key when neither names a file. A named file
 * that cannot be read or is empty gives nothing and an error log line, never the built-in key.
 */
#include "servicelink/service_public_key.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/logger.h"
#include "platform/known_folders.h"

namespace CV {

namespace {

// Function-local statics are built on first call, so the lock and the path exist whenever either
// function runs.
std::mutex& settingLock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path& settingPath() {  // guarded by settingLock()
    static std::filesystem::path path;
    return path;
}

}  // namespace

void setServicePublicKeyFile(const std::filesystem::path& pemFile) {
    std::lock_guard<std::mutex> guard(settingLock());
    settingPath() = pemFile;
}

std::optional<std::string> servicePublicKeyPem() {
    std::filesystem::path file = platform::environment(kServicePublicKeyEnv);
    if (file.empty()) {
        std::lock_guard<std::mutex> guard(settingLock());
        // The path is copied under the lock, so the file is read without holding it.
        file = settingPath();
    }
    if (file.empty())
        return std::string(builtInServicePublicKeyPem());
    std::ifstream in(file, std::ios::binary);
    std::ostringstream os;
    if (in)
        os << in.rdbuf();
    if (!in || os.str().empty()) {
        LogLine(Logger::instance().getComponent("BraxLink"), kLogError)
            << "Cannot read the service public key file " << file.string();
        return std::nullopt;
    }
    return os.str();
}

}  // namespace CV
