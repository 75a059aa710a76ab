/*
 * Turns request content into compact picojson text. Each object fills a picojson::object through
 * serialize, then toString and buildRequestEnvelope write it out through writeCompactJson, which
 * keeps "/" unescaped. BXSerializableObj holds its own object and copies it out, BXAuthClientInfo
 * writes fixed keys, and the envelope wraps any content with its resource and action type.
 */
#include "servicelink/bx_serializable.h"

#include <stdexcept>

namespace CV {

std::string writeCompactJson(const picojson::value& value) {
    const std::string escaped = value.serialize(false);
    // picojson escapes every "/" as "\/" and every backslash as "\\", so a backslash always
    // starts a two-character escape: undo only the escapes of "/".
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // A backlash followed by "/" gives only the "/", and any other escape keeps both
        // characters; for example "a\/b" becomes "a/b", while "\\" stays "\\". The bound check
        // stops a backslash in the last position from reading past the end.
        if (escaped[i] == '\\' && i + 1 < escaped.size()) {
            if (escaped[i + 1] != '/')
                out.push_back('\\');
            out.push_back(escaped[++i]);
        } else {
            out.push_back(escaped[i]);
        }
    }
    return out;
}

// The base has nothing to send, so toString throws for it, and setObject and buildRequestEnvelope
// leave its key out.
bool BXSerializable::serialize(picojson::object&) const {
    return false;
}

bool BXSerializable::toString(std::string& out) const {
    picojson::object obj;
    if (!serialize(obj))
        throw std::runtime_error("Could not serialize object");
    out = writeCompactJson(picojson::value(std::move(obj)));
    return true;
}

bool BXSerializableObj::serialize(picojson::object& target) const {
    // Passing object() itself as target would be a self-assignment, so the copy is skipped and the
    // object is left as it is.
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
    // When nested has nothing to send, any value already stored under key stays unchanged.
    if (nested.serialize(inner))
        object_[key] = picojson::value(std::move(inner));
}

bool BXAuthClientInfo::serialize(picojson::object& target) const {
    target["clientName"] = picojson::value(clientName);
    target["clientVersion"] = picojson::value(clientVersion);
    target["clientContext"] = picojson::value(clientContext);
    target["braxProtocolVersion"] = picojson::value(braxProtocolVersion);
    // clientStatus is always the class constant; it is not a member that callers can set.
    target["clientStatus"] = picojson::value(kClientStatus);
    return true;
}

std::string buildRequestEnvelope(const std::string& resource, const BXSerializable& content,
                                 double actionType) {
    picojson::object envelope;
    // picojson::object is a sorted map, so the text comes out as actionType, content, resource
    // whatever the insertion order.
    envelope["actionType"] = picojson::value(actionType);
    picojson::object inner;
    if (content.serialize(inner))
        envelope["content"] = picojson::value(std::move(inner));
    envelope["resource"] = picojson::value(resource);
    return writeCompactJson(picojson::value(std::move(envelope)));
}

}  // namespace CV
