// The service's loopback identity provider: the whole sign-in over real HTTP on loopback,
// and its refusals (client, redirect, code reuse, passwords) case by case.
#include "service/identity_provider.h"

// clang-format off
#include "foundation/asio.h"
// clang-format on
#include <gtest/gtest.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "foundation/json.h"
#include "tests/support/temp_home.h"

namespace {

namespace http = boost::beast::http;
using tolva::service::decodeFormText;
using tolva::service::IdentityHttpRequest;
using tolva::service::IdentityProvider;
using tolva::test::TempHome;

// Drives the identity provider in two ways. fetch sends real HTTP/1.1 requests to the loopback
// port that start() opened, while handle() takes an IdentityHttpRequest directly and is used
// without start. The flow under test is sign-in, which is a form POST answered by a 302 whose
// location carries a code and the state, followed by the code exchange at /oauth2/access, userinfo
// and refresh. Every token test first needs a successful sign-in, because codeOf takes the code
// from that redirect and checks its state. Each test creates a TempHome before the provider.
constexpr const char* kClientId = "5b0e4b7c-client";
constexpr const char* kSecret = "c1d2-secret";
constexpr const char* kRedirect = "tlapp://localhost/identity/v1/tolva";

// The accounts path is empty unless given; only the restart test passes a file, so it can check
// what is stored and read back by a second instance.
IdentityProvider::Options options(const std::filesystem::path& accounts = {}) {
    IdentityProvider::Options o;
    o.clientId = kClientId;
    o.clientSecret = kSecret;
    o.accountsFile = accounts;
    o.passwordRounds = 1000;
    return o;
}

// Holds only what the tests check; location and content type stay empty strings when the response
// has no such header, because Beast returns an empty view for a missing field.
struct HttpReply {
    int status = 0;
    std::string location;
    std::string contentType;
    std::string body;
};

// One request to the provider over a real loopback connection.
HttpReply fetch(std::uint16_t port, http::verb method, const std::string& target,
                const std::string& body = "", const std::string& authorization = "") {
    // Every call uses a fresh io_context and socket and sends exactly one request, with blocking
    // connect, write and read.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    // The 11 selects HTTP/1.1.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // The content type is only sent with a body, so GET requests carry none.
    if (!body.empty())
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
    if (!authorization.empty())
        req.set(http::field::authorization, authorization);
    req.body() = body;
    // Sets Content-Length from the body, so the provider knows where the form ends.
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Blocks until one whole response has arrived; a provider that never answers would hang the
    // test here.
    http::read(socket, buffer, res);
    return {static_cast<int>(res.result_int()), std::string(res[http::field::location]),
            std::string(res[http::field::content_type]), res.body()};
}

// Every value is percent-encoded, so a state such as "st 1&x" stays one parameter. The scope joins
// its words with '+', which form decoding turns into spaces.
std::string authorizeQuery(const std::string& state, const std::string& clientId = kClientId,
                           const std::string& redirect = kRedirect) {
    return "response_type=code&client_id=" + tolva::service::percentEncode(clientId) +
           "&state=" + tolva::service::percentEncode(state) +
           "&redirect_uri=" + tolva::service::percentEncode(redirect) +
           "&scope=openid+profile+email+name+given_name";
}

// Repeats the authorize parameters in the POST body, because the submit is checked for client and
// redirect just like the page.
std::string signInForm(const std::string& state, const std::string& email,
                       const std::string& password, const std::string& name = "") {
    return authorizeQuery(state) + "&email=" + tolva::service::percentEncode(email) +
           "&name=" + tolva::service::percentEncode(name) +
           "&password=" + tolva::service::percentEncode(password);
}

// Only the redirect is percent-encoded; the code, client id and secret are appended as given, so
// an '&' or '=' in them would split the parameter.
std::string tokenForm(const std::string& code, const std::string& clientId = kClientId,
                      const std::string& secret = kSecret,
                      const std::string& redirect = kRedirect) {
    return "grant_type=authorization_code&code=" + code + "&client_id=" + clientId +
           "&client_secret=" + secret + "&redirect_uri=" + tolva::service::percentEncode(redirect);
}

// The "code" of a redirect location, after checking where it points and its state.
std::string codeOf(const std::string& location, const std::string& encodedState) {
    // The location must start with the registered redirect followed by "?code="; rfind with
    // position 0 only matches at the start.
    const std::string prefix = std::string(kRedirect) + "?code=";
    EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
    const auto amp = location.find("&state=");
    EXPECT_NE(amp, std::string::npos) << location;
    // Adding 7 skips the seven characters of "&state="; the state must come back exactly as it was
    // encoded.
    EXPECT_EQ(location.substr(amp + 7), encodedState);
    return location.substr(prefix.size(), amp - prefix.size());
}

// An in-process form POST with no authorization, as fetch would send it, but passed to handle()
// without a socket.
IdentityHttpRequest post(const std::string& target, const std::string& body) {
    return {"POST", target, "application/x-www-form-urlencoded", "", body};
}

// Only this test calls start(), so it is the only one that checks the real port and base URL.
TEST(IdentityProvider, SignsInOverLoopbackAndExchangesTheCodeOnce) {
    TempHome home;
    IdentityProvider idp(options());
    idp.start();
    ASSERT_NE(idp.port(), 0);
    EXPECT_EQ(idp.baseUrl(), "http://127.0.0.1:" + std::to_string(idp.port()));

    // The page as the manager's login view opens it (and the browser form of the address).
    for (const std::string path : {"/oauth2/authz/?", "/oauth2/authz?"}) {
        // Both spellings of the address, with and without the slash before '?', must serve the
        // same form.
        const auto page = fetch(idp.port(), http::verb::get, path + authorizeQuery("st-1"));
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.contentType.find("text/html"), std::string::npos);
        EXPECT_NE(page.body.find("<form"), std::string::npos);
        EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
        // The state from the query is echoed into a hidden field, so the POST carries it back.
        EXPECT_NE(page.body.find("name=\"state\" value=\"st-1\""), std::string::npos);
    }

