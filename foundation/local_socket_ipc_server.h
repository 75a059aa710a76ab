// The program's callback server: a ServerBase whose transport is a local socket (the
// LocalSocketService) named after a pipe name, e.g. "cva_" + process id, in the pipe folder.
// Requests appear with the scheme "pipe" and the host "localhost".
//
// Ownership: owned by whoever serves the callbacks (the event stream relay, the background
// service). Its listener is not owned. start/stop from any thread; the listener runs on the
// service thread.
#pragma once

#include <memory>
#include <string>

#include "foundation/local_socket_service.h"
#include "foundation/server_base.h"

namespace CV {

class LocalSocketIPCServer : public ServerBase {
  public:
    // pipeName: a file name placed in the pipe folder, or an absolute socket path.
    explicit LocalSocketIPCServer(std::string pipeName, LocalSocketService::Options options = {});
    ~LocalSocketIPCServer() override;

    void describe(ServerDescription& out) const override;
    // Creates the service if needed and starts it; throws when it already runs.
    void start() override;
    void stop() override;
    // Builds the service for the socket path and gives it the listener (once).
    void create() override;
    void setListener(ServerListener* listener) override;

    const std::string& pipeName() const { return pipeName_; }
    std::string socketPath() const;
    LocalSocketService* service() { return service_.get(); }

  private:
    std::string pipeName_;
    LocalSocketService::Options options_;
    std::unique_ptr<LocalSocketService> service_;
};

}  // namespace CV
