// The "products" resource against the real brax-service (in a temporary HOME, over its real
// socket): the catalogue grouped by suite with its install states, the interface catalogue
// data as the catalogue's files give it, the state after a real install, and null members
// when the service cannot be asked or its data does not read.
#include "resources/products_resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deployment/version.h"
#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/brax_session.h"
#include "tests/resources/typed_request.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::get;
using tolva::test::TypedAnswer;

// One product of the source catalogue, read from its files.
struct SourceProduct {
    // The name of the product's directory in the source catalogue.
    std::string identifier;
    CV::json::Document product;  // product.json
    CV::json::Document gui;      // gui.json
    std::string newestVersion;
    std::uint64_t payloadSize = 0;  // of the newest release's archive in the build
};

// Gives an empty string both when the member is absent and when it is not a string, so two absent
// members compare equal.
std::string member(const CV::json::Value& o, const char* name) {
    const CV::json::Value* v = CV::json::find(o, name);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

// Reads product.json and gui.json from the source tree, picks the newest version directory, and
// takes the payload size from the build tree.
std::vector<SourceProduct> sourceCatalogue() {
    const fs::path source = fs::path(TOLVA_TEST_SOURCE_DIR) / "service" / "catalogue";
    const fs::path built = fs::path(TOLVA_TEST_BUILD_DIR) / "service" / "catalogue";
    std::vector<SourceProduct> products;
    for (const auto& e : fs::directory_iterator(source)) {
        SourceProduct p;
        p.identifier = e.path().filename().string();
        p.product = CV::json::parse(tolva::test::readFile(e.path() / "product.json"));
        p.gui = CV::json::parse(tolva::test::readFile(e.path() / "gui.json"));
        // Every subdirectory counts as a version; the first one found seeds newestVersion and
        // later ones replace it only when CV::Version compares greater, so directory order does
        // not change the result.
        for (const auto& v : fs::directory_iterator(e.path()))
            if (v.is_directory() &&
                (p.newestVersion.empty() ||
                 CV::Version(v.path().filename().string()) > CV::Version(p.newestVersion)))
                p.newestVersion = v.path().filename().string();
        // fs::file_size throws when the build tree has no payload.tar for that version, which
        // fails the test.
        p.payloadSize = fs::file_size(built / p.identifier / p.newestVersion / "payload.tar");
        products.push_back(std::move(p));
    }
    return products;
}

// The records of "tl" by identifier, with the key of the group each is in.
struct Listed {
    std::string group;
    const CV::json::Value* record;
};
// A multimap keeps duplicates, so a product listed twice or in two groups shows up as a count
// above one, which the count checks catch. The records point into tl and are valid only while that
// document lives.
std::multimap<std::string, Listed> listed(const CV::json::Value& tl) {
    std::multimap<std::string, Listed> out;
    for (auto g = tl.MemberBegin(); g != tl.MemberEnd(); ++g)
        for (const auto& r : g->value["products"].GetArray())
            out.insert({member(r, "identifier"), {g->name.GetString(), &r}});
    return out;
}

class ProductsResourceTest : public ::testing::Test {
  protected:
    // The variable is set before the service starts so the service process inherits it; the
    // service sits in an optional so a test can stop it.
    void SetUp() override {
        home_.setEnv("TOLVA_SERVICE_DOWNLOAD_RATE", "0");
        service_.emplace();
    }
    // Every test reading the products answer goes through here: handled without a routing status,
    // 200, and JSON.
    CV::json::Document getProducts() {
        const TypedAnswer a = get(resource_, "products");
        EXPECT_EQ(a.routed, 0);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, "application/json");
        return CV::json::parse(a.body);
    }

    tolva::test::TempHome home_;
    std::optional<tolva::test::ServiceProcess> service_;
    // Declared before resource_, which is constructed from it.
    CV::JobManager jobs_;
    CV::RefPtr<CV::ProductsResource> resource_ = CV::makeRef<CV::ProductsResource>(jobs_);
};

TEST_F(ProductsResourceTest, CreatesTheServicePoolWhenMissing) {
    // Constructing resource_ in the fixture is what must add the pool; the test only looks it up.
    EXPECT_NE(jobs_.pool(CV::ProductsResource::kPoolName), nullptr);
}

