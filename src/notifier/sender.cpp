/*
 * Encodes notifications, posts each one once over HTTP and turns the reply into a Status. For a
 * token or error notification the style picks the body, an operator's being JSON or a form by
 * configuration, a backchannel client's always JSON. The URI is checked before the post, the
 * requested faults are applied to the finished request, and the diagnosis is built last because it
 * quotes them. SMS-OTP notifications take a shorter path: JSON only, with no faults, diagnosis or
 * log line. The senders keep no changing state, so concurrent calls share just the HTTP client,
 * the logger and the constants.
 */
#include "notifier/sender.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "common/form.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "diagnosis/checks.h"
#include "helpers/uuid.h"

namespace mno::notifier {

// The header declares this extern, which gives the constant one definition shared by all users.
// Both senders wrap it, so a refused notification can be told from one that got no reply.
const Error ErrWrongStatusCode = Error::New("wrong status code");

namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusNoContent = 204;
constexpr std::string_view kJSONContentType = "application/json";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::size_t kMaxLoggedReply = 1024;  // bytes of a failed notification's reply kept in its error

// Other 2xx codes count as failures too: a 201 or 202 ends in ErrWrongStatusCode.
bool isSuccess(int status) {
    return status == kStatusOK || status == kStatusNoContent;
}

// Members in the record's order; only auth_req_id is written when empty.
std::string encodeJSON(const mcrequest::Notification& n) {
    json::Writer w;
    w.BeginObject();
    // Written only when true; a false value shows as a missing member. The Megafon SMS-OTP body
    // writes it either way.
    if (n.LeadingKYCMatch) w.Member("leading_kyc_match", true);
    w.Member("auth_req_id", n.AuthRequestID);
    if (!n.AccessToken.empty()) w.Member("access_token", n.AccessToken);
    if (!n.IDToken.empty()) w.Member("id_token", n.IDToken);
    if (!n.TokenType.empty()) w.Member("token_type", n.TokenType);
    // Zero stands for "not set" here, whereas a backchannel push writes expires_in even when it is
    // 0.
    if (n.ExpiresIn != 0) w.Member("expires_in", n.ExpiresIn);
    if (!n.CorrelationID.empty()) w.Member("correlation_id", n.CorrelationID);
    if (!n.JWKSURI.empty()) w.Member("jwks_uri", n.JWKSURI);
    if (!n.Error.empty()) w.Member("error", n.Error);
    if (!n.ErrorDescription.empty()) w.Member("error_description", n.ErrorDescription);
    w.EndObject();
    return w.Take();
}

}  // namespace

// A style other than BackchannelPush yields auth_req_id alone. For a push, a non-empty Error
// decides the shape: a record holding both an error and tokens sends the error without the tokens.
// The record's TokenType, CorrelationID, JWKSURI and LeadingKYCMatch do not reach this body.
std::string BackchannelBody(const mcrequest::Notification& n, Style style) {
    json::Writer w;
    w.BeginObject().Member("auth_req_id", n.AuthRequestID);
    if (style == Style::BackchannelPush) {
        if (!n.Error.empty()) {
            // The description is written even when empty, so an error push has the same three
            // members whatever its text.
            w.Member("error", n.Error).Member("error_description", n.ErrorDescription);
        } else {
            // All four members are written even when empty or zero, and token_type is fixed rather
            // than read from the record.
            w.Member("access_token", n.AccessToken)
                .Member("token_type", "Bearer")
                .Member("expires_in", n.ExpiresIn)
                .Member("id_token", n.IDToken);
        }
    }
    w.EndObject();
    return w.Take();
}

