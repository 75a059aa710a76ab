/*
 * Serves the local socket API. The constructor loads the catalogue, opens or rebuilds the products
 * database, makes the session store and task manager, and builds the route tree; start() recovers
 * the products folder and begins listening. Every request enters through onRequest, which checks
 * the path against the routes, checks a session token when one is sent, and hands the request to
 * the tree, whose nodes call the member handlers with the parsed body. Handlers read the
 * catalogue, database, task manager, account store and event hub, and answer through reply or
 * replyJson. The web configuration is shared under configLock_ and analytics appends under
 * analyticsLock_; the destructor calls stop().
 */
#include "service/brax_service.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>

#include "deployment/version.h"
#include "foundation/local_socket_service.h"
#include "platform/known_folders.h"
#include "platform/process_snapshot.h"
#include "service/analytics_sink.h"
#include "service/durable_file.h"
#include "service/payload_fetch.h"
#include "servicelink/activity_external_tool.h"
#include "servicelink/brax_handshake.h"
#include "servicelink/bx_serializable.h"

namespace tolva::service {

namespace fs = std::filesystem;

namespace {

// Two-step stringising expands the version macros to their values before # turns them into text;
// with one step the result would be the macro names themselves.
#define TOLVA_STR2(x) #x
#define TOLVA_STR(x) TOLVA_STR2(x)
constexpr const char* kServerVersion = TOLVA_STR(TOLVA_VERSION_MAJOR) "." TOLVA_STR(
    TOLVA_VERSION_MINOR) "." TOLVA_STR(TOLVA_VERSION_PATCH) "." TOLVA_STR(TOLVA_VERSION_BUILD);
// The date and time this file was compiled, given to the session identity and sent in the
// handshake as brax.buildstamp.
constexpr const char* kBuildStamp = __DATE__ " " __TIME__;
// onRequest accepts any path that begins with this prefix and has at least one more character, and
// the subtree route registered under it handles them all.
constexpr const char* kAnalyticsPrefix = "/tlo/v1/analytics/";
// Sign-in and sign-out, announced to the user's managers.
constexpr const char* kAccountLoginEvent = "brax.useraccount.login";
constexpr const char* kAccountLogoutEvent = "brax.useraccount.logout";

// A missing key and JSON null both give the empty string; any other value becomes text through
// picojson's to_str, so handlers can read strings and numbers alike.
std::string text(const picojson::object& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->second.is<picojson::null>())
        return "";
    return it->second.to_str();
}

// A JSON boolean is taken as it is; any other value counts as true only when its text is "true" or
// "1", so text such as "yes" is false.
bool flag(const picojson::object& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end())
        return false;
    if (it->second.is<bool>())
        return it->second.get<bool>();
    const std::string t = it->second.to_str();
    return t == "true" || t == "1";
}

// The current UTC time with seconds and a trailing Z. gmtime_r keeps it independent of the local
// zone and usable from several threads at once.
std::string nowText() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The same form as nowText for a count of seconds since the epoch, used for the installed rows'
// installedAt.
std::string timeText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The whole file as bytes. A file that cannot be opened gives an empty string, which the
// self-update parse then rejects.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A node that answers for its own path and everything below it.
class SubtreeResource : public CV::ServerResourceHandlerBase {
  public:
    using Fn = std::function<CV::HandlerStatus(const RefPtr<CV::ServerRequest>&)>;
    // fn runs for every request handed to this node, whatever its method; it has no per-method
    // handlers like BasicServerHandlerPart.
    SubtreeResource(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    CV::HandlerStatus handle(const RefPtr<CV::ServerRequest>& request) override {
        return fn_(request);
    }
    std::string name() const override { return name_; }

  private:
    std::string name_;
    Fn fn_;
};

// Rebuilds the path from the segments, with a slash before each: segments a and b give "/a/b", and
// no segments give the empty string. knownPaths_ is matched against this text.
std::string pathOf(const CV::ServerRequest& request) {
    std::string p;
    for (const auto& s : request.segments())
        p += "/" + s;
    return p;
}

// The request's content object; empty when it is none. Read to the same depth as the request
// itself (picojson's own default is shallower).
picojson::object contentOf(const CV::ServerRequest& request) {
    picojson::value v;
    picojson::default_parse_context ctx(&v, CV::json::kMaxDepth);
    std::string error;
    const std::string& body = request.body();
    // _parse is picojson's parser that takes a context, which is how the depth limit reaches it.
    picojson::_parse(ctx, body.begin(), body.end(), &error);
    // A body that is empty, fails to parse, or is an array or a scalar gives an empty object, so
    // handlers see every field as missing.
    if (error.empty() && v.is<picojson::object>())
        return v.get<picojson::object>();
    return {};
}

// An id given as a JSON number: a whole number that a double holds exactly. Anything else
// (a fraction, 1e300, text) is nothing, since converting it would be undefined.
std::optional<std::int64_t> wireId(const picojson::value& v) {
    // Above 2^53 a double cannot hold every whole number, so a larger id may already have been
    // rounded when it was parsed and is refused.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (!v.is<double>())
        return std::nullopt;
    const double d = v.get<double>();
    // Written in the negated form so that NaN, for which both comparisons are false, is also
    // refused. 3.5 fails the trunc test; -7.0 passes and gives -7.
    if (!(d >= -kExact && d <= kExact) || d != std::trunc(d))
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Dotted text of one to four decimal parts, each at most 65535.
bool isVersionText(const std::string& text) {
    // Walks the text one digit run at a time. "1.2.3" reads three parts and ends on the last run.
    // "", "1..2", "1.", ".1", "1.2.3.4.5" and "70000" are all refused.
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        // The five-digit cap is tested first, so stoul never sees a run too long to convert;
        // "99999" passes the cap and is then refused by the 65535 test.
        if (end == at || end - at > 5 || std::stoul(text.substr(at, end - at)) > 65535)
            return false;
        if (++parts > 4)
            return false;
        if (end == text.size())
            return true;
        if (text[end] != '.')
            return false;
        at = end + 1;
    }
}

// The process that sent the request, from the socket's peer credentials.
std::optional<EventStreamHub::Peer> peerOf(const CV::ServerRequest& request) {
    // The socket attributes carry the peer's pid and uid as text. Both must parse, with pid in
    // 1..INT32_MAX and uid in 0..UINT32_MAX, or the request counts as having no known sender.
    const auto pid =
        CV::parseToolInteger(request.attribute(CV::LocalSocketService::kPeerPidAttribute));
    const auto uid =
        CV::parseToolInteger(request.attribute(CV::LocalSocketService::kPeerUidAttribute));
    if (!pid || !uid || *pid <= 0 || *pid > INT32_MAX || *uid < 0 || *uid > UINT32_MAX)
        return std::nullopt;
    return EventStreamHub::Peer{static_cast<std::int32_t>(*pid), static_cast<std::uint32_t>(*uid)};
}

// Unrecognised or empty names, "info" among them, fall back to info; "warn" is accepted beside
// "warning".
CV::LogLevel levelOf(const std::string& name) {
    if (name == "debug")
        return CV::kLogDebug;
    if (name == "warning" || name == "warn")
        return CV::kLogWarning;
    if (name == "error")
        return CV::kLogError;
    if (name == "critical")
        return CV::kLogCritical;
    return CV::kLogInfo;
}

// The products database; a file that is not one is kept aside under a new name and a fresh
// database made in its place, which the start-up recovery fills from the install markers.
std::unique_ptr<ProductDatabase> openDatabase(const fs::path& file, CV::LoggingComponent* log) {
    // Only NotADatabase is caught; any other exception from opening the database leaves the
    // constructor.
    try {
        return std::make_unique<ProductDatabase>(file);
    } catch (const ProductDatabase::NotADatabase& e) {
        // An empty path from setAside means the file was not moved. The constructor then fails
        // rather than reopening the same file.
        const fs::path aside = setAside(file, "damaged");
        if (aside.empty())
            throw std::runtime_error(std::string(e.what()) + "; it cannot be set aside");
        // Files named with the -wal and -shm suffixes beside the database are moved to the
        // matching names beside the aside copy. This keeps them with the file they belong to and
        // away from the fresh one. A failed rename is ignored.
        for (const char* companion : {"-wal", "-shm"}) {
            const fs::path extra = file.string() + companion;
            std::error_code ec;
            if (fs::exists(extra, ec))
                fs::rename(extra, aside.string() + companion, ec);
        }
        CV::LogLine(log, CV::kLogError) << e.what() << ": kept as " << aside.string()
                                        << "; rebuilding the records from the install markers";
        // This second attempt is not caught here, so a second failure leaves the constructor.
        return std::make_unique<ProductDatabase>(file);
    }
}

}  // namespace