TEST_F(ProductsResourceTest, ListsEveryCatalogueProductGroupedBySuiteWithItsState) {
    const auto doc = getProducts();
    ASSERT_TRUE(doc["tl"].IsObject());
    const auto records = listed(doc["tl"]);
    const auto catalogue = sourceCatalogue();
    ASSERT_FALSE(catalogue.empty());
    // An equal count, with each identifier found exactly once below, means one record per
    // catalogue product.
    EXPECT_EQ(records.size(), catalogue.size());
    std::set<std::string> suites;
    for (const auto& p : catalogue) {
        SCOPED_TRACE(p.identifier);
        ASSERT_EQ(records.count(p.identifier), 1u);
        const Listed& l = records.find(p.identifier)->second;
        const std::string suite = member(p.product, "suite_identifier");
        const CV::json::Value& group = doc["tl"][l.group.c_str()];
        // A product without suite_identifier forms its own group, keyed and named by the product
        // itself.
        if (suite.empty()) {
            EXPECT_EQ(l.group, p.identifier);
            EXPECT_FALSE(group["isSuite"].GetBool());
            EXPECT_EQ(member(group, "displayName"), member(p.product, "display_name"));
        } else {
            suites.insert(suite);
            EXPECT_EQ(l.group, suite);
            EXPECT_TRUE(group["isSuite"].GetBool());
            EXPECT_EQ(member(group, "displayName"), member(p.product, "suite_display_name"));
            EXPECT_EQ(member(*l.record, "suite_display_name"),
                      member(p.product, "suite_display_name"));
        }
        EXPECT_EQ(member(group, "identifier"), l.group);
        EXPECT_EQ(member(*l.record, "display_name"), member(p.product, "display_name"));
        // The directory name is normalised through CV::Version before comparing, so a differently
        // written version still matches.
        EXPECT_EQ(member(*l.record, "version"), CV::Version(p.newestVersion).toString());
        // The temporary HOME starts with nothing installed.
        EXPECT_EQ(member(*l.record, "install_state"), "not_installed");
    }
    // Two demo products share one suite; the rest stand alone.
    EXPECT_FALSE(suites.empty());
    // There are fewer groups than products only when at least one suite holds two or more
    // products.
    EXPECT_LT(doc["tl"].MemberCount(), catalogue.size());
}

TEST_F(ProductsResourceTest, GivesTheInterfaceCatalogueDataOfEveryProduct) {
    const auto doc = getProducts();
    ASSERT_TRUE(doc["newGuiProducts"].IsArray());
    const auto catalogue = sourceCatalogue();
    ASSERT_EQ(doc["newGuiProducts"].Size(), catalogue.size());
    // Indexed by identifier; since the array size equals the catalogue size, a duplicate would
    // leave some product without an entry and fail its count check.
    std::map<std::string, const CV::json::Value*> gui;
    for (const auto& g : doc["newGuiProducts"].GetArray())
        gui[member(g, "identifier")] = &g;
    for (const auto& p : catalogue) {
        SCOPED_TRACE(p.identifier);
        ASSERT_EQ(gui.count(p.identifier), 1u);
        const CV::json::Value& g = *gui[p.identifier];
        EXPECT_EQ(member(g, "displayName"), member(p.product, "display_name"));
        EXPECT_EQ(member(g, "category"), member(p.product, "category_name"));
        EXPECT_EQ(member(g, "suite"), member(p.product, "suite_display_name"));
        EXPECT_EQ(member(g, "thumbnail"), member(p.product, "thumbnail"));
        for (const char* text : {"summary", "description", "publisher"}) {
            // A non-empty source value keeps the equality below from passing on two empty strings.
            EXPECT_FALSE(member(p.gui, text).empty()) << text;
            EXPECT_EQ(member(g, text), member(p.gui, text)) << text;
        }
        // The screenshot is named only when its file is there.
        const std::string screenshot = member(p.gui, "screenshot");
        // The screenshot's presence is looked up in the build tree, not the source tree.
        const fs::path folder = fs::path(TOLVA_TEST_BUILD_DIR) / "service" / "catalogue";
        EXPECT_EQ(member(g, "screenshot"),
                  !screenshot.empty() && fs::is_regular_file(folder / p.identifier / screenshot)
                      ? screenshot
                      : std::string());
        EXPECT_EQ(member(g, "summary").find('\n'), std::string::npos);
        ASSERT_TRUE(g["size"].IsNumber());
        // The size arrives as a JSON number and is compared exactly with the byte size of
        // payload.tar.
        EXPECT_EQ(static_cast<std::uint64_t>(g["size"].GetDouble()), p.payloadSize);
    }
}

TEST_F(ProductsResourceTest, AnInstallChangesThatProductsStateOnly) {
    const std::string installed = "com.tolva.demo-notebook";
    // The collector's request id goes with the install so waitForEnd can match the task's events.
    tolva::test::EventCollector events("cva_products_test");
    std::uint32_t taskId = 0;
    ASSERT_EQ(CV::BraxServiceClient().installProduct(
                  installed, static_cast<double>(events.requestId()), "", taskId),
              0);
    // Waits up to 60 seconds for the install task to end, and requires it to have completed.
    ASSERT_EQ(events.waitForEnd(taskId, std::chrono::seconds(60)), "brax.activity.completed");

    const auto doc = getProducts();
    ASSERT_TRUE(doc["tl"].IsObject());
    const auto records = listed(doc["tl"]);
    // The install changes a record's state but adds no second record.
    EXPECT_EQ(records.size(), sourceCatalogue().size());
    for (const auto& [identifier, l] : records) {
        SCOPED_TRACE(identifier);
        if (identifier == installed) {
            EXPECT_EQ(member(*l.record, "install_state"), "installed");
            // The uninstall flag is the string "true", not a JSON boolean.
            EXPECT_EQ(member(*l.record, "uninstall"), "true");
            EXPECT_TRUE(fs::is_directory(member(*l.record, "product_local_path")));
        } else {
            EXPECT_EQ(member(*l.record, "install_state"), "not_installed");
        }
    }
}

