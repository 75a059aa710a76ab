// Test helpers around the real brax-service: ServiceProcess starts the program (in the
// environment of the test's TempHome) and stops or kills it; EventCollector is a real
// callback socket server registered with the service that records every event it receives.
//
// Used by one test thread; EventCollector's records are filled on its server thread and
// read under its lock.
#pragma once

#include <picojson.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/local_socket_ipc_server.h"
#include "foundation/server_base.h"

namespace tolva::test {

class ServiceProcess {
  public:
    ServiceProcess();  // starts the service and waits until it answers
    ~ServiceProcess();
    void start();
    // SIGTERM and wait; returns the exit status (-1 when it did not exit normally).
    int stop();
    void kill9();
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
};

// Another program run by the test (tolva-cli, a helper), its standard output and error going
// to files in the test's HOME; killed if still running when the object goes.
class ChildProcess {
  public:
    // Starts argv; name names the output files (<home>/<name>.out, .err).
    ChildProcess(std::vector<std::string> argv, const std::string& name);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until pred holds for the output so far (true), or the time is up (false).
    bool waitForOut(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds timeout) const;
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout) const;
    // Whether it still runs (reaps it when it ended).
    bool running();
    // Waits for the exit; its exit code, -1 when it did not exit normally in time.
    int wait(std::chrono::milliseconds timeout);
    // Sends the signal, then waits as wait does.
    int signal(int signalNumber, std::chrono::milliseconds timeout);

  private:
    std::filesystem::path out_, err_;
    int pid_ = -1;
};

struct ReceivedEvent {
    std::string topic;
    picojson::object body;
};

class EventCollector : public CV::ServerListener {
  public:
    // Starts a callback server named name in the pipe folder and registers it with the
    // service (unless registerWithService is false: then the test hands socketPath() to a
    // hub of its own).
    explicit EventCollector(const std::string& name = "cva_test", bool registerWithService = true);
    ~EventCollector() override;
    void onRequest(const CV::RefPtr<CV::ServerRequest>& request) override;

    std::string socketPath() const;
    std::int64_t requestId() const { return requestId_; }
    const std::string& uuid() const { return uuid_; }
    std::vector<ReceivedEvent> events() const;
    // Waits until pred holds for the events received so far.
    bool waitFor(const std::function<bool(const std::vector<ReceivedEvent>&)>& pred,
                 std::chrono::milliseconds timeout);
    // Whether an event of the topic has arrived.
    bool has(const std::string& topic) const;
    // Waits for the task's completed / error / aborted event; returns its topic ("" on time-out).
    std::string waitForEnd(std::int64_t taskId, std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<CV::LocalSocketIPCServer> server_;
    std::int64_t requestId_ = 0;
    std::string uuid_;
    mutable std::mutex lock_;  // guards events_
    std::condition_variable changed_;
    std::vector<ReceivedEvent> events_;
};

// Sends one plain request to the service and returns the reply (throws
// BraxConnectionException for failing statuses).
std::string request(const std::string& resource, const picojson::object& content,
                    double actionType = 3);
picojson::object parseObject(const std::string& text);
// Starts an install of the product's newest release for the listener eventStreamRequestId;
// the task id, -1 when the service did not start one.
std::int64_t deployProduct(const std::string& identifier, std::int64_t eventStreamRequestId);
// The event lines ({"topic", "body"}) of tolva-cli's output; other lines are skipped.
struct PrintedEvent {
    std::string topic;
    picojson::object body;
};
std::vector<PrintedEvent> printedEvents(const std::string& output);
double number(const picojson::object& o, const std::string& key);
std::string text(const picojson::object& o, const std::string& key);

}  // namespace tolva::test
