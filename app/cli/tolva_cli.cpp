// tolva-cli: a small command-line client of the background service for people and scripts.
// Each command opens its own connection (handshake first), prints the service's reply as
// JSON on standard output and exits 0; on failure it prints {"error", "result"} on standard
// output, a readable line on standard error, and exits 1. Commands run on the main thread;
// watch and install --watch also receive events on their callback server's thread.
#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "platform/termination_signals.h"
#include "servicelink/brax_event_stream_relay.h"
#include "servicelink/brax_handshake.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/service_public_key.h"

namespace {

constexpr const char* kHidden = "(hidden)";
constexpr const char* kDefaultPlatform = "linux";

// Standard output of the program: the library writes some failure lines to std::cout, which
// is pointed at standard error while commands run so that stdout carries JSON only.
std::ostream* gOut = &std::cout;

void printJson(const picojson::value& v) {
    *gOut << v.serialize(false) << std::endl;
}

// The reply as JSON when it is JSON, else wrapped as {"reply": text}.
void printReply(const std::string& reply) {
    picojson::value v;
    if (!reply.empty() && picojson::parse(v, reply).empty()) {
        printJson(v);
        return;
    }
    picojson::object o;
    o["reply"] = picojson::value(reply);
    printJson(picojson::value(o));
}

int fail(const std::string& message, int result) {
    picojson::object o;
    o["error"] = picojson::value(message);
    o["result"] = picojson::value(static_cast<double>(result));
    printJson(picojson::value(o));
    std::cerr << "tolva-cli: " << message << " (result " << result << ")" << std::endl;
    return 1;
}

int finish(CV::BraxServiceClient& client, int result) {
    if (result == 0)
        return 0;
    return fail(client.lastError().empty() ? "the service request failed" : client.lastError(),
                result);
}

// Secrets are shown only as whether they are set.
picojson::value secret(const std::string& value) {
    return picojson::value(value.empty() ? std::string() : std::string(kHidden));
}

int cmdHandshake() {
    CV::BraxHandshakeResult r;
    std::string failure;
    const int result = CV::runHandshake(r, &failure);
    if (result != 0)
        return fail(failure.empty() ? "handshake failed" : failure, result);
    picojson::object o;
    o["brax.api.version"] = picojson::value(r.apiVersion);
    o["brax.session"] = secret(r.sessionToken);
    o["http-port"] = picojson::value(static_cast<double>(r.httpPort));
    o["ws-port"] = picojson::value(static_cast<double>(r.wsPort));
    o["brax.app.version"] = picojson::value(r.appVersion);
    o["brax.buildstamp"] = picojson::value(r.buildStamp);
    o["brax.db.version"] = picojson::value(r.dbVersion);
    const bool webConfig = !(r.serviceVariation.empty() && r.endpointUrl.empty() &&
                             r.authToken.empty() && r.urlIdP.empty() && r.urlStore.empty() &&
                             r.urlProfile.empty() && r.o2ClientId.empty() && r.o2ClientSec.empty());
    if (webConfig) {
        picojson::object tl;
        tl["urlIdP"] = picojson::value(r.urlIdP);
        tl["urlStore"] = picojson::value(r.urlStore);
        tl["urlProfile"] = picojson::value(r.urlProfile);
        tl["o2ClientId"] = picojson::value(r.o2ClientId);
        tl["o2ClientSec"] = secret(r.o2ClientSec);
        picojson::object wc;
        wc["serviceVariation"] = picojson::value(r.serviceVariation);
        wc["authToken"] = secret(r.authToken);
        wc["endpointUrl"] = picojson::value(r.endpointUrl);
        wc["tl"] = picojson::value(tl);
        o["webConfig"] = picojson::value(wc);
    }
    printJson(picojson::value(o));
    return 0;
}

int cmdProducts() {
    CV::BraxServiceClient client;
    std::vector<CV::BraxProduct> products;
    const int result = client.listProducts(products);
    if (result != 0)
        return finish(client, result);
    picojson::array list;
    for (const auto& p : products) {
        picojson::object o;
        for (const auto& [k, v] : p.fields())
            o[k] = picojson::value(v);
        list.emplace_back(o);
    }
    picojson::object out;
    out["products"] = picojson::value(list);
    printJson(picojson::value(out));
    return 0;
}

int printTask(CV::BraxServiceClient& client, int result, std::uint32_t taskId) {
    if (result != 0)
        return finish(client, result);
    picojson::object o;
    o["taskId"] = picojson::value(static_cast<double>(taskId));
    printJson(picojson::value(o));
    return 0;
}

int printText(CV::BraxServiceClient& client, int result, const std::string& reply) {
    if (result != 0)
        return finish(client, result);
    printReply(reply);
    return 0;
}

// Keeps the account reply for printing; accepts any JSON object. Token fields are dropped
// whatever the service sends: a terminal (and whatever records it) never shows a token.
class PrintingAccountReader : public CV::BraxAccountReader {
  public:
    static bool isTokenField(const std::string& key) {
        static const char* const kTokens[] = {"useracct_servertoken", "useracct_refreshtoken",
                                              "access_token", "refresh_token"};
        for (const char* t : kTokens) {
            if (key == t)
                return true;
        }
        return false;
    }
    bool readAccount(const std::string& reply) override {
        picojson::value v;
        if (!picojson::parse(v, reply).empty() || !v.is<picojson::object>())
            return false;
        auto& fields = v.get<picojson::object>();
        for (auto it = fields.begin(); it != fields.end();)
            it = isTokenField(it->first) ? fields.erase(it) : std::next(it);
        reply_ = v;
        return true;
    }
    picojson::value reply_;
};

// tolva-cli watch: every event of the stream as one JSON line {"topic", "body"}, system
// topics included. Lines are written whole under one lock (events arrive on the callback
// server's thread) and flushed at once so that a pipe reader sees them as they come. It also
// remembers how each task ended, for install --watch.
class EventPrinter : public CV::RemoteEventDispatcher,
                     public CV::BraxSystemEventTarget,
                     public CV::BraxExternalToolEventTarget {
  public:
    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            CV::json::Document body;
            body.SetObject();
            payload.serialize(body, body.GetAllocator());
            print(topic, body);
            if (topic == kCompleted || topic == kError || topic == kAborted)
                noteEnd(topic, body);
        };
    }

    static constexpr const char* kCompleted = "brax.activity.completed";
    static constexpr const char* kError = "brax.activity.error";
    static constexpr const char* kAborted = "brax.activity.aborted";

    // Waits until the task ended (its last topic) or stop() holds; "" when stopped first.
    std::string waitForEnd(std::int64_t taskId, const std::function<bool()>& stop) {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (const auto it = ends_.find(taskId); it != ends_.end())
                return it->second;
            if (stop())
                return "";
            ended_.wait_for(hold, std::chrono::milliseconds(200));
        }
    }
    void requestShutdown(const std::string& reason) override {
        CV::json::Document body;
        body.SetObject();
        CV::json::set(body, "reason", std::string_view(reason), body.GetAllocator());
        print(CV::BraxEventStreamRelay::kTopicShutdown, body);
    }
    void reloadInterface() override {
        CV::json::Document body;
        body.SetObject();
        print(CV::BraxEventStreamRelay::kTopicReload, body);
    }
    void externalToolProgress(const CV::json::Value& body) override {
        print(CV::BraxEventStreamRelay::kTopicToolProgress, body);
    }
    void externalToolCompletion(const CV::json::Value& body) override {
        print(CV::BraxEventStreamRelay::kTopicToolCompletion, body);
    }

  private:
    void noteEnd(const std::string& topic, const CV::json::Value& body) {
        const CV::json::Value* id = CV::json::find(body, "taskId");
        if (!id || !id->IsInt64())
            return;
        std::lock_guard<std::mutex> hold(lock_);
        ends_[id->GetInt64()] = topic;
        ended_.notify_all();
    }

    void print(const std::string& topic, const CV::json::Value& body) {
        CV::json::Document line;
        line.SetObject();
        auto& a = line.GetAllocator();
        CV::json::set(line, "topic", std::string_view(topic), a);
        CV::json::Value copy;
        copy.CopyFrom(body, a);
        CV::json::set(line, "body", std::move(copy), a);
        const std::string text = CV::json::write(line);
        std::lock_guard<std::mutex> hold(lock_);
        *gOut << text << std::endl;
    }
    std::mutex lock_;  // keeps lines whole; guards ends_
    std::condition_variable ended_;
    std::map<std::int64_t, std::string> ends_;  // task id → its last topic
};

