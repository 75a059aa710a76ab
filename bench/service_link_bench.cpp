// The round trip of a products/list request of 200 products through the service link
// (connection, frame, handshake-held session, picojson reply reading) against the in-process
// service stand-in, next to a raw Unix-socket exchange of the same bytes (connect, write the
// request frame, read the reply frame), measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "foundation/asio.h"
#include "servicelink/brax_handshake.h"
#include "servicelink/brax_service_client.h"
#include "tests/servicelink/brax_test_peer.h"
#include "tests/support/temp_home.h"

namespace {

using Local = boost::asio::local::stream_protocol;

std::string productsReply() {
    picojson::array list;
    for (int i = 0; i < 200; ++i) {
        picojson::object p;
        p["identifier"] = picojson::value("net.tolva.product" + std::to_string(i));
        p["version"] = picojson::value("2023.2." + std::to_string(i) + ".7");
        p["display_name"] = picojson::value("Product number " + std::to_string(i));
        p["product_type"] = picojson::value("application");
        p["install_state"] = picojson::value(static_cast<double>(i % 4));
        p["platform"] = picojson::value("linux");
        p["category_name"] = picojson::value("Tools");
        list.emplace_back(p);
    }
    picojson::object root;
    root["products"] = picojson::value(list);
    return picojson::value(root).serialize(false);
}

// One peer and one temporary HOME for the whole run.
struct World {
    World() {
        home = std::make_unique<tolva::test::TempHome>();
        peer = std::make_unique<tolva::test::BraxTestPeer>();
        reply = productsReply();
        const std::string body = reply;
        peer->on(CV::kResProductsList, [body](const tolva::test::PeerRequest&) {
            return tolva::test::PeerReply{200, body};
        });
        CV::BraxHandshakeResult r;
        CV::runHandshake(r);
    }
    std::unique_ptr<tolva::test::TempHome> home;
    std::unique_ptr<tolva::test::BraxTestPeer> peer;
    std::string reply;
};

World& world() {
    static World w;
    return w;
}

void BM_ServiceLinkProductsList(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        std::vector<CV::BraxProduct> products;
        CV::BraxServiceClient client;
        if (client.listProducts(products) != 0 || products.size() != 200) {
            state.SkipWithError("products/list failed");
            break;
        }
        benchmark::DoNotOptimize(products.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(w.reply.size());
}

// The same exchange on a bare socket: a server that reads the request frame and writes the
// reply frame, one connection per round trip as the link does.
void BM_RawUnixSocketSameBytes(benchmark::State& state) {
    World& w = world();
    const std::string request = w.peer->requests().back().payload;
    CV::ServiceFrame reqFrame;
    reqFrame.payloadLength = request.size();
    CV::ServiceFrame repFrame;
    repFrame.status = 200;
    repFrame.payloadLength = w.reply.size();
    const auto rp = reqFrame.encodePreamble();
    const auto pp = repFrame.encodePreamble();
    const std::string requestBytes = std::string(rp.data(), rp.size()) + request;
    const std::string replyBytes = std::string(pp.data(), pp.size()) + w.reply;
    const std::string path = (w.home->path() / "run" / "raw_echo").string();

    boost::asio::io_context io;
    Local::acceptor acceptor(io, Local::endpoint(path));
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::string in(requestBytes.size(), '\0');
        while (true) {
            Local::socket s(io);
            acceptor.accept(s);
            if (stop.load())
                break;
            boost::asio::read(s, boost::asio::buffer(in));
            boost::asio::write(s, boost::asio::buffer(replyBytes));
        }
    });
    std::string out(replyBytes.size(), '\0');
    for (auto _ : state) {
        Local::socket c(io);
        c.connect(Local::endpoint(path));
        boost::asio::write(c, boost::asio::buffer(requestBytes));
        boost::asio::read(c, boost::asio::buffer(out));
        benchmark::DoNotOptimize(out.data());
    }
    stop.store(true);
    {
        Local::socket wake(io);
        wake.connect(Local::endpoint(path));
    }
    server.join();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    state.counters["reply_bytes"] = static_cast<double>(replyBytes.size());
}

// Where the link's time goes: reading the same reply text with picojson alone.
void BM_PicojsonParseSameReply(benchmark::State& state) {
    const std::string reply = world().reply;
    for (auto _ : state) {
        picojson::value v;
        picojson::parse(v, reply);
        benchmark::DoNotOptimize(&v);
    }
}

}  // namespace

BENCHMARK(BM_PicojsonParseSameReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceLinkProductsList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawUnixSocketSameBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
