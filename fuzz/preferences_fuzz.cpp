// Feeds arbitrary bytes to the preference store reader as the content of a store file, then
// reads every key back and saves: nothing may crash whatever the file holds.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/preferences.h"

namespace {
const std::string& folder() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "prefs-fuzz-XXXXXX").string();
        return std::string(::mkdtemp(tmpl.data()));
    }();
    return dir;
}
CV::Logger& quietLogger() {
    static CV::Logger* logger = [] {
        auto* l = new CV::Logger();
        l->setDefaultPath(folder() + "/fuzz.log");
        return l;
    }();
    return *logger;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = folder() + "/client.prefs";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CV::Preferences store(path, "client_js", 1, quietLogger());
    if (store.load()) {
        CV::json::Document doc;
        doc.SetObject();
        store.serialize(doc, doc.GetAllocator());
    }
    store.setInt("k", 1);
    store.save();
    return 0;
}