// Set by SIGINT or SIGTERM. Static: the signal thread lives as long as the process.
std::mutex gStopLock;
std::condition_variable gStopped;
bool gStop = false;

bool installStopSignals() {
    return platform::TerminationSignals::install([](int) {
        std::lock_guard<std::mutex> hold(gStopLock);
        gStop = true;
        gStopped.notify_all();
    });
}

bool stopRequested() {
    std::lock_guard<std::mutex> hold(gStopLock);
    return gStop;
}

// How often watch asks whether the service still delivers to it: a restarted service knows
// no listeners, and the relay registers again when it notices.
constexpr auto kWatchProbeInterval = std::chrono::seconds(3);

// Starts the relay's callback socket and registers it with the service, events going to the
// printer; what fail() returned when that did not work.
std::optional<int> startRelay(CV::BraxEventStreamRelay& relay,
                              const std::shared_ptr<EventPrinter>& printer) {
    try {
        relay.initialize(printer);
        return std::nullopt;
    } catch (...) {
        std::string text;
        const int r = CV::braxResultCodeOf(std::current_exception(), &text);
        return fail(text, r);
    }
}

// Registers a callback socket of our own with the service and prints events until SIGINT
// or SIGTERM, registering again whenever the service was restarted.
int cmdWatch() {
    if (!installStopSignals())
        return fail("could not install the signal handlers", -1);

    auto printer = std::make_shared<EventPrinter>();
    CV::BraxEventStreamRelay relay(printer.get(), printer.get());
    if (const auto failed = startRelay(relay, printer))
        return *failed;
    std::cerr << "tolva-cli: watching events (eventStreamRequestId " << relay.eventStreamRequestId()
              << ")" << std::endl;
    // A new uuid means a new registration (a restarted service may hand out the same id).
    std::string uuid = relay.eventStreamUuid();
    bool connected = true;
    std::unique_lock<std::mutex> hold(gStopLock);
    while (!gStopped.wait_for(hold, kWatchProbeInterval, [] { return gStop; })) {
        hold.unlock();
        const bool now = relay.isConnected();
        if (now && relay.eventStreamUuid() != uuid) {
            uuid = relay.eventStreamUuid();
            std::cerr << "tolva-cli: watching events again (eventStreamRequestId "
                      << relay.eventStreamRequestId() << ")" << std::endl;
        } else if (!now && connected) {
            std::cerr << "tolva-cli: the service does not deliver events; waiting for it"
                      << std::endl;
        }
        connected = now;
        hold.lock();
    }
    return 0;
}

