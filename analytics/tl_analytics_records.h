// The wire records of analytics (picojson, as the service link writes them): the session
// opened at start, one event, the end of a session, the service's reply to each call, and the
// error record handed to the error callback. Each writes itself with BXSerializable and reads
// itself back from a JSON object (read returns false when a member is missing or mistyped).
// Plain values; one thread at a time.
#pragma once

#include <picojson.h>

#include <string>
#include <utility>
#include <vector>

#include "servicelink/bx_serializable.h"

namespace TolvaHub {

class TlAnalyticsSession : public CV::BXSerializable {
  public:
    bool serialize(picojson::object& target) const override;
    bool read(const picojson::object& source);

    std::string buildDescription;
    std::string buildType;
    std::string hostSignature;
    std::string machineUser;
    std::string productId;
    double versionMajor = 0;
    double versionMinor = 0;
    double versionBug = 0;
    double versionBuild = 0;
};

class TloAnalyticsEvent : public CV::BXSerializable {
  public:
    struct ParametersItem {
        std::string key;
        std::string value;
    };
    bool serialize(picojson::object& target) const override;
    bool read(const picojson::object& source);

    std::string eventName;
    std::vector<ParametersItem> parameters;
    std::string sessionId;
};

class TlAnalyticsSessionEnd : public CV::BXSerializable {
  public:
    bool serialize(picojson::object& target) const override;
    bool read(const picojson::object& source);

    bool leaveSessionOpen = false;
    std::string sessionId;
};

class TlAnalyticsResponse : public CV::BXSerializable {
  public:
    bool serialize(picojson::object& target) const override;
    // The whole reply text; false when it is not an object of this shape (never throws).
    bool readText(const std::string& text);
    bool read(const picojson::object& source);

    std::string sessionId;
    double statusCode = 0;
    std::string statusDescription;
};

// A failure of analytics as the error callback and the log see it.
class TlAnalyticsError : public CV::BXSerializable {
  public:
    bool serialize(picojson::object& target) const override;
    bool read(const picojson::object& source);
    // "Error: [TolvaHub: <domain>/<identifier> <code>] <overview> (<context>: <details>)".
    std::string describe() const;

    std::string context;
    std::string details;
    std::string errorDomain;
    std::string identifier;
    std::string overview;
    double errorCode = 0;
};

}  // namespace TolvaHub
