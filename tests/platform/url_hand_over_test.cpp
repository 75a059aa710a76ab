/*
 * Exercises the URL hand-over between running copies of the program. makeUrlRecord packs a URL
 * into a kind-1 record whose payload is always 2084 zero-padded bytes, urlFromRecord reads it
 * back, and encode and parse turn records into bytes and back. A Listener started on socketPath()
 * owns a socket file readable only by its owner and hands each parsed record to its handler. Only
 * then does it acknowledge, so send returning kDelivered means the handler has finished. Each test
 * runs under a TempHome, which holds the socket; Inbox carries records from the listener's thread
 * to the test thread.
 */
#include "platform/url_hand_over.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using platform::HandOverRecord;
using platform::UrlHandOver;
using tolva::test::TempHome;
using namespace std::chrono_literals;

namespace {

// Collects what a listener received, for the test thread to wait on.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HandOverRecord> records;

    // The lambda captures this, so the Inbox must outlive the listener that calls it; each test
    // declares the Inbox before the listener, so the listener is destroyed first. Each record is
    // copied in under the lock, and waiters are woken.
    UrlHandOver::Listener::Handler handler() {
        return [this](const HandOverRecord& r) {
            std::lock_guard<std::mutex> g(lock);
            records.push_back(r);
            changed.notify_all();
        };
    }
    // Returns a copy taken under the lock, so the test can inspect it while the listener thread
    // may still append.
    std::vector<HandOverRecord> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return records;
    }
};

}  // namespace

TEST(UrlRecord, HoldsUpTo2083BytesOfText) {
    struct Case {
        std::size_t length;
        bool fits;
    } cases[] = {{0, true}, {1, true}, {2083, true}, {2084, false}, {5000, false}};
    for (const auto& c : cases) {
        std::string url(c.length, 'u');
        auto record = UrlHandOver::makeUrlRecord(url);
        ASSERT_EQ(record.has_value(), c.fits) << c.length;
        if (!record)
            continue;
        EXPECT_EQ(record->kind, 1u);
        ASSERT_EQ(record->payload.size(), 2084u);
        // Every byte after the URL is zero; for a 2083-byte URL that is the single last byte.
        EXPECT_EQ(record->payload.find_first_not_of('\0', c.length), std::string::npos);
        EXPECT_EQ(UrlHandOver::urlFromRecord(*record), url);
    }
}

TEST(UrlRecord, OnlyKindOneOfExactly2084BytesCarriesAUrl) {
    std::string padded = "tlapp://x/open";
    padded.resize(2084, '\0');
    struct Case {
        std::uint64_t kind;
        std::string payload;
        std::optional<std::string> url;
    } cases[] = {
        {1, padded, "tlapp://x/open"},
        {2, padded, std::nullopt},
        {0, "", std::nullopt},
        {1, padded.substr(0, 2083), std::nullopt},
        {1, padded + '\0', std::nullopt},
        {1, std::string(2084, 'a'), std::string(2084, 'a')},
        {1, std::string("ab\0cd", 5) + std::string(2079, '\0'), "ab"},
    };
    // A wrong kind, an empty payload, or a payload of 2083 or 2085 bytes gives no URL. The URL
    // ends at the first zero byte, so "ab\0cd" reads as "ab". A 2084-byte payload with no zero
    // byte reads whole, although makeUrlRecord refuses a URL that long.
    for (const auto& c : cases)
        EXPECT_EQ(UrlHandOver::urlFromRecord({c.kind, c.payload}), c.url) << c.kind;
}

TEST(UrlRecord, WireFormIsLittleEndianKindAndLengthThenPayload) {
    HandOverRecord r{1, "abc"};
    std::string wire = UrlHandOver::encode(r);
    // The kind takes eight little-endian bytes and the payload length four, followed by the
    // payload: 8 + 4 + 3 = 15 bytes for "abc".
    EXPECT_EQ(wire, std::string("\x01\0\0\0\0\0\0\0\x03\0\0\0abc", 15));
    auto back = UrlHandOver::parse(wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, 1u);
    EXPECT_EQ(back->payload, "abc");

    // Parse refuses a cut header (11 bytes), a cut payload (14), trailing bytes, and a payload
    // over 2084 bytes, while exactly 2084 parses.
    EXPECT_FALSE(UrlHandOver::parse(wire.substr(0, 11)));
    EXPECT_FALSE(UrlHandOver::parse(wire.substr(0, 14)));
    EXPECT_FALSE(UrlHandOver::parse(wire + "x"));
    EXPECT_FALSE(UrlHandOver::parse(UrlHandOver::encode({1, std::string(2085, 'a')})));
    EXPECT_TRUE(UrlHandOver::parse(UrlHandOver::encode({1, std::string(2084, 'a')})));
}

TEST(UrlHandOverChannel, DeliversARecordAndAcknowledgesAfterTheHandlerReturned) {
    TempHome home;
    fs::path sock = UrlHandOver::socketPath();
    // The socket path is derived from HOME, here the TempHome.
    EXPECT_EQ(sock, home.path() / "run/tolva/handover.sock");
    std::atomic<bool> handled{false};
    std::string received;
    auto listener = UrlHandOver::Listener::start(sock, [&](const HandOverRecord& r) {
        // The sleep gives the check after send its meaning: had the acknowledgement come before
        // the handler finished, handled would still be false.
        std::this_thread::sleep_for(200ms);
        received = *UrlHandOver::urlFromRecord(r);
        handled = true;
    });
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The listener leaves the socket file reachable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The URL is 2029 bytes with an uppercase scheme, within the 2083 limit, and must arrive
    // unchanged.
    std::string url = "TLAPP://localhost/install?id=" + std::string(2000, 'z');
    auto result = UrlHandOver::send(sock, *UrlHandOver::makeUrlRecord(url));
    EXPECT_EQ(result, UrlHandOver::SendResult::kDelivered);
    EXPECT_TRUE(handled.load());  // the acknowledgement came after the handler
    EXPECT_EQ(received, url);
    listener->stop();
    // Stopping the listener removes its socket file.
    EXPECT_FALSE(fs::exists(sock));
}

