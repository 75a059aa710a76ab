/*
 * Delivers transport messages to a page by building a call of the page's
 * kr_bridge.onMessageFromTransport and running it through the view adapter, on the UI thread only,
 * and sends intercepted web requests the other way as API messages. The answer writer of such a
 * request waits in the transport's writer pool, and only its id travels in the message. A
 * fast-lane body attached to a message is read out of the transport and passed to the page as a
 * third argument, inline as a script value only when it is whole JSON text.
 */
#include "korrin/kr_bridge.h"

#include <rapidjson/document.h>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "korrin/kr_api_message.h"
#include "korrin/kr_message_writer_pool.h"
#include "korrin/kr_server_request.h"
#include "korrin/kr_transport.h"

namespace KR_2_2 {
namespace {

// With no UI thread known to the job manager, any thread counts as the UI thread, so work runs in
// place instead of being queued.
bool onUiThread() {
    auto& jm = CV::JobManager::instance();
    return !jm.hasUiThread() || jm.isUiThread();
}

// Whole, valid JSON text (nothing after the value).
bool isJsonText(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    return !doc.HasParseError();
}

}  // namespace

KrBridgeBase::KrBridgeBase(std::string id, KrViewAdapter* adapter)
    : KrEndpoint(std::move(id)), adapter_(adapter) {}

std::string KrBridgeBase::escapeForScriptLiteral(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            // Line feeds are dropped, not escaped: the page receives the text without them.
            case '\n':
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\r':
                // A raw carriage return would end the script string early.
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string KrBridgeBase::buildScript(const std::string& from, const std::string& messageText,
                                      const std::string* payload, const std::string& payloadType) {
    std::string script = "kr_bridge.onMessageFromTransport('" + escapeForScriptLiteral(from) +
                         "', '" + escapeForScriptLiteral(messageText) + "'";
    // No body gives two arguments, for example from "a" and text "x":
    // kr_bridge.onMessageFromTransport('a', 'x').
    if (!payload)
        return script + ")";
    // A JSON body goes in as a script value; only text that really is JSON may, so that a
    // body can never become script code.
    if (payloadType == KrApiMessage::kJsonMimeType && isJsonText(*payload))
        return script + ", " + *payload + ")";
    // Any other body, including JSON-typed text that fails to parse, goes in as a quoted string
    // literal.
    return script + ", '" + escapeForScriptLiteral(*payload) + "')";
}

void KrBridgeBase::onMessage(const std::string& from, const std::string& to,
                             const std::string& text) {
    // No adapter means nowhere to run the script, so the message is dropped.
    if (!viewAdapter())
        return;
    if (!onUiThread()) {
        // The job holds a strong reference so the bridge lives until it runs; the whole call,
        // parsing included, is redone on the UI pool.
        auto self = std::static_pointer_cast<KrBridgeBase>(shared_from_this());
        CV::JobManager::instance().submit(
            [self, from, to, text] { self->onMessage(from, to, text); }, CV::kUiPoolName);
        return;
    }
    KrApiMessage message;
    const bool parsed = message.readText(text);
    // Unparsable text still reaches the page as it is; only a parsed message can be claimed or
    // carry a fast-lane body.
    if (parsed && claimMessage(from, message))
        return;
    std::string payload;
    bool hasPayload = false;
    if (parsed && message.hasFastLane()) {
        if (auto* t = transport())
            hasPayload = message.readFastLane(t->fastLane(), payload, true);
    }
    // Read again, since the adapter can be set to null from another thread after the check at the
    // top.
    auto* adapter = viewAdapter();
    if (!adapter)
        return;
    // The original text goes to the page, not a re-serialised message.
    adapter->executeScript(
        buildScript(from, text, hasPayload ? &payload : nullptr, message.fastLane().mimeType));
}

void KrBridgeBase::onViewFocusChanged(bool focused) {
    auto* adapter = viewAdapter();
    if (!adapter)
        return;
    const std::string script = std::string("kr_bridge.onViewStateUpdate('controlFocus', ") +
                               (focused ? "true" : "false") + ")";
    if (onUiThread()) {
        adapter->executeScript(script);
        return;
    }
    // The adapter is looked up again inside the job, since it may have been cleared by the time
    // the job runs.
    auto self = std::static_pointer_cast<KrBridgeBase>(shared_from_this());
    CV::JobManager::instance().submit(
        [self, script] {
            if (auto* a = self->viewAdapter())
                a->executeScript(script);
        },
        CV::kUiPoolName);
}

// Default: claims nothing, so every parsed message goes on to the page.
bool KrBridgeBase::claimMessage(const std::string&, const KrApiMessage&) {
    return false;
}

bool KrBridgeBase::forwardRequest(const CV::RefPtr<KrApiRequest>& request) {
    auto* t = transport();
    if (!request || !t)
        return false;
    KrApiMessage message = request->toMessage();
    // The writer is parked in the transport's pool and only its id travels in the message; the
    // reply is matched back to the writer through that id.
    message.setMwId(t->writerPool().add(request->writer()));
    // Sent to the request's own target endpoint, which the request carries.
    const bool sent = send(request->targetId(), message.toText());
    if (!sent) {
        // Nobody will take the writer out of the pool: answer here so the page is not left
        // waiting.
        if (auto writer = t->writerPool().take(message.mwId(), false)) {
            writer->setStatus(404);
            writer->finish();
        }
    }
    return sent;
}

}  // namespace KR_2_2
