/*
 * Keeps a process-wide registry of named LoggingComponents, each bound to a LogSink: a stream plus
 * the recursive mutex that serialises writes to it. A component builds each line as timestamp,
 * tag, name and message, then writeLine filters it by level under the sink's lock and flushes it.
 * resolveSink opens one file per default path, kept in files_, and falls back to stdout whenever
 * the path cannot be used. setDefaultPath moves only components still on stdout that were never
 * routed explicitly. chooseRunLogFile prunes old run logs in a folder and names the next numbered
 * file.
 */
#include "foundation/logger.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <vector>

namespace fs = std::filesystem;

namespace CV {
namespace {

constexpr std::uintmax_t kRollOverSize = 0x900000;  // 9 MiB; a file of exactly this size stays
// Counts files kept before the new run's name is chosen, so there can be eleven once that file is
// created.
constexpr size_t kKeptLogFiles = 10;

void writeTimeStamp(std::ostream& os) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[100];
    size_t n = std::strftime(buf, sizeof buf, "%y-%m-%d %H:%M:%S ", &local);
    os.write(buf, static_cast<std::streamsize>(n));
}

// Parent folder of a path written with either separator; empty when there is none.
std::string parentFolder(std::string path) {
    // Trailing separators are stripped first, so "a/b/" gives "a" as "a/b" would; "a.log" gives
    // empty and "/a.log" gives "/".
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos)
        return {};
    return path.substr(0, pos == 0 ? 1 : pos);
}

// A leftover file of the run's name that grew past the limit is moved aside to
// "<stem>_1.<ext>" so the run starts a fresh file.
void rollOverIfTooLarge(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return;
    auto size = fs::file_size(file, ec);
    // A size that cannot be read leaves the file in place, as does any size up to the limit.
    if (ec || size <= kRollOverSize)
        return;
    fs::path target =
        file.parent_path() / (file.stem().string() + "_1" + file.extension().string());
    fs::create_directories(target.parent_path(), ec);
    fs::rename(file, target, ec);  // replaces an older roll-over; a failure is ignored
    // After a successful rename the file is already gone; if the rename failed, this deletes the
    // oversized file, so either way the run starts empty.
    fs::remove(file, ec);
}

// Accepts an optional '+' and then only a whole number: "007" gives 7, while "", "12a" and an
// int32 overflow give false. "-3" parses, so the caller must reject negatives.
bool parseIndex(std::string_view text, int32_t& out) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// ---------------------------------------------------------------- LoggingComponent

LoggingComponent::LoggingComponent(Logger* owner, std::string name)
    : owner_(owner), name_(std::move(name)) {}

LoggingComponent::~LoggingComponent() = default;

void LoggingComponent::bind(LogSink* sink) {
    // The release store pairs with the acquire load in writeLine and setLevel, so a thread that
    // sees the new sink also sees its stream and lock set up.
    sink_.store(sink, std::memory_order_release);
}

// A line with no sink or stream, or with a negative level, is dropped without a trace.
void LoggingComponent::writeLine(const std::string& line, std::int32_t level) {
    LogSink* sink = sink_.load(std::memory_order_acquire);
    if (!sink || !sink->stream)
        return;
    std::lock_guard<std::recursive_mutex> guard(*sink->lock);
    // The level is read under the sink lock that setLevel also takes, so a level change does not
    // land in the middle of a write.
    if (level < 0 || static_cast<LogLevel>(level) < level_.load(std::memory_order_relaxed))
        return;
    *sink->stream << line << '\n';
    // Flushing every line keeps the file current if the process dies, at the cost of one flush per
    // line.
    sink->stream->flush();
}

std::ostream& LoggingComponent::begin(std::ostream& os, const char* tag) {
    writeTimeStamp(os);
    os << tag << name_ << ": ";
    return os;
}

