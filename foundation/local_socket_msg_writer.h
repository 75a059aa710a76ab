// The reply writer of one request from the callback socket. The handler sets a status and
// writes the body; send() (or, if it never ran, the destructor) queues exactly one reply on
// the connection the request came from, in the request's header form. An encrypted request
// gets an encrypted reply; when its session is gone by then, a plain 500 reply says so. A
// reply that cannot be queued at all closes the connection.
//
// Ownership: held by the request (RefPtr) and by whatever answers it. Used by one thread at
// a time; send and the destructor may run on any thread.
#pragma once

#include <atomic>
#include <string>

#include "foundation/ds_header_decoder.h"
#include "foundation/local_socket_service.h"
#include "foundation/message_writer.h"

namespace CV {

class LocalSocketMsgWriter : public MessageWriter {
  public:
    static constexpr const char* kTransport = "pipe";

    // cipher: the session lookup when the request was encrypted, else null.
    LocalSocketMsgWriter(const RefPtr<LocalSocketInstance>& instance, MessageHeader requestHeader,
                         RefPtr<PipeSessionCipher> cipher, bool secureService,
                         LoggingComponent* log);
    ~LocalSocketMsgWriter() override;

    void setStatus(int code) override;
    void write(const std::string& text) override;
    using MessageWriter::write;
    bool isOpen() override;
    void finish() override;
    std::string consumerId() override;

    // True while the connection waits for this reply.
    bool isWaiting() const;
    // Queues the reply; later calls do nothing.
    void send();
    // The transport ("pipe") and whether the service accepts encrypted messages.
    void describe(std::string& transport, bool& secure) const;

    std::uint32_t errorCode() const { return errorCode_; }
    const std::string& body() const { return body_; }

  private:
    std::string body_;
    std::uint32_t errorCode_ = 0;
    std::atomic<bool> sent_{false};
    WeakRef<LocalSocketInstance> instance_;
    MessageHeader requestHeader_;
    RefPtr<PipeSessionCipher> cipher_;
    bool secureService_;
    LoggingComponent* log_;
};

}  // namespace CV
