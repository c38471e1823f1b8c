/*
 * Keeps the signing keys of each algorithm in a list from oldest to newest and renders their
 * public halves as one JWK set document. A rotation appends a new key, which signs from then on,
 * and gives the older ones a leaving time, after which Prune drops them. Rebuild renders the
 * document and notes the next moment at which time alone will change it; PublishedKeySet and Tick
 * rebuild once that moment has come. Entries, algorithms in use and document share mu_:
 * ChangeInUse, InUse, Published, Prune, Rebuild and NextChange take no lock themselves and expect
 * the caller to hold it.
 */
#include "signing/key_ring.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/text.h"
#include "crypt/ec_keys.h"
#include "crypt/jwk.h"
#include "crypt/rsa_keys.h"

namespace mno::signing {
namespace {

using MonoTime = TimeSource::MonoTime;
using Duration = TimeSource::Duration;

// This order is also the order of the algorithms in the published document and in Keys().
constexpr std::array<SigAlg, 3> kAlgs{SigAlg::RS256, SigAlg::PS256, SigAlg::ES256};
constexpr std::size_t kThumbprintChars = 16;

// Position of the algorithm's list in entries_ and lingerUntil_. An algorithm not named here falls
// to 0, the RS256 slot, so a caller with an unchecked value must filter it first, as KeyFor does.
std::size_t Index(SigAlg alg) {
    switch (alg) {
        case SigAlg::PS256:
            return 1;
        case SigAlg::ES256:
            return 2;
        default:
            return 0;
    }
}

// The start-up keys carry these names as they are; RotateAt appends a thumbprint, so a rotated key
// never repeats the plain name.
std::string_view BaseKid(SigAlg alg) {
    switch (alg) {
        case SigAlg::PS256:
            return "sigKey-ps256";
        case SigAlg::ES256:
            return "sigKey-es256";
        default:
            return "sigKey";
    }
}

// An RSA JWK in the member order the service has always published.
Result<std::string> RsaJwk(const crypt::KeyHandle& key, std::string_view kid, std::string_view alg,
                           std::string_view use) {
    MNO_TRY(const auto m, crypt::RsaJwkMembers(key));
    json::Writer w;
    w.BeginObject()
        .Member("kty", "RSA")
        .Member("e", m.E)
        .Member("kid", kid)
        .Member("alg", alg)
        .Member("n", m.N)
        .Member("use", use)
        .EndObject();
    return w.Take();
}

Result<std::string> EcJwk(const crypt::KeyHandle& key, std::string_view kid) {
    MNO_TRY(const auto m, crypt::EcJwkMembers(key));
    json::Writer w;
    w.BeginObject()
        .Member("kty", "EC")
        .Member("crv", m.Crv)
        .Member("x", m.X)
        .Member("y", m.Y)
        .Member("kid", kid)
        .Member("alg", "ES256")
        .Member("use", "sig")
        .EndObject();
    return w.Take();
}

// RS256 and PS256 each get an RSA key of their own here, unlike at start-up, where both share the
// configured one.
Result<crypt::KeyHandle> NewKey(SigAlg alg) {
    return alg == SigAlg::ES256 ? crypt::GenerateP256Key() : crypt::GenerateRsaKey(2048);
}

}  // namespace

const Error ErrTooManyKeys = Error::New(
    fmt::format("an algorithm holds {} keys, the most allowed: retired keys leave after the grace period",
                kMaxKeysPerAlgorithm));

// Current leaves the switch by break, so a value outside the enum also reads "current".
std::string_view KeyStateName(KeyState state) {
    switch (state) {
        case KeyState::Retired:
            return "retired";
        case KeyState::Unpublished:
            return "unpublished";
        case KeyState::Current:
            break;
    }
    return "current";
}

Result<KeyRing::Entry> KeyRing::MakeEntry(SigAlg alg, crypt::KeyHandle key, std::string kid, MonoTime now,
                                          MonoTime publishAt) {
    Entry e{std::move(kid), alg, std::move(key), {}, now, publishAt, std::nullopt};
    if (alg == SigAlg::ES256) {
        MNO_TRY(e.jwk, EcJwk(e.key, e.kid));
    } else {
        MNO_TRY(e.jwk, RsaJwk(e.key, e.kid, crypt::SigAlgName(alg), "sig"));
    }
    return e;
}

Result<std::unique_ptr<KeyRing>> KeyRing::Make(Options options, const TimeSource& time) {
    if (!options.rsaKey || EVP_PKEY_get_base_id(options.rsaKey.get()) != EVP_PKEY_RSA)
        return Fail("signing, PRIVATE_KEY, err: no RSA key");
    if (options.grace.count() < 0 || options.interval.count() < 0)
        return Fail("signing, err: the grace period and the rotation interval cannot be negative");
    crypt::KeyHandle ecKey;
    // Without a configured EC key a fresh one is generated, so the ES256 key then differs from one
    // start to the next.
    if (!options.ecPrivateKeyPem.empty()) {
        MNO_TRY_WRAP(ecKey, crypt::GetECPrivateKeyFromString(options.ecPrivateKeyPem),
                     "signing, EC_PRIVATE_KEY, err: ");
    } else {
        MNO_TRY_WRAP(ecKey, crypt::GenerateP256Key(), "signing, generate EC key, err: ");
    }

    std::unique_ptr<KeyRing> ring(new KeyRing(std::move(options), time));
    // Read from the ring's own options: the parameter was moved into the constructor.
    ring->rsaKey_ = ring->options_.rsaKey;
    // The encryption JWK is made once from the configured RSA key; rotation replaces signing keys
    // only.
    MNO_TRY_WRAP(ring->encJwk_, RsaJwk(ring->rsaKey_, "encKey", "RSA-OAEP-256", "enc"),
                 "signing, encKey, err: ");
    const MonoTime now = time.Now();
    ring->started_ = now;
    for (const SigAlg alg : kAlgs) {
        const crypt::KeyHandle& key = alg == SigAlg::ES256 ? ecKey : ring->rsaKey_;
        MNO_TRY_WRAP(auto entry, MakeEntry(alg, key, std::string(BaseKid(alg)), now, now),
                     "signing, encode key, err: ");
        // Gives every algorithm one entry, in use or not. SignerFor relies on this when it calls
        // back() without a check for an empty list.
        ring->entries_[Index(alg)].push_back(std::move(entry));
    }
    // An interval of zero leaves nextRotation_ unset, and Tick then never rotates.
    if (ring->options_.interval.count() > 0) ring->nextRotation_ = now + ring->options_.interval;
    std::lock_guard lock(ring->mu_);
    ring->Rebuild(now);
    return ring;
}

// The newest entry signs as soon as it is appended, even while its publication still lies ahead.
Signer KeyRing::SignerFor(SigAlg alg) const {
    std::lock_guard lock(mu_);
    const Entry& e = entries_[Index(alg)].back();
    return Signer{e.kid, e.key, e.alg};
}

// Looks through the whole list, so a retired key is found for as long as its entry remains.
crypt::KeyHandle KeyRing::KeyFor(std::string_view kid, SigAlg alg) const {
    if (std::find(kAlgs.begin(), kAlgs.end(), alg) == kAlgs.end()) return {};  // no key of the service
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_[Index(alg)]) {
        if (e.kid == kid) return e.key;
    }
    return {};
}

