// Records of requests, stored requests and notifications of the two flows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "common/time_source.h"

namespace mno::mcrequest {

using TimePoint = std::chrono::system_clock::time_point;

// What an access token grants: the value of the two access-token caches.
struct Auth {
    std::string Scope;
    std::string CorrelationID;
    std::string Subscriber;  // the test subscriber the token was issued for ("" for none)
    std::string ClientID;    // the client the token was issued to ("" for the configured client)
};

// An accepted authorization request of the redirect flow, stored under its code.
struct DIAuth {
    std::string RedirectURI;  // equal to the client's registered redirect URI, parsed successfully
    std::string ClientID;
    std::string ResponseType;
    std::string Scope;
    std::string Claims;
    std::string ACRValues;
    std::string State;
    std::string Nonce;
    std::string CorrelationID;
    std::string LoginHint;
    std::string CodeChallengeMethod;
    std::string CodeChallenge;
    std::string MNOHost;
    TimePoint Time;
    std::string Subscriber;  // named by the login hint ("" for none)
};

// A token request.
struct Token {
    std::string CorrelationID;
    std::string AuthCode;
    std::string GrantType;
    std::string RedirectURI;
    std::string ClientID;
    std::string CodeVerifier;
    std::string ClientSecret;
};

// The claims of a verified request object; absent or null claims are empty.
struct RequestObjectClaims {
    std::string ISS;
    std::string ResponseType;
    std::string ClientID;
    std::string Scope;
    std::string Claims;
    std::string Version;
    std::string Nonce;
    std::string LoginHint;
    std::string ACRValues;
    std::string BindingMessage;
    std::string ClientName;
    std::string CorrelationID;
    std::string Context;
    std::string ClientNotificationToken;
    std::string AUD;
    std::string NotificationURI;
};

// A server-initiated authorization request, stored under its auth_req_id.
struct SIAuth {
    std::string ClientID;
    std::string Scope;
    std::string ResponseType;
    std::string RequestObject;
    std::shared_ptr<const mcrequest::RequestObjectClaims> RequestObjectClaims;
    std::string MNOHost;
    TimePoint Time;
    std::string Subscriber;  // named by the request object's login hint ("" for none)
};

// An SMS OTP session (stored) or a confirmation request (read from a body).
struct VerifySMSOTP {
    std::string ID;
    std::string SPAuthReqID;
    std::string AuthReqID;
    std::string CorrelationID;
    std::string VerifyCode;
    std::int64_t AttemptsCount = 0;  // changed only inside the cache's locked update
    std::string Subscriber;
};

// A KYC match request.
struct KYC {
    std::string AccessToken;
    std::shared_ptr<boost::json::object> Claims;  // absent when the body was null
};

// The body of a token or error notification.
struct Notification {
    bool LeadingKYCMatch = false;
    std::string AuthRequestID;
    std::string AccessToken;
    std::string IDToken;
    std::string TokenType;
    std::int64_t ExpiresIn = 0;
    std::string CorrelationID;
    std::string JWKSURI;
    std::string Error;
    std::string ErrorDescription;
};

// The body of a standard SMS OTP notification.
struct SMSOTPNotification {
    std::string AuthRequestID;
    std::string CorrelationID;
    std::string SMSOTPEndpoint;
    std::shared_ptr<const boost::json::object> Send;  // null when absent
};

// The body of the other operator variant's SMS OTP notification.
struct MegafonSMSOTPNotification {
    std::string AuthRequestID;
    std::string CorrelationID;
    std::string SMSOTPEndpoint;
    bool LeadingKYCMatch = false;
    std::shared_ptr<const boost::json::object> Send;
};

// How a CIBA authorization's result reaches its client.
enum class DeliveryMode : std::uint8_t { Push, Poll, Ping };

// The token set an approved CIBA authorization hands over, once.
struct TokenSet {
    std::string AccessToken;
    std::string IDToken;
    std::int64_t ExpiresIn = 0;
};

// A backchannel (CIBA) authorization whose result the client fetches at the
// token endpoint, stored under its auth_req_id; it changes only inside the
// store's locked update.
struct CIBARequest {
    std::string ClientID;
    std::string Subscriber;
    std::string Scope;
    DeliveryMode Mode = DeliveryMode::Poll;
    std::int64_t IntervalSeconds = 0;  // grows by 5 with every poll that comes too soon
    TimeSource::MonoTime LastPoll;     // the last poll, or the backchannel reply before the first
    TimeSource::WallTime Issued;       // for the console
    // What the ID token and the notifications need when the answer comes later
    // (a decision asked of the console).
    std::string LoginHint;
    std::string Nonce;  // the operator's request object only
    std::string Issuer;
    std::string CorrelationID;      // the operator's request object only
    std::string NotificationURI;    // ping and push
    std::string NotificationToken;  // client_notification_token
    std::string BindingMessage;
    bool FromSI = false;  // started at the SI authorization endpoint
    // The subscriber's answer: none yet, tokens, or an error code (access_denied, ...),
    // which counts from AnswerAt on (the subscriber's delay).
    bool AwaitingDecision = false;  // the console decides
    TimeSource::MonoTime AnswerAt;
    std::optional<TokenSet> Tokens;
    std::string Error;
    std::string ErrorDescription;
    // The poll history, for the console.
    std::uint32_t Polls = 0;
    std::uint32_t EarlyPolls = 0;        // answered slow_down
    TimeSource::Duration ShortestGap{};  // between two polls (0 until there are two)
};

// What a stored record holds on the heap, roughly, for the memory budget.
std::size_t ApproximateSize(const Auth& a);
std::size_t ApproximateSize(const DIAuth& a);
std::size_t ApproximateSize(const SIAuth& a);
std::size_t ApproximateSize(const VerifySMSOTP& v);
std::size_t ApproximateSize(const CIBARequest& r);

}  // namespace mno::mcrequest
