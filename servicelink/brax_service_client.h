// The request layer over the service connection: one operation per service endpoint, each
// with its fixed request and its way of reading the reply, and the common result codes
// (0 success, -1 without session or connection, status - 390 for a failing status, the
// "ERROR(n)" number of another failure, -2 for anything else).
// A client is built on the caller's stack for one operation and destroyed after it; its
// operations are synchronous and blocking (callers run them as jobs on the service pool).
// Different clients may run in parallel on any threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/serializable.h"
#include "servicelink/brax_connection.h"
#include "servicelink/brax_session.h"
#include "servicelink/bx_serializable.h"

namespace CV {

// Endpoints.
inline constexpr const char* kResAccountLogin = "/brax/v1/useraccount/o2login";
inline constexpr const char* kResAccountLogout = "/brax/v1/useraccount/logout";
inline constexpr const char* kResAccountGet = "/brax/v1/useraccount/get";
inline constexpr const char* kResAccountRefresh = "/brax/v1/useraccount/refresh";
inline constexpr const char* kResProductsDeploy = "/brax/v1/products/deploy";
inline constexpr const char* kResProductsCheckForUpdate = "/brax/v1/products/checkforupdate";
inline constexpr const char* kResProductsCancel = "/brax/v1/products/cancel";
inline constexpr const char* kResProductsList = "/brax/v1/products/list";
inline constexpr const char* kResProductsGuiData = "/brax/v1/products/guidata";
inline constexpr const char* kResServiceLog = "/tlo/v1/service/log";
inline constexpr const char* kResReleaseManifest = "/brax/v1/products/releaseManifest";
inline constexpr const char* kResInstallationViability = "/brax/v1/products/installationViability";
inline constexpr const char* kResAvailableToInstall = "/brax/v1/products/availableToInstall";
inline constexpr const char* kResSelfUpdate = "/brax/v1/selfupdate";

inline constexpr const char* kMsgInvalidClientSession = "invalid client session";
inline constexpr const char* kMsgErrorParsingAccount = "Error parsing user account";

// What the account login sends from the user's OAuth2 credentials.
struct BraxAccountCredentials {
    std::string accessToken;
    std::string refreshToken;
    std::string serviceName;
    std::int64_t expiry = 0;  // seconds since 1970
};

// Reads the service's account reply (the user account record of the login flow).
class BraxAccountReader {
  public:
    virtual ~BraxAccountReader() = default;
    virtual bool readAccount(const std::string& reply) = 0;
};

// One product of the service's list: named text fields.
class BraxProduct {
  public:
    // The field names taken from the service, in the order the service documents them.
    static const std::vector<std::string>& fieldNames();
    static bool isFieldName(std::string_view name);

    // "" for a field the service did not send.
    std::string get(const std::string& name) const;
    void set(const std::string& name, std::string value) { fields_[name] = std::move(value); }
    const std::map<std::string, std::string>& fields() const { return fields_; }

  private:
    std::map<std::string, std::string> fields_;
};

// The service class in use and the account web configuration, as the handshake's
// "webConfig" gives them.
class BraxServiceWebConfig : public Serializable {
  public:
    static constexpr const char* kDefaultVariation = "production";

    // Takes the web configuration of a handshake; fields the service left empty keep their
    // defaults.
    static BraxServiceWebConfig fromHandshake(const BraxHandshakeResult& handshake);

    // {"endpoint": {"tl": {"urlIdP", "urlStore", "urlProfile", "o2ClientId", "o2ClientSec"},
    //  "serviceVariation", "authToken"}}
    bool serialize(json::Value& obj, json::Allocator& alloc) const override;

    std::string urlIdP;
    std::string urlStore;
    std::string urlProfile;
    std::string o2ClientId;
    std::string o2ClientSec;
    std::string serviceVariation = kDefaultVariation;
    std::string authToken;
};

enum class eTolvaScheme { omit, use };

class BraxServiceClient {
  public:
    BraxServiceClient() = default;
    BraxServiceClient(const BraxServiceClient&) = delete;
    BraxServiceClient& operator=(const BraxServiceClient&) = delete;

    // True when a session token is held, after a handshake when none was.
    bool ensureSession();
    // "brax.session" (when a token is held), "client_pid", "username".
    void addSessionFields(BXSerializableObj& request);

    // The health probe: false at once after a repair of the service was requested in this
    // run; otherwise whether a full handshake succeeds.
    static bool isServiceAvailable();
    static void setServiceRepairRequested(bool requested);

    // Encrypted under a fresh signed session. Throws "invalid client session" without a
    // session, BraxConnectionException for failing statuses, "Error parsing user account"
    // when the reader rejects the reply; returns 0.
    int accountLogin(BraxAccountReader& account, const std::string& machineUser,
                     const BraxAccountCredentials& credentials, double eventStreamRequestId,
                     eTolvaScheme tolvaScheme = eTolvaScheme::omit);
    int accountLogout(const std::string& machineUser);
    // The reply goes to the reader; -2 when it does not read.
    int getAccount(BraxAccountReader& account, const std::string& machineUser);
    int refreshAccount(BraxAccountReader& account, const std::string& machineUser);
    int installProduct(const std::string& identifier, double eventStreamRequestId,
                       const std::string& versionCriteria, std::uint32_t& taskId);
    int updateProduct(const std::string& identifier, double eventStreamRequestId,
                      const std::string& versionCriteria, bool keepExistingVersions,
                      std::uint32_t& taskId);
    int checkForUpdate(const std::string& requestContext);
    int cancelTasks(const std::vector<std::uint32_t>& taskIds, std::string& reply);
    // Appends the products that have an identifier and a version, in reply order.
    int listProducts(std::vector<BraxProduct>& products);
    // Never reports a failure.
    void serviceLog(const std::string& componentName, const std::string& message,
                    const std::string& logLevel);
    int releaseManifest(const std::string& identifier, const std::string& version,
                        const std::string& platform, std::string& reply);
    int installationViability(const std::string& identifier, const std::string& packageUuid,
                              std::string& reply);
    int availableToInstall(const std::string& identifier, std::string& reply);
    // The interface's catalogue data as the service sends it (JSON text: {"products": [...],
    // "media_folder": the folder that holds the products' media}); the caller reads it.
    int productGuiData(std::string& reply);
    int genericRequest(const std::string& resource, double actionType, std::string& reply);

    // The text of the last failure of this client ("" after a success).
    const std::string& lastError() const { return lastError_; }
    // The transport, so callers (and tests) can adjust its open timings.
    BraxConnection& connection() { return connection_; }

  private:
    // Opens the connection and sends content to resource as a plain request.
    std::string sendPlain(const std::string& resource, const BXSerializable& content,
                          double actionType = kBraxActionType);
    // Runs body after ensureSession, turning exceptions into result codes.
    template <typename Body>
    int guarded(Body&& body, int unknownResult = -2);
    int deploy(const std::string& identifier, double eventStreamRequestId,
               const std::string& versionCriteria, const char* deploymentType,
               const bool* keepExistingVersions, std::uint32_t& taskId);
    int readAccountReply(const char* resource, BraxAccountReader& account,
                         const std::string& machineUser);

    BraxConnection connection_;
    std::string lastError_;
};

}  // namespace CV