// RS256 is always in use. Walking kAlgs drops duplicates and fixes the order, so {ES256, PS256,
// ES256} becomes {RS256, PS256, ES256} and ChangeInUse can compare lists with ==.
void KeyRing::SetAlgorithmsInUse(const std::vector<SigAlg>& algs) {
    std::vector<SigAlg> inUse{SigAlg::RS256};
    for (const SigAlg alg : kAlgs) {
        if (alg != SigAlg::RS256 && std::find(algs.begin(), algs.end(), alg) != algs.end())
            inUse.push_back(alg);
    }
    std::lock_guard lock(mu_);
    ChangeInUse(std::move(inUse));
}

void KeyRing::ChangeInUse(std::vector<SigAlg> inUse) {
    if (inUse == inUse_) return;
    const MonoTime now = time_.Now();
    // An algorithm no client uses any more stays published for the grace period: tokens signed
    // with its keys are still out there. One used again stops lingering.
    for (const SigAlg alg : kAlgs) {
        // InUse still answers from the old list here, so inUse_ may only be replaced after this
        // loop.
        const bool was = InUse(alg);
        const bool is = std::find(inUse.begin(), inUse.end(), alg) != inUse.end();
        if (was && !is) lingerUntil_[Index(alg)] = now + options_.grace;
        if (is) lingerUntil_[Index(alg)].reset();
    }
    inUse_ = std::move(inUse);
    Rebuild(now);
}

// Calls current under mu_, so that of two concurrent updates the later one also reads the later
// state and no stale list overwrites a newer one. In return, current must not call back into the
// ring.
void KeyRing::SetAlgorithmsInUseFrom(const std::function<std::vector<SigAlg>()>& current) {
    std::vector<SigAlg> inUse{SigAlg::RS256};
    std::lock_guard lock(mu_);
    const std::vector<SigAlg> algs = current();
    for (const SigAlg alg : kAlgs) {
        if (alg != SigAlg::RS256 && std::find(algs.begin(), algs.end(), alg) != algs.end())
            inUse.push_back(alg);
    }
    ChangeInUse(std::move(inUse));
}

