#include "httpserver/handler/personal_data.h"

#include "common/text.h"

namespace mno::handler {

std::optional<std::string> ReadBearerToken(const httpserver::Request& req) {
    constexpr std::string_view kScheme = "Bearer";
    const std::string_view header = req.Header("Authorization");
    const std::size_t at = header.find(kScheme);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = header.substr(at + kScheme.size());
    if (rest.find(kScheme) != std::string_view::npos) return std::nullopt;
    return std::string(text::TrimSpace(rest));
}

std::string_view PersonalDataContentType(config::DataFormat format) {
    return format == config::DataFormat::JSON ? "application/json; charset=utf-8" : "application/jwt";
}

}  // namespace mno::handler
