// The test peer on AF_UNIX stream sockets.
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/known_folders.h"
#include "servicelink/aes_encryption_v1_0.h"
#include "servicelink/session_signer.h"
#include "tests/servicelink/brax_test_peer.h"

namespace tolva::test {

namespace {

std::string newPrivateKeyPem() {
    return CV::SessionSigner::generatePrivateKeyPem();
}

std::string publicPemOf(const std::string& privatePem) {
    return CV::SessionSigner(privatePem).publicKeyPem();
}

// Fills n bytes from OpenSSL's generator; sessionReply uses it for each session's 32-byte key and
// 16-byte IV.
std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

// Loops until every byte is sent, retrying on EINTR. MSG_NOSIGNAL makes a send to a closed client
// return an error instead of raising SIGPIPE. Any error or zero-byte send reports false.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Cuts the text at its first NUL byte, so trailing zero bytes in decrypted text do not reach the
// JSON parser.
std::string upToZero(std::string s) {
    const auto z = s.find('\0');
    if (z != std::string::npos)
        s.resize(z);
    return s;
}

}  // namespace

// serialize(false) produces compact text, not prettified.
std::string jsonObject(const picojson::object& object) {
    return picojson::value(object).serialize(false);
}

// Default handshake answer; its brax.session value is the token the client tests expect later
// requests to carry.
std::string BraxTestPeer::defaultHandshakeReply() {
    picojson::object o;
    o["brax.api.version"] = picojson::value("1.6");
    o["brax.session"] = picojson::value("peer-session-token");
    o["http-port"] = picojson::value(8421.0);
    o["ws-port"] = picojson::value(8422.0);
    o["brax.app.version"] = picojson::value("3.1.0.7");
    o["brax.buildstamp"] = picojson::value("peer-build");
    o["brax.db.version"] = picojson::value(12.0);
    return jsonObject(o);
}

// The key pair is fixed before the socket exists. A stale socket file at the path is removed so
// bind does not fail on an existing address, and the socket is made owner-only before listening.
// The server thread starts last, once listenFd_ is ready.
BraxTestPeer::BraxTestPeer(std::string pipeName, std::string privateKeyPem)
    : privateKeyPem_(privateKeyPem.empty() ? newPrivateKeyPem() : std::move(privateKeyPem)),
      handshakeReply_(defaultHandshakeReply()) {
    publicKeyPem_ = publicPemOf(privateKeyPem_);
    socketPath_ = platform::KnownFolders::pipeDir() / pipeName;
    std::filesystem::create_directories(socketPath_.parent_path());
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);

    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socketPath_.string();
    // sun_path must hold the path plus its terminating NUL, so a path of that size or longer is
    // refused.
    if (listenFd_ < 0 || p.size() >= sizeof(addr.sun_path)) {
        throw std::runtime_error("peer: cannot make socket");
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(p.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("peer: cannot listen on " + p);
    }
    thread_ = std::thread([this] { serve(); });
}

// stopping_ is set before connecting, so the serve loop, woken from accept by this connection,
// sees the flag and returns instead of serving it. The thread is joined before the descriptors
// close.
BraxTestPeer::~BraxTestPeer() {
    stopping_.store(true);
    // Wake the blocked accept with a connection of our own.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socketPath_.string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    thread_.join();
    ::close(s);
    ::close(listenFd_);
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
}

// Stored under the lock, so it may be called while the server thread answers; answer() copies the
// handler out before calling it.
void BraxTestPeer::on(const std::string& resource, Handler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_[resource] = std::move(handler);
}

void BraxTestPeer::setHandshakeReply(const std::string& json) {
    std::lock_guard<std::mutex> guard(lock_);
    handshakeReply_ = json;
}

// The foreign key is generated once, on first use, and kept for later switches back and forth.
void BraxTestPeer::signWithForeignKey(bool foreign) {
    std::lock_guard<std::mutex> guard(lock_);
    foreignSigner_ = foreign;
    if (foreign && foreignKeyPem_.empty())
        foreignKeyPem_ = newPrivateKeyPem();
}

void BraxTestPeer::writePublicKey(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << publicKeyPem_;
}

// Returns a copy, so callers can iterate without holding the lock while the server keeps
// appending.
std::vector<PeerRequest> BraxTestPeer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::size_t BraxTestPeer::count(const std::string& resource) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (const auto& r : log_)
        n += r.resource == resource ? 1 : 0;
    return n;
}

