/*
 * Tests how BasicServerHandlerPart routes a request. It walks down the tree one path segment at a
 * time, matching names exactly, then calls the function for the request's method, and answers 501
 * when either step finds nothing. A Tree fixture records which handler ran. The other tests cover
 * replacement by name and the order of listPaths, addResource racing with routing, and pipe
 * messages arriving as POST. They also cover a socket server whose listener copies non-zero
 * statuses onto the writer, and writeJson on a Serializable.
 */
#include "resources/server_resource_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/local_socket_ipc_server.h"
#include "foundation/local_socket_request.h"
#include "tests/foundation/pipe_test_client.h"
#include "tests/support/temp_home.h"

using CV::BasicServerHandlerPart;
using CV::HandlerStatus;
using CV::RefPtr;
using CV::ServerRequest;

namespace {

// One handler call: the label of the part that ran, and the request's method and body as the
// handler saw them.
struct Hit {
    std::string where;
    std::uint32_t method = 0;
    std::string body;
};

// A tree root "" → "a" → "b", plus "url"; every handler records where it ran and answers 0.
class Tree {
  public:
    // The cases show that the first function after the name answers GET and the third answers
    // POST, and the root's fourth lets DELETE through. A nullptr leaves that method without a
    // handler.
    Tree() {
        root = CV::makeRef<BasicServerHandlerPart>("", record("root"), record("root"),
                                                   record("root"), record("root"));
        auto a = CV::makeRef<BasicServerHandlerPart>("a", record("a"));
        a->addResource(
            CV::makeRef<BasicServerHandlerPart>("b", record("a/b"), nullptr, record("a/b")));
        root->addResource(a);
        root->addResource(
            CV::makeRef<BasicServerHandlerPart>("url", nullptr, nullptr, record("url")));
        // A child named "" under the root. The "//" case reaches it and then fails, because it has
        // no child "" of its own.
        root->addResource(CV::makeRef<BasicServerHandlerPart>("", record("empty")));
    }
    // Captures this, so the handlers must not outlive the Tree. Each routing case builds a fresh
    // Tree, so hits holds at most that case's call.
    BasicServerHandlerPart::Handler record(std::string where) {
        return [this, where](const RefPtr<ServerRequest>& r) -> HandlerStatus {
            hits.push_back({where, r->method(), r->body()});
            return 0;
        };
    }
    RefPtr<BasicServerHandlerPart> root;
    std::vector<Hit> hits;
};

RefPtr<ServerRequest> request(const std::string& path, std::uint32_t method,
                              const std::string& body = "") {
    // The request has no writer; the handlers in these tests only record and never write.
    return CV::makeRef<ServerRequest>("pipe://localhost" + path, method, body, nullptr);
}

}  // namespace

TEST(ServerResourceHandler, RoutesSegmentByNameThenByMethod) {
    struct Case {
        const char* path;
        std::uint32_t method;
        HandlerStatus status;
        const char* where;  // "" = no handler ran
    } cases[] = {
        {"/a/b", CV::kMethodGet, 0, "a/b"},
        {"/a/b", CV::kMethodPost, 0, "a/b"},
        {"/a/b", CV::kMethodPut, 501, ""},    // no PUT function
        {"/a/c", CV::kMethodGet, 501, ""},    // "a" has no child "c"
        {"/a", CV::kMethodGet, 0, "a"},       // "a" alone reaches its own handlers
        {"/a/b/c", CV::kMethodGet, 501, ""},  // "b" has no children
        {"", CV::kMethodGet, 0, "root"},      // empty path: the root's handlers
        {"/", CV::kMethodDelete, 0, "root"},  // "/" has no segments either
        {"/a", CV::kMethodHead, 501, ""},     // HEAD never has a handler
        {"", 99, 501, ""},                    // unknown method
        {"/A", CV::kMethodGet, 501, ""},      // names are case-sensitive
        {"//", CV::kMethodGet, 501, ""},      // "" then "": the empty child has no child ""
        {"/a/", CV::kMethodGet, 501, ""},     // trailing "/": an empty last segment
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " method " + std::to_string(c.method));
        Tree t;
        // handle returns synchronously: 0 when a handler ran, 501 when no child or no method
        // function matched.
        EXPECT_EQ(t.root->handle(request(c.path, c.method)), c.status);
        // where is never null, so *c.where only tests for the empty string.
        if (*c.where) {
            ASSERT_EQ(t.hits.size(), 1u);
            EXPECT_EQ(t.hits[0].where, c.where);
        } else {
            EXPECT_TRUE(t.hits.empty());
        }
    }
}

