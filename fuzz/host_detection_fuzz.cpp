// The host detection file as the deployment code reads it: the fuzzed bytes are written to
// HostDetection.cfg under a private common data folder and loaded, which must give either
// the file's configuration or the built-in default, never a crash or an empty result.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "deployment/host_detection_config.h"
#include "foundation/logger.h"

namespace {

// A private common data folder for the run, removed at exit.
struct RunFolder {
    RunFolder() {
        char name[] = "/tmp/tolva-fuzz-hostdetection-XXXXXX";
        if (!::mkdtemp(name))
            std::abort();
        path = name;
    }
    ~RunFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

void prepare() {
    static RunFolder folder;
    static const bool ready = [] {
        ::setenv("TOLVA_COMMON_DATA_DIR", folder.path.c_str(), 1);
        std::filesystem::create_directories(CV::HostDetectionConfig::configPath().parent_path());
        // Errors of a fuzzed file are expected; writing them out would only slow the run.
        CV::Logger::instance().setDefaultLevel(CV::kLogCritical);
        return true;
    }();
    (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepare();
    {
        std::ofstream out(CV::HostDetectionConfig::configPath(),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const CV::HostDetectionConfig config = CV::HostDetectionConfig::load();
    for (const auto& app : config.applications)
        if (app.applicationIdentifier.empty())
            std::abort();  // an application that read has an identifier
    return 0;
}
