/*
 * Reads a JSON placement from a POST or PUT body and hands it to the view host on the UI pool. The
 * static read checks the body member by member and stops at the first fault with a message. place
 * turns a failed read into a 400 with that message. Otherwise it queues a job that holds a weak
 * reference to the host and a strong one to the request, so the answer goes out only after the
 * host has been called.
 */
#include "resources/native_view_host_resource.h"

#include "foundation/job.h"
#include "foundation/job_manager.h"
#include "foundation/json.h"
#include "foundation/message_writer.h"

namespace CV {

namespace {

// Prefix of the error for a missing or unreadable member; the member's path is appended, e.g.
// "Object member not found: placement.w".
constexpr const char* kNotFound = "Object member not found: ";

void replyError(const ServerRequest& request, const std::string& message) {
    const auto& writer = request.writer();
    // Without a writer there is nobody to answer, so the error is dropped.
    if (!writer)
        return;
    json::Document doc(rapidjson::kObjectType);
    json::set(doc, "message", message, doc.GetAllocator());
    writer->setStatus(kStatusBadRequest);
    writer->setContentType("application/json");
    writer->write(json::write(doc));
}

// An integer member of a placement; JSON numbers with a fraction are rounded down.
bool readInt(const json::Value& object, const char* key, int& out) {
    const json::Value* v = json::find(object, key);
    if (!v || !v->IsNumber())
        return false;
    const double d = v->GetDouble();
    // Values beyond ten million either way are refused, which also keeps the cast to int in range.
    // The cast drops the fraction, so 12.9 gives 12 and -12.9 gives -12.
    if (d < -1e7 || d > 1e7)
        return false;
    out = static_cast<int>(d);
    return true;
}

}  // namespace

NativeViewHostResource::NativeViewHostResource(std::shared_ptr<ViewHost> host, JobManager& jobs,
                                               std::string name)
    : host_(std::move(host)), jobs_(jobs), name_(std::move(name)) {}

std::optional<std::pair<std::string, HostedWindowPlacement>> NativeViewHostResource::read(
    const std::string& body, std::string& error) {
    auto doc = json::tryParse(body);
    if (!doc || !doc->IsObject()) {
        error = "Invalid JSON body";
        return std::nullopt;
    }
    const json::Value* id = json::find(*doc, "identifier");
    if (!id || !id->IsString() || id->GetStringLength() == 0) {
        error = std::string(kNotFound) + "identifier";
        return std::nullopt;
    }
    HostedWindowPlacement p;
    const json::Value* placement = json::find(*doc, "placement");
    if (!placement || !placement->IsObject()) {
        error = std::string(kNotFound) + "placement";
        return std::nullopt;
    }
    // Members are read in the order x, y, w, h, so the first one that is missing, not a number or
    // out of range names the error; a width of 2e7 reports as "Object member not found:
    // placement.w".
    for (auto [key, out] : {std::pair{"x", &p.x}, std::pair{"y", &p.y}, std::pair{"w", &p.width},
                            std::pair{"h", &p.height}}) {
        if (!readInt(*placement, key, *out)) {
            error = std::string(kNotFound) + "placement." + key;
            return std::nullopt;
        }
    }
    if (p.width < 0 || p.height < 0) {
        error = "Invalid placement size";
        return std::nullopt;
    }
    if (const json::Value* hidden = json::find(*doc, "hidden")) {
        if (!hidden->IsBool()) {
            error = "Invalid member: hidden";
            return std::nullopt;
        }
        p.hidden = hidden->GetBool();
    }
    // A missing or null anchors member leaves all four anchor flags false.
    if (const json::Value* anchors = json::find(*doc, "anchors"); anchors && !anchors->IsNull()) {
        if (!anchors->IsObject()) {
            error = "Invalid member: anchors";
            return std::nullopt;
        }
        // Each anchor is optional; a present one must be one of its words.
        auto word = [&](const char* key, const char* a, const char* b, bool& second) {
            const json::Value* v = json::find(*anchors, key);
            if (!v)
                return true;
            // A non-string anchor becomes the empty text, which matches no word and is refused;
            // for w and h only "stretch" is accepted, so "left" there fails too.
            const std::string text = v->IsString() ? v->GetString() : "";
            if (a && text == a) {
                second = false;
                return true;
            }
            if (text == b) {
                second = true;
                return true;
            }
            error = std::string("Invalid member: anchors.") + key;
            return false;
        };
        if (!word("x", "left", "right", p.anchorRight) ||
            !word("y", "top", "bottom", p.anchorBottom) ||
            !word("w", nullptr, "stretch", p.stretchWidth) ||
            !word("h", nullptr, "stretch", p.stretchHeight))
            return std::nullopt;
    }
    return std::make_pair(std::string(id->GetString(), id->GetStringLength()), p);
}

HandlerStatus NativeViewHostResource::handlePost(const RefPtr<ServerRequest>& request) {
    return place(request);
}

HandlerStatus NativeViewHostResource::handlePut(const RefPtr<ServerRequest>& request) {
    return place(request);
}

HandlerStatus NativeViewHostResource::place(const RefPtr<ServerRequest>& request) {
    std::string error;
    auto record = read(request->body(), error);
    if (!record) {
        replyError(*request, error);
        return kStatusHandled;
    }
    // Windows are the UI thread's: the reply leaves when the job has run and lets go of the
    // request.
    std::weak_ptr<ViewHost> weak = host_;
    // The job keeps only a weak reference to the host, so a queued placement does not keep the
    // host alive; if the host is gone by the time the job runs, the request is answered 404.
    auto work = [weak, request, record = std::move(*record)] {
        auto host = weak.lock();
        if (!host) {
            if (request->writer())
                request->writer()->setStatus(kStatusNotFound);
            return;
        }
        host->placeHostedWindow(record.first, record.second);
    };
    // When the job manager will not take the job, nothing is placed and the request answers as a
    // failure.
    if (!jobs_.submit(std::move(work), kUiPoolName))
        return kStatusFailure;
    return kStatusHandled;
}

}  // namespace CV
