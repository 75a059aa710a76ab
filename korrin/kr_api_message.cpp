/*
 * Converts bridge messages to and from JSON. deserialize resets every field and then reads the
 * optional members through strict type-checking helpers; readText parses raw page text first, and
 * serialize and toText go the other way. data_ is its own RapidJSON document, so copying,
 * assigning and every data setter deep-copy into its allocator rather than sharing the source's
 * memory. A fast-lane entry travels only while hasFastLane_ is set, and readFastLane hands it to
 * the caller's storage.
 */
#include "korrin/kr_api_message.h"

#include <cmath>
#include <limits>

namespace KR_2_2 {
namespace {

// Numbers are doubles on the wire; they are truncated toward zero and held to the 32-bit
// range (NaN reads as 0) so that no text can make the conversion undefined.
std::int32_t toInt32(const CV::json::Value& v) {
    // A value already within int range is returned as is. Anything else (unsigned, 64-bit or
    // fractional) takes the double path: 3.9 gives 3, and -1e12 gives the int32 minimum.
    if (v.IsInt())
        return v.GetInt();
    const double d = v.GetDouble();
    if (std::isnan(d))
        return 0;
    // The bounds are compared as doubles before the cast, because casting an out-of-range double
    // is undefined. For example, 3e9 clamps to 2147483647.
    if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(d);
}

bool readString(const CV::json::Value& obj, const char* key, std::string& out) {
    const auto* v = CV::json::find(obj, key);
    // An absent member leaves out untouched and counts as success. Only a present member of the
    // wrong type fails the read.
    if (!v)
        return true;
    if (!v->IsString())
        return false;
    // The length-aware assign keeps embedded NUL characters that a C-string copy would cut off.
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

bool readInt(const CV::json::Value& obj, const char* key, std::int32_t& out) {
    const auto* v = CV::json::find(obj, key);
    if (!v)
        return true;
    if (!v->IsNumber())
        return false;
    out = toInt32(*v);
    return true;
}

}  // namespace

KrApiMessage::KrApiMessage() {
    data_.SetNull();
}

// A Document cannot be copied member-wise, so data_ is deep-copied into this message's own
// allocator after the other fields.
KrApiMessage::KrApiMessage(const KrApiMessage& other)
    : path_(other.path_),
      method_(other.method_),
      errorCode_(other.errorCode_),
      responsePath_(other.responsePath_),
      mimeType_(other.mimeType_),
      mwId_(other.mwId_),
      hasFastLane_(other.hasFastLane_),
      fastLane_(other.fastLane_),
      consumer_(other.consumer_),
      tag_(other.tag_) {
    data_.CopyFrom(other.data_, data_.GetAllocator());
}

KrApiMessage& KrApiMessage::operator=(const KrApiMessage& other) {
    if (this != &other) {
        path_ = other.path_;
        method_ = other.method_;
        // The self-check stops a document from being copied onto itself; the copy keeps this
        // message's data independent of other.
        data_.CopyFrom(other.data_, data_.GetAllocator());
        errorCode_ = other.errorCode_;
        responsePath_ = other.responsePath_;
        mimeType_ = other.mimeType_;
        mwId_ = other.mwId_;
        hasFastLane_ = other.hasFastLane_;
        fastLane_ = other.fastLane_;
        consumer_ = other.consumer_;
        tag_ = other.tag_;
    }
    return *this;
}

bool KrApiMessage::serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    CV::json::set(obj, "path", path_, alloc);
    CV::json::set(obj, "method", method_, alloc);
    // data_ is copied into the target allocator, so obj does not depend on this message staying
    // alive.
    CV::json::set(obj, "data", CV::json::Value(data_, alloc), alloc);
    CV::json::set(obj, "errorCode", errorCode_, alloc);
    CV::json::set(obj, "responsePath", responsePath_, alloc);
    CV::json::set(obj, "consumer", consumer_, alloc);
    CV::json::set(obj, "tag", tag_, alloc);
    CV::json::set(obj, "mimeType", mimeType_, alloc);
    CV::json::set(obj, "mwId", mwId_, alloc);
    // fastLane is left out entirely while unset, so a round trip through deserialize keeps
    // hasFastLane_ false.
    if (hasFastLane_) {
        CV::json::Value entry(rapidjson::kObjectType);
        fastLane_.serialize(entry, alloc);
        CV::json::set(obj, "fastLane", std::move(entry), alloc);
    }
    return true;
}

bool KrApiMessage::deserialize(const CV::json::Value& obj) {
    // method and consumer are reset to empty, not to their constructor values. A message text
    // without "consumer" therefore reads with an empty consumer.
    path_.clear();
    method_.clear();
    data_.SetNull();
    errorCode_ = 0;
    responsePath_.clear();
    mimeType_.clear();
    mwId_ = -1;
    clearFastLane();
    consumer_.clear();
    tag_.clear();
    if (!obj.IsObject())
        return false;
    // The checks short-circuit in this order, so the first mistyped member stops the read and
    // leaves the members before it filled in.
    if (!readString(obj, "path", path_) || !readString(obj, "method", method_) ||
        !readInt(obj, "errorCode", errorCode_) || !readString(obj, "responsePath", responsePath_) ||
        !readString(obj, "mimeType", mimeType_) || !readInt(obj, "mwId", mwId_) ||
        !readString(obj, "consumer", consumer_) || !readString(obj, "tag", tag_))
        return false;
    // data accepts any JSON type and is never a reason to fail.
    if (const auto* d = CV::json::find(obj, "data"))
        data_.CopyFrom(*d, data_.GetAllocator());
    if (const auto* f = CV::json::find(obj, "fastLane")) {
        if (!fastLane_.deserialize(*f))
            return false;
        hasFastLane_ = true;
    }
    return true;
}

bool KrApiMessage::readText(std::string_view text) {
    // Page text is parsed with RapidJSON's normal number precision: its full-precision path
    // has undefined behaviour for a zero mantissa with an exponent (e.g. "0E38"), and message
    // numbers are truncated to 32-bit integers anyway.
    CV::json::Document doc;
    // kParseStopWhenDoneFlag ends parsing after the first complete value, so text trailing a
    // message is ignored rather than rejected.
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    if (doc.HasParseError()) {
        // Reading a null value clears every field, so text that fails to parse never leaves the
        // previous message's contents behind.
        deserialize(CV::json::Value());
        return false;
    }
    return deserialize(doc);
}

std::string KrApiMessage::toText() const {
    CV::json::Document doc(rapidjson::kObjectType);
    serialize(doc, doc.GetAllocator());
    return CV::json::write(doc);
}

bool KrApiMessage::setDataObject(const CV::Serializable& object) {
    CV::json::Document doc(rapidjson::kObjectType);
    // If serialize fails, data_ and mimeType_ keep their previous values.
    if (!object.serialize(doc, doc.GetAllocator()))
        return false;
    data_.CopyFrom(doc, data_.GetAllocator());
    mimeType_ = kJsonMimeType;
    return true;
}

void KrApiMessage::setData(const CV::json::Value& value) {
    data_.CopyFrom(value, data_.GetAllocator());
}

void KrApiMessage::setDataString(std::string_view text) {
    // The text is copied into data_'s allocator as a JSON string, not parsed as JSON, so it need
    // not outlive the call.
    data_.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                    data_.GetAllocator());
}

void KrApiMessage::setDataNull() {
    data_.SetNull();
}

std::string KrApiMessage::dataText() const {
    return CV::json::write(data_);
}

void KrApiMessage::setFastLane(const KrFastLane::Entry& entry) {
    fastLane_ = entry;
    hasFastLane_ = true;
}

void KrApiMessage::clearFastLane() {
    fastLane_ = KrFastLane::Entry();
    hasFastLane_ = false;
}

bool KrApiMessage::readFastLane(KrFastLane& storage, std::string& out, bool consume) const {
    // Returns false without touching storage when no entry is set; consume is passed through to
    // the storage read.
    return hasFastLane_ && storage.read(fastLane_, out, consume);
}

}  // namespace KR_2_2
