// KrViewAdapter: what the bridge needs of the web view that shows a page: running a script
// in the page. The view's web view controller implements it. Called on the UI thread only.
#pragma once

#include <string>

namespace KR_2_2 {

class KrViewAdapter {
  public:
    virtual ~KrViewAdapter() = default;
    // Runs the script in the page; completion is not awaited.
    virtual void executeScript(const std::string& script) = 0;
};

}  // namespace KR_2_2
