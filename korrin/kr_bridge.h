// KrBridgeBase / KrBridge: the endpoint that stands for one page inside a web view. Messages
// for the page are turned into a call of the page's kr_bridge.onMessageFromTransport and run
// in the page through the view adapter; web requests that the web view intercepted are turned
// into API messages for the view's API root (forwardRequest).
//
// Ownership: held through RefPtr by the web view controller, registered with the transport.
// The adapter is not owned (the controller owns both). Scripts run on the UI thread only:
// onMessage re-submits itself to "pool.ui" when called elsewhere.
#pragma once

#include <atomic>
#include <string>

#include "foundation/ref_ptr.h"
#include "korrin/kr_endpoint.h"
#include "korrin/kr_view_adapter.h"

namespace KR_2_2 {

class KrApiRequest;
class KrApiMessage;

class KrBridgeBase : public KrEndpoint {
  public:
    explicit KrBridgeBase(std::string id, KrViewAdapter* adapter = nullptr);

    void setViewAdapter(KrViewAdapter* adapter) { adapter_.store(adapter); }
    KrViewAdapter* viewAdapter() const { return adapter_.load(); }

    void onMessage(const std::string& from, const std::string& to,
                   const std::string& text) override;
    // Reports the native control's focus to the page.
    virtual void onViewFocusChanged(bool focused);
    // A chance to take a message before it goes to the page; true = claimed (not delivered).
    virtual bool claimMessage(const std::string& from, const KrApiMessage& message);
    // Turns an intercepted web request into an API message for the request's target
    // endpoint, whose reply is written straight into the request's writer.
    virtual bool forwardRequest(const CV::RefPtr<KrApiRequest>& request);

    // Text made safe for a single-quoted script string: line feeds removed, backslashes
    // doubled, quotes escaped (and carriage returns written as \r).
    static std::string escapeForScriptLiteral(const std::string& text);
    // The script that hands a message (and an optional fast-lane body) to the page.
    static std::string buildScript(const std::string& from, const std::string& messageText,
                                   const std::string* payload, const std::string& payloadType);

  private:
    std::atomic<KrViewAdapter*> adapter_;
};

class KrBridge : public KrBridgeBase {
  public:
    using KrBridgeBase::KrBridgeBase;
};

}  // namespace KR_2_2
