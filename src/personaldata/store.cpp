/*
 * Holds the claims of each scope in memory and builds the premium-info and KYC reply bodies from
 * them. Loading decodes every data file into a local map, swaps it in and then rebuilds the
 * supported-scope lists and lookup set derived from it. PremiumInfo merges the claims of the
 * requested scopes, while KYC compares asserted claims with those on record through match. Both
 * find their data through Claims, where a caller's overrides come before the loaded set. The
 * replies are plain JSON; nothing here signs or encrypts them.
 */
#include "personaldata/store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "helpers/fail_on_error.h"
#include "mchelper/scope.h"
#include "platform/files.h"

namespace mno::personaldata {

namespace {

constexpr std::string_view kDataFileSuffix = ".json";
constexpr std::string_view kSubject = "sub";
constexpr std::string_view kMatchSuffix = "_match";
// The three results of a KYC comparison: equal to the record, on record but not equal, and no such
// claim on record.
constexpr std::string_view kMatched = "Y";
constexpr std::string_view kDiffers = "N-AV";
constexpr std::string_view kNotOnRecord = "N-NA";

// The names of the data files in dir, in byte order. A directory that is
// missing or cannot be read has no data files.
std::vector<std::string> ListDataFiles(std::string_view dir) {
    // Sorted names make the outcome repeatable when several files map to one scope, since the
    // loader lets the later one replace the earlier.
    std::vector<std::string> names;
    for (std::string& name : platform::ListDirectory(dir)) {
        if (name.ends_with(kDataFileSuffix)) names.push_back(std::move(name));
    }
    // char_traits<char> compares as unsigned bytes.
    std::sort(names.begin(), names.end());
    return names;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    // A slash is added only where dir lacks one: "data" and "x.json" give "data/x.json", and
    // "data/" gives the same.
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    return path.append(name);
}

// The scope a data file holds: its name up to the first dot.
std::string ScopeOf(std::string_view name) {
    return std::string(name.substr(0, name.find('.')));
}

std::string ErrnoText(int err) {
    return std::generic_category().message(err);
}

Result<std::string> ReadFile(const std::string& path) {
    std::FILE* f = platform::OpenFile(path, "rb");
    if (f == nullptr) return Fail("open " + path + ": " + ErrnoText(errno));
    std::string content;
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    // The read loop stops on an error just as it does at the end of the file, so without this
    // check a truncated file would go on to the decoder. errno is taken before fclose can change
    // it.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return Fail("read " + path + ": " + ErrnoText(err));
    return content;
}

// A claims object from a data file's content: a JSON object, or null for none.
Result<boost::json::object> DecodeClaims(std::string_view content) {
    MNO_TRY(boost::json::value v, json::ParseWhole(content));
    // Fails for anything but an object or null, naming the kind found.
    MNO_TRY_STATUS(json::ReadStringFields(v, {}));
    // A null file still yields an entry for its scope: the scope counts as supported and has no
    // claims.
    if (v.is_null()) return boost::json::object();
    MNO_TRY_STATUS(NumbersToDouble(v));
    return std::move(v.get_object());
}

}  // namespace

// Gives loaded numbers one representation, so an integer 30 in a file is held as 30.0. Assigning
// to v is sound because the old number is read out before it is replaced. Strings, booleans and
// null pass through unchanged.
Status NumbersToDouble(boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::int64:
            v = static_cast<double>(v.get_int64());
            break;
        case boost::json::kind::uint64:
            v = static_cast<double>(v.get_uint64());
            break;
        case boost::json::kind::double_:
            if (!std::isfinite(v.get_double())) return Fail("number out of range of a double");
            break;
        case boost::json::kind::array:
            for (auto& e : v.get_array()) MNO_TRY_STATUS(NumbersToDouble(e));
            break;
        case boost::json::kind::object:
            for (auto& kv : v.get_object()) MNO_TRY_STATUS(NumbersToDouble(kv.value()));
            break;
        default:
            break;
    }
    return {};
}

Store::Store(std::shared_ptr<logger::Logger> logger) : logger_(std::move(logger)) {
    // The fixed entry is there before anything is loaded.
    scopeClaims_.clear();
    // Makes the fixed scope known to IsSupportedScope even if no load ever happens.
    RebuildScopes();
}

