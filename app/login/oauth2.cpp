/*
 * Builds the values of one OAuth2 authorization-code attempt and runs its token exchange.
 * fromWebConfig joins the service's web configuration with the defaults and a new state.
 * authorizeUrl and bareAuthorizePath derive the addresses for the sign-in page or the user's
 * browser, and tokenRequestBody gives the form that exchangeOAuth2Code posts before parsing the
 * answer into OAuth2Credentials. Only state generation reads a system source: the kernel's UUID
 * file, or getrandom when that fails.
 */
#include "app/login/oauth2.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>

#include "foundation/preferences.h"
#include "foundation/text_escape.h"
#include "servicelink/brax_service_client.h"

namespace CV {

namespace {

// A stored empty string also falls back to the default, so an emptied setting cannot blank the
// provider or the client.
std::string stringSetting(Preferences& store, const char* key, const char* def) {
    try {
        const std::string value = store.getString(key, def);
        return value.empty() ? std::string(def) : value;
    } catch (const std::exception&) {
        return def;  // a value of another type
    }
}

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value) {
    // Only the first occurrence is replaced, and a missing placeholder leaves the text unchanged,
    // so each placeholder in kAuthorizePath is filled once.
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), value);
}

// Accepts only the 8-4-4-4-12 form, with dashes at 8, 13, 18 and 23 and lower-case hex elsewhere;
// an upper-case or braced UUID is refused.
bool isUuidText(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string randomUuid() {
    std::array<unsigned char, 16> b{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so it is called until all 16 are filled; an
    // error or a zero return throws rather than leave bytes unset.
    while (filled < b.size()) {
        const ssize_t n = getrandom(b.data() + filled, b.size() - filled, 0);
        if (n <= 0)
            throw std::runtime_error("no random bytes for a sign-in state");
        filled += static_cast<std::size_t>(n);
    }
    // The masks force the version and variant bits whatever the random bytes are: 0xff becomes
    // 0x4f in byte 6 and 0xbf in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // Room for the 36 characters and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace

OAuth2Defaults OAuth2Defaults::fromPreferences(Preferences& store) {
    OAuth2Defaults d;
    d.identityProvider = stringSetting(store, kIdentityProviderKey, kIdentityProviderDefault);
    d.clientId = stringSetting(store, kClientIdKey, kClientIdDefault);
    d.clientSecret = stringSetting(store, kClientSecretKey, kClientSecretDefault);
    return d;
}

OAuth2Endpoint OAuth2Endpoint::fromWebConfig(const BraxServiceWebConfig& config,
                                             const OAuth2Defaults& defaults) {
    // Each field falls back on its own: a configuration with a provider but no client id keeps its
    // provider and takes the default client id.
    const std::string base = config.urlIdP.empty() ? defaults.identityProvider : config.urlIdP;
    OAuth2Endpoint e;
    e.authorizeAddress = base + kAuthorizePath;
    e.tokenAddress = base + kTokenPath;
    // Every endpoint gets a new state, so building one is what starts a new attempt.
    e.state = newState();
    e.clientId = config.o2ClientId.empty() ? defaults.clientId : config.o2ClientId;
    e.clientSecret = config.o2ClientSec.empty() ? defaults.clientSecret : config.o2ClientSec;
    return e;
}

std::string OAuth2Endpoint::authorizeUrl() const {
    std::string url = authorizeAddress;
    replaceFirst(url, "$state", state);
    // Only the redirect URI is percent-encoded; the other values go in as they are.
    replaceFirst(url, "$redirect_uri", percentEncode(redirectUri));
    replaceFirst(url, "$client_id", clientId);
    replaceFirst(url, "$scope", scope);
    return url;
}

std::string OAuth2Endpoint::bareAuthorizePath() const {
    // With no '?', find gives npos and head is the whole address. For "B/oauth2/authz/?x", head is
    // "B/oauth2/authz/", whose last slash is its final character, so "B/oauth2/authz" is returned;
    // "B/authz?x" gives "B/authz".
    const std::size_t query = authorizeAddress.find('?');
    const std::string head = authorizeAddress.substr(0, query);
    const std::size_t slash = head.rfind('/');
    // "…/oauth2/authz/?…": the slash right before the "?" goes too.
    return slash != std::string::npos && slash + 1 == head.size() ? head.substr(0, slash) : head;
}

std::string OAuth2Endpoint::tokenRequestBody(const std::string& code) const {
    // The redirect URI is encoded as in authorizeUrl, so the token request names the same redirect
    // as the authorize request.
    return "grant_type=authorization_code&code=" + code + "&client_id=" + clientId +
           "&client_secret=" + clientSecret + "&redirect_uri=" + percentEncode(redirectUri);
}

std::string OAuth2Endpoint::newState() {
    // A line from the kernel's generator is used only when it passes isUuidText; a missing file or
    // any other text falls back to getrandom.
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string text;
    if (in && std::getline(in, text) && isUuidText(text))
        return text;
    return randomUuid();
}

bool OAuth2Credentials::deserialize(const json::Value& obj) {
    // A member that is absent or not a string leaves its field as it was.
    auto take = [&](const char* name, std::string& out) {
        const json::Value* v = json::find(obj, name);
        if (v && v->IsString())
            out.assign(v->GetString(), v->GetStringLength());
    };
    take("access_token", accessToken);
    take("refresh_token", refreshToken);
    take("id_token", idToken);
    take("token_type", tokenType);
    // An integer is taken directly. Another number is truncated only when it lies within int32, so
    // 3600.7 gives 3600, while 1e12 leaves expiresIn unchanged.
    if (const json::Value* v = json::find(obj, "expires_in")) {
        if (v->IsInt())
            expiresIn = v->GetInt();
        else if (v->IsNumber() && v->GetDouble() >= std::numeric_limits<std::int32_t>::min() &&
                 v->GetDouble() <= std::numeric_limits<std::int32_t>::max())
            expiresIn = static_cast<std::int32_t>(v->GetDouble());
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // With now at 1000 and expires_in 3600, the expiry is 4600; a fresh object with no expires_in
    // expires at now.
    expiry = now + expiresIn;
    return true;
}

RefPtr<Promise<OAuth2Credentials>> exchangeOAuth2Code(IHttpRequest& http,
                                                      const OAuth2Endpoint& endpoint,
                                                      const std::string& code) {
    auto result = makeRef<Promise<OAuth2Credentials>>();
    HttpRequest request;
    request.url = endpoint.tokenAddress;
    request.method = "post";
    request.contentType = "application/x-www-form-urlencoded";
    request.body = endpoint.tokenRequestBody(code);
    // The client hands back the promise of its running request.
    HttpResponsePromise response;
    RefPtr<HttpRequest> running;
    http.send(response, request, running);
    // With no response promise, the result is rejected at once, in the same "<status>: <body>"
    // form as an HTTP failure.
    if (!response) {
        result->reject("500: no HTTP request");
        return result;
    }
    response->then(
        [result](const HttpResponse& r) {
            if (r.status == 200) {
                const auto doc = json::tryParse(r.body);
                if (doc && doc->IsObject()) {
                    OAuth2Credentials credentials;
                    credentials.deserialize(*doc);
                    result->resolve(credentials);
                    return;
                }
            }
            // A 200 whose body is not a JSON object also lands here, as "200: " followed by the
            // body.
            result->reject(std::to_string(r.status) + ": " + r.body);
        },
        [result](const PromiseError& e) { result->reject(e.message); });
    return result;
}

}  // namespace CV
