// The service's own signing keys: one per algorithm (RS256, PS256, ES256),
// the RSA encryption key beside them, and the key set that publishes them.
//
// At start RS256 and PS256 sign with the RSA key of PRIVATE_KEY, published
// under the kids "sigKey" and "sigKey-ps256"; ES256 signs with the P-256 key
// given (or one made at start), kid "sigKey-es256"; the same RSA key is
// "encKey", which never rotates. A key set is published for the algorithms
// in use (SetAlgorithmsInUse; RS256 always): with RS256 alone and no rotation
// it is byte for byte the key set the service has always published.
//
// Rotate makes a new key for every algorithm in use. The new key signs at
// once; its kid is the old kid's base ("sigKey", "sigKey-ps256",
// "sigKey-es256"), "-" and the first 16 characters of its RFC 7638
// thumbprint, so a kid never names two different keys, across restarts too.
// The keys it replaces are "retired": still published for the grace period
// (counted from the rotation), then gone. With a publish delay the new key is
// "unpublished" for that long: it signs but the key set does not show it
// (what a client with a cached key set must survive). Every lifetime runs on
// the time source's monotonic clock, so the console's clock moves them.
//
// Interval rotation runs from Tick(), which the owner calls from a timer set
// to NextDue() (signing::Rotator); the ring has no thread or timer of its own.
// Every key a rotation makes stays for the grace period, so rotations are
// bounded: while an algorithm holds kMaxKeysPerAlgorithm keys, Rotate fails
// with ErrTooManyKeys until the oldest retired one leaves. The key-set text
// is rebuilt only when it changes (start, rotation, a publication or a
// retirement falling due) and handed out as a shared immutable string.
// Safe from any thread; Rotate generates keys outside the lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time_source.h"
#include "crypt/key.h"
#include "crypt/signature.h"

namespace mno::signing {

using crypt::SigAlg;

// The keys one algorithm may hold at once: the one that signs and the
// retired ones still in their grace period.
inline constexpr std::size_t kMaxKeysPerAlgorithm = 16;

// Rotate's refusal while an algorithm holds kMaxKeysPerAlgorithm keys.
extern const Error ErrTooManyKeys;

struct Options {
    crypt::KeyHandle rsaKey;           // PRIVATE_KEY: RS256 and PS256 at start, encKey always
    std::string ecPrivateKeyPem;       // EC_PRIVATE_KEY (PKCS#8 PEM); empty: a key made at start
    std::chrono::seconds grace{3600};  // KEY_ROTATION_GRACE_SECONDS
    std::chrono::seconds interval{0};  // KEY_ROTATION_INTERVAL_SECONDS; 0: never
};

// What signs a token of one algorithm now.
struct Signer {
    std::string kid;
    crypt::KeyHandle key;
    SigAlg alg = SigAlg::RS256;
};

enum class KeyState { Current, Retired, Unpublished };
[[nodiscard]] std::string_view KeyStateName(KeyState state);

// One key as GET /api/keys lists it. Times are wall-clock projections of the
// monotonic lifetimes (now + what remains), so they follow the console clock.
struct KeyInfo {
    std::string kid;
    std::string alg;  // "RS256", "PS256", "ES256", or "RSA-OAEP-256" for encKey
    std::string use;  // "sig" or "enc"
    KeyState state = KeyState::Current;
    bool published = false;  // in the key set now (an algorithm not in use is not)
    TimeSource::WallTime created;
    std::optional<TimeSource::WallTime> publishesAt;  // unpublished keys
    std::optional<TimeSource::WallTime> retiresAt;    // retired keys: when they leave the key set
};

class KeyRing {
  public:
    // Errors: no RSA key, an EC_PRIVATE_KEY that is not a P-256 PKCS#8 key
    // ("signing, EC_PRIVATE_KEY, err: <cause>"), a negative duration.
    [[nodiscard]] static Result<std::unique_ptr<KeyRing>> Make(Options options, const TimeSource& time);

    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    // The key that signs alg now (RS256, PS256 or ES256; HS256 is no key of
    // the service and gives RS256's). Never empty.
    [[nodiscard]] Signer SignerFor(SigAlg alg) const;

    // The key of alg the service signed with under kid, while the ring still
    // holds it (current, retired within its grace, or not yet published);
    // empty otherwise. For reading the service's own tokens back.
    [[nodiscard]] crypt::KeyHandle KeyFor(std::string_view kid, SigAlg alg) const;

