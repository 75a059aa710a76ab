// The "userprefs" resource over real preference stores in a temporary HOME: the three forms
// the page uses, the refusals, and a set value being on disk when the answer leaves.
#include "resources/preference_resource.h"

#include <gtest/gtest.h>

#include "foundation/app_preferences.h"
#include "foundation/app_strings.h"
#include "foundation/preferences.h"
#include "tests/resources/resource_request.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::Answer;
using tolva::test::send;

// Each test gets its own temporary HOME, a store on client.prefs inside it and a resource over
// that store. Members initialise in declaration order, so home_ exists before file_ is built from
// it, and store_ exists before resource_ takes its raw pointer.
class UserPrefs : public ::testing::Test {
  protected:
    tolva::test::TempHome home_;
    CV::Logger logger_;
    fs::path file_ = home_.path() / "client.prefs";
    std::unique_ptr<CV::Preferences> store_ =
        std::make_unique<CV::Preferences>(file_.string(), "client_js", 1, logger_);
    // The resource gets a non-owning pointer; store_ is declared earlier, so it is destroyed after
    // resource_.
    CV::RefPtr<CV::PreferenceResource> resource_ =
        CV::makeRef<CV::PreferenceResource>(store_.get());

    // What a fresh store reads from the file.
    std::string onDisk(const std::string& key) {
        // A second store on the same file, with the same name and version arguments, shows only
        // what was saved, not what store_ holds in memory.
        CV::Preferences again(file_.string(), "client_js", 1, logger_);
        if (!again.load())
            return "<no file>";
        CV::PreferenceHandle entry;
        if (!again.find(key, entry))
            return "<missing>";
        // serialize writes the entry under a "value" member; that member is written as JSON and
        // prefixed with typeName, so an int entry holding 4 gives "int 4".
        CV::json::Document holder(rapidjson::kObjectType);
        entry->serialize(holder, holder.GetAllocator());
        return std::string(entry->typeName()) + " " + CV::json::write(holder["value"]);
    }
};

