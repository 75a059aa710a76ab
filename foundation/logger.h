// Process-wide logging: CV::Logger hands out named channels (CV::LoggingComponent), each
// bound to a sink, that is an output stream plus the lock that keeps its lines whole.
//
// Threads: any thread may log and may get or remove components. The registry lock guards the
// component table, the sinks and the default path; each sink lock guards one stream. Lock
// order: registry lock, then a sink lock; writeLine never takes the registry lock.
// The logger is created on first use and never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace CV {

using LogLevel = std::uint32_t;
inline constexpr LogLevel kLogDebug = 0;
inline constexpr LogLevel kLogInfo = 1;
inline constexpr LogLevel kLogWarning = 2;
inline constexpr LogLevel kLogError = 3;
inline constexpr LogLevel kLogCritical = 4;

class Logger;

// Where a component's lines go. Sinks are owned by the Logger and live as long as it does.
struct LogSink {
    std::ostream* stream = nullptr;
    std::recursive_mutex* lock = nullptr;
};

class LoggingComponent {
  public:
    LoggingComponent(Logger* owner, std::string name);
    virtual ~LoggingComponent();
    LoggingComponent(const LoggingComponent&) = delete;
    LoggingComponent& operator=(const LoggingComponent&) = delete;

    // Writes one whole line (plus a line feed, then a flush) when level >= the threshold.
    virtual void writeLine(const std::string& line, std::int32_t level);
    // Each writes the time stamp, the level tag, the component name and ": ".
    virtual std::ostream& beginInfo(std::ostream& os);
    virtual std::ostream& beginDebug(std::ostream& os);
    virtual std::ostream& beginCritical(std::ostream& os);
    virtual std::ostream& beginError(std::ostream& os);
    virtual std::ostream& beginWarning(std::ostream& os);
    virtual void setLevel(LogLevel level);
    virtual LogLevel getLevel();

    const std::string& name() const { return name_; }

    // Shorthands for the begin / append / writeLine sequence.
    void debug(std::string_view message) { log(kLogDebug, message); }
    void info(std::string_view message) { log(kLogInfo, message); }
    void warning(std::string_view message) { log(kLogWarning, message); }
    void error(std::string_view message) { log(kLogError, message); }
    void critical(std::string_view message) { log(kLogCritical, message); }
    void log(LogLevel level, std::string_view message);

  private:
    friend class Logger;
    std::ostream& begin(std::ostream& os, const char* tag);
    void bind(LogSink* sink);

    Logger* owner_;
    std::string name_;
    std::atomic<LogSink*> sink_{nullptr};
    std::atomic<LogLevel> level_{0};
    // Set when the component was routed to a console on purpose; such a component keeps its
    // console when the run's log file is chosen later.
    bool routedExplicitly_ = false;
};

// Builds one line with stream syntax and writes it when it goes out of scope:
//   CV::LogLine(log_, CV::kLogInfo) << "started " << n << " jobs";
class LogLine {
  public:
    LogLine(LoggingComponent* component, LogLevel level);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    template <typename T>
    LogLine& operator<<(const T& v) {
        if (component_)
            os_ << v;
        return *this;
    }

  private:
    LoggingComponent* component_;
    LogLevel level_;
    std::ostringstream os_;
};

class Logger {
  public:
    static Logger& instance();

    virtual LoggingComponent* getComponent(const char* name);
    virtual bool removeComponent(LoggingComponent* component);
    virtual bool removeComponent(const std::string& name);
    virtual void routeToStdout(const char* name);
    virtual void routeToStderr(const char* name);
    virtual ~Logger();

    // The run's log file. Setting it also moves components that were created before it was
    // known (and so fell back to standard output) onto the file; explicitly routed consoles
    // stay where they are.
    void setDefaultPath(const std::string& utf8Path);
    std::string defaultPath() const;
    void setDefaultLevel(LogLevel level);

    // A separate logger, for tests; the program uses instance().
    Logger();

  private:
    LogSink* resolveSink();  // registry lock held
    LogSink* consoleSink(std::ostream& os);

    mutable std::recursive_mutex registryLock_;  // guards components_, defaultPath_, files_
    std::recursive_mutex consoleLock_;           // shared by both console sinks
    LogSink stdoutSink_;
    LogSink stderrSink_;
    std::map<std::string, std::unique_ptr<LoggingComponent>> components_;
    std::string defaultPath_;
    struct OpenFile {
        std::unique_ptr<std::ostream> stream;
        std::unique_ptr<std::recursive_mutex> lock;
        LogSink sink;
    };
    std::map<std::string, std::unique_ptr<OpenFile>> files_;
    std::atomic<LogLevel> defaultLevel_{0};
};

// Picks the numbered log file of this run in the folder: keeps the ten newest files that
// begin with the prefix (deleting the older ones), then returns folder / (prefix + next
// number, at least three digits + "." + extension). Returns an empty path when the folder
// cannot be created.
std::filesystem::path chooseRunLogFile(const std::filesystem::path& folder,
                                       const std::string& prefix, const std::string& extension);

}  // namespace CV
