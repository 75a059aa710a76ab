/*
 * Runs the handshake and the signed session exchange that open a conversation with the service,
 * and turns failures into integer result codes. runHandshake builds the request, sends it on its
 * own BraxConnection and passes the reply to readHandshakeReply, which fills the result and the
 * process-wide session token. requestAuthSession checks the signature on a session reply, and
 * readSessionMessage then decodes it. Tracing and the client token are process-wide and shared by
 * every call: the token sits behind a mutex, and the tracing flag is atomic.
 */
#include "servicelink/brax_handshake.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "foundation/logger.h"
#include "platform/current_process.h"
#include "platform/instance_lock.h"

namespace CV {

namespace {

constexpr const char* kTraceComponent = "BraxLink";

// Read when the trace component is first built; after that only setBraxLinkTracing changes the
// level.
std::atomic<bool> gTracing{false};

// The channel of the link's trace lines, silent (info level) unless tracing is on.
LoggingComponent* traceComponent() {
    // Built on the first call, and C++ makes that setup thread-safe; the level comes from gTracing
    // at that moment.
    static LoggingComponent* const component = [] {
        auto* c = Logger::instance().getComponent(kTraceComponent);
        c->setLevel(gTracing.load() ? kLogDebug : kLogInfo);
        return c;
    }();
    return component;
}

void trace(const std::string& line) {
    traceComponent()->debug(line);
}

std::mutex& clientTokenLock() {
    static std::mutex lock;
    return lock;
}

std::string& clientTokenValue() {  // guarded by clientTokenLock()
    // Starts as the default token; callers never see an empty value, because
    // setHandshakeClientToken swaps an empty string for the default.
    static std::string token = kDefaultHandshakeClientToken;
    return token;
}

// Checks only that the key is present, not the type; an absent key throws "missing field".
const picojson::value& requiredMember(const picojson::object& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end())
        throw std::runtime_error("missing field");
    return it->second;
}

}  // namespace

// Fields are checked in a fixed order: api version, then session token, then the optional keys.
// Optional keys missing from the reply leave their result fields as the caller passed them in.
void readHandshakeReply(const std::string& reply, BraxHandshakeResult& result) {
    picojson::value root;
    if (!picojson::parse(root, reply).empty())
        throw std::runtime_error("parse error");
    // Throws picojson's type-mismatch text when the top level is not an object.
    const auto& obj = root.get<picojson::object>();

    result.apiVersion = requiredMember(obj, "brax.api.version").to_str();
    if (result.apiVersion.empty())
        throw std::runtime_error("invalid api version");
    result.sessionToken = requiredMember(obj, "brax.session").to_str();
    // Written before the check: an empty token from the service empties ours too.
    setCurrentSessionToken(result.sessionToken);
    if (result.sessionToken.empty())
        throw std::runtime_error("invalid token");

    auto optional = [&](const char* key) -> const picojson::value* {
        const auto it = obj.find(key);
        return it == obj.end() ? nullptr : &it->second;
    };
    // Ports arrive as JSON numbers; 8080.0 gives 8080, and a string port throws a type mismatch.
    if (const auto* v = optional("http-port"))
        result.httpPort = truncateToInt32(v->get<double>());
    if (const auto* v = optional("ws-port"))
        result.wsPort = truncateToInt32(v->get<double>());
    if (const auto* v = optional("brax.app.version"))
        result.appVersion = v->to_str();
    if (const auto* v = optional("brax.buildstamp"))
        result.buildStamp = v->to_str();
    if (const auto* v = optional("brax.db.version"))
        result.dbVersion = v->to_str();
    // Once "webConfig" is present, each of its eight strings and "tl" are required. A missing one
    // reads as null, and get<std::string> then throws.
    if (const auto* v = optional("webConfig")) {
        // The result is discarded; the call only makes a non-object webConfig throw before any
        // member is read.
        v->get<picojson::object>();
        result.serviceVariation = v->get("serviceVariation").get<std::string>();
        result.authToken = v->get("authToken").get<std::string>();
        result.endpointUrl = v->get("endpointUrl").get<std::string>();
        const auto& tl = v->get("tl");
        tl.get<picojson::object>();
        result.urlIdP = tl.get("urlIdP").get<std::string>();
        result.urlStore = tl.get("urlStore").get<std::string>();
        result.urlProfile = tl.get("urlProfile").get<std::string>();
        result.o2ClientId = tl.get("o2ClientId").get<std::string>();
        result.o2ClientSec = tl.get("o2ClientSec").get<std::string>();
    }
}

