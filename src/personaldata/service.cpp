/*
 * Turns a directory of JSON files into an in-memory map from scope name to claims object and
 * answers lookups against it. Loading lists, reads and decodes the files one after another into a
 * local map, which takes the place of scopeClaims_ only when the last file has succeeded. The
 * query methods read that map without a lock, so loading has to finish before other threads call
 * them; until then they find no loaded scopes. Claims is the single lookup into the map, and
 * GetClaimsByScope goes through it.
 */
#include "personaldata/service.h"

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
#include "helpers/fail_on_error.h"
#include "platform/files.h"

namespace mno::personaldata {

const Error ErrFailTypeAssert = Error::New("fail type assert");

namespace {

constexpr std::string_view kDataFileSuffix = ".json";
constexpr std::string_view kKYCPlainScope = "mc_kyc_plain";
constexpr std::string_view kOpenIDPrefix = "openid ";

// The names of the data files in dir, in byte order. A directory that is
// missing or cannot be read has no data files.
std::vector<std::string> ListDataFiles(std::string_view dir) {
    // The sort decides which file wins when two share a scope, whatever order the directory
    // listing has. "a.b.json" and "a.json" both hold scope "a"; 'b' sorts before 'j', so "a.json"
    // is loaded last and its claims stay.
    std::vector<std::string> names;
    for (std::string& name : platform::ListDirectory(dir)) {
        if (name.ends_with(kDataFileSuffix)) names.push_back(std::move(name));
    }
    // char_traits<char> compares as unsigned bytes.
    std::sort(names.begin(), names.end());
    return names;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    // An empty dir yields the bare name, which is relative to the working directory; adding a
    // slash there would point at the file system root.
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    return path.append(name);
}

// The scope a data file holds: its name up to the first dot.
std::string ScopeOf(std::string_view name) {
    // "mc_kyc_plain.v2.json" gives "mc_kyc_plain". Without a dot, find returns npos and substr
    // takes the whole name.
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
    // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
    // read from a broken one. errno is saved before fclose, which may overwrite it.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return Fail("read " + path + ": " + ErrnoText(err));
    return content;
}

// The data set keeps every number as a double, as it is written back out. A
// number beyond the range of a double (parsed as infinity) is refused.
Status NumbersToDouble(boost::json::value& v) {
    // Walks arrays and objects recursively and converts in place. Integers beyond 2^53 are
    // rounded: 9007199254740993 becomes 9007199254740992. On a failure the values visited earlier
    // stay converted, so the caller must discard the whole value.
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

// A claims object from a data file's content: a JSON object, or null for none.
Result<boost::json::object> DecodeClaims(std::string_view content) {
    MNO_TRY(boost::json::value v, json::ParseWhole(content));
    // Fails for anything but an object or null, naming the kind found.
    MNO_TRY_STATUS(json::ReadStringFields(v, {}));
    // Only null or an object gets this far, which get_object below depends on.
    if (v.is_null()) return boost::json::object();
    MNO_TRY_STATUS(NumbersToDouble(v));
    return std::move(v.get_object());
}

}  // namespace

Service::Service(std::shared_ptr<logger::Logger> logger, Config config,
                 std::shared_ptr<ExpiringCache<crypt::PublicKey>> cacheServiceProviderPublicEncKey,
                 std::shared_ptr<httphelper::Client> httpClient)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      cacheServiceProviderPublicEncKey_(std::move(cacheServiceProviderPublicEncKey)),
      httpClient_(std::move(httpClient)) {}

std::expected<void, LoadFailure> Service::TryLoadPremiumInfo(std::string_view dir) {
    // Collecting into a local map lets every early return below leave scopeClaims_ untouched.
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
        // Counted before the move in the next statement empties the object.
        const std::size_t count = claims->size();
        loaded.insert_or_assign(scope, std::make_shared<const boost::json::object>(std::move(*claims)));
        logger_->Infof("personaldata service, for scope: {}, found: {} claims", scope, count);
    }
    // This releases the previous claims objects, so a pointer obtained from Claims must not be
    // used across another load.
    scopeClaims_ = std::move(loaded);
    return {};
}

void Service::LoadPremiumInfo(std::string_view dir) {
    auto loaded = TryLoadPremiumInfo(dir);
    if (!loaded) helpers::Fatal(loaded.error().err, loaded.error().message);
}

SupportedScopes Service::GetSupportedScopes() const {
    SupportedScopes out;
    out.scopes.reserve(scopeClaims_.size() + 1);
    out.diScopes.reserve(scopeClaims_.size() + 1);
    // The fixed scope is listed even when no file was loaded, hence the extra place reserved
    // above. With only "x.json" loaded, scopes is "mc_kyc_plain", "x" and diScopes is "openid
    // mc_kyc_plain", "openid x".
    out.scopes.emplace_back(kKYCPlainScope);
    out.diScopes.push_back(std::string(kOpenIDPrefix).append(kKYCPlainScope));
    for (const auto& [scope, claims] : scopeClaims_) {
        out.scopes.push_back(scope);
        out.diScopes.push_back(std::string(kOpenIDPrefix).append(scope));
    }
    out.siScopes = out.diScopes;
    return out;
}

std::vector<std::string> Service::GetClaimsByScope(const std::vector<std::string>& scopes) const {
    std::vector<std::string> names;
    // The views point at keys inside the stored claims objects, which do not change during the
    // call. Views into names would break when that vector grows and moves its strings. Scopes
    // holding {a, b} and {b, c} give a, b, c.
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

const boost::json::object* Service::Claims(std::string_view scope) const {
    // The map's transparent comparator allows the search by string_view without building a string.
    const auto it = scopeClaims_.find(scope);
    return it == scopeClaims_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Service> NewService(
    std::shared_ptr<logger::Logger> logger, Config config,
    std::shared_ptr<ExpiringCache<crypt::PublicKey>> cacheServiceProviderPublicEncKey,
    std::shared_ptr<httphelper::Client> httpClient) {
    return std::make_shared<Service>(std::move(logger), std::move(config),
                                     std::move(cacheServiceProviderPublicEncKey), std::move(httpClient));
}

}  // namespace mno::personaldata
