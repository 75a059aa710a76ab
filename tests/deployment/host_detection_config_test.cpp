/*
 * Tests HostDetectionConfig::load, which uses a built-in default list of applications when no
 * config file exists or when the file is rejected, and otherwise reads the file. A rejected file
 * is logged with its path and a reason. deserialize returns false for records that lack a required
 * member. Each test holds its own TempHome through the fixture.
 */
#include "deployment/host_detection_config.h"

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "tests/support/temp_home.h"

namespace {

using CV::HostDetectionConfig;
using tolva::test::readFile;
using tolva::test::writeFile;

// home_ is built before each test body and destroyed after it, so every path the test derives from
// it stays valid for the whole test.
class HostDetectionConfigTest : public ::testing::Test {
  protected:
    tolva::test::TempHome home_;
};

// Linear search by identifier. It returns a pointer into c.applications, valid only while c lives
// unchanged, or null when no record matches.
const CV::HostApplicationProperties* find(const HostDetectionConfig& c, const std::string& id) {
    for (const auto& a : c.applications)
        if (a.applicationIdentifier == id)
            return &a;
    return nullptr;
}

// With no file written, load returns the default list at version "1.1". Each entry holds
// per-platform process names, and a platform an application does not run on is an empty optional.
TEST_F(HostDetectionConfigTest, DefaultWhenThereIsNoFile) {
    const HostDetectionConfig c = HostDetectionConfig::load();
    EXPECT_EQ(c.configVersion, "1.1");
    ASSERT_NE(find(c, "adobe.products.cc.aftereffects"), nullptr);
    EXPECT_EQ(find(c, "adobe.products.cc.aftereffects")->windows->processName, "AfterFX.exe");
    EXPECT_EQ(find(c, "adobe.products.cc.premierepro")->macos->processPart,
              "Contents/MacOS/Adobe Premiere Pro");
    EXPECT_FALSE(find(c, "grassvalley.products.video.edius")->macos.has_value());
    ASSERT_TRUE(find(c, "corvane.service.brax")->linux_.has_value());
    EXPECT_EQ(find(c, "corvane.service.brax")->linux_->processName, "brax-service");
    EXPECT_EQ(find(c, "tolva.app-manager")->linux_->processName, "tolva-app");
}

// A file with the expected configurationType replaces the default list entirely: its one
// application becomes the whole list, and its configVersion is kept as written.
TEST_F(HostDetectionConfigTest, FileIsReadWhenItReads) {
    writeFile(HostDetectionConfig::configPath(), R"({
      "configurationType": "corvane.config.brax.host-detection", "configVersion": "7",
      "applications": [{"applicationIdentifier": "x.y", "displayName": "XY",
                        "linux": {"processName": "xy"}}]})");
    const HostDetectionConfig c = HostDetectionConfig::load();
    EXPECT_EQ(c.configVersion, "7");
    ASSERT_EQ(c.applications.size(), 1u);
    EXPECT_EQ(c.applications[0].linux_->processName, "xy");
}

// The type differs from the expected one only in its last letter, and load must still reject it
// and return the default. Pointing the logger's default path into the temp home lets the test read
// the three logged lines: the attempt, the error with the path, and the reason naming the wrong
// type.
TEST_F(HostDetectionConfigTest, ConfigurationTypeOffByOneCharacterFallsBackWithReason) {
    const auto logFile = home_.path() / "host-detection.log";
    CV::Logger::instance().setDefaultPath(logFile.string());
    writeFile(HostDetectionConfig::configPath(), R"({
      "configurationType": "corvane.config.brax.host-detectiom", "configVersion": "7",
      "applications": [{"applicationIdentifier": "x.y", "linux": {"processName": "xy"}}]})");
    const HostDetectionConfig c = HostDetectionConfig::load();
    EXPECT_EQ(c.configVersion, "1.1");
    EXPECT_NE(find(c, "blackmagic.products.davinci.resolve"), nullptr);
    const std::string log = readFile(logFile);
    const std::string path = HostDetectionConfig::configPath().string();
    EXPECT_NE(log.find("Attempting to read HostDetection config at '" + path + "'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Error reading HostDetection config at '" + path + "'"), std::string::npos);
    EXPECT_NE(log.find("Reason: Unexpected configurationType: "
                       "corvane.config.brax.host-detectiom"),
              std::string::npos)
        << log;
}

// Each text lacks something deserialize requires: the applications array, a non-empty identifier,
// a non-empty process name, the configurationType, or an object at the top level.
TEST_F(HostDetectionConfigTest, RecordsThatDoNotRead) {
    const char* bad[] = {
        R"({"configurationType": "corvane.config.brax.host-detection"})",
        R"({"configurationType": "corvane.config.brax.host-detection",
            "applications": [{"applicationIdentifier": ""}]})",
        R"({"configurationType": "corvane.config.brax.host-detection",
            "applications": [{"applicationIdentifier": "a", "linux": {"processName": ""}}]})",
        R"({"applications": []})",
        R"([])",
    };
    for (const char* text : bad) {
        // A fresh config for each text, so one failed read cannot carry into the next.
        HostDetectionConfig c;
        EXPECT_FALSE(c.deserialize(CV::json::parse(text))) << text;
    }
}

}  // namespace
