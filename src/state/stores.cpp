/*
 * Ties the expiring caches together into grant handling, sweeping and counting. A grant is stored
 * once and shared by up to two caches, one per use, so using it up in one leaves the other alone.
 * Claiming takes the entry out of its cache; the claim object then either lets it go after Commit
 * or puts it back when destroyed.
 */
#include "state/stores.h"

#include <utility>

#include "common/sweeper.h"
#include "mchelper/scope.h"

namespace mno::state {
namespace {

template <class V>
std::size_t SizeOf(const V& v) {
    return mcrequest::ApproximateSize(v);
}

// How many gone keys each store remembers to explain a failed lookup (an
// expired code, a used token): 16 bytes each, charged to the budget.
constexpr std::size_t kRememberKeys = 4096;

}  // namespace

// Handset pages live as long as codes, decisions as long as SI requests. Those two pass no
// kRememberKeys and take the cache's default; for the other six, a full memory is 4096 keys of 16
// bytes, 65,536 bytes per store.
Stores::Stores(const TimeSource& time, MemoryBudget& budget, Lifetimes l, std::size_t smsOutbox)
    : budget_(budget),
      codes_(time, l.code, l.code, &budget, &SizeOf<mcrequest::DIAuth>, kRememberKeys),
      siRequests_(time, l.siRequest, l.siRequest, &budget, &SizeOf<mcrequest::SIAuth>, kRememberKeys),
      smsOTPSessions_(time, l.siRequest, l.siRequest, &budget, &SizeOf<mcrequest::VerifySMSOTP>,
                      kRememberKeys),
      decisions_(time, l.siRequest, l.siRequest, &budget, &SizeOf<mcrequest::SIAuth>),
      handsets_(time, l.code, l.code, &budget, &SizeOf<mcrequest::DIAuth>),
      ciba_(time, l.siRequest, l.siRequest, &budget, &SizeOf<mcrequest::CIBARequest>, kRememberKeys),
      premiumInfo_(time, l.token, l.token, &budget, &SizeOf<mcrequest::Auth>, kRememberKeys),
      // The record is shared with the premium-info entry: only the entry itself is charged.
      kycMatch_(
          time, l.token, l.token, &budget, [](const mcrequest::Auth&) -> std::size_t { return 0; },
          kRememberKeys),
      outbox_(time, budget, smsOutbox) {}

void Stores::StoreGrant(const std::string& accessToken, std::string scope, std::string correlationID,
                        std::string subscriber, std::string clientID) {
    // Read before scope is moved into the record below.
    const bool personalData = mchelper::IsPersonalDataScope(scope);
    auto grant = std::make_shared<mcrequest::Auth>(mcrequest::Auth{
        std::move(scope), std::move(correlationID), std::move(subscriber), std::move(clientID)});
    // KYC match is filled first: were premium info first, a concurrent FateOfToken for KYC match
    // could see the token only there and answer WrongScope. The last Set can then take over the
    // pointer.
    if (personalData) kycMatch_.Set(accessToken, grant);
    premiumInfo_.Set(accessToken, std::move(grant));
}

std::optional<GrantClaim> Stores::ClaimGrant(GrantUse use, std::string_view accessToken) {
    auto& cache = GrantsFor(use);
    // Take finds and removes in one call, so of two concurrent requests with the same token only
    // one gets the grant. The claim keeps a pointer to the cache, so it must not outlive this
    // Stores.
    auto taken = cache.Take(accessToken);
    if (!taken) return std::nullopt;
    return GrantClaim(cache, std::string(accessToken), std::move(*taken));
}

std::string Stores::ClientOfGrant(GrantUse use, std::string_view accessToken) const {
    const auto& cache = use == GrantUse::PremiumInfo ? premiumInfo_ : kycMatch_;
    const auto grant = cache.Get(accessToken);
    return grant ? grant->ClientID : std::string();
}

TokenFate Stores::FateOfToken(GrantUse use, std::string_view accessToken) const {
    using Fate = ExpiringCache<mcrequest::Auth>::Fate;
    const auto& cache = use == GrantUse::PremiumInfo ? premiumInfo_ : kycMatch_;
    switch (cache.FateOf(accessToken)) {
        case Fate::Live:
            return TokenFate::Live;  // held by a concurrent request
        case Fate::Expired:
            return TokenFate::Expired;
        case Fate::Used:
            return TokenFate::Used;
        case Fate::Unknown:
            break;
    }
    // A token the premium-info store knows was granted without a personal-data scope.
    if (use == GrantUse::KYCMatch && premiumInfo_.FateOf(accessToken) != Fate::Unknown)
        return TokenFate::WrongScope;
    return TokenFate::Unknown;
}

void Stores::StartSweeping(const boost::asio::any_io_executor& executor, TimeSource& time,
                           const std::function<void()>& afterSweep) {
    const auto start = [&](auto& cache) {
        // The sweep keeps a reference to the member cache, so the Stores must outlive the
        // sweeping; afterSweep is copied because the caller's reference may be gone by then. An
        // empty afterSweep is allowed.
        StartSweeper(executor, time, cache.SweepInterval(), [&cache, afterSweep] {
            if (cache.SweepExpired() > 0 && afterSweep) afterSweep();
        });
    };
    start(codes_);
    start(siRequests_);
    start(smsOTPSessions_);
    start(decisions_);
    start(handsets_);
    start(ciba_);
    start(premiumInfo_);
    start(kycMatch_);
}

Counts Stores::Count() const {
    // KYC match is left out because its tokens were also stored for premium info and would count
    // twice. With 3 SI requests and 2 CIBA requests, siRequests is 5. The caches are read one
    // after another, so the numbers are not a single snapshot under concurrent use.
    return Counts{codes_.LiveCount(), premiumInfo_.LiveCount(), siRequests_.LiveCount() + ciba_.LiveCount(),
                  smsOTPSessions_.LiveCount(), decisions_.LiveCount() + handsets_.LiveCount()};
}

Counts Stores::Clear() {
    Counts dropped;
    dropped.codes = codes_.Clear();
    dropped.accessTokens = premiumInfo_.Clear();
    kycMatch_.Clear();
    dropped.siRequests = siRequests_.Clear() + ciba_.Clear();
    dropped.smsOTPSessions = smsOTPSessions_.Clear();
    dropped.pendingDecisions = decisions_.Clear() + handsets_.Clear();
    outbox_.Clear();
    return dropped;
}

GrantClaim::GrantClaim(GrantClaim&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      token_(std::move(other.token_)),
      taken_(std::move(other.taken_)),
      committed_(other.committed_) {}

GrantClaim::~GrantClaim() {
    if (cache_ != nullptr && !committed_) cache_->Restore(std::move(token_), std::move(taken_));
}

}  // namespace mno::state
