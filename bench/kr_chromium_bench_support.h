// What the Chromium benchmarks share: a private HOME for the browser's user data, one view on
// a real headless Chromium (the process UI pool on its own thread, an API root "<id>_local"
// serving the application wrap as "kr_content", the controller started), a bare browser on a
// blank page as the reference, and the memory figures of a process tree read from /proc.
//
// Ownership: each bench program owns at most one BenchView for its whole run: the process UI
// pool cannot run again after it was stopped. BenchView's operations are called from the
// benchmark thread and hop to the UI thread themselves; BareBrowser runs its own io_context
// on its own thread. The memory readers are plain functions, usable from any thread.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/asio.h"
#include "foundation/job_manager.h"
#include "korrin/kr_api_root.h"
#include "korrin/kr_chromium_browser.h"
#include "korrin/kr_chromium_controller.h"
#include "korrin/kr_subpath_redirect.h"
#include "korrin/kr_transport.h"
#include "korrin/kr_wrap_resource.h"
#include "korrin/kr_wraps.h"

namespace kr_bench {

inline const std::string kIndexUrl = "http://localhost:8000/content/index.html";

// A temporary HOME with the XDG and TOLVA_* folders inside it, removed at the end; headless.
class BenchHome {
  public:
    BenchHome() {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "tolva-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::setenv("TOLVA_COMMON_DATA_DIR", (root_ / "common").c_str(), 1);
        ::setenv("TOLVA_PRODUCTS_DIR", (root_ / "products").c_str(), 1);
        ::setenv("TOLVA_PIPE_DIR", (root_ / "run/tolva").c_str(), 1);
        ::setenv("TOLVA_BROWSER_HEADLESS", "1", 1);
    }
    ~BenchHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;
    const std::filesystem::path& path() const { return root_; }

  private:
    std::filesystem::path root_;
};

// One view on a headless Chromium, set up as the application sets up its views.
class BenchView {
  public:
    static constexpr int kLimitMs = 30000;

    explicit BenchView(const std::string& id = "view") : id_(id) {
        auto& jm = CV::JobManager::instance();
        ui_ = std::thread([&jm] { jm.uiPool().run(); });
        root_ = CV::makeRef<KR_2_2::KrApiRoot>(id + "_local", id);
        KR_2_2::KrTransportHolder::get()->registerEndpoint(root_);
        root_->addResource(
            CV::makeRef<KR_2_2::KrWrapResource>("kr_content", KR_2_2::TolvaAppWrap().createWrap()));
        KR_2_2::KrViewAdapterSetup setup;
        setup.viewId = id;
        setup.apiRootId = id + "_local";
        setup.options.headless = true;
        setup.options.title = "Tolva App";
        onUi([&] {
            adapter_ = std::make_unique<KR_2_2::KrViewAdapterChromium>(setup);
            controller()->addRedirect("", "kr_content", KR_2_2::KrSubpathRedirect::kResource);
        });
    }

    ~BenchView() {
        onUi([&] { adapter_.reset(); });
        KR_2_2::KrTransportHolder::get()->unregisterEndpoint(root_->id());
        CV::JobManager::instance().uiPool().stop();
        ui_.join();
    }
    BenchView(const BenchView&) = delete;
    BenchView& operator=(const BenchView&) = delete;

    // Runs fn on the UI thread and waits for it.
    template <typename F>
    auto onUi(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        CV::JobManager::instance().submit([&task] { task(); }, CV::kUiPoolName);
        return result.get();
    }

    // Starts the browser and navigates to url (with the krId parameter) at once: the
    // controller remembers the navigation until it is ready. The promise of the page's
    // "kr_api" ready message.
    CV::RefPtr<CV::Promise<std::string>> startAndLoad(const std::string& url = kIndexUrl) {
        auto ready = root_->whenApiReady();
        init_ = onUi([&] {
            auto p = controller()->initialize();
            controller()->navigate(url, true);
            return p;
        });
        return ready;
    }

    // "" when the controller is ready, else the reason.
    std::string waitStarted() {
        if (!init_ || !init_->waitFor(kLimitMs))
            return "initialization did not settle";
        return init_->isResolved() ? "" : init_->error().message;
    }

    // Starts, loads the application page and waits for its API; "" or the failure.
    std::string startReady(const std::string& url = kIndexUrl) {
        auto ready = startAndLoad(url);
        if (auto error = waitStarted(); !error.empty())
            return error;
        if (!ready->waitFor(kLimitMs) || !ready->isResolved())
            return "the page's kr_api did not report ready";
        return "";
    }

