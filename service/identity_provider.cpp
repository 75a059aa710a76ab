#include "service/identity_provider.h"

// clang-format off
#include "foundation/asio.h"  // Asio first (see the header)
// clang-format on
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "foundation/json.h"
#include "foundation/logger.h"
#include "service/durable_file.h"

namespace tolva::service {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr auto kIdleLimit = std::chrono::seconds(30);
constexpr const char* kJson = "application/json";

// Two lowercase hex digits per byte, high nibble first: byte 0xA7 becomes "a7".
std::string hex(const unsigned char* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// The result is twice as long as bytes: kTokenBytes (32) gives 64 characters. Throws when the
// OpenSSL generator cannot supply bytes.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    return hex(buffer.data(), bytes);
}

// Compares secrets in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
    // Sizes are compared first and a mismatch returns at once, so only same-length contents are
    // compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and "%" with two hex digits becomes that byte ("%41" gives "A"); a '%' not
// followed by two hex digits is kept as written, so "a%2Gb" stays unchanged.
std::string decodeComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

IdentityHttpResponse jsonResponse(int status, const std::string& body) {
    IdentityHttpResponse r;
    r.status = status;
    r.contentType = kJson;
    r.body = body;
    return r;
}

IdentityHttpResponse oauthError(int status, const char* error, const char* description) {
    CV::json::Document d;
    d.SetObject();
    CV::json::set(d, "error", error, d.GetAllocator());
    CV::json::set(d, "error_description", description, d.GetAllocator());
    return jsonResponse(status, CV::json::write(d));
}

IdentityHttpResponse plainPage(int status, const std::string& title, const std::string& text) {
    IdentityHttpResponse r;
    r.status = status;
    r.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
             "</title></head><body><h1>" + htmlEscape(title) + "</h1><p>" + htmlEscape(text) +
             "</p></body></html>";
    return r;
}

constexpr const char* kPageStyle = R"CSS(
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
 font-family:system-ui,-apple-system,"Segoe UI",Roboto,Ubuntu,sans-serif;
 background:linear-gradient(135deg,#1d2b3a 0%,#2e4a62 55%,#3f6e8c 100%);color:#1d2b3a}
.card{width:360px;background:#fff;border-radius:14px;padding:32px 32px 24px;
 box-shadow:0 18px 40px rgba(0,0,0,.25)}
.brand{display:flex;align-items:center;gap:10px;margin-bottom:20px}
.logo{width:36px;height:36px;border-radius:9px;background:#e8843a;color:#fff;font-weight:700;
 display:flex;align-items:center;justify-content:center;font-size:20px}
h1{font-size:20px;margin:0}
p.sub{margin:4px 0 20px;color:#5b6b7a;font-size:14px}
label{display:block;font-size:13px;font-weight:600;margin:14px 0 6px}
input[type=email],input[type=text],input[type=password]{width:100%;padding:10px 12px;
 border:1px solid #c9d3dc;border-radius:8px;font-size:15px}
input:focus{outline:none;border-color:#3f6e8c;box-shadow:0 0 0 3px rgba(63,110,140,.2)}
button{margin-top:22px;width:100%;padding:11px;border:0;border-radius:8px;background:#e8843a;
 color:#fff;font-size:15px;font-weight:600;cursor:pointer}
button:hover{background:#d4732c}
.error{background:#fdecea;color:#a12622;border-radius:8px;padding:9px 12px;font-size:14px}
.note{margin-top:16px;font-size:12px;color:#7a8896;text-align:center}
.note a{color:#2e4a62;font-weight:600;font-size:13px;text-decoration:none}
.note a:hover,.note a:focus{text-decoration:underline}
)CSS";

}  // namespace

// Splits on '&' and skips empty pairs ("a=1&&b=2"); a name without '=' gets an empty value.
// emplace keeps the first of duplicate names, so "x=1&x=2" yields x = "1".
std::map<std::string, std::string> decodeFormText(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        std::string name = decodeComponent(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
        out.emplace(std::move(name), std::move(value));
    }
    return out;
}

// The HTTP side: an acceptor on the loopback address and one small session per connection,
// all on one thread running an io_context of its own.
class IdentityProvider::Server {
  public:
    // Binding port 0 lets the OS choose a free port, which is read back into port_.
    explicit Server(IdentityProvider& owner) : owner_(owner), acceptor_(io_) {
        tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }

    std::uint16_t port() const { return port_; }

    void run() {
        accept();
        // The first accept is queued before the thread starts, so io_.run has work and does not
        // return at once.
        thread_ = std::thread([this] { io_.run(); });
    }

    void stop() {
        // Closing and stopping are posted onto the server thread so the acceptor is only touched
        // there; the pending accept then fails and is not queued again.
        boost::asio::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            io_.stop();
        });
        if (thread_.joinable())
            thread_.join();
    }

  private:
    // Kept alive only by the shared_ptr captured in its pending handler; when a read or write
    // fails or the connection ends without keep-alive, the last handler returns and the session is
    // destroyed.
    class Session : public std::enable_shared_from_this<Session> {
      public:
        Session(tcp::socket socket, IdentityProvider& owner)
            : stream_(std::move(socket)), owner_(owner) {}

        void read() {
            // The request is cleared for reuse on a kept-alive connection while buffer_ keeps
            // bytes already read past the previous request; the 30 s expiry makes an idle or slow
            // connection fail its read and end.
            request_ = {};
            stream_.expires_after(kIdleLimit);
            http::async_read(stream_, buffer_, request_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (!ec)
                                     self->answer();
                             });
        }

      private:
        // Any exception from handle becomes a 500 page so the browser still receives a response.
        void answer() {
            IdentityHttpRequest in;
            in.method = std::string(request_.method_string());
            in.target = std::string(request_.target());
            in.contentType = std::string(request_[http::field::content_type]);
            in.authorization = std::string(request_[http::field::authorization]);
            in.body = request_.body();
            IdentityHttpResponse out;
            try {
                out = owner_.handle(in);
            } catch (const std::exception&) {
                out = plainPage(500, "Sign-in failed", "The sign-in service had a problem.");
            }
            response_ = {};
            response_.version(request_.version());
            response_.result(static_cast<unsigned>(out.status));
            response_.set(http::field::content_type, out.contentType);
            // no-store on every response, including those carrying codes and tokens.
            response_.set(http::field::cache_control, "no-store");
            if (!out.location.empty())
                response_.set(http::field::location, out.location);
            response_.body() = std::move(out.body);
            response_.keep_alive(request_.keep_alive());
            response_.prepare_payload();
            http::async_write(
                stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    if (ec)
                        return;
                    // With keep-alive the same session reads the next request; otherwise only the
                    // sending side is shut down and the session ends when the handler returns.
                    if (self->response_.keep_alive()) {
                        self->read();
                    } else {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    }
                });
        }

        beast::tcp_stream stream_;
        beast::flat_buffer buffer_;
        http::request<http::string_body> request_;
        http::response<http::string_body> response_;
        IdentityProvider& owner_;
    };

    // Each accepted socket gets its own Session and the accept is queued again; an error, such as
    // the close in stop, ends the loop.
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec)
                return;  // closed by stop
            std::make_shared<Session>(std::move(socket), owner_)->read();
            accept();
        });
    }

