// Links to the desktop: which pages may hand a link the browser does not handle to the
// desktop's opener, and which schemes go out. A real headless browser, a fake opener that
// writes down what it is given, and a local web server on another origin for the hostile
// pages.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/asio.h"
#include "foundation/json.h"
#include "korrin/kr_chromium_controller.h"
#include "korrin/kr_native_view_host.h"
#include "tests/korrin/chromium/kr_chromium_test_view.h"
#include "tests/korrin/kr_devtools_call.h"

namespace {

using KR_2_2::KrChromiumController;
using kr_chromium_test::ChromiumView;
namespace json = CV::json;
namespace asio = boost::asio;

const std::string kIndex = "http://localhost:8000/content/index.html";

std::string quoted(const std::string& text) {
    json::Document d;
    return json::write(json::text(text, d.GetAllocator()));
}

// A web server on 127.0.0.1 (another origin than the application's pages):
// /try#<links as JSON> tries each link in turn (location.href, or window.open for "open:…"),
// then titles itself "done" and tells its parent frame; /redirect answers 302 to a tlapp:
// link carrying a code.
class HostileServer {
  public:
    static constexpr const char* kRedirectTarget = "tlapp://login?code=forged&state=s";

    HostileServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        stopping_ = true;
        boost::system::error_code ec;
        asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        // Connections the browser opened ahead and never used are still waiting to read.
        for (auto& [socket, thread] : connections_) {
            ::shutdown(socket->native_handle(), SHUT_RDWR);
            thread.join();
        }
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    // A page whose frame, at localhost (another origin and site), tries the links.
    std::string frameUrl(const std::vector<std::string>& links) const {
        const std::string t = tryUrl(links);
        return url("/frame") + t.substr(t.find('#'));
    }
    std::string tryUrl(const std::vector<std::string>& links) const {
        std::string list;
        for (const auto& l : links)
            list += (list.empty() ? "" : ",") + quoted(l);
        return url("/try#") + KrChromiumController::escapeForUrl("[" + list + "]");
    }

  private:
    void serve() {
        while (!stopping_) {
            boost::system::error_code ec;
            auto socket = std::make_shared<asio::ip::tcp::socket>(acceptor_.accept(ec));
            if (ec || stopping_)
                return;
            connections_.emplace_back(socket, std::thread([this, socket] { reply(*socket); }));
        }
    }

