#include "requestobject/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "clients/client.h"
#include "common/json_read.h"
#include "crypt/base64.h"
#include "crypt/jwk.h"
#include "crypt/jws.h"
#include "crypt/signature.h"
#include "diagnosis/checks.h"
#include "keyset/fetcher.h"
#include "mcerror/mcerror.h"

namespace mno::requestobject {
namespace {

namespace checks = diagnosis::checks;
using diagnosis::Diagnose;

constexpr int kHttpOk = 200;

const Error ErrNoClientSecret = Error::New("the client secret is empty");

// A caller can name any kid, and a request with an unknown one costs a key-set
// fetch: after a fetch that did not hold the kid asked for, further kids that
// are not cached are looked up in that key set, without fetching, for this
// long (on the service's clock).
constexpr auto kUnknownKidRefresh = std::chrono::seconds(60);
// Key sets remembered that way, one per client, at most.
constexpr std::size_t kMaxMissedSets = 64;

constexpr std::string_view kUnableToVerify = "unable to verify request object";
constexpr std::string_view kUnableToGetKey = "unable to get jwks public key to verify request object";
constexpr std::string_view kMissingKid = "unable to verify request object signature, missing header kid";
constexpr std::string_view kUnsupportedAlg = "unsupported request object signature alg";
constexpr std::string_view kKeyFromJwksFailed = "failed to create public key from jwks";

// Every "alg" that names a signing method; only HS256 and RS256 are accepted
// later, the others are refused by key selection with their own error.
constexpr std::array<std::string_view, 13> kSigningMethods{
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "none",
};

bool IsSigningMethod(std::string_view alg) {
    for (auto m : kSigningMethods) {
        if (m == alg) return true;
    }
    return false;
}

// A request object split and read, not yet verified.
struct ParsedToken {
    boost::json::object header;
    std::string alg;
    mcrequest::RequestObjectClaims claims;
    std::string_view signingInput;  // the first two parts exactly as received
    std::string_view signature;     // base64url
};

Status ReadClaims(const boost::json::value& payload, mcrequest::RequestObjectClaims& c) {
    const std::array<json::StringField, 16> fields{{
        {"iss", &c.ISS},
        {"response_type", &c.ResponseType},
        {"client_id", &c.ClientID},
        {"scope", &c.Scope},
        {"claims", &c.Claims},
        {"version", &c.Version},
        {"nonce", &c.Nonce},
        {"login_hint", &c.LoginHint},
        {"acr_values", &c.ACRValues},
        {"binding_message", &c.BindingMessage},
        {"client_name", &c.ClientName},
        {"correlation_id", &c.CorrelationID},
        {"context", &c.Context},
        {"client_notification_token", &c.ClientNotificationToken},
        {"aud", &c.AUD},
        {"notification_uri", &c.NotificationURI},
    }};
    return json::ReadStringFields(payload, fields);
}

// Form, header and claims of a compact JWT, and a known "alg".
Result<ParsedToken> ParseToken(std::string_view text) {
    const auto dot1 = text.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
        return Fail("token contains an invalid number of segments");
    }
    ParsedToken t;
    t.signingInput = text.substr(0, dot2);
    t.signature = text.substr(dot2 + 1);

    MNO_TRY_WRAP(auto headerBytes, crypt::Base64UrlDecode(text.substr(0, dot1)),
                 "malformed header encoding: ");
    auto header = json::ParseWhole(headerBytes);
    if (!header) return FailWrap("malformed header: ", header.error());
    if (!header->is_object()) return Fail("malformed header: not a JSON object");
    t.header = std::move(header->as_object());