// Does nothing when the request has no writer. Otherwise it sets the status, writes the body and
// finishes the response, in that order.
void reply(const RefPtr<CV::ServerRequest>& request, int status, const std::string& body) {
    const auto& w = request->writer();
    if (!w)
        return;
    w->setStatus(status);
    w->write(body);
    w->finish();
}

void replyJson(const RefPtr<CV::ServerRequest>& request, const picojson::object& body, int status) {
    reply(request, status, CV::writeCompactJson(picojson::value(body)));
}

BraxService::BraxService(Options options)
    : options_(std::move(options)),
      log_(CV::Logger::instance().getComponent("BraxService")),
      hub_(platform::KnownFolders::pipeDir()),
      accounts_(options_.paths.accountsFile) {
    // The folders are made first, because the catalogue, database, key, sessions file and task
    // manager set up below all live in them.
    options_.paths.createFolders();
    catalogue_ = ProductCatalogue::load(options_.paths.catalogueDir);
    // Catalogue problems are only logged as warnings; they do not stop construction.
    for (const auto& p : catalogue_.problems())
        CV::LogLine(log_, CV::kLogWarning) << "Catalogue: " << p;
    database_ = openDatabase(options_.paths.database, log_);
    SessionStore::Identity identity;
    identity.apiVersion = kApiVersion;
    identity.serverVersion = kServerVersion;
    identity.buildStamp = kBuildStamp;
    sessions_ = makeRef<SessionStore>(CV::SessionSigner::fromFile(options_.paths.privateKey),
                                      options_.paths.sessionsFile, identity);
    // The task manager gets raw pointers to the catalogue and database owned here, so both must
    // outlive tasks_; stop() stops the tasks first.
    DeployTask::Environment env;
    env.catalogue = &catalogue_;
    env.database = database_.get();
    env.productsDir = options_.paths.productsDir;
    env.downloadRate = options_.downloadRate;
    tasks_ = std::make_unique<TaskManager>(hub_, env);
    // Root node with an empty name. route() hangs every path under it, and onRequest hands each
    // known request to it.
    root_ = makeRef<CV::BasicServerHandlerPart>("");
    buildRoutes();
}

// stop() returns at once unless start() succeeded, so destroying a service that never started does
// nothing more.
BraxService::~BraxService() {
    stop();
}

void BraxService::start() {
    try {
        // Recovery runs before listening, so the database matches the products folder before any
        // request can read it.
        TaskManager::recover(options_.paths.productsDir, *database_);
    } catch (const std::exception& e) {
        // Nothing is removed on the strength of a database that could not be read; the
        // products folder is looked at again at the next start.
        CV::LogLine(log_, CV::kLogError) << "Recovery of the products folder stopped: " << e.what();
    }
    CV::LocalSocketService::Options o;
    o.maxConnections = kMaxConnections;
    o.idleTimeout = options_.idleTimeout;
    o.sessionCipher = sessions_;
    server_ = std::make_unique<CV::LocalSocketIPCServer>(kPipeName, o);
    // This object is the listener, so requests reach onRequest.
    server_->setListener(this);
    server_->start();
    // A server that is not listening is discarded and start throws, leaving started_ false; stop()
    // and the destructor then do nothing.
    if (!server_->service() || !server_->service()->isListening()) {
        server_.reset();
        throw std::runtime_error("cannot serve " +
                                 (platform::KnownFolders::pipeDir() / kPipeName).string());
    }
    started_ = true;
    CV::LogLine(log_, CV::kLogInfo) << "Serving " << server_->socketPath() << " with "
                                    << catalogue_.products().size() << " catalogue products";
}

