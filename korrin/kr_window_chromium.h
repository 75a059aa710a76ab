// KrWindowChromium: the window on this platform. The view's adapter is a Chromium app window,
// so the window's placement, show state, visibility, bringing forward and native id are the
// adapter's; the close sequence and the page's window API are KrWindowBase's.
//
// Ownership and threads as for KrWindowBase (kr_window.h): owned by the application, used on
// the UI thread only. Every operation is a no-op (or answers a default) once the window has
// closed.
#pragma once

#include "korrin/kr_window.h"

namespace KR_2_2 {

class KrWindowChromium : public KrWindowBase {
  public:
    explicit KrWindowChromium(Config config);

    void show() override;
    void hide() override;
    void setBounds(const KrBounds& bounds) override;
    KrBounds bounds() const override;
    void setShowState(KrShowState state) override;
    KrShowState showState() const override;
    void bringToFront() override;
    std::uint64_t nativeHandle() const override;
    WinWindowState windowState() const override;
    void applyWindowState(const WinWindowState& state) override;

  private:
    // The view's adapter while the window is open, else null.
    KrViewAdapter* adapter() const;
};

}  // namespace KR_2_2