    // Which algorithms the key set publishes; RS256 is always in use.
    void SetAlgorithmsInUse(const std::vector<SigAlg>& algs);
    // The same with the list computed under the ring's lock: callers that
    // change what the list is made of (the clients table) and then call this
    // publish what holds after the last of their changes, whatever the order
    // in which concurrent calls arrive.
    void SetAlgorithmsInUseFrom(const std::function<std::vector<SigAlg>()>& current);
    [[nodiscard]] std::vector<SigAlg> AlgorithmsInUse() const;

    // The key set as /oidc/jwks serves it (with its final line break).
    [[nodiscard]] std::shared_ptr<const std::string> PublishedKeySet();

    // New keys for every algorithm in use (see above). publishDelay <= 0:
    // published at once. Fails when key generation fails, or with
    // ErrTooManyKeys; nothing changes then. Slow (RSA key generation): call
    // it off the I/O threads.
    [[nodiscard]] Status Rotate(TimeSource::Duration publishDelay = {});

    // Interval rotation when it is due; retired keys past their grace leave.
    // Returns the rotation's failure, if any; the next try is then an
    // interval later. Slow when it rotates: call it off the I/O threads.
    [[nodiscard]] Status Tick();
    // When Tick next has something to do (a rotation, a publication or a
    // retirement), on the monotonic clock; nullopt: nothing ahead.
    [[nodiscard]] std::optional<TimeSource::MonoTime> NextDue() const;

    // Every key, signing keys by algorithm (RS256, PS256, ES256; newest
    // first), then encKey.
    [[nodiscard]] std::vector<KeyInfo> Keys() const;
    // {"keys":[{"kid","alg","use","state","published","created_at",
    // "publishes_at"?,"retires_at"?}...]} with RFC 3339 times.
    [[nodiscard]] std::string KeysJSON() const;

    // The RSA key the service decrypts with ("encKey").
    [[nodiscard]] const crypt::KeyHandle& EncryptionKey() const { return rsaKey_; }

  private:
    struct Entry {
        std::string kid;
        SigAlg alg = SigAlg::RS256;
        crypt::KeyHandle key;
        std::string jwk;  // the JWK text as published, made once
        TimeSource::MonoTime created;
        TimeSource::MonoTime publishAt;
        std::optional<TimeSource::MonoTime> leavesAt;  // set when retired: rotation + grace
    };

    KeyRing(Options options, const TimeSource& time) : options_(std::move(options)), time_(time) {}

    [[nodiscard]] static Result<Entry> MakeEntry(SigAlg alg, crypt::KeyHandle key, std::string kid,
                                                 TimeSource::MonoTime now, TimeSource::MonoTime publishAt);
    // mu_ held.
    [[nodiscard]] bool InUse(SigAlg alg) const;
    // In use, or left use less than a grace period ago: its keys are in the key set.
    [[nodiscard]] bool Published(SigAlg alg, TimeSource::MonoTime now) const;
    void ChangeInUse(std::vector<SigAlg> inUse);
    void Prune(TimeSource::MonoTime now);
    void Rebuild(TimeSource::MonoTime now);
    [[nodiscard]] std::optional<TimeSource::MonoTime> NextChange(TimeSource::MonoTime now) const;
    [[nodiscard]] Status RotateAt(TimeSource::Duration publishDelay);
    // True when one of algs holds kMaxKeysPerAlgorithm keys (takes mu_).
    [[nodiscard]] bool Full(const std::vector<SigAlg>& algs);

    const Options options_;
    const TimeSource& time_;
    crypt::KeyHandle rsaKey_;       // immutable after Make
    std::string encJwk_;            // immutable after Make
    TimeSource::MonoTime started_;  // immutable after Make

    mutable std::mutex mu_;  // guards everything below
    // Per algorithm (index SigAlg), newest last; the newest signs.
    std::vector<Entry> entries_[3];
    std::vector<SigAlg> inUse_{SigAlg::RS256};
    // Per algorithm: until when it stays published after it left use.
    std::array<std::optional<TimeSource::MonoTime>, 3> lingerUntil_;
    std::shared_ptr<const std::string> published_;
    std::optional<TimeSource::MonoTime> nextChange_;  // when published_ is next out of date
    std::optional<TimeSource::MonoTime> nextRotation_;
};

}  // namespace mno::signing