std::ostream& LoggingComponent::beginInfo(std::ostream& os) {
    return begin(os, "[INF] ");
}
std::ostream& LoggingComponent::beginDebug(std::ostream& os) {
    return begin(os, "[DBG] ");
}
std::ostream& LoggingComponent::beginCritical(std::ostream& os) {
    return begin(os, "[CRT] ");
}
std::ostream& LoggingComponent::beginError(std::ostream& os) {
    return begin(os, "[ERR] ");
}
std::ostream& LoggingComponent::beginWarning(std::ostream& os) {
    return begin(os, "[WRN] ");
}

void LoggingComponent::setLevel(LogLevel level) {
    LogSink* sink = sink_.load(std::memory_order_acquire);
    if (sink && sink->lock) {
        std::lock_guard<std::recursive_mutex> guard(*sink->lock);
        level_.store(level);
    } else {
        level_.store(level);
    }
}

LogLevel LoggingComponent::getLevel() {
    return level_.load();
}

// The line is formatted before writeLine checks the level, so filtered lines still cost the
// formatting. Any level not listed gets the critical tag, but filtering still uses its own numeric
// value.
void LoggingComponent::log(LogLevel level, std::string_view message) {
    std::ostringstream os;
    switch (level) {
        case kLogDebug:
            beginDebug(os);
            break;
        case kLogInfo:
            beginInfo(os);
            break;
        case kLogWarning:
            beginWarning(os);
            break;
        case kLogError:
            beginError(os);
            break;
        default:
            beginCritical(os);
            break;
    }
    os << message;
    writeLine(os.str(), static_cast<std::int32_t>(level));
}

LogLine::LogLine(LoggingComponent* component, LogLevel level)
    : component_(component), level_(level) {}

// Everything streamed into the LogLine is written as one line when it goes out of scope; a null
// component writes nothing.
LogLine::~LogLine() {
    if (component_)
        component_->log(level_, os_.str());
}

// ---------------------------------------------------------------- Logger

Logger& Logger::instance() {
    // Created on first use (thread-safe static initialisation) and never destroyed, so that
    // components stay valid during the process's own exit.
    static Logger* logger = new Logger();
    return *logger;
}

Logger::Logger() {
    // Both console sinks share one lock, so a line to stdout is never written while a line to
    // stderr is being written.
    stdoutSink_ = LogSink{&std::cout, &consoleLock_};
    stderrSink_ = LogSink{&std::cerr, &consoleLock_};
}

Logger::~Logger() {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    components_.clear();
    for (auto& [path, file] : files_)
        file->stream->flush();
    files_.clear();
}

// A null name maps to "". Each name has one component, whose pointer stays valid until
// removeComponent erases it. A new component binds to the current default sink and takes the
// default level.
LoggingComponent* Logger::getComponent(const char* name) {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    std::string key = name ? name : "";
    auto it = components_.find(key);
    if (it != components_.end())
        return it->second.get();
    auto component = std::make_unique<LoggingComponent>(this, key);
    LoggingComponent* raw = component.get();
    components_.emplace(key, std::move(component));
    raw->bind(resolveSink());
    raw->level_.store(defaultLevel_.load());
    return raw;
}

bool Logger::removeComponent(LoggingComponent* component) {
    if (!component)
        return false;
    return removeComponent(component->name());
}

bool Logger::removeComponent(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    return components_.erase(name) > 0;
}

// The recursive registry lock lets getComponent lock again here. routedExplicitly_ keeps
// setDefaultPath from moving the component later.
void Logger::routeToStdout(const char* name) {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    LoggingComponent* c = getComponent(name);
    c->routedExplicitly_ = true;
    c->bind(&stdoutSink_);
    c->setLevel(defaultLevel_.load());
}

void Logger::routeToStderr(const char* name) {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    LoggingComponent* c = getComponent(name);
    c->routedExplicitly_ = true;
    c->bind(&stderrSink_);
    c->setLevel(defaultLevel_.load());
}