    IdentityProvider& owner_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Reuses clientId and clientSecret when the file parses as an object with both as non-empty
// strings; a missing, unreadable or malformed file leads to new credentials written in its place.
void IdentityProvider::loadOrCreateClient(const std::filesystem::path& file, Options& options) {
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        if (auto doc = CV::json::tryParse(text.str()); doc && doc->IsObject()) {
            const CV::json::Value* id = CV::json::find(*doc, "clientId");
            const CV::json::Value* secret = CV::json::find(*doc, "clientSecret");
            if (id && id->IsString() && secret && secret->IsString() && id->GetStringLength() > 0 &&
                secret->GetStringLength() > 0) {
                options.clientId = id->GetString();
                options.clientSecret = secret->GetString();
                return;
            }
        }
    }
    // A GUID-shaped id and a 256-bit secret.
    std::string id = randomHex(16);
    // Offsets count in the growing string: dashes at 8, 13, 18 and 23 split 32 hex digits into
    // 8-4-4-4-12 groups.
    for (std::size_t at : {8u, 13u, 18u, 23u})
        id.insert(at, 1, '-');
    options.clientId = id;
    options.clientSecret = randomHex(kTokenBytes);
    CV::json::Document d;
    d.SetObject();
    CV::json::set(d, "clientId", std::string_view(options.clientId), d.GetAllocator());
    CV::json::set(d, "clientSecret", std::string_view(options.clientSecret), d.GetAllocator());
    std::error_code ec;
    // A failure to create the folder is ignored here; it shows up as a write failure, rethrown
    // with the provider's prefix.
    std::filesystem::create_directories(file.parent_path(), ec);
    try {
        writeFileDurably(file, CV::json::write(d));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("identity provider: ") + e.what());
    }
}

