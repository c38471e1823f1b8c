// The KYC-match endpoint: per claim, whether the value a client asserts matches
// the value on record, once per token.
#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/json_read.h"
#include "common/text.h"
#include "crypt/errors.h"
#include "httphelper/request_info.h"
#include "httpserver/handler/base_handler.h"
#include "httpserver/handler/body.h"
#include "httpserver/handler/personal_data.h"
#include "mcerror/mcerror.h"
#include "personaldata/service.h"

namespace mno::handler {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kContentTypeJWT = "application/jwt";
constexpr std::string_view kContentTypeJSON = "application/json";
constexpr std::string_view kContentTypeForm = "application/x-www-form-urlencoded";
constexpr std::string_view kReadFailed = "handler, BaseHandler.getKYCMatchRequest, read body, err: ";
// The plain-JSON format's body failures carry no space before the cause.
constexpr std::string_view kReadFailedJSON = "handler, BaseHandler.getKYCMatchRequest, read body, err:";
constexpr std::string_view kParseFormFailed = "handler, BaseHandler.getKYCMatchRequest, parse form, err:";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A number beyond the range of a double reads as infinity; the values a
// client asserts are doubles, so such a body is refused like malformed JSON.
bool AllFinite(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_: return std::isfinite(v.get_double());
        case boost::json::kind::array:
            return std::ranges::all_of(v.get_array(), [](const auto& e) { return AllFinite(e); });
        case boost::json::kind::object:
            return std::ranges::all_of(v.get_object(), [](const auto& kv) { return AllFinite(kv.value()); });
        default: return true;
    }
}

// The requested claims of a parsed body: an object, or null for none.
Result<std::shared_ptr<boost::json::object>> ClaimsOf(Result<boost::json::value> parsed) {
    if (!parsed || !AllFinite(*parsed) || !(parsed->is_object() || parsed->is_null())) {
        return Fail(mcerror::NewInvalidRequestError("invalid request"));
    }
    if (parsed->is_null()) return nullptr;
    return std::make_shared<boost::json::object>(std::move(parsed->get_object()));
}

// A protected body that cannot be opened: a wrong kind of content is named,
// any other failure (bad token, key set unavailable) only logged.
Error DecryptFailure(const BaseHandler& h, const Error& err) {
    if (err.Is(crypt::ErrInvalidNestedJWT) || err.Is(crypt::ErrInvalidJWTContentType)) {
        return mcerror::NewInvalidRequestError("invalid NestedJWT");
    }
    if (err.Is(crypt::ErrInvalidJWE)) return mcerror::NewInvalidRequestError("invalid JWE");
    h.Logger->Errorf("handler, unable to decrypt JWT, error: {}", err.Message());
    return mcerror::NewInvalidRequestError("invalid request");
}

// The request's token and claims. The body is read, and opened, before the
// token is looked up.
boost::asio::awaitable<Result<mcrequest::KYC>> getKYCMatchRequest(const BaseHandler& h, const Request& req) {
    auto token = ReadBearerToken(req);
    if (!token) co_return Fail(mcerror::NewInvalidTokenError("invalid token"));
    mcrequest::KYC kyc{std::move(*token), nullptr};

    const std::string_view contentType = req.Header("Content-Type");
    const std::string& format = h.EnvConfig->UserinfoDataFormat;
    if (format == "nested_jwt" || format == "jwe") {
        if (!Contains(contentType, kContentTypeJWT)) co_return Fail(mcerror::NewInvalidRequestError("invalid content-type"));
        auto body = req.Body();
        if (!body) co_return FailWrap(kReadFailed, body.error());
        auto plaintext = co_await h.PersonalDataService->Decrypt(std::string(*body));
        if (!plaintext) co_return Fail(DecryptFailure(h, plaintext.error()));
        MNO_CO_TRY(kyc.Claims, ClaimsOf(json::ParseWhole(*plaintext)));
        co_return kyc;
    }

    if (Contains(contentType, kContentTypeJSON)) {
        auto body = req.Body();
        if (!body) co_return FailWrap(kReadFailedJSON, body.error());
        // Like a stream decoder: the first JSON value counts, the rest is ignored.
        MNO_CO_TRY(kyc.Claims, ClaimsOf(json::ParseFirst(*body)));
        co_return kyc;
    }
    if (Contains(contentType, kContentTypeForm)) {
        auto values = ReadBodyForm(req);
        if (!values) co_return FailWrap(kParseFormFailed, values.error());
        if (values->Empty()) co_return Fail(mcerror::NewInvalidRequestError("invalid request"));
        kyc.Claims = std::make_shared<boost::json::object>();
        for (const auto& [name, value] : values->Pairs()) {
            // A repeated field asserts its first value.
            if (!kyc.Claims->contains(name)) kyc.Claims->emplace(name, value);
        }
        co_return kyc;
    }
    co_return Fail(mcerror::NewInvalidRequestError("invalid content-type"));
}

// Every requested claim must be one that mc_identity_full or mc_taxid_rus
// names; the first one found that is not is reported.
Status validateClaims(const BaseHandler& h, const boost::json::object* claims) {
    if (claims == nullptr || claims->empty()) return {};
    const std::vector<std::string> supported = h.PersonalDataService->GetClaimsByScope({"mc_identity_full", "mc_taxid_rus"});
    for (const auto& kv : *claims) {
        const std::string_view name(kv.key().data(), kv.key().size());
        if (std::ranges::find(supported, name) == supported.end()) {
            return Fail(mcerror::NewInvalidRequestError(fmt::format("required claim {} is not supported", text::Quote(name))));
        }
    }
    return {};
}

}  // namespace

boost::asio::awaitable<void> BaseHandler::handleKYCMatch(const Request& req, Response& res) const {
    if (req.Method() != "POST") {
        httpserver::PlainError(res, http::status::method_not_allowed, "Method Not Allowed");
        co_return;
    }
    auto kyc = co_await getKYCMatchRequest(*this, req);
    if (!kyc) {
        sendErrorAndLog(req, res, kyc.error(), "handleKYCMatch, h.getKYCMatchRequest");
        co_return;
    }
    // Presence is all that counts: the entry's scope was checked when it was stored.
    if (!CacheKYCMatch->Get(kyc->AccessToken)) {
        sendErrorAndLog(req, res, mcerror::NewInvalidTokenError("invalid token"), "handleKYCMatch, h.CacheKYCMatch.Get");
        co_return;
    }
    if (auto valid = validateClaims(*this, kyc->Claims.get()); !valid) {
        sendErrorAndLog(req, res, valid.error(), "handleKYCMatch, h.validateClaims");
        co_return;
    }
    const std::string jwksURI = httphelper::GetRequestHost(req) + "/oidc/jwks";
    auto data = co_await PersonalDataService->GetKYC(kyc->Claims, jwksURI);
    if (!data) {
        sendErrorAndLog(req, res, data.error(), "handleKYCMatch, h.PersonalDataService.GetKYC");
        co_return;
    }
    // The connection writes the reply after the handler returns; a failed
    // write ends the connection and cannot be answered any more.
    res.set("X-Claims", data->XClaims);
    httpserver::Reply(res, http::status::ok, PersonalDataContentType(EnvConfig->UserinfoDataFormat),
                      std::move(data->Body));
    CacheKYCMatch->Delete(kyc->AccessToken);
    Logger->Infof("handleKYCMatch, for accessToken: {}, sent KYCMatch: {}", text::Mask(kyc->AccessToken), res.body());
}

}  // namespace mno::handler
