// Feeds arbitrary bytes to the browser protocol client as if the browser wrote them on its
// pipe: NUL framing, replies to pending commands, events and garbage must never crash it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "korrin/kr_devtools_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0)
        return 0;
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return 0;
    }
    ::fcntl(toBrowser[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(fromBrowser[1], F_SETPIPE_SZ, 1 << 20);
    size_t n = size > (1u << 20) ? (1u << 20) : size;
    if (n > 0 && ::write(fromBrowser[1], data, n) < 0) {
    }
    ::close(fromBrowser[1]);
    boost::asio::io_context io;
    {
        auto client = std::make_shared<CV::KrDevToolsClient>(io, toBrowser[1], fromBrowser[0]);
        client->setEventHandler(
            [](const std::string&, const CV::json::Value&, const std::string&) {});
        client->start();
        for (int i = 0; i < 3; ++i)
            client->send("Runtime.evaluate", "{}", i ? "s" : "", [](const CV::KrDevToolsReply&) {});
        io.run();
    }
    ::close(toBrowser[0]);
    return 0;
}
