/*
 * Gives the product code typed requests to the local service, built on the handshake layer. Each
 * request goes through guarded: it clears lastError_, makes sure a session exists (ensureSession
 * runs a handshake when the process-wide token is empty), builds a BXSerializableObj with the
 * session fields, and sends it on the member connection_. Thrown failures come back as result
 * codes, with their text kept in lastError_. accountLogin works differently: it throws, and it
 * first gets a signed session from requestAuthSession, then sends the login encrypted. BraxProduct
 * keeps the string fields of a product list entry whose names are in a fixed list, and
 * BraxServiceWebConfig copies the handshake's configuration and writes it back out as JSON.
 */
#include "servicelink/brax_service_client.h"

#include <atomic>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "platform/current_process.h"
#include "platform/instance_lock.h"
#include "platform/known_folders.h"
#include "servicelink/brax_handshake.h"

namespace CV {

namespace {

// Process-wide and shared by every client; isServiceAvailable is the only place that reads it.
std::atomic<bool> gRepairRequested{false};

// The signed-in operating-system user: the password database, else $USER.
std::string operatingSystemUser() {
    if (auto name = platform::currentUserName())
        return *name;
    return platform::environment("USER");
}

// A reply that does not parse gives a null root. Reading a key from it then fails with picojson's
// type-mismatch text, which guarded maps to a result code.
picojson::value parseReply(const std::string& reply) {
    picojson::value root;
    picojson::parse(root, reply);  // a reply that does not parse stays null
    return root;
}

}  // namespace

const std::vector<std::string>& BraxProduct::fieldNames() {
    // The 45 product fields that listProducts copies from the service reply; any other member of a
    // product is dropped.
    static const std::vector<std::string> names = {"identifier",
                                                   "version",
                                                   "product_type",
                                                   "product_url",
                                                   "buy_url",
                                                   "product_package_url",
                                                   "product_local_path",
                                                   "acknowledgement_path",
                                                   "display_name",
                                                   "is_mobile_app",
                                                   "is_corvane_product",
                                                   "category_name",
                                                   "product_visibility",
                                                   "content_streams",
                                                   "platform",
                                                   "suite_identifier",
                                                   "suite_version",
                                                   "minimum_suite_version",
                                                   "suite_display_name",
                                                   "buildstamp",
                                                   "install_state",
                                                   "installed_datetime",
                                                   "uninstall",
                                                   "upgrade",
                                                   "installed_hosts",
                                                   "supported_hosts",
                                                   "legacy_product_id",
                                                   "installed_file_paths",
                                                   "product_notification_msg",
                                                   "product_notification_type",
                                                   "update_available_flag",
                                                   "purchase_available",
                                                   "upgrade_available_flag",
                                                   "upgrade_mf_uuid",
                                                   "upgrade_mf_version",
                                                   "update_mf_version",
                                                   "update_mf_uuid",
                                                   "package_url",
                                                   "package_path",
                                                   "package_identifier",
                                                   "package_type",
                                                   "package_save_location",
                                                   "request_context",
                                                   "deployment_type",
                                                   "keep_existing_versions"};
    return names;
}

bool BraxProduct::isFieldName(std::string_view name) {
    // The views point into the static vector's strings, which last for the whole program; the set
    // is built once, on first use.
    static const std::unordered_set<std::string_view> names(fieldNames().begin(),
                                                            fieldNames().end());
    return names.count(name) != 0;
}

std::string BraxProduct::get(const std::string& name) const {
    const auto it = fields_.find(name);
    // An absent field and an empty one both give "", and listProducts never stores empty text.
    return it == fields_.end() ? std::string() : it->second;
}

BraxServiceWebConfig BraxServiceWebConfig::fromHandshake(const BraxHandshakeResult& h) {
    BraxServiceWebConfig c;
    c.urlIdP = h.urlIdP;
    c.urlStore = h.urlStore;
    c.urlProfile = h.urlProfile;
    c.o2ClientId = h.o2ClientId;
    c.o2ClientSec = h.o2ClientSec;
    // An empty variation from the handshake leaves whatever value a default-constructed config
    // holds.
    if (!h.serviceVariation.empty())
        c.serviceVariation = h.serviceVariation;
    c.authToken = h.authToken;
    return c;
}

// Writes obj.endpoint = {tl: {the five URL and client fields}, serviceVariation, authToken}, first
// turning obj into an object if it isn't one; it always returns true.
bool BraxServiceWebConfig::serialize(json::Value& obj, json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    json::Value tl(rapidjson::kObjectType);
    json::set(tl, "urlIdP", urlIdP, alloc);
    json::set(tl, "urlStore", urlStore, alloc);
    json::set(tl, "urlProfile", urlProfile, alloc);
    json::set(tl, "o2ClientId", o2ClientId, alloc);
    json::set(tl, "o2ClientSec", o2ClientSec, alloc);
    json::Value endpoint(rapidjson::kObjectType);
    json::set(endpoint, "tl", std::move(tl), alloc);
    json::set(endpoint, "serviceVariation", serviceVariation, alloc);
    json::set(endpoint, "authToken", authToken, alloc);
    json::set(obj, "endpoint", std::move(endpoint), alloc);
    return true;
}

// Success is judged by the token, not by runHandshake's return value. readHandshakeReply stores
// the token before the optional fields, so a reply with a valid token and a malformed webConfig
// still counts as a session here.
bool BraxServiceClient::ensureSession() {
    if (!currentSessionToken().empty())
        return true;
    BraxHandshakeResult result;
    std::string failure;
    runHandshake(result, &failure);
    if (currentSessionToken().empty()) {
        // When the handshake gives no text, the generic invalid-session message is used.
        lastError_ = failure.empty() ? std::string(kMsgInvalidClientSession) : failure;
        return false;
    }
    return true;
}

void BraxServiceClient::addSessionFields(BXSerializableObj& request) {
    const std::string token = currentSessionToken();
    // The session member is left out when no token exists, but client_pid and username are always
    // sent.
    if (!token.empty())
        request.setString("brax.session", token);
    request.setNumber("client_pid", static_cast<double>(platform::currentProcessId()));
    request.setString("username", operatingSystemUser());
}

// Runs a full handshake on each call unless a repair has been requested; the catch is a safeguard
// around a function that already maps its own failures to codes.
bool BraxServiceClient::isServiceAvailable() {
    if (gRepairRequested.load())
        return false;
    try {
        BraxHandshakeResult result;
        return runHandshake(result) == 0;
    } catch (...) {
        return false;
    }
}

void BraxServiceClient::setServiceRepairRequested(bool requested) {
    gRepairRequested.store(requested);
}

std::string BraxServiceClient::sendPlain(const std::string& resource, const BXSerializable& content,
                                         double actionType) {
    // Reopens connection_ for each request and returns the raw reply text.
    connection_.open();
    return connection_.send(resource, content, actionType);
}

template <typename Body>
int BraxServiceClient::guarded(Body&& body, int unknownResult) {
    // Cleared on each call, so lastError_ describes only the latest operation. Without a session
    // the body never runs and the result is -1.
    lastError_.clear();
    if (!ensureSession())
        return -1;
    try {
        return body();
    } catch (const BraxConnectionException& e) {
        lastError_ = e.what();
        return braxResultCode(e);
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return braxResultCodeFromText(e.what());
    } catch (...) {
        lastError_ = "unknown exception";
        // Only exceptions of unknown type take the caller's value, and releaseManifest passes -1
        // for it.
        return unknownResult;
    }
}

// Unlike the other operations, this one throws rather than returning a code: on a missing session,
// on session-exchange or connection failures, and when the account reply can't be read.
int BraxServiceClient::accountLogin(BraxAccountReader& account, const std::string& machineUser,
                                    const BraxAccountCredentials& credentials,
                                    double eventStreamRequestId, eTolvaScheme tolvaScheme) {
    lastError_.clear();
    if (!ensureSession())
        throw std::runtime_error(kMsgInvalidClientSession);
    BXSerializableObj content;
    addSessionFields(content);
    // An empty machine user means the signed-in OS user, but logout and the account reads send the
    // name unchanged.
    content.setString("useracct_machineUSER",
                      machineUser.empty() ? operatingSystemUser() : machineUser);
    content.setString("access_token", credentials.accessToken);
    content.setString("refresh_token", credentials.refreshToken);
    content.setString("service_name", credentials.serviceName);
    content.setString("expiry_time", std::to_string(credentials.expiry));
    content.setNumber("eventStreamRequestId", eventStreamRequestId);
    if (tolvaScheme == eTolvaScheme::use)
        content.setBool("use_tolva_scheme", true);

    BXAuthClientInfo info("BraxClient", "1.6");
    // This exchange uses its own connection, and the key and IV it returns are what the encrypted
    // send below uses.
    const BraxAuthSession session = requestAuthSession(info);
    connection_.open();
    const std::string reply =
        connection_.send(kResAccountLogin, content, kBraxActionType, &session, eBraxEncrypt::yes);
    if (!account.readAccount(reply))
        throw std::runtime_error(kMsgErrorParsingAccount);
    return 0;
}

int BraxServiceClient::accountLogout(const std::string& machineUser) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("useracct_machineUSER", machineUser);
        sendPlain(kResAccountLogout, content);
        return 0;
    });
}