std::expected<void, LoadFailure> Store::TryLoadPremiumInfo(std::string_view dir) {
    ScopeClaims loaded;
    for (const auto& name : ListDataFiles(dir)) {
        const std::string path = JoinPath(dir, name);
        const std::string scope = ScopeOf(name);
        auto content = ReadFile(path);
        if (!content) {
            return std::unexpected(
                LoadFailure{"personaldata service, fail read file: " + path, content.error()});
        }
        auto claims = DecodeClaims(*content);
        if (!claims) {
            return std::unexpected(
                LoadFailure{"personaldata service, fail decode file content: " + *content, claims.error()});
        }
        // Must be read before the object is moved into the map, as the log line needs the count
        // afterwards.
        const std::size_t count = claims->size();
        loaded.insert_or_assign(scope, std::make_shared<const boost::json::object>(std::move(*claims)));
        logger_->Infof("personaldata service, for scope: {}, found: {} claims", scope, count);
    }
    // Reached only when every file was read and decoded, so a failed load leaves both the claims
    // and the scope lists as they were.
    scopeClaims_ = std::move(loaded);
    // Has to follow the assignment above, because it derives the lists from scopeClaims_; run
    // earlier, it would publish the previous scopes.
    RebuildScopes();
    return {};
}

void Store::LoadPremiumInfo(std::string_view dir) {
    auto loaded = TryLoadPremiumInfo(dir);
    if (!loaded) helpers::Fatal(loaded.error().err, loaded.error().message);
}

// Recomputes everything derived from scopeClaims_ and must be called after each change to that
// map. The lists are built in a local value first and then moved into supported_.
void Store::RebuildScopes() {
    SupportedScopes out;
    out.scopes.reserve(scopeClaims_.size() + 1);
    out.diScopes.reserve(scopeClaims_.size() + 1);
    out.scopes.emplace_back(mchelper::kScopeKYCPlain);
    out.diScopes.push_back(std::string(mchelper::kOpenIDPrefix).append(mchelper::kScopeKYCPlain));
    for (const auto& [scope, claims] : scopeClaims_) {
        out.scopes.push_back(scope);
        out.diScopes.push_back(std::string(mchelper::kOpenIDPrefix).append(scope));
    }
    out.siScopes = out.diScopes;
    supported_ = std::move(out);
    // Filled from supported_.scopes because out has been moved from. Clearing first drops scopes
    // that the new data set no longer has.
    supportedSet_.clear();
    for (const auto& scope : supported_.scopes) supportedSet_.insert(scope);
}

bool Store::IsSupportedScope(std::string_view value) const {
    return supportedSet_.contains(value);
}

std::vector<std::string> Store::GetClaimsByScope(const std::vector<std::string_view>& scopes) const {
    std::vector<std::string> names;
    // Refers to key text owned by the claims objects, not to the strings in names, which may move
    // as the vector grows.
    std::unordered_set<std::string_view> seen;
    for (const auto& scope : scopes) {
        const boost::json::object* claims = Claims(scope);
        if (claims == nullptr) continue;
        for (const auto& kv : *claims) {
            const std::string_view name(kv.key().data(), kv.key().size());
            if (seen.insert(name).second) names.emplace_back(name);
        }
    }
    return names;
}

const boost::json::object* Store::Claims(std::string_view scope, const ScopeOverrides* overrides) const {
    if (overrides != nullptr) {
        // An override replaces the loaded claims of its scope as a whole; the two are not merged.
        // An entry holding a null pointer therefore hides the loaded scope and gives nullptr.
        if (const auto it = overrides->find(scope); it != overrides->end()) return it->second.get();
    }
    const auto it = scopeClaims_.find(scope);
    return it == scopeClaims_.end() ? nullptr : it->second.get();
}

namespace {

// Removes matches in one pass from left to right and does not search the joined result again:
// taking "openid " out of "openopenid id x" leaves "openid x". The text to remove must not be
// empty, or pos would never advance.
std::string RemoveAll(std::string_view s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0;;) {
        const std::size_t at = s.find(what, pos);
        if (at == std::string_view::npos) return out.append(s.substr(pos));
        out.append(s.substr(pos, at - pos));
        pos = at + what.size();
    }
}

