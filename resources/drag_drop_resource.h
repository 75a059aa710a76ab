// CV::DragDropResource: the "dragdrop" resource of a view that accepts dropped files. The view
// tells it about drags over its page (it is the view's drag-and-drop listener); GET
// /kr_api/dragdrop answers {"filePaths": [...]} with the paths of the files of the current
// drop, an empty array when there is none. The paths are only known once the files are
// dropped (a browser shows a page no paths while a drag hovers over it), and reading them
// takes the native side a few protocol round trips: a GET that arrives while a drop is being
// read is answered as soon as its paths are known.
//
// Ownership: shared by the view's API root and the view that feeds it. Threads: the listener
// calls come from the view's UI thread, GET from whichever thread routes the request; one
// lock guards the state and is never held while a reply is written.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/ref_ptr.h"
#include "resources/server_resource_handler.h"

namespace CV {

// What a view reports about drags over its page.
class DragDropListener {
  public:
    virtual ~DragDropListener() = default;
    // A drag of files entered the page: the previous drop's paths no longer apply.
    virtual void onDragEntered() = 0;
    // Files were dropped on the page; their paths follow with onFilesDropped.
    virtual void onDropStarted() = 0;
    // The paths of the dropped files, in the order of the drop (empty when none could be read).
    virtual void onFilesDropped(const std::vector<std::string>& paths) = 0;
};

class DragDropResource : public ServerResourceHandlerBase, public DragDropListener {
  public:
    static constexpr const char* kName = "dragdrop";

    std::string name() const override { return kName; }
    HandlerStatus handleGet(const RefPtr<ServerRequest>& request) override;

    void onDragEntered() override;
    void onDropStarted() override;
    void onFilesDropped(const std::vector<std::string>& paths) override;

    // The paths of the current drop (empty while none is known).
    std::vector<std::string> filePaths() const;
    // Whether a drop's paths are being read.
    bool dropPending() const;

  private:
    static void answer(const ServerRequest& request, const std::vector<std::string>& paths);

    mutable std::mutex lock_;  // guards the members below
    std::vector<std::string> paths_;
    bool pending_ = false;
    std::vector<RefPtr<ServerRequest>> waiting_;  // GETs held until the pending drop is read
};

}  // namespace CV
