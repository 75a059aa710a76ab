#include <stdexcept>

#include "korrin/kr_view_adapter.h"

namespace KR_2_2 {

// Replaced by the Chromium controller's adapter.
std::unique_ptr<KrViewAdapter> makeChromiumViewAdapter(const KrViewAdapterSetup&) {
    throw std::runtime_error("Invalid Kr Configuration");
}

}  // namespace KR_2_2
