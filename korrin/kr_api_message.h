// KrApiMessage: the JSON message of the page bridge, in both directions (page → API root:
// a request with path, method, data, responsePath and tag; root → page: the reply, RPC
// events, native requests). A value type: built, read or written on one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/serializable.h"
#include "korrin/kr_fast_lane.h"

namespace KR_2_2 {

class KrApiMessage : public CV::Serializable, public CV::Deserializable {
  public:
    static constexpr const char* kConsumer = "kr_api";
    static constexpr const char* kDefaultMethod = "POST";
    static constexpr const char* kJsonMimeType = "application/json";

    KrApiMessage();
    KrApiMessage(const KrApiMessage& other);
    KrApiMessage& operator=(const KrApiMessage& other);

    // Writes path, method, data, errorCode, responsePath, consumer, tag, mimeType, mwId and,
    // when set, fastLane, in that order.
    bool serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const override;
    // Resets every field, then reads the members present (all optional). False when obj is
    // not an object or a member has the wrong type.
    bool deserialize(const CV::json::Value& obj) override;

    // Parses message text and reads it; false for text that is not a message.
    bool readText(std::string_view text);
    // The compact JSON text of the message.
    std::string toText() const;

    // data = the object's serialization, mimeType = "application/json".
    bool setDataObject(const CV::Serializable& object);
    void setData(const CV::json::Value& value);
    void setDataString(std::string_view text);
    void setDataNull();
    const CV::json::Value& data() const { return data_; }
    // data written as JSON text ("null" when null).
    std::string dataText() const;

    void setFastLane(const KrFastLane::Entry& entry);
    bool hasFastLane() const { return hasFastLane_; }
    const KrFastLane::Entry& fastLane() const { return fastLane_; }
    void clearFastLane();
    bool readFastLane(KrFastLane& storage, std::string& out, bool consume) const;

    void setMwId(std::int32_t id) { mwId_ = id; }
    std::int32_t mwId() const { return mwId_; }
    void setTag(const std::string& tag) { tag_ = tag; }
    const std::string& tag() const { return tag_; }

    void setPath(const std::string& path) { path_ = path; }
    const std::string& path() const { return path_; }
    void setMethod(const std::string& method) { method_ = method; }
    const std::string& method() const { return method_; }
    void setErrorCode(std::int32_t code) { errorCode_ = code; }
    std::int32_t errorCode() const { return errorCode_; }
    void setResponsePath(const std::string& path) { responsePath_ = path; }
    const std::string& responsePath() const { return responsePath_; }
    void setMimeType(const std::string& type) { mimeType_ = type; }
    const std::string& mimeType() const { return mimeType_; }
    void setConsumer(const std::string& consumer) { consumer_ = consumer; }
    const std::string& consumer() const { return consumer_; }

  private:
    std::string path_;
    std::string method_ = kDefaultMethod;
    CV::json::Document data_;  // null by default
    std::int32_t errorCode_ = 0;
    std::string responsePath_;
    std::string mimeType_;
    std::int32_t mwId_ = -1;
    bool hasFastLane_ = false;
    KrFastLane::Entry fastLane_;
    std::string consumer_ = kConsumer;
    std::string tag_;
};

}  // namespace KR_2_2