    // The state holds a space and an '&'; in the redirect it must appear as "st%201%26x", which
    // codeOf compares.
    const auto signedIn = fetch(idp.port(), http::verb::post, "/oauth2/authz/",
                                signInForm("st 1&x", "ada@example.org", "pw", "Ada L"));
    ASSERT_EQ(signedIn.status, 302) << signedIn.body;
    const std::string code = codeOf(signedIn.location, "st%201%26x");
    // The code is expected to be 64 characters long.
    EXPECT_EQ(code.size(), 64u);

    const auto tokens = fetch(idp.port(), http::verb::post, "/oauth2/access", tokenForm(code));
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    auto doc = CV::json::parse(tokens.body);
    const std::string access = CV::json::getString(doc, "access_token");
    const std::string refresh = CV::json::getString(doc, "refresh_token");
    EXPECT_EQ(access.size(), 64u);
    // The access and refresh tokens must differ; the refresh test later uses the refresh token to
    // get a new access token.
    EXPECT_NE(access, refresh);
    EXPECT_EQ(CV::json::getString(doc, "token_type"), "Bearer");
    EXPECT_EQ(CV::json::getInt(doc, "expires_in"), 3600);

    // The same code a second time is refused.
    const auto again = fetch(idp.port(), http::verb::post, "/oauth2/access", tokenForm(code));
    // Codes are single-use: the first exchange consumed this one, so the second exchange gets
    // invalid_grant.
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.body.find("invalid_grant"), std::string::npos);

    // The account behind the token, for the service and over HTTP.
    auto account = idp.accountForAccessToken(access);
    // The token maps back to the account created by the sign-in, including the name from the form.
    ASSERT_TRUE(account);
    EXPECT_EQ(account->email, "ada@example.org");
    EXPECT_EQ(account->name, "Ada L");
    const auto info =
        fetch(idp.port(), http::verb::get, "/oauth2/userinfo", "", "Bearer " + access);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(CV::json::getString(CV::json::parse(info.body), "email"), "ada@example.org");
    // A bearer token that was never issued is refused with 401, not 400.
    EXPECT_EQ(fetch(idp.port(), http::verb::get, "/oauth2/userinfo", "", "Bearer nope").status,
              401);

    // A refresh gives a new access token for the same account.
    const auto refreshed = fetch(idp.port(), http::verb::post, "/oauth2/access",
                                 std::string("grant_type=refresh_token&refresh_token=") + refresh +
                                     "&client_id=" + kClientId + "&client_secret=" + kSecret);
    // A refresh needs only the client credentials and the refresh token, with no code or redirect.
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const std::string access2 =
        CV::json::getString(CV::json::parse(refreshed.body), "access_token");
    EXPECT_NE(access2, access);
    // The new access token differs from the first one but resolves to the same account.
    EXPECT_EQ(idp.accountForAccessToken(access2)->email, "ada@example.org");
    // The in-process refresh gives a false result for a token that was never issued.
    EXPECT_FALSE(idp.refresh("not-issued"));

    EXPECT_EQ(fetch(idp.port(), http::verb::get, "/elsewhere").status, 404);
    idp.stop();
}