namespace {

// The same members as encodeJSON, sorted by key and query-escaped.
std::string encodeForm(const mcrequest::Notification& n) {
    form::Values v;
    // The omit flag comes from the caller because emptiness differs by type: an empty string, a
    // zero number or a false flag. Keep these conditions in step with encodeJSON, or the two
    // encodings would carry different members.
    auto add = [&v](std::string_view key, std::string_view value, bool omit) {
        if (!omit) v.Add(std::string(key), std::string(value));
    };
    add("leading_kyc_match", "true", !n.LeadingKYCMatch);
    add("auth_req_id", n.AuthRequestID, false);
    add("access_token", n.AccessToken, n.AccessToken.empty());
    add("id_token", n.IDToken, n.IDToken.empty());
    add("token_type", n.TokenType, n.TokenType.empty());
    // The temporary string outlives the call, and add copies it into v, so the view passed to it
    // does not dangle.
    add("expires_in", std::to_string(n.ExpiresIn), n.ExpiresIn == 0);
    add("correlation_id", n.CorrelationID, n.CorrelationID.empty());
    add("jwks_uri", n.JWKSURI, n.JWKSURI.empty());
    add("error", n.Error, n.Error.empty());
    add("error_description", n.ErrorDescription, n.ErrorDescription.empty());
    return v.Encode();
}

// Writes the key and then exactly one value, so the caller's object must still be open. A null
// pointer gives "send":null rather than a missing member.
void writeSend(json::Writer& w, const std::shared_ptr<const boost::json::object>& send) {
    w.Key("send");
    if (send) {
        w.Value(boost::json::value(*send));  // keys sorted by bytes, recursively
    } else {
        w.Null();
    }
}

std::string encodeJSON(const mcrequest::SMSOTPNotification& n) {
    json::Writer w;
    w.BeginObject().Member("auth_req_id", n.AuthRequestID);
    if (!n.CorrelationID.empty()) w.Member("correlation_id", n.CorrelationID);
    // The endpoint is written even when empty; of this record's members only correlation_id can be
    // left out.
    w.Member("smsotp_endpoint", n.SMSOTPEndpoint);
    writeSend(w, n.Send);
    w.EndObject();
    return w.Take();
}

std::string encodeJSON(const mcrequest::MegafonSMSOTPNotification& n) {
    json::Writer w;
    w.BeginObject().Member("auth_req_id", n.AuthRequestID);
    if (!n.CorrelationID.empty()) w.Member("correlation_id", n.CorrelationID);
    // Here leading_kyc_match appears as true or false, the one member this body has beyond the
    // plain SMS-OTP one.
    w.Member("smsotp_endpoint", n.SMSOTPEndpoint).Member("leading_kyc_match", n.LeadingKYCMatch);
    writeSend(w, n.Send);
    w.EndObject();
    return w.Take();
}

// A request to a text that is not a URI reference cannot be built.
Status checkURL(std::string_view url) {
    // Only the syntax is tested, and nothing is resolved or contacted. Text with a bare space
    // fails, while a relative reference such as /notify passes.
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return Fail(fmt::format("parse {}: {}", text::Quote(url), parsed.error().message()));
    return {};
}

// Takes over the url and body strings, so a caller that needs the URL afterwards passes a copy. An
// empty client token still gives an Authorization header.
httphelper::OutboundRequest postRequest(std::string url, std::string_view contentType,
                                        std::string_view clientToken, std::string body) {
    httphelper::OutboundRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", std::string(contentType)},
                       {"Authorization", fmt::format("Bearer {}", clientToken)}};
    request.body = std::move(body);
    request.followRedirects =
        false;  // a 3xx is a wrong status, never a reason to re-post the tokens elsewhere
    return request;
}

// Applies a test subscriber's faults to the post (a duplicate is the notifier's
// to send); the journal records which ones were applied.
void Damage(httphelper::OutboundRequest& request, const Faults& faults) {
    std::vector<std::string> applied;
    // The header is replaced in place, so the request still has exactly one Authorization header.
    // If no UUID can be made, a fixed one takes its place and the fault applies all the same.
    if (faults.WrongBearer) {
        // A token of its own, so that nothing of it (masked or not) looks like the client's.
        const std::string wrong =
            "wrong-" + helpers::GetUUIDv4().value_or("00000000-0000-4000-8000-000000000000");
        for (auto& [k, v] : request.headers) {
            if (k == "Authorization") v = "Bearer " + wrong;
        }
        applied.emplace_back("bearer wrong");
    }
    // Runs after the wrong bearer is set: with both faults asked for, the header ends up absent
    // and the journal lists both.
    if (faults.MissingBearer) {
        std::erase_if(request.headers, [](const auto& h) { return h.first == "Authorization"; });
        applied.emplace_back("bearer missing");
    }
    // Only the body changes; the Content-Type header still names the intended encoding.
    if (faults.MalformedBody) {
        // Cut inside the first value: no JSON reader and no form reader accepts it.
        request.body = request.body.substr(0, request.body.size() / 2) + "%%{\"";
        applied.emplace_back("body malformed");
    }
    // Nothing in this request changes. The service calls Send twice for a duplicate, so both posts
    // carry this mark, and each is damaged afresh, with its own wrong token if that fault is set
    // too.
    if (faults.Duplicate) applied.emplace_back("duplicate");
    // Joins the names with commas: a wrong bearer on a duplicate gives "bearer wrong, duplicate".
    for (const auto& a : applied) request.fault += (request.fault.empty() ? "" : ", ") + a;
}

