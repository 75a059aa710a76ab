// CV::NativeViewHostResource: the "viewhost" resource of the main view (and, under the name
// "cva.login", the sign-in view's). POST or PUT
// /kr_api/viewhost with {"identifier", "placement": {x, y, w, h}, "hidden", "anchors": {x:
// "left"|"right", y: "top"|"bottom", w: "stretch", h: "stretch"}} places the hosted window of
// that identifier over the main view: a new identifier creates it, a known one is moved,
// resized, shown or hidden. The answer is a status only (400 with {"message"} for a body it
// cannot read). The windows themselves belong to a ViewHost (the main window's native view
// host, korrin/kr_native_view_host.h); the resource only reads requests and hands them on.
//
// Ownership: shared by the main view's API root and the application; it shares the host.
// Threads: routing on any thread; the host is called on "pool.ui" of the job manager, and the
// reply leaves once it has been.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/ref_ptr.h"
#include "resources/server_resource_handler.h"

namespace CV {

class JobManager;

// Where a hosted window sits, in the main view's coordinates, and how it follows the view's
// size (the anchors are kept for the host; nothing applies them yet).
struct HostedWindowPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool hidden = false;
    bool anchorRight = false;    // anchors.x "right" (else "left")
    bool anchorBottom = false;   // anchors.y "bottom" (else "top")
    bool stretchWidth = false;   // anchors.w "stretch"
    bool stretchHeight = false;  // anchors.h "stretch"
    bool operator==(const HostedWindowPlacement&) const = default;
};

// The side that owns hosted windows. Called on the UI thread only.
class ViewHost {
  public:
    virtual ~ViewHost() = default;
    // Creates the hosted window `identifier` or moves, resizes, shows or hides it.
    virtual void placeHostedWindow(const std::string& identifier,
                                   const HostedWindowPlacement& placement) = 0;
};

class NativeViewHostResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "viewhost";

    // name: the resource's name ("viewhost"; the sign-in view's host is "cva.login").
    NativeViewHostResource(std::shared_ptr<ViewHost> host, JobManager& jobs,
                           std::string name = kName);

    std::string name() const override { return name_; }
    HandlerStatus handlePost(const RefPtr<ServerRequest>& request) override;
    HandlerStatus handlePut(const RefPtr<ServerRequest>& request) override;

    // Reads a request body; on failure nothing, with error set to the reason
    // ("Object member not found: placement", …).
    static std::optional<std::pair<std::string, HostedWindowPlacement>> read(
        const std::string& body, std::string& error);

    const std::shared_ptr<ViewHost>& host() const { return host_; }

  private:
    HandlerStatus place(const RefPtr<ServerRequest>& request);

    std::shared_ptr<ViewHost> host_;
    JobManager& jobs_;
    std::string name_;
};

}  // namespace CV