// Each case signs in again for a fresh code, because a failed exchange can consume the code.
TEST(IdentityProvider, TheTokenEndpointChecksClientSecretAndRedirect) {
    TempHome home;
    IdentityProvider idp(options());
    struct Case {
        const char* name;
        std::string clientId, secret, redirect;
        int status;
        const char* error;
    } cases[] = {
        {"good", kClientId, kSecret, kRedirect, 200, "access_token"},
        {"wrong client id", "other", kSecret, kRedirect, 401, "invalid_client"},
        {"wrong secret", kClientId, "guess", kRedirect, 401, "invalid_client"},
        {"empty secret", kClientId, "", kRedirect, 401, "invalid_client"},
        {"other redirect", kClientId, kSecret, "tlapp://localhost/other", 400, "invalid_grant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // handle() works on an instance that was never started, so no port is needed for these
        // checks.
        auto signedIn = idp.handle(post("/oauth2/authz/", signInForm("s", "bo@x.org", "pw")));
        ASSERT_EQ(signedIn.status, 302);
        const std::string code = codeOf(signedIn.location, "s");
        auto r =
            idp.handle(post("/oauth2/access", tokenForm(code, c.clientId, c.secret, c.redirect)));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
        // Only the redirect mismatch gives 400. Afterwards, the correct redirect also gets 400,
        // which shows that such a failed attempt consumes the code. The 401 client failures are
        // not checked this way.
        if (c.status == 400) {
            // A code that was tried with the wrong redirect is gone, even for the right one.
            auto retry = idp.handle(post("/oauth2/access", tokenForm(code)));
            EXPECT_EQ(retry.status, 400);
        }
    }
    // A code that was never issued is refused with 400.
    EXPECT_EQ(idp.handle(post("/oauth2/access", tokenForm("0123"))).status, 400);
    auto grant = idp.handle(post("/oauth2/access", std::string("grant_type=password&client_id=") +
                                                       kClientId + "&client_secret=" + kSecret));
    // A grant type other than authorization_code or refresh_token is named in the error as
    // unsupported_grant_type.
    EXPECT_EQ(grant.status, 400);
    EXPECT_NE(grant.body.find("unsupported_grant_type"), std::string::npos);
    // The token endpoint accepts only POST.
    EXPECT_EQ(idp.handle({"GET", "/oauth2/access", "", "", ""}).status, 405);
}

TEST(IdentityProvider, AnExpiredCodeIsRefused) {
    TempHome home;
    auto o = options();
    // A lifetime of zero lets every code expire at once; the sleep then makes sure the clock has
    // moved past it before the exchange.
    o.codeLifetime = std::chrono::seconds(0);
    IdentityProvider idp(o);
    auto signedIn = idp.handle(post("/oauth2/authz", signInForm("s", "cy@x.org", "pw")));
    const std::string code = codeOf(signedIn.location, "s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto r = idp.handle(post("/oauth2/access", tokenForm(code)));
    EXPECT_EQ(r.status, 400);
    // The error body names expiry, so it can be told apart from reuse or an unknown code.
    EXPECT_NE(r.body.find("expired"), std::string::npos);
}

// For every case, both the page GET and the form POST must give 400 with no location, so a code
// never reaches an unknown client or address. The suffix case shows that the redirect must match
// exactly, not just by prefix.
TEST(IdentityProvider, NeverRedirectsForAnUnknownClientOrAddress) {
    TempHome home;
    IdentityProvider idp(options());
    struct Case {
        const char* name;
        std::string query;
    } cases[] = {
        {"unknown client", authorizeQuery("s", "someone-else")},
        {"unregistered redirect", authorizeQuery("s", kClientId, "https://evil.example/cb")},
        {"redirect with a suffix", authorizeQuery("s", kClientId, std::string(kRedirect) + "x")},
        {"no response type", std::string("client_id=") + kClientId +
                                 "&redirect_uri=" + tolva::service::percentEncode(kRedirect)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = idp.handle({"GET", "/oauth2/authz/?" + c.query, "", "", ""});
        EXPECT_EQ(page.status, 400);
        EXPECT_TRUE(page.location.empty());
        auto submit =
            idp.handle(post("/oauth2/authz/", c.query + "&email=a%40b.c&password=secret"));
        EXPECT_EQ(submit.status, 400);
        EXPECT_TRUE(submit.location.empty());
    }
    // Text from the address is shown escaped.
    auto page = idp.handle(
        {"GET", "/oauth2/authz/?" + authorizeQuery("\"><script>x</script>"), "", "", ""});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<script>x"), std::string::npos);
    EXPECT_NE(page.body.find("&quot;&gt;&lt;script&gt;x"), std::string::npos);
}

TEST(IdentityProvider, PasswordsAreCheckedAndKeptHashedAcrossRestarts) {
    TempHome home;
    // The accounts file sits in the service folder under the temporary home.
    const auto file = home.path() / "service" / "idp_accounts.json";
    {
        // The inner scope ends this instance before the file is read and a second instance loads
        // it.
        IdentityProvider idp(options(file));
        // The first sign-in with an e-mail that is not yet known creates the account, which gives
        // a 302.
        auto first =
            idp.handle(post("/oauth2/authz", signInForm("s", "di@x.org", "right-pw", "Di")));
        EXPECT_EQ(first.status, 302);
        struct Case {
            const char* name;
            std::string email, password;
            int status;
        } cases[] = {
            {"wrong password", "di@x.org", "wrong-pw", 401},
            {"empty password", "di@x.org", "", 400},
            {"not an e-mail", "dix.org", "right-pw", 400},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto r = idp.handle(post("/oauth2/authz", signInForm("s", c.email, c.password)));
            EXPECT_EQ(r.status, c.status);
            EXPECT_TRUE(r.location.empty());
            EXPECT_NE(r.body.find("<form"), std::string::npos);  // the form again, with a message
            EXPECT_NE(r.body.find("role=\"alert\""), std::string::npos);
        }
    }
    const std::string stored = tolva::test::readFile(file);
    EXPECT_NE(stored.find("di@x.org"), std::string::npos);
    // Only the e-mail appears in the file, never the plain password; the file must also have no
    // group or other permission bits.
    EXPECT_EQ(stored.find("right-pw"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(file).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    // A fresh instance with the same file knows the account, so both the wrong and the right
    // password are checked against the stored data.
    IdentityProvider restarted(options(file));
    EXPECT_EQ(restarted.handle(post("/oauth2/authz", signInForm("s", "di@x.org", "wrong"))).status,
              401);
    auto ok = restarted.handle(post("/oauth2/authz", signInForm("s", "di@x.org", "right-pw")));
    EXPECT_EQ(ok.status, 302);
}

// Decoding rules shown case by case: '+' becomes a space and %XX is decoded, and for a repeated
// key the first value wins. A pair without '=' gets an empty value, an empty piece between "&&" is
// skipped, and a bad or cut-off escape stays as written. Each pair splits at its first '=' before
// decoding, so "k%3Dv=1=2" gives the key "k=v" and the value "1=2".
TEST(IdentityProvider, FormTextDecodes) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"a=1&b=two+words&c=%41%2f", {{"a", "1"}, {"b", "two words"}, {"c", "A/"}}},
        {"a=1&a=2", {{"a", "1"}}},
        {"flag&&=x&e=", {{"flag", ""}, {"", "x"}, {"e", ""}}},
        {"bad=%4&worse=%zz&end=%", {{"bad", "%4"}, {"worse", "%zz"}, {"end", "%"}}},
        {"k%3Dv=1=2", {{"k=v", "1=2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeFormText(c.text), c.expected);
    }
    // Letters, digits and "~._-" stay as they are. A space becomes %20, not '+', and the hex
    // digits are upper case. Non-ASCII text is encoded per UTF-8 byte, so é gives %C3%A9.
    EXPECT_EQ(tolva::service::percentEncode("a b/~._-é"), "a%20b%2F~._-%C3%A9");
}

}  // namespace

namespace {

// The first call creates the file with a 36-character id that has '-' at index 8, a 64-character
// secret and owner-only permissions. The second call reads the same pair back. A file with an
// empty id is not accepted and is replaced by new credentials.
TEST(IdentityProvider, ClientCredentialsAreMadeOnceAndKept) {
    TempHome home;
    const auto file = home.path() / "service" / "idp_client.json";
    IdentityProvider::Options first, second;
    IdentityProvider::loadOrCreateClient(file, first);
    EXPECT_EQ(first.clientId.size(), 36u);
    EXPECT_EQ(first.clientId[8], '-');
    EXPECT_EQ(first.clientSecret.size(), 64u);
    EXPECT_EQ(std::filesystem::status(file).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    IdentityProvider::loadOrCreateClient(file, second);
    EXPECT_EQ(second.clientId, first.clientId);
    EXPECT_EQ(second.clientSecret, first.clientSecret);

    // An unreadable file is replaced by new credentials.
    tolva::test::writeFile(file, "{\"clientId\":\"\"}");
    IdentityProvider::Options third;
    IdentityProvider::loadOrCreateClient(file, third);
    EXPECT_NE(third.clientId, first.clientId);
    EXPECT_EQ(third.clientId.size(), 36u);
}

}  // namespace

// Without a display parameter, the page links into the application's idp address, carrying its own
// query with '&' escaped as &amp; and adding display=browser. With display=browser, that link is
// left out, and the mode is kept in a hidden field so that a submit which comes back with an error
// stays in browser form.
TEST(IdentityProvider, TheSignInPageOffersTheBrowserOnlyInsideTheApplication) {
    IdentityProvider provider(options());
    const std::string state = "st<1>";
    auto page = [&](const std::string& extra) {
        tolva::service::IdentityHttpRequest get{
            "GET", "/oauth2/authz/?" + authorizeQuery(state) + extra, "", "", ""};
        return provider.handle(get);
    };
    // In the application's sign-in view: a link into the application that carries this
    // page's own query (the state too) and asks for the browser's form of the page.
    const auto inApp = page("");
    EXPECT_EQ(inApp.status, 200);
    const std::string link = "tlapp://localhost/identity/v1/idp?response_type=code&amp;client_id=" +
                             tolva::service::percentEncode(kClientId) + "&amp;state=st%3C1%3E";
    EXPECT_NE(inApp.body.find(link), std::string::npos) << inApp.body;
    EXPECT_NE(inApp.body.find("&amp;display=browser\""), std::string::npos);
    // Opened in the browser: no such link (it would only open another browser page).
    const auto inBrowser = page("&display=browser");
    EXPECT_EQ(inBrowser.status, 200);
    EXPECT_EQ(inBrowser.body.find("identity/v1/idp"), std::string::npos);
    EXPECT_NE(inBrowser.body.find("name=\"display\" value=\"browser\""), std::string::npos)
        << "a wrong password must not bring the link back";
}