// Copied out under the lock. Returns nullopt when no session was issued under that id.
std::optional<CV::BraxAuthSession> BraxTestPeer::session(std::uint64_t connectionId) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = sessions_.find(connectionId);
    if (it == sessions_.end())
        return std::nullopt;
    return it->second;
}

// Only the key choice is read under the lock; the signing itself happens outside it.
std::string BraxTestPeer::sign(const std::string& text, bool foreign) const {
    std::string pem;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pem = foreign ? foreignKeyPem_ : privateKeyPem_;
    }
    return CV::SessionSigner(pem).sign(text);
}

// Connections are accepted and served one at a time on this thread, so requests are handled
// strictly in arrival order. An accept error other than EINTR ends the loop.
void BraxTestPeer::serve() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (stopping_.load()) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        serveOne(fd);
        ::close(fd);
    }
}

// Reads until the assembler holds a whole frame; a close or read error before that drops the
// request without logging it. An encrypted payload is base64-decoded and decrypted with the key
// and IV of the session issued under the frame's connection id. With no such session or a failed
// decryption, plainText stays the raw payload and decrypted stays false.
void BraxTestPeer::serveOne(int fd) {
    CV::ServiceFrameAssembler assembler;
    std::vector<char> buffer(65536);
    while (!assembler.complete()) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        assembler.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    PeerRequest request;
    request.frame = assembler.frame();
    request.payload = assembler.payload();
    request.plainText = request.payload;
    if (request.frame.payloadKind == CV::kPayloadKindEncrypted) {
        const auto s = session(request.frame.connectionId);
        if (s) {
            auto plain = CV::AESEncryption_v1_0::aesCrypt(
                CV::eAesDirection::decrypt, CV::base64Decode(request.payload), s->key, s->iv);
            if (plain) {
                request.plainText = upToZero(*plain);
                request.decrypted = true;
            }
        }
    }
    // Fields are taken only from a JSON object envelope. A non-numeric actionType stays 0, and a
    // missing content leaves hasContent false and content null.
    picojson::value envelope;
    if (picojson::parse(envelope, request.plainText).empty() && envelope.is<picojson::object>()) {
        const auto& o = envelope.get<picojson::object>();
        if (auto it = o.find("resource"); it != o.end())
            request.resource = it->second.to_str();
        if (auto it = o.find("actionType"); it != o.end() && it->second.is<double>()) {
            request.actionType = it->second.get<double>();
        }
        if (auto it = o.find("content"); it != o.end()) {
            request.hasContent = true;
            request.content = it->second;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(request);
    }
    writeReply(fd, request, answer(request));
}

// An installed handler takes priority even over the built-in handshake, session and login answers.
// It runs outside the lock, so it may call the peer's locking methods. Unknown resources get 404
// naming the resource.
PeerReply BraxTestPeer::answer(const PeerRequest& request) {
    Handler handler;
    std::string handshake;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = handlers_.find(request.resource); it != handlers_.end()) {
            handler = it->second;
        }
        handshake = handshakeReply_;
    }
    if (handler)
        return handler(request);
    if (request.resource == "/brax/v1/handshake")
        return PeerReply{200, handshake};
    if (request.resource == "/brax/v1/session")
        return sessionReply();
    if (request.resource == "/brax/v1/useraccount/o2login") {
        // The built-in login accepts only a request decrypted under a known session. It echoes the
        // machine user and refresh token back in an encrypted reply.
        if (!request.decrypted)
            return PeerReply{400, "login must be encrypted"};
        picojson::object account;
        account["useracct_email"] = picojson::value("user@example.test");
        account["useracct_machineUSER"] = request.content.get("useracct_machineUSER");
        account["useracct_refreshtoken"] = request.content.get("refresh_token");
        PeerReply reply{200, jsonObject(account)};
        reply.encrypt = true;
        return reply;
    }
    return PeerReply{404, "no such resource: " + request.resource};
}

