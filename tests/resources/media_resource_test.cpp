// The "media" resource against the real brax-service, which names its catalogue folder: the
// catalogue's thumbnails and screenshots with their content types, the fallbacks (the
// "-thumbnail.jpg" file, the interface's default image), and refusals: hostile names in
// every encoding, and files whose real path leaves the media folder, answer 404 with nothing.
#include "resources/media_resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/job_manager.h"
#include "korrin/kr_wraps.h"
#include "servicelink/brax_session.h"
#include "tests/resources/typed_request.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tolva::test::get;
using tolva::test::readFile;
using tolva::test::TypedAnswer;

// Reads the interface's fallback PNG from the source tree; replies that find no media must match
// it byte for byte.
std::string defaultImage() {
    return readFile(fs::path(TOLVA_TEST_SOURCE_DIR) / "client" / "assets" / "img" /
                    "plugin-thumbnail.png");
}

class MediaResourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A copy of the built catalogue that the test may add to, and files outside it that a
        // request must never reach.
        catalogue_ = home_.path() / "catalogue";
        fs::copy(fs::path(TOLVA_TEST_BUILD_DIR) / "service" / "catalogue", catalogue_,
                 fs::copy_options::recursive);
        outside_ = home_.path() / "outside";
        fs::create_directories(outside_);
        tolva::test::writeFile(outside_ / "thumbnail.svg", "<svg>outside</svg>");
        tolva::test::writeFile(outside_ / "screenshot.svg", "<svg>outside</svg>");
        tolva::test::writeFile(outside_ / "thumbnail.png", "outside");
        // The catalogue variable is set before the service starts, so the service names this copy.
        // For that reason service_ is optional and emplaced here rather than constructed as a
        // member.
        home_.setEnv("TOLVA_SERVICE_CATALOGUE_DIR", catalogue_.string());
        service_.emplace();
    }

    tolva::test::TempHome home_;
    fs::path catalogue_;
    fs::path outside_;
    std::optional<tolva::test::ServiceProcess> service_;
    CV::JobManager jobs_;
    // The resource is built before SetUp starts the service, yet the tests expect it to serve from
    // the copied catalogue.
    CV::RefPtr<CV::MediaResource> resource_ =
        CV::makeRef<CV::MediaResource>(KR_2_2::TolvaAppWrap().createWrap(), jobs_);
};

TEST_F(MediaResourceTest, TheServiceNamesItsCatalogueAsTheMediaFolder) {
    const auto folder = CV::MediaResource::mediaFolderFromService();
    ASSERT_TRUE(folder);
    // The folder is expected in canonical form, so it compares equal to the resolved copy path.
    EXPECT_EQ(*folder, fs::canonical(catalogue_));
}

