// The wraps compiled into the program, and the process-wide holders of the shared ones.
//
// TolvaAppWrap    the application's interface (client/), served as "kr_content"
// KrEmbeddedFonts the web fonts and kr-fonts.css, served as "fonts"
// KrTestContent   the framework's test pages (test_page/), served as "kr_test_content"
//
// Each createWrap is generated at build time by tolva-wrapgen from the wrap's folder. The
// holders build their wrap once, on first use from any thread, and keep it until exit.
#pragma once

#include "korrin/kr_wrap_factory.h"

namespace KR_2_2 {

class TolvaAppWrap : public KrWrapFactory {
  public:
    static constexpr const char* kName = "TolvaAppWrap";
    CV::RefPtr<KrWrap> createWrap() override;
};

class KrEmbeddedFonts : public KrWrapFactory {
  public:
    static constexpr const char* kName = "KrEmbeddedFonts";
    CV::RefPtr<KrWrap> createWrap() override;
};

// The page-side scripts (kr_api.js, kr_bridge.js) that every document gets.
class KrPageScripts : public KrWrapFactory {
  public:
    static constexpr const char* kName = "KrPageScripts";
    CV::RefPtr<KrWrap> createWrap() override;
};

class KrTestContent : public KrWrapFactory {
  public:
    static constexpr const char* kName = "KrTestContent";
    CV::RefPtr<KrWrap> createWrap() override;
};

// The one fonts wrap that every view shares.
class KrFontWrap {
  public:
    static const CV::RefPtr<KrWrap>& wrap();
};

// The one test-content wrap that every view shares.
class KrTestContentWrap {
  public:
    static const CV::RefPtr<KrWrap>& wrap();
};

}  // namespace KR_2_2
