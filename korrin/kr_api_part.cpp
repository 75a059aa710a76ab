/*
 * A part asks its root for its path once, caches it in apiPath_, and stamps that path on every
 * message it creates.
 */
#include "korrin/kr_api_part.h"

#include "korrin/kr_api_root.h"

namespace KR_2_2 {

KrApiPart::KrApiPart(std::string name, KrApiRoot* root) : name_(std::move(name)), apiRoot_(root) {}

const std::string& KrApiPart::apiPath() {
    // Only a non-empty cached path ends the lookup, so a part the root cannot place is asked about
    // again on each call.
    if (apiPath_.empty() && apiRoot_)
        apiRoot_->pathForPart(this, apiPath_);
    return apiPath_;
}

CV::RefPtr<KrApiMessage> KrApiPart::makeMessage() {
    auto m = CV::makeRef<KrApiMessage>();
    m->setPath(apiPath());
    return m;
}

}  // namespace KR_2_2