// A component already bound to an earlier file stays on it. If the new path cannot be opened,
// resolveSink returns stdout and nothing moves.
void Logger::setDefaultPath(const std::string& utf8Path) {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    defaultPath_ = utf8Path;
    LogSink* sink = resolveSink();
    for (auto& [name, component] : components_) {
        if (!component->routedExplicitly_ && component->sink_.load() == &stdoutSink_)
            component->bind(sink);
    }
}

std::string Logger::defaultPath() const {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    return defaultPath_;
}

void Logger::setDefaultLevel(LogLevel level) {
    defaultLevel_.store(level);
}

// Called with registryLock_ held. Each opened file and its lock stay in files_ until the logger is
// destroyed, so the sinks handed out stay valid. A bare file name such as "app.log" has no parent
// folder and goes to stdout.
LogSink* Logger::resolveSink() {
    if (defaultPath_.empty())
        return &stdoutSink_;
    if (auto it = files_.find(defaultPath_); it != files_.end())
        return &it->second->sink;

    std::string parent = parentFolder(defaultPath_);
    if (parent.empty())
        return &stdoutSink_;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (!fs::is_directory(parent, ec))
        return &stdoutSink_;

    // The size check runs only when a path is first opened in this process; a file that grows
    // during the run is never rolled over.
    rollOverIfTooLarge(fs::path(defaultPath_));
    // Binary mode: lines end with a single line feed, as text files do on this platform.
    auto stream = std::make_unique<std::ofstream>(defaultPath_,
                                                  std::ios::out | std::ios::app | std::ios::binary);
    if (!stream->is_open())
        return &stdoutSink_;

    auto file = std::make_unique<OpenFile>();
    file->lock = std::make_unique<std::recursive_mutex>();
    file->sink = LogSink{stream.get(), file->lock.get()};
    file->stream = std::move(stream);
    LogSink* sink = &file->sink;
    files_.emplace(defaultPath_, std::move(file));
    return sink;
}

// ---------------------------------------------------------------- run log file

fs::path chooseRunLogFile(const fs::path& folder, const std::string& prefix,
                          const std::string& extension) {
    // Returns an empty path when the folder cannot be made.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec))
        return {};

    struct Entry {
        fs::path path;
        std::time_t written;
    };
    std::vector<Entry> entries;
    const std::time_t now = std::time(nullptr);
    // Every entry whose name starts with prefix counts, whatever its extension. An entry whose
    // time cannot be read counts as written now, so it is deleted last.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::error_code tec;
        auto t = fs::last_write_time(it->path(), tec);
        std::time_t written = now;
        if (!tec) {
            auto sys = std::chrono::file_clock::to_sys(t);
            written =
                std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(sys));
        }
        entries.push_back({it->path(), written});
    }

    // Keep the ten most recent files: the oldest go first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.written < b.written; });
    // Sorted oldest first, so with twelve matches the two oldest are removed.
    while (entries.size() > kKeptLogFiles) {
        std::error_code rec;
        fs::remove(entries.front().path, rec);  // a failed delete is ignored
        entries.erase(entries.begin());
    }

    // The next number follows the highest number in use. (Taking the highest value rather
    // than the last name in byte order keeps the count rising past 999.)
    int64_t highest = -1;
    // The part of the stem after prefix must be a whole number. With prefix "run", "run007" gives
    // 7 and "run_old" is skipped; deleted files no longer count.
    for (const Entry& e : entries) {
        std::string stem = e.path.stem().string();
        int32_t value = 0;
        if (stem.size() >= prefix.size() &&
            parseIndex(std::string_view(stem).substr(prefix.size()), value) && value >= 0)
            highest = std::max<int64_t>(highest, value);
    }
    std::string number = std::to_string(highest + 1);
    // Numbers are padded to three digits: highest 6 gives "007", none gives "000" and 999 gives
    // "1000".
    if (number.size() < 3)
        number.insert(0, 3 - number.size(), '0');
    return folder / (prefix + number + "." + extension);
}

}  // namespace CV