// Accounts are loaded at construction, so an accounts file that can be neither read nor set aside
// makes the constructor throw.
IdentityProvider::IdentityProvider(Options options) : options_(std::move(options)) {
    loadAccounts();
}

IdentityProvider::~IdentityProvider() {
    stop();
}

// A second call while running does nothing.
void IdentityProvider::start() {
    if (server_)
        return;
    try {
        server_ = std::make_unique<Server>(*this);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("identity provider: cannot listen: ") + e.what());
    }
    port_ = server_->port();
    server_->run();
    CV::LogLine(CV::Logger::instance().getComponent(kLogComponent), CV::kLogInfo)
        << "Identity provider listens on " << baseUrl();
}

void IdentityProvider::stop() {
    if (!server_)
        return;
    server_->stop();
    server_.reset();
}

std::string IdentityProvider::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

IdentityHttpResponse IdentityProvider::handle(const IdentityHttpRequest& request) {
    // The target is split at the first '?'; a trailing slash is dropped (except for "/"), which is
    // how the form posted to kAuthorizePath + "/" reaches the authorize branch.
    const auto question = request.target.find('?');
    std::string path = request.target.substr(0, question);
    const std::string query =
        question == std::string::npos ? std::string() : request.target.substr(question + 1);
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();

    if (path == kAuthorizePath) {
        if (request.method == "GET")
            return authorizePage(decodeFormText(query));
        if (request.method == "POST")
            return authorizeSubmit(decodeFormText(request.body));
        return plainPage(405, "Not allowed", "Use GET or POST.");
    }
    if (path == kTokenPath) {
        if (request.method != "POST")
            return oauthError(405, "invalid_request", "use POST");
        return token(request);
    }
    if (path == kUserInfoPath) {
        if (request.method != "GET")
            return oauthError(405, "invalid_request", "use GET");
        return userInfo(request);
    }
    return plainPage(404, "Not found", "There is nothing here.");
}

// Returns an empty string when the request is acceptable, otherwise a message for the user.
// redirect_uri must equal one of options_.redirectUris exactly, with no prefix matching.
std::string IdentityProvider::checkClient(const std::map<std::string, std::string>& params) const {
    if (get(params, "response_type") != "code")
        return "This sign-in link asks for something other than an authorization code.";
    if (!sameSecret(get(params, "client_id"), options_.clientId))
        return "This sign-in link names an unknown application.";
    const std::string redirect = get(params, "redirect_uri");
    for (const auto& allowed : options_.redirectUris)
        if (redirect == allowed)
            return "";
    return "This sign-in link would send you to an unknown address.";
}

IdentityHttpResponse IdentityProvider::authorizePage(
    const std::map<std::string, std::string>& query) {
    // Never redirect anywhere before the client and its redirect URI are known good.
    if (std::string why = checkClient(query); !why.empty())
        return plainPage(400, "Cannot sign in", why);
    return signInPage(query, 200, "");
}