namespace {

BraxAuthSession readSessionMessage(const std::string& msg) {
    picojson::value root;
    if (!picojson::parse(root, msg).empty() || !root.is<picojson::object>()) {
        throw std::runtime_error(kMsgSessionRxError);
    }
    // picojson's get returns a null value for an absent key, so a missing member and an explicit
    // null both fail with kMsgSessionRxError.
    auto member = [&](const char* key) -> const picojson::value& {
        const auto& v = root.get(key);
        if (v.is<picojson::null>())
            throw std::runtime_error(kMsgSessionRxError);
        return v;
    };
    auto number = [&](const char* key) {
        const auto& v = member(key);
        if (!v.is<double>())
            throw std::runtime_error(kMsgSessionRxError);
        return v.get<double>();
    };
    auto text = [&](const char* key) {
        const auto& v = member(key);
        if (!v.is<std::string>())
            throw std::runtime_error(kMsgSessionRxError);
        return v.get<std::string>();
    };
    BraxAuthSession s;
    // A connectionId of 12.9 gives 12; a negative or non-finite id goes through truncateToUint64's
    // rules.
    s.connectionId = truncateToUint64(number("connectionId"));
    s.braxApiVersion = text("braxApiVersion");
    s.httpPort = truncateToInt32(number("braxHttp"));
    s.wsPort = truncateToInt32(number("braxWs"));
    s.braxBuildStamp = text("braxBuildStamp");
    s.braxServerVersion = text("braxServerVersion");
    // The key and IV travel base64-encoded and are stored decoded.
    s.key = base64Decode(text("braxAuth"));
    s.iv = base64Decode(text("braxVec"));
    return s;
}

}  // namespace

// The flag is stored first. If this call is the one that builds the component, the component
// starts at the new level, and setLevel then applies it as well.
void setBraxLinkTracing(bool on) {
    gTracing.store(on);
    traceComponent()->setLevel(on ? kLogDebug : kLogInfo);
}

void setHandshakeClientToken(const std::string& token) {
    std::lock_guard<std::mutex> guard(clientTokenLock());
    clientTokenValue() = token.empty() ? std::string(kDefaultHandshakeClientToken) : token;
}

std::string handshakeClientToken() {
    std::lock_guard<std::mutex> guard(clientTokenLock());
    return clientTokenValue();
}

std::int32_t truncateToInt32(double value) {
    // 9.2e18 keeps the value inside the int64_t range, so the cast below is defined.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        return 0;
    // Truncates toward zero, then keeps the low 32 bits: 4294967297.7 gives 4294967297, then 1. A
    // value of -1.5 gives -1, then 0xffffffff, which reads back as -1.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::int64_t>(value) & 0xffffffffLL));
}

std::uint64_t truncateToUint64(double value) {
    if (!std::isfinite(value))
        return 0;
    // The bound is 2^64, the first value too large for uint64_t.
    if (value >= 0 && value < 18446744073709551616.0)
        return static_cast<std::uint64_t>(value);
    if (value < 0 && value > -9.2e18) {
        // Negatives wrap modulo 2^64: -3.7 gives -3, then 18446744073709551613.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    }
    return 0;
}

int braxResultCode(const BraxConnectionException& e) {
    if (e.status() == 0)
        return -1;
    // Wraps to a signed 8-bit value: status 391 gives 1, and status 200 gives -190, which wraps to
    // 66.
    return static_cast<std::int8_t>(static_cast<int>(e.status()) - 390);
}

int braxResultCodeFromText(std::string_view text) {
    static constexpr std::string_view kMarker = "ERROR(";
    const auto start = text.find(kMarker);
    if (start == std::string_view::npos)
        return -1;
    const auto digits = text.substr(start + kMarker.size());
    const auto end = digits.find(')');
    // "ERROR()" has no digits and gives -1. Only the first "ERROR(" in the text is looked at.
    if (end == std::string_view::npos || end == 0)
        return -1;
    int value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + end, value);
    // Every character up to ")" has to be part of the number: "ERROR(42)" gives 42 and "ERROR(-5)"
    // gives -5, while "ERROR(4x)" gives -1.
    if (ec != std::errc() || ptr != digits.data() + end)
        return -1;
    return value;
}

