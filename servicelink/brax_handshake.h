// The start of every service conversation: the handshake that yields the process-wide
// session token and the service's configuration, the signed session exchange that yields
// the AES key and IV of the encrypted account login, and the scheme that turns failures
// into the service result codes. Synchronous and blocking; each call opens its own
// connection, so calls may run in parallel on any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "servicelink/brax_connection.h"
#include "servicelink/brax_session.h"
#include "servicelink/bx_serializable.h"

namespace CV {

inline constexpr const char* kHandshakeResource = "/brax/v1/handshake";
inline constexpr const char* kSessionResource = "/brax/v1/session";
// The client token the handshake presents unless a setting replaces it.
inline constexpr const char* kDefaultHandshakeClientToken = "q7mzv2kdpxne";
inline constexpr const char* kMsgSessionRxError = "BraxAuthSession rx error";

// The handshake's trace lines go to the "BraxLink" log channel at debug level; they are
// silent unless tracing is turned on.
void setBraxLinkTracing(bool on);

// The client token sent by the handshake (a setting; empty restores the default).
void setHandshakeClientToken(const std::string& token);
std::string handshakeClientToken();

// The signed session exchange: sends the client info to "/brax/v1/session", checks the
// signature of the reply with the service public key and reads the session from it.
// Throws BraxConnectionException for pipe failures, std::runtime_error "BraxAuthSession rx
// error" for a bad signature or a malformed session, and picojson's type-mismatch text when
// "signature" or "msg" is missing or not a string.
BraxAuthSession requestAuthSession(const BXAuthClientInfo& clientInfo);

// The handshake: fills result and the process-wide session token. Never throws; returns 0
// or a result code (see braxResultCode). When failure is given it receives the text of what
// went wrong.
int runHandshake(BraxHandshakeResult& result, std::string* failure = nullptr);

// Reads a handshake reply into result and the process-wide session token; throws
// std::runtime_error ("parse error", "missing field", "invalid api version", "invalid token"
// or picojson's type-mismatch texts).
void readHandshakeReply(const std::string& reply, BraxHandshakeResult& result);

// Result codes of the service link: a BraxConnectionException gives its status minus 390 as
// a signed 8-bit number (-1 without a status); another exception gives the integer written
// between "ERROR(" and the next ")" in its text (-1 without one); anything else -2.
int braxResultCode(const BraxConnectionException& e);
int braxResultCodeFromText(std::string_view text);
// The code and text of the exception in flight (call inside a catch block).
int braxResultCodeOf(const std::exception_ptr& e, std::string* text = nullptr);

// Converts a JSON number to the integer widths of the wire without undefined behaviour:
// truncated toward zero and wrapped; non-finite or out-of-range values give 0.
std::int32_t truncateToInt32(double value);
std::uint64_t truncateToUint64(double value);

}  // namespace CV
