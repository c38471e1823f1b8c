#include "customregexp/customregexp.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

namespace mno::customregexp {
namespace {

// Compiles a built-in pattern; one that does not compile is a programming error.
// The objects are never destroyed, so matching stays valid during static destruction.
const RE2& MustCompile(std::string_view pattern) {
    const auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()));
    if (!re->ok()) {
        std::fprintf(stderr, "customregexp: bad pattern %.*s: %s\n", static_cast<int>(pattern.size()),
                     pattern.data(), re->error().c_str());
        std::abort();
    }
    return *re;
}

const RE2& CodeChallenge() {
    static const RE2& re = MustCompile(kCodeChallengePattern);
    return re;
}

const RE2& LoginHint() {
    static const RE2& re = MustCompile(kLoginHintPattern);
    return re;
}

// Builds both patterns at start-up, as the first request would otherwise pay for it.
[[maybe_unused]] const bool kCompiled = (CodeChallenge(), LoginHint(), true);

}  // namespace

bool MatchCodeChallenge(std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), CodeChallenge());
}

bool MatchLoginHint(std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), LoginHint());
}

}  // namespace mno::customregexp
