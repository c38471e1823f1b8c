#include "endpoints/basic_auth.h"

#include "common/text.h"
#include "crypt/base64.h"

namespace mno::endpoints {

std::optional<repository::BasicCredentials> ReadBasicAuth(const httpserver::Request& req) {
    const std::string_view header = req.Header("Authorization");
    constexpr std::string_view kPrefix = "Basic ";
    if (header.size() < kPrefix.size() ||
        !text::EqualsIgnoreCase(header.substr(0, kPrefix.size()), kPrefix)) {
        return std::nullopt;
    }
    auto decoded = crypt::Base64StdDecode(header.substr(kPrefix.size()));
    if (!decoded) return std::nullopt;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return repository::BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace mno::endpoints