TEST(UrlHandOverChannel, RecordsOfUnknownFormAreSwallowedButAnswered) {
    TempHome home;
    Inbox inbox;
    auto listener = UrlHandOver::Listener::start(UrlHandOver::socketPath(), inbox.handler());
    ASSERT_TRUE(listener);
    // Too long to be read: answered, never handed to the handler.
    EXPECT_EQ(UrlHandOver::send(UrlHandOver::socketPath(), {1, std::string(3000, 'x')}),
              UrlHandOver::SendResult::kDelivered);
    // A record of an unknown kind still reaches the handler; only urlFromRecord declines it.
    EXPECT_EQ(UrlHandOver::send(UrlHandOver::socketPath(), {7, ""}),
              UrlHandOver::SendResult::kDelivered);
    // No waiting is needed here, because each send returned kDelivered only after the handler ran.
    auto records = inbox.snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, 7u);
    EXPECT_FALSE(UrlHandOver::urlFromRecord(records[0]));
}

TEST(UrlHandOverChannel, NobodyListeningIsReportedAfterTheConnectWindow) {
    TempHome home;
    auto start = std::chrono::steady_clock::now();
    // The third argument is the connect window. With no listener, send reports kNoRunningCopy only
    // once that window has passed, so the elapsed time is at least 300ms and well under two
    // seconds.
    EXPECT_EQ(UrlHandOver::send(UrlHandOver::socketPath(), {1, ""}, 300ms),
              UrlHandOver::SendResult::kNoRunningCopy);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
}

TEST(UrlHandOverChannel, WaitsForACopyThatIsAboutToListen) {
    TempHome home;
    Inbox inbox;
    std::unique_ptr<UrlHandOver::Listener> listener;
    // The listener appears 300ms after send starts, and send still delivers, so its default
    // connect window must be longer than that.
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        listener = UrlHandOver::Listener::start(UrlHandOver::socketPath(), inbox.handler());
    });
    auto result = UrlHandOver::send(UrlHandOver::socketPath(), *UrlHandOver::makeUrlRecord("a"));
    // Join before reading the results, because the other thread assigns listener.
    late.join();
    EXPECT_EQ(result, UrlHandOver::SendResult::kDelivered);
    EXPECT_EQ(inbox.snapshot().size(), 1u);
}

TEST(UrlHandOverChannel, AStaleSocketFileIsReplaced) {
    TempHome home;
    fs::path sock = UrlHandOver::socketPath();
    // A plain file left at the socket path must not stop the listener from binding.
    tolva::test::writeFile(sock, "left over");
    Inbox inbox;
    auto listener = UrlHandOver::Listener::start(sock, inbox.handler());
    ASSERT_TRUE(listener);
    EXPECT_EQ(UrlHandOver::send(sock, *UrlHandOver::makeUrlRecord("b")),
              UrlHandOver::SendResult::kDelivered);
}

TEST(UrlHandOverChannel, ASilentPeerDoesNotBlockTheNextOne) {
    TempHome home;
    Inbox inbox;
    fs::path sock = UrlHandOver::socketPath();
    auto listener = UrlHandOver::Listener::start(sock, inbox.handler());
    ASSERT_TRUE(listener);
    // A connection that never writes holds the listener only for its read timeout.
    int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto start = std::chrono::steady_clock::now();
    // This send overlaps the silent connection, which is closed only afterwards.
    EXPECT_EQ(UrlHandOver::send(sock, *UrlHandOver::makeUrlRecord("c")),
              UrlHandOver::SendResult::kDelivered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(silent);
    EXPECT_EQ(inbox.snapshot().size(), 1u);
}

TEST(UrlHandOverChannel, AnotherUsersConnectionIsClosedUnread) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    TempHome home;
    // A folder and socket that the other user can reach, so that only the peer check stands
    // in its way.
    fs::path dir = home.path() / "open";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    fs::permissions(home.path(), fs::perms::all);
    fs::path sock = dir / "handover.sock";
    Inbox inbox;
    auto listener = UrlHandOver::Listener::start(sock, inbox.handler());
    ASSERT_TRUE(listener);
    // The socket is opened to everyone after start, because the listener creates it for its owner
    // only.
    fs::permissions(sock, fs::perms::all);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child switches to a different group and user; a failed switch exits with 10.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        // The explicit 1s and 3s limits bound how long the child can wait on a connection that
        // gets closed.
        auto r = UrlHandOver::send(sock, *UrlHandOver::makeUrlRecord("tlapp://x/evil"), 1s, 3s);
        ::_exit(static_cast<int>(r));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The listener closes the other user's connection unread, which the sender sees as kFailed
    // rather than kNoRunningCopy.
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(UrlHandOver::SendResult::kFailed));
    EXPECT_TRUE(inbox.snapshot().empty());
    // The owner's own copy still gets through.
    EXPECT_EQ(UrlHandOver::send(sock, *UrlHandOver::makeUrlRecord("tlapp://x/ok")),
              UrlHandOver::SendResult::kDelivered);
    EXPECT_EQ(inbox.snapshot().size(), 1u);
}
