// Request/reply round trips per second through the callback socket server with a trivial
// handler, next to a raw Unix-socket echo server that moves the same bytes, in one run.
// Both use one blocking client; the difference is the server's framing, request parsing,
// listener call and reply path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/asio.h"
#include "foundation/local_socket_ipc_server.h"
#include "foundation/local_socket_msg_writer.h"
#include "foundation/logger.h"

namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

// Creates a fresh private directory for the socket. mkdtemp fills in the trailing XXXXXX in place
// and returns null on failure, and without a directory there is no path to bind, so the run stops.
std::string tempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolva-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        std::abort();
    return tmpl;
}

// A request of about 200 bytes, framed with the long header.
std::string requestFrame() {
    // The body is padded with spaces to exactly 200 bytes (cut if longer). The header is made of
    // groups of 4, 4, 8 and 8 bytes, the last holding the body length little-endian, so each frame
    // is 24 + 200 = 224 bytes.
    std::string body = R"({"actionType":3,"content":{"eventStreamRequestId":"0123456789abcdef",)"
                       R"("payload":{"progress":42,"state":"installing","taskId":"t-1"}},)"
                       R"("resource":"/brax/v1/event"})";
    body.resize(200, ' ');
    std::string f = "AAAA";
    f += std::string("\x04\x00\x00\x00", 4);
    f += std::string(8, '\0');
    std::uint64_t n = body.size();
    for (int i = 0; i < 8; ++i)
        f.push_back(static_cast<char>(n >> (8 * i)));
    return f + body;
}

// Answers every request with the same 14-byte JSON body, so each reply has a fixed size the client
// can read whole.
class OkListener : public CV::ServerListener {
  public:
    void onRequest(const CV::RefPtr<CV::ServerRequest>& request) override {
        request->writer()->write(std::string(R"({"status":200})"));
    }
};

// Each iteration writes one whole frame, then blocks until exactly replySize bytes have come back,
// so replySize must equal what the server sends per request. The rate counter divides the
// iteration count by the elapsed time.
void roundTrips(benchmark::State& state, const std::string& path, std::size_t replySize) {
    asio::io_context io;
    Protocol::socket client(io);
    client.connect(Protocol::endpoint(path));
    const std::string frame = requestFrame();
    std::string reply(replySize, '\0');
    for (auto _ : state) {
        asio::write(client, asio::buffer(frame));
        asio::read(client, asio::buffer(reply.data(), reply.size()));
    }
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawUnixSocketEcho(benchmark::State& state) {
    const std::string path = tempFolder() + "/echo.sock";
    const std::size_t size = requestFrame().size();
    asio::io_context io;
    Protocol::acceptor acceptor(io, Protocol::endpoint(path));
    // Serves the single client connection: it reads one frame's worth and sends it back until a
    // read or write fails. That happens once the client socket closes as roundTrips returns, and
    // only then can the join below finish.
    std::thread server([&] {
        Protocol::socket s(io);
        acceptor.accept(s);
        std::string buf(size, '\0');
        boost::system::error_code ec;
        while (true) {
            asio::read(s, asio::buffer(buf.data(), buf.size()), ec);
            if (ec)
                break;
            asio::write(s, asio::buffer(buf), ec);
            if (ec)
                break;
        }
    });
    roundTrips(state, path, size);
    server.join();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

void BM_CallbackServerRoundTrip(benchmark::State& state) {
    CV::Logger::instance().getComponent("Pipe")->setLevel(CV::kLogWarning);
    const std::string folder = tempFolder();
    OkListener listener;
    CV::LocalSocketIPCServer server(folder + "/cva_bench");
    server.setListener(&listener);
    server.start();
    // The expected reply is a 24-byte header plus the 14-byte body, 38 bytes in all.
    roundTrips(state, server.socketPath(), 24 + std::string(R"({"status":200})").size());
    server.stop();
    std::filesystem::remove_all(folder);
}

}  // namespace

// Real time is used because the waiting happens in blocking calls and on the server's side, which
// use little CPU on this thread.
BENCHMARK(BM_RawUnixSocketEcho)->UseRealTime();
BENCHMARK(BM_CallbackServerRoundTrip)->UseRealTime();
BENCHMARK_MAIN();