TEST_F(ProductsResourceTest, WithoutTheServiceBothMembersAreNull) {
    ASSERT_EQ(service_->stop(), 0);
    // Clearing the session token keeps the resource from reusing a session from before the stop.
    CV::setCurrentSessionToken("");
    const auto doc = getProducts();
    EXPECT_TRUE(doc["tl"].IsNull());
    EXPECT_TRUE(doc["newGuiProducts"].IsNull());
}

// Gui data that arrives but does not read leaves only that member null.
TEST_F(ProductsResourceTest, GuiDataThatDoesNotReadIsNull) {
    // Empty, not JSON, an array, an empty object, products of the wrong type, and an object
    // without products.
    for (const char* reply : {"", "not json", "[]", "{}", R"({"products":{}})",
                              R"({"products":"a"})", R"({"items":[]})"}) {
        SCOPED_TRACE(reply);
        CV::ProductsResource::ServiceCalls calls;
        // Only guiData is replaced; the list still comes from the real service, as the tl check
        // shows.
        calls.guiData = [reply](std::string& out) {
            out = reply;
            return 0;
        };
        auto resource = CV::makeRef<CV::ProductsResource>(jobs_, calls);
        const TypedAnswer a = get(resource, "products");
        EXPECT_EQ(a.status, 200);
        const auto doc = CV::json::parse(a.body);
        EXPECT_TRUE(doc["newGuiProducts"].IsNull());
        ASSERT_TRUE(doc["tl"].IsObject());  // the real service's list
        EXPECT_EQ(listed(doc["tl"]).size(), sourceCatalogue().size());
    }
}

// Grouping: suite members share a group named by the suite, the rest stand alone under their
// identifiers, in the order of the list; a product listed twice (two installed versions)
// stays in one group.
TEST(ProductsGrouping, GroupsBySuiteInListOrder) {
    // An empty argument leaves that member unset.
    auto product = [](const char* id, const char* name, const char* suite, const char* suiteName) {
        CV::BraxProduct p;
        p.set("identifier", id);
        p.set("version", "1.0.0.0");
        if (*name)
            p.set("display_name", name);
        if (*suite)
            p.set("suite_identifier", suite);
        if (*suiteName)
            p.set("suite_display_name", suiteName);
        return p;
    };
    // a.solo comes twice, c.bare has no display name, and d.nameless has a suite without a suite
    // display name.
    const std::vector<CV::BraxProduct> list = {
        product("a.solo", "Solo", "", ""), product("b.one", "One", "s.suite", "Suite"),
        product("c.bare", "", "", ""),     product("b.two", "Two", "s.suite", "Suite"),
        product("a.solo", "Solo", "", ""), product("d.nameless", "N", "t.suite", ""),
    };
    CV::json::Document doc;
    const CV::json::Value tl = CV::ProductsResource::groupBySuite(list, doc.GetAllocator());
    struct Expected {
        const char* key;
        const char* displayName;
        bool isSuite;
        std::vector<std::string> members;
    };
    // Groups come in order of first appearance; a group without a display name falls back to its
    // key.
    const std::vector<Expected> expected = {
        {"a.solo", "Solo", false, {"a.solo", "a.solo"}},
        {"s.suite", "Suite", true, {"b.one", "b.two"}},
        {"c.bare", "c.bare", false, {"c.bare"}},
        {"t.suite", "t.suite", true, {"d.nameless"}},
    };
    ASSERT_EQ(tl.MemberCount(), expected.size());
    std::size_t i = 0;
    // RapidJSON keeps object members in insertion order, so the i-th member lines up with the i-th
    // expected group.
    for (auto g = tl.MemberBegin(); g != tl.MemberEnd(); ++g, ++i) {
        const Expected& e = expected[i];
        EXPECT_STREQ(g->name.GetString(), e.key);
        EXPECT_EQ(member(g->value, "identifier"), e.key);
        EXPECT_EQ(member(g->value, "displayName"), e.displayName);
        EXPECT_EQ(g->value["isSuite"].GetBool(), e.isSuite);
        std::vector<std::string> members;
        for (const auto& r : g->value["products"].GetArray())
            members.push_back(member(r, "identifier"));
        EXPECT_EQ(members, e.members);
    }
}

}  // namespace
