#include "servicelink/bx_serializable.h"

#include <stdexcept>

namespace CV {

bool BXSerializable::serialize(picojson::object&) const {
    return false;
}

bool BXSerializable::toString(std::string& out) const {
    picojson::object obj;
    if (!serialize(obj))
        throw std::runtime_error("Could not serialize object");
    out = picojson::value(std::move(obj)).serialize(false);
    return true;
}

bool BXSerializableObj::serialize(picojson::object& target) const {
    if (&target != &object_)
        target = object_;
    return true;
}

void BXSerializableObj::setString(const std::string& key, const std::string& value) {
    object_[key] = picojson::value(value);
}

void BXSerializableObj::setNumber(const std::string& key, double value) {
    object_[key] = picojson::value(value);
}

void BXSerializableObj::setBool(const std::string& key, bool value) {
    object_[key] = picojson::value(value);
}

void BXSerializableObj::setValue(const std::string& key, picojson::value value) {
    object_[key] = std::move(value);
}

void BXSerializableObj::setObject(const std::string& key, const BXSerializable& nested) {
    picojson::object inner;
    if (nested.serialize(inner))
        object_[key] = picojson::value(std::move(inner));
}

bool BXAuthClientInfo::serialize(picojson::object& target) const {
    target["clientName"] = picojson::value(clientName);
    target["clientVersion"] = picojson::value(clientVersion);
    target["clientContext"] = picojson::value(clientContext);
    target["braxProtocolVersion"] = picojson::value(braxProtocolVersion);
    target["clientStatus"] = picojson::value(kClientStatus);
    return true;
}

std::string buildRequestEnvelope(const std::string& resource, const BXSerializable& content,
                                 double actionType) {
    picojson::object envelope;
    envelope["actionType"] = picojson::value(actionType);
    picojson::object inner;
    if (content.serialize(inner))
        envelope["content"] = picojson::value(std::move(inner));
    envelope["resource"] = picojson::value(resource);
    return picojson::value(std::move(envelope)).serialize(false);
}

}  // namespace CV