// Why a notification carries a failure on purpose or an error, for the
// console's journal; null for a plain token notification.
std::shared_ptr<const diagnosis::Diagnosis> DiagnosisOf(const Notification& n, std::string_view fault) {
    namespace checks = diagnosis::checks;
    using diagnosis::InjectedBy;
    // Damage takes precedence over the cause, so a damaged error notification is explained by its
    // faults. Duplicate is not tested: a notification that is merely sent twice falls through to
    // its cause, and with cause None has no diagnosis.
    if (n.Faults.WrongBearer || n.Faults.MissingBearer || n.Faults.MalformedBody) {
        std::string reason =
            "the scenario of " + n.Subscriber + " damaged this notification: " + std::string(fault);
        if (n.Faults.WrongBearer) reason += "; the bearer differs from the client_notification_token";
        if (n.Faults.MissingBearer)
            reason += "; no bearer, although the request object had a client_notification_token";
        return diagnosis::MakeInjected(checks::kNotificationFault, InjectedBy::Scenario, n.Subscriber,
                                       std::move(reason));
    }
    const auto& m = n.MCRequest;
    // Gives, for example, "server_error: internal server error" for a notification cut short by
    // shutdown.
    const std::string error = m.Error + ": " + m.ErrorDescription;
    // The cause alone decides, not the presence of an error. There is no default case, so a
    // compiler that warns about unhandled enumerators points here when one is added; a value
    // outside the enum reaches the final return.
    switch (n.Cause) {
        case ErrorCause::None:
            return nullptr;
        case ErrorCause::Denied:
            return diagnosis::MakeInjected(checks::kSubscriberDenied, InjectedBy::Scenario, n.Subscriber,
                                           "the subscriber " + n.Subscriber + " denied: " + error);
        case ErrorCause::Scenario:
            return diagnosis::MakeInjected(checks::kScenarioError, InjectedBy::Scenario, n.Subscriber,
                                           "the scenario of " + n.Subscriber + " answers with " + error);
        case ErrorCause::ErrorMode:
            // The subscriber is left empty, since the mode and not a subscriber's scenario chose
            // this error.
            return diagnosis::MakeInjected(checks::kErrorMode, InjectedBy::ErrorMode, {},
                                           "ERROR_MODE=enabled drew " + error);
        case ErrorCause::SMSOTPTimeout:
            // A timeout, like a shutdown below, is not a failure injected on purpose, hence Make
            // instead of MakeInjected.
            return diagnosis::Make(checks::kSMSOTPTimeout, std::nullopt, std::nullopt,
                                   "no right SMS OTP code came before the session ended: " + error);
        case ErrorCause::Shutdown:
            return diagnosis::Make(checks::kShutdown, std::nullopt, std::nullopt,
                                   "the service stopped before the notification was due: " + error);
    }
    return nullptr;
}

class sender final : public Sender {
  public:
    sender(std::shared_ptr<logger::Logger> logger, std::shared_ptr<httphelper::Client> httpClient,
           config::NotificationEncoding encoding)
        : logger_(std::move(logger)), httpClient_(std::move(httpClient)), encoding_(encoding) {}