    MNO_TRY_WRAP(auto payloadBytes, crypt::Base64UrlDecode(text.substr(dot1 + 1, dot2 - dot1 - 1)),
                 "malformed claims encoding: ");
    // The claims are read like a stream: anything after the first JSON value is ignored.
    MNO_TRY_WRAP(auto payload, json::ParseFirst(payloadBytes), "malformed claims: ");
    if (auto read = ReadClaims(payload, t.claims); !read) {
        Error malformed = Error::Wrap("malformed claims: ", read.error());
        // The one claim clients most often send in another form: aud as an array.
        const boost::json::value* aud =
            payload.is_object() ? payload.get_object().if_contains("aud") : nullptr;
        if (aud != nullptr && !aud->is_string()) {
            return Fail(Diagnose(malformed, checks::kRequestObjectAUD, "one text: the service's origin",
                                 boost::json::serialize(*aud)));
        }
        return Fail(Diagnose(malformed, checks::kRequestObjectFormat));
    }

    const boost::json::value* alg = t.header.if_contains("alg");
    if (alg != nullptr && alg->is_string()) t.alg.assign(alg->get_string().data(), alg->get_string().size());
    if (alg == nullptr || !alg->is_string() || !IsSigningMethod(t.alg)) {
        return Fail(Diagnose(Error::New("signing method (alg) is unavailable"), checks::kRequestObjectAlg,
                             "RS256 or HS256",
                             alg == nullptr ? std::string() : boost::json::serialize(*alg)));
    }
    return t;
}

// The key that key selection picked: the client secret for HS256, a key of the
// client's key set for RS256.
struct VerificationKey {
    std::string secret;
    crypt::KeyHandle key;
};

// Whose request object is verified, and with what.
struct Signer {
    std::string id;
    std::string secret;  // HS256; empty: refused
    std::string jwksURI;
    std::vector<crypt::SigAlg> algs;  // the algorithms accepted
    bool configured = false;          // the configured client: RS256 or HS256, as it always was
};

std::string AlgNames(const std::vector<crypt::SigAlg>& algs) {
    std::string out;
    for (std::size_t i = 0; i < algs.size(); ++i) {
        if (i > 0) out += i + 1 == algs.size() ? " or " : ", ";
        out += crypt::SigAlgName(algs[i]);
    }
    return out;
}

class service final : public Service {
  public:
    service(std::shared_ptr<logger::Logger> logger, repository::Client client,
            std::shared_ptr<keyset::Fetcher> fetcher, std::shared_ptr<PublicKeyCache> publicKeyCache)
        : logger_(std::move(logger)),
          configured_{
              client.ID, client.Secret, client.JWKSURI, {crypt::SigAlg::RS256, crypt::SigAlg::HS256}, true},
          fetcher_(std::move(fetcher)),
          publicKeyCache_(std::move(publicKeyCache)) {}

    boost::asio::awaitable<Result<mcrequest::RequestObjectClaims>> GetServiceProviderClaims(
        std::string requestObject) override {
        co_return co_await verify(std::move(requestObject), configured_);
    }

    boost::asio::awaitable<Result<mcrequest::RequestObjectClaims>> GetServiceProviderClaims(
        std::string requestObject, const clients::Client& client) override {
        if (client.configured) co_return co_await verify(std::move(requestObject), configured_);
        Signer who{client.id, client.secret, client.jwksUri, {}, false};
        if (client.requestObjectAlg) {
            who.algs = {*client.requestObjectAlg};
        } else {
            who.algs = {crypt::SigAlg::RS256, crypt::SigAlg::PS256, crypt::SigAlg::ES256,
                        crypt::SigAlg::HS256};
        }
        co_return co_await verify(std::move(requestObject), who);
    }

