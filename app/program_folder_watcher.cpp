#include "app/program_folder_watcher.h"

#include <algorithm>
#include <cctype>

#include "foundation/job_manager.h"
#include "platform/known_folders.h"

namespace CV {
namespace {

class FolderActivity : public Serializable {
  public:
    bool serialize(json::Value& obj, json::Allocator& alloc) const override {
        if (!obj.IsObject())
            obj.SetObject();
        json::set(obj, "updated", true, alloc);
        return true;
    }
};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

const std::vector<std::string>& ProgramFolderWatcher::productFolderNames() {
    static const std::vector<std::string> names{"tolva studio", "tolva render", "tolva capture"};
    return names;
}

std::vector<std::filesystem::path> ProgramFolderWatcher::defaultFolders() {
    // The service installs as root into /opt/tolva; a per-user service into the user's data.
    const bool rootService = std::filesystem::exists("/opt/tolva");
    return {platform::KnownFolders::productsDir(rootService),
            platform::KnownFolders::commonData() / "Tolva" / "Brax"};
}

ProgramFolderWatcher::ProgramFolderWatcher(JobManager& jobs, Notifier notifier)
    : jobs_(jobs), notifier_(std::move(notifier)) {}

ProgramFolderWatcher::~ProgramFolderWatcher() {
    stop();
}

bool ProgramFolderWatcher::start(const std::vector<std::filesystem::path>& folders) {
    if (monitor_)
        return true;
    monitor_ = makeRef<FileEventMonitor>();
    monitor_->setJobManager(&jobs_);
    for (const auto& folder : folders)
        monitor_->addFolder(folder.string());
    monitor_->addObserver(this);
    jobs_.createPoolWithStrand(FileEventMonitor::kPoolName, FileEventMonitor::kStrandName, 1);
    return jobs_.submit(monitor_, FileEventMonitor::kPoolName, FileEventMonitor::kStrandName);
}

void ProgramFolderWatcher::stop() {
    // Waits for the loop, so that no batch reaches this observer after it is gone.
    if (monitor_)
        monitor_->stopAndWait();
}

bool ProgramFolderWatcher::isProductPath(const std::string& path) {
    const std::string lower = lowerCase(path);
    for (const auto& name : productFolderNames())
        if (lower.find(name) != std::string::npos)
            return true;
    return false;
}

void ProgramFolderWatcher::notify(FileEventBatch& batch) {
    for (const auto& event : batch) {
        if (!event || !isProductPath(event->path()))
            continue;
        if (RemoteEventDispatcher* notifier = notifier_ ? notifier_() : nullptr)
            notifier->dispatch(kTopic, FolderActivity());
    }
}

}  // namespace CV
