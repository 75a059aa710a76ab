// brax-service's request handlers, every endpoint: a request with a fuzzed body (the
// "content" the endpoint reads), method and connection attributes goes through the service's
// own routing, session check and handler, exactly as it would after the socket framed it.
// Every request must be answered once, with a status the service link knows.
//
// The service runs in a private temporary folder with the demo catalogue of the build tree;
// deploys that a fuzzed body happens to start run as real tasks there.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "foundation/local_socket_request.h"
#include "foundation/local_socket_service.h"
#include "foundation/logger.h"
#include "foundation/message_writer.h"
#include "service/brax_service.h"

namespace {

constexpr const char* kResources[] = {
    "/brax/v1/handshake",
    "/brax/v1/session",
    "/brax/v1/eventstream/listener",
    "/brax/v1/eventstream/validate",
    "/brax/v1/products/list",
    "/brax/v1/products/guidata",
    "/brax/v1/products/deploy",
    "/brax/v1/products/cancel",
    "/brax/v1/products/releaseManifest",
    "/brax/v1/products/availableToInstall",
    "/brax/v1/products/installationViability",
    "/brax/v1/products/checkforupdate",
    "/brax/v1/products/forget",
    "/brax/v1/helpertool/progress",
    "/brax/v1/helpertool/completion",
    "/brax/v1/useraccount/o2login",
    "/brax/v1/useraccount/get",
    "/brax/v1/useraccount/refresh",
    "/brax/v1/useraccount/logout",
    "/brax/v1/selfupdate",
    "/tlo/v1/analytics/startsession",
    "/tlo/v1/analytics/storeevent",
    "/tlo/v1/analytics/endsession",
    "/tlo/v1/service/log",
    "/brax/v1/no/such/resource",
};
constexpr std::size_t kResourceCount = sizeof kResources / sizeof kResources[0];

// Counts the replies of one request; the body is dropped.
class CountingWriter : public CV::MessageWriter {
  public:
    void setStatus(int code) override { status_ = code; }
    void write(const std::string&) override {}
    bool isOpen() override { return finished_ == 0; }
    void finish() override { ++finished_; }
    std::string consumerId() override { return "fuzz"; }
    int status() const { return status_; }
    int finished() const { return finished_; }

  private:
    int status_ = 0;
    int finished_ = 0;
};

// A private folder for the run, removed at exit (after the service that uses it).
struct RunFolder {
    RunFolder() {
        char name[] = "/tmp/tolva-fuzz-service-XXXXXX";
        if (!::mkdtemp(name))
            std::abort();
        path = name;
    }
    ~RunFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

tolva::service::BraxService& service() {
    static RunFolder runFolder;
    static std::unique_ptr<tolva::service::BraxService> s = [] {
        const std::filesystem::path root = runFolder.path;
        const char* folder = root.c_str();
        ::setenv("HOME", folder, 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        ::setenv("TOLVA_PIPE_DIR", (root / "pipes").c_str(), 1);
        ::setenv("TOLVA_COMMON_DATA_DIR", (root / "common").c_str(), 1);
        ::setenv("TOLVA_PRODUCTS_DIR", (root / "products").c_str(), 1);
        ::setenv("TOLVA_SERVICE_DATA_DIR", (root / "data").c_str(), 1);
        ::setenv("TOLVA_SERVICE_CATALOGUE_DIR", TOLVA_FUZZ_CATALOGUE_DIR, 1);
        ::setenv("TOLVA_SERVICE_PRIVATE_KEY", TOLVA_FUZZ_PRIVATE_KEY, 1);
        for (const char* sub : {"run", "pipes", "common", "products", "data"})
            std::filesystem::create_directories(root / sub);
        CV::Logger::instance().setDefaultLevel(CV::kLogCritical);
        tolva::service::BraxService::Options options;
        return std::make_unique<tolva::service::BraxService>(options);
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string resource = kResources[data[0] % kResourceCount];
    const std::uint32_t method = data[1] % 5;
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    auto writer = CV::makeRef<CountingWriter>();
    auto request = CV::makeRef<CV::LocalSocketRequest>(
        std::string(CV::LocalSocketRequest::kBaseUrl) + resource, method, body, writer);
    // The attributes the socket service sets: arrived encrypted, and who the peer is.
    if (data[1] & 0x10)
        request->setAttribute(CV::LocalSocketService::kEncryptedAttribute, "1");
    if (!(data[1] & 0x20)) {
        request->setAttribute(CV::LocalSocketService::kPeerPidAttribute,
                              std::to_string(::getpid()));
        request->setAttribute(CV::LocalSocketService::kPeerUidAttribute,
                              std::to_string(::geteuid()));
    }
    service().onRequest(request);
    if (writer->finished() != 1)
        std::abort();  // every request is answered exactly once
    const int s = writer->status();
    if (!(s == 0 || s == 200 || (s >= 400 && s <= 503)))
        std::abort();
    return 0;
}