  private:
    boost::asio::awaitable<Result<mcrequest::RequestObjectClaims>> verify(std::string requestObject,
                                                                          const Signer& who) const {
        auto parsed = ParseToken(requestObject);
        if (!parsed) co_return unableToVerify(parsed.error());

        Result<VerificationKey> key = co_await selectKey(*parsed, who);
        if (!key) co_return std::unexpected(key.error());

        // Time claims are never checked: the claims hook accepts every record.
        // An empty secret authenticates nobody: nothing signed with it is accepted.
        if (parsed->alg == "HS256" && key->secret.empty())
            co_return unableToVerify(Diagnose(ErrNoClientSecret, checks::kRequestObjectSecret));
        Status verified = Status{};
        if (parsed->alg == "HS256") {
            verified = crypt::VerifyHS256(parsed->signingInput, parsed->signature, key->secret);
        } else if (who.configured) {
            verified =
                crypt::VerifyCompactSignature(parsed->signingInput, parsed->signature, "RS256", key->key);
        } else {
            auto signature = crypt::Base64UrlDecode(parsed->signature);
            verified = signature ? crypt::VerifyInput(*crypt::ParseSigAlg(parsed->alg), key->key,
                                                      parsed->signingInput, *signature)
                                 : Status(std::unexpected(signature.error()));
        }
        if (!verified) {
            co_return unableToVerify(
                Diagnose(verified.error(), checks::kRequestObjectSignature,
                         parsed->alg == "HS256" ? "an HS256 signature with the client secret"
                                                : "an " + parsed->alg + " signature by the key of the kid"));
        }
        co_return std::move(parsed->claims);
    }

    // The catalogue answers "unable to verify request object" whatever failed;
    // the diagnosis keeps which check it was, and the cause.
    std::unexpected<Error> unableToVerify(const Error& cause) const {
        logger_->Warnf("requestObject, {}, error: {}", kUnableToVerify, cause.Message());
        return Fail(
            Because(mcerror::NewInvalidRequestError(kUnableToVerify), cause, checks::kRequestObjectFormat));
    }

    // err with the diagnosis that cause carries (or check's), cause's text under it.
    static Error Because(const Error& err, const Error& cause, const diagnosis::Check& check,
                         std::optional<std::string> expected = {}, std::optional<std::string> received = {}) {
        if (const auto* d = diagnosis::Find(cause))
            return Diagnose(err, *d->check, d->expected, d->received, cause.Message());
        return Diagnose(err, check, std::move(expected), std::move(received), cause.Message());
    }

