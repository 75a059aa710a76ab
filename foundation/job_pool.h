// CV::JobPool: a set of worker threads around one Boost.Asio io_context, with named strands
// (each runs its jobs one at a time, in submission order) and delays on one-shot timers of the
// pool's own io_context. CV::UIJobPool has no threads: the main thread runs its io_context
// (CV::UIJobPool::run) and anything may post to it from any thread.
//
// Ownership: pools are created and owned by CV::JobManager (createPool / createPoolWithStrand)
// and live until the manager goes; callers reach them by name through the manager.
//
// Threads: every operation may be called from any thread, except that stop() must not be
// called from one of the pool's own workers for a pool with threads. The strand lock guards
// the strand table; the thread lock guards the worker list and the running count.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/asio.h"
#include "foundation/job.h"

namespace CV {

class JobManager;

// The pool and strand the calling thread is working for; one per thread, created on first use.
// Threads outside any pool have an empty pool name.
class JobThreadIdentifier {
  public:
    static JobThreadIdentifier& current();

    const std::string& poolName() const { return poolName_; }
    void setPoolName(const std::string& name) { poolName_ = name; }
    // "" while no strand handler runs on this thread.
    const std::string& strandName() const { return strandName_; }
    void setStrandName(const std::string& name) { strandName_ = name; }
    void clearStrandName() { strandName_.clear(); }

  private:
    std::string poolName_;
    std::string strandName_;
};

class JobPool {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    struct NamedStrand {
        explicit NamedStrand(boost::asio::io_context& io, std::string strandName)
            : strand(io.get_executor()), name(std::move(strandName)) {}
        Strand strand;
        std::string name;
    };

    // Starts `threadCount` workers named "js" + pool name + their number ("jspool.dflt1").
    // Throws std::system_error when a thread cannot be started.
    JobPool(JobManager& owner, std::string name, std::uint32_t threadCount);
    virtual ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    virtual void addThreads(std::uint32_t count);
    // Creates the strand when missing; strands are made once per name and reused.
    virtual void createStrand(const std::string& name);
    // Creates this pool's job service strand ("strand.job.service") and registers it with the
    // manager: every job's finish step runs there, one at a time.
    virtual void makeJobServiceStrand();
    // Releases the work guard, stops the io_context and waits for the workers to end. Queued
    // jobs are dropped without running. Idempotent.
    virtual void stop();
    // Queues the job on the pool (after `delayMs` when non-zero).
    virtual void post(const RefPtr<JobBase>& job, std::uint32_t delayMs);
    // Queues the job on the named strand, created when missing (after `delayMs`).
    virtual void postToStrand(const RefPtr<JobBase>& job, const std::string& strandName,
                              std::uint32_t delayMs);
    // Runs the job's body and outcome callback on the calling thread, then hands the job to
    // its finish step.
    virtual void runJob(const RefPtr<JobBase>& job);
    // Posts the finish step of the job to the manager's job service strand.
    virtual void finishJob(const RefPtr<JobBase>& job, eJobResult result);

    const std::string& name() const { return name_; }
    // The pool's io_context, for code that posts plain handlers next to jobs.
    boost::asio::io_context& ioContext() { return *io_; }
    // Number of worker threads currently running.
    std::int32_t runningThreads() const;
    bool hasStrand(const std::string& name);

  protected:
    // Names the calling thread's current strand; null clears it.
    static void setCurrentStrandName(const std::string* name);
    virtual void threadMain();
    // The strand of that name, created when missing.
    NamedStrand& strandFor(const std::string& name);
    // The handlers that run a job, on the pool or inside a strand.
    void runOnPool(const RefPtr<JobBase>& job);
    void runOnStrand(const RefPtr<JobBase>& job, const NamedStrand& strand);

    JobManager& owner_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::mutex strandLock_;  // guards strands_
    // Strands are never removed before stop, so references to them stay valid.
    std::map<std::string, std::unique_ptr<NamedStrand>> strands_;
    mutable std::mutex threadLock_;  // guards threads_, running_
    std::vector<std::thread> threads_;
    std::int32_t running_ = 0;
    std::atomic<bool> stopped_{false};
    std::string name_;
};

// The pool whose jobs the main thread runs. Delays are ignored: a job posted with a delay runs
// on the loop's next turn. Posting works from any thread, also before run() is called.
class UIJobPool : public JobPool {
  public:
    UIJobPool(JobManager& owner, std::string name);

    void post(const RefPtr<JobBase>& job, std::uint32_t delayMs) override;
    void postToStrand(const RefPtr<JobBase>& job, const std::string& strandName,
                      std::uint32_t delayMs) override;
    // Stops run() (it returns once the current job has ended). Safe from any thread, also
    // from a job on this pool.
    void stop() override;

    // Runs the pool's jobs on the calling thread (the main thread) until stop(); registers the
    // thread as the UI thread. Returns at once when the pool was stopped before.
    void run();
    // Runs the jobs that are ready now, without blocking; returns how many handlers ran.
    std::size_t poll();

  private:
    void enterUiThread();
};

}  // namespace CV