void BraxService::stop() {
    if (!started_)
        return;
    // Cleared first, so a second call, such as the destructor after an explicit stop, returns at
    // once.
    started_ = false;
    CV::LogLine(log_, CV::kLogInfo) << "Stopping";
    // Order: the tasks stop first, the hub gets up to two seconds to drain, then the socket server
    // stops, and the hub itself stops last.
    tasks_->stop();
    hub_.drain(std::chrono::seconds(2));
    if (server_)
        server_->stop();
    hub_.stop();
    server_.reset();
}

// The HTTP port goes to the session store at once, with the other port set to 0. The rest is kept
// under configLock_ for handshake to copy.
void BraxService::setWebConfig(WebConfig config) {
    sessions_->setPorts(config.httpPort, 0);
    std::lock_guard<std::mutex> guard(configLock_);
    webConfig_ = std::move(config);
}

// Builds or reuses the nodes for path and attaches a wrapper that parses the body with contentOf
// and reports handled whatever the handler did. Handlers therefore answer errors themselves
// through reply; exceptions still reach onRequest.
void BraxService::route(const std::string& path, Handler handler) {
    auto fn = [handler](const RefPtr<CV::ServerRequest>& r) {
        handler(r, contentOf(*r));
        return CV::kStatusHandled;
    };
    // "<path>/*": the node at <path> answers for everything below it.
    const bool subtree = path.size() > 2 && path.compare(path.size() - 2, 2, "/*") == 0;
    const std::string nodePath = subtree ? path.substr(0, path.size() - 2) : path;
    RefPtr<CV::ServerResourceHandlerBase> node = root_;
    std::vector<std::string> parts;
    // Splitting starts after the leading slash: "/brax/v1/session" gives brax, v1 and session. An
    // empty node path gives no parts, and the handler then goes on the root.
    std::size_t begin = 1;
    while (begin <= nodePath.size()) {
        const std::size_t slash = nodePath.find('/', begin);
        const std::size_t end = slash == std::string::npos ? nodePath.size() : slash;
        parts.push_back(nodePath.substr(begin, end - begin));
        begin = end + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Routes that share a prefix share nodes. A node made earlier keeps the type it was made
        // with, so only a newly created last node of a subtree route becomes a SubtreeResource.
        auto next = node->child(parts[i]);
        if (!next) {
            // Intermediate nodes are plain parts with no handlers of their own until some route
            // ends on them.
            if (i + 1 == parts.size() && subtree)
                next = makeRef<SubtreeResource>(parts[i], fn);
            else
                next = makeRef<CV::BasicServerHandlerPart>(parts[i]);
            node->addResource(next);
        }
        node = next;
    }
    // A plain last node gets fn for GET, POST, PUT and DELETE. A SubtreeResource fails the cast
    // and already holds fn from its creation.
    if (auto* leaf = dynamic_cast<CV::BasicServerHandlerPart*>(node.get())) {
        leaf->setGet(fn);
        leaf->setPost(fn);
        leaf->setPut(fn);
        leaf->setDelete(fn);
    }
    knownPaths_.insert(path);
}

// Each route forwards to one member handler. Progress and completion share helperReport, and get
// and refresh share accountGet; the bool tells them apart.
void BraxService::buildRoutes() {
    using R = const RefPtr<CV::ServerRequest>&;
    using C = const picojson::object&;
    route("/brax/v1/handshake", [this](R r, C c) { handshake(r, c); });
    route("/brax/v1/session", [this](R r, C c) { session(r, c); });
    route("/brax/v1/eventstream/listener", [this](R r, C c) { addListener(r, c); });
    route("/brax/v1/eventstream/validate", [this](R r, C c) { validateListener(r, c); });
    route("/brax/v1/products/list", [this](R r, C c) { listProducts(r, c); });
    route("/brax/v1/products/guidata", [this](R r, C c) { guiData(r, c); });
    route("/brax/v1/products/deploy", [this](R r, C c) { deploy(r, c); });
    route("/brax/v1/products/cancel", [this](R r, C c) { cancel(r, c); });
    route("/brax/v1/products/releaseManifest", [this](R r, C c) { releaseManifest(r, c); });
    route("/brax/v1/products/availableToInstall", [this](R r, C c) { availableToInstall(r, c); });
    route("/brax/v1/products/installationViability",
          [this](R r, C c) { installationViability(r, c); });
    route("/brax/v1/products/checkforupdate", [this](R r, C c) { checkForUpdate(r, c); });
    route("/brax/v1/products/forget", [this](R r, C c) { forgetProduct(r, c); });
    route("/brax/v1/helpertool/progress", [this](R r, C c) { helperReport(r, c, false); });
    route("/brax/v1/helpertool/completion", [this](R r, C c) { helperReport(r, c, true); });
    route("/brax/v1/useraccount/o2login", [this](R r, C c) { accountLogin(r, c); });
    route("/brax/v1/useraccount/get", [this](R r, C c) { accountGet(r, c, false); });
    route("/brax/v1/useraccount/refresh", [this](R r, C c) { accountGet(r, c, true); });
    route("/brax/v1/useraccount/logout", [this](R r, C c) { accountLogout(r, c); });
    route("/brax/v1/selfupdate", [this](R r, C c) { selfUpdate(r, c); });
    route("/tlo/v1/analytics/*", [this](R r, C c) { analytics(r, c); });
    route("/tlo/v1/service/log", [this](R r, C c) { serviceLog(r, c); });
}