// Allocates the next connection id under the lock, starting at 1000. It records the session with a
// fresh key and IV so later encrypted requests on that id can be decrypted. The signed text is the
// compact JSON of msg, sent as a string beside its signature, so the signature covers exactly the
// text carried in msg.
PeerReply BraxTestPeer::sessionReply() {
    CV::BraxAuthSession s;
    bool foreign = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        s.connectionId = nextConnectionId_++;
        foreign = foreignSigner_;
    }
    s.braxApiVersion = "1.6";
    s.httpPort = 8421;
    s.wsPort = 8422;
    s.braxBuildStamp = "peer-build";
    s.braxServerVersion = "3.1.0.7";
    s.key = randomBytes(32);
    s.iv = randomBytes(16);
    picojson::object msg;
    msg["connectionId"] = picojson::value(static_cast<double>(s.connectionId));
    msg["braxApiVersion"] = picojson::value(s.braxApiVersion);
    msg["braxHttp"] = picojson::value(static_cast<double>(s.httpPort));
    msg["braxWs"] = picojson::value(static_cast<double>(s.wsPort));
    msg["braxBuildStamp"] = picojson::value(s.braxBuildStamp);
    msg["braxServerVersion"] = picojson::value(s.braxServerVersion);
    msg["braxAuth"] = picojson::value(CV::base64Encode(s.key));
    msg["braxVec"] = picojson::value(CV::base64Encode(s.iv));
    const std::string text = jsonObject(msg);
    {
        std::lock_guard<std::mutex> guard(lock_);
        sessions_[s.connectionId] = s;
    }
    picojson::object reply;
    reply["msg"] = picojson::value(text);
    reply["signature"] = picojson::value(sign(text, foreign));
    return PeerReply{200, jsonObject(reply)};
}

// The reply frame echoes the request's connection id. Encryption uses that connection's session;
// without one, the body becomes a fixed placeholder. kind and announcedLength override what the
// body implies, so tests can send malformed replies.
void BraxTestPeer::writeReply(int fd, const PeerRequest& request, const PeerReply& reply) {
    if (reply.hangUp)
        return;
    CV::ServiceFrame frame;
    frame.status = reply.status;
    frame.connectionId = request.frame.connectionId;
    std::string body = reply.body;
    frame.payloadKind = CV::kPayloadKindJson;
    if (reply.encrypt) {
        const auto s = session(request.frame.connectionId);
        auto cipher =
            s ? CV::AESEncryption_v1_0::aesCrypt(CV::eAesDirection::encrypt, body, s->key, s->iv)
              : std::nullopt;
        body = cipher ? CV::base64Encode(*cipher) : std::string("not encryptable");
        frame.payloadKind = CV::kPayloadKindEncrypted;
    }
    if (reply.kind)
        frame.payloadKind = *reply.kind;
    frame.payloadLength = reply.announcedLength ? *reply.announcedLength : body.size();
    const auto preamble = frame.encodePreamble();
    std::string bytes(preamble.data(), preamble.size());
    bytes += body;
    std::size_t from = 0;
    // Cuts outside the frame, or not past the previous cut, are skipped. E.g. splitAt {10, 5, 20}
    // on 30 bytes writes 0..10, skips 5, writes 10..20, then writes the rest.
    for (std::size_t cut : reply.splitAt) {
        if (cut <= from || cut >= bytes.size())
            continue;
        if (!writeAll(fd, bytes.data() + from, cut - from))
            return;
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    writeAll(fd, bytes.data() + from, bytes.size() - from);
}

}  // namespace tolva::test