    // The notification is taken by value so that the coroutine owns it: n is still read after the
    // co_await, when a caller's object might be gone.
    boost::asio::awaitable<Status> Send(Notification n) override {
        constexpr std::string_view kContext = "notifier, sender.Send, ";
        const bool backchannel = n.Style != Style::Operator;
        // A backchannel client gets JSON even when the configured encoding is the form.
        const bool asJSON = backchannel || encoding_ == config::NotificationEncoding::JSON;
        std::string body = backchannel ? BackchannelBody(n.MCRequest, n.Style)
                           : asJSON    ? encodeJSON(n.MCRequest)
                                       : encodeForm(n.MCRequest);
        // A bad URI ends the call here, before anything is logged or posted.
        if (auto ok = checkURL(n.URI); !ok)
            co_return FailWrap(fmt::format("{}build request, err: ", kContext), ok.error());

        const std::string_view contentType = asJSON ? kJSONContentType : kFormContentType;
        // Tested first so that the record is copied and encoded a second time only when the line
        // will be written. Masking works on the copy; the body to post is already encoded. Faults
        // come later, so the log shows the body undamaged.
        if (logger_->Enabled(logger::Level::Debug)) {
            mcrequest::Notification masked = n.MCRequest;
            if (!masked.AccessToken.empty()) masked.AccessToken = text::Mask(masked.AccessToken);
            if (!masked.IDToken.empty()) masked.IDToken = text::Mask(masked.IDToken);
            logger_->Debugf("notifier service, use Content-Type: {}, body: {}", contentType,
                            backchannel ? BackchannelBody(masked, n.Style)
                            : asJSON    ? encodeJSON(masked)
                                        : encodeForm(masked));
        }

        // The post runs to its end under the client's own timeout: neither a
        // replacement nor shutdown interrupts a delivery under way.
        auto request = postRequest(n.URI, contentType, n.ClientToken, std::move(body));
        request.verifyTLS = n.VerifyTLS;
        // Damage must come before DiagnosisOf, which quotes the request.fault text it fills in,
        // and both must come before the request is moved into the client.
        if (n.Faults.Any()) Damage(request, n.Faults);
        request.diagnosis = DiagnosisOf(n, request.fault);
        auto reply = co_await httpClient_->Do(std::move(request));
        if (!reply) co_return FailWrap(fmt::format("{}send request, err: ", kContext), reply.error());
        if (isSuccess(reply->status)) co_return Status{};
        // At most the first kMaxLoggedReply bytes of the reply go into the error: a 5000-byte page
        // adds 1024, a shorter reply is quoted whole.
        co_return FailWrap(
            fmt::format("on notify post request status code: {}, should be: {} or {}, post url: {}, "
                        "reply: {}, err: ",
                        reply->status, kStatusNoContent, kStatusOK, n.URI,
                        std::string_view(reply->body).substr(0, kMaxLoggedReply)),
            ErrWrongStatusCode);
    }

  private:
    const std::shared_ptr<logger::Logger> logger_;
    const std::shared_ptr<httphelper::Client> httpClient_;
    // Consulted for Operator style only.
    const config::NotificationEncoding encoding_;  // SI_NOTIFY_CONTENT_TYPE
};

// Both public methods encode their own record and share send, so the two kinds differ in body and
// error prefix but not in how they are posted or judged.
class smsOTPSender final : public SMSOTPSender {
  public:
    explicit smsOTPSender(std::shared_ptr<httphelper::Client> httpClient)
        : httpClient_(std::move(httpClient)) {}

    boost::asio::awaitable<Status> Send(SMSOTPNotification n) override {
        auto sent = co_await send(n.URI, n.ClientToken, encodeJSON(n.MCRequest));
        if (!sent) co_return FailWrap("notifier, smsOTPSender.Send, s.send, err: ", sent.error());
        co_return Status{};
    }

    boost::asio::awaitable<Status> SendMegafon(MegafonSMSOTPNotification n) override {
        auto sent = co_await send(n.URI, n.ClientToken, encodeJSON(n.MCRequest));
        if (!sent) co_return FailWrap("notifier, smsOTPSender.SendMegafon, s.send, err: ", sent.error());
        co_return Status{};
    }

  private:
    // The strings are taken by value so that they live in the coroutine's frame while it is
    // suspended.
    boost::asio::awaitable<Status> send(std::string url, std::string clientToken, std::string body) {
        constexpr std::string_view kContext = "notifier, smsOTPSender.send, ";
        if (auto ok = checkURL(url); !ok)
            co_return FailWrap(fmt::format("{}build request, err: ", kContext), ok.error());
        // The url is copied, not moved, because the status error below still quotes it.
        auto reply =
            co_await httpClient_->Do(postRequest(url, kJSONContentType, clientToken, std::move(body)));
        if (!reply) co_return FailWrap(fmt::format("{}send request, err: ", kContext), reply.error());
        if (isSuccess(reply->status)) co_return Status{};
        co_return FailWrap(
            fmt::format("on notify sms-otp request status code: {}, should be: {} or {}, post url: {}, "
                        "reply: {}, err: ",
                        reply->status, kStatusNoContent, kStatusOK, url,
                        std::string_view(reply->body).substr(0, kMaxLoggedReply)),
            ErrWrongStatusCode);
    }

    const std::shared_ptr<httphelper::Client> httpClient_;
};

}  // namespace

// The sender classes sit in the unnamed namespace, so other files obtain them through these two
// functions. The encoding is fixed for the sender's lifetime.
std::shared_ptr<Sender> NewSender(std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<httphelper::Client> httpClient,
                                  config::NotificationEncoding encoding) {
    return std::make_shared<sender>(std::move(logger), std::move(httpClient), encoding);
}

std::shared_ptr<SMSOTPSender> NewSMSOTPSender(std::shared_ptr<httphelper::Client> httpClient) {
    return std::make_shared<smsOTPSender>(std::move(httpClient));
}

}  // namespace mno::notifier