// Checks run in order. An unknown path gets 404, a brax.session field that is not a valid token
// string gets 401, and then the tree answers. An exception anywhere becomes a 500 carrying its
// message.
void BraxService::onRequest(const RefPtr<CV::ServerRequest>& request) {
    const std::string path = pathOf(*request);
    try {
        // With the prefix, "/tlo/v1/analytics/" alone is refused, while
        // "/tlo/v1/analytics/startsession" is accepted, because the path must be longer than the
        // prefix.
        const bool known =
            knownPaths_.count(path) != 0 || (path.rfind(kAnalyticsPrefix, 0) == 0 &&
                                             path.size() > std::string(kAnalyticsPrefix).size());
        if (!known) {
            CV::LogLine(log_, CV::kLogInfo) << "No such resource: " << path;
            reply(request, 404, "no such resource: " + path);
            return;
        }
        // The body is parsed here for the session check and parsed again by the route wrapper for
        // the handler.
        const picojson::object content = contentOf(*request);
        // A request without a brax.session field passes this check. Only a field that is present
        // but not a string, or not a valid token, is refused.
        if (const auto it = content.find("brax.session"); it != content.end()) {
            if (!it->second.is<std::string>() ||
                !sessions_->isValidToken(it->second.get<std::string>())) {
                CV::LogLine(log_, CV::kLogWarning) << "Invalid session token on " << path;
                reply(request, 401, "invalid session");
                return;
            }
        }
        // Any status other than handled is used directly as the reply status, with a short text.
        const CV::HandlerStatus status = root_->handle(request);
        if (status != CV::kStatusHandled)
            reply(request, status, "cannot answer " + path);
    } catch (const std::exception& e) {
        CV::LogLine(log_, CV::kLogError) << "Request " << path << " failed: " << e.what();
        reply(request, 500, e.what());
    }
}

void BraxService::handshake(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    // The client token is checked first: only a client sending the expected token gets a session
    // token and the web configuration, which includes the client secret and the auth token.
    if (text(c, "client") != CV::handshakeClientToken()) {
        CV::LogLine(log_, CV::kLogWarning) << "Handshake with an unknown client token refused";
        reply(r, 401, "unknown client");
        return;
    }
    picojson::object o;
    o["brax.api.version"] = picojson::value(kApiVersion);
    o["brax.session"] = picojson::value(sessions_->issueToken());
    o["brax.app.version"] = picojson::value(kServerVersion);
    o["brax.buildstamp"] = picojson::value(kBuildStamp);
    o["brax.db.version"] = picojson::value(kDbVersion);
    // ws-port is always reported as 0. The HTTP port stays 0 and webConfig is left out until
    // setWebConfig has run.
    o["ws-port"] = picojson::value(0.0);
    std::optional<WebConfig> wc;
    {
        // The config is copied under the lock, so setWebConfig can replace it while the reply is
        // built from the copy.
        std::lock_guard<std::mutex> guard(configLock_);
        wc = webConfig_;
    }
    o["http-port"] = picojson::value(static_cast<double>(wc ? wc->httpPort : 0));
    if (wc) {
        picojson::object tl;
        tl["urlIdP"] = picojson::value(wc->urlIdP);
        tl["urlStore"] = picojson::value(wc->urlStore);
        tl["urlProfile"] = picojson::value(wc->urlProfile);
        tl["o2ClientId"] = picojson::value(wc->o2ClientId);
        tl["o2ClientSec"] = picojson::value(wc->o2ClientSec);
        picojson::object web;
        web["serviceVariation"] = picojson::value(wc->serviceVariation);
        web["authToken"] = picojson::value(wc->authToken);
        web["endpointUrl"] = picojson::value(wc->endpointUrl);
        web["tl"] = picojson::value(tl);
        o["webConfig"] = picojson::value(web);
    }
    // client_pid is taken from the body as sent and is only logged.
    CV::LogLine(log_, CV::kLogInfo) << "Handshake from process " << text(c, "client_pid");
    replyJson(r, o);
}

void BraxService::session(const RefPtr<CV::ServerRequest>& r, const picojson::object&) {
    // The body is not read; the reply is whatever openSession returns.
    replyJson(r, sessions_->openSession());
}

void BraxService::addListener(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    // The hub registers channelPath for the sending process, whose identity may be unknown. An
    // empty result means the hub refused the path.
    const auto reg = hub_.addListener(text(c, "channelPath"), peerOf(*r));
    if (!reg) {
        reply(r, 400, "channelPath must name a socket in the pipe folder");
        return;
    }
    picojson::object o;
    o["eventStreamRequestId"] = picojson::value(static_cast<double>(reg->eventStreamRequestId));
    o["eventStreamUuid"] = picojson::value(reg->eventStreamUuid);
    replyJson(r, o);
}

void BraxService::validateListener(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    const std::string uuid = text(c, "eventStreamUuid");
    // An unknown uuid gets 404 rather than a body with valid set to false.
    if (!hub_.isValid(uuid)) {
        reply(r, 404, "no such event stream");
        return;
    }
    picojson::object o;
    o["eventStreamUuid"] = picojson::value(uuid);
    o["valid"] = picojson::value(true);
    replyJson(r, o);
}

