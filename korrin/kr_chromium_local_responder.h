// Answers one request that the browser paused for interception: collects the handler's
// status, content type and body, and on finish fulfils the paused request on the session it
// came from (status mapped to an HTTP status, "Access-Control-Allow-Origin: *", the content
// type). Created by the Chromium controller for each intercepted /kr_api or /content request
// and held by the request that the API root answers; any thread may write and finish it (the
// protocol client posts the reply to its own thread). Finishing happens once; a responder
// dropped unfinished answers with what it has.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/message_writer.h"
#include "korrin/kr_devtools_client.h"

namespace KR_2_2 {

class KrChromiumLocalResponder : public CV::MessageWriter {
  public:
    static constexpr const char* kConsumerId = "kr2";

    KrChromiumLocalResponder(std::shared_ptr<CV::KrDevToolsClient> client, std::string requestId,
                             std::string sessionId, std::string contentType = "application/json");
    ~KrChromiumLocalResponder() override;

    void setStatus(int code) override;
    void write(const std::string& text) override;
    void write(const char* bytes, std::size_t n) override;
    bool isOpen() override;
    void finish() override;
    std::string consumerId() override { return kConsumerId; }
    void setContentType(const std::string& type) override;

    // 0 → 200; 400, 401, 403, 404, 408, 500, 501, 503 as they are; anything else → 500.
    static int httpStatus(int status);
    // The Fetch.fulfillRequest parameters for an answer.
    static std::string fulfilParams(const std::string& requestId, int httpStatus,
                                    const std::string& contentType, const std::string& body);

  private:
    std::shared_ptr<CV::KrDevToolsClient> client_;
    std::string requestId_;
    std::string sessionId_;
    std::mutex mutex_;
    bool finished_ = false;
    int status_ = 0;
    std::string contentType_;
    std::string body_;
};

}  // namespace KR_2_2
