// brax-service: the background service. Serves "<pipe dir>/xbx_link" until SIGTERM or
// SIGINT, logging to a numbered file of its own under "<data folder>/logs".
//
// Settings (environment): TOLVA_SERVICE_DOWNLOAD_RATE paces payload downloads in bytes per
// second (0 = unpaced; default 4 MiB/s, so that the demo's progress can be followed),
// TOLVA_SERVICE_IDLE_TIMEOUT_MS closes connections that stay silent that long (default
// 10000), and the folder variables of service/service_paths.h.
//
// The loopback identity provider plugs in at the marked place below (see
// service/brax_service.h for what it hands the service).
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>

#include "foundation/local_socket_service.h"
#include "foundation/logger.h"
#include "platform/known_folders.h"
#include "platform/termination_signals.h"
#include "service/brax_service.h"
#include "service/identity_provider.h"

namespace {

constexpr std::uint64_t kDefaultDownloadRate = 4ULL * 1024 * 1024;
constexpr int kKeptLogFiles = 10;

// "<log dir>/brax-service-<n>.log" with n one above the highest present; the oldest files
// beyond kKeptLogFiles are removed.
std::filesystem::path nextLogFile(const std::filesystem::path& dir) {
    const std::regex pattern("brax-service-([0-9]{1,9})\\.log");
    std::vector<std::pair<long, std::filesystem::path>> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::smatch m;
        const std::string name = e.path().filename().string();
        if (std::regex_match(name, m, pattern))
            files.emplace_back(std::stol(m[1].str()), e.path());
    }
    std::sort(files.begin(), files.end());
    const long next = files.empty() ? 1 : files.back().first + 1;
    while (files.size() >= static_cast<std::size_t>(kKeptLogFiles)) {
        std::filesystem::remove(files.front().second, ec);
        files.erase(files.begin());
    }
    return dir / ("brax-service-" + std::to_string(next) + ".log");
}

std::uint64_t downloadRate() {
    const std::string text = platform::environment("TOLVA_SERVICE_DOWNLOAD_RATE");
    if (text.empty())
        return kDefaultDownloadRate;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    return end && *end == '\0' ? v : kDefaultDownloadRate;
}

std::chrono::milliseconds idleTimeout() {
    const std::string text = platform::environment("TOLVA_SERVICE_IDLE_TIMEOUT_MS");
    char* end = nullptr;
    const long long v = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (v > 0 && end && *end == '\0')
        return std::chrono::milliseconds(v);
    return CV::LocalSocketService::kDefaultIdleTimeout;
}

std::mutex gLock;
std::condition_variable gWake;
bool gStop = false;

}  // namespace

int main() {
    using tolva::service::BraxService;
    try {
        BraxService::Options options;
        options.paths.createFolders();
        const auto logFile = nextLogFile(options.paths.logDir);
        CV::Logger::instance().setDefaultPath(logFile.string());
        CV::Logger::instance().setDefaultLevel(CV::kLogInfo);
        options.downloadRate = downloadRate();
        options.idleTimeout = idleTimeout();

        platform::TerminationSignals::install([](int) {
            std::lock_guard<std::mutex> guard(gLock);
            gStop = true;
            gWake.notify_all();
        });

        BraxService service(options);
        service.start();

        // The loopback identity provider the manager signs in with.
        tolva::service::IdentityProvider::Options idpOptions;
        tolva::service::IdentityProvider::loadOrCreateClient(
            options.paths.dataDir / "idp_client.json", idpOptions);
        idpOptions.accountsFile = options.paths.dataDir / "idp_accounts.json";
        tolva::service::IdentityProvider identityProvider(idpOptions);
        identityProvider.start();
        tolva::service::WebConfig webConfig;
        webConfig.urlIdP = identityProvider.baseUrl();
        webConfig.urlProfile = identityProvider.profileUrl();
        webConfig.o2ClientId = idpOptions.clientId;
        webConfig.o2ClientSec = idpOptions.clientSecret;
        webConfig.httpPort = identityProvider.port();
        service.setWebConfig(webConfig);
        service.accounts().setProfileLookup([&identityProvider](const std::string& accessToken)
                                                -> std::optional<tolva::service::AccountProfile> {
            auto account = identityProvider.accountForAccessToken(accessToken);
            if (!account)
                return std::nullopt;
            tolva::service::AccountProfile profile;
            profile.email = account->email;
            profile.fullName = account->name;
            return profile;
        });

        std::cout << "brax-service: serving, log " << logFile.string() << std::endl;
        {
            std::unique_lock<std::mutex> guard(gLock);
            gWake.wait(guard, [] { return gStop; });
        }
        service.stop();
        CV::Logger::instance().getComponent("BraxService")->info("Stopped");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "brax-service: " << e.what() << std::endl;
        CV::Logger::instance().getComponent("BraxService")->critical(e.what());
        return 1;
    }
}
