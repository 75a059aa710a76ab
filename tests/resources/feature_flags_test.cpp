// The feature flag service (defaults overlaid by featureFlags.json in the roaming data
// folder of a temporary HOME) and the API root's "featureFlags" part that serves it.
#include "resources/feature_flags.h"

#include <gtest/gtest.h>

#include "foundation/interface_store.h"
#include "foundation/logger.h"
#include "korrin/kr_api_root.h"
#include "tests/resources/resource_request.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::readFile;
using tolva::test::writeFile;

// Serializes the service's current flags into a fresh document, so each case can compare whole
// JSON text.
std::string flagsOf(CV::IFeatureFlags& service) {
    CV::json::Document doc;
    service.flags(doc, doc.GetAllocator());
    return CV::json::write(doc);
}

TEST(FeatureFlags, TheFileOverlaysTheDefaultsAndABrokenFileIsIgnoredWithALogLine) {
    tolva::test::TempHome home;
    // The file lives under the temporary HOME's .config folder, and defaultFile must derive
    // exactly this path.
    const fs::path file = home.path() / ".config/Tolva/App Manager/featureFlags.json";
    EXPECT_EQ(CV::FeatureFlagService::defaultFile(), file);
    const std::string defaults = CV::json::write(CV::FeatureFlagService::builtInDefaults());
    // Expected result of the overlay: the file's keys are set over the defaults, including one the
    // defaults lack.
    CV::json::Document overlaid = CV::FeatureFlagService::builtInDefaults();
    CV::json::set(overlaid, "libraryGridView", true, overlaid.GetAllocator());
    CV::json::set(overlaid, "fromFile", 2, overlaid.GetAllocator());

    // A truncated document, a JSON array and an empty file each leave the defaults in place and
    // log an "Ignoring <path>" line; a missing file leaves them in place without a log line.
    struct Case {
        const char* content;  // nullptr: no file
        std::string flags;
        bool logged;
    } cases[] = {
        {nullptr, defaults, false},
        {R"({"libraryGridView": true, "fromFile": 2})", CV::json::write(overlaid), false},
        {R"({"libraryGridView": tru)", defaults, true},
        {R"(["libraryGridView"])", defaults, true},
        {"", defaults, true},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.content)
            writeFile(file, c.content);
        // Each case gets a fresh logger writing to a just-removed file, so the log holds only that
        // case's lines.
        CV::Logger logger;
        const fs::path logFile = home.path() / "flags.log";
        fs::remove(logFile);
        logger.setDefaultPath(logFile.string());
        CV::FeatureFlagService service(file, CV::FeatureFlagService::builtInDefaults(), logger);
        EXPECT_EQ(flagsOf(service), c.flags) << (c.content ? c.content : "no file");
        const std::string log = readFile(logFile);
        EXPECT_EQ(log.find("Ignoring " + file.string()) != std::string::npos, c.logged) << log;
    }
}

TEST(FeatureFlags, TheFileIsReadOnFirstUseOnly) {
    tolva::test::TempHome home;
    const fs::path file = CV::FeatureFlagService::defaultFile();
    // The service is built before the file exists and still picks it up, so the file is read on
    // first query, not at construction.
    CV::FeatureFlagService service;
    writeFile(file, R"({"serviceStatusBanner": false})");  // before the first use: read
    EXPECT_FALSE(service.isEnabled("serviceStatusBanner"));
    // A key the file omits keeps its default, which here is enabled.
    EXPECT_TRUE(service.isEnabled("releaseNotesPanel"));
    writeFile(file, R"({"serviceStatusBanner": true})");  // after it: not read again
    EXPECT_FALSE(service.isEnabled("serviceStatusBanner"));
    // A flag the service does not know reads as disabled.
    EXPECT_FALSE(service.isEnabled("nothing"));
}

TEST(FeatureFlags, TheRootPartServesTheStoresServiceOr500WithoutOne) {
    tolva::test::TempHome home;
    writeFile(CV::FeatureFlagService::defaultFile(), R"({"fromFile": "yes"})");
    auto root = CV::makeRef<KR_2_2::KrApiRoot>("flags_local", "flags");
    CV::InterfaceStore store;
    root->setInterfaceStore(&store);

    // Runs one GET through the root, putting any non-zero routing status on the writer. The reply
    // is read once the writer and request are released at the end of the inner block.
    auto get = [&] {
        std::promise<std::pair<int, std::string>> done;
        auto reply = done.get_future();
        {
            auto writer = CV::makeRef<tolva::test::RecordingWriter>(std::move(done));
            auto request = CV::makeRef<CV::ServerRequest>("file://localhost/featureFlags",
                                                          CV::kMethodGet, "", writer);
            const auto routed = root->handle(request);
            if (routed != 0)
                writer->setStatus(routed);
        }
        return reply.get();
    };
    // With no service registered in the store, the part answers 500 with an empty body.
    EXPECT_EQ(get(), std::make_pair(500, std::string()));

    // Registering after the root is built is enough, because the second request finds the service.
    CV::registerFeatureFlagService(store);
    auto [status, body] = get();
    EXPECT_EQ(status, 200);
    CV::json::Document want = CV::FeatureFlagService::builtInDefaults();
    CV::json::set(want, "fromFile", "yes", want.GetAllocator());
    EXPECT_EQ(body, CV::json::write(want));
}

}  // namespace
