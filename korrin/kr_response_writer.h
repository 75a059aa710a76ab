// KrResponseWriter: the writer of an API request that came from a page. It collects the body
// (short text inline, long or binary bodies in fast-lane storage) and, when finished, reports
// the answer to its KrResponseHandler, which sends the reply message to the page.
//
// Ownership: held through RefPtr by the request and by any job that answers later; it
// finishes exactly once, at the latest when the last holder lets go. One thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/message_writer.h"
#include "foundation/ref_ptr.h"
#include "korrin/kr_fast_lane.h"

namespace KR_2_2 {
class KrApiRoot;
}

namespace CV {

// Where a finished local reply goes. Called once per reply, on the finishing thread.
class LocalResponseHandler {
  public:
    virtual ~LocalResponseHandler() = default;
    virtual void sendText(const std::string& text) = 0;
    virtual void sendStatus(int status) = 0;
    virtual void setMimeType(const std::string& type) = 0;
    virtual void sendFastLane(const KR_2_2::KrFastLane::Entry& entry) = 0;
};

}  // namespace CV

namespace KR_2_2 {

// Sends the reply message (responsePath, tag) to the page endpoint of the view's API root.
// Without a responsePath or tag nothing is sent (and a fast-lane body is dropped).
class KrResponseHandler : public CV::LocalResponseHandler {
  public:
    KrResponseHandler(CV::WeakRef<KrApiRoot> root, std::string fromId, std::string responsePath,
                      std::string tag);

    void sendText(const std::string& text) override;
    void sendStatus(int status) override;
    void setMimeType(const std::string& type) override { mimeType_ = type; }
    void sendFastLane(const KrFastLane::Entry& entry) override;

    const std::string& mimeType() const { return mimeType_; }
    const std::string& fromId() const { return fromId_; }

  private:
    bool wantsReply() const { return !responsePath_.empty() && !tag_.empty(); }

    std::string mimeType_;
    CV::WeakRef<KrApiRoot> root_;
    std::string fromId_;  // the endpoint that sent the request, for reference
    std::string responsePath_;
    std::string tag_;
};

class KrResponseWriter : public CV::MessageWriter {
  public:
    static constexpr std::size_t kInlineLimit = 512;
    static constexpr const char* kBlobPrefix = "XBLOB/";
    static constexpr const char* kDefaultType = "text/plain";

    // fastLane may be null: then every body stays inline.
    KrResponseWriter(CV::RefPtr<CV::LocalResponseHandler> handler, KrFastLane* fastLane);
    ~KrResponseWriter() override;

    void setStatus(int code) override;
    // n == 0 takes bytes as a NUL-terminated text.
    void write(const char* bytes, std::size_t n) override;
    void write(const std::string& text) override;
    bool isOpen() override { return !finished_; }
    void finish() override;
    std::string consumerId() override { return "kr_api"; }
    // Strips a leading "XBLOB/", records the type, tells the handler and moves the body to
    // fast lane when the type now asks for it.
    void setContentType(const std::string& type) override;

    const std::string& contentType() const { return contentType_; }
    bool inFastLane() const { return inFastLane_; }
    int status() const { return static_cast<int>(status_); }

  private:
    // Whether a body of `size` bytes with the current content type belongs in fast lane.
    bool wantsFastLane(std::size_t size) const;
    void moveToFastLane();

    std::uint32_t status_ = 0;
    bool finished_ = false;
    std::string buffer_;
    std::string contentType_;
    KrFastLane* fastLane_;  // not owned: the transport's
    KrFastLane::Entry entry_;
    bool inFastLane_ = false;
    CV::RefPtr<CV::LocalResponseHandler> handler_;
};

}  // namespace KR_2_2