// install --watch: registers like watch, starts the install for this process and prints its
// events until the task ends. Exit 0 when it completed, 1 when it failed or was cancelled
// (or a signal came first).
int cmdInstallAndWatch(const std::string& identifier, const std::string& criteria) {
    if (!installStopSignals())
        return fail("could not install the signal handlers", -1);
    auto printer = std::make_shared<EventPrinter>();
    CV::BraxEventStreamRelay relay(printer.get(), printer.get());
    if (const auto failed = startRelay(relay, printer))
        return *failed;
    CV::BraxServiceClient client;
    std::uint32_t taskId = 0;
    const int r = client.installProduct(
        identifier, static_cast<double>(relay.eventStreamRequestId()), criteria, taskId);
    if (r != 0)
        return finish(client, r);
    std::cerr << "tolva-cli: task " << taskId << " started" << std::endl;
    const std::string end = printer->waitForEnd(taskId, stopRequested);
    if (end == EventPrinter::kCompleted)
        return 0;
    std::cerr << "tolva-cli: task " << taskId << " "
              << (end.empty() ? std::string("no longer watched") : "ended with " + end)
              << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tolva-cli: talk to the Tolva background service"};
    app.require_subcommand(1);
    bool verbose = false;
    std::string publicKey;
    app.add_flag("-v,--verbose", verbose, "Trace the service link on standard error");
    app.add_option("--service-public-key", publicKey,
                   "PEM file of the service's session-signing key (else $" +
                       std::string(CV::kServicePublicKeyEnv) + ", else the built-in key)")
        ->check(CLI::ExistingFile);

    double eventStreamRequestId = 0;
    std::string identifier, criteria, version, platform = kDefaultPlatform, machineUser;
    std::vector<std::uint32_t> taskIds;
    bool keepExisting = false;
    std::string selfUpdateType = "GET";
    std::string component, message, level = "info";
    bool withToken = false, tolvaScheme = false, refresh = false;
    std::string serviceName = "tolva";
    std::int64_t expiresIn = 0;

    auto* handshake = app.add_subcommand("handshake", "Run the handshake and show its result");
    auto* products = app.add_subcommand("products", "List the products the service knows");
    auto* install = app.add_subcommand("install", "Install a product");
    install->add_option("id", identifier, "Product identifier")->required();
    install->add_option("criteria", criteria, "Version criteria");
    install->add_option("--event-stream-request-id", eventStreamRequestId);
    bool installWatch = false;
    install
        ->add_flag("--watch", installWatch,
                   "Print the task's events as JSON lines until it ends (exit 0 when completed)")
        ->excludes("--event-stream-request-id");
    auto* update = app.add_subcommand("update", "Update a product");
    update->add_option("id", identifier, "Product identifier")->required();
    update->add_option("criteria", criteria, "Version criteria");
    update->add_flag("--keep-existing", keepExisting, "Keep the installed versions");
    update->add_option("--event-stream-request-id", eventStreamRequestId);
    auto* cancel = app.add_subcommand("cancel", "Cancel tasks");
    cancel->add_option("taskId", taskIds, "Task ids")->required();
    auto* manifest = app.add_subcommand("release-manifest", "Show a product's release manifest");
    manifest->add_option("id", identifier, "Product identifier")->required();
    manifest->add_option("version", version, "Version");
    manifest->add_option("--platform", platform, "Platform key")->capture_default_str();
    auto* account = app.add_subcommand("account", "Show the signed-in account");
    account->add_option("--machine-user", machineUser, "Operating-system user of the account");
    account->add_flag("--refresh", refresh, "Ask the service to refresh the account first");
    auto* logout = app.add_subcommand("logout", "Sign the account out");
    logout->add_option("--machine-user", machineUser, "Operating-system user of the account");
    auto* selfupdate = app.add_subcommand("selfupdate", "Ask about the manager's own update");
    selfupdate->add_option("--type", selfUpdateType, "GET, POST, PUT or DELETE")
        ->check(CLI::IsMember({"GET", "POST", "PUT", "DELETE"}))
        ->capture_default_str();
    auto* log = app.add_subcommand("log", "Write a line to the service log");
    log->add_option("component", component, "Component name")->required();
    log->add_option("message", message, "Message")->required();
    log->add_option("--level", level, "Log level")->capture_default_str();
    auto* login = app.add_subcommand(
        "login", "Sign in with tokens: access token and refresh token, one per line, on stdin");
    login->add_flag("--with-token", withToken, "Read the tokens from standard input")->required();
    login->add_option("--service-name", serviceName)->capture_default_str();
    login->add_option("--expires-in", expiresIn, "Lifetime of the access token in seconds");
    login->add_option("--machine-user", machineUser, "Operating-system user of the account");
    login->add_option("--event-stream-request-id", eventStreamRequestId);
    login->add_flag("--tolva-scheme", tolvaScheme, "Ask for tlapp:// links in the reply");

    auto* watch = app.add_subcommand(
        "watch", "Print the service's events as JSON lines until interrupted (SIGINT, SIGTERM)");

    CLI11_PARSE(app, argc, argv);

    auto& logger = CV::Logger::instance();
    logger.setDefaultLevel(verbose ? CV::kLogDebug : CV::kLogWarning);
    logger.routeToStderr("BraxLink");
    // Standard output carries JSON only: the relay's lines go to standard error, and only
    // when tracing (watch says once itself when the service is lost, instead of a line at
    // every probe).
    logger.routeToStderr(CV::BraxEventStreamRelay::kLogComponent);
    if (!verbose)
        logger.getComponent(CV::BraxEventStreamRelay::kLogComponent)->setLevel(CV::kLogCritical);
    CV::setBraxLinkTracing(verbose);
    if (!publicKey.empty())
        CV::setServicePublicKeyFile(publicKey);

    std::ostream out(std::cout.rdbuf());
    gOut = &out;
    std::cout.rdbuf(std::cerr.rdbuf());
    struct RestoreCout {
        std::streambuf* buf;
        ~RestoreCout() { std::cout.rdbuf(buf); }
    } restore{out.rdbuf()};

    if (*handshake)
        return cmdHandshake();
    if (*products)
        return cmdProducts();
    if (*watch)
        return cmdWatch();

    if (*install && installWatch)
        return cmdInstallAndWatch(identifier, criteria);

    CV::BraxServiceClient client;
    if (*install) {
        std::uint32_t taskId = 0;
        const int r = client.installProduct(identifier, eventStreamRequestId, criteria, taskId);
        return printTask(client, r, taskId);
    }
    if (*update) {
        std::uint32_t taskId = 0;
        const int r =
            client.updateProduct(identifier, eventStreamRequestId, criteria, keepExisting, taskId);
        return printTask(client, r, taskId);
    }
    if (*cancel) {
        std::string reply;
        return printText(client, client.cancelTasks(taskIds, reply), reply);
    }
    if (*manifest) {
        std::string reply;
        return printText(client, client.releaseManifest(identifier, version, platform, reply),
                         reply);
    }
    if (*account) {
        PrintingAccountReader reader;
        const int r = refresh ? client.refreshAccount(reader, machineUser)
                              : client.getAccount(reader, machineUser);
        if (r != 0)
            return finish(client, r);
        printJson(reader.reply_);
        return 0;
    }
    if (*logout) {
        const int r = client.accountLogout(machineUser);
        if (r != 0)
            return finish(client, r);
        printJson(picojson::value(picojson::object{{"result", picojson::value(0.0)}}));
        return 0;
    }
    if (*selfupdate) {
        const int actionType = selfUpdateType == "GET"    ? 1
                               : selfUpdateType == "POST" ? 3
                               : selfUpdateType == "PUT"  ? 4
                                                          : 0;
        std::string reply;
        return printText(client, client.genericRequest(CV::kResSelfUpdate, actionType, reply),
                         reply);
    }
    if (*log) {
        client.serviceLog(component, message, level);
        if (!client.lastError().empty())
            return fail(client.lastError(), -1);
        printJson(picojson::value(picojson::object{{"result", picojson::value(0.0)}}));
        return 0;
    }
    if (*login) {
        CV::BraxAccountCredentials credentials;
        std::getline(std::cin, credentials.accessToken);
        std::getline(std::cin, credentials.refreshToken);
        for (auto* t : {&credentials.accessToken, &credentials.refreshToken}) {
            while (!t->empty() && (t->back() == '\r' || t->back() == ' '))
                t->pop_back();
        }
        if (credentials.accessToken.empty() || credentials.refreshToken.empty()) {
            return fail("expected an access token and a refresh token, one per line, on stdin", -1);
        }
        credentials.serviceName = serviceName;
        credentials.expiry =
            expiresIn > 0 ? static_cast<std::int64_t>(std::time(nullptr)) + expiresIn : 0;
        PrintingAccountReader reader;
        try {
            client.accountLogin(reader, machineUser, credentials, eventStreamRequestId,
                                tolvaScheme ? CV::eTolvaScheme::use : CV::eTolvaScheme::omit);
        } catch (...) {
            std::string text;
            const int r = CV::braxResultCodeOf(std::current_exception(), &text);
            if (text == CV::kMsgInvalidClientSession && !client.lastError().empty()) {
                text += ": " + client.lastError();
            }
            return fail(text, r);
        }
        printJson(reader.reply_);
        return 0;
    }
    return fail("no command", -1);
}
