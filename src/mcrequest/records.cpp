/*
 * Estimates the memory a stored record takes: the size of its struct plus the heap blocks of its
 * strings, which Heap adds up. The field lists are kept by hand, so a string added to one of these
 * records must join its list or the estimate misses it.
 */
#include "mcrequest/records.h"

#include <initializer_list>

namespace mno::mcrequest {
namespace {

// The allocation behind a string that outgrew its inline buffer.
std::size_t Heap(std::initializer_list<const std::string*> texts) {
    std::size_t n = 0;
    for (const auto* t : texts) {
        // A string of capacity 15 or less is taken to lie inside the struct, where sizeof counts
        // it. The extra 1 is the terminator: capacity 30 adds 31.
        if (t->capacity() > 15) n += t->capacity() + 1;
    }
    return n;
}

}  // namespace

std::size_t ApproximateSize(const Auth& a) {
    return sizeof(Auth) + Heap({&a.Scope, &a.CorrelationID, &a.Subscriber, &a.ClientID});
}

std::size_t ApproximateSize(const DIAuth& a) {
    return sizeof(DIAuth) + Heap({&a.RedirectURI, &a.ClientID, &a.ResponseType, &a.Scope, &a.Claims,
                                  &a.ACRValues, &a.State, &a.Nonce, &a.CorrelationID, &a.LoginHint,
                                  &a.CodeChallengeMethod, &a.CodeChallenge, &a.MNOHost, &a.Subscriber});
}

std::size_t ApproximateSize(const SIAuth& a) {
    std::size_t n = sizeof(SIAuth) + Heap({&a.ClientID, &a.Scope, &a.ResponseType, &a.RequestObject,
                                           &a.MNOHost, &a.Subscriber});
    // The claims are a separate block, so their struct size is added as well.
    if (const auto* c = a.RequestObjectClaims.get()) {
        n += sizeof(RequestObjectClaims) +
             Heap({&c->ISS, &c->ResponseType, &c->ClientID, &c->Scope, &c->Claims, &c->Version, &c->Nonce,
                   &c->LoginHint, &c->ACRValues, &c->BindingMessage, &c->ClientName, &c->CorrelationID,
                   &c->Context, &c->ClientNotificationToken, &c->AUD, &c->NotificationURI});
    }
    return n;
}

std::size_t ApproximateSize(const VerifySMSOTP& v) {
    return sizeof(VerifySMSOTP) +
           Heap({&v.ID, &v.SPAuthReqID, &v.AuthReqID, &v.CorrelationID, &v.VerifyCode, &v.Subscriber});
}

std::size_t ApproximateSize(const CIBARequest& r) {
    std::size_t n =
        sizeof(CIBARequest) +
        Heap({&r.ClientID, &r.Subscriber, &r.Scope, &r.LoginHint, &r.Nonce, &r.Issuer, &r.CorrelationID,
              &r.NotificationURI, &r.NotificationToken, &r.BindingMessage, &r.Error, &r.ErrorDescription});
    // The optional holds the token set inline, so only its strings are added.
    if (r.Tokens) n += Heap({&r.Tokens->AccessToken, &r.Tokens->IDToken});
    return n;
}

}  // namespace mno::mcrequest
