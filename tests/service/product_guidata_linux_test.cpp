// brax-service's interface catalogue data (/brax/v1/products/guidata) from a catalogue the
// test writes: what each product's gui.json gives, what a gui.json that does not read or names
// a screenshot that is not a plain file of the product folder gives, and the media folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "servicelink/brax_service_client.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::parseObject;
using tolva::test::TempHome;
using tolva::test::text;
using tolva::test::writeFile;

// Builds a catalogue of seven products in a temporary home. Each product gets one release copied
// from the demo's built manifest and payload, plus a product.json, a thumbnail and a screenshot,
// and only its gui.json differs per GuiCase. The test points the real service at this catalogue
// through TOLVA_SERVICE_CATALOGUE_DIR, asks for the guidata reply through the client, and indexes
// the products by identifier. For each case it compares summary, description, publisher and
// screenshot, where an empty string marks a field the service must leave empty.
struct GuiCase {
    std::string identifier;
    std::string guiJson;                                      // "" = no gui.json
    std::string summary, description, publisher, screenshot;  // what the service must give
};

TEST(ProductGuiData, GivesEachProductsGuiJsonAndTheMediaFolder) {
    TempHome home;
    const fs::path catalogue = home.path() / "catalogue";
    const std::vector<GuiCase> cases = {
        {"com.example.full",
         R"({"summary":"S","description":"D","publisher":"P","screenshot":"screenshot.svg"})", "S",
         "D", "P", "screenshot.svg"},
        {"com.example.none", "", "", "", "", ""},
        {"com.example.broken", "{not json", "", "", "", ""},
        {"com.example.array", "[1,2]", "", "", "", ""},
        {"com.example.wrongtypes", R"({"summary":1,"description":null,"publisher":"P"})", "", "",
         "P", ""},
        {"com.example.missingshot", R"({"summary":"S","screenshot":"absent.svg"})", "S", "", "",
         ""},
        {"com.example.escapingshot", R"({"summary":"S","screenshot":"../outside.svg"})", "S", "",
         "", ""},
    };
    // outside.svg lies in the catalogue root, one level above every product folder, so
    // "../outside.svg" names a real file that must still be refused.
    writeFile(catalogue / "outside.svg", "<svg/>");
    // Every product gets one release made from one of the demo catalogue's built manifests.
    const fs::path built = fs::path(TOLVA_TEST_BUILD_DIR) / "service" / "catalogue" /
                           "com.tolva.demo-damaged" / "1.0.0.0";
    // The manifest comes from the build folder, so the test depends on the demo catalogue having
    // been built first.
    const std::string manifest = tolva::test::readFile(built / "manifest.json");
    ASSERT_FALSE(manifest.empty());
    const auto builtManifest = parseObject(manifest);
    // Every product copies the same payload, so the expected size for all of them is the filesize
    // recorded in the demo manifest.
    const double payloadSize =
        std::stod(builtManifest.at("payload").get<picojson::object>().at("filesize").to_str());
    for (const auto& c : cases) {
        const fs::path folder = catalogue / c.identifier;
        std::string m = manifest;
        const std::string from = "\"com.tolva.demo-damaged\"";
        // Only the first quoted occurrence of the demo identifier is replaced; the rest of the
        // manifest stays unchanged.
        m.replace(m.find(from), from.size(), "\"" + c.identifier + "\"");
        writeFile(folder / "1.0.0.0" / "manifest.json", m);
        fs::copy_file(built / "payload.tar", folder / "1.0.0.0" / "payload.tar");
        writeFile(folder / "product.json",
                  R"({"display_name":"Name of )" + c.identifier +
                      R"(","category_name":"Cat","thumbnail":"thumbnail.svg"})");
        writeFile(folder / "thumbnail.svg", "<svg/>");
        // Every folder has screenshot.svg, so the missingshot case differs only because it names a
        // file that does not exist.
        writeFile(folder / "screenshot.svg", "<svg/>");
        if (!c.guiJson.empty())
            writeFile(folder / "gui.json", c.guiJson);
    }
    // Set before the ServiceProcess is created, so the started service sees the catalogue.
    home.setEnv("TOLVA_SERVICE_CATALOGUE_DIR", catalogue.string());
    tolva::test::ServiceProcess service;

    std::string reply;
    ASSERT_EQ(CV::BraxServiceClient().productGuiData(reply), 0);
    const auto o = parseObject(reply);
    // The media folder is compared with the canonical form of the path, so any links in the
    // temporary path are resolved.
    EXPECT_EQ(text(o, "media_folder"), fs::canonical(catalogue).string());
    std::map<std::string, picojson::object> byId;
    for (const auto& p : o.at("products").get<picojson::array>())
        byId[text(p.get<picojson::object>(), "identifier")] = p.get<picojson::object>();
    // Every product is listed, including those with a broken or missing gui.json; only their gui
    // fields are empty.
    ASSERT_EQ(byId.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        ASSERT_EQ(byId.count(c.identifier), 1u);
        const auto& g = byId[c.identifier];
        EXPECT_EQ(text(g, "displayName"), "Name of " + c.identifier);
        EXPECT_EQ(text(g, "category"), "Cat");
        // The product.json files name no suite, so the suite must come back empty.
        EXPECT_EQ(text(g, "suite"), "");
        EXPECT_EQ(text(g, "thumbnail"), "thumbnail.svg");
        EXPECT_EQ(text(g, "summary"), c.summary);
        EXPECT_EQ(text(g, "description"), c.description);
        EXPECT_EQ(text(g, "publisher"), c.publisher);
        EXPECT_EQ(text(g, "screenshot"), c.screenshot);
        EXPECT_EQ(text(g, "version"), "1.0.0.0");
        EXPECT_EQ(g.at("size").get<double>(), payloadSize);
    }
}

}  // namespace
