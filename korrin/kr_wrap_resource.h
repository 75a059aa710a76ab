// KrWrapResource: serves the items of a wrap under a resource name of a view's local server
// ("kr_content", "fonts", "kr_test_content"): GET <name>/<subPath> answers with the item's
// bytes and MIME type. Routing calls handle on the delivering thread; the reply is written by
// a job on the default pool. Owned by the view's API tree; the wrap is shared.
#pragma once

#include <mutex>
#include <string>

#include "foundation/ref_ptr.h"
#include "korrin/kr_wrap.h"
#include "resources/server_resource_handler.h"

namespace KR_2_2 {

class KrWrapResource : public CV::ServerResourceHandlerBase {
  public:
    KrWrapResource(std::string name, CV::RefPtr<KrWrap> wrap);

    std::string name() const override;
    // 404 for other methods, an empty subpath or (later, from the job) an unknown item;
    // 500 without a wrap; else 0 and the job answers.
    CV::HandlerStatus handle(const CV::RefPtr<CV::ServerRequest>& request) override;

    virtual void setName(const std::string& name);
    virtual void setWrap(CV::RefPtr<KrWrap> wrap);
    CV::RefPtr<KrWrap> wrap() const;

    // Writes the item at subPath (or 404) into the writer; what the job runs.
    static void serve(const KrWrap& wrap, const CV::RefPtr<CV::MessageWriter>& writer,
                      const std::string& subPath);

  private:
    mutable std::mutex lock_;  // guards name_ and wrap_
    std::string name_;
    CV::RefPtr<KrWrap> wrap_;
};

}  // namespace KR_2_2