TEST(ServerResourceHandler, PipeMessageReachesTheChildAsPostWithContentAsBody) {
    Tree t;
    auto r = CV::LocalSocketRequest::parse(
        R"({"resource":"/url","actionType":3,"content":{"url":"tlapp://x"}})");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(t.root->handle(r), 0);
    ASSERT_EQ(t.hits.size(), 1u);
    EXPECT_EQ(t.hits[0].where, "url");
    EXPECT_EQ(t.hits[0].method, CV::kMethodPost);
    EXPECT_EQ(t.hits[0].body, R"({"url":"tlapp://x"})");
}

TEST(ServerResourceHandler, AddResourceReplacesByNameAndListPathsWalksTheTree) {
    Tree t;
    std::vector<std::string> paths;
    t.root->listPaths(paths);
    // A child's subtree is listed before the child itself: "a/b" comes ahead of "a".
    EXPECT_EQ(paths, (std::vector<std::string>{"", "a/b", "a", "url"}));

    // Adding a part whose name already exists replaces the whole child, subtree included, instead
    // of merging the two.
    t.root->addResource(CV::makeRef<BasicServerHandlerPart>("a", t.record("new a")));
    EXPECT_EQ(t.root->handle(request("/a", CV::kMethodGet)), 0);
    EXPECT_EQ(t.hits.back().where, "new a");
    EXPECT_EQ(t.root->handle(request("/a/b", CV::kMethodGet)), 501);  // the old subtree is gone
    paths.clear();
    t.root->listPaths(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "url"}));
}

TEST(ServerResourceHandler, HandlersMayKeepTheRequestAndRoutingIsSafeWhileChildrenChange) {
    Tree t;
    std::atomic<bool> stop{false};
    // Keeps inserting and then replacing children "x0".."x49" while the main thread routes, so
    // routing reads the child list as it changes.
    std::thread adder([&] {
        for (int i = 0; !stop; ++i)
            t.root->addResource(CV::makeRef<BasicServerHandlerPart>("x" + std::to_string(i % 50)));
    });
    int ok = 0;
    for (int i = 0; i < 2000; ++i)
        ok += t.root->handle(request("/a", CV::kMethodGet)) == 0;
    stop = true;
    adder.join();
    // Each of the 2000 requests must reach "a", since no added name ever collides with it.
    EXPECT_EQ(ok, 2000);
}

namespace {

// The pipe server in front of a resource tree, as the event relay uses it: route, and put a
// non-zero status on the writer.
class TreeListener : public CV::ServerListener {
  public:
    // Holds a shared reference to the root, so the tree stays alive for as long as the server can
    // call onRequest.
    explicit TreeListener(RefPtr<CV::ServerResourceHandlerBase> root) : root_(std::move(root)) {}
    void onRequest(const RefPtr<ServerRequest>& request) override {
        HandlerStatus status = root_->handle(request);
        // A status of 0 is left alone, so whatever the handler wrote reaches the client unchanged.
        if (status != 0)
            request->writer()->setStatus(status);
    }

  private:
    RefPtr<CV::ServerResourceHandlerBase> root_;
};

}  // namespace

TEST(ServerResourceHandler, RequestsFromTheCallbackSocketAreRoutedAndAnswered) {
    tolva::test::TempHome home;
    auto root = CV::makeRef<BasicServerHandlerPart>("");
    root->addResource(CV::makeRef<BasicServerHandlerPart>(
        "url", nullptr, nullptr, [](const RefPtr<ServerRequest>& r) -> HandlerStatus {
            // Writes to the request's writer, so the socket reply body is "got " followed by the
            // pipe content as text.
            r->writer()->write("got " + r->body());
            return 0;
        }));
    TreeListener listener(root);
    CV::LocalSocketIPCServer server("cva_tree");
    server.setListener(&listener);
    server.start();

    tolva::test::PipeTestClient client(server.socketPath());
    using tolva::test::pipeMessage;
    client.send(tolva::test::longFrame(pipeMessage("/url", 3, R"({"u":1})")));
    auto r = client.read();
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.body, R"(got {"u":1})");
    // "url" has no children, so an extra segment fails routing with 501.
    client.send(tolva::test::shortFrame(pipeMessage("/url/more", 3, "1")));
    EXPECT_EQ(client.read().status(), 501);
    // actionType 2 is not the POST that actionType 3 maps to, and "url" handles only POST, so the
    // answer is 501.
    client.send(tolva::test::shortFrame(pipeMessage("/url", 2, "1")));
    EXPECT_EQ(client.read().status(), 501);
}

namespace {

// Always succeeds with a fixed two-field object; the expected text shows the fields keep their
// insertion order.
class Point : public CV::Serializable {
  public:
    bool serialize(CV::json::Value& obj, CV::json::Allocator& a) const override {
        CV::json::set(obj, "x", 1, a);
        CV::json::set(obj, "name", "p", a);
        return true;
    }
};

// Always open, and finish() does nothing, so writeJson can be checked without a server or a pool.
class KeepingWriter : public CV::MessageWriter {
  public:
    void setStatus(int code) override { status = code; }
    void write(const std::string& text) override { body += text; }
    using MessageWriter::write;
    bool isOpen() override { return true; }
    void finish() override {}
    std::string consumerId() override { return "test"; }
    void setContentType(const std::string& t) override { type = t; }
    int status = 0;
    std::string body, type;
};

}  // namespace

TEST(ServerResourceHandler, WriteJsonSetsTheTypeAndWritesTheRecord) {
    KeepingWriter w;
    // writeJson returns true here, sets application/json as the content type and writes the record
    // as compact JSON.
    EXPECT_TRUE(CV::writeJson(w, Point()));
    EXPECT_EQ(w.type, "application/json");
    EXPECT_EQ(w.body, R"({"x":1,"name":"p"})");
}