// Shared by getAccount and refreshAccount. An account reply that can't be read gives -2, apart
// from the result codes that guarded maps.
int BraxServiceClient::readAccountReply(const char* resource, BraxAccountReader& account,
                                        const std::string& machineUser) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("useracct_machineUSER", machineUser);
        if (!account.readAccount(sendPlain(resource, content))) {
            lastError_ = kMsgErrorParsingAccount;
            return -2;
        }
        return 0;
    });
}

int BraxServiceClient::getAccount(BraxAccountReader& account, const std::string& machineUser) {
    return readAccountReply(kResAccountGet, account, machineUser);
}

int BraxServiceClient::refreshAccount(BraxAccountReader& account, const std::string& machineUser) {
    return readAccountReply(kResAccountRefresh, account, machineUser);
}

// A null keepExistingVersions leaves the key out of the request, as install does. taskId is
// written only on success.
int BraxServiceClient::deploy(const std::string& identifier, double eventStreamRequestId,
                              const std::string& versionCriteria, const char* deploymentType,
                              const bool* keepExistingVersions, std::uint32_t& taskId) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("package_identifier", identifier);
        content.setNumber("eventStreamRequestId", eventStreamRequestId);
        content.setString("version_criteria", versionCriteria);
        content.setString("deployment_type", deploymentType);
        if (keepExistingVersions)
            content.setBool("keep_existing_versions", *keepExistingVersions);
        const std::string reply = sendPlain(kResProductsDeploy, content);
        picojson::value root;
        if (!picojson::parse(root, reply).empty()) {
            lastError_ = "deploy reply does not parse";
            return -2;
        }
        // A reply without "taskRecord", or a "taskId" that is not a number, fails with
        // picojson's type-mismatch text.
        taskId = static_cast<std::uint32_t>(
            truncateToUint64(root.get("taskRecord").get("taskId").get<double>()));
        return 0;
    });
}

