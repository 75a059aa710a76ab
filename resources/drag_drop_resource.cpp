/*
 * Tracks the file paths of the latest drop on a view and serves them as a JSON reply. The listener
 * calls come in the order drag entered, drop started, files dropped. Between the last two the
 * state is pending, and a GET that arrives then is parked instead of answered. When the paths
 * arrive, or a new drag voids the drop, the parked requests are swapped out under the lock and
 * answered once it is released.
 */
#include "resources/drag_drop_resource.h"

#include "foundation/json.h"
#include "foundation/message_writer.h"

namespace CV {

// A request without a writer gets no reply at all. An empty vector gives {"filePaths": []}.
void DragDropResource::answer(const ServerRequest& request, const std::vector<std::string>& paths) {
    const auto& writer = request.writer();
    if (!writer)
        return;
    json::Document doc(rapidjson::kObjectType);
    json::Value list(rapidjson::kArrayType);
    for (const auto& p : paths)
        list.PushBack(json::text(p, doc.GetAllocator()), doc.GetAllocator());
    json::set(doc, "filePaths", std::move(list), doc.GetAllocator());
    writer->setContentType("application/json");
    writer->write(json::write(doc));
}

HandlerStatus DragDropResource::handleGet(const RefPtr<ServerRequest>& request) {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // onDropStarted has already cleared paths_ by now, so answering at once would report no
        // files for a drop that has some.
        if (pending_) {
            // Answered when the drop's paths arrive; the reply leaves when we let go of it.
            waiting_.push_back(request);
            return kStatusHandled;
        }
        // The paths are copied so that the reply is written after the lock is released, and a slow
        // write never holds up the listener calls.
        paths = paths_;
    }
    answer(*request, paths);
    return kStatusHandled;
}

void DragDropResource::onDragEntered() {
    std::vector<RefPtr<ServerRequest>> waiting;
    {
        std::lock_guard<std::mutex> guard(lock_);
        paths_.clear();
        pending_ = false;
        // Swapping moves the parked requests out, so they can be answered without the lock and the
        // list starts empty for the next drop.
        waiting.swap(waiting_);
    }
    // A drop that was still being read is void: its askers hear that there is none.
    for (const auto& r : waiting)
        answer(*r, {});
}

void DragDropResource::onDropStarted() {
    std::lock_guard<std::mutex> guard(lock_);
    paths_.clear();
    pending_ = true;
}

void DragDropResource::onFilesDropped(const std::vector<std::string>& paths) {
    std::vector<RefPtr<ServerRequest>> waiting;
    {
        std::lock_guard<std::mutex> guard(lock_);
        paths_ = paths;
        pending_ = false;
        waiting.swap(waiting_);
    }
    // Each parked GET gets the paths of this drop, the same list a later GET reads from paths_.
    for (const auto& r : waiting)
        answer(*r, paths);
}

std::vector<std::string> DragDropResource::filePaths() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

bool DragDropResource::dropPending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_;
}

}  // namespace CV
