/*
 * Implements the window on top of the view's adapter. Each placement, visibility and show-state
 * call goes to the adapter while the view is held and not closed; otherwise it does nothing or
 * returns a default. windowState and applyWindowState convert between the adapter's bounds and
 * show state and the saved WinWindowState record.
 */
#include "korrin/kr_window_chromium.h"

namespace KR_2_2 {

std::unique_ptr<KrWindow> KrWindow::create(Config config) {
    return std::make_unique<KrWindowChromium>(std::move(config));
}

KrWindowChromium::KrWindowChromium(Config config) : KrWindowBase(std::move(config)) {}

KrViewAdapter* KrWindowChromium::adapter() const {
    auto* v = view();
    // This also covers a view that is still held but already reports that it is closed.
    return (v && !v->isClosed()) ? v->adapter() : nullptr;
}

void KrWindowChromium::show() {
    if (auto* a = adapter()) {
        a->setVisible(true);
        // The state changes only when the adapter was reached, so show on a closed window leaves
        // the state as it was.
        markShown();
    }
}

void KrWindowChromium::hide() {
    if (auto* a = adapter())
        a->setVisible(false);
}

void KrWindowChromium::setBounds(const KrBounds& bounds) {
    if (auto* a = adapter())
        a->setBounds(bounds);
}

KrBounds KrWindowChromium::bounds() const {
    auto* a = adapter();
    return a ? a->bounds() : KrBounds{};
}

void KrWindowChromium::setShowState(KrShowState state) {
    if (auto* a = adapter())
        a->setShowState(state);
}

KrShowState KrWindowChromium::showState() const {
    auto* a = adapter();
    return a ? a->showState() : KrShowState::kNormal;
}

void KrWindowChromium::bringToFront() {
    if (auto* a = adapter())
        a->bringToFront();
}

std::uint64_t KrWindowChromium::nativeHandle() const {
    auto* a = adapter();
    return a ? a->nativeHandle() : 0;
}

WinWindowState KrWindowChromium::windowState() const {
    WinWindowState s;
    const auto b = bounds();
    s.width = b.width;
    s.height = b.height;
    // A closed window gives {0, 0, 0} here.
    s.zoomState = WinWindowState::zoomOf(showState());
    return s;
}

void KrWindowChromium::applyWindowState(const WinWindowState& state) {
    auto* a = adapter();
    if (!a)
        return;
    // The size is used only when both sides are between 1 and 100000, and the current position is
    // kept. Fractions are cut off: 800.7 becomes 800. A saved 0x0 leaves the bounds as they are.
    if (state.width >= 1 && state.height >= 1 && state.width <= 100000 && state.height <= 100000) {
        auto b = a->bounds();
        b.width = static_cast<int>(state.width);
        b.height = static_cast<int>(state.height);
        a->setBounds(b);
    }
    // The show state is applied even when the size was rejected.
    a->setShowState(WinWindowState::showStateOf(state.zoomState));
}

}  // namespace KR_2_2