// Every echoed value is HTML-escaped and the password is never written back into the page. The
// hidden fields carry the sign-in parameters so the POST can be checked again by authorizeSubmit.
IdentityHttpResponse IdentityProvider::signInPage(const std::map<std::string, std::string>& params,
                                                  int status, const std::string& message) const {
    std::ostringstream page;
    auto hidden = [&](const char* name) {
        page << "<input type=\"hidden\" name=\"" << name << "\" value=\""
             << htmlEscape(get(params, name)) << "\">";
    };
    page << "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         << "<title>Sign in</title><style>" << kPageStyle << "</style></head><body>"
         << "<form class=\"card\" method=\"post\" action=\"" << kAuthorizePath << "/\">"
         << "<div class=\"brand\"><div class=\"logo\">T</div><h1>Sign in to Tolva</h1></div>"
         << "<p class=\"sub\">Use your Tolva account to continue to the App Manager.</p>";
    if (!message.empty())
        page << "<div class=\"error\" role=\"alert\">" << htmlEscape(message) << "</div>";
    page << "<label for=\"email\">E-mail</label>"
         << "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" required"
         << " autofocus value=\"" << htmlEscape(get(params, "email")) << "\">"
         << "<label for=\"name\">Name</label>"
         << "<input id=\"name\" name=\"name\" type=\"text\" autocomplete=\"name\" value=\""
         << htmlEscape(get(params, "name")) << "\">"
         << "<label for=\"password\">Password</label>"
         << "<input id=\"password\" name=\"password\" type=\"password\""
         << " autocomplete=\"current-password\" required>";
    for (const char* name :
         {"response_type", "client_id", "redirect_uri", "state", "scope", "display"})
        hidden(name);
    page << "<button type=\"submit\">Sign in</button>"
         << "<p class=\"note\">First time here? Signing in with a new e-mail creates the "
            "account.</p>";
    // Inside the application, the same sign-in can continue in the user's own browser (where
    // saved passwords and single sign-on live): the application opens this page there.
    if (get(params, "display") != kBrowserDisplay) {
        // Each parameter is percent-encoded into the link and display is fixed to kBrowserDisplay,
        // so the page opened in the browser does not offer the link again.
        std::string query = "?";
        for (const char* name : {"response_type", "client_id", "state", "redirect_uri", "scope"})
            query += std::string(name) + "=" + percentEncode(get(params, name)) + "&";
        query += std::string("display=") + kBrowserDisplay;
        page << "<p class=\"note\"><a href=\"" << htmlEscape(kBrowserSignInLink + query)
             << "\">Sign in with your web browser instead</a></p>";
    }
    page << "</form></body></html>";
    IdentityHttpResponse r;
    r.status = status;
    r.body = page.str();
    return r;
}

IdentityHttpResponse IdentityProvider::authorizeSubmit(
    const std::map<std::string, std::string>& form) {
    // Checked again on POST because the hidden fields come back from the browser and may have been
    // changed.
    if (std::string why = checkClient(form); !why.empty())
        return plainPage(400, "Cannot sign in", why);
    const std::string email = get(form, "email");
    const std::string password = get(form, "password");
    // Only the presence of '@' is checked; the form's own e-mail type is not relied on.
    if (email.empty() || email.find('@') == std::string::npos || password.empty())
        return signInPage(form, 400, "Enter your e-mail address and password.");
    // signIn creates an account for an unknown e-mail, so this failure means only a wrong password
    // for an existing account.
    if (!signIn(email, get(form, "name"), password))
        return signInPage(form, 401, "That e-mail address and password do not match.");

    // The code is 64 hex characters, stored with the client, redirect URI, e-mail and an expiry of
    // now plus codeLifetime.
    const std::string code = randomHex(kTokenBytes);
    {
        std::lock_guard<std::mutex> hold(lock_);
        codes_[code] = Code{get(form, "client_id"), get(form, "redirect_uri"), email,
                            std::chrono::steady_clock::now() + options_.codeLifetime};
    }
    const std::string redirect = get(form, "redirect_uri");
    IdentityHttpResponse r;
    r.status = 302;
    // '?' or '&' is chosen by whether the redirect already has a query: "<uri>/cb" gets
    // "?code=…&state=…", "<uri>/cb?x=1" gets "&code=…". The code is hex and needs no encoding;
    // state is percent-encoded.
    r.location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + code +
                 "&state=" + percentEncode(get(form, "state"));
    r.body =
        "<!doctype html><html><body><p>Signed in. Returning to the application…</p>"
        "<p><a href=\"" +
        htmlEscape(r.location) + "\">Continue</a></p></body></html>";
    return r;
}

bool IdentityProvider::signIn(const std::string& email, const std::string& name,
                              const std::string& password) {
    // The account is copied under the lock and hashed after releasing it; relocking is needed only
    // to store a name change or a new account, since saveAccounts reads accounts_ under lock_.
    std::unique_lock<std::mutex> hold(lock_);
    auto it = accounts_.find(email);
    if (it != accounts_.end()) {
        const Account account = it->second;
        hold.unlock();  // hashing is slow on purpose; do it outside the lock
        const bool ok = sameSecret(hashPassword(password, account.salt), account.hash);
        if (ok && !name.empty() && name != account.name) {
            hold.lock();
            accounts_[email].name = name;
            saveAccounts();
        }
        return ok;
    }
    hold.unlock();
    Account account{email, name.empty() ? email.substr(0, email.find('@')) : name,
                    randomHex(kSaltBytes), ""};
    account.hash = hashPassword(password, account.salt);
    hold.lock();
    // Another sign-in may have created the same e-mail while this one hashed; that account is kept
    // and the password is checked against it.
    if (accounts_.count(email))  // created meanwhile: check against that one
        return sameSecret(hashPassword(password, accounts_[email].salt), accounts_[email].hash);
    accounts_[email] = account;
    saveAccounts();
    return true;
}

