/*
 * Exercises SendFileMessageJob in two ways. In the first, a local socket server's listener submits
 * one job per "/file/<name>" request, and the test compares each reply's status and body. In the
 * second, jobs go straight to the default pool, and a writer signals the test when finish() is
 * called. The socket cases cover a whole file, an empty file, a missing file and ranged reads. The
 * direct cases check the body, the content type and the job status, and show that a job cancelled
 * before submission still finishes its writer with 500.
 */
#include "resources/send_file_message_job.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "foundation/local_socket_ipc_server.h"
#include "tests/foundation/pipe_test_client.h"
#include "tests/support/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The pipe server's handler for "/file/<name>": answers with that file of the folder through
// a SendFileMessageJob; a range comes from the body {"start":..,"end":..}.
class FileListener : public CV::ServerListener {
  public:
    // Keeps only a reference to the job manager, so the manager must outlive the listener; in the
    // test both live in the same scope.
    FileListener(fs::path folder, CV::JobManager& jobs) : folder_(std::move(folder)), jobs_(jobs) {}
    void onRequest(const CV::RefPtr<CV::ServerRequest>& r) override {
        CV::json::Document d;
        // Only an object body sets a range. The "null" body that most cases send is not an object,
        // so no range is set and the whole file is sent.
        if (r->readJson(d) && d.IsObject())
            r->writer()->setRequestedRange(CV::json::getInt(d, "start"),
                                           CV::json::getInt(d, "end"));
        // Any path other than exactly two segments gives an empty name, so the job is pointed at
        // the folder itself.
        std::string name = r->segments().size() == 2 ? r->segments()[1] : "";
        // The listener answers 500 itself only when submit returns false. The missing-file case
        // expects 404, so for a file that does not exist, submit still succeeds and the job sets
        // the status.
        if (!CV::SendFileMessageJob::submit(r->writer(), (folder_ / name).string(), jobs_))
            r->writer()->setStatus(500);
    }

  private:
    fs::path folder_;
    CV::JobManager& jobs_;
};

}  // namespace

TEST(SendFileMessageJob, AnswersASocketRequestFromTheDefaultPool) {
    tolva::test::TempHome home;
    CV::JobManager jobs;
    std::string content;
    // Cycles through 'a'..'z' for 3000 bytes, so slices at nearby offsets differ. For example,
    // offsets 100..109 give "wxyzabcdef", because 100 % 26 = 22.
    for (int i = 0; i < 3000; ++i)
        content.push_back(static_cast<char>('a' + i % 26));
    tolva::test::writeFile(home.path() / "files" / "page.html", content);
    tolva::test::writeFile(home.path() / "files" / "empty.css", "");

    // The listener and the jobs it submits must both be gone before jobs and home leave scope at
    // the end of the test.
    FileListener listener(home.path() / "files", jobs);
    CV::LocalSocketIPCServer server("cva_files");
    server.setListener(&listener);
    server.start();
    tolva::test::PipeTestClient client(server.socketPath());
    using tolva::test::longFrame;
    using tolva::test::pipeMessage;

    struct Case {
        const char* resource;
        const char* body;
        int status;
        std::string reply;
    } cases[] = {
        {"/file/page.html", "null", 0, content},
        {"/file/empty.css", "null", 0, ""},
        {"/file/missing.js", "null", 404, ""},
        {"/file/page.html", R"({"start":100,"end":109})", 0, content.substr(100, 10)},
        {"/file/page.html", R"({"start":100,"end":3000})", 400, ""},
    };
    // The last case asks for end 3000, one past the last index 2999, and expects 400. The
    // {100,109} case returns 10 bytes, which shows that end is inclusive.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.resource) + " " + c.body);
        client.send(longFrame(pipeMessage(c.resource, 1, c.body)));
        auto r = client.read();
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.body, c.reply);
    }
}

namespace {

// Records status, body and type, and lets the test block until a pool thread calls finish(). Only
// finished is guarded by the mutex; the other fields are read after waitFinished returns.
class SignallingWriter : public CV::MessageWriter {
  public:
    void setStatus(int code) override { status = code; }
    void write(const std::string& text) override { body += text; }
    using MessageWriter::write;
    bool isOpen() override { return !finished; }
    void finish() override {
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        cv.notify_all();
    }
    std::string consumerId() override { return "test"; }
    void setContentType(const std::string& t) override { type = t; }
    bool waitFinished() {
        std::unique_lock<std::mutex> g(lock);
        // Returns false after five seconds without finish(), which ASSERT_TRUE turns into a
        // failure instead of a hang.
        return cv.wait_for(g, 5s, [&] { return finished; });
    }
    int status = 0;
    std::string body, type;
    bool finished = false;
    std::mutex lock;
    std::condition_variable cv;
};

}  // namespace

TEST(SendFileMessageJob, RunsOnTheDefaultPoolAndACancelledJobAnswers500) {
    tolva::test::TempHome home;
    CV::JobManager jobs;
    tolva::test::writeFile(home.path() / "a.svg", "<svg/>");

    auto writer = std::make_shared<SignallingWriter>();
    // Built directly instead of through submit, so the content type and status checked below come
    // from the job alone.
    auto job = CV::makeRef<CV::SendFileMessageJob>(writer, (home.path() / "a.svg").string());
    ASSERT_TRUE(jobs.submit(job, CV::kDefaultPoolName));
    ASSERT_TRUE(writer->waitFinished());
    EXPECT_EQ(writer->body, "<svg/>");
    EXPECT_EQ(writer->type, "image/svg+xml");
    EXPECT_EQ(job->status(), 0);

    auto cancelledWriter = std::make_shared<SignallingWriter>();
    auto cancelled =
        CV::makeRef<CV::SendFileMessageJob>(cancelledWriter, (home.path() / "a.svg").string());
    // Cancelled before it is queued, yet the job still finishes its writer: status 500, no body,
    // and a job status of -1.
    cancelled->cancel();
    ASSERT_TRUE(jobs.submit(cancelled, CV::kDefaultPoolName));
    ASSERT_TRUE(cancelledWriter->waitFinished());
    EXPECT_EQ(cancelledWriter->status, 500);
    EXPECT_EQ(cancelledWriter->body, "");
    EXPECT_EQ(cancelled->status(), -1);
}
