/*
 * Supplies no-op start() and stop(), and keeps the listener in an atomic, so listener() may read
 * it while another thread sets it.
 */
#include "foundation/server_base.h"

namespace CV {

ServerListener::~ServerListener() = default;

ServerBase::~ServerBase() = default;

void ServerBase::start() {}

void ServerBase::stop() {}

void ServerBase::setListener(ServerListener* listener) {
    listener_.store(listener);
}

}  // namespace CV
