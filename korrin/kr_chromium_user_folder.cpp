/*
 * Builds the profile path from the local application data folder, creating each level and checking
 * that it is a writable directory before use, and caches the default and web paths in
 * function-local statics.
 */
#include "korrin/kr_chromium_user_folder.h"

#include <system_error>

#include "platform/known_folders.h"

namespace CV {
namespace {

const char* kCannotWrite = "Can not write to path";

void ensureWritable(const std::filesystem::path& dir) {
    // The error_code overload keeps create_directories from throwing; an existing directory is not
    // an error, and any failure is reported as KrUserFolderError.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir) || !platform::isWritablePath(dir))
        throw KrUserFolderError(kCannotWrite);
}

}  // namespace

std::filesystem::path KrChromiumUserFolder::compute(Kind kind, const std::string& name) {
    if (kind == Kind::Custom && name.empty())
        throw KrUserFolderError("Custom Chromium folder name can't be empty");
    std::filesystem::path base = platform::KnownFolders::localAppData();
    ensureWritable(base);
    std::filesystem::path dir = base / (kind == Kind::Custom ? name : std::string("TolvaKorrin")) /
                                "UserData" / (kind == Kind::Web ? "2.2-web" : "2.2");
    ensureWritable(dir);
    return dir;
}

std::filesystem::path KrChromiumUserFolder::defaultFolder() {
    // A function-local static is initialised once, even with concurrent callers; if compute()
    // throws, nothing is stored and the next call tries again.
    static const std::filesystem::path folder = compute(Kind::Default);
    return folder;
}

std::filesystem::path KrChromiumUserFolder::webFolder() {
    static const std::filesystem::path folder = compute(Kind::Web);
    return folder;
}

// This path is not cached, so each call checks and creates the folder again.
std::filesystem::path KrChromiumUserFolder::custom(const std::string& name) {
    return compute(Kind::Custom, name);
}

}  // namespace CV
