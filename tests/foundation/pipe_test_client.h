// A blocking client of the callback socket for tests: it frames messages by hand (the bytes
// are spelled out here, independent of the server's encoder) and reads replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/asio.h"

namespace tolva::test {

inline void putLe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint64_t getLe(const std::string& in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

// "AAAA" frame: magic, kind, reserved, status, connection id, length.
inline std::string longFrame(const std::string& body, std::uint8_t kind = 4,
                             std::uint64_t connectionId = 0, std::uint16_t status = 0) {
    std::string f = "AAAA";
    f.push_back(static_cast<char>(kind));
    f.push_back(0);
    putLe(f, status, 2);
    putLe(f, connectionId, 8);
    putLe(f, body.size(), 8);
    return f + body;
}

// "KRNC" frame: magic, kind, reserved, status, length.
inline std::string shortFrame(const std::string& body, std::uint8_t kind = 4) {
    std::string f = "KRNC";
    f.push_back(static_cast<char>(kind));
    f.push_back(0);
    putLe(f, 0, 2);
    putLe(f, body.size(), 8);
    return f + body;
}

inline std::string pipeMessage(const std::string& resource, int actionType,
                               const std::string& contentJson) {
    return "{\"resource\":\"" + resource + "\",\"actionType\":" + std::to_string(actionType) +
           ",\"content\":" + contentJson + "}";
}

struct Reply {
    std::string header;  // raw header bytes
    std::string body;
    std::uint16_t status() const { return static_cast<std::uint16_t>(getLe(header, 6, 2)); }
    std::uint8_t kind() const { return static_cast<std::uint8_t>(header[4]); }
    std::uint64_t connectionId() const { return header.size() == 24 ? getLe(header, 8, 8) : 0; }
    std::uint64_t length() const { return getLe(header, header.size() == 24 ? 16 : 8, 8); }
};

class PipeTestClient {
  public:
    using Protocol = boost::asio::local::stream_protocol;

    explicit PipeTestClient(const std::string& path) : socket_(io_) {
        socket_.connect(Protocol::endpoint(path));
    }

    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // Reads one reply; the header size follows the magic that arrives.
    Reply read() {
        if (!readableWithin(std::chrono::seconds(10)))
            throw std::runtime_error("no reply");
        Reply r;
        r.header = readExactly(4);
        r.header += readExactly(r.header == "KRNC" ? 12 : 20);
        r.body = readExactly(static_cast<std::size_t>(r.length()));
        return r;
    }

    // Whether bytes (or the end of the stream) arrive within the time.
    bool readableWithin(std::chrono::milliseconds wait) {
        socket_.non_blocking(true);
        auto until = std::chrono::steady_clock::now() + wait;
        bool result = false;
        while (std::chrono::steady_clock::now() < until) {
            char c;
            boost::system::error_code ec;
            std::size_t n =
                socket_.receive(boost::asio::buffer(&c, 1), Protocol::socket::message_peek, ec);
            if (n > 0 || ec == boost::asio::error::eof ||
                (ec && ec != boost::asio::error::would_block)) {
                result = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        socket_.non_blocking(false);
        return result;
    }

    // True when the server closed the connection (end of stream) within the time.
    bool closedWithin(std::chrono::milliseconds wait) {
        if (!readableWithin(wait))
            return false;
        char c;
        boost::system::error_code ec;
        socket_.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    void close() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

  private:
    std::string readExactly(std::size_t n) {
        std::string s(n, '\0');
        if (n)
            boost::asio::read(socket_, boost::asio::buffer(s.data(), n));
        return s;
    }

    boost::asio::io_context io_;
    Protocol::socket socket_;
};

}  // namespace tolva::test