// Each catalogue product gives one record when no version is installed, and otherwise one record
// per installed version. A running task turns the state into installing or updating.
picojson::array BraxService::productRecords() const {
    picojson::array list;
    for (const auto& p : catalogue_.products()) {
        // releases.back() is taken as the newest release, so every catalogue product must have at
        // least one release.
        const CatalogueRelease& latest = p.releases.back();
        const auto installed = database_->installed(p.identifier);
        const bool running = tasks_->isRunning(p.identifier);
        // Fields common to both kinds of record. The thumbnail field is left out, and
        // thumbnail_path is given instead when the product has a thumbnail.
        auto base = [&](const CatalogueRelease& rel) {
            picojson::object o;
            for (const auto& [k, v] : p.fields)
                if (k != "thumbnail")
                    o[k] = picojson::value(v);
            o["identifier"] = picojson::value(p.identifier);
            o["package_identifier"] = picojson::value(p.identifier);
            o["version"] = picojson::value(rel.manifest.version().toString());
            o["platform"] = picojson::value(rel.manifest.platform());
            o["buildstamp"] = picojson::value(
                rel.manifest.buildDate()
                    ? CV::PackageManifest::formatBuildDate(*rel.manifest.buildDate())
                    : std::string());
            // These flags are sent as the strings "true", "false" and "visible", not as JSON
            // booleans; update_available_flag and uninstall below are strings too.
            o["is_corvane_product"] = picojson::value("true");
            o["is_mobile_app"] = picojson::value("false");
            o["product_visibility"] = picojson::value("visible");
            o["package_type"] = picojson::value(rel.manifest.releaseType());
            o["package_url"] = picojson::value(rel.payloadUrl);
            if (!p.thumbnail.empty())
                o["thumbnail_path"] = picojson::value(p.thumbnail.string());
            // Streams and host tags are joined with commas and no leading comma: a and b give
            // "a,b", and an empty list gives an empty string.
            std::string streams;
            for (const auto& s : rel.manifest.contentStreams())
                streams += (streams.empty() ? "" : ",") + s;
            o["content_streams"] = picojson::value(streams);
            std::string hosts;
            for (const auto& [tag, h] : rel.manifest.supportedHosts())
                hosts += (hosts.empty() ? "" : ",") + tag;
            o["supported_hosts"] = picojson::value(hosts);
            return o;
        };
        if (installed.empty()) {
            picojson::object o = base(latest);
            o["install_state"] = picojson::value(running ? "installing" : "not_installed");
            o["update_available_flag"] = picojson::value("false");
            o["uninstall"] = picojson::value("false");
            list.push_back(picojson::value(o));
            continue;
        }
        // An installed version that the catalogue no longer lists still gets a record, built from
        // the newest release and then given the installed version.
        for (const auto& row : installed) {
            const CatalogueRelease* rel = catalogue_.release(p.identifier, row.version);
            picojson::object o = base(rel ? *rel : latest);
            o["version"] = picojson::value(row.version);
            o["install_state"] = picojson::value(running ? "updating" : "installed");
            o["installed_datetime"] = picojson::value(timeText(row.installedAt));
            o["product_local_path"] = picojson::value(row.installPath);
            // installed_file_paths repeats the install path.
            o["installed_file_paths"] = picojson::value(row.installPath);
            o["uninstall"] = picojson::value("true");
            // The newest catalogue version is compared with the installed one through CV::Version.
            // Only a strictly newer release sets the flag and adds the update version and uuid.
            const bool newer = latest.manifest.version() > CV::Version(row.version);
            o["update_available_flag"] = picojson::value(newer ? "true" : "false");
            if (newer) {
                o["update_mf_version"] = picojson::value(latest.manifest.version().toString());
                o["update_mf_uuid"] = picojson::value(latest.manifest.uuid());
            }
            list.push_back(picojson::value(o));
        }
    }
    return list;
}

void BraxService::listProducts(const RefPtr<CV::ServerRequest>& r, const picojson::object&) {
    picojson::object o;
    o["products"] = picojson::value(productRecords());
    replyJson(r, o);
}

// One record per product, always built from the newest release, whatever is installed.
picojson::array BraxService::guiRecords() const {
    picojson::array list;
    for (const auto& p : catalogue_.products()) {
        auto field = [&](const char* name) {
            const auto it = p.fields.find(name);
            return it == p.fields.end() ? std::string() : it->second;
        };
        const CatalogueRelease& latest = p.releases.back();
        picojson::object o;
        o["identifier"] = picojson::value(p.identifier);
        const std::string displayName = field("display_name");
        // An empty or missing display_name falls back to the identifier.
        o["displayName"] = picojson::value(displayName.empty() ? p.identifier : displayName);
        o["summary"] = picojson::value(p.gui.summary);
        o["description"] = picojson::value(p.gui.description);
        o["category"] = picojson::value(field("category_name"));
        o["suite"] = picojson::value(field("suite_display_name"));
        o["suiteIdentifier"] = picojson::value(field("suite_identifier"));
        // Only the thumbnail's file name is sent; guiData sends the catalogue folder beside it as
        // media_folder.
        o["thumbnail"] =
            picojson::value(p.thumbnail.empty() ? std::string() : p.thumbnail.filename().string());
        o["screenshot"] = picojson::value(p.gui.screenshot);
        o["publisher"] = picojson::value(p.gui.publisher);
        o["version"] = picojson::value(latest.manifest.version().toString());
        // The newest release's payload, as its manifest gives it.
        o["size"] = picojson::value(static_cast<double>(latest.manifest.payload().filesize));
        list.push_back(picojson::value(o));
    }
    return list;
}

void BraxService::guiData(const RefPtr<CV::ServerRequest>& r, const picojson::object&) {
    picojson::object o;
    o["products"] = picojson::value(guiRecords());
    o["media_folder"] = picojson::value(catalogue_.folder().string());
    replyJson(r, o);
}