int BraxServiceClient::installProduct(const std::string& identifier, double eventStreamRequestId,
                                      const std::string& versionCriteria, std::uint32_t& taskId) {
    return deploy(identifier, eventStreamRequestId, versionCriteria, "install", nullptr, taskId);
}

int BraxServiceClient::updateProduct(const std::string& identifier, double eventStreamRequestId,
                                     const std::string& versionCriteria, bool keepExistingVersions,
                                     std::uint32_t& taskId) {
    return deploy(identifier, eventStreamRequestId, versionCriteria, "update",
                  &keepExistingVersions, taskId);
}

int BraxServiceClient::checkForUpdate(const std::string& requestContext) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("request_context", requestContext);
        const auto root = parseReply(sendPlain(kResProductsCheckForUpdate, content));
        // The status is read as text and then parsed: a status of 3 gives "3", then 3. A missing
        // status reads as "null", so std::stoi throws and guarded maps the exception's text.
        return std::stoi(root.get("status").to_str());
    });
}

int BraxServiceClient::cancelTasks(const std::vector<std::uint32_t>& taskIds, std::string& reply) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        picojson::array ids;
        for (auto id : taskIds)
            ids.emplace_back(static_cast<double>(id));
        content.setValue("taskIds", picojson::value(std::move(ids)));
        reply = sendPlain(kResProductsCancel, content);
        return 0;
    });
}