    // Evaluates in the page; the value's JSON text, or throws with the page's error.
    std::string eval(const std::string& expression, int limitMs = kLimitMs) {
        auto promise = onUi([&] { return controller()->evaluate(expression); });
        if (!promise->waitFor(limitMs))
            throw std::runtime_error("evaluation timed out");
        if (promise->isRejected())
            throw std::runtime_error(promise->error().message);
        return *promise->value();
    }

    KR_2_2::KrChromiumController* controller() { return adapter_->controller().get(); }
    std::shared_ptr<KR_2_2::KrChromiumController> sharedController() {
        return adapter_->controller();
    }
    const CV::RefPtr<KR_2_2::KrApiRoot>& root() const { return root_; }

  private:
    std::string id_;
    std::thread ui_;
    CV::RefPtr<KR_2_2::KrApiRoot> root_;
    std::unique_ptr<KR_2_2::KrViewAdapterChromium> adapter_;
    CV::RefPtr<CV::Promise<bool>> init_;
};

// Chromium started directly (no controller, no scripts) on a blank data: page: the
// reference for what the browser costs by itself.
class BareBrowser {
  public:
    explicit BareBrowser(const std::filesystem::path& userDataDir,
                         const std::string& bootUrl = "data:text/html,")
        : guard_(boost::asio::make_work_guard(io_)) {
        CV::KrChromiumOptions options;
        options.userDataDir = userDataDir;
        options.headless = true;
        options.bootUrl = bootUrl;
        browser_ = CV::KrChromiumBrowser::launch(io_, options);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The io thread ends first, so that stopping the browser races with no protocol handler.
    ~BareBrowser() {
        guard_.reset();
        io_.stop();
        thread_.join();
        browser_->stop();
    }
    BareBrowser(const BareBrowser&) = delete;
    BareBrowser& operator=(const BareBrowser&) = delete;

    int pid() const { return browser_->pid(); }

    // Polls the browser's targets until a page shows the blank document; false on timeout.
    bool waitForPage(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto found = std::make_shared<std::promise<bool>>();
            auto result = found->get_future();
            browser_->client()->send(
                "Target.getTargets", "{}", {}, [found](const CV::KrDevToolsReply& reply) {
                    bool page = false;
                    if (reply.ok && reply.result) {
                        const auto* infos = CV::json::find(*reply.result, "targetInfos");
                        if (infos && infos->IsArray()) {
                            for (const auto& info : infos->GetArray()) {
                                const auto* type = CV::json::find(info, "type");
                                const auto* url = CV::json::find(info, "url");
                                if (type && type->IsString() && url && url->IsString() &&
                                    std::string(type->GetString()) == "page" &&
                                    std::string(url->GetString()).rfind("data:", 0) == 0)
                                    page = true;
                            }
                        }
                    }
                    found->set_value(page);
                });
            if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                result.get())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::unique_ptr<CV::KrChromiumBrowser> browser_;
    std::thread thread_;
};

// ---- memory of a process tree, from /proc

// A "Name:   123 kB" field of a /proc file, in bytes; 0 when missing.
inline std::uint64_t procKbField(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream fields(line.substr(name.size() + 1));
            std::uint64_t kb = 0;
            fields >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

inline std::uint64_t rssBytes(int pid) {
    return procKbField("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}

// Proportional set size: shared pages divided among the processes that map them, so the sum
// over a tree counts each page once.
inline std::uint64_t pssBytes(int pid) {
    return procKbField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
}

// The parent of a process from /proc/<pid>/stat (the field after the parenthesised name).
inline int parentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// pid and every process below it.
inline std::vector<int> processTree(int pid) {
    std::map<int, std::vector<int>> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
                continue;
            const int child = std::stoi(name);
            children[parentOf(child)].push_back(child);
        }
        ::closedir(dir);
    }
    std::vector<int> tree{pid};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (int child : children[tree[i]])
            tree.push_back(child);
    return tree;
}

struct TreeMemory {
    std::uint64_t rss = 0;  // summed resident sizes (shared pages counted once per process)
    std::uint64_t pss = 0;  // summed proportional sizes
    std::size_t processes = 0;
};

inline TreeMemory treeMemory(int pid) {
    TreeMemory m;
    for (int p : processTree(pid)) {
        m.rss += rssBytes(p);
        m.pss += pssBytes(p);
        ++m.processes;
    }
    return m;
}

// ---- small statistics

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

inline double mean(const std::vector<double>& values) {
    if (values.empty())
        return 0;
    double sum = 0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace kr_bench
