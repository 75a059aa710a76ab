// Links reach the program from any web page and any other program: the link factory and the
// query parser must take every byte sequence without crashing, and an action they build must
// only ever ask for what its link says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/links/url_actions.h"
#include "foundation/url.h"

namespace {

struct NullTarget : CV::UrlActionTarget {
    void requestContentInstallation(const std::string& id) override {
        if (id.empty())
            __builtin_trap();  // the install action refuses an empty identifier itself
    }
    void loginOAuth2(const std::string&, const std::string&) override {}
    void loginExternal(const std::string& query) override {
        if (query.empty() || query.front() != '?')
            __builtin_trap();
    }
    void abortExternalLogin() override {}
    void notifyAppOpenRequest(const std::string&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const CV::Url url(text);
        for (const auto& [name, value] : url.queryParameters())
            if (name.size() > CV::Url::kMaxParameterSize ||
                value.size() > CV::Url::kMaxParameterSize)
                __builtin_trap();
        (void)url.pathSegments(CV::Url::eUnescape::kYes);
    } catch (const CV::UrlException&) {
    }
    NullTarget target;
    try {
        if (auto action = CV::makeUrlAction(text, target))
            action->run();
    } catch (const std::exception&) {
        // A refused link (UrlException, an empty content identifier) is an answer, not a crash.
    }
    return 0;
}
