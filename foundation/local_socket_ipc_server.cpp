/*
 * Fronts a LocalSocketService as a ServerBase. create builds the service once for socketPath and
 * hands it the current listener. start calls ServerBase::start, then create, then the service's
 * own start. stop and the destructor act only once a service exists.
 */
#include "foundation/local_socket_ipc_server.h"

#include "platform/known_folders.h"

namespace CV {

LocalSocketIPCServer::LocalSocketIPCServer(std::string pipeName,
                                           LocalSocketService::Options options)
    : pipeName_(std::move(pipeName)), options_(std::move(options)) {}

LocalSocketIPCServer::~LocalSocketIPCServer() {
    if (service_)
        service_->stop();
}

void LocalSocketIPCServer::describe(ServerDescription& out) const {
    out.host = "localhost";
    out.scheme = "pipe";
}

std::string LocalSocketIPCServer::socketPath() const {
    // A leading '/' marks an absolute path, which is used as it is; any other name, even an empty
    // one, is joined to the pipe folder.
    if (!pipeName_.empty() && pipeName_.front() == '/')
        return pipeName_;
    return (platform::KnownFolders::pipeDir() / pipeName_).string();
}

void LocalSocketIPCServer::create() {
    if (service_)
        return;
    service_ = std::make_unique<LocalSocketService>(socketPath(), options_);
    service_->setListener(listener());
}

void LocalSocketIPCServer::start() {
    ServerBase::start();
    create();
    service_->start();
}

void LocalSocketIPCServer::stop() {
    if (service_)
        service_->stop();
}

void LocalSocketIPCServer::setListener(ServerListener* listener) {
    // A listener set after create also reaches the built service; before create, create picks it
    // up through listener().
    ServerBase::setListener(listener);
    if (service_)
        service_->setListener(listener);
}

}  // namespace CV
