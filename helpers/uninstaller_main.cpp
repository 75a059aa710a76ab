// cva-uninstaller-helper: removes one installed product for the application manager, which
// starts it elevated with
//   command=uninstall identifier=<product> version=<version> taskId=<task id>
// It removes the product's folder item by item, reporting the 0-based item index and the
// item count to the service (which relays them to the manager as helper progress), has the
// service drop the product's record, and reports its completion. A product that is not
// installed ends with a failed completion that says why; nothing else is touched.
// Every report names the manager that started this helper (its parent process) as
// "tool_managerPid": task ids like -101 are the manager's own, so the service hands the
// report to that manager alone.
// Exit codes: 0 when the completion was reported, 1 when the service could not be reached,
// 2 for refused arguments.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "deployment/package_manifest.h"
#include "helpers/helper_arguments.h"
#include "helpers/parent_process.h"
#include "platform/current_process.h"
#include "platform/known_folders.h"
#include "servicelink/activity_external_tool.h"
#include "servicelink/brax_connection.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/bx_serializable.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSynopsis =
    "command=uninstall identifier=<product> version=<version> taskId=<task id>";
constexpr const char* kProgressResource = "/brax/v1/helpertool/progress";
constexpr const char* kCompletionResource = "/brax/v1/helpertool/completion";
constexpr const char* kForgetResource = "/brax/v1/products/forget";
constexpr const char* kManagerPidKey = "tool_managerPid";

struct Request {
    std::string identifier;
    std::string version;
    std::string taskId;
    std::string managerPid;  // decimal
};

void post(const std::string& resource, const CV::BXSerializableObj& content) {
    CV::BraxConnection connection;
    connection.open();
    connection.send(resource, content, CV::kBraxActionType);
    connection.close();
}

CV::BXSerializableObj reportBase(const Request& r) {
    CV::BXSerializableObj o;
    o.setString("tool_operation", "uninstall");
    o.setString("tool_sourceDetails", "cva-uninstaller-helper");
    o.setString("tool_taskId", r.taskId);
    o.setString("tool_targetIdentifier", r.identifier);
    o.setString("tool_targetVersion", r.version);
    o.setString(kManagerPidKey, r.managerPid);
    return o;
}

void reportProgress(const Request& r, std::size_t index, std::size_t total,
                    const std::string& item) {
    CV::BXSerializableObj o = reportBase(r);
    o.setString("tool_progress", std::to_string(index));
    o.setString("tool_total", std::to_string(total));
    o.setString("tool_progressText", item);
    post(kProgressResource, o);
}

void reportCompletion(const Request& r, const std::string& failure) {
    CV::BXSerializableObj o = reportBase(r);
    o.setString("tool_hasAborted", "0");
    o.setString("tool_hasFailed", failure.empty() ? "0" : "1");
    o.setString("tool_errorDescription", failure);
    o.setString("tool_errorContext", failure.empty() ? "" : "uninstall");
    o.setString("tool_errorCode", failure.empty() ? "0" : "1");
    post(kCompletionResource, o);
}

// A products folder may be the service's as root or as a user; the record's path must lie
// strictly inside one of them, so a damaged record can never point the removal elsewhere.
bool insideProductsFolder(const fs::path& path) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec || !target.is_absolute())
        return false;
    for (bool root : {true, false}) {
        const fs::path base = fs::weakly_canonical(platform::KnownFolders::productsDir(root), ec);
        if (ec)
            continue;
        const auto rel = target.lexically_relative(base);
        if (!rel.empty() && rel != "." && *rel.begin() != "..")
            return true;
    }
    return false;
}

// Removes the folder item by item; "" on success, else why not.
std::string removeFolder(const Request& r, const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> items;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        items.push_back(entry.path());
    if (ec)
        return "cannot read " + folder.string() + ": " + ec.message();
    std::sort(items.begin(), items.end());
    for (std::size_t i = 0; i < items.size(); ++i) {
        reportProgress(r, i, items.size(), items[i].filename().string());
        fs::remove_all(items[i], ec);
        if (ec)
            return "cannot remove " + items[i].string() + ": " + ec.message();
    }
    fs::remove(folder, ec);
    if (ec)
        return "cannot remove " + folder.string() + ": " + ec.message();
    // The identifier's folder goes too once its last version is gone.
    const fs::path parent = folder.parent_path();
    if (insideProductsFolder(parent) && fs::is_empty(parent, ec) && !ec)
        fs::remove(parent, ec);
    return {};
}

std::string uninstall(const Request& r) {
    CV::BraxServiceClient client;
    std::vector<CV::BraxProduct> products;
    if (client.listProducts(products) != 0)
        throw std::runtime_error("the product list is not available: " + client.lastError());
    const CV::BraxProduct* found = nullptr;
    for (const auto& p : products)
        // The list holds the catalogue too: only a record with a local path is installed.
        if (p.get("identifier") == r.identifier && p.get("version") == r.version &&
            !p.get("product_local_path").empty())
            found = &p;
    if (!found)
        return "product is not installed: " + r.identifier + " " + r.version;
    const fs::path folder = found->get("product_local_path");
    if (!insideProductsFolder(folder))
        return "install path is outside the products folder: " + folder.string();
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        if (std::string why = removeFolder(r, folder); !why.empty())
            return why;
    }
    CV::BXSerializableObj forget;
    forget.setString("package_identifier", r.identifier);
    forget.setString("version", r.version);
    post(kForgetResource, forget);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = tolva::helpers::readNamedArguments(
        argc, argv, {"command", "identifier", "version", "taskId"});
    if (!args || args->at("command") != "uninstall" || !CV::parseToolInteger(args->at("taskId")) ||
        !CV::PackageManifest::isValidIdentifier(args->at("identifier")) ||
        args->at("version").empty())
        return tolva::helpers::usage("cva-uninstaller-helper", kSynopsis);
    const Request request{args->at("identifier"), args->at("version"), args->at("taskId"),
                          std::to_string(tolva::helpers::parentProcessId())};
    try {
        const std::string failure = uninstall(request);
        if (!failure.empty())
            std::fprintf(stderr, "cva-uninstaller-helper: %s\n", failure.c_str());
        reportCompletion(request, failure);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cva-uninstaller-helper: %s\n", e.what());
        try {
            reportCompletion(request, e.what());
        } catch (const std::exception&) {
        }
        return 1;
    }
}