TEST_F(UserPrefs, GetsOneOrAllAndPutsJsonValuesOfTheRightType) {
    // Seeds one key through each typed setter and saves, so the PUT cases on existing keys find an
    // entry of that type both in memory and in the file.
    store_->setBool("ui.compact", true);
    store_->setInt("ui.columns", 3);
    store_->setFloat("ui.zoom", 1.5f);
    store_->setString("ui.theme", "dark");
    store_->setColor("ui.accent", {0x12, 0x34, 0x56});
    store_->setObject("ui.layout", CV::json::parse(R"({"left":[1,2]})"));
    ASSERT_TRUE(store_->save());

    // One row per request, holding the expected status and reply body and, when key is set, what
    // onDisk must read for that key once the answer is in.
    struct Case {
        std::uint32_t method;
        const char* path;
        const char* body;
        int status;
        const char* reply;
        const char* key;     // checked on disk afterwards when set
        const char* stored;  // "<type> <value>" as a fresh store reads the file
    } cases[] = {
        {CV::kMethodGet, "userprefs/ui.theme", "", 200, R"("dark")", nullptr, nullptr},
        {CV::kMethodGet, "userprefs/ui.accent", "", 200, R"("#123456")", nullptr, nullptr},
        {CV::kMethodGet, "userprefs/ui.layout", "", 200, R"({"left":[1,2]})", nullptr, nullptr},
        {CV::kMethodGet, "userprefs/nothing", "", 404, "", nullptr, nullptr},
        // Existing keys keep their type.
        {CV::kMethodPut, "userprefs/ui.columns", "4", 200, "4", "ui.columns", "int 4"},
        {CV::kMethodPut, "userprefs/ui.zoom", "2", 200, "2.0", "ui.zoom", "float 2.0"},
        {CV::kMethodPut, "userprefs/ui.accent", R"("#ABCDEF")", 200, R"("#ABCDEF")", "ui.accent",
         R"(Color8 "#ABCDEF")"},
        {CV::kMethodPut, "userprefs/ui.columns", "2.5", 400, "", "ui.columns", "int 4"},
        {CV::kMethodPut, "userprefs/ui.compact", R"("yes")", 400, "", "ui.compact", "bool true"},
        {CV::kMethodPut, "userprefs/ui.accent", R"("blue")", 400, "", "ui.accent",
         R"(Color8 "#ABCDEF")"},
        // New keys take the value's type; the key is the percent-decoded rest of the path.
        {CV::kMethodPut, "userprefs/new.flag", "false", 200, "false", "new.flag", "bool false"},
        {CV::kMethodPut, "userprefs/new.count", "-7", 200, "-7", "new.count", "int -7"},
        {CV::kMethodPut, "userprefs/new.ratio", "0.25", 200, "0.25", "new.ratio", "float 0.25"},
        {CV::kMethodPut, "userprefs/a%2Fb%20c", R"("x")", 200, R"("x")", "a/b c",
         R"(std::string "x")"},
        {CV::kMethodPut, "userprefs/new.obj", R"({"k":null})", 200, R"({"k":null})", "new.obj",
         R"(obj {"k":null})"},
        {CV::kMethodPut, "userprefs/new.text", "not json", 400, "", "new.text", "<missing>"},
        {CV::kMethodPut, "userprefs/new.text", "", 400, "", "new.text", "<missing>"},
        {CV::kMethodPut, "userprefs/new.list", "[1]", 400, "", "new.list", "<missing>"},
        {CV::kMethodPut, "userprefs/new.none", "null", 400, "", "new.none", "<missing>"},
        {CV::kMethodPut, "userprefs", "1", 400, "", nullptr, nullptr},
        {CV::kMethodPost, "userprefs/ui.theme", "1", 501, "", nullptr, nullptr},
        {CV::kMethodGet, "userprefs/a%2Fb%20c", "", 200, R"("x")", nullptr, nullptr},
    };
    // The rows run in order and depend on each other: the refused "2.5" expects the "int 4" left
    // by the earlier PUT, and the last GET reads the key the percent-encoded PUT created. Refused
    // PUTs are checked on disk too, so a 400 must leave the old value or no entry at all.
    for (const auto& c : cases) {
        // send returns only once the reply future is ready, so the onDisk check below sees the
        // file as it was when the answer left.
        const Answer a = send(resource_, c.path, c.method, c.body);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(a.body, c.reply) << c.path << " " << c.body;
        if (c.key) {
            EXPECT_EQ(onDisk(c.key), c.stored) << c.path << " " << c.body;
        }
    }

    // GET /userprefs: every key with its value.
    const Answer all = send(resource_, "userprefs", CV::kMethodGet);
    EXPECT_EQ(all.status, 200);
    auto doc = CV::json::parse(all.body);
    ASSERT_TRUE(doc.IsObject());
    // An equal member count, together with every store key being present below, means the answer
    // has neither extra nor missing keys.
    EXPECT_EQ(doc.MemberCount(), store_->size());
    for (const auto& [key, entry] : store_->entries()) {
        CV::json::Document holder(rapidjson::kObjectType);
        entry->serialize(holder, holder.GetAllocator());
        ASSERT_TRUE(doc.HasMember(key.c_str())) << key;
        EXPECT_EQ(CV::json::write(doc[key.c_str()]), CV::json::write(holder["value"])) << key;
    }
}

// After setStore(nullptr), both GET and PUT on both path forms must answer 400.
TEST_F(UserPrefs, WithoutAStoreEveryRequestIsRefused) {
    resource_->setStore(nullptr);
    for (auto method : {CV::kMethodGet, CV::kMethodPut}) {
        for (const char* path : {"userprefs", "userprefs/ui.theme"}) {
            const Answer a = send(resource_, path, method, "1");
            EXPECT_EQ(a.status, 400) << path;
        }
    }
    // The fixture never saves in this test, so the file exists only if a refused request wrote it.
    EXPECT_FALSE(fs::exists(file_));
}

// The client store of the application: the page's value is saved by the store's owner before
// the answer leaves, even when defaults of other stores wait for their delayed save.
TEST(UserPrefsOfTheApplication, APutValueIsOnDiskWhenTheAnswerLeaves) {
    tolva::test::TempHome home;
    CV::Logger logger;
    // In this mode a default read through a getter leaves that store dirty until a flush, which
    // the last check relies on.
    CV::AppPreferences prefs(std::make_shared<CV::AppStrings>(), logger,
                             CV::AppPreferences::kSaveDefaultsOnFlushOnly);
    prefs.dialogStore().getBool("dialog.default.only", true);  // waits for a flush
    auto resource = CV::makeRef<CV::PreferenceResource>(&prefs.clientStore());
    const Answer a = send(resource, "userprefs/page.value", CV::kMethodPut, R"({"a":1})");
    EXPECT_EQ(a.status, 200);
    // Not dirty means the client store was already saved by the time the reply future became
    // ready.
    EXPECT_FALSE(prefs.clientStore().isDirty());
    CV::Preferences again(prefs.clientStore().filePath(), "client_js", 1, logger);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(
        CV::json::write(again.getObject("page.value", CV::Presence::kMustExist, CV::json::Value())),
        R"({"a":1})");
    // The dialog store is still dirty, so the PUT saved only the client store and did not flush
    // the others.
    EXPECT_TRUE(prefs.dialogStore().isDirty());
}

}  // namespace