TEST_F(MediaResourceTest, ServesTheCataloguesMediaWithTheirContentTypes) {
    struct Case {
        std::string query;
        fs::path file;
        std::string contentType;
    };
    const std::string notebook = "com.tolva.demo-notebook";
    const std::string sketchpad = "com.tolva.demo-sketchpad";
    // A product whose thumbnail is a PNG, and one known only by its "-thumbnail.jpg".
    fs::create_directories(catalogue_ / "com.tolva.pictures");
    tolva::test::writeFile(catalogue_ / "com.tolva.pictures" / "thumbnail.png", "png bytes");
    tolva::test::writeFile(catalogue_ / "com.tolva.flat-thumbnail.jpg", "jpg bytes");
    // Without a mediaType the thumbnail is served, and a category does not change the file. The
    // first of repeated names wins, and percent escapes are decoded ("%2E" is ".", "%73" is "s").
    // A product folder's PNG and a flat "<name>-thumbnail.jpg" are both found, while an unknown
    // mediaType with no "-thumbnail.jpg" gives the default image.
    const std::vector<Case> cases = {
        {"name=" + notebook, catalogue_ / notebook / "thumbnail.svg", "image/svg+xml"},
        {"name=" + notebook + "&category=Productivity&mediaType=thumbnail",
         catalogue_ / notebook / "thumbnail.svg", "image/svg+xml"},
        {"name=" + sketchpad + "&mediaType=screenshot", catalogue_ / sketchpad / "screenshot.svg",
         "image/svg+xml"},
        {"mediaType=screenshot&name=" + sketchpad + "&name=" + notebook,
         catalogue_ / sketchpad / "screenshot.svg", "image/svg+xml"},
        {"name=com%2Etolva%2Edemo-notebook&mediaType=screen%73hot",
         catalogue_ / notebook / "screenshot.svg", "image/svg+xml"},
        {"name=com.tolva.pictures", catalogue_ / "com.tolva.pictures" / "thumbnail.png",
         "image/png"},
        {"name=com.tolva.flat", catalogue_ / "com.tolva.flat-thumbnail.jpg", "image/jpeg"},
        {"name=" + notebook + "&mediaType=poster", catalogue_ / (notebook + "-thumbnail.jpg"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const TypedAnswer a = get(resource_, "media?" + c.query);
        EXPECT_EQ(a.routed, 0);
        EXPECT_EQ(a.status, 200);
        if (c.contentType.empty()) {
            // No such media and no "-thumbnail.jpg": the default image.
            EXPECT_FALSE(fs::exists(c.file));
            EXPECT_EQ(a.contentType, "image/png");
            EXPECT_EQ(a.body, defaultImage());
            continue;
        }
        // Requiring the file to exist keeps two empty reads from comparing equal.
        ASSERT_TRUE(fs::is_regular_file(c.file));
        EXPECT_EQ(a.contentType, c.contentType);
        EXPECT_EQ(a.body, readFile(c.file));
    }
}

TEST_F(MediaResourceTest, FallsBackToTheDefaultImage) {
    const std::string image = defaultImage();
    ASSERT_GT(image.size(), 8u);
    // Bytes 1 to 3 of a PNG signature spell "PNG", confirming the fallback file was read.
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // No name, an empty name, an unknown product or mediaType, an unrelated parameter holding
    // escapes, and parameters without "=" all fall back to the default image rather than failing.
    for (const char* query :
         {"", "?", "?name=", "?category=Graphics", "?mediaType=screenshot",
          "?name=com.tolva.unknown", "?name=com.tolva.demo-notebook&mediaType=x", "?other=..%2f..",
          "?name&category"}) {
        SCOPED_TRACE(query);
        const TypedAnswer a = get(resource_, std::string("media") + query);
        EXPECT_EQ(a.routed, 0);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, "image/png");
        EXPECT_EQ(a.body, image);
    }
}

TEST_F(MediaResourceTest, RefusesNamesThatWouldLeaveTheMediaFolder) {
    const std::string abs = outside_.string();  // holds thumbnail.svg: reachable if not refused
    // abs with each "/" escaped as "%2F".
    const std::string absEncoded = [&] {
        std::string s;
        for (char c : abs)
            s += c == '/' ? std::string("%2F") : std::string(1, c);
        return s;
    }();
    // Parent references, absolute paths, backslashes, NUL bytes, leading dots, ".." inside a name
    // and "~" are all refused, whether plain or doubly or triply percent-encoded, and in name,
    // mediaType or category alike. A later bad name is refused even after a valid one, so every
    // name is checked, not only the first.
    for (const std::string& query :
         std::vector<std::string>{"name=..",
                                  "name=../outside",
                                  "name=..%2Foutside",
                                  "name=%2e%2e%2foutside",
                                  "name=%2E%2E/outside",
                                  "name=%252e%252e%252foutside",
                                  "name=%25252e%25252e",
                                  "name=.%2e",
                                  "name=" + abs,
                                  "name=" + absEncoded,
                                  "name=%2Fetc",
                                  "name=com.tolva.demo-notebook%2F..%2F..%2Foutside",
                                  "name=a%5C..%5Cb",
                                  "name=..%5coutside",
                                  "name=a%00b",
                                  "name=com.tolva.demo-notebook%00",
                                  "name=.hidden",
                                  "name=a..b",
                                  "name=com.tolva.demo-notebook&name=../outside",
                                  "mediaType=../../outside/thumbnail",
                                  "mediaType=%2e%2e%2fthumbnail",
                                  "name=com.tolva.demo-notebook&mediaType=%2Fetc%2Fpasswd",
                                  "name=com.tolva.demo-notebook&mediaType=thumbnail%00",
                                  "category=..",
                                  "category=a%2Fb",
                                  "category=%252F",
                                  "name=x&category=%5C",
                                  "name=com.tolva.demo-notebook&category=" + absEncoded,
                                  "name=~%2F",
                                  "name=%7E"}) {
        SCOPED_TRACE(query);
        const TypedAnswer a = get(resource_, "media?" + query);
        // Unlike the link cases below, these fail at routing itself, and no body or type is set.
        EXPECT_EQ(a.routed, 404);
        EXPECT_EQ(a.status, 404);
        EXPECT_TRUE(a.body.empty());
        EXPECT_TRUE(a.contentType.empty());
    }
}

// Links are judged by where they resolve. A product folder, a media file or a "-thumbnail.jpg"
// that links outside answers 404 rather than the default image, while a folder link to another
// product inside the catalogue is followed.
TEST_F(MediaResourceTest, SymbolicLinksOutOfTheMediaFolderServeNothing) {
    // A product folder that is a link out, and a media file that is one.
    fs::create_directory_symlink(outside_, catalogue_ / "com.tolva.linked");
    const fs::path sketchpad = catalogue_ / "com.tolva.demo-sketchpad";
    // The original screenshot is removed so the link can take its name.
    fs::remove(sketchpad / "screenshot.svg");
    fs::create_symlink(outside_ / "screenshot.svg", sketchpad / "screenshot.svg");
    fs::create_symlink(outside_ / "thumbnail.png", catalogue_ / "com.tolva.jpg-thumbnail.jpg");
    // A link that stays inside is followed.
    fs::create_directory_symlink(catalogue_ / "com.tolva.demo-notebook",
                                 catalogue_ / "com.tolva.alias");
    for (const char* query :
         {"name=com.tolva.linked", "name=com.tolva.linked&mediaType=screenshot",
          "name=com.tolva.demo-sketchpad&mediaType=screenshot", "name=com.tolva.jpg"}) {
        SCOPED_TRACE(query);
        const TypedAnswer a = get(resource_, std::string("media?") + query);
        EXPECT_EQ(a.routed, 0);
        // Routing accepts these names (0), and the 404 comes afterwards, once the resolved path is
        // found to leave the folder.
        EXPECT_EQ(a.status, 404);
        EXPECT_TRUE(a.body.empty());
    }
    const TypedAnswer inside = get(resource_, "media?name=com.tolva.alias");
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.contentType, "image/svg+xml");
    EXPECT_EQ(inside.body, readFile(catalogue_ / "com.tolva.demo-notebook" / "thumbnail.svg"));
}

TEST_F(MediaResourceTest, WithoutTheServiceTheDefaultImage) {
    // The service must exit with status 0; without it the media folder cannot be named.
    ASSERT_EQ(service_->stop(), 0);
    // The session token is emptied along with the service, and the request must still answer 200
    // with the default image.
    CV::setCurrentSessionToken("");
    const TypedAnswer a = get(resource_, "media?name=com.tolva.demo-notebook");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "image/png");
    EXPECT_EQ(a.body, defaultImage());
}

TEST_F(MediaResourceTest, ARequestWithoutAWriterIs400) {
    // A bare handler part with the media resource under it, routing the request by its path.
    auto root = CV::makeRef<CV::BasicServerHandlerPart>("kr_api");
    root->addResource(resource_);
    auto request =
        CV::makeRef<CV::ServerRequest>("file://localhost/media?name=com.tolva.demo-notebook",
                                       CV::kMethodGet, std::string(), nullptr);
    // With no writer to reply on, routing itself answers 400.
    EXPECT_EQ(root->handle(request), 400);
}

}  // namespace