// The salt given to PBKDF2 is the hex text itself, not its decoded bytes, so stored salts must be
// passed exactly as stored. The 32-byte result is returned as 64 hex characters.
std::string IdentityProvider::hashPassword(const std::string& password,
                                           const std::string& saltHex) const {
    unsigned char out[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(saltHex.data()),
                          static_cast<int>(saltHex.size()), options_.passwordRounds, EVP_sha256(),
                          static_cast<int>(kHashBytes), out) != 1)
        throw std::runtime_error("password hash failed");
    return hex(out, kHashBytes);
}

// Caller holds lock_ (token() calls it under hold). Refresh tokens are stored with no expiry; only
// access tokens get one.
IdentityTokens IdentityProvider::issueTokens(const std::string& email) {
    IdentityTokens t;
    t.accessToken = randomHex(kTokenBytes);
    t.refreshToken = randomHex(kTokenBytes);
    t.expiresIn = options_.accessTokenLifetime.count();
    accessTokens_[t.accessToken] =
        Access{email, std::chrono::steady_clock::now() + options_.accessTokenLifetime};
    refreshTokens_[t.refreshToken] = email;
    return t;
}

IdentityHttpResponse IdentityProvider::token(const IdentityHttpRequest& request) {
    const auto form = decodeFormText(request.body);
    const std::string grant = get(form, "grant_type");
    // The client is authenticated by client_id and client_secret in the form body, before the
    // grant type is looked at.
    if (!sameSecret(get(form, "client_id"), options_.clientId) ||
        !sameSecret(get(form, "client_secret"), options_.clientSecret))
        return oauthError(401, "invalid_client", "unknown client or wrong secret");

    IdentityTokens tokens;
    if (grant == "authorization_code") {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = codes_.find(get(form, "code"));
        if (it == codes_.end())
            return oauthError(400, "invalid_grant", "unknown or used code");
        const Code code = it->second;
        codes_.erase(it);  // a code is good for one exchange, whatever its outcome
        if (std::chrono::steady_clock::now() > code.expiry)
            return oauthError(400, "invalid_grant", "the code has expired");
        // The code must come back with the same client_id and redirect_uri it was issued for.
        if (code.clientId != get(form, "client_id") ||
            code.redirectUri != get(form, "redirect_uri"))
            return oauthError(400, "invalid_grant", "the code was issued for another request");
        tokens = issueTokens(code.email);
    } else if (grant == "refresh_token") {
        // Called outside lock_ because refresh takes the lock itself.
        auto refreshed = refresh(get(form, "refresh_token"));
        if (!refreshed)
            return oauthError(400, "invalid_grant", "unknown refresh token");
        tokens = *refreshed;
    } else {
        return oauthError(400, "unsupported_grant_type", "use authorization_code");
    }

    CV::json::Document d;
    d.SetObject();
    auto& a = d.GetAllocator();
    CV::json::set(d, "access_token", std::string_view(tokens.accessToken), a);
    CV::json::set(d, "refresh_token", std::string_view(tokens.refreshToken), a);
    CV::json::set(d, "token_type", "Bearer", a);
    CV::json::set(d, "expires_in", tokens.expiresIn, a);
    return jsonResponse(200, CV::json::write(d));
}

// Keeps the same refresh token and issues a new access token for its e-mail; earlier access tokens
// stay valid until their own expiry.
std::optional<IdentityTokens> IdentityProvider::refresh(const std::string& refreshToken) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = refreshTokens_.find(refreshToken);
    if (it == refreshTokens_.end())
        return std::nullopt;
    IdentityTokens t;
    t.accessToken = randomHex(kTokenBytes);
    t.refreshToken = refreshToken;
    t.expiresIn = options_.accessTokenLifetime.count();
    accessTokens_[t.accessToken] =
        Access{it->second, std::chrono::steady_clock::now() + options_.accessTokenLifetime};
    return t;
}