// Checks run in order. A malformed eventStreamRequestId, a bad deployment type, an unknown
// product, no matching release and an already installed version each end the request before any
// task starts.
void BraxService::deploy(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    DeployRequest d;
    d.identifier = text(c, "package_identifier");
    d.versionCriteria = text(c, "version_criteria");
    d.deploymentType = text(c, "deployment_type");
    d.keepExistingVersions = flag(c, "keep_existing_versions");
    // When absent, the id keeps DeployRequest's default. When present, it must pass wireId or the
    // whole request is refused.
    if (const auto esr = c.find("eventStreamRequestId"); esr != c.end()) {
        const auto id = wireId(esr->second);
        if (!id) {
            reply(r, 400, "eventStreamRequestId must be a whole number");
            return;
        }
        d.eventStreamRequestId = *id;
    }
    // The sender's process, when known, is kept as the task's origin.
    d.origin = peerOf(*r);
    // An empty type means install; anything other than install or update is refused.
    if (d.deploymentType.empty())
        d.deploymentType = "install";
    if (d.deploymentType != "install" && d.deploymentType != "update") {
        reply(r, 400, "deployment_type must be install or update");
        return;
    }
    if (!catalogue_.find(d.identifier)) {
        reply(r, 404, "unknown product: " + d.identifier);
        return;
    }
    const CatalogueRelease* release = catalogue_.pick(d.identifier, d.versionCriteria);
    if (!release) {
        reply(r, 400, "no release of " + d.identifier + " matches '" + d.versionCriteria + "'");
        return;
    }
    const std::string version = release->manifest.version().toString();
    // The lookup uses the picked release's version text, so 409 means a database row already
    // exists for that exact version.
    if (database_->find(d.identifier, version)) {
        reply(r, 409, d.identifier + " " + version + " is already installed");
        return;
    }
    // Example: 2.0 is requested while 1.0 is installed. With keep_existing_versions false the
    // install becomes an update; with it true it stays an install.
    if (d.deploymentType == "install" && !database_->installed(d.identifier).empty() &&
        !d.keepExistingVersions) {
        // Installing another version over an installed one is an update that replaces it.
        d.deploymentType = "update";
    }
    std::int64_t taskId = 0;
    // kBusy means a task for this product is already running, and kStopping that the task manager
    // is shutting down; only kStarted goes on to the reply.
    switch (tasks_->start(d, *release, &taskId)) {
        case TaskManager::eStart::kBusy:
            reply(r, 409, "a task for " + d.identifier + " is running");
            return;
        case TaskManager::eStart::kStopping:
            reply(r, 503, "the service is stopping");
            return;
        case TaskManager::eStart::kStarted:
            break;
    }
    CV::LogLine(log_, CV::kLogInfo)
        << "Task " << taskId << ": " << d.deploymentType << " " << d.identifier << " " << version;
    picojson::object task;
    task["taskId"] = picojson::value(static_cast<double>(taskId));
    task["package_identifier"] = picojson::value(d.identifier);
    task["version"] = picojson::value(version);
    // The type sent back is the one used, so an install that was turned into an update is reported
    // as update.
    task["deployment_type"] = picojson::value(d.deploymentType);
    task["eventStreamRequestId"] = picojson::value(static_cast<double>(d.eventStreamRequestId));
    picojson::object o;
    o["taskRecord"] = picojson::value(task);
    replyJson(r, o);
}

void BraxService::cancel(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    std::vector<std::int64_t> ids;
    // A missing or non-array taskIds leaves the list empty, and it is still passed to
    // tasks_->cancel. A single element that is not a whole number refuses the whole request before
    // anything is cancelled.
    if (const auto it = c.find("taskIds"); it != c.end() && it->second.is<picojson::array>()) {
        for (const auto& v : it->second.get<picojson::array>()) {
            const auto id = wireId(v);
            if (!id) {
                reply(r, 400, "taskIds must be whole numbers");
                return;
            }
            ids.push_back(*id);
        }
    }
    picojson::array cancelled;
    // Only the ids the task manager returns are listed as cancelled.
    for (std::int64_t id : tasks_->cancel(ids))
        cancelled.push_back(picojson::value(static_cast<double>(id)));
    picojson::object o;
    o["cancelledTaskIds"] = picojson::value(cancelled);
    replyJson(r, o);
}

void BraxService::releaseManifest(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    const std::string id = text(c, "identifier");
    const std::string version = text(c, "version");
    if (!version.empty() && !isVersionText(version)) {
        // Read leniently, "x" would be 0.0.0.0 and could name a release nobody asked for.
        reply(r, 400, "version is not a version");
        return;
    }
    // With no version the release is picked as for an empty criteria; otherwise the exact version
    // is looked up.
    const CatalogueRelease* rel =
        version.empty() ? catalogue_.pick(id, "") : catalogue_.release(id, version);
    if (!rel) {
        reply(r, 404, "no release " + id + " " + version);
        return;
    }
    const std::string platform = text(c, "platform");
    // The requested platform is normalised before the comparison. A mismatch is reported as 404,
    // like a missing release.
    if (!platform.empty() &&
        CV::PackageManifest::normalizePlatform(platform) != rel->manifest.platform()) {
        reply(r, 404, "no release " + id + " " + version + " for " + platform);
        return;
    }
    // A copy, so adding release notes leaves the catalogue's manifest unchanged.
    CV::PackageManifest m = rel->manifest;
    // The catalogue's release notes fill in the manifest only when it has none of its own, and
    // they are given under en_US.
    if (!rel->releaseNotes.empty() && m.releaseNotes().empty())
        m.setReleaseNotes({{"en_US", rel->releaseNotes}});
    // The manifest is written through its own rapidjson serialize, not as a picojson object like
    // the other replies.
    CV::json::Document doc(rapidjson::kObjectType);
    m.serialize(doc, doc.GetAllocator());
    reply(r, 200, CV::json::write(doc));
}

void BraxService::availableToInstall(const RefPtr<CV::ServerRequest>& r,
                                     const picojson::object& c) {
    // Lists the catalogue versions that have no database row for this product. An unknown product
    // gives available false and an empty list, not an error.
    const std::string id = text(c, "package_identifier");
    const CatalogueProduct* p = catalogue_.find(id);
    picojson::object o;
    o["package_identifier"] = picojson::value(id);
    picojson::array versions;
    if (p) {
        for (const auto& rel : p->releases)
            if (!database_->find(id, rel.manifest.version().toString()))
                versions.push_back(picojson::value(rel.manifest.version().toString()));
    }
    o["available"] = picojson::value(!versions.empty());
    o["versions"] = picojson::value(versions);
    replyJson(r, o);
}

