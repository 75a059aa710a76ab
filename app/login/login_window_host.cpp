/*
 * Keeps the sign-in view, a hosted view of the native view host under kHostedId, in step with the
 * placements, resizes and page requests it receives. The first visible placement, or the first
 * showSignInPage or showPage call, creates the view and installs the link handler once. The first
 * open also seeds the view's own cookie store from the cookie file. Later calls only move, hide or
 * navigate the view. Each change from visible to hidden writes the cookies back through a private
 * temporary file. Every method reads created_ and placement_ first.
 */
#include "app/login/login_window_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "foundation/logger.h"
#include "korrin/kr_native_view_host.h"
#include "platform/file_sync.h"

namespace CV {

namespace {

LoggingComponent* loginLog() {
    return Logger::instance().getComponent("Login");
}

// Writes text to path through a temporary file that only the user can read, so the cookie
// file is never readable by others, not even for a moment.
bool writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // Errors from making the folder are kept in ec and ignored; if the folder is still missing,
    // the open below fails and false is returned.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const std::string tmp = path.string() + ".tmp";
    // O_NOFOLLOW refuses a symbolic link at the temporary path, and mode 0600 applies only when
    // open creates the file, so the fchmod that follows also narrows a leftover temporary file
    // that already existed.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    bool ok = true;
    // write may store fewer bytes than asked, so the loop resumes at done; a return of 0 or -1
    // ends it with ok false.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // The data is flushed to disk before the replace, so the cookie file is never swapped for one
    // whose contents are not yet written.
    ok = ok && ::fsync(fd) == 0;
    // close is called first so the descriptor is always released, even when an earlier step
    // failed; a close error also fails the save.
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed and false is returned, which makes saveCookies
    // log a warning.
    if (!ok || !platform::replaceFile(tmp, path.string())) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

LoginWindowHost::LoginWindowHost(std::shared_ptr<KR_2_2::NativeViewHost> host, Hooks hooks,
                                 std::filesystem::path cookieFolder)
    : host_(std::move(host)), hooks_(std::move(hooks)), cookieFolder_(std::move(cookieFolder)) {}

// The link handler is cleared before the view closes, so the native view host keeps no handler for
// a view that no longer exists.
LoginWindowHost::~LoginWindowHost() {
    if (host_ && created_) {
        host_->setLinkHandler(kHostedId, nullptr);
        host_->closeHostedView(kHostedId);
    }
}

bool LoginWindowHost::isAppLink(const std::string& url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "tlapp";
}

void LoginWindowHost::placeHostedWindow(const std::string&,
                                        const HostedWindowPlacement& placement) {
    // Before creation, a hidden placement is only remembered; the first visible one creates the
    // view.
    if (!created_) {
        if (!placement.hidden)
            createNativeView(placement);
        else
            placement_ = placement;  // where it goes once shown
        return;
    }
    // This is read before placement_ changes, so the old visibility is compared with the new one.
    // Visible to hidden saves the cookies; hidden to visible opens a fresh sign-in address and so
    // starts a new attempt; a move that keeps visibility does neither.
    const bool wasVisible = visible();
    placement_ = placement;
    host_->placeHostedWindow(kHostedId, placement_);
    if (placement.hidden && wasVisible)
        saveCookies();
    else if (!placement.hidden && !wasVisible)
        open(hooks_.signInAddress ? hooks_.signInAddress() : std::string());
}

void LoginWindowHost::createNativeView(const HostedWindowPlacement& placement) {
    placement_ = placement;
    placement_.hidden = false;
    if (!created_) {
        created_ = true;
        takeLinks();
    }
    host_->placeHostedWindow(kHostedId, placement_);
    open(hooks_.signInAddress ? hooks_.signInAddress() : std::string());
}

void LoginWindowHost::showSignInPage() {
    if (!created_) {
        // The default placement sits kHeightInset below the top at the main window's size. The
        // initial main height of 745 gives a height of 700, and a main height under 45 gives 0.
        createNativeView({0, kHeightInset, mainWidth_, std::max(0, mainHeight_ - kHeightInset)});
        return;
    }
    if (placement_.hidden) {
        placement_.hidden = false;
        host_->placeHostedWindow(kHostedId, placement_);
    }
    open(hooks_.signInAddress ? hooks_.signInAddress() : std::string());
}

void LoginWindowHost::showPage(const std::string& url) {
    if (!created_) {
        // Made like createNativeView, but showing this page instead of the sign-in page.
        created_ = true;
        placement_ = {0, kHeightInset, mainWidth_, std::max(0, mainHeight_ - kHeightInset)};
        takeLinks();
        host_->placeHostedWindow(kHostedId, placement_);
    } else if (placement_.hidden) {
        placement_.hidden = false;
        host_->placeHostedWindow(kHostedId, placement_);
    }
    open(url);
}

void LoginWindowHost::hide() {
    // Returns when there is no view or it is already hidden, so the cookies are saved once per
    // hiding.
    if (!created_ || placement_.hidden)
        return;
    placement_.hidden = true;
    host_->placeHostedWindow(kHostedId, placement_);
    saveCookies();
}

void LoginWindowHost::resize(int width, int height) {
    mainWidth_ = width;
    mainHeight_ = height;
    if (!created_)
        return;
    placement_.width = width;
    placement_.height = std::max(0, height - kHeightInset);
    host_->placeHostedWindow(kHostedId, placement_);
}

void LoginWindowHost::takeLinks() {
    // The handler holds only a weak pointer, so the native view host's handler does not keep this
    // object alive.
    std::weak_ptr<LoginWindowHost> weak = weak_from_this();
    host_->setLinkHandler(kHostedId, [weak](const std::string& url) {
        if (!isAppLink(url))
            return false;
        auto self = weak.lock();
        if (self && self->hooks_.link)
            self->hooks_.link(url);
        return true;  // never for the desktop, even when nobody is left to take it
    });
}

void LoginWindowHost::open(const std::string& url) {
    if (url.empty()) {
        loginLog()->warning("The sign-in view has no address to show");
        return;
    }
    const auto window = host_->hostedWindow(kHostedId);
    // A window that already has a target is navigated. Otherwise the view is created with its own
    // cookie store, seeded from the cookie file.
    if (window && !window->targetId.empty()) {
        host_->navigateHostedView(kHostedId, url);
        return;
    }
    KR_2_2::NativeViewHost::HostedViewOptions options;
    options.ownCookieStore = true;
    options.cookies = storedCookies();
    host_->createHostedView(kHostedId, url, options)
        ->then([](const std::string&) { loginLog()->info("The sign-in view is open"); },
               [](const PromiseError& e) {
                   LogLine(loginLog(), kLogError) << "The sign-in view did not open: " << e.message;
               });
}

std::string LoginWindowHost::storedCookies() const {
    std::ifstream in(cookieFile(), std::ios::binary);
    // A missing or unreadable cookie file gives an empty text, so the view starts with no cookies.
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void LoginWindowHost::saveCookies() {
    // The path is captured by value so the asynchronous callback never touches this object; a
    // failure to read the cookies is dropped without a log line.
    const std::filesystem::path file = cookieFile();
    host_->hostedViewCookies(kHostedId)->then(
        [file](const std::string& cookies) {
            if (!writePrivateFile(file, cookies))
                loginLog()->warning("The sign-in view's cookies could not be saved");
        },
        [](const PromiseError&) {});
}

}  // namespace CV
