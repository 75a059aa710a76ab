/*
 * Implements the part of a window that every platform shares: its view, the close sequence and the
 * delegate events. The constructor builds the view, then a WindowHandler that the "kr_window" part
 * also holds, and registers that part on the view's API root. requestClose asks the delegate, then
 * the page's can_close. Each answer comes back through withWindow on the UI thread and counts only
 * while the state is still kCloseRequested, so a close that happened in between wins. close and
 * onClosedByUser both end in finishClose, which releases the view, resolves the pending promise
 * with true and tells the delegate.
 */
#include "korrin/kr_window.h"

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_window_api_part.h"

namespace KR_2_2 {
namespace {

// Runs fn with the window on its UI thread, if the window still exists by then.
void withWindow(const std::shared_ptr<WindowHandler>& handler,
                std::function<void(KrWindowBase&)> fn) {
    // The job holds its own copy of the handler, which keeps the handler alive. After the
    // destructor has detached it, window() returns null, so a job that runs after the window is
    // gone does nothing.
    KrView::runOnUi(handler->jobs(), [handler, fn = std::move(fn)] {
        if (auto* window = handler->window())
            fn(*window);
    });
}

}  // namespace

// A value that is not an object is replaced by an empty object before the three numbers are set,
// and the result is always true.
bool WinWindowState::serialize(CV::json::Value& obj, CV::json::Allocator& alloc) const {
    if (!obj.IsObject())
        obj.SetObject();
    CV::json::set(obj, "width", width, alloc);
    CV::json::set(obj, "height", height, alloc);
    CV::json::set(obj, "zoomState", zoomState, alloc);
    return true;
}

bool WinWindowState::deserialize(const CV::json::Value& obj) {
    if (!obj.IsObject())
        return false;
    // fields[i] is filled from names[i] in order. Fields read before a missing or non-numeric key
    // keep their new values when false is returned: {"width":800} sets width to 800 and then fails
    // on height.
    double* fields[] = {&width, &height, &zoomState};
    const char* names[] = {"width", "height", "zoomState"};
    for (int i = 0; i < 3; ++i) {
        const auto* v = CV::json::find(obj, names[i]);
        if (!v || !v->IsNumber())
            return false;
        *fields[i] = v->GetDouble();
    }
    return true;
}

// Inverse of showStateOf for the four states: kMaximized gives 2, and showStateOf(2) gives
// kMaximized back.
double WinWindowState::zoomOf(KrShowState state) {
    switch (state) {
        case KrShowState::kMinimized:
            return 1;
        case KrShowState::kMaximized:
            return 2;
        case KrShowState::kFullscreen:
            return 3;
        case KrShowState::kNormal:
            break;
    }
    return 0;
}

// The comparisons are exact, so any other value, such as 1.5 or -1, reads as kNormal.
KrShowState WinWindowState::showStateOf(double zoomState) {
    if (zoomState == 1)
        return KrShowState::kMinimized;
    if (zoomState == 2)
        return KrShowState::kMaximized;
    if (zoomState == 3)
        return KrShowState::kFullscreen;
    return KrShowState::kNormal;
}

KrWindowBase::KrWindowBase(Config config)
    : config_(std::move(config)), log_(CV::Logger::instance().getComponent(kLogChannel)) {
    // When the view's options leave the title empty, the window title is used as the adapter's
    // first window title.
    if (config_.view.adapter.title.empty())
        config_.view.adapter.title = config_.title;
    // jobs_ and handler_ both come from the view, so the view has to exist first; its job manager
    // receives every UI job of this window.
    view_ = std::make_unique<KrView>(config_.view, this);
    jobs_ = &view_->jobs();
    handler_ = std::make_shared<WindowHandler>(this, config_.modal, *jobs_);
    // The part is registered only when the view has an API root, so without one the page has no
    // "kr_window" part.
    if (const auto& root = view_->apiRoot())
        root->registerPart(CV::makeRef<KrWindowApiPart>(root.get(), handler_));
}

// The handler is detached before the view goes, so every queued job and "kr_window" request
// already sees no window.
KrWindowBase::~KrWindowBase() {
    handler_->detach();
    view_.reset();
}

void KrWindowBase::markShown() {
    if (state_ == State::kCreated)
        state_ = State::kShown;
}

// A closed window answers true at once. A second request while one is pending gets the same
// promise, so all callers share one outcome.
CV::RefPtr<CV::Promise<bool>> KrWindowBase::requestClose(const CV::json::Value& params) {
    if (state_ == State::kClosed)
        return CV::makeResolvedPromise<bool>(true);
    if (pendingClose_)
        return pendingClose_;
    auto result = CV::makePromise<bool>();
    pendingClose_ = result;
    // declineClose returns the window to this state, which is kCreated or kShown.
    stateBeforeClose_ = state_;
    state_ = State::kCloseRequested;
    // params is deep-copied into a shared document because the delegate's answer and the page's
    // answer may arrive after the caller's value is gone.
    auto context = std::make_shared<CV::json::Document>();
    context->CopyFrom(params, context->GetAllocator());

    auto* delegate = config_.delegate;
    if (!delegate) {
        askPage(context);
        return result;
    }
    auto reply = CV::makePromise<bool>();
    auto handler = handler_;
    // Both branches go through withWindow because the delegate may settle reply on any thread. A
    // rejection keeps the window open, with the error text in the log.
    reply->then(
        [handler, context](bool goOn) {
            withWindow(handler, [goOn, context](KrWindowBase& w) {
                if (w.state_ != State::kCloseRequested)
                    return;  // closed meanwhile
                if (goOn)
                    w.askPage(context);
                else
                    w.declineClose("the application");
            });
        },
        [handler](const CV::PromiseError& e) {
            withWindow(handler, [message = e.message](KrWindowBase& w) {
                if (w.state_ == State::kCloseRequested)
                    w.declineClose("the application (" + message + ")");
            });
        });
    // The default delegate resolves reply with true at once, and that leads to askPage.
    delegate->windowCloseRequested(this, reply, *context);
    return result;
}

void KrWindowBase::askPage(const Context& params) {
    // view_ is null once finishClose has run.
    CV::RefPtr<KrApiRoot> root = view_ ? view_->apiRoot() : nullptr;
    // Without a page connected to the view there is nobody to ask (nothing loaded, or the
    // page is gone): waiting for an answer would keep the window open for ever.
    if (!root || !view_->transport()->hasEndpoint(root->remoteId())) {
        close();
        return;
    }
    auto handler = handler_;
    // The page's answer is handled the same way as the delegate's: it counts only while the window
    // is still kCloseRequested.
    root->canClose(*params)->then(
        [handler](bool mayClose) {
            withWindow(handler, [mayClose](KrWindowBase& w) {
                if (w.state_ != State::kCloseRequested)
                    return;
                if (mayClose)
                    w.close();
                else
                    w.declineClose("the page");
            });
        },
        [handler](const CV::PromiseError& e) {
            // Unlike a rejection from the delegate, which keeps the window open, a failed page
            // answer closes the window.
            withWindow(handler, [message = e.message](KrWindowBase& w) {
                if (w.state_ != State::kCloseRequested)
                    return;
                // A page that cannot answer properly does not keep its window open.
                w.log_->warning("no usable can_close answer (" + message + "), closing " + w.id());
                w.close();
            });
        });
}

// pendingClose_ is cleared before it is resolved, so any code that runs during resolve(false) sees
// no pending close and can start a new request.
void KrWindowBase::declineClose(const std::string& who) {
    log_->info("close of " + id() + " declined by " + who);
    state_ = stateBeforeClose_;
    auto pending = std::move(pendingClose_);
    pendingClose_.reset();
    if (pending)
        pending->resolve(false);
}

// A repeated close does nothing. The state is set before finishClose, so queued answers that
// arrive later return early.
void KrWindowBase::close() {
    if (state_ == State::kClosed)
        return;
    state_ = State::kClosed;
    finishClose(true);
}

void KrWindowBase::finishClose(bool closeWebView) {
    // From here on the "kr_window" part answers 404 to every method, but handler->window() still
    // returns this window for jobs that are already queued.
    handler_->markClosed();
    // view_ is moved out, so view() returns null for the rest of the close. closeWebView is false
    // when the adapter itself reported the close.
    if (auto view = std::move(view_)) {
        if (closeWebView)
            view->close();
        view.reset();  // the root leaves the transport here
    }
    auto pending = std::move(pendingClose_);
    pendingClose_.reset();
    if (pending)
        pending->resolve(true);
    log_->info("window " + id() + " closed");
    // The delegate may delete this window in windowDestroyed: nothing touches it after.
    if (auto* delegate = config_.delegate) {
        delegate->windowClosed(this);
        delegate->windowDestroyed(this);
    }
}

// The state and the handler change at once, so later events and requests ignore this window; only
// releasing the view waits.
void KrWindowBase::onClosedByUser() {
    if (state_ == State::kClosed)
        return;
    state_ = State::kClosed;
    handler_->markClosed();
    // Called from inside the view's adapter: the view (and its adapter) is released after
    // the call has returned, as a later job on the UI thread.
    if (jobs_->hasUiThread()) {
        auto handler = handler_;
        jobs_->submit(
            [handler] {
                if (auto* w = handler->window())
                    w->finishClose(false);
            },
            CV::kUiPoolName);
    } else {
        finishClose(false);
    }
}

// Focus events are dropped after the close and when there is no delegate to tell.
void KrWindowBase::onControlFocus(bool focused) {
    auto* delegate = config_.delegate;
    if (!delegate || state_ == State::kClosed)
        return;
    if (focused)
        delegate->windowFocused(this);
    else
        delegate->windowBlurred(this);
}

void KrWindowBase::onResized(int width, int height) {
    if (auto* delegate = config_.delegate; delegate && state_ != State::kClosed)
        delegate->windowResized(this, width, height);
}

// The page may have written the result from another pool, so the value is read under the handler's
// lock. It is 0 and "null" until the page stores a result.
int KrWindowBase::dialogResultCode() const {
    return handler_->resultCode();
}

std::string KrWindowBase::dialogResult() const {
    return handler_->result();
}

}  // namespace KR_2_2
