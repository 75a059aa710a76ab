// The browser's debugging protocol over a pair of pipes: NUL-delimited JSON messages, each
// command with its own id and a reply handler, events handed to one event handler, and
// flattened sessions (a command aimed at a page carries its "sessionId").
// Owned by whoever drives the browser (the Chromium controller); created as a shared object
// and bound to one io_context. send() may be called from any thread; every handler runs on
// the io_context's thread, one at a time.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/asio.h"
#include "foundation/json.h"

namespace CV {

struct KrDevToolsReply {
    bool ok = false;
    std::string error;          // the protocol's error message when !ok, or "pipe closed"
    const json::Value* result;  // the "result" object when ok (valid during the handler)
};

class KrDevToolsClient : public std::enable_shared_from_this<KrDevToolsClient> {
  public:
    using ReplyHandler = std::function<void(const KrDevToolsReply&)>;
    using EventHandler = std::function<void(const std::string& method, const json::Value& params,
                                            const std::string& sessionId)>;

    // Takes ownership of both descriptors.
    KrDevToolsClient(boost::asio::io_context& io, int writeFd, int readFd);
    ~KrDevToolsClient();

    // Set the handlers before start().
    void setEventHandler(EventHandler handler) { onEvent_ = std::move(handler); }
    void setClosedHandler(std::function<void()> handler) { onClosed_ = std::move(handler); }
    void start();

    // Sends a command; paramsJson is a JSON object text. Returns the command id. When the pipe
    // closes first, the handler gets ok=false and "pipe closed".
    int send(const std::string& method, const std::string& paramsJson = "{}",
             const std::string& sessionId = {}, ReplyHandler onReply = {});

    // Closes our ends; pending commands are answered with "pipe closed".
    void close();

    boost::asio::io_context& io() { return io_; }

  private:
    void readMore();
    void handleMessage(std::string_view text);
    void writeNext();
    void shutDown();

    boost::asio::io_context& io_;
    boost::asio::posix::stream_descriptor out_;
    boost::asio::posix::stream_descriptor in_;
    std::atomic<int> nextId_{1};
    std::map<int, ReplyHandler> pending_;  // io thread only
    std::deque<std::string> writes_;       // io thread only
    std::string readBuffer_;
    char chunk_[65536];
    bool closed_ = false;
    EventHandler onEvent_;
    std::function<void()> onClosed_;
};

}  // namespace CV
