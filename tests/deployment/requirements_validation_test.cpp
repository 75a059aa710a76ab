/*
 * Tests RequirementsValidation, which checks a manifest's hardware, platform and brax-version
 * requirements against facts about a machine. Each failed requirement goes into violations, keyed
 * by requirement, with the required text as its value. validate probes this machine and returns a
 * promise that is already resolved when it returns. evaluate takes the facts, the platform key and
 * the manager version as arguments, so its cases run the same on any machine. Memory is checked as
 * whole installed GiB, and SystemInfo is checked to describe this machine.
 */
#include "deployment/requirements_validation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "deployment/system_info.h"
#include "platform/manifest_platform.h"
#include "platform/system_info_probe.h"

namespace {

using CV::PackageManifest;
using CV::RequirementsValidation;

// Writes r into a fresh object and returns compact JSON text. Tests then search it for exact
// substrings such as "violations":{...} with no spaces inside.
std::string serialized(const RequirementsValidation& r) {
    CV::json::Document doc;
    doc.SetObject();
    r.serialize(doc, doc.GetAllocator());
    return CV::json::write(doc);
}

// Runs validate against this machine. The promise must be resolved on return, and an empty value
// is replaced by a default RequirementsValidation so the caller can still inspect it.
RequirementsValidation checkHere(const PackageManifest& manifest) {
    auto promise = RequirementsValidation::validate(manifest);
    EXPECT_TRUE(promise->isResolved());
    return promise->value().value_or(RequirementsValidation{});
}

// With no requirements there are no violations, and the serialized form leaves out the violations
// member entirely. Machine facts such as hasCuda and storage_mb are still written.
TEST(RequirementsValidation, NoRequirementsGiveNoViolationsMember) {
    const RequirementsValidation r = checkHere(PackageManifest{});
    EXPECT_TRUE(r.violations.empty());
    const std::string text = serialized(r);
    EXPECT_EQ(text.find("violations"), std::string::npos) << text;
    EXPECT_NE(text.find("\"hasCuda\""), std::string::npos);
    EXPECT_NE(text.find("\"storage_mb\""), std::string::npos);
    // This machine has memory and a kernel version.
    EXPECT_GT(r.memoryGb, 0);
    EXPECT_GT(r.osVersion.majorNumber(), 0);
}

// The memory requirement is compared with the probed GB. One more than the machine has is a
// violation whose value is the required text, and an equal amount passes. Text that is not a
// number, is only partly a number ("12abc"), or is empty is ignored rather than reported.
TEST(RequirementsValidation, MemoryAboveTheMachinesIsAViolationAndTextIsNot) {
    const CV::MachineFacts facts = CV::MachineFacts::probe();
    struct Case {
        std::string need;
        bool violation;
    } cases[] = {
        {std::to_string(facts.memoryGb + 1), true},
        {std::to_string(facts.memoryGb), false},
        {"abc", false},
        {"12abc", false},
        {"", false},
    };
    for (const auto& c : cases) {
        PackageManifest m;
        m.setHardwareRequirements({{"memory_gb", c.need}});
        const RequirementsValidation r = checkHere(m);
        ASSERT_EQ(r.violations.count("memory_gb"), c.violation ? 1u : 0u) << c.need;
        if (c.violation) {
            EXPECT_EQ(r.violations.at("memory_gb"), c.need);
            EXPECT_NE(serialized(r).find("\"violations\":{\"memory_gb\":\"" + c.need + "\"}"),
                      std::string::npos);
        }
    }
}

// A manifest asking for N GB passes on a machine with N GiB installed, although the kernel
// can use a little less than that.
TEST(RequirementsValidation, MemoryIsCountedAsInstalled) {
    // installed is in bytes, and shifting right by 30 divides by 2^30. So memoryGb is installed
    // GiB rounded down: 17179869184 >> 30 = 16.
    const std::uint64_t installed = platform::physicalMemoryBytes();
    const CV::MachineFacts facts = CV::MachineFacts::probe();
    EXPECT_EQ(static_cast<std::uint64_t>(facts.memoryGb), installed >> 30);
    const auto passes = [](std::int64_t gb) {
        PackageManifest m;
        m.setHardwareRequirements({{"memory_gb", std::to_string(gb)}});
        return checkHere(m).violations.count("memory_gb") == 0;
    };
    // The installed amount in whole GiB, as the kernel's usable total rounded up: on any
    // machine with whole GiB fitted (this one included) that is what is installed.
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    // Reads whitespace-separated tokens until the "MemTotal:" key, then reads its value in kB. If
    // the file ends first, kb stays 0.
    while (in >> key && !(key == "MemTotal:" && in >> kb)) {
    }
    ASSERT_GT(kb, 0u);
    // Rounds kB up to whole GiB, since 2^20 kB is one GiB. For example, (16303312 + 1048575) >> 20
    // = 17351887 >> 20 = 16.
    const std::int64_t installedGiB = static_cast<std::int64_t>((kb + (1u << 20) - 1) >> 20);
    // Installed GiB and the rounded usable total agree only when installed is an exact multiple of
    // 2^30.
    if (installed % (std::uint64_t{1} << 30) != 0)
        GTEST_SKIP() << "this machine's memory is not a whole number of GiB";
    EXPECT_TRUE(passes(installedGiB)) << installedGiB;
    EXPECT_FALSE(passes(installedGiB + 1)) << installedGiB;
    // SystemInfo reports the installed byte count, not the kernel's smaller usable total.
    CV::SystemInfo info;
    info.fill();
    EXPECT_EQ(info.memory, installed);
}

// Only the requirement under this platform's key, "linux", is checked. Criteria that do not parse
// as a version range count as a violation, unlike memory text that does not parse.
TEST(RequirementsValidation, PlatformRequirementOfThisPlatformKey) {
    ASSERT_EQ(platform::manifestPlatformKey(), "linux");
    struct Case {
        std::string key;
        std::string criteria;
        bool violation;
    } cases[] = {
        {"linux", ">=99", true},          {"linux", ">=1", false},    {"linux", "*", false},
        {"linux", "not a version", true}, {"windows", ">=99", false},  // another platform's
                                                                       // requirement is not ours
    };
    for (const auto& c : cases) {
        PackageManifest m;
        m.setPlatformRequirements({{c.key, CV::VersionCriteria(c.criteria)}});
        const RequirementsValidation r = checkHere(m);
        ASSERT_EQ(r.violations.count("linux"), c.violation ? 1u : 0u) << c.criteria;
        if (c.violation) {
            EXPECT_EQ(r.violations.at("linux"), c.criteria);
        }
    }
}

// evaluate runs with hand-set facts. When CUDA is absent, its entry reads "not-found" instead of
// the required text, and the brax requirement is reported under "tlapp_version_required". The
// second half raises every fact to exactly the required level: memory 64 against 64, storage 5001
// against 5001, OS 10.0.19041 against >=10.0.19041. No violations remain, so each bound is
// inclusive.
TEST(RequirementsValidation, FactsAgainstEveryRequirement) {
    CV::MachineFacts facts;
    facts.memoryGb = 32;
    facts.storageMb = 5000;
    facts.osVersion = CV::Version(10, 0, 17763, 0);
    PackageManifest m;
    m.setHardwareRequirements({{"cuda", "yes"}, {"memory_gb", "64"}, {"storage_mb", "5001"}});
    m.setPlatformRequirements({{"windows", CV::VersionCriteria(">=10.0.19041")}});
    m.setBraxReqs(CV::VersionCriteria(">=2024"));
    const RequirementsValidation r =
        RequirementsValidation::evaluate(m, facts, "windows", CV::Version(2023, 2, 2, 0));
    const std::map<std::string, std::string> expected{{"cuda", "not-found"},
                                                      {"memory_gb", "64"},
                                                      {"storage_mb", "5001"},
                                                      {"tlapp_version_required", ">=2024"},
                                                      {"windows", ">=10.0.19041"}};
    EXPECT_EQ(r.violations, expected);

    facts.hasCuda = true;
    facts.memoryGb = 64;
    facts.storageMb = 5001;
    facts.osVersion = CV::Version(10, 0, 19041, 0);
    m.setBraxReqs(CV::VersionCriteria(">=2023.2"));
    EXPECT_TRUE(RequirementsValidation::evaluate(m, facts, "windows", CV::Version(2023, 2, 2, 0))
                    .violations.empty());
}

// managerVersion is the running build's own version, at least 2023.2.
TEST(RequirementsValidation, ManagerVersionIsThisBuilds) {
    EXPECT_GE(RequirementsValidation::managerVersion(), CV::Version(2023, 2, 0, 0));
}

// fill gathers the description that serialize writes: platform "linux", a non-empty OS and machine
// model, at least one CPU, positive memory, and a cpuName member that may be empty.
TEST(SystemInfo, DescribesThisMachineAsLinux) {
    CV::SystemInfo info;
    info.fill();
    CV::json::Document doc;
    doc.SetObject();
    info.serialize(doc, doc.GetAllocator());
    EXPECT_EQ(CV::json::getString(doc, "platform"), "linux");
    EXPECT_FALSE(CV::json::getString(doc, "os").empty());
    EXPECT_FALSE(CV::json::getString(doc, "machineModel").empty());
    EXPECT_GE(CV::json::getInt(doc, "numCpus"), 1);
    EXPECT_GT(CV::json::getNumber(doc, "memory"), 0);
    EXPECT_TRUE(CV::json::find(doc, "cpuName") != nullptr);
}

}  // namespace
