// CV::PreferenceResource: the "userprefs" resource of the interface, the page's view of one
// preference store (the client store in the application):
//
//   GET /userprefs        every preference as one JSON object {key: value, ...}
//   GET /userprefs/<key>  the key's value as JSON; 404 when the key is unknown
//   PUT /userprefs/<key>  the body (a JSON value) becomes the key's value; it is on disk
//                         before the request is answered
//
// The key is the rest of the path, percent-decoded (the page encodes it as one segment). A PUT
// whose body is not JSON, or whose value does not fit the key's existing type, answers 400; a
// new key takes the type of its value (bool, int for integral numbers, float, string, object;
// arrays and null cannot be stored). Without a store every request answers 400.
//
// Ownership: shared by the view's API root and the controller; the store is the caller's and
// must outlive the resource (the controller's AppPreferences). Threads: requests are
// answered on the routing thread; the store does its own locking.
#pragma once

#include <atomic>
#include <string>

#include "resources/server_resource_handler.h"

namespace CV {

class Preferences;

class PreferenceResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "userprefs";

    explicit PreferenceResource(Preferences* store = nullptr);

    // The store served from now on (null: every request answers 400).
    void setStore(Preferences* store) { store_.store(store); }
    Preferences* store() const { return store_.load(); }

    // Reads the key from the rest of the path and answers GET and PUT; others 501.
    HandlerStatus handle(const RefPtr<ServerRequest>& request) override;
    std::string name() const override { return kName; }

  private:
    HandlerStatus getAll(Preferences& store, const ServerRequest& request);
    HandlerStatus getOne(Preferences& store, const std::string& key, const ServerRequest& request);
    HandlerStatus put(Preferences& store, const std::string& key, const ServerRequest& request);

    std::atomic<Preferences*> store_;
};

}  // namespace CV
