#include "crypt/jose_util.h"

#include <fmt/format.h>

#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "crypt/base64.h"
#include "crypt/ossl.h"

namespace mno::crypt::jose {
namespace {

constexpr std::string_view kJsonSpace = " \t\r\n";

}  // namespace

bool IsJsonText(std::string_view text) {
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    // Well-formedness is about the grammar; string contents are passed on as they are.
    opts.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, opts);
    return !ec;
}

Result<boost::json::object> DecodeHeader(std::string_view b64) {
    MNO_TRY_WRAP(auto raw, Base64UrlDecode(b64), "invalid header encoding: ");
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(raw, ec);
    if (ec) return Fail("invalid header: " + ec.message());
    if (!v.is_object()) return Fail("invalid header: not a JSON object");
    return std::move(v.as_object());
}

Result<const boost::json::string*> StringMember(const boost::json::object& obj, std::string_view name) {
    const boost::json::value* v = obj.if_contains(name);
    if (v == nullptr) return nullptr;
    if (!v->is_string()) return Fail(fmt::format("header member \"{}\" is not a string", name));
    return &v->get_string();
}

std::string_view TrimJsonSpace(std::string_view text) {
    const auto first = text.find_first_not_of(kJsonSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kJsonSpace);
    return text.substr(first, last - first + 1);
}

std::string StripSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (kJsonSpace.find(c) == std::string_view::npos) out.push_back(c);
    }
    return out;
}

Result<std::string> Hmac(std::string_view digest, std::string_view key, std::string_view data) {
    static const unsigned char kEmpty = 0;
    std::string out(EVP_MAX_MD_SIZE, '\0');
    std::size_t outLen = 0;
    const std::string digestName(digest);
    const unsigned char* keyBytes = key.empty() ? &kEmpty : ossl::Bytes(key);
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, digestName.c_str(), nullptr, keyBytes, key.size(),
                  ossl::Bytes(data), data.size(), ossl::Bytes(out), out.size(), &outLen) == nullptr) {
        return std::unexpected(ossl::LastError("hmac failed"));
    }
    out.resize(outLen);
    return out;
}

}  // namespace mno::crypt::jose
