/*
 * Frames each command as a JSON object ending in a NUL byte and queues it for one-at-a-time
 * writing on the io thread, while the other pipe is read in chunks and split at NULs. Messages
 * with an integer id are matched by id to the pending reply handlers, and messages with a method
 * go to the event handler. Any read or write error, or close(), runs shutDown(), which closes both
 * descriptors, answers every pending command with "pipe closed" and calls the closed handler once.
 */
#include "korrin/kr_devtools_client.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/logger.h"

namespace CV {
namespace {

LoggingComponent* log() {
    static LoggingComponent* c = Logger::instance().getComponent("Chromium");
    return c;
}

// The rapidjson writer escapes the text and adds the surrounding quotes, so method and session
// names become valid JSON strings.
std::string quoted(const std::string& s) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    return buf.GetString();
}

}  // namespace

KrDevToolsClient::KrDevToolsClient(boost::asio::io_context& io, int writeFd, int readFd)
    : io_(io), out_(io, writeFd), in_(io, readFd) {}

KrDevToolsClient::~KrDevToolsClient() {
    boost::system::error_code ec;
    out_.close(ec);
    in_.close(ec);
}

// shared_from_this() requires the client to be owned by a shared_ptr already; each queued
// operation holds a reference, which keeps the client alive until reading stops.
void KrDevToolsClient::start() {
    boost::asio::post(io_, [self = shared_from_this()] { self->readMore(); });
}

int KrDevToolsClient::send(const std::string& method, const std::string& paramsJson,
                           const std::string& sessionId, ReplyHandler onReply) {
    int id = nextId_.fetch_add(1);
    // Example: send("Fetch.enable", "", "S1") with id 7 builds
    // {"id":7,"method":"Fetch.enable","params":{},"sessionId":"S1"} plus a NUL; paramsJson is
    // inserted as given, without checking.
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":" + quoted(method) +
                       ",\"params\":" + (paramsJson.empty() ? std::string("{}") : paramsJson);
    if (!sessionId.empty())
        text += ",\"sessionId\":" + quoted(sessionId);
    text += "}";
    text.push_back('\0');
    boost::asio::post(io_, [self = shared_from_this(), id, text = std::move(text),
                            onReply = std::move(onReply)]() mutable {
        if (self->closed_) {
            if (onReply) {
                KrDevToolsReply r{false, "pipe closed", nullptr};
                onReply(r);
            }
            return;
        }
        // A command sent without a handler gets no pending entry, so its reply is later found
        // nowhere and ignored.
        if (onReply)
            self->pending_.emplace(id, std::move(onReply));
        self->writes_.push_back(std::move(text));
        // A write starts only when the queue was empty; otherwise the running write's completion
        // continues the chain, so two async_write calls never overlap on the pipe.
        if (self->writes_.size() == 1)
            self->writeNext();
    });
    return id;
}

void KrDevToolsClient::writeNext() {
    // The buffer points into the front string; deque push_back leaves existing elements in place,
    // so that string stays valid until the completion pops it.
    boost::asio::async_write(out_, boost::asio::buffer(writes_.front()),
                             [self = shared_from_this()](boost::system::error_code ec, size_t) {
                                 if (ec) {
                                     self->shutDown();
                                     return;
                                 }
                                 self->writes_.pop_front();
                                 if (!self->writes_.empty() && !self->closed_)
                                     self->writeNext();
                             });
}

void KrDevToolsClient::readMore() {
    if (closed_)
        return;
    in_.async_read_some(boost::asio::buffer(chunk_), [self = shared_from_this()](
                                                         boost::system::error_code ec, size_t n) {
        if (ec) {
            self->shutDown();
            return;
        }
        self->readBuffer_.append(self->chunk_, n);
        // Example: a buffer holding A, NUL, B hands "A" to handleMessage, and the erase keeps "B"
        // until the next chunk completes it.
        size_t start = 0;
        for (;;) {
            size_t end = self->readBuffer_.find('\0', start);
            if (end == std::string::npos)
                break;
            self->handleMessage(std::string_view(self->readBuffer_).substr(start, end - start));
            start = end + 1;
        }
        self->readBuffer_.erase(0, start);
        self->readMore();
    });
}

void KrDevToolsClient::handleMessage(std::string_view text) {
    std::string error;
    auto doc = json::tryParse(text, &error);
    if (!doc || !doc->IsObject()) {
        LogLine(log(), kLogWarning) << "Unreadable protocol message: " << error;
        return;
    }
    const json::Value* id = json::find(*doc, "id");
    if (id && id->IsInt()) {
        auto it = pending_.find(id->GetInt());
        if (it == pending_.end())
            return;
        ReplyHandler handler = std::move(it->second);
        pending_.erase(it);
        KrDevToolsReply reply{true, {}, nullptr};
        if (const json::Value* err = json::find(*doc, "error"); err && err->IsObject()) {
            reply.ok = false;
            const json::Value* m = json::find(*err, "message");
            reply.error = m && m->IsString() ? m->GetString() : "protocol error";
        } else if (const json::Value* result = json::find(*doc, "result")) {
            // The result pointer refers into doc, which is destroyed when this call returns, so
            // handlers must copy anything they keep.
            reply.result = result;
        }
        handler(reply);
        return;
    }
    const json::Value* method = json::find(*doc, "method");
    if (!method || !method->IsString() || !onEvent_)
        return;
    // An event without an object params gets this empty object, and one without a session gets an
    // empty sessionId.
    static const json::Value kEmpty(rapidjson::kObjectType);
    const json::Value* params = json::find(*doc, "params");
    const json::Value* session = json::find(*doc, "sessionId");
    onEvent_(method->GetString(), params && params->IsObject() ? *params : kEmpty,
             session && session->IsString() ? session->GetString() : std::string());
}

void KrDevToolsClient::close() {
    // On the io thread itself (the UI thread, which may then wait for the browser to end),
    // a posted shut-down would only run after that wait.
    if (io_.get_executor().running_in_this_thread()) {
        shutDown();
        return;
    }
    boost::asio::post(io_, [self = shared_from_this()] { self->shutDown(); });
}

void KrDevToolsClient::shutDown() {
    if (closed_)
        return;
    closed_ = true;
    // Closing the descriptors makes outstanding reads and writes complete with an error; that
    // calls shutDown() again, which returns at closed_.
    boost::system::error_code ec;
    out_.close(ec);
    in_.close(ec);
    // The handlers run over a moved-out copy, so nothing they trigger can change the map being
    // walked, and pending_ is left empty.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, handler] : pending) {
        KrDevToolsReply r{false, "pipe closed", nullptr};
        handler(r);
    }
    if (onClosed_)
        onClosed_();
}

}  // namespace CV