std::vector<SigAlg> KeyRing::AlgorithmsInUse() const {
    std::lock_guard lock(mu_);
    return inUse_;
}

bool KeyRing::InUse(SigAlg alg) const {
    return std::find(inUse_.begin(), inUse_.end(), alg) != inUse_.end();
}

// The end of the linger period is exclusive: at exactly *linger the algorithm is out, which
// matches the <= that triggers the rebuild at that moment.
bool KeyRing::Published(SigAlg alg, MonoTime now) const {
    const auto& linger = lingerUntil_[Index(alg)];
    return InUse(alg) || (linger && *linger > now);
}

// Brings the document up to date on demand, so it is right even if Tick runs late.
std::shared_ptr<const std::string> KeyRing::PublishedKeySet() {
    const MonoTime now = time_.Now();
    std::lock_guard lock(mu_);
    if (nextChange_ && *nextChange_ <= now) Rebuild(now);
    return published_;
}

void KeyRing::Prune(MonoTime now) {
    // leavesAt is set only on entries that a newer one follows, so erasing by it cannot empty a
    // list.
    for (auto& list : entries_) {
        // The newest entry always stays: it signs.
        std::erase_if(list, [&](const Entry& e) { return e.leavesAt && *e.leavesAt <= now; });
    }
}

void KeyRing::Rebuild(MonoTime now) {
    Prune(now);
    std::string out = R"({"keys":[)";
    bool first = true;
    for (const SigAlg alg : kAlgs) {
        if (!Published(alg, now)) continue;
        const auto& list = entries_[Index(alg)];
        // Newest key first within an algorithm.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            // Retired keys stay published until they leave, even one retired
            // before its publication: tokens were signed with it.
            if (!it->leavesAt && it->publishAt > now) continue;
            if (!first) out += ',';
            out += it->jwk;
            first = false;
        }
    }
    // No signing key may be listed: with a grace period of zero and a delayed publication, the old
    // key leaves at once while the new one is still held back, and encKey stands alone.
    if (!first) out += ',';
    out += encJwk_;
    out += "]}\n";
    // A new string each time, because callers may still hold the previous one.
    published_ = std::make_shared<const std::string>(std::move(out));
    nextChange_ = NextChange(now);
}

// Earliest moment strictly after now. With now at 100, a publication at 160, a linger end at 250
// and a leaving time at 400, it gives 160, and 250 after the rebuild at 160. Past moments are
// skipped, or every request would rebuild again.
std::optional<MonoTime> KeyRing::NextChange(MonoTime now) const {
    std::optional<MonoTime> next;
    const auto consider = [&](MonoTime t) {
        if (t > now && (!next || t < *next)) next = t;
    };
    for (const auto& list : entries_) {
        for (const Entry& e : list) {
            if (e.leavesAt) consider(*e.leavesAt);
            consider(e.publishAt);
        }
    }
    for (const auto& linger : lingerUntil_) {
        if (linger) consider(*linger);
    }
    return next;
}

Status KeyRing::Rotate(Duration publishDelay) {
    return RotateAt(publishDelay);
}

// Works in three steps: check for room, generate keys without the lock, then commit under it. Each
// failure returns before a new key is added or an old one retired.
Status KeyRing::RotateAt(Duration publishDelay) {
    const std::vector<SigAlg> algs = AlgorithmsInUse();
    // Checked first to spare the key generation when there is no room.
    if (Full(algs)) return Fail(ErrTooManyKeys);
    // Key generation takes long (RSA): outside the lock, so signing goes on.
    std::vector<std::pair<SigAlg, crypt::KeyHandle>> keys;
    for (const SigAlg alg : algs) {
        MNO_TRY_WRAP(auto key, NewKey(alg), "signing, Rotate, err: ");
        keys.emplace_back(alg, std::move(key));
    }
    std::vector<Entry> made;
    const MonoTime now = time_.Now();
    // A zero or negative delay publishes at once.
    const MonoTime publishAt = publishDelay > Duration::zero() ? now + publishDelay : now;
    for (auto& [alg, key] : keys) {
        MNO_TRY_WRAP(const std::string thumbprint, crypt::JwkThumbprint(key), "signing, Rotate, err: ");
        std::string kid = fmt::format("{}-{}", BaseKid(alg), thumbprint.substr(0, kThumbprintChars));
        MNO_TRY_WRAP(auto entry, MakeEntry(alg, std::move(key), std::move(kid), now, publishAt),
                     "signing, Rotate, err: ");
        made.push_back(std::move(entry));
    }
    std::lock_guard lock(mu_);
    // Checked again: a rotation of another thread may have filled the ring meanwhile.
    Prune(now);
    // All algorithms are checked before the first one changes, so a full list cannot leave the
    // rotation half done. Retired keys count towards the limit until pruned.
    for (const Entry& e : made) {
        if (entries_[Index(e.alg)].size() >= kMaxKeysPerAlgorithm) return Fail(ErrTooManyKeys);
    }
    for (Entry& e : made) {
        auto& list = entries_[Index(e.alg)];
        for (Entry& old : list) {
            // A key already retired keeps its first deadline. With a grace period of 60 minutes
            // and rotations at 0 and 30, the start-up key leaves at 60 and the key made at 0
            // leaves at 90.
            if (!old.leavesAt) old.leavesAt = now + options_.grace;
        }
        list.push_back(std::move(e));
    }
    // A rotation on request also restarts the interval.
    if (options_.interval.count() > 0) nextRotation_ = now + options_.interval;
    Rebuild(now);
    return {};
}

