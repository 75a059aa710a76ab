// An in-process stand-in for the background service, for tests and benchmarks of the
// service link while the real service is not available: a Unix stream socket server on
// "<pipe dir>/<name>" that speaks the frame, the handshake and the signed session with a
// key pair of its own, decrypts encrypted requests under the sessions it handed out, and
// answers every other resource through handlers the test installs.
//
// Threads: one server thread accepts and serves connections one after another; handlers
// run on it. Configuration (on, setHandshakeReply) and the request log may be used from any
// thread: one lock guards them. Create the peer after the TempHome that sets the pipe dir.
#pragma once

#include <picojson.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servicelink/brax_session.h"
#include "servicelink/service_frame.h"

namespace tolva::test {

struct PeerRequest {
    CV::ServiceFrame frame;
    std::string payload;    // as it arrived
    std::string plainText;  // the envelope text (decrypted for an encrypted request)
    bool decrypted = false;
    std::string resource;
    double actionType = 0;
    bool hasContent = false;
    picojson::value content;  // the "content" object, null when absent
};

struct PeerReply {
    PeerReply() = default;
    PeerReply(std::uint16_t s, std::string b) : status(s), body(std::move(b)) {}

    std::uint16_t status = 200;
    std::string body;
    // Encrypt the body under the session of the request's connection id.
    bool encrypt = false;
    // Send this payload kind whatever the body is.
    std::optional<std::uint8_t> kind;
    // Write the frame in pieces that end at these offsets, pausing between them so that
    // the client sees them in separate reads.
    std::vector<std::size_t> splitAt;
    // Announce this payload length instead of the body's (then close: a short reply).
    std::optional<std::uint64_t> announcedLength;
    // Close the connection without answering.
    bool hangUp = false;
};

class BraxTestPeer {
  public:
    using Handler = std::function<PeerReply(const PeerRequest&)>;

    // Generates the peer's own RSA-1024 signing key unless a private key PEM is given.
    explicit BraxTestPeer(std::string pipeName = "xbx_link", std::string privateKeyPem = "");
    ~BraxTestPeer();
    BraxTestPeer(const BraxTestPeer&) = delete;
    BraxTestPeer& operator=(const BraxTestPeer&) = delete;

    // Replaces the answer to one resource (the built-in handshake and session included).
    void on(const std::string& resource, Handler handler);
    // The JSON text the built-in handshake answers with.
    void setHandshakeReply(const std::string& json);
    // Sign session messages with a different key than the one publicKeyPem() shows.
    void signWithForeignKey(bool foreign);

    std::string publicKeyPem() const { return publicKeyPem_; }
    // Writes publicKeyPem() to file (for TOLVA_SERVICE_PUBLIC_KEY).
    void writePublicKey(const std::filesystem::path& file) const;
    const std::filesystem::path& socketPath() const { return socketPath_; }

    std::vector<PeerRequest> requests() const;
    std::size_t count(const std::string& resource) const;
    // The session handed out under a connection id.
    std::optional<CV::BraxAuthSession> session(std::uint64_t connectionId) const;

    // Base64 RSA-SHA256 signature of text with the peer's (or the foreign) key.
    std::string sign(const std::string& text, bool foreign = false) const;

    static std::string defaultHandshakeReply();

  private:
    void serve();
    void serveOne(int fd);
    PeerReply answer(const PeerRequest& request);
    PeerReply sessionReply();
    void writeReply(int fd, const PeerRequest& request, const PeerReply& reply);

    std::filesystem::path socketPath_;
    std::string privateKeyPem_;
    std::string foreignKeyPem_;
    std::string publicKeyPem_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex lock_;  // guards everything below
    std::map<std::string, Handler> handlers_;
    std::string handshakeReply_;
    bool foreignSigner_ = false;
    std::vector<PeerRequest> log_;
    std::map<std::uint64_t, CV::BraxAuthSession> sessions_;
    std::uint64_t nextConnectionId_ = 1000;
};

// Builds the JSON text of an object from (key, value) pairs.
std::string jsonObject(const picojson::object& object);

}  // namespace tolva::test