    boost::asio::awaitable<Result<VerificationKey>> selectKey(const ParsedToken& t, const Signer& who) const {
        const auto alg = crypt::ParseSigAlg(t.alg);
        if (!alg || std::find(who.algs.begin(), who.algs.end(), *alg) == who.algs.end()) {
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError(kUnsupportedAlg),
                                    checks::kRequestObjectAlg, AlgNames(who.algs), t.alg));
        }
        if (t.alg == "HS256") co_return VerificationKey{who.secret, nullptr};
        const boost::json::value* kid = t.header.if_contains("kid");
        if (kid == nullptr || !kid->is_string()) {
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError(kMissingKid), checks::kRequestObjectKid,
                                    "a kid of the client's key set",
                                    kid == nullptr ? std::string() : boost::json::serialize(*kid)));
        }
        auto key = co_await getServiceProviderPublicKey(
            std::string(kid->get_string().data(), kid->get_string().size()), who);
        if (!key) co_return std::unexpected(key.error());
        co_return VerificationKey{{}, std::move(*key)};
    }

    // The client's key with id kid, from the cache or else from one fetch of
    // the key set; only a found key is cached. Within kUnknownKidRefresh of a
    // fetch that missed its kid, the key set of that fetch answers instead.
    boost::asio::awaitable<Result<crypt::KeyHandle>> getServiceProviderPublicKey(std::string kid,
                                                                                 const Signer& who) const {
        const std::string cacheKey = who.id + "_" + kid;
        if (auto cached = publicKeyCache_->Get(cacheKey)) co_return cached->Key;

        Result<std::vector<crypt::Jwk>> keys = Fail("no reply");
        std::shared_ptr<const std::vector<crypt::Jwk>> recent = recentMiss(who.id);
        if (recent) {
            keys = *recent;
        } else {
            auto reply = co_await fetcher_->Fetch(who.jwksURI);
            if (!reply) {
                keys = std::unexpected(reply.error());
            } else if ((*reply)->status != kHttpOk) {
                keys = Fail(fmt::format("unexpected status code {} from {}", (*reply)->status, who.jwksURI));
            } else {
                keys = (*reply)->keys;
            }
        }
        if (!keys) {
            logger_->Warnf("requestObject, {}, error: {}", kUnableToGetKey, keys.error().Message());
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError(kUnableToGetKey),
                                    checks::kRequestObjectKey, "a key set at " + who.jwksURI, std::nullopt,
                                    keys.error().Message()));
        }

        const crypt::Jwk* found = nullptr;
        for (const auto& jwk : *keys) {
            if (jwk.Kid == kid) {
                found = &jwk;
                break;
            }
        }
        if (found == nullptr) {
            if (!recent) rememberMiss(who.id, *keys);
            logger_->Warnf("requestObject, {}, with kid: {}", kUnableToGetKey, kid);
            std::string kids;
            for (const auto& jwk : *keys) kids += (kids.empty() ? "" : ", ") + jwk.Kid;
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError(kUnableToGetKey),
                                    checks::kRequestObjectKey,
                                    "one of the kids at " + who.jwksURI + ": " + kids, kid));
        }
        auto key = found->ToKey();
        if (!key) {
            logger_->Warnf("requestObject, {}, error: {}", kKeyFromJwksFailed, key.error().Message());
            co_return Fail(Diagnose(mcerror::NewInvalidRequestError(kKeyFromJwksFailed),
                                    checks::kRequestObjectKey, "an RSA key under kid " + kid, std::nullopt,
                                    key.error().Message()));
        }

        publicKeyCache_->Set(cacheKey,
                             std::make_shared<crypt::PublicKey>(crypt::PublicKey{*key, found->Alg}));
        logger_->Infof("requestObject, saved in cache publicKey for clientKey: {}, kid: {}", who.id, kid);
        co_return std::move(*key);
    }

    // The key set of this client's last fetch that missed its kid, while it is
    // recent; null otherwise.
    std::shared_ptr<const std::vector<crypt::Jwk>> recentMiss(const std::string& id) const {
        const auto now = publicKeyCache_->Time().Now();
        std::lock_guard lock(missMu_);
        const auto it = missed_.find(id);
        if (it == missed_.end()) return nullptr;
        if (now - it->second.at >= kUnknownKidRefresh) {
            missed_.erase(it);
            return nullptr;
        }
        return it->second.keys;
    }

    void rememberMiss(const std::string& id, const std::vector<crypt::Jwk>& keys) const {
        auto kept = std::make_shared<const std::vector<crypt::Jwk>>(keys);
        const auto now = publicKeyCache_->Time().Now();
        std::lock_guard lock(missMu_);
        if (missed_.size() >= kMaxMissedSets && !missed_.contains(id)) {
            missed_.erase(std::min_element(missed_.begin(), missed_.end(), [](const auto& a, const auto& b) {
                return a.second.at < b.second.at;
            }));
        }
        missed_.insert_or_assign(id, Missed{now, std::move(kept)});
    }

    struct Missed {
        TimeSource::MonoTime at;
        std::shared_ptr<const std::vector<crypt::Jwk>> keys;
    };

    const std::shared_ptr<logger::Logger> logger_;
    const Signer configured_;
    const std::shared_ptr<keyset::Fetcher> fetcher_;
    const std::shared_ptr<PublicKeyCache> publicKeyCache_;  // locks internally
    mutable std::mutex missMu_;                             // guards missed_
    mutable std::map<std::string, Missed> missed_;          // by client id
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> logger, repository::Client client,
                                    std::shared_ptr<keyset::Fetcher> fetcher,
                                    std::shared_ptr<PublicKeyCache> publicKeyCache) {
    return std::make_shared<service>(std::move(logger), std::move(client), std::move(fetcher),
                                     std::move(publicKeyCache));
}

}  // namespace mno::requestobject