void BraxService::installationViability(const RefPtr<CV::ServerRequest>& r,
                                        const picojson::object& c) {
    const std::string id = text(c, "package_identifier");
    const std::string uuid = text(c, "packageUUID");
    picojson::object o;
    o["package_identifier"] = picojson::value(id);
    o["packageUUID"] = picojson::value(uuid);
    const CatalogueRelease* rel = nullptr;
    if (const CatalogueProduct* p = catalogue_.find(id)) {
        // With no uuid, the last release in the list is kept, which productRecords treats as the
        // newest. With a uuid, the last release carrying that uuid is kept.
        for (const auto& candidate : p->releases)
            if (uuid.empty() || candidate.manifest.uuid() == uuid)
                rel = &candidate;
    }
    // reason stays empty when the release is viable; only the first failing check is reported.
    std::string reason;
    if (!rel) {
        reason = "unknownPackage";
    } else if (rel->manifest.platform() != CV::PackageManifest::normalizePlatform("linux")) {
        reason = "wrongPlatform";
    } else {
        std::error_code ec;
        // When the space query fails, the disk check is skipped rather than treated as a shortage.
        // Otherwise a 100-byte payload needs at least 300 bytes available.
        const auto space = fs::space(options_.paths.productsDir, ec);
        // Room for the archive and its unpacked content, twice over.
        if (!ec && space.available < rel->manifest.payload().filesize * 3)
            reason = "insufficientDiskSpace";
    }
    o["viable"] = picojson::value(reason.empty());
    o["reason"] = picojson::value(reason);
    replyJson(r, o);
}

void BraxService::checkForUpdate(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    int updates = 0;
    picojson::array names;
    // status counts installed rows that have a newer catalogue release, so a product installed in
    // two older versions counts twice and is named twice.
    for (const auto& row : database_->installed()) {
        const CatalogueRelease* latest = catalogue_.pick(row.identifier, "");
        if (latest && latest->manifest.version() > CV::Version(row.version)) {
            ++updates;
            names.push_back(picojson::value(row.identifier));
        }
    }
    picojson::object o;
    o["status"] = picojson::value(static_cast<double>(updates));
    o["updates"] = picojson::value(names);
    // request_context is echoed back unchanged, or empty when it is absent.
    o["request_context"] = picojson::value(text(c, "request_context"));
    replyJson(r, o);
}

void BraxService::forgetProduct(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    const std::string id = text(c, "package_identifier");
    // The identifier must pass the manifest's identifier rule before any row is touched. version
    // is passed as sent, possibly empty, and removed reports how many rows went.
    if (!CV::PackageManifest::isValidIdentifier(id)) {
        reply(r, 400, "package_identifier is not a product identifier");
        return;
    }
    const int removed = database_->remove(id, text(c, "version"));
    CV::LogLine(log_, CV::kLogInfo) << "Forgot " << removed << " record(s) of " << id;
    picojson::object o;
    o["removed"] = picojson::value(static_cast<double>(removed));
    replyJson(r, o);
}

void BraxService::helperReport(const RefPtr<CV::ServerRequest>& r, const picojson::object& c,
                               bool completion) {
    // The parsed content is written back to text so it can be checked with the tool records'
    // rapidjson deserialize; this same text is what listeners receive.
    const std::string body = CV::writeCompactJson(picojson::value(c));
    const auto doc = CV::json::tryParse(body);
    bool valid = false;
    // Only an object that deserializes as a completion record on the completion route, or as a
    // progress record on the progress route, counts as a report.
    if (doc && doc->IsObject()) {
        if (completion) {
            CV::ExternalToolCompletion rec;
            valid = rec.deserialize(*doc);
        } else {
            CV::ExternalToolProgress rec;
            valid = rec.deserialize(*doc);
        }
    }
    if (!valid) {
        reply(r, 400, "not a helper tool report");
        return;
    }
    // Local task ids (-101, -102, ...) are counted by each manager, so a report means
    // something only to the manager that started the helper: it names that manager's
    // process, and it reaches that process only when the helper runs as the manager's user
    // or as root (elevated).
    const auto manager = CV::parseToolInteger(text(c, kHelperManagerPidKey));
    // The manager pid comes from the body, as text or a number through text(), and must be a
    // positive 32-bit process id.
    if (!manager || *manager <= 0 || *manager > INT32_MAX) {
        reply(r, 400, std::string(kHelperManagerPidKey) + " must name the manager's process");
        return;
    }
    // Without a known sender nothing is published, because the audience needs the reporter's uid.
    const auto reporter = peerOf(*r);
    std::size_t listeners = 0;
    if (reporter) {
        listeners = hub_.publish(
            completion ? "sys.helpertool.completion" : "sys.helpertool.progress", body,
            EventStreamHub::Audience::manager(static_cast<std::int32_t>(*manager), reporter->uid));
    }
    // publish returns how many listeners were reached. Zero is only logged, and the reply then
    // says relayed false.
    if (listeners == 0) {
        CV::LogLine(log_, CV::kLogInfo)
            << "Helper report for process " << *manager << " reaches no listener";
    }
    replyJson(r, picojson::object{{"relayed", picojson::value(listeners > 0)}});
}

void BraxService::accountLogin(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    // Tokens travel only encrypted: a plain login would have crossed the socket in the clear.
    if (r->attribute(CV::LocalSocketService::kEncryptedAttribute) != "1") {
        reply(r, 400, "login must be encrypted");
        return;
    }
    // An empty user is refused; any other name is stored as given.
    const std::string user = text(c, "useracct_machineUSER");
    if (user.empty()) {
        reply(r, 400, "useracct_machineUSER is missing");
        return;
    }
    // Missing tokens and fields become empty strings through text() before they reach the store.
    auto record = accounts_.login(user, text(c, "access_token"), text(c, "refresh_token"),
                                  text(c, "service_name"), text(c, "expiry_time"));
    CV::LogLine(log_, CV::kLogInfo) << "Account of " << user << " signed in";
    // The user's managers hear of it (the record carries no token).
    if (const auto peer = peerOf(*r))
        hub_.publish(kAccountLoginEvent, CV::writeCompactJson(picojson::value(record)),
                     EventStreamHub::Audience::user(peer->uid));
    replyJson(r, record);
}

