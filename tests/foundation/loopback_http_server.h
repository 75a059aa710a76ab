// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests: every request goes to a
// handler given by the test, and the server keeps a copy of each request it saw.
//
// Threads: one accepting thread plus one thread per connection, all joined by the
// destructor. The handler runs on a connection thread; requests() may be read from any
// thread.
#pragma once

// Asio first, through the project header (see foundation/asio.h).
#include "foundation/asio.h"
// clang-format off
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolva::test {

class LoopbackHttpServer {
  public:
    struct Request {
        std::string method;
        std::string target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

        // Every value of the header (case-insensitive name).
        std::vector<std::string> values(const std::string& name) const {
            std::vector<std::string> out;
            for (const auto& [k, v] : headers)
                if (boost::beast::iequals(k, name))
                    out.push_back(v);
            return out;
        }
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttpServer(Handler handler)
        : handler_(std::move(handler)),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackHttpServer() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
            for (auto& s : sockets_) {
                boost::system::error_code ec;
                s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            }
        }
        boost::system::error_code ec;
        // Wakes the blocking accept with a connection of our own.
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
        acceptThread_.join();
        for (auto& t : connections_)
            t.join();
    }

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

  private:
    void acceptLoop() {
        for (;;) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            std::lock_guard<std::mutex> g(lock_);
            if (ec || stopping_)
                return;
            sockets_.push_back(socket);
            connections_.emplace_back([this, socket] { serve(*socket); });
        }
    }

    void serve(boost::asio::ip::tcp::socket& socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            boost::system::error_code ec;
            http::read(socket, buffer, parser, ec);
            if (ec)
                return;
            const auto& in = parser.get();
            Request r;
            r.method = std::string(in.method_string());
            r.target = std::string(in.target());
            r.body = in.body();
            for (const auto& field : in)
                r.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
            {
                std::lock_guard<std::mutex> g(lock_);
                seen_.push_back(r);
            }
            Reply reply = handler_(r);
            http::response<http::string_body> out(static_cast<http::status>(reply.status),
                                                  in.version());
            out.set(http::field::content_type, reply.contentType);
            out.body() = std::move(reply.body);
            out.keep_alive(in.keep_alive());
            out.prepare_payload();
            http::write(socket, out, ec);
            if (ec || !in.keep_alive())
                return;
        }
    }

    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex lock_;  // guards seen_, sockets_, connections_, stopping_
    std::vector<Request> seen_;
    std::list<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> connections_;
    bool stopping_ = false;
};

// A loopback port on which nothing listens (bound once, then released).
inline unsigned short unusedLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

}  // namespace tolva::test