std::optional<IdentityAccount> IdentityProvider::accountForAccessToken(
    const std::string& accessToken) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = accessTokens_.find(accessToken);
    // Expired tokens are rejected but left in the map.
    if (it == accessTokens_.end() || std::chrono::steady_clock::now() > it->second.expiry)
        return std::nullopt;
    // The account is looked up on each call so a changed name shows in the answer.
    auto account = accounts_.find(it->second.email);
    if (account == accounts_.end())
        return std::nullopt;
    return IdentityAccount{account->second.email, account->second.name};
}

IdentityHttpResponse IdentityProvider::userInfo(const IdentityHttpRequest& request) {
    constexpr std::string_view kBearer = "Bearer ";
    std::optional<IdentityAccount> account;
    // The prefix must be exactly "Bearer " with one space and that case; anything else yields 401.
    if (request.authorization.compare(0, kBearer.size(), kBearer) == 0)
        account = accountForAccessToken(request.authorization.substr(kBearer.size()));
    if (!account)
        return oauthError(401, "invalid_token", "sign in first");
    CV::json::Document d;
    d.SetObject();
    auto& a = d.GetAllocator();
    CV::json::set(d, "sub", std::string_view(account->email), a);
    CV::json::set(d, "email", std::string_view(account->email), a);
    CV::json::set(d, "name", std::string_view(account->name), a);
    return jsonResponse(200, CV::json::write(d));
}

// No file name keeps accounts in memory only; a missing file starts empty. A file that cannot be
// read or lacks an "accounts" array is set aside, and the constructor throws if that fails.
void IdentityProvider::loadAccounts() {
    if (options_.accountsFile.empty())
        return;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(options_.accountsFile, ec)))
        return;
    std::ifstream in(options_.accountsFile);
    std::stringstream text;
    if (in)
        text << in.rdbuf();
    auto doc = in ? CV::json::tryParse(text.str()) : std::nullopt;
    if (!doc || !doc->IsObject() || !doc->HasMember("accounts") || !(*doc)["accounts"].IsArray()) {
        // Kept for a person to look at: the next sign-up must not overwrite it with a file of
        // one account.
        const auto aside = setAside(options_.accountsFile, "unreadable");
        if (aside.empty())
            throw std::runtime_error("identity provider: " + options_.accountsFile.string() +
                                     " cannot be read nor set aside");
        CV::LogLine(CV::Logger::instance().getComponent(kLogComponent), CV::kLogError)
            << options_.accountsFile.string() << " cannot be read; kept as " << aside.string();
        return;
    }
    // Entries that are not objects, lack a string field (getString throws) or have an empty e-mail
    // are skipped; a later entry with the same e-mail replaces an earlier one.
    for (const auto& v : (*doc)["accounts"].GetArray()) {
        if (!v.IsObject())
            continue;
        Account a;
        try {
            a.email = CV::json::getString(v, "email");
            a.name = CV::json::getString(v, "name");
            a.salt = CV::json::getString(v, "salt");
            a.hash = CV::json::getString(v, "hash");
        } catch (const std::exception&) {
            continue;
        }
        if (!a.email.empty())
            accounts_[a.email] = a;
    }
}

// Caller holds lock_; the whole account table is written each time. A write failure is only
// logged, so the sign-in still succeeds with the account kept in memory.
void IdentityProvider::saveAccounts() const {
    if (options_.accountsFile.empty())
        return;
    CV::json::Document d;
    d.SetObject();
    auto& alloc = d.GetAllocator();
    CV::json::Value list(rapidjson::kArrayType);
    for (const auto& [email, a] : accounts_) {
        CV::json::Value o(rapidjson::kObjectType);
        CV::json::set(o, "email", std::string_view(a.email), alloc);
        CV::json::set(o, "name", std::string_view(a.name), alloc);
        CV::json::set(o, "salt", std::string_view(a.salt), alloc);
        CV::json::set(o, "hash", std::string_view(a.hash), alloc);
        list.PushBack(o, alloc);
    }
    CV::json::set(d, "accounts", std::move(list), alloc);
    // Written beside the old file and renamed over it, so a crash leaves one whole file.
    std::error_code ec;
    std::filesystem::create_directories(options_.accountsFile.parent_path(), ec);
    try {
        writeFileDurably(options_.accountsFile, CV::json::write(d));
    } catch (const std::exception& e) {
        CV::LogLine(CV::Logger::instance().getComponent(kLogComponent), CV::kLogError) << e.what();
    }
}

}  // namespace tolva::service