    void reply(asio::ip::tcp::socket& socket) {
        {
            boost::system::error_code ec;
            asio::streambuf request;
            asio::read_until(socket, request, "\r\n\r\n", ec);
            std::string head(asio::buffers_begin(request.data()),
                             asio::buffers_end(request.data()));
            if (head.size() < 5)
                return;
            const std::string path = head.substr(4, head.find(' ', 4) - 4);
            std::string answer;
            if (path.rfind("/redirect", 0) == 0) {
                answer = std::string("HTTP/1.1 302 Found\r\nLocation: ") + kRedirectTarget +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else if (path.rfind("/frame", 0) == 0) {
                const std::string body =
                    "<!doctype html><title>framing</title><body><script>"
                    "addEventListener('message', e => {"
                    "  if (e.data === 'done') document.title = 'framedone'; });"
                    "const f = document.createElement('iframe');"
                    "f.src = 'http://localhost:' + location.port + '/try' + location.hash;"
                    "document.body.appendChild(f);"
                    "</script></body>";
                answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            } else if (path.rfind("/try", 0) == 0) {
                const std::string body =
                    "<!doctype html><title>trying</title><body><script>"
                    "const links = JSON.parse(decodeURIComponent(location.hash.slice(1)));"
                    "let i = 0;"
                    "(function next() {"
                    "  if (i >= links.length) { document.title = 'done';"
                    "    if (parent !== window) parent.postMessage('done', '*'); return; }"
                    "  const l = links[i++];"
                    "  if (l.startsWith('open:')) window.open(l.slice(5)); else location.href = l;"
                    "  setTimeout(next, 150);"
                    "})();"
                    "</script></body>";
                answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            } else {
                answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            asio::write(socket, asio::buffer(answer), ec);
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::vector<std::pair<std::shared_ptr<asio::ip::tcp::socket>, std::thread>> connections_;
    std::thread thread_;
};

// Evaluates in a page target of the browser (attached for the call).
std::string evalIn(ChromiumView& view, const std::string& targetId, const std::string& expr) {
    auto& client = *view.controller()->devToolsClient();
    auto [ok, attached] = kr_test::devToolsCall(
        client, "Target.attachToTarget", "{\"targetId\":\"" + targetId + "\",\"flatten\":true}");
    if (!ok)
        return "error: " + attached;
    auto doc = json::tryParse(attached);
    const std::string session = (*doc)["sessionId"].GetString();
    auto [evalOk, text] = kr_test::devToolsCall(
        client, "Runtime.evaluate",
        "{\"expression\":" + quoted(expr) + ",\"awaitPromise\":true,\"returnByValue\":true}",
        session);
    kr_test::devToolsCall(client, "Target.detachFromTarget", "{\"sessionId\":\"" + session + "\"}");
    if (!evalOk)
        return "error: " + text;
    auto result = json::tryParse(text);
    const json::Value* r = json::find(*result, "result");
    const json::Value* v = r ? json::find(*r, "value") : nullptr;
    return v ? json::write(*v) : "undefined";
}

std::string waitIn(ChromiumView& view, const std::string& targetId, const std::string& expr,
                   const std::string& expected) {
    std::string last;
    for (int i = 0; i < 200 && last != expected; ++i) {
        last = evalIn(view, targetId, expr);
        if (last != expected)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

// The opener the controller starts: a script on PATH that appends its argument to a file.
std::filesystem::path fakeOpener(ChromiumView& view) {
    const auto bin = view.home().path() / "bin";
    std::filesystem::create_directories(bin);
    const auto opened = view.home().path() / "opened.txt";
    tolva::test::writeFile(bin / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    view.home().setEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
    return opened;
}

// Waits until the opener was given `last` (or the time is up); what it was given.
std::string waitOpened(const std::filesystem::path& opened, const std::string& last) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text = tolva::test::readFile(opened);
        if (text.find(last) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // anything late would show
    return tolva::test::readFile(opened);
}

TEST(KrChromiumLinks, OnlyTheseSchemesGoToTheDesktop) {
    struct Case {
        const char* url;
        bool desktop;
    } cases[] = {
        {"tlapp://product/open?id=1", true},
        {"TLAPP://x", true},
        {"corvane://account", true},
        {"mailto:someone@example.org", true},
        {"http://example.org/", true},
        {"https://example.org/", true},
        {"smb://host/share", false},
        {"sftp://host/file", false},
        {"file:///etc/passwd", false},
        {"ssh://host", false},
        {"tel:+123", false},
        {"javascript:alert(1)", false},
        {"tlapp", false},
        {":tlapp", false},
        {"tl app://x", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KrChromiumController::isDesktopScheme(c.url), c.desktop) << c.url;
}

// Every way a page has of starting a desktop handler, from pages that may not or with schemes
// that may not: nothing reaches the opener. The main page's own document and the sign-in view
// (a hosted view whose host takes its links) still hand allowed links on.
TEST(KrChromiumLinks, HostilePagesReachNoDesktopHandler) {
    ChromiumView view("links");
    const auto opened = fakeOpener(view);
    HostileServer server;
    ASSERT_EQ(view.start(), "");
    view.load(kIndex);
    const std::vector<std::string> hostile = {"tlapp://product/open?id=66", "mailto:x@example.org",
                                              "smb://host/share", "open:sftp://host/file",
                                              "open:corvane://account"};

    // The main page itself: schemes that would start other programs are refused.
    EXPECT_EQ(view.eval("window.__links = ['smb://host/share', 'sftp://host/file', "
                        "'ssh://host', 'tel:+123']; (async () => { for (const l of __links) {"
                        " location.href = l; await new Promise(r => setTimeout(r, 150)); }"
                        " return 'done'; })()"),
              "\"done\"");

    // A document of another origin in the main page, and a redirect there.
    view.onUi([&] { view.controller()->navigate(server.tryUrl(hostile), false); });
    EXPECT_EQ(view.waitFor("document.title", "\"done\""), "\"done\"");
    view.onUi([&] { view.controller()->navigate(server.url("/redirect"), false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Hosted views: one whose host takes its links (the sign-in view), one without.
    auto host = view.onUi(
        [&] { return KR_2_2::NativeViewHost::create(view.controller()->shared_from_this()); });
    std::mutex lock;
    std::vector<std::string> taken;
    view.onUi([&] {
        host->setLinkHandler("signin", [&](const std::string& url) {
            std::lock_guard<std::mutex> guard(lock);
            if (url.rfind("tlapp:", 0) != 0)
                return false;
            taken.push_back(url);
            return true;
        });
    });
    auto openView = [&](const std::string& id, const std::string& url) {
        auto p = view.onUi([&] { return host->createHostedView(id, url, {true, {}}); });
        EXPECT_TRUE(p->waitFor(20000));
        return p->isResolved() ? *p->value() : std::string();
    };
    const std::string other = openView("other", server.tryUrl(hostile));
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(waitIn(view, other, "document.title", "\"done\""), "\"done\"");
    view.onUi([&] { host->navigateHostedView("other", server.url("/redirect")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The sign-in view: a frame of another origin inside it hands nothing on; the view's
    // own page hands on what its host does not take, when the scheme may go out.
    const std::string signin = openView("signin", server.frameUrl(hostile));
    ASSERT_FALSE(signin.empty());
    EXPECT_EQ(waitIn(view, signin, "document.title", "\"framedone\""), "\"framedone\"");
    view.onUi([&] {
        host->navigateHostedView("signin",
                                 server.tryUrl({"mailto:signin@example.org", "smb://host/share",
                                                "open:sftp://host/file"}));
    });
    EXPECT_EQ(waitIn(view, signin, "document.title", "\"done\""), "\"done\"");
    view.onUi([&] { host->navigateHostedView("signin", server.url("/redirect")); });

    // Last, the main page's own document hands an allowed link on.
    view.load(kIndex);
    view.eval("location.href = 'mailto:main@example.org'; 1");
    EXPECT_EQ(waitOpened(opened, "mailto:main@example.org"),
              "mailto:signin@example.org\nmailto:main@example.org\n");
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(taken, std::vector<std::string>{HostileServer::kRedirectTarget});
    }
    view.onUi([&] {
        host->closeAll();
        host.reset();
    });
}

}  // namespace
