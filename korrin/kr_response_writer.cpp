/*
 * Collects the reply body of a page's API request and hands it to a handler that posts the reply
 * message to the page. Short text stays in memory, while long or non-text bodies move to fast-lane
 * storage. On finish the writer picks an error status, a fast-lane entry or inline text, and the
 * handler turns that into a tagged POST through a weak reference to the API root.
 */
#include "korrin/kr_response_writer.h"

#include <cstring>

#include "korrin/kr_api_message.h"
#include "korrin/kr_api_root.h"

namespace KR_2_2 {

KrResponseHandler::KrResponseHandler(CV::WeakRef<KrApiRoot> root, std::string fromId,
                                     std::string responsePath, std::string tag)
    : root_(std::move(root)),
      fromId_(std::move(fromId)),
      responsePath_(std::move(responsePath)),
      tag_(std::move(tag)) {}

void KrResponseHandler::sendText(const std::string& text) {
    auto root = root_.lock();
    // If the root is gone, or the request gave no responsePath or no tag, the reply is dropped
    // without a message.
    if (!root || !wantsReply())
        return;
    KrApiMessage m;
    m.setPath(responsePath_);
    m.setMethod("POST");
    m.setTag(tag_);
    m.setDataString(text);
    m.setMimeType(mimeType_.empty() ? KrResponseWriter::kDefaultType : mimeType_);
    root->sendToRemote(m);
}

void KrResponseHandler::sendStatus(int status) {
    auto root = root_.lock();
    if (!root || !wantsReply())
        return;
    KrApiMessage m;
    m.setPath(responsePath_);
    m.setMethod("POST");
    m.setTag(tag_);
    m.setErrorCode(status);
    root->sendToRemote(m);
}

void KrResponseHandler::sendFastLane(const KrFastLane::Entry& entry) {
    auto root = root_.lock();
    if (!root)
        return;
    // With no one to reply to, the stored entry is removed from fast-lane storage here; the same
    // happens below when sending fails.
    if (!wantsReply()) {
        if (auto* lane = root->fastLane())
            lane->storage()->remove(entry);
        return;
    }
    KrApiMessage m;
    m.setPath(responsePath_);
    m.setMethod("POST");
    m.setTag(tag_);
    m.setMimeType(entry.mimeType);
    m.setFastLane(entry);
    if (!root->sendToRemote(m))
        if (auto* lane = root->fastLane())
            lane->storage()->remove(entry);
}

KrResponseWriter::KrResponseWriter(CV::RefPtr<CV::LocalResponseHandler> handler,
                                   KrFastLane* fastLane)
    : fastLane_(fastLane), handler_(std::move(handler)) {}

KrResponseWriter::~KrResponseWriter() {
    finish();
}

void KrResponseWriter::setStatus(int code) {
    status_ = static_cast<std::uint32_t>(code);
}

bool KrResponseWriter::wantsFastLane(std::size_t size) const {
    if (!fastLane_)
        return false;
    // Text types stay inline up to kInlineLimit bytes. With the limit of 512, a 600-byte text/html
    // body goes to fast lane and a 400-byte one stays in buffer_. Any other content type goes to
    // fast lane at any size.
    if (contentType_.empty() || contentType_ == "text/html" ||
        contentType_ == KrApiMessage::kJsonMimeType || contentType_ == kDefaultType)
        return size > kInlineLimit;
    return true;
}

void KrResponseWriter::moveToFastLane() {
    if (inFastLane_ || !fastLane_)
        return;
    // If no entry can be created, inFastLane_ stays false and the body keeps growing inline.
    if (!fastLane_->createEntry(entry_, contentType_.empty() ? std::optional<std::string>()
                                                             : std::optional(contentType_)))
        return;
    inFastLane_ = true;
    if (!buffer_.empty())
        fastLane_->write(buffer_.data(), buffer_.size(), entry_);
    buffer_.clear();
}

void KrResponseWriter::write(const char* bytes, std::size_t n) {
    if (finished_ || !bytes)
        return;
    if (n == 0)
        n = std::strlen(bytes);
    // The check uses the size after this write, so the write that crosses the limit is the one
    // that moves the body.
    if (!inFastLane_ && wantsFastLane(buffer_.size() + n))
        moveToFastLane();
    if (inFastLane_)
        fastLane_->write(bytes, n, entry_);
    else
        buffer_.append(bytes, n);
}

void KrResponseWriter::write(const std::string& text) {
    if (!text.empty())
        write(text.data(), text.size());
}

void KrResponseWriter::setContentType(const std::string& type) {
    std::string t = type;
    if (t.rfind(kBlobPrefix, 0) == 0)
        t.erase(0, std::strlen(kBlobPrefix));
    contentType_ = t;
    if (handler_)
        handler_->setMimeType(t);
    if (inFastLane_)
        entry_.mimeType = t;
    else if (wantsFastLane(buffer_.size()) && !buffer_.empty())
        moveToFastLane();
}

void KrResponseWriter::finish() {
    if (finished_)
        return;
    // finished_ is set first, so the destructor's call and any later write do nothing.
    finished_ = true;
    if (!handler_)
        return;
    if (contentType_.empty())
        handler_->setMimeType(kDefaultType);
    // A success status (2xx) carries the body like no status at all; anything else is the
    // page's error code.
    if (status_ != 0 && (status_ < 200 || status_ > 299)) {
        handler_->sendStatus(static_cast<int>(status_));
        if (inFastLane_ && fastLane_)
            fastLane_->storage()->remove(entry_);
    } else if (inFastLane_) {
        fastLane_->seal(entry_);
        handler_->sendFastLane(entry_);
    } else {
        handler_->sendText(buffer_);
    }
    buffer_.clear();
}

}  // namespace KR_2_2
