// KrApiPart: a named resource of a view's API tree that can also originate messages to the
// page (its messages carry its own path). Owned by the API root (as a child resource); the
// root pointer does not own. Used on the UI thread like the root, unless a part says more.
#pragma once

#include <string>

#include "foundation/ref_ptr.h"
#include "korrin/kr_api_message.h"
#include "resources/server_resource_handler.h"

namespace KR_2_2 {

class KrApiRoot;

class KrApiPart : public CV::ServerResourceHandlerBase {
  public:
    KrApiPart(std::string name, KrApiRoot* root);

    std::string name() const override { return name_; }
    KrApiRoot* apiRoot() const { return apiRoot_; }
    // The part's path ("/kr_api/<name>"), asked of the root the first time.
    const std::string& apiPath();
    // A message whose path is the part's path.
    virtual CV::RefPtr<KrApiMessage> makeMessage();

  protected:
    void setApiRoot(KrApiRoot* root) { apiRoot_ = root; }

  private:
    std::string name_;
    KrApiRoot* apiRoot_;  // not owned: the root owns this part
    std::string apiPath_;
};

}  // namespace KR_2_2
