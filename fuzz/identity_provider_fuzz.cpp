// The loopback identity provider's readers of outside text: form and query decoding, and a
// whole request (method, target, body) through the provider, including a sign-in whose code
// is then exchanged with fuzzed token forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/identity_provider.h"

namespace {

tolva::service::IdentityProvider& provider() {
    static tolva::service::IdentityProvider idp([] {
        tolva::service::IdentityProvider::Options o;
        o.clientId = "client";
        o.clientSecret = "secret";
        o.passwordRounds = 1;
        return o;
    }());
    return idp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    tolva::service::decodeFormText(input);
    tolva::service::htmlEscape(input);
    tolva::service::percentEncode(input);

    // Split the rest into target and body at the first newline.
    const auto nl = input.find('\n');
    tolva::service::IdentityHttpRequest request;
    static const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    request.method = methods[data[0] % 4];
    static const char* paths[] = {"/oauth2/authz/?", "/oauth2/authz", "/oauth2/access",
                                  "/oauth2/userinfo", ""};
    request.target = std::string(paths[(data[0] >> 2) % 5]) + std::string(input.substr(0, nl));
    if (nl != std::string_view::npos)
        request.body = std::string(input.substr(nl + 1));
    request.authorization = "Bearer " + std::string(input.substr(0, 64));
    provider().handle(request);
    return 0;
}