bool KeyRing::Full(const std::vector<SigAlg>& algs) {
    const MonoTime now = time_.Now();
    std::lock_guard lock(mu_);
    // Pruning here leaves published_ as it was; nextChange_ is already due then, so the next
    // PublishedKeySet or Tick renders it anew.
    Prune(now);
    for (const SigAlg alg : algs) {
        if (entries_[Index(alg)].size() >= kMaxKeysPerAlgorithm) return true;
    }
    return false;
}

Status KeyRing::Tick() {
    const MonoTime now = time_.Now();
    bool rotate = false;
    {
        std::lock_guard lock(mu_);
        rotate = nextRotation_ && *nextRotation_ <= now;
        // Skipped when a rotation is due, since a successful one rebuilds itself. The lock ends
        // with this block because RotateAt takes it again.
        if (!rotate && nextChange_ && *nextChange_ <= now) Rebuild(now);
    }
    if (!rotate) return {};
    auto rotated = RotateAt(Duration::zero());
    if (!rotated) {
        // The next try is an interval away, not at once again.
        std::lock_guard lock(mu_);
        if (options_.interval.count() > 0) nextRotation_ = time_.Now() + options_.interval;
    }
    return rotated;
}

// The earlier of the next document change and the next rotation, the two things Tick acts on;
// empty when neither is planned.
std::optional<MonoTime> KeyRing::NextDue() const {
    std::lock_guard lock(mu_);
    std::optional<MonoTime> next = nextChange_;
    if (nextRotation_ && (!next || *nextRotation_ < *next)) next = nextRotation_;
    return next;
}

std::vector<KeyInfo> KeyRing::Keys() const {
    const MonoTime now = time_.Now();
    const TimeSource::WallTime wall = time_.Wall();
    // Entries hold monotonic times, so wall time is derived from the distance to now: a key
    // created 60 seconds ago shows as wall minus 60 seconds.
    const auto project = [&](MonoTime t) {
        return wall + std::chrono::duration_cast<TimeSource::WallTime::duration>(t - now);
    };
    std::vector<KeyInfo> out;
    std::lock_guard lock(mu_);
    for (const SigAlg alg : kAlgs) {
        const auto& list = entries_[Index(alg)];
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->leavesAt && *it->leavesAt <= now) continue;  // gone, not yet pruned
            KeyInfo info;
            info.kid = it->kid;
            info.alg = std::string(crypt::SigAlgName(alg));
            info.use = "sig";
            info.created = project(it->created);
            // Tested before publishAt, as in Rebuild: a key retired before its publication counts
            // as retired and is published.
            if (it->leavesAt) {
                info.state = KeyState::Retired;
                info.retiresAt = project(*it->leavesAt);
            } else if (it->publishAt > now) {
                info.state = KeyState::Unpublished;
                info.publishesAt = project(it->publishAt);
            }
            info.published = Published(alg, now) && info.state != KeyState::Unpublished;
            out.push_back(std::move(info));
        }
    }
    KeyInfo enc;
    enc.kid = "encKey";
    enc.alg = "RSA-OAEP-256";
    enc.use = "enc";
    enc.published = true;
    enc.created = project(started_);
    out.push_back(std::move(enc));
    return out;
}

// Keys() returns a snapshot and has released the lock before the writing starts.
std::string KeyRing::KeysJSON() const {
    json::Writer w;
    w.BeginObject().Key("keys").BeginArray();
    for (const KeyInfo& k : Keys()) {
        w.BeginObject()
            .Member("kid", k.kid)
            .Member("alg", k.alg)
            .Member("use", k.use)
            .Member("state", KeyStateName(k.state))
            .Member("published", k.published)
            .Member("created_at", text::FormatRFC3339(k.created));
        if (k.publishesAt) w.Member("publishes_at", text::FormatRFC3339(*k.publishesAt));
        if (k.retiresAt) w.Member("retires_at", text::FormatRFC3339(*k.retiresAt));
        w.EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
}

}  // namespace mno::signing
