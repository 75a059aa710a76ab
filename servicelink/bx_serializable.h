// Request content of the service link, written with picojson (sorted keys, compact text):
// the serialisable base, the free-form object with its setters, the client identity of the
// session exchange, and the request envelope that wraps every request.
// Plain values owned by the caller of one service operation; one thread at a time.
#pragma once

#include <picojson.h>

#include <cstdint>
#include <string>

namespace CV {

class BXSerializable {
  public:
    virtual ~BXSerializable() = default;
    // Puts the object's members into target; false when there is nothing to send.
    virtual bool serialize(picojson::object& target) const;
    // Compact JSON of serialize(); throws std::runtime_error "Could not serialize object"
    // when serialize returns false.
    virtual bool toString(std::string& out) const;
};

// One free-form picojson object.
class BXSerializableObj : public BXSerializable {
  public:
    BXSerializableObj() = default;
    explicit BXSerializableObj(picojson::object object) : object_(std::move(object)) {}

    // Replaces target's members with a copy of this object's.
    bool serialize(picojson::object& target) const override;

    void setString(const std::string& key, const std::string& value);
    // A non-finite number throws std::overflow_error, as picojson does.
    void setNumber(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void setValue(const std::string& key, picojson::value value);
    // Inserts the nested object only when its serialize returns true.
    void setObject(const std::string& key, const BXSerializable& nested);

    picojson::object& object() { return object_; }
    const picojson::object& object() const { return object_; }

  private:
    picojson::object object_;
};

// A scratch builder with the same layout as BXSerializableObj.
class _JSON_BUILDER_BX : public BXSerializableObj {  // NOLINT(bugprone-reserved-identifier)
  public:
    using BXSerializableObj::BXSerializableObj;
};

// The client identity sent to the session exchange.
class BXAuthClientInfo : public BXSerializable {
  public:
    static constexpr double kClientStatus = 2436919809.0;
    static constexpr const char* kProtocolVersion = "1.6";

    BXAuthClientInfo(std::string name, std::string version)
        : clientName(std::move(name)), clientVersion(std::move(version)) {}

    bool serialize(picojson::object& target) const override;

    std::string clientName;
    std::string clientVersion;
    std::string clientContext;
    std::string braxProtocolVersion = kProtocolVersion;
};

// Compact JSON text of a value as the link writes it: picojson's form, except that "/" is
// written as itself rather than escaped (resources are paths, and the peer reads them
// byte for byte).
std::string writeCompactJson(const picojson::value& value);

// The JSON text of a request: {"actionType", "content" (left out when the content does not
// serialize), "resource"}, compact, keys in byte order. Throws std::overflow_error when
// actionType is not finite.
std::string buildRequestEnvelope(const std::string& resource, const BXSerializable& content,
                                 double actionType);

}  // namespace CV
