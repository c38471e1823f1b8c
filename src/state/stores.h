// The service's stored state: what one step of a flow leaves for a later one.
//
// Authorization codes (redirect flow), SI requests and SMS OTP sessions
// (server-initiated flow), the grants of issued access tokens (premium info
// and KYC match read them), and the authorizations of test subscribers that
// wait for a decision (an SI request until the console settles it, a redirect
// flow's request until its handset page is answered). Each lives in an expiring cache on the
// service's time source, and every record counts against one memory budget.
// Both service listeners share one Stores, so state written over one is read
// over the other. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/expiring_cache.h"
#include "common/memory_budget.h"
#include "common/time_source.h"
#include "mcrequest/records.h"
#include "state/sms_outbox.h"

namespace mno::state {

struct Lifetimes {
    std::chrono::seconds code{0};       // DI_AUTH_TTL_SECONDS; 0: codes never expire
    std::chrono::seconds siRequest{0};  // SI_AUTH_TTL_SECONDS; also the SMS OTP session's default
    std::chrono::seconds token{0};      // TOKEN_TTL_SECONDS
};

// The two endpoints that use a grant, each once.
enum class GrantUse { PremiumInfo, KYCMatch };

// Why an access token was refused, as far as the stores remember.
enum class TokenFate { Unknown, Live, Expired, Used, WrongScope };

// How many live records each store holds (or, from Clear, held).
struct Counts {
    std::size_t codes = 0;
    std::size_t accessTokens = 0;  // tokens usable for premium info
    std::size_t siRequests = 0;
    std::size_t smsOTPSessions = 0;
    std::size_t pendingDecisions = 0;  // SI authorizations and handset pages waiting for a decision
};

class GrantClaim;

class Stores {
  public:
    // smsOutbox: how many sent SMS OTP messages are kept for the console (0: none).
    Stores(const TimeSource& time, MemoryBudget& budget, Lifetimes lifetimes, std::size_t smsOutbox = 0);
    Stores(const Stores&) = delete;
    Stores& operator=(const Stores&) = delete;

    ExpiringCache<mcrequest::DIAuth>& Codes() { return codes_; }
    ExpiringCache<mcrequest::SIAuth>& SIRequests() { return siRequests_; }
    ExpiringCache<mcrequest::VerifySMSOTP>& SMSOTPSessions() { return smsOTPSessions_; }
    // SI authorizations waiting for a decision, by auth_req_id (the SI request's lifetime).
    ExpiringCache<mcrequest::SIAuth>& Decisions() { return decisions_; }
    // Redirect-flow authorizations waiting on a handset page, by its id (the code's lifetime).
    ExpiringCache<mcrequest::DIAuth>& Handsets() { return handsets_; }
    // Backchannel authorizations whose result their client polls for, by auth_req_id (each with its
    // own lifetime, its expires_in); they count as SI requests.
    ExpiringCache<mcrequest::CIBARequest>& CIBA() { return ciba_; }
    MemoryBudget& Budget() { return budget_; }
    // The SMS OTP messages sent, with what became of each.
    SMSOutbox& Outbox() { return outbox_; }

    // Stores an issued access token's grant: for premium info always, for KYC
    // match only when the scope asks for personal data. One record serves both.
    void StoreGrant(const std::string& accessToken, std::string scope, std::string correlationID,
                    std::string subscriber = {}, std::string clientID = {});

    // The single use of a grant, as one step: while a claim is held no other
    // request can use the token; Commit makes the use final, and a claim
    // dropped without Commit makes the token usable again. nullopt when the
    // token has no live grant for that use (or another request holds it).
    [[nodiscard]] std::optional<GrantClaim> ClaimGrant(GrantUse use, std::string_view accessToken);

    // The client a live grant was issued to, without claiming it ("" for the
    // configured client, or when there is none).
    [[nodiscard]] std::string ClientOfGrant(GrantUse use, std::string_view accessToken) const;

    // Why ClaimGrant found nothing for accessToken: never issued (or
    // forgotten), expired, used up, held by another request right now (Live),
    // or (KYC match) granted for a scope without personal data.
    [[nodiscard]] TokenFate FateOfToken(GrantUse use, std::string_view accessToken) const;

    // Starts the sweeps of every store on executor; afterSweep runs after a
    // sweep that removed something.
    void StartSweeping(const boost::asio::any_io_executor& executor, TimeSource& time,
                       const std::function<void()>& afterSweep);

    [[nodiscard]] Counts Count() const;
    // Drops every record and the SMS outbox (claims held now are not
    // restored); returns what was live.
    Counts Clear();

  private:
    friend class GrantClaim;
    ExpiringCache<mcrequest::Auth>& GrantsFor(GrantUse use) {
        return use == GrantUse::PremiumInfo ? premiumInfo_ : kycMatch_;
    }

    MemoryBudget& budget_;
    ExpiringCache<mcrequest::DIAuth> codes_;
    ExpiringCache<mcrequest::SIAuth> siRequests_;
    ExpiringCache<mcrequest::VerifySMSOTP> smsOTPSessions_;
    ExpiringCache<mcrequest::SIAuth> decisions_;
    ExpiringCache<mcrequest::DIAuth> handsets_;
    ExpiringCache<mcrequest::CIBARequest> ciba_;
    ExpiringCache<mcrequest::Auth> premiumInfo_;
    ExpiringCache<mcrequest::Auth> kycMatch_;
    SMSOutbox outbox_;
};

// A grant taken for one use; move-only.
class GrantClaim {
  public:
    GrantClaim(GrantClaim&& other) noexcept;
    GrantClaim& operator=(GrantClaim&&) = delete;
    ~GrantClaim();

    const mcrequest::Auth& Grant() const { return *taken_.value; }
    // The use succeeded: the token is used up for good.
    void Commit() { committed_ = true; }

  private:
    friend class Stores;
    GrantClaim(ExpiringCache<mcrequest::Auth>& cache, std::string token,
               ExpiringCache<mcrequest::Auth>::Taken taken)
        : cache_(&cache), token_(std::move(token)), taken_(std::move(taken)) {}

    ExpiringCache<mcrequest::Auth>* cache_;
    std::string token_;
    ExpiringCache<mcrequest::Auth>::Taken taken_;
    bool committed_ = false;
};

}  // namespace mno::state
