// tolva-cli: a command-line client of the background service for people and scripts.
// Each command opens its own connection (handshake first). Most commands print the service's
// reply as JSON on standard output and exit 0; on failure they print {"error", "result"} on
// standard output, a readable line on standard error, and exit 1. "products" prints a table
// (JSON with --json). "install" and "update" follow their task until it ends, with a progress
// bar on a terminal and plain lines otherwise; see kExit* for their exit codes. Commands run
// on the main thread; events arrive on the callback server's thread.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deployment/version.h"
#include "deployment/version_criteria.h"
#include "foundation/logger.h"
#include "platform/known_folders.h"
#include "platform/process_control.h"
#include "platform/termination_signals.h"
#include "servicelink/brax_connection_exception.h"
#include "servicelink/brax_event_stream_relay.h"
#include "servicelink/brax_handshake.h"
#include "servicelink/brax_service_client.h"
#include "servicelink/local_socket_brax_connection_policy.h"
#include "servicelink/service_public_key.h"

namespace {

constexpr const char* kHidden = "(hidden)";

// Exit codes of install and update (the other commands use 0 and 1 only).
constexpr int kExitDone = 0;     // the task completed (or, with --no-wait, was started)
constexpr int kExitFailed = 1;   // the task failed or was cancelled, or the service is gone
constexpr int kExitRefused = 2;  // the service (or the downgrade check) refused the request
// Exit code of "service status" when no service answers.
constexpr int kExitNotRunning = 3;
// The service's program name: "service stop" stops nothing else.
constexpr const char* kServiceProgram = "brax-service";
constexpr auto kServiceStopTimeout = std::chrono::seconds(10);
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

// One product record's field, "" when absent.
std::string field(const CV::BraxProduct& p, const char* name) {
    return p.get(name);
}

// Installed version, latest version and state of a product record, for the table.
struct ProductRow {
    std::string name, identifier, installed, latest, state;
};

ProductRow productRow(const CV::BraxProduct& p) {
    ProductRow row;
    row.identifier = field(p, "identifier");
    row.name = field(p, "display_name");
    if (row.name.empty())
        row.name = row.identifier;
    const std::string state = field(p, "install_state");
    const bool installed = state == "installed" || state == "updating";
    row.installed = installed ? field(p, "version") : "-";
    const std::string newer = field(p, "update_mf_version");
    row.latest = !newer.empty() ? newer : field(p, "version");
    row.state = state.empty() ? "-" : state;
    std::replace(row.state.begin(), row.state.end(), '_', ' ');
    if (field(p, "update_available_flag") == "true")
        row.state = "update available";
    return row;
}

void printProductTable(const std::vector<CV::BraxProduct>& products) {
    std::vector<ProductRow> rows = {{"NAME", "IDENTIFIER", "INSTALLED", "LATEST", "STATE"}};
    for (const auto& p : products)
        rows.push_back(productRow(p));
    std::size_t w[4] = {};
    for (const auto& r : rows) {
        w[0] = std::max(w[0], r.name.size());
        w[1] = std::max(w[1], r.identifier.size());
        w[2] = std::max(w[2], r.installed.size());
        w[3] = std::max(w[3], r.latest.size());
    }
    auto pad = [](const std::string& text, std::size_t width) {
        return text + std::string(width - text.size() + 2, ' ');
    };
    for (const auto& r : rows) {
        *gOut << pad(r.name, w[0]) << pad(r.identifier, w[1]) << pad(r.installed, w[2])
              << pad(r.latest, w[3]) << r.state << '\n';
    }
    gOut->flush();
}

int cmdProducts(bool asJson) {
    CV::BraxServiceClient client;
    std::vector<CV::BraxProduct> products;
    const int result = client.listProducts(products);
    if (result != 0)
        return finish(client, result);
    if (!asJson) {
        printProductTable(products);
        return 0;
    }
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

// What install and update send, and how they wait.
struct DeployArgs {
    std::string type;  // "install" or "update"
    std::string identifier, criteria;
    std::optional<bool> keepExisting;  // update only
    double eventStreamRequestId = 0;   // --no-wait only: the caller's own listener
    bool allowDowngrade = false;
};

// The service's refusal of a deploy request in words; "" when the reply is not a refusal.
std::string refusalInWords(int status, const std::string& text) {
    if (status == 404 || text.rfind("unknown product", 0) == 0)
        return "unknown product";
    if (text.find("is already installed") != std::string::npos)
        return "already installed";
    if (text.find(" is running") != std::string::npos)
        return "busy with another task";
    if (text.rfind("no release of", 0) == 0)
        return "no release matches the version criteria";
    if (status == 503)
        return "the service is stopping";
    return "refused by the service";
}

// Sends the deploy request itself (rather than through the client) to keep the service's
// words when it refuses. kExitDone with the task id and version, else the exit code after a
// line on standard error.
int requestDeploy(const DeployArgs& a, double eventStreamRequestId, std::uint32_t& taskId,
                  std::string& version) {
    CV::BraxServiceClient client;
    if (!client.ensureSession()) {
        std::cerr << "tolva-cli: the service does not answer: " << client.lastError() << std::endl;
        return kExitFailed;
    }
    CV::BXSerializableObj content;
    client.addSessionFields(content);
    content.setString("package_identifier", a.identifier);
    content.setNumber("eventStreamRequestId", eventStreamRequestId);
    content.setString("version_criteria", a.criteria);
    content.setString("deployment_type", a.type);
    if (a.keepExisting)
        content.setBool("keep_existing_versions", *a.keepExisting);
    int status = 200;
    std::string reply;
    try {
        client.connection().open();
        reply = client.connection().send(CV::kResProductsDeploy, content, CV::kBraxActionType);
    } catch (const CV::BraxConnectionException& e) {
        status = e.status();
        reply = e.body().empty() ? e.message() : e.body();
        if (status == 0) {
            std::cerr << "tolva-cli: the service does not answer: " << e.what() << std::endl;
            return kExitFailed;
        }
    } catch (const std::exception& e) {
        std::cerr << "tolva-cli: the service does not answer: " << e.what() << std::endl;
        return kExitFailed;
    }
    picojson::value root;
    if (picojson::parse(root, reply).empty() && root.get("taskRecord").get("taskId").is<double>()) {
        taskId = static_cast<std::uint32_t>(root.get("taskRecord").get("taskId").get<double>());
        const auto& v = root.get("taskRecord").get("version");
        version = v.is<std::string>() ? v.get<std::string>() : std::string();
        return kExitDone;
    }
    std::cerr << "tolva-cli: cannot " << a.type << " " << a.identifier << ": "
              << refusalInWords(status, reply) << " (the service says: " << reply << ")"
              << std::endl;
    return kExitRefused;
}

// The newest installed version when the criteria would pick an older release than it, so
// that a downgrade only happens when asked for; nullopt otherwise (or when that cannot be
// told, and the service decides).
std::optional<std::string> downgradeOver(const DeployArgs& a, std::string& target) {
    CV::BraxServiceClient client;
    std::vector<CV::BraxProduct> products;
    if (client.listProducts(products) != 0)
        return std::nullopt;
    const bool any = a.criteria.empty() || a.criteria == "*";
    const CV::VersionCriteria criteria(any ? std::string("*") : a.criteria);
    if (!any && !criteria.isValid())
        return std::nullopt;
    auto matches = [&](const CV::Version& v) { return any || criteria.matches(v); };
    std::optional<CV::Version> newestInstalled, newestMatchingInstalled;
    std::string newestInstalledText;
    for (const auto& p : products) {
        const std::string state = p.get("install_state");
        if (p.get("identifier") != a.identifier || (state != "installed" && state != "updating"))
            continue;
        const CV::Version v(p.get("version"));
        if (!newestInstalled || v > *newestInstalled) {
            newestInstalled = v;
            newestInstalledText = p.get("version");
        }
        if (matches(v) && (!newestMatchingInstalled || v > *newestMatchingInstalled))
            newestMatchingInstalled = v;
    }
    if (!newestInstalled)
        return std::nullopt;
    std::string reply;
    if (client.availableToInstall(a.identifier, reply) != 0)
        return std::nullopt;
    picojson::value root;
    if (!picojson::parse(root, reply).empty() || !root.get("versions").is<picojson::array>())
        return std::nullopt;
    std::optional<CV::Version> pick;
    for (const auto& v : root.get("versions").get<picojson::array>()) {
        if (!v.is<std::string>())
            continue;
        const CV::Version version(v.get<std::string>());
        if (matches(version) && (!pick || version > *pick)) {
            pick = version;
            target = v.get<std::string>();
        }
    }
    // A newer matching installed version is what the service picks (and refuses).
    if (!pick || (newestMatchingInstalled && *newestMatchingInstalled >= *pick))
        return std::nullopt;
    if (*pick < *newestInstalled)
        return newestInstalledText;
    return std::nullopt;
}

// Follows one task from its events: the last progress and stage, and how it ended.
class TaskFollower : public CV::RemoteEventDispatcher {
  public:
    struct State {
        double progress = 0;
        std::string stage;
        std::string end;     // the last topic, "" while it runs
        std::string reason;  // an error's type and reason
    };

    Dispatch eventDispatcher() override {
        return [this](const std::string& topic, const CV::Serializable& payload) {
            if (topic.rfind("brax.activity.", 0) != 0)
                return;
            CV::json::Document body;
            body.SetObject();
            payload.serialize(body, body.GetAllocator());
            const CV::json::Value* id = CV::json::find(body, "taskId");
            if (!id || !id->IsInt64())
                return;
            std::lock_guard<std::mutex> hold(lock_);
            State& state = tasks_[id->GetInt64()];
            if (const CV::json::Value* task = CV::json::find(body, "task");
                task && task->IsObject()) {
                if (const auto* p = CV::json::find(*task, "progress"); p && p->IsNumber())
                    state.progress = std::max(state.progress, p->GetDouble());
                if (const auto* st = CV::json::find(*task, "currentStage"); st && st->IsString())
                    state.stage = st->GetString();
            }
            if (topic != "brax.activity.progress") {
                state.end = topic;
                if (const auto* error = CV::json::find(body, "error"); error && error->IsObject()) {
                    const auto* type = CV::json::find(*error, "type");
                    const auto* context = CV::json::find(*error, "context");
                    const auto* reason = context && context->IsObject()
                                             ? CV::json::find(*context, "reason")
                                             : nullptr;
                    state.reason =
                        std::string(type && type->IsString() ? type->GetString() : "") +
                        (reason && reason->IsString() ? std::string(": ") + reason->GetString()
                                                      : std::string());
                }
                if (topic == "brax.activity.aborted")
                    state.reason = "cancelled";
            }
        };
    }

    State state(std::int64_t taskId) {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = tasks_.find(taskId);
        return it == tasks_.end() ? State{} : it->second;
    }

  private:
    std::mutex lock_;
    std::map<std::int64_t, State> tasks_;  // task id → what its events said
};

// Draws a task's progress: a bar redrawn in place on a terminal, else a line at each stage
// and at each tenth.
class ProgressView {
  public:
    explicit ProgressView(bool terminal) : terminal_(terminal) {}

    void show(const TaskFollower::State& s) {
        const int percent = static_cast<int>(std::floor(std::clamp(s.progress, 0.0, 1.0) * 100));
        if (terminal_) {
            constexpr int kWidth = 30;
            const int filled = percent * kWidth / 100;
            *gOut << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
                  << std::setw(3) << percent << "% " << std::left << std::setw(10) << s.stage
                  << std::right << std::flush;
            drawn_ = true;
            return;
        }
        if (s.stage.empty() || (s.stage == stage_ && percent / 10 == percent_ / 10))
            return;
        stage_ = s.stage;
        percent_ = percent;
        *gOut << s.stage << " " << percent << "%" << std::endl;
    }
    void done() {
        if (drawn_)
            *gOut << std::endl;
        drawn_ = false;
    }

  private:
    bool terminal_;
    bool drawn_ = false;
    std::string stage_;
    int percent_ = -1;
};

// How often a followed task's service is asked whether it is still there.
constexpr auto kFollowProbeInterval = std::chrono::seconds(2);

// install and update: the downgrade check, the request, then (unless --no-wait) the task's
// events until it ends, as progress or (--watch) as JSON lines.
int cmdDeploy(const DeployArgs& a, bool noWait, bool jsonEvents) {
    std::string target;
    if (!a.allowDowngrade) {
        if (const auto installed = downgradeOver(a, target)) {
            std::cerr << "tolva-cli: cannot " << a.type << " " << a.identifier << ": " << target
                      << " is older than the installed " << *installed
                      << " (add --allow-downgrade to install it anyway)" << std::endl;
            return kExitRefused;
        }
    }
    std::uint32_t taskId = 0;
    std::string version;
    if (noWait) {
        const int r = requestDeploy(a, a.eventStreamRequestId, taskId, version);
        if (r == kExitDone) {
            picojson::object o{{"taskId", picojson::value(static_cast<double>(taskId))}};
            if (!version.empty())
                o["version"] = picojson::value(version);
            printJson(picojson::value(o));
        }
        return r;
    }

    if (!installStopSignals())
        return fail("could not install the signal handlers", -1);
    auto printer = std::make_shared<EventPrinter>();
    auto follower = std::make_shared<TaskFollower>();
    std::unique_ptr<CV::BraxEventStreamRelay> relay;
    if (jsonEvents)
        relay = std::make_unique<CV::BraxEventStreamRelay>(printer.get(), printer.get());
    else
        relay = std::make_unique<CV::BraxEventStreamRelay>();
    try {
        if (jsonEvents)
            relay->initialize(printer);
        else
            relay->initialize(follower);
    } catch (...) {
        std::string text;
        CV::braxResultCodeOf(std::current_exception(), &text);
        std::cerr << "tolva-cli: the service does not answer: " << text << std::endl;
        return kExitFailed;
    }
    const std::string uuid = relay->eventStreamUuid();
    const int r =
        requestDeploy(a, static_cast<double>(relay->eventStreamRequestId()), taskId, version);
    if (r != kExitDone)
        return r;
    std::cerr << "tolva-cli: task " << taskId << " started: " << a.type << " " << a.identifier
              << " " << version << std::endl;

    // Ends when the task ends, a signal comes, or the service is gone (a restarted service
    // has forgotten the task, and registers the relay under a new uuid).
    auto last = std::chrono::steady_clock::now();
    bool lost = false;
    auto stop = [&] {
        if (stopRequested())
            return true;
        if (std::chrono::steady_clock::now() - last < kFollowProbeInterval)
            return false;
        last = std::chrono::steady_clock::now();
        lost = !relay->isConnected() || relay->eventStreamUuid() != uuid;
        return lost;
    };
    std::string end;
    TaskFollower::State state;
    if (jsonEvents) {
        end = printer->waitForEnd(taskId, stop);
    } else {
        ProgressView view(::isatty(STDOUT_FILENO) == 1);
        for (;;) {
            state = follower->state(taskId);
            view.show(state);
            if (!state.end.empty() || stop())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        state = follower->state(taskId);
        view.done();
        end = state.end;
    }
    if (end == EventPrinter::kCompleted) {
        if (!jsonEvents)
            *gOut << (a.type == "install" ? "installed " : "updated ") << a.identifier << " "
                  << version << std::endl;
        return kExitDone;
    }
    std::cerr << "tolva-cli: task " << taskId << " (" << a.type << " " << a.identifier << " "
              << version << ") ";
    if (end.empty())
        std::cerr << (lost ? "lost: the service went away while it ran"
                           : "no longer followed (interrupted); it goes on in the service");
    else if (end == EventPrinter::kAborted)
        std::cerr << "was cancelled";
    else
        std::cerr << "failed" << (state.reason.empty() ? "" : ": " + state.reason);
    std::cerr << std::endl;
    return kExitFailed;
}

// service status: whether a service answers on the socket this client uses, and which.
int cmdServiceStatus() {
    const auto socket = CV::LocalSocketBraxConnectionPolicy::socketPath(
        CV::LocalSocketBraxConnectionPolicy::kPipeName);
    const auto pid = platform::socketPeerProcess(socket);
    CV::BraxHandshakeResult r;
    std::string failure;
    if (!pid || CV::runHandshake(r, &failure) != 0) {
        *gOut << "not running (socket " << socket.string() << ")" << std::endl;
        if (!failure.empty())
            std::cerr << "tolva-cli: " << failure << std::endl;
        return kExitNotRunning;
    }
    *gOut << "running: pid " << *pid << ", program " << platform::processExecutable(*pid).string()
          << ", socket " << socket.string() << ", version " << r.appVersion << " (api "
          << r.apiVersion << ")" << std::endl;
    return 0;
}

// service stop: asks the service behind the socket to stop (SIGTERM) and waits for it; a
// service that was not running counts as stopped. Only a process running the service's
// program is stopped.
int cmdServiceStop() {
    const auto socket = CV::LocalSocketBraxConnectionPolicy::socketPath(
        CV::LocalSocketBraxConnectionPolicy::kPipeName);
    const auto pid = platform::socketPeerProcess(socket);
    if (!pid) {
        *gOut << "not running (socket " << socket.string() << ")" << std::endl;
        return 0;
    }
    const auto program = platform::processExecutable(*pid);
    if (program.filename() != kServiceProgram) {
        std::cerr << "tolva-cli: the process listening on " << socket.string() << " (pid " << *pid
                  << ", program " << (program.empty() ? "unknown" : program.string()) << ") is not "
                  << kServiceProgram << "; nothing was stopped" << std::endl;
        return kExitFailed;
    }
    if (!platform::stopProcess(*pid, kServiceStopTimeout)) {
        std::cerr << "tolva-cli: the service (pid " << *pid
                  << ") did not stop; a system-wide service stops with its system unit"
                  << std::endl;
        return kExitFailed;
    }
    *gOut << "stopped (pid " << *pid << ")" << std::endl;
    return 0;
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
    bool productsJson = false;
    products->add_flag("--json", productsJson, "The service's records as JSON");
    bool noWait = false, deployWatch = false, allowDowngrade = false;
    auto addDeployOptions = [&](CLI::App* cmd) {
        cmd->add_option("id", identifier, "Product identifier")->required();
        cmd->add_option("criteria", criteria, "Version criteria (\"*\" or none: the newest)");
        auto* esr = cmd->add_option("--event-stream-request-id", eventStreamRequestId,
                                    "Send the task's events to this listener (with --no-wait)");
        auto* nw = cmd->add_flag("--no-wait", noWait,
                                 "Print the task id as JSON and return at once (exit 0 when the "
                                 "service took the request)");
        esr->needs(nw);
        cmd->add_flag("--watch", deployWatch, "Print the task's events as JSON lines until it ends")
            ->excludes(nw);
        cmd->add_flag("--allow-downgrade", allowDowngrade,
                      "Allow a version older than the installed one");
    };
    auto* install = app.add_subcommand(
        "install",
        "Install a product and follow the task until it ends (exit 0 completed, 1 failed or "
        "cancelled, 2 refused)");
    addDeployOptions(install);
    auto* update = app.add_subcommand(
        "update", "Update a product and follow the task until it ends (exit codes as install)");
    addDeployOptions(update);
    update->add_flag("--keep-existing", keepExisting, "Keep the installed versions");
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

    auto* service = app.add_subcommand("service", "The background service itself");
    service->require_subcommand(1);
    auto* serviceStatus = service->add_subcommand(
        "status", "Whether the service runs (exit 0) or not (exit 3), and which");
    auto* serviceStop =
        service->add_subcommand("stop", "Stop the service this client talks to (exit 0 stopped)");

    auto* watch = app.add_subcommand(
        "watch", "Print the service's events as JSON lines until interrupted (SIGINT, SIGTERM)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A first word that is no command is named as such (CLI11 would only ask for one).
        if (app.get_subcommands().empty()) {
            for (int i = 1; i < argc; ++i) {
                const std::string word = argv[i];
                if (word == "--service-public-key") {
                    ++i;
                    continue;
                }
                if (word.empty() || word[0] == '-')
                    continue;
                std::cerr << "tolva-cli: unknown command '" << word
                          << "' (tolva-cli --help lists the commands)" << std::endl;
                return static_cast<int>(CLI::ExitCodes::ExtrasError);
            }
        }
        return app.exit(e);
    }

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
        return cmdProducts(productsJson);
    if (*serviceStatus)
        return cmdServiceStatus();
    if (*serviceStop)
        return cmdServiceStop();
    if (*watch)
        return cmdWatch();

    if (*install || *update) {
        DeployArgs a;
        a.type = *install ? "install" : "update";
        a.identifier = identifier;
        a.criteria = criteria;
        if (*update)
            a.keepExisting = keepExisting;
        a.eventStreamRequestId = eventStreamRequestId;
        a.allowDowngrade = allowDowngrade;
        return cmdDeploy(a, noWait, deployWatch);
    }

    CV::BraxServiceClient client;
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
