// Feeds arbitrary prefixes and page paths to the content handler: folder redirects must never
// produce a path outside their folder, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korrin/kr_subpath_redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string prefix = split == std::string::npos ? "" : input.substr(0, split);
    const std::string path = split == std::string::npos ? input : input.substr(split + 1);
    static const std::string kFolder = "/srv/tolva-media";
    KR_2_2::KrContentHandler handler;
    handler.addRedirect(prefix, kFolder, KR_2_2::KrSubpathRedirect::kFolder);
    handler.addRedirect(prefix + "/api", "kr_content", KR_2_2::KrSubpathRedirect::kResource);
    std::string out;
    const auto kind = handler.resolve(path, out);
    if (kind == KR_2_2::KrSubpathRedirect::kFolder) {
        if ((out != kFolder && out.compare(0, kFolder.size() + 1, kFolder + "/") != 0) ||
            out.find("/../") != std::string::npos ||
            (out.size() >= 3 && out.compare(out.size() - 3, 3, "/..") == 0))
            std::abort();
    }
    return 0;
}