// The caller must have checked is_number, since the default branch reads the value as a double.
double NumberOf(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::int64:
            return static_cast<double>(v.get_int64());
        case boost::json::kind::uint64:
            return static_cast<double>(v.get_uint64());
        default:
            return v.get_double();
    }
}

}  // namespace

bool match(const boost::json::value& asserted, const boost::json::value& onRecord) {
    // The type of the asserted value selects the comparison, and the recorded value must be of the
    // same type. Asserted 30 matches a recorded 30.0, but the string "30" does not.
    if (asserted.is_string()) return onRecord.is_string() && asserted.get_string() == onRecord.get_string();
    // Numbers compare by value, as the doubles both sides are read as.
    if (asserted.is_number()) return onRecord.is_number() && NumberOf(asserted) == NumberOf(onRecord);
    if (asserted.is_bool()) return onRecord.is_bool() && asserted.get_bool() == onRecord.get_bool();
    return false;
}

PersonalData Store::PremiumInfo(std::string_view scope, const ScopeOverrides* overrides) const {
    // The prefix is removed before splitting because it ends in the very space that separates
    // values.
    const std::string values = RemoveAll(scope, mchelper::kOpenIDPrefix);
    boost::json::object reply;
    // Every single space separates two values, so "a  b" holds an empty value.
    for (std::size_t pos = 0; pos <= values.size();) {
        std::size_t end = values.find(' ', pos);
        // The last value has no space after it and runs to the end of the string.
        if (end == std::string::npos) end = values.size();
        if (const boost::json::object* claims =
                Claims(std::string_view(values).substr(pos, end - pos), overrides)) {
            // A later scope value's claim replaces an earlier one of the same name.
            for (const auto& kv : *claims) reply.insert_or_assign(kv.key(), kv.value());
        }
        // Steps over the space. After the last value this is size() + 1, which ends the loop; a
        // trailing space instead leaves pos at size() and gives one more, empty value.
        pos = end + 1;
    }

    PersonalData out;
    out.Body = json::Encode(reply);
    // The names come from the merged reply, so a claim found in several scopes is listed once.
    json::Writer names;
    names.BeginArray();
    for (const auto& kv : reply) names.String(kv.key());
    names.EndArray();
    out.XClaims = names.Take();
    return out;
}

PersonalData Store::KYC(const boost::json::object* claims, const ScopeOverrides* overrides,
                        const std::string* subjectOverride) const {
    boost::json::value subject;  // null without an mc_authn "sub"
    // An override of the subject comes before any recorded one, even when it is an empty string.
    if (subjectOverride != nullptr) {
        subject = *subjectOverride;
    } else if (const boost::json::object* authn = Claims(mchelper::kScopeAuthn, overrides)) {
        if (const boost::json::value* sub = authn->if_contains(kSubject)) subject = *sub;
    }
    const boost::json::object* onRecord = Claims(mchelper::kScopeKYCPlain, overrides);

    boost::json::object reply;
    // Later members end in "_match", so no asserted claim can overwrite the subject.
    reply.emplace(kSubject, std::move(subject));
    json::Writer names;
    names.BeginArray().String(kSubject);
    if (claims != nullptr) {
        for (const auto& [name, asserted] : *claims) {
            names.String(name);
            std::string_view result = kNotOnRecord;
            // Without a KYC record every claim stays "N-NA". A claim recorded as null does exist,
            // so it gives "N-AV". Asserting a=1, b=2, c=3 against a record of a=1, b=5 gives
            // a_match "Y", b_match "N-AV" and c_match "N-NA", with the claim list "sub", "a", "b",
            // "c".
            if (const boost::json::value* recorded = onRecord ? onRecord->if_contains(name) : nullptr) {
                result = match(asserted, *recorded) ? kMatched : kDiffers;
            }
            reply.insert_or_assign(std::string(name).append(kMatchSuffix), result);
        }
    }
    names.EndArray();
    return PersonalData{json::Encode(reply), names.Take()};
}

}  // namespace mno::personaldata
