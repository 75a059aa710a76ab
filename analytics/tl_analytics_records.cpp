/*
 * Converts each analytics record to and from a picojson object using fixed member names. serialize
 * writes every field and always returns true. read checks each member through small helpers that
 * require the key to be present with the exact JSON type, and stops at the first mismatch.
 * TlAnalyticsResponse::readText parses a whole reply text before reading it, and reports bad text
 * as false rather than throwing.
 */
#include "analytics/tl_analytics_records.h"

namespace TolvaHub {

namespace {

// On false, out is left unchanged; a key whose value has another type counts as missing.
bool readText(const picojson::object& o, const char* key, std::string& out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->second.is<std::string>())
        return false;
    out = it->second.get<std::string>();
    return true;
}

// JSON numbers are held as double, so integer version and status fields are read into double
// members.
bool readNumber(const picojson::object& o, const char* key, double& out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->second.is<double>())
        return false;
    out = it->second.get<double>();
    return true;
}

bool readFlag(const picojson::object& o, const char* key, bool& out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->second.is<bool>())
        return false;
    out = it->second.get<bool>();
    return true;
}

}  // namespace

bool TlAnalyticsSession::serialize(picojson::object& t) const {
    t["buildDescription"] = picojson::value(buildDescription);
    // The build type goes on the wire as text (e.g. "beta"), not as the numeric constant.
    t["buildType"] = picojson::value(buildType);
    t["hostSignature"] = picojson::value(hostSignature);
    t["machineUser"] = picojson::value(machineUser);
    t["productId"] = picojson::value(productId);
    t["versionMajor"] = picojson::value(versionMajor);
    t["versionMinor"] = picojson::value(versionMinor);
    t["versionBug"] = picojson::value(versionBug);
    t["versionBuild"] = picojson::value(versionBuild);
    return true;
}

bool TlAnalyticsSession::read(const picojson::object& s) {
    // Members are read in order and && stops at the first failure, so those read before it have
    // already been overwritten.
    return readText(s, "buildDescription", buildDescription) &&
           readText(s, "buildType", buildType) && readText(s, "hostSignature", hostSignature) &&
           readText(s, "machineUser", machineUser) && readText(s, "productId", productId) &&
           readNumber(s, "versionMajor", versionMajor) &&
           readNumber(s, "versionMinor", versionMinor) && readNumber(s, "versionBug", versionBug) &&
           readNumber(s, "versionBuild", versionBuild);
}

bool TloAnalyticsEvent::serialize(picojson::object& t) const {
    t["eventName"] = picojson::value(eventName);
    picojson::array items;
    for (const auto& p : parameters) {
        picojson::object item;
        item["key"] = picojson::value(p.key);
        item["value"] = picojson::value(p.value);
        items.emplace_back(std::move(item));
    }
    t["parameters"] = picojson::value(std::move(items));
    t["sessionId"] = picojson::value(sessionId);
    return true;
}

bool TloAnalyticsEvent::read(const picojson::object& s) {
    const auto it = s.find("parameters");
    if (it == s.end() || !it->second.is<picojson::array>())
        return false;
    // Items are collected locally, so a malformed item leaves parameters unchanged; eventName may
    // still be overwritten before sessionId fails.
    std::vector<ParametersItem> items;
    for (const auto& v : it->second.get<picojson::array>()) {
        if (!v.is<picojson::object>())
            return false;
        ParametersItem item;
        if (!readText(v.get<picojson::object>(), "key", item.key) ||
            !readText(v.get<picojson::object>(), "value", item.value))
            return false;
        items.push_back(std::move(item));
    }
    if (!readText(s, "eventName", eventName) || !readText(s, "sessionId", sessionId))
        return false;
    parameters = std::move(items);
    return true;
}

bool TlAnalyticsSessionEnd::serialize(picojson::object& t) const {
    t["leaveSessionOpen"] = picojson::value(leaveSessionOpen);
    t["sessionId"] = picojson::value(sessionId);
    return true;
}

bool TlAnalyticsSessionEnd::read(const picojson::object& s) {
    // leaveSessionOpen must be a JSON boolean; the number 0 or 1 does not match.
    return readFlag(s, "leaveSessionOpen", leaveSessionOpen) && readText(s, "sessionId", sessionId);
}

bool TlAnalyticsResponse::serialize(picojson::object& t) const {
    t["sessionId"] = picojson::value(sessionId);
    t["statusCode"] = picojson::value(statusCode);
    t["statusDescription"] = picojson::value(statusDescription);
    return true;
}

bool TlAnalyticsResponse::readText(const std::string& text) {
    picojson::value v;
    // parse returns a non-empty error string on bad syntax; a valid JSON value that is not an
    // object is also rejected.
    try {
        // picojson throws std::overflow_error for numbers beyond a double's range.
        if (!picojson::parse(v, text).empty() || !v.is<picojson::object>())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    return read(v.get<picojson::object>());
}

bool TlAnalyticsResponse::read(const picojson::object& s) {
    // Qualified because inside this class the member readText(const std::string&) hides the
    // namespace helper of the same name.
    return TolvaHub::readText(s, "sessionId", sessionId) &&
           readNumber(s, "statusCode", statusCode) &&
           TolvaHub::readText(s, "statusDescription", statusDescription);
}

bool TlAnalyticsError::serialize(picojson::object& t) const {
    t["context"] = picojson::value(context);
    t["details"] = picojson::value(details);
    t["errorCode"] = picojson::value(errorCode);
    t["errorDomain"] = picojson::value(errorDomain);
    t["identifier"] = picojson::value(identifier);
    t["overview"] = picojson::value(overview);
    return true;
}

bool TlAnalyticsError::read(const picojson::object& s) {
    // errorCode must be a number; all the other members must be strings.
    return readText(s, "context", context) && readText(s, "details", details) &&
           readNumber(s, "errorCode", errorCode) && readText(s, "errorDomain", errorDomain) &&
           readText(s, "identifier", identifier) && readText(s, "overview", overview);
}

// The cast to long long prints the code as "1001", not std::to_string(double)'s "1001.000000"; any
// fraction is dropped. Example: "Error: [TolvaHub: General/service.notavailable 1001] An error has
// occurred. (service: The connection to the service was rejected or the service is unavailable)".
std::string TlAnalyticsError::describe() const {
    return "Error: [TolvaHub: " + errorDomain + "/" + identifier + " " +
           std::to_string(static_cast<long long>(errorCode)) + "] " + overview + " (" + context +
           ": " + details + ")";
}

}  // namespace TolvaHub
