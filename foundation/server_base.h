// The server side of the local request model: a ServerBase owns a transport (the callback
// socket) and hands every request that arrives on it to its ServerListener.
//
// Ownership: the program owns the server (e.g. the event stream relay holds its callback
// server); the listener is not owned and must outlive the server's running time. Start and
// stop from any thread; the listener is called on the server's own thread.
#pragma once

#include <atomic>
#include <string>

#include "foundation/ref_ptr.h"
#include "foundation/server_request.h"

namespace CV {

// Receives the requests of a server, on the server's thread. Implementations usually hand
// the work to a job and answer through request->writer() later.
class ServerListener {
  public:
    virtual ~ServerListener();
    virtual void onRequest(const RefPtr<ServerRequest>& request) = 0;
};

struct ServerDescription {
    std::string scheme;
    std::string host;
};

class ServerBase {
  public:
    virtual ~ServerBase();
    // Scheme and host under which the server's requests appear.
    virtual void describe(ServerDescription& out) const = 0;
    virtual void start();
    virtual void stop();
    // Builds the transport; start() calls it when it has not been called yet.
    virtual void create() = 0;

    virtual void setListener(ServerListener* listener);
    ServerListener* listener() const { return listener_.load(); }

  private:
    std::atomic<ServerListener*> listener_{nullptr};
};

}  // namespace CV
