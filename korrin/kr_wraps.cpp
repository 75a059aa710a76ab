#include "korrin/kr_wraps.h"

namespace KR_2_2 {

// Function-local statics: built once on first use (thread-safe initialisation) and never
// destroyed, so jobs still serving a wrap at exit do not race its destruction.
const CV::RefPtr<KrWrap>& KrFontWrap::wrap() {
    static const auto* held = new CV::RefPtr<KrWrap>(KrEmbeddedFonts().createWrap());
    return *held;
}

const CV::RefPtr<KrWrap>& KrTestContentWrap::wrap() {
    static const auto* held = new CV::RefPtr<KrWrap>(KrTestContent().createWrap());
    return *held;
}

}  // namespace KR_2_2
