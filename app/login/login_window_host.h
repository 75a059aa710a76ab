// CV::LoginWindowHost: the sign-in view over the main window. It is a hosted view of the main
// window's native view host (a further page of the main view's browser in a window of its
// own, kept over the main window's content area) with a cookie store of its own, apart from
// the main page's. Its persistent cookies are kept in the profile folder "cv_login" (file
// mode 0600) and put back when the view is next created, so a provider's "keep me signed in"
// outlives the run without a second browser.
//
// The page places it through the "cva.login" resource (the same requests as "viewhost"): the
// first visible placement creates the view and shows the sign-in page (a fresh authorize
// address, so a fresh attempt); hiding it saves its cookies; showing it again starts a fresh
// attempt. The main window's resizes reach it through resize: the main window's width and
// its height minus 45 pixels (the page's header stays visible above it).
//
// "tlapp:" links that the view's page navigates or is redirected to (the provider's redirect
// with the code, the provider's "use your browser" link) go to the link hook, never to the
// desktop.
//
// Ownership: shared by the controller and the "cva.login" resource; it shares the native view
// host. Threads: UI thread only ("pool.ui"), like the native view host.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "resources/native_view_host_resource.h"

namespace KR_2_2 {
class NativeViewHost;
}

namespace CV {

class LoginWindowHost : public ViewHost, public std::enable_shared_from_this<LoginWindowHost> {
  public:
    static constexpr const char* kResourceName = "cva.login";
    static constexpr const char* kHostedId = "cva.login";
    static constexpr const char* kUserFolderName = "cv_login";
    static constexpr const char* kCookieFile = "Cookies.json";
    static constexpr int kHeightInset = 45;
    static constexpr int kInitialWidth = 800;
    static constexpr int kInitialHeight = 700;

    struct Hooks {
        // A fresh authorize address (each call starts a new sign-in attempt).
        std::function<std::string()> signInAddress;
        // A "tlapp:" link from the view's page.
        std::function<void(const std::string& link)> link;
    };

    // cookieFolder: where the cookie file lives (created on first save).
    LoginWindowHost(std::shared_ptr<KR_2_2::NativeViewHost> host, Hooks hooks,
                    std::filesystem::path cookieFolder);
    ~LoginWindowHost() override;

    // The "cva.login" resource's placement (the identifier is ignored: there is one view).
    void placeHostedWindow(const std::string& identifier,
                           const HostedWindowPlacement& placement) override;

    // Creates the view at the placement (its window over the main window) and shows the
    // sign-in page; shows it when it exists.
    void createNativeView(const HostedWindowPlacement& placement);
    // Navigates the view to a fresh authorize address (creating the view when needed).
    void showSignInPage();
    // Shows another page in the view (the interface's "Waiting.html" during a sign-in in the
    // user's browser), creating the view when needed.
    void showPage(const std::string& url);
    // Hides the view (the sign-in ended); its cookies are saved.
    void hide();
    // The main window's new size.
    void resize(int width, int height);
    // Saves the view's persistent cookies (asynchronously).
    void saveCookies();

    bool hasView() const { return created_; }
    bool visible() const { return created_ && !placement_.hidden; }
    const HostedWindowPlacement& placement() const { return placement_; }
    std::filesystem::path cookieFile() const { return cookieFolder_ / kCookieFile; }
    const std::shared_ptr<KR_2_2::NativeViewHost>& viewHost() const { return host_; }

    // Whether a link is one of ours (scheme "tlapp", any case).
    static bool isAppLink(const std::string& url);

  private:
    void open(const std::string& url);
    void takeLinks();
    std::string storedCookies() const;

    std::shared_ptr<KR_2_2::NativeViewHost> host_;
    Hooks hooks_;
    std::filesystem::path cookieFolder_;
    HostedWindowPlacement placement_;
    bool created_ = false;
    int mainWidth_ = kInitialWidth;
    int mainHeight_ = kInitialHeight + kHeightInset;
};

}  // namespace CV
