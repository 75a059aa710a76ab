// Events per second from the service's event stream to a registered listener: 10,000 events
// published by brax-service's EventStreamHub, delivered to a real callback socket server
// (the manager's LocalSocketIPCServer) that checks that none is lost and the order is kept.
// Beside it, in the same run, raw Unix-socket messages per second with the same bytes and
// the same one-reply-per-message pattern.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/asio.h"
#include "foundation/local_socket_ipc_server.h"
#include "foundation/local_socket_msg_writer.h"
#include "foundation/logger.h"
#include "service/callback_channel.h"
#include "service/event_stream_hub.h"

namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
// Each iteration publishes this many events and waits for every one of them.
constexpr int kEvents = 10000;

std::string tempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolva-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        std::abort();
    return tmpl;
}

// Each event carries its index as its sequence member, which OrderedCounter reads back to check
// order.
std::string eventBody(int n) {
    return R"({"activity":[],"eventStreamRequestId":1,"task":{"currentStage":"download",)"
           R"("progress":0.5,"sequence":)" +
           std::to_string(n) + R"(,"type":"brax.deploy"},"taskId":7})";
}

// Counts events and checks their order through the "sequence" member.
class OrderedCounter : public CV::ServerListener {
  public:
    // Parses the integer right after the 11-character sequence key. A body without that key gives
    // -1, which never matches next_. Example: after 0, 1 and 2, next_ is 3; if 5 arrives next, the
    // flag is set and next_ becomes 6. Waiters are woken after the lock is released, and each
    // event gets a 200 reply.
    void onRequest(const CV::RefPtr<CV::ServerRequest>& request) override {
        const std::string& body = request->body();
        const auto at = body.find("\"sequence\":");
        const int n = at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 11);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (n != next_)
                outOfOrder_ = true;
            next_ = n + 1;
        }
        done_.notify_all();
        request->writer()->setStatus(200);
        request->writer()->finish();
    }
    // Waits up to 60 seconds for next_ to reach count and returns false if the limit passes first.
    bool waitFor(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, std::chrono::seconds(60), [&] { return next_ >= count; });
    }
    // Only the position is cleared, so once the out-of-order flag is set it stays set for the rest
    // of the run.
    void reset() {
        std::lock_guard<std::mutex> guard(lock_);
        next_ = 0;
    }
    bool outOfOrder() const {
        std::lock_guard<std::mutex> guard(lock_);
        return outOfOrder_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable done_;
    int next_ = 0;
    bool outOfOrder_ = false;
};

// The hub delivers to the server through the server's socket path. A batch is counted only after
// all its events have arrived in order, and the delivered total over the elapsed real time gives
// events per second.
void BM_ServiceEventsToListener(benchmark::State& state) {
    const std::string dir = tempFolder();
    ::setenv("TOLVA_PIPE_DIR", dir.c_str(), 1);
    OrderedCounter counter;
    CV::LocalSocketIPCServer server(dir + "/cva_bench");
    server.setListener(&counter);
    server.start();
    tolva::service::EventStreamHub hub(dir);
    if (!hub.addListener(server.socketPath(), std::nullopt)) {
        state.SkipWithError("registration refused");
        return;
    }
    std::int64_t delivered = 0;
    for (auto _ : state) {
        counter.reset();
        for (int i = 0; i < kEvents; ++i)
            hub.publish("brax.activity.progress", eventBody(i),
                        tolva::service::EventStreamHub::Audience::everyone());
        if (!counter.waitFor(kEvents) || counter.outOfOrder()) {
            state.SkipWithError("events lost or out of order");
            break;
        }
        delivered += kEvents;
    }
    hub.stop();
    server.stop();
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

void BM_RawUnixSocketMessages(benchmark::State& state) {
    const std::string path = tempFolder() + "/raw.sock";
    // The message carries a body wrapping event 0, framed by CallbackChannel::frame. The peer
    // reads exactly its size each time and answers with the fixed reply below, one reply per
    // message, as the listener does.
    const std::string message = tolva::service::CallbackChannel::frame(
        R"({"actionType":3,"content":)" + eventBody(0) +
        R"(,"resource":"/brax/v1/events/brax.activity.progress"})");
    const std::string reply(24, '\0');  // a reply header with an empty body
    asio::io_context io;
    Protocol::acceptor acceptor(io, Protocol::endpoint(path));
    std::thread peer([&] {
        Protocol::socket s(io);
        acceptor.accept(s);
        std::string buf(message.size(), '\0');
        boost::system::error_code ec;
        while (true) {
            asio::read(s, asio::buffer(buf.data(), buf.size()), ec);
            if (ec)
                break;
            asio::write(s, asio::buffer(reply), ec);
            if (ec)
                break;
        }
    });
    Protocol::socket client(io);
    client.connect(Protocol::endpoint(path));
    std::string got(reply.size(), '\0');
    std::int64_t sent = 0;
    // Each iteration sends kEvents messages one at a time, each waiting for its full reply before
    // the next write.
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            asio::write(client, asio::buffer(message));
            asio::read(client, asio::buffer(got.data(), got.size()));
        }
        sent += kEvents;
    }
    // Closing the client makes the peer's next read fail, so its loop ends and the join returns.
    client.close();
    peer.join();
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}

}  // namespace

// One iteration each, since one pass is already 10,000 messages or events. Real time is used
// because the work happens on other threads.
BENCHMARK(BM_RawUnixSocketMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceEventsToListener)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The socket server logs each reply at debug level; keep the figures readable.
    CV::Logger::instance().setDefaultLevel(CV::kLogWarning);
    CV::Logger::instance().getComponent("Pipe")->setLevel(CV::kLogWarning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
