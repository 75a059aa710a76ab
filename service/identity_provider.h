// IdentityProvider: the service's own sign-in server for the manager's authorization-code
// flow, on a random loopback port. It serves
//   GET  /oauth2/authz[/]?response_type=code&client_id&redirect_uri&state&scope
//        a sign-in page (e-mail, name, password);
//   POST /oauth2/authz[/]  the form: signs the user in (an e-mail's first sign-in sets its
//        password) and redirects (302) to the redirect URI with "code" and the given "state";
//   POST /oauth2/access    exchanges a code once for tokens (client id, client secret and
//        redirect URI checked), or a refresh token for a new access token;
//   GET  /oauth2/userinfo  the signed-in account for a Bearer access token.
// Only registered redirect URIs are ever redirected to. Passwords are kept as salted
// PBKDF2 hashes (in the accounts file when one is given); tokens and codes are random and
// live in memory; none of them is logged.
//
// Ownership: owned by the service. start/stop from the service's main thread; requests run
// on the provider's own thread; the token look-ups (accountForAccessToken, refresh) may be
// called from any thread — one lock guards accounts, codes and tokens.
#pragma once

#include "foundation/text_escape.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolva::service {

struct IdentityAccount {
    std::string email;
    std::string name;
};

struct IdentityTokens {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresIn = 0;  // seconds
};

// One HTTP exchange as the provider sees it (kept free of the HTTP library so that the
// logic can be tested and fuzzed without sockets).
struct IdentityHttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query
    std::string contentType;
    std::string authorization;
    std::string body;
};

struct IdentityHttpResponse {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string location;  // for redirects
    std::string body;
};

class IdentityProvider {
  public:
    static constexpr const char* kAuthorizePath = "/oauth2/authz";
    static constexpr const char* kTokenPath = "/oauth2/access";
    static constexpr const char* kUserInfoPath = "/oauth2/userinfo";
    static constexpr const char* kDefaultRedirectUri = "tlapp://localhost/identity/v1/tolva";
    static constexpr const char* kLogComponent = "IdentityProvider";
    // The sign-in page offers to continue in the user's browser through this application
    // link (with the page's own query); the page opened there says display=browser and
    // offers no such link.
    static constexpr const char* kBrowserSignInLink = "tlapp://localhost/identity/v1/idp";
    static constexpr const char* kBrowserDisplay = "browser";

    struct Options {
        std::string clientId;
        std::string clientSecret;
        // Where the provider may send a browser back; compared whole.
        std::vector<std::string> redirectUris{kDefaultRedirectUri};
        // Accounts (e-mail, name, salted password hash); empty: kept in memory only.
        std::filesystem::path accountsFile;
        std::chrono::seconds codeLifetime{300};
        std::chrono::seconds accessTokenLifetime{3600};
        // PBKDF2 rounds of a password hash (tests may lower it).
        int passwordRounds = 60000;
    };

    // The client id and secret of this installation: read from file, or made up (random)
    // and written there (mode 0600) on first use, so that they survive restarts without
    // being built into the program. Throws std::runtime_error when they cannot be kept.
    static void loadOrCreateClient(const std::filesystem::path& file, Options& options);

    explicit IdentityProvider(Options options);
    ~IdentityProvider();
    IdentityProvider(const IdentityProvider&) = delete;
    IdentityProvider& operator=(const IdentityProvider&) = delete;

    // Listens on 127.0.0.1 on a port the system picks and starts the provider's thread.
    // Throws std::runtime_error when the socket cannot be opened.
    void start();
    void stop();

    // 0 before start.
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>": the base the manager adds the authorize and token paths to
    // (the handshake's "urlIdP").
    std::string baseUrl() const;
    // The account address (the handshake's "urlProfile").
    std::string profileUrl() const { return baseUrl() + kUserInfoPath; }

    // The account an unexpired access token was issued for.
    std::optional<IdentityAccount> accountForAccessToken(const std::string& accessToken) const;
    // A new access token for a refresh token this provider issued (the refresh token stays).
    std::optional<IdentityTokens> refresh(const std::string& refreshToken);

    // Answers one request (called on the provider's thread; tests call it directly).
    IdentityHttpResponse handle(const IdentityHttpRequest& request);

  private:
    struct Account {
        std::string email;
        std::string name;
        std::string salt;  // hex
        std::string hash;  // hex
    };
    struct Code {
        std::string clientId;
        std::string redirectUri;
        std::string email;
        std::chrono::steady_clock::time_point expiry;
    };
    struct Access {
        std::string email;
        std::chrono::steady_clock::time_point expiry;
    };
    class Server;

    IdentityHttpResponse authorizePage(const std::map<std::string, std::string>& query);
    IdentityHttpResponse authorizeSubmit(const std::map<std::string, std::string>& form);
    IdentityHttpResponse token(const IdentityHttpRequest& request);
    IdentityHttpResponse userInfo(const IdentityHttpRequest& request);
    // Empty when the client id and redirect URI are acceptable, else the reason.
    std::string checkClient(const std::map<std::string, std::string>& params) const;
    IdentityHttpResponse signInPage(const std::map<std::string, std::string>& params, int status,
                                    const std::string& message) const;
    bool signIn(const std::string& email, const std::string& name, const std::string& password);
    IdentityTokens issueTokens(const std::string& email);  // lock held
    void loadAccounts();
    void saveAccounts() const;  // lock held
    std::string hashPassword(const std::string& password, const std::string& saltHex) const;

    const Options options_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Server> server_;

    mutable std::mutex lock_;                  // guards the maps below
    std::map<std::string, Account> accounts_;  // by e-mail
    std::map<std::string, Code> codes_;
    std::map<std::string, Access> accessTokens_;
    std::map<std::string, std::string> refreshTokens_;  // token → e-mail
};

// Decodes application/x-www-form-urlencoded text (also a URL query): pairs split at "&",
// name and value at the first "=", "+" as a space, "%XX" escapes; malformed escapes are
// kept as they stand. A repeated name keeps its first value.
std::map<std::string, std::string> decodeFormText(std::string_view text);
// Percent-encoding and HTML escaping are the shared ones.
using CV::htmlEscape;
using CV::percentEncode;

}  // namespace tolva::service