// Appends to products and never clears it, so repeated calls build up entries.
int BraxServiceClient::listProducts(std::vector<BraxProduct>& products) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("detail", "true");
        const auto root = parseReply(sendPlain(kResProductsList, content));
        const auto& list = root.get("products").get<picojson::array>();
        std::vector<BraxProduct> kept;
        kept.reserve(list.size());
        for (const auto& element : list) {
            BraxProduct product;
            // Walk the element's members (a handful) rather than probing it for each of the
            // 45 known names.
            for (const auto& [name, value] : element.get<picojson::object>()) {
                if (!BraxProduct::isFieldName(name))
                    continue;
                // Non-string values keep their JSON text, so true becomes "true" and 5 becomes
                // "5".
                std::string text = value.to_str();
                if (!text.empty())
                    product.set(name, std::move(text));
            }
            // Entries missing an identifier or a version are left out without any error.
            if (!product.get("identifier").empty() && !product.get("version").empty()) {
                kept.push_back(std::move(product));
            }
        }
        // All or nothing: a malformed element leaves the caller's list as it was.
        products.insert(products.end(), std::make_move_iterator(kept.begin()),
                        std::make_move_iterator(kept.end()));
        return 0;
    });
}

void BraxServiceClient::serviceLog(const std::string& componentName, const std::string& message,
                                   const std::string& logLevel) {
    // The result code is dropped, so callers see a failure only through lastError_.
    guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("componentName", componentName);
        content.setString("message", message);
        content.setString("logLevel", logLevel);
        sendPlain(kResServiceLog, content);
        return 0;
    });
}

int BraxServiceClient::releaseManifest(const std::string& identifier, const std::string& version,
                                       const std::string& platform, std::string& reply) {
    return guarded(
        [&] {
            BXSerializableObj content;
            addSessionFields(content);
            content.setString("identifier", identifier);
            content.setString("version", version);
            content.setString("platform", platform);
            reply = sendPlain(kResReleaseManifest, content);
            return 0;
        },
        -1);
}

int BraxServiceClient::installationViability(const std::string& identifier,
                                             const std::string& packageUuid, std::string& reply) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("package_identifier", identifier);
        content.setString("packageUUID", packageUuid);
        reply = sendPlain(kResInstallationViability, content);
        return 0;
    });
}

int BraxServiceClient::availableToInstall(const std::string& identifier, std::string& reply) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        content.setString("package_identifier", identifier);
        reply = sendPlain(kResAvailableToInstall, content);
        return 0;
    });
}

int BraxServiceClient::productGuiData(std::string& reply) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        reply = sendPlain(kResProductsGuiData, content);
        return 0;
    });
}

// The caller picks the resource and action type, and only the session fields are sent; the raw
// reply goes back in reply.
int BraxServiceClient::genericRequest(const std::string& resource, double actionType,
                                      std::string& reply) {
    return guarded([&] {
        BXSerializableObj content;
        addSessionFields(content);
        reply = sendPlain(resource, content, actionType);
        return 0;
    });
}

}  // namespace CV