void BraxService::accountGet(const RefPtr<CV::ServerRequest>& r, const picojson::object& c,
                             bool refresh) {
    const std::string user = text(c, "useracct_machineUSER");
    // With refresh the store also marks a synchronisation. Either way a missing account is
    // answered with an empty object rather than an error status.
    const auto record = refresh ? accounts_.refresh(user) : accounts_.get(user);
    replyJson(r, record ? *record : picojson::object{});
}

void BraxService::accountLogout(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    const std::string user = text(c, "useracct_machineUSER");
    // Only the user itself signs its account out: the connection must run as the machine
    // user it names (root included), so one user cannot end another's sign-in.
    const auto peer = peerOf(*r);
    // userNameOfUid turns the peer's uid into a name. An unknown peer, or a uid with no name, ends
    // in 403.
    const auto peerUser = peer ? platform::userNameOfUid(peer->uid) : std::nullopt;
    if (!peerUser || *peerUser != user) {
        CV::LogLine(log_, CV::kLogInfo) << "Sign-out of " << user << " refused: not the caller's";
        reply(r, 403, "not the caller's account");
        return;
    }
    const bool was = accounts_.logout(user);
    CV::LogLine(log_, CV::kLogInfo)
        << "Account of " << user << (was ? " signed out" : " was not signed in");
    // The event is sent only when an account was removed. peer is known here, because the check
    // above required it.
    if (was)
        hub_.publish(kAccountLogoutEvent,
                     CV::writeCompactJson(picojson::value(
                         picojson::object{{"useracct_machineUSER", picojson::value(user)}})),
                     EventStreamHub::Audience::user(peer->uid));
    replyJson(r, picojson::object{{"loggedOut", picojson::value(was)}});
}

// Every method reports the update state; POST also writes the run-requested mark, and DELETE
// removes it.
void BraxService::selfUpdate(const RefPtr<CV::ServerRequest>& r, const picojson::object&) {
    const fs::path feed = options_.paths.updateFeedDir;
    picojson::value desc;
    // update.json must parse as a JSON object. A missing file reads as empty text and fails the
    // parse.
    const bool described = picojson::parse(desc, readFile(feed / "update.json")).empty() &&
                           desc.is<picojson::object>();
    picojson::object info;
    bool prepared = false;
    if (described) {
        const auto& d = desc.get<picojson::object>();
        const std::string installer = text(d, "installer");
        const std::string sha = text(d, "sha256");
        info["version"] = picojson::value(text(d, "version"));
        // The installer must be a plain file name and a regular file in the feed folder before its
        // digest is computed. The version is reported even when these checks fail.
        if (ProductCatalogue::isPlainFileName(installer) && fs::is_regular_file(feed / installer)) {
            // Only an installer whose digest matches its description counts as prepared.
            prepared = !sha.empty() && sha256OfFile(feed / installer) == sha;
            info["installer"] = picojson::value((feed / installer).string());
            // The manager checks the installer against it again right before it runs it.
            info["sha256"] = picojson::value(sha);
        }
    }
    const fs::path mark = feed / "run-requested";
    std::error_code ec;
    switch (r->method()) {
        case CV::kMethodPost:
            if (!prepared) {
                reply(r, 409, "no self-update is prepared");
                return;
            }
            { std::ofstream(mark, std::ios::trunc) << nowText() << '\n'; }
            CV::LogLine(log_, CV::kLogInfo) << "Self-update marked to run";
            break;
        case CV::kMethodDelete:
            // Removing an absent mark is not an error.
            fs::remove(mark, ec);
            break;
        default:
            break;
    }
    picojson::object o;
    o["updatePrepared"] = picojson::value(prepared);
    o["info"] = picojson::value(info);
    // runRequested reflects the mark after this method's change.
    o["runRequested"] = picojson::value(fs::exists(mark, ec));
    replyJson(r, o);
}

void BraxService::analytics(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    // The last segment names the call. onRequest lets the path through only when there is text
    // after the prefix, so there is always a segment to read.
    const std::string call = r->segments().back();
    std::string sessionId = text(c, "sessionId");
    // startsession makes a new id with randomHex(16) and ignores any id sent. Other calls echo the
    // sent sessionId, or an empty one.
    if (call == "startsession")
        sessionId = SessionStore::randomHex(16);
    picojson::object line;
    line["time"] = picojson::value(nowText());
    line["call"] = picojson::value(call);
    line["content"] = picojson::value(c);
    line["sessionId"] = picojson::value(sessionId);
    {
        // The lock serialises the appends, which appendAnalyticsLine leaves to its caller. The
        // write's result is not checked, and the reply says OK either way.
        std::lock_guard<std::mutex> guard(analyticsLock_);
        appendAnalyticsLine(options_.paths.analyticsFile,
                            CV::writeCompactJson(picojson::value(line)));
    }
    picojson::object o;
    o["sessionId"] = picojson::value(sessionId);
    o["statusCode"] = picojson::value(200.0);
    o["statusDescription"] = picojson::value("OK");
    replyJson(r, o);
}

void BraxService::serviceLog(const RefPtr<CV::ServerRequest>& r, const picojson::object& c) {
    // Only letters, digits, dot, underscore and hyphen are kept, so "my app/x" becomes "myappx".
    std::string component;
    for (char ch : text(c, "componentName"))
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-')
            component += ch;
    // The name is cut to 64 characters and prefixed with "Client."; an empty result becomes
    // "Client.unknown".
    component = "Client." + (component.empty() ? std::string("unknown") : component.substr(0, 64));
    std::string message = text(c, "message");
    // Line breaks become spaces, so one message cannot start a new line in the log.
    for (char& ch : message)
        if (ch == '\n' || ch == '\r')
            ch = ' ';
    CV::Logger::instance()
        .getComponent(component.c_str())
        ->log(levelOf(text(c, "logLevel")), message);
    replyJson(r, picojson::object{});
}

}  // namespace tolva::service
