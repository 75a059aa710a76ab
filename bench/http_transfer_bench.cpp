// Loopback download throughput of the HTTP client (libcurl, one easy handle per request,
// as every request thread does) beside a bare Beast client reading the same answer from the
// same server: the difference is what the client adds per request and per byte.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/http_transfer.h"
#include "tests/foundation/loopback_http_server.h"

namespace {

namespace http = boost::beast::http;
using tolva::test::LoopbackHttpServer;

LoopbackHttpServer& server() {
    static LoopbackHttpServer s([](const LoopbackHttpServer::Request& r) {
        const std::size_t size = std::stoul(r.target.substr(1));
        return LoopbackHttpServer::Reply{200, std::string(size, 'b')};
    });
    return s;
}

void BM_HttpTransferSend(benchmark::State& state) {
    CV::HttpRequest request;
    request.url = server().url("/" + std::to_string(state.range(0)));
    for (auto _ : state) {
        CV::HttpResponse response = CV::HttpTransfer::send(request);
        if (response.status != 200)
            state.SkipWithError("request failed");
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawBeastGet(benchmark::State& state) {
    const std::string target = "/" + std::to_string(state.range(0));
    for (auto _ : state) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), server().port()});
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.keep_alive(false);
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(256 * 1024 * 1024);
        http::read(socket, buffer, parser);
        benchmark::DoNotOptimize(parser.get().body().data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_HttpTransferSend)->Arg(1024)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_RawBeastGet)->Arg(1024)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
