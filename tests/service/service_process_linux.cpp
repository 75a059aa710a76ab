/*
 * Runs the service and other programs as real child processes for the service tests, and gives
 * tests a callback server that collects the events the service pushes. ServiceProcess spawns the
 * service with its output appended to service.out in the test's home, then polls for roughly ten
 * seconds until a handshake succeeds; stop and kill9 signal and reap it. ChildProcess spawns any
 * argv with output truncated into <name>.out and .err, and offers polling waits over those files
 * and the exit status. EventCollector registers its socket through request; each incoming call is
 * parsed, appended under the lock and announced on the condition variable that waitFor sleeps on.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdexcept>
#include <thread>

#include "foundation/local_socket_msg_writer.h"
#include "platform/known_folders.h"
#include "servicelink/brax_connection.h"
#include "servicelink/brax_handshake.h"
#include "servicelink/bx_serializable.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_home.h"

// Children get environ so they inherit the test's environment, including HOME as the test set it.
extern char** environ;

namespace tolva::test {

ServiceProcess::ServiceProcess() {
    start();
}

// Stops only while still running, so a test that already called stop or kill9 does not signal a
// reaped pid.
ServiceProcess::~ServiceProcess() {
    if (pid_ > 0)
        stop();
}

void ServiceProcess::start() {
    const auto out = platform::KnownFolders::home() / "service.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error share one file opened for appending, so output from successive
    // starts in one test accumulates rather than being replaced.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Copied into a writable array because argv needs char*, not const char*.
    char program[] = TOLVA_TEST_SERVICE_PROGRAM;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // A nonzero rc means the spawn itself failed; pid_ stays -1, so stop and kill9 do nothing.
    if (rc != 0)
        throw std::runtime_error("cannot start brax-service");
    pid_ = pid;
    // 200 attempts 50 ms apart. Both the link socket file and a full handshake must succeed in the
    // same attempt.
    for (int i = 0; i < 200; ++i) {
        CV::BraxHandshakeResult r;
        if (std::filesystem::exists(platform::KnownFolders::pipeDir() / "xbx_link") &&
            CV::runHandshake(r) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("brax-service does not answer");
}

int ServiceProcess::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Gives the exit code for a normal exit; death by a signal, including an unhandled SIGTERM,
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServiceProcess::kill9() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& name)
    : out_(platform::KnownFolders::home() / (name + ".out")),
      err_(platform::KnownFolders::home() / (name + ".err")) {
    // The pointers point into the by-value argv. They stay valid until the constructor returns,
    // after posix_spawn has built the child's arguments.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads input sees end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncating means each ChildProcess with a given name starts from empty output files.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    pid_ = pid;
}

// A child still running at destruction is killed and reaped, so it does not outlive the test.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ChildProcess::out() const {
    return readFile(out_);
}

std::string ChildProcess::err() const {
    return readFile(err_);
}

bool ChildProcess::waitForOut(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout) const {
    // pred is tried at least once, even with a zero timeout. The whole file is reread every 20 ms.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(out()))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (err().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Any other result, an error included, counts as ended
    // and clears pid_, so a later wait returns -1 without the exit code.
    if (::waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    pid_ = -1;
    return false;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return -1;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Only a return equal to pid_ counts as an exit. A child that times out keeps its pid_, so
        // later calls or the destructor still handle it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ChildProcess::signal(int signalNumber, std::chrono::milliseconds timeout) {
    // The signal is sent only while the child is believed to run; otherwise wait returns -1 at
    // once.
    if (pid_ > 0)
        ::kill(pid_, signalNumber);
    return wait(timeout);
}

EventCollector::EventCollector(const std::string& name, bool registerWithService) {
    server_ = std::make_unique<CV::LocalSocketIPCServer>(name);
    server_->setListener(this);
    // The server is started before registration because the service is handed its socketPath. With
    // registerWithService false, requestId_ stays 0 and uuid_ stays empty.
    server_->start();
    if (!registerWithService)
        return;
    picojson::object content;
    content["channelPath"] = picojson::value(server_->socketPath());
    content["channelType"] = picojson::value("local_ipc");
    const auto reply = parseObject(request("/brax/v1/eventstream/listener", content));
    // number gives -1 for a missing or non-numeric field, so a failed registration shows as
    // requestId -1.
    requestId_ = static_cast<std::int64_t>(number(reply, "eventStreamRequestId"));
    uuid_ = text(reply, "eventStreamUuid");
}

EventCollector::~EventCollector() {
    server_->stop();
}

// Runs on the server thread. The topic is the last URL segment, e.g. ".../brax.activity.progress"
// gives "brax.activity.progress". A URL without '/' keeps the whole URL, since npos + 1 wraps to
// 0. A body that is not a JSON object is stored as an empty object.
void EventCollector::onRequest(const CV::RefPtr<CV::ServerRequest>& request) {
    const std::string& url = request->url();
    ReceivedEvent e;
    e.topic = url.substr(url.rfind('/') + 1);
    e.body = parseObject(request->body());
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(e));
    }
    // Waiters are notified after the lock is released, and the reply status is written only after
    // that.
    changed_.notify_all();
    request->writer()->setStatus(200);
    request->writer()->finish();
}

std::string EventCollector::socketPath() const {
    return server_->socketPath();
}

bool EventCollector::has(const std::string& topic) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& e : events_)
        if (e.topic == topic)
            return true;
    return false;
}

std::vector<ReceivedEvent> EventCollector::events() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so callers read it without holding the lock while new events arrive.
    return events_;
}

bool EventCollector::waitFor(const std::function<bool(const std::vector<ReceivedEvent>&)>& pred,
                             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    // pred runs with lock_ held, once up front and on every wake. It must not call has or events,
    // which would lock the non-recursive mutex again.
    return changed_.wait_for(guard, timeout, [&] { return pred(events_); });
}

std::string EventCollector::waitForEnd(std::int64_t taskId, std::chrono::milliseconds timeout) {
    std::string topic;
    waitFor(
        [&](const std::vector<ReceivedEvent>& events) {
            for (const auto& e : events) {
                if (e.topic != "brax.activity.progress" &&
                    static_cast<std::int64_t>(number(e.body, "taskId")) == taskId) {
                    topic = e.topic;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return topic;
}

std::string request(const std::string& resource, const picojson::object& content,
                    double actionType) {
    // Each call opens a fresh connection, and the body is sent unencrypted.
    CV::BraxConnection connection;
    connection.open();
    CV::BXSerializableObj body;
    for (const auto& [k, v] : content)
        body.setValue(k, v);
    return connection.send(resource, body, actionType, nullptr, CV::eBraxEncrypt::no);
}

picojson::object parseObject(const std::string& text) {
    picojson::value v;
    // A parse error and non-object JSON both give an empty object, indistinguishable from "{}".
    if (!picojson::parse(v, text).empty() || !v.is<picojson::object>())
        return {};
    return v.get<picojson::object>();
}

std::int64_t deployProduct(const std::string& identifier, std::int64_t eventStreamRequestId) {
    picojson::object c;
    c["package_identifier"] = picojson::value(identifier);
    c["eventStreamRequestId"] = picojson::value(static_cast<double>(eventStreamRequestId));
    c["version_criteria"] = picojson::value("");
    c["deployment_type"] = picojson::value("install");
    const auto reply = parseObject(request("/brax/v1/products/deploy", c));
    const auto it = reply.find("taskRecord");
    // Returns -1 when the reply has no taskRecord object. A record without a numeric taskId also
    // yields -1, through number.
    if (it == reply.end() || !it->second.is<picojson::object>())
        return -1;
    return static_cast<std::int64_t>(number(it->second.get<picojson::object>(), "taskId"));
}

std::vector<PrintedEvent> printedEvents(const std::string& output) {
    std::vector<PrintedEvent> out;
    std::size_t begin = 0;
    // Only complete lines ending in '\n' are read. For "{a}\n{par" the trailing partial line is
    // skipped until more output arrives.
    for (std::size_t end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const auto o = parseObject(output.substr(begin, end - begin));
        const auto body = o.find("body");
        // Lines that are not JSON, have no topic, or have a body that is not an object are
        // skipped.
        if (!o.count("topic") || body == o.end() || !body->second.is<picojson::object>())
            continue;
        out.push_back({text(o, "topic"), body->second.get<picojson::object>()});
    }
    return out;
}

double number(const picojson::object& o, const std::string& key) {
    const auto it = o.find(key);
    return it != o.end() && it->second.is<double>() ? it->second.get<double>() : -1;
}

std::string text(const picojson::object& o, const std::string& key) {
    const auto it = o.find(key);
    // to_str renders non-string values as text rather than failing; a missing key gives "".
    return it != o.end() ? it->second.to_str() : "";
}

}  // namespace tolva::test