int braxResultCodeOf(const std::exception_ptr& e, std::string* text) {
    try {
        // The connection-exception handler comes first, so those errors map by status code rather
        // than by parsing their text.
        std::rethrow_exception(e);
    } catch (const BraxConnectionException& b) {
        if (text)
            *text = b.what();
        return braxResultCode(b);
    } catch (const std::exception& x) {
        if (text)
            *text = x.what();
        return braxResultCodeFromText(x.what());
    } catch (...) {
        if (text)
            *text = "unknown exception";
        return -2;
    }
}

BraxAuthSession requestAuthSession(const BXAuthClientInfo& clientInfo) {
    BraxConnection connection;
    // The session exchange uses its own connection, which is closed before the reply is parsed, so
    // a bad reply leaves no connection open.
    connection.open();
    const std::string reply = connection.send(kSessionResource, clientInfo, kBraxActionType);
    connection.close();

    picojson::value root;
    if (!picojson::parse(root, reply).empty())
        throw std::runtime_error(kMsgSessionRxError);
    // A missing or non-text member fails with picojson's own type-mismatch text.
    const std::string signature = root.get("signature").get<std::string>();
    const std::string msg = root.get("msg").get<std::string>();
    // Any nonzero result from verifySignature rejects the reply before the message is decoded.
    if (verifySignature(msg, signature) != 0)
        throw std::runtime_error(kMsgSessionRxError);
    return readSessionMessage(msg);
}

int runHandshake(BraxHandshakeResult& result, std::string* failure) {
    try {
        // The result is reset before the request is built; readHandshakeReply then writes only the
        // fields it finds.
        result.reset();
        BXSerializableObj content;
        // The token is read under its lock on each call, so a setHandshakeClientToken call takes
        // effect at the next handshake.
        content.setString("client", handshakeClientToken());
        picojson::object info;
        info["api"] = picojson::value("corvane.product-api");
        info["api-version"] = picojson::value("1.0");
        content.setValue("clientInfo", picojson::value(std::move(info)));
        content.setNumber("client_pid", static_cast<double>(platform::currentProcessId()));

        BraxConnection connection;
        trace("Calling BraxConnection.connect...");
        connection.open();
        // A failed open is checked here and returns -1 directly, without raising an exception.
        if (!connection.isConnected()) {
            trace("ERROR: failed to connect to service.");
            if (failure)
                *failure = "failed to connect to service";
            return -1;
        }
        trace("Sending handshake message..");
        const std::string reply = connection.send(kHandshakeResource, content, kBraxActionType);
        trace("Got a response...");
        try {
            readHandshakeReply(reply, result);
        } catch (...) {
            trace("Exception caught during handshake response validation.");
            throw;
        }
        connection.close();
        return 0;
    } catch (const BraxConnectionException& e) {
        trace(std::string("Exception caught during handshake: ") + e.what());
        if (failure)
            *failure = e.what();
        return braxResultCode(e);
    } catch (const std::exception& e) {
        // Only this handler and the catch-all below also print to standard output.
        std::cout << "Exception caught from handshake: " << e.what() << std::endl;
        trace(std::string("Exception during handshake: ") + e.what());
        if (failure)
            *failure = e.what();
        return braxResultCodeFromText(e.what());
    } catch (...) {
        std::cout << "Unknown exception occcurred during handshake." << std::endl;
        trace("Unknown exception occcurred during handshake.");
        if (failure)
            *failure = "Unknown exception occcurred during handshake.";
        return -2;
    }
}

}  // namespace CV
