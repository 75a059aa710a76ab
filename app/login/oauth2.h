// The pieces of the OAuth2 authorization-code sign-in: the endpoint of one attempt (built
// afresh from the service's web configuration, with a new state each time), the credentials
// the token endpoint hands back, and the exchange of a code for them over the HTTP client.
// Plain values and pure functions; the exchange runs on the HTTP client's thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/http_request.h"
#include "foundation/json.h"
#include "foundation/promise.h"
#include "foundation/ref_ptr.h"
#include "foundation/serializable.h"

namespace CV {

class BraxServiceWebConfig;
class Preferences;

// The identity provider and client to use when the service's web configuration names none.
// They are settings (with these defaults), never literals on the sign-in path.
struct OAuth2Defaults {
    static constexpr const char* kIdentityProviderKey = "app.login.identityProvider";
    static constexpr const char* kClientIdKey = "app.login.clientId";
    static constexpr const char* kClientSecretKey = "app.login.clientSecret";
    static constexpr const char* kIdentityProviderDefault = "https://login.tolva.app";
    static constexpr const char* kClientIdDefault = "3f6d2a90-7c1e-4b8a-9e25-5d0c81f4a7b3";
    static constexpr const char* kClientSecretDefault = "b81c47e2-0d59-4f6a-a3c8-27e9f15d6b04";

    std::string identityProvider = kIdentityProviderDefault;
    std::string clientId = kClientIdDefault;
    std::string clientSecret = kClientSecretDefault;

    // Read from a preference store (values of another type count as absent).
    static OAuth2Defaults fromPreferences(Preferences& store);
};

struct OAuth2Endpoint {
    static constexpr const char* kAuthorizePath =
        "/oauth2/authz/?response_type=code&client_id=$client_id&state=$state&redirect_uri=$"
        "redirect_uri&scope=$scope";
    static constexpr const char* kTokenPath = "/oauth2/access";
    static constexpr const char* kRedirectUri = "tlapp://localhost/identity/v1/tolva";
    static constexpr const char* kScope = "openid+profile+email+name+given_name";
    static constexpr const char* kTitle = "Login";

    std::string authorizeAddress;  // with the $ placeholders
    std::string spare;
    std::string tokenAddress;
    std::string state;
    std::string clientId;
    std::string clientSecret;
    std::string redirectUri = kRedirectUri;
    std::string scope = kScope;
    std::string title = kTitle;

    // A new endpoint (and so a new state) from the service's web configuration; its empty
    // fields fall back to the defaults.
    static OAuth2Endpoint fromWebConfig(const BraxServiceWebConfig& config,
                                        const OAuth2Defaults& defaults);

    // The authorize address with the first occurrence of each placeholder replaced: the
    // state, the percent-encoded redirect URI, the client id and the scope.
    std::string authorizeUrl() const;
    // The authorize address up to (not including) the "/" before its "?": where a browser
    // query is appended for a sign-in in the user's browser.
    std::string bareAuthorizePath() const;
    // The token request's form body; the code goes in as received.
    std::string tokenRequestBody(const std::string& code) const;

    // A new UUID text (36 characters, lower-case hex with dashes): the system's generator,
    // or a random version-4 UUID when that cannot be read.
    static std::string newState();
};

// What the token endpoint answers. Reading takes each member that is present and sets the
// expiry to now + the lifetime; it always succeeds.
class OAuth2Credentials : public Deserializable {
  public:
    bool deserialize(const json::Value& obj) override;

    std::string accessToken;
    std::string refreshToken;
    std::string idToken;
    std::string tokenType;
    std::int32_t expiresIn = 0;
    std::int64_t expiry = 0;  // seconds since 1970
};

// Exchanges a code at the endpoint's token address: resolved with the credentials when the
// answer is 200 with a JSON object, else rejected with "<status>: <body>". Settles on the
// HTTP client's thread.
RefPtr<Promise<OAuth2Credentials>> exchangeOAuth2Code(IHttpRequest& http,
                                                      const OAuth2Endpoint& endpoint,
                                                      const std::string& code);

}  // namespace CV
