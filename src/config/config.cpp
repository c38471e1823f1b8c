/*
 * Builds the service's EnvConfig from environment variables, driven by one table of settings whose
 * rows hold a name, a default, a rendering and, where needed, a conversion and a check. Load picks
 * a text for each row and converts it; Check then runs the rows' checks, which may refuse the
 * start, add warnings or set mode members, so it has to follow Load. The two are tied by position:
 * loaded.taken[i] belongs to row i of Settings(). Describe renders a finished config back to text
 * with secrets masked, and GetConfigFromEnv runs the whole sequence and ends the process on
 * failure.
 */
#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "helpers/fail_on_error.h"
#include "logger/logger.h"
#include "platform/process.h"

namespace mno::config {

// Returned by the check in the SI_AUTH_TTL_SECONDS row, which compares two settings and so can't
// be part of either one's conversion.
const Error ErrSIAUTHTTLLessThanSINotifyDelay =
    Error::New("SI_AUTH_TTL_SECONDS can't be smaller SI_NOTIFY_DELAY_SECONDS");
// The Mode rows keep a reference to their error, not a copy, so these objects must live as long as
// the settings table.
const Error ErrWrongErrorMode = Error::New("ERROR_MODE can be \"disabled\" or \"enabled\" only");
const Error ErrWrongKorvanelMode =
    Error::New("KORVANEL_MODE can be \"standart\", \"megafon\" or \"pure-megafon\" only");
const Error ErrWrongAuthenticationMethod =
    Error::New("AUTHENTICATION_METHOD can be \"SIM_OK\", \"USSD_OK\", \"SMS_OTP\" or \"SEAM_OK\" only");
const Error ErrWrongUserInfoDataFormat =
    Error::New("USERINFO_DATA_FORMAT can be \"json\", \"jwe\" or \"nested_jwt\" only");
const Error ErrWrongConsoleJournalSize = Error::New("CONSOLE_JOURNAL_SIZE can be from 1 to 100000 only");

namespace {

// Pairs the text of a mode with its enum value. The same table serves both directions: ModeNamed
// for reading a setting, TextOf for showing it.
template <class E>
struct ModeName {
    std::string_view text;
    E value;
};

// The Mode rows hold these tables by reference too. A new enum value needs an entry here, or its
// text can't be set and it renders as an empty text.
constexpr ModeName<ErrorMode> kErrorModes[] = {{"disabled", ErrorMode::Disabled},
                                               {"enabled", ErrorMode::Enabled}};
constexpr ModeName<OperatorVariant> kVariants[] = {{"standart", OperatorVariant::Standart},
                                                   {"megafon", OperatorVariant::Megafon},
                                                   {"pure-megafon", OperatorVariant::PureMegafon}};
constexpr ModeName<AuthenticationMethod> kAuthenticationMethods[] = {
    {"SIM_OK", AuthenticationMethod::SimOK},
    {"USSD_OK", AuthenticationMethod::UssdOK},
    {"SMS_OTP", AuthenticationMethod::SMSOTP},
    {"SEAM_OK", AuthenticationMethod::SeamOK}};
constexpr ModeName<DataFormat> kDataFormats[] = {
    {"json", DataFormat::JSON}, {"jwe", DataFormat::JWE}, {"nested_jwt", DataFormat::NestedJWT}};
// SI_NOTIFY_CONTENT_TYPE: exactly "json" means JSON; any other text a form.
constexpr ModeName<NotificationEncoding> kNotifyEncodings[] = {
    {"json", NotificationEncoding::JSON}, {"x-www-form-urlencoded", NotificationEncoding::Form}};

template <class E, std::size_t N>
std::string_view TextOf(E value, const ModeName<E> (&names)[N]) {
    for (const auto& n : names) {
        if (n.value == value) return n.text;
    }
    // A value without an entry gives an empty view, not an error.
    return {};
}

// The mode a setting's text names exactly (case-sensitive).
template <class E, std::size_t N>
std::optional<E> ModeNamed(std::string_view text, const ModeName<E> (&names)[N]) {
    for (const auto& n : names) {
        if (n.text == text) return n.value;
    }
    return std::nullopt;
}

// Base-10 signed integer within [min, max]; an optional leading sign.
std::optional<std::string> ParseInt(std::string_view env, std::string_view text, std::int64_t min,
                                    std::int64_t max, std::string_view typeName, std::int64_t& out) {
    // Returns the failure message, or nullopt once out is set; out is left untouched on failure.
    // The message names the variable and quotes the whole text, sign included.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    const auto syntaxError = [&] {
        return std::string(env) + ": parsing " + text::Quote(text) + " as " + std::string(typeName) +
               ": invalid syntax";
    };
    // Catches the empty text and a sign with nothing after it, such as "-".
    if (digits.empty()) return syntaxError();
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return syntaxError();
        // Below this bound magnitude * 10 + 9 still fits, whatever the digit. Past it the loop
        // goes on instead of returning, so that a stray character further right is still reported
        // as invalid syntax and not as out of range.
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - 9) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        }
    }
    // Negating min directly would overflow for the 64-bit minimum, so one is added before and
    // after. For 32 bits: min + 1 is -2147483647, negated 2147483647, plus one 2147483648, the
    // largest magnitude a negative number may have.
    const auto limit =
        negative ? static_cast<unsigned long long>(-(min + 1)) + 1 : static_cast<unsigned long long>(max);
    if (overflow || magnitude > limit) {
        return std::string(env) + ": parsing " + text::Quote(text) + " as " + std::string(typeName) +
               ": value out of range";
    }
    // The negation is done in unsigned arithmetic, where it can't overflow, even for the minimum.
    // For "-5", 0 - 5 wraps to 2^64 - 5 and the cast turns that into -5.
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return std::nullopt;
}

// Narrows the accepted range only: the target is still a 64-bit integer, so members behind Int32
// rows must be declared as std::int64_t.
std::optional<std::string> ParseInt32(std::string_view env, std::string_view text, std::int64_t& out) {
    return ParseInt(env, text, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), "a 32-bit integer", out);
}

// Accepts exactly the spellings listed; "yes", "on" or "tRUE" is a syntax error. The returns use
// the comma operator to set out first and then report no failure.
std::optional<std::string> ParseBool(std::string_view env, std::string_view text, bool& out) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
        if (text == t) return out = true, std::nullopt;
    }
    for (auto f : kFalse) {
        if (text == f) return out = false, std::nullopt;
    }
    return std::string(env) + ": parsing " + text::Quote(text) + " as a boolean: invalid syntax";
}

// A port number as a listener takes it: one to five decimal digits.
std::optional<unsigned> PortNumber(std::string_view text) {
    // Five digits at most keep n at 99999 or less, so the sum can't overflow before the range
    // test. "00080" is 80; "+80" and "80 " are refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    return n;
}

// scheme "://" host, as every outbound call and redirect needs; the rest is not judged.
bool HasSchemeAndHost(std::string_view url) {
    const auto sep = url.find("://");
    // An empty scheme is refused here, which also makes scheme.front() below valid.
    if (sep == std::string_view::npos || sep == 0) return false;
    const std::string_view scheme = url.substr(0, sep);
    const auto schemeChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    };
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) || !std::ranges::all_of(scheme, schemeChar))
        return false;
    std::string_view authority = url.substr(sep + 3);
    // Cuts off path, query and fragment. When none is there find_first_of gives npos and substr
    // keeps the whole text.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Drops user information up to the last "@": "u:p@host:8443" becomes "host:8443". Without this
    // the ":" inside it would be taken for the one before the port.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 address holds colons of its own, so it is judged by its brackets:
    // "[::1]:443" passes with "]" at 4, "[]" fails with "]" at 1. The second test is needed
    // because npos is greater than 1 as well.
    if (authority.starts_with('['))
        return authority.find(']') > 1 && authority.find(']') != std::string_view::npos;
    return !authority.substr(0, authority.find(':')).empty();
}

// The typed value a row reads and writes: a member of EnvConfig, or a member of one of its records.
template <auto... Path>
auto& At(EnvConfig& c) {
    // The fold applies the member pointers from left to right: <&EnvConfig::Listener,
    // &L::BodyMaxBytes> becomes (c.*Listener).*BodyMaxBytes. The path is part of the type, so a
    // row's lambdas need not capture it.
    return (c.*....*Path);
}
template <auto... Path>
const auto& At(const EnvConfig& c) {
    return (c.*....*Path);
}

using RowCheck = std::function<Status(const Taken&, EnvConfig&, Warnings&)>;

// The rows' kinds. Each gives the conversion, the rendering and the checks that every setting of its kind
// has.

template <auto... Path>
Setting Text(std::string_view name, std::string_view fallback, std::string_view meaning,
             RowCheck check = {}) {
    // The plainest kind: its conversion can't fail, so whatever a text must fulfil is left to the
    // optional check.
    return {.name = name,
            .fallback = fallback,
            .meaning = meaning,
            .convert = [](std::string_view text, EnvConfig& c) -> std::optional<std::string> {
                At<Path...>(c) = std::string(text);
                return std::nullopt;
            },
            .check = std::move(check),
            .render = [](const EnvConfig& c) { return std::string(At<Path...>(c)); }};
}

// A secret whose default is in data/defaults.env.
template <auto... Path>
Setting SecretText(std::string_view name, std::string_view meaning) {
    // The empty fallback is a placeholder: with fromDefaultsFile set, Load looks in the defaults
    // file's map instead of the fallback.
    Setting s = Text<Path...>(name, "", meaning).Secret();
    s.fromDefaultsFile = true;
    return s;
}

// A PEM text, possibly on one line: cleaned on loading (see CleanKeyText).
template <auto... Path>
Setting Key(std::string_view name, std::string_view meaning) {
    Setting s = SecretText<Path...>(name, meaning);
    // Replaces the conversion that Text gave the row; rendering and secrecy stay. The member
    // therefore holds the cleaned text, while Taken keeps the text as it was read.
    s.convert = [](std::string_view text, EnvConfig& c) -> std::optional<std::string> {
        At<Path...>(c) = CleanKeyText(text);
        return std::nullopt;
    };
    return s;
}

// A URL that outbound calls or redirects use: without scheme and host it is taken, with a warning.
template <auto... Path>
Setting URL(std::string_view name, std::string_view fallback, std::string_view meaning) {
    // The lambda keeps name as a view, so rows must be built with string literals or other texts
    // that outlive the table.
    return Text<Path...>(name, fallback, meaning, [name](const Taken& t, EnvConfig&, Warnings& w) -> Status {
        // An empty text fails this test as well and gets the warning.
        if (!HasSchemeAndHost(t.text)) {
            w.push_back(fmt::format("{} {} is not a URL with scheme and host (such as https://host/path)",
                                    name, text::Quote(t.text)));
        }
        return {};
    });
}

template <auto... Path>
Setting Int32(std::string_view name, std::string_view fallback, std::string_view meaning,
              RowCheck check = {}) {
    // The member is handed to ParseInt32 by reference and keeps its former value when the text is
    // refused.
    return {.name = name,
            .fallback = fallback,
            .meaning = meaning,
            .convert = [name](std::string_view text,
                              EnvConfig& c) { return ParseInt32(name, text, At<Path...>(c)); },
            .check = std::move(check),
            .render = [](const EnvConfig& c) { return std::to_string(At<Path...>(c)); }};
}

template <auto... Path>
Setting Int64(std::string_view name, std::string_view fallback, std::string_view meaning) {
    // Takes no check, so Check passes over rows of this kind; a text that doesn't fit 64 bits is
    // already refused by the conversion in Load.
    return {.name = name,
            .fallback = fallback,
            .meaning = meaning,
            .convert =
                [name](std::string_view text, EnvConfig& c) {
                    return ParseInt(name, text, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), "a 64-bit integer",
                                    At<Path...>(c));
                },
            .render = [](const EnvConfig& c) { return std::to_string(At<Path...>(c)); }};
}

// A lifetime or a delay in whole seconds (32-bit). A negative one is taken, with a
// warning that says what it does.
template <auto... Path>
Setting Seconds(std::string_view name, std::string_view fallback, std::string_view meaning,
                std::string_view whenNegative, RowCheck first = {}) {
    return Int32<Path...>(
        name, fallback, meaning,
        [name, whenNegative, first](const Taken& t, EnvConfig& c, Warnings& w) -> Status {
            // The row's own check goes first; if it refuses the value there is no point in warning
            // about it.
            if (first) MNO_TRY_STATUS(first(t, c, w));
            // Reads the converted member, not the text, so it needs Load to have run. An empty
            // text leaves nothing converted and the member as it was.
            if (const auto v = At<Path...>(c); v < 0) {
                w.push_back(
                    fmt::format("{} {} is negative (it takes 0 or more seconds): {}", name, v, whenNegative));
            }
            return {};
        });
}

// Milliseconds (32-bit).
template <auto... Path>
Setting Millis(std::string_view name, std::string_view fallback, std::string_view meaning) {
    return {.name = name,
            .fallback = fallback,
            .meaning = meaning,
            .convert =
                [name](std::string_view text, EnvConfig& c) {
                    // Parsed into a plain number first because the member is a chrono duration; it
                    // is assigned when parsing succeeded and left alone otherwise.
                    std::int64_t n = 0;
                    auto failure = ParseInt32(name, text, n);
                    if (!failure) At<Path...>(c) = std::chrono::milliseconds(n);
                    return failure;
                },
            .render = [](const EnvConfig& c) { return std::to_string(At<Path...>(c).count()); }};
}

template <auto... Path>
Setting Bool(std::string_view name, std::string_view fallback, std::string_view meaning) {
    return {.name = name,
            .fallback = fallback,
            .meaning = meaning,
            .convert = [name](std::string_view text,
                              EnvConfig& c) { return ParseBool(name, text, At<Path...>(c)); },
            .render = [](const EnvConfig& c) { return std::string(At<Path...>(c) ? "true" : "false"); }};
}

// A listening port, 1-65535. An empty one, or 0, would bind a random port: that
// ends the start, unless 0 (or empty) switches the listener off.
template <auto... Path>
Setting Port(std::string_view name, std::string_view fallback, std::string_view meaning,
             bool zeroSwitchesOff) {
    return {.name = name,
            .fallback = fallback,
            .meaning = meaning,
            .convert = [](std::string_view text, EnvConfig& c) -> std::optional<std::string> {
                // Reports no failure here: a text that is no port is stored as 0 and the check
                // below refuses it. A bad port is therefore reported by Check, not among the
                // messages that Load joins.
                At<Path...>(c) = static_cast<std::uint16_t>(PortNumber(text).value_or(0));
                return std::nullopt;
            },
            .check = [name, zeroSwitchesOff](const Taken& t, EnvConfig&, Warnings&) -> Status {
                // Judges the text again, because the stored 0 can't tell "0" from "99999" or
                // "abc". Empty counts as 0, so both pass exactly when zeroSwitchesOff is set,
                // while a text that is no port fails either way.
                const auto port = t.text.empty() ? std::optional<unsigned>(0) : PortNumber(t.text);
                if (port && (*port != 0 || zeroSwitchesOff)) return {};
                return Fail(fmt::format("{} {} is not a port (1-65535{})", name, text::Quote(t.text),
                                        zeroSwitchesOff ? "; 0 or empty: off" : ""));
            },
            .render = [](const EnvConfig& c) { return std::to_string(At<Path...>(c)); }};
}

// A mode: one of a fixed set of texts, compared exactly (after lower-casing
// when the mode ignores letter case); any other text ends the start with wrong.
template <auto... Path, class E, std::size_t N>
Setting Mode(std::string_view name, std::string_view fallback, std::string_view meaning,
             const ModeName<E> (&names)[N], const Error& wrong, bool anyCase = false) {
    // There is no conversion: the check both compares the text and sets the member. Before Check
    // has run the member doesn't reflect the setting. A variable set to an empty text is refused,
    // since no table has an empty entry.
    return {.name = name,
            .fallback = fallback,
            .meaning = meaning,
            .check = [&names, &wrong, anyCase](const Taken& t, EnvConfig& c, Warnings&) -> Status {
                // With anyCase the table's own texts must be in lower case, as the input is
                // lowered and the comparison is exact: "JWE" becomes "jwe" and is found.
                const auto mode = ModeNamed(anyCase ? text::ToLower(t.text) : t.text, names);
                if (!mode) return Fail(wrong);
                At<Path...>(c) = *mode;
                return {};
            },
            .render = [&names](const EnvConfig& c) { return std::string(TextOf(At<Path...>(c), names)); }};
}

Setting LogLevel() {
    return Text<&EnvConfig::LogLevel>(
        "LOG_LEVEL", "info", "Threshold of the service log.",
        [](const Taken& t, EnvConfig&, Warnings& w) -> Status {
            // The text is kept as given even when it names no level; the row warns and lets the
            // start go on.
            if (!logger::LevelNamed(t.text)) {
                w.push_back(
                    fmt::format("LOG_LEVEL {} is not a level (panic, fatal, error, warn, warning, info, "
                                "debug or trace, in any letter case): the debug threshold applies",
                                text::Quote(t.text)));
            }
            return {};
        });
}

// Never refused: any other text than "json" means a form, with a warning when it is not the form's own name.
Setting NotifyContentType() {
    return {
        .name = "SI_NOTIFY_CONTENT_TYPE",
        .fallback = "x-www-form-urlencoded",
        .meaning = "Body format of the SI notifications.",
        .check = [](const Taken& t, EnvConfig& c, Warnings& w) -> Status {
            // Set here because the row has no conversion. The comparison is case-sensitive, so
            // "JSON" selects the form and also gets the warning below.
            c.NotifyEncoding = t.text == "json" ? NotificationEncoding::JSON : NotificationEncoding::Form;
            if (!ModeNamed(t.text, kNotifyEncodings)) {
                w.push_back(
                    fmt::format("SI_NOTIFY_CONTENT_TYPE {} is neither \"json\" nor "
                                "\"x-www-form-urlencoded\": notifications are sent as a form",
                                text::Quote(t.text)));
            }
            return {};
        },
        .render = [](const EnvConfig& c) { return std::string(TextOf(c.NotifyEncoding, kNotifyEncodings)); }};
}

// A data file named on purpose must be there and readable; the default one
// may be missing (none then).
Status NamedFileThere(std::string_view setting, std::string_view what, std::string_view fallback,
                      const Taken& t) {
    // t.set tells a path from the environment from the built-in default. A variable set to an
    // empty text is let through like an unset one.
    if (!t.set || t.text.empty()) return {};
    std::error_code ec;
    // The overload with an error code doesn't throw. ec itself isn't read: the status alone
    // decides what is reported.
    const auto status = std::filesystem::status(t.text, ec);
    std::string_view problem;
    if (!std::filesystem::exists(status)) {
        problem = "does not exist";
    } else if (!std::filesystem::is_regular_file(status)) {
        // Directories and devices end up here; a symbolic link is followed, so a link to a regular
        // file passes.
        problem = "is not a file";
    } else if (!std::ifstream(t.text, std::ios::binary)) {
        // Opening the file is the test for read permission; the temporary stream closes it again
        // at once.
        problem = "cannot be read";
    }
    if (problem.empty()) return {};
    return Fail(fmt::format("{} {} {} (it names {}; unset, {} is read when it exists)", setting,
                            text::Quote(t.text), problem, what, fallback));
}

// Gives NamedFileThere the shape of a RowCheck. The path repeated here is used in the message, so
// it must be changed together with the fallback in the SCENARIOS_FILE row.
Status ScenariosFileThere(const Taken& t, EnvConfig&, Warnings&) {
    return NamedFileThere("SCENARIOS_FILE", "the scenario table", "data/scenarios.json", t);
}

// As above, for CLIENTS_FILE and the fallback in its row.
Status ClientsFileThere(const Taken& t, EnvConfig&, Warnings&) {
    return NamedFileThere("CLIENTS_FILE", "the clients table", "data/clients.json", t);
}

// Refuses the value, unlike the Seconds rows, which take a negative one with a warning. The key
// rotation rows use it: -1 ends the start, 0 passes.
Status NotNegative(std::string_view name, std::int64_t value) {
    if (value >= 0) return {};
    return Fail(fmt::format("{} {} is negative (a number of seconds, 0 or more)", name, value));
}

}  // namespace

const std::vector<Setting>& Settings() {
    using L = ListenerSettings;
    // Built on the first call and kept for the life of the program, so references and name views
    // taken from it stay valid. The order of the rows matters: Load fills taken in it, and
    // messages, warnings, the later checks and Describe's output follow it. To add a setting, add
    // a row; its words then also count in NearMisses.
    static const std::vector<Setting> settings = {
        Text<&EnvConfig::Version>("VERSION", "version_not_set", "Version text reported by /version."),
        LogLevel(),
        Mode<&EnvConfig::Variant>("KORVANEL_MODE", "standart", "Operator protocol variant.", kVariants,
                                  ErrWrongKorvanelMode),
        Mode<&EnvConfig::Errors>("ERROR_MODE", "disabled",
                                 "Random protocol errors in the authorization flows.", kErrorModes,
                                 ErrWrongErrorMode),
        Port<&EnvConfig::HTTPPort>("HTTP_INT_PORT", "8013", "Port of the plain HTTP listener.", false),
        Port<&EnvConfig::HTTPSPort>("HTTPS_INT_PORT", "44313", "Port of the HTTPS listener.", false),
        Port<&EnvConfig::PrometheusPort>("PROMETHEUS_INT_PORT", "9093", "Port of the metrics listener.",
                                         false),
        Int32<&EnvConfig::Listener, &L::HeaderMaxBytes>("REQUEST_HEADER_MAX_SIZE", "10000",
                                                        "Largest request header block in bytes."),
        Int64<&EnvConfig::Listener, &L::BodyMaxBytes>(
            "REQUEST_BODY_MAX_SIZE", "50000", "Largest request body in bytes that an endpoint reads."),
        Millis<&EnvConfig::Listener, &L::ReadHeaderTimeout>(
            "REQUEST_READ_HEADER_TIMEOUT_MILLISECONDS", "2000", "Time allowed for a request's header block."),
        Millis<&EnvConfig::Listener, &L::ReadTimeout>(
            "REQUEST_READ_TIMEOUT_MILLISECONDS", "30000",
            "Time allowed for a whole request from its first byte."),
        Millis<&EnvConfig::Listener, &L::WriteTimeout>("RESPONSE_WRITE_TIMEOUT_MILLISECONDS", "30000",
                                                       "Time allowed for writing a reply."),
        Millis<&EnvConfig::Listener, &L::IdleTimeout>("IDLE_TIMEOUT_MILLISECONDS", "120000",
                                                      "How long a kept-alive connection may wait."),
        Text<&EnvConfig::PCR>("PCR", "81eedf33-e456-6abc-ac69-39768f35d5cf",
                              "The subscriber's pseudonymous customer reference."),
        NotifyContentType(),
        Mode<&EnvConfig::Authentication>("AUTHENTICATION_METHOD", "SIM_OK",
                                         "The authentication method the service claims.",
                                         kAuthenticationMethods, ErrWrongAuthenticationMethod),
        Text<&EnvConfig::ContentEncryptionAlgorithm>("CONTENT_ENCRYPTION_ALGORITHM", "A128GCM",
                                                     "JWE enc of personal data."),
        Text<&EnvConfig::ContentSigningAlgorithm>("CONTENT_SIGNING_ALGORITHM", "RS256",
                                                  "JWS alg of personal data sent as nested JWT."),
        Key<&EnvConfig::PublicKey>("PUBLIC_KEY", "The service's RSA public key, PEM."),
        Key<&EnvConfig::PrivateKey>("PRIVATE_KEY", "The service's RSA private key, PEM."),
        SecretText<&EnvConfig::SMSOTPCode>("SMS_OTP_CODE", "The one code the SMS OTP confirmation accepts."),
        URL<&EnvConfig::ClientJWKSURLAuth>("CLIENT_JWKS_URL_AUTH",
                                           "https://sp-demo.tarnwell-test-mno.test/jwks",
                                           "The client's key set for request objects."),
        URL<&EnvConfig::ClientJWKSURLUserinfo>("CLIENT_JWKS_URL_USERINFO",
                                               "https://sp-demo.tarnwell-test-mno.test/jwks",
                                               "The client's key set for personal-data encryption."),
        URL<&EnvConfig::ClientNotificationURL>("CLIENT_NOTIFICATION_URL",
                                               "https://sp-demo.tarnwell-test-mno.test/notification",
                                               "The client's notification endpoint."),
        URL<&EnvConfig::ClientSMSOTPNotificationURL>(
            "CLIENT_SMS_OTP_NOTIFICATION_URL", "https://sp-demo.tarnwell-test-mno.test/sms-otp-notification",
            "Where SMS OTP notifications go."),
        URL<&EnvConfig::ClientRedirectURL>("CLIENT_REDIRECT_URL",
                                           "https://sp-demo.tarnwell-test-mno.test/callback",
                                           "The client's one registered redirect URI."),
        Key<&EnvConfig::ClientEncMSISDNPublicKey>("CLIENT_ENC_MSISDN_PUBLIC_KEY",
                                                  "Public half of the encrypted-MSISDN key pair, PEM."),
        Key<&EnvConfig::ClientEncMSISDNPrivateKey>("CLIENT_ENC_MSISDN_PRIVATE_KEY",
                                                   "Private half of the encrypted-MSISDN key pair, PEM."),
        Text<&EnvConfig::ClientID>("CLIENT_ID", "testClient", "The configured client's id."),
        SecretText<&EnvConfig::ClientSecret>("CLIENT_SECRET", "The configured client's secret."),
        Seconds<&EnvConfig::SINotifyDelaySeconds>(
            "SI_NOTIFY_DELAY_SECONDS", "20", "Delay of the SI notification; lifetime of an SMS OTP session.",
            "notifications go at once and SMS OTP sessions never expire"),
        Seconds<&EnvConfig::DIAuthTTLSeconds>("DI_AUTH_TTL_SECONDS", "120",
                                              "Lifetime of an authorization code.", "codes never expire"),
        Seconds<&EnvConfig::SIAuthTTLSeconds>("SI_AUTH_TTL_SECONDS", "120", "Lifetime of an SI request.",
                                              "SI requests never expire and their expires_in is negative",
                                              [](const Taken&, EnvConfig& c, Warnings&) -> Status {
                                                  // Compares two converted members, which works
                                                  // because Load converts every row before Check runs
                                                  // the first check. With a delay of 20 a lifetime of
                                                  // 20 passes and 19 is refused.
                                                  if (c.SIAuthTTLSeconds < c.SINotifyDelaySeconds)
                                                      return Fail(ErrSIAUTHTTLLessThanSINotifyDelay);
                                                  return {};
                                              }),
        Seconds<&EnvConfig::TokenTTLSeconds>(
            "TOKEN_TTL_SECONDS", "900", "Lifetime of an access token and of the ID token.",
            "access tokens never expire, while their expires_in and the ID token's exp say they have"),
        Mode<&EnvConfig::UserinfoFormat>("USERINFO_DATA_FORMAT", "json", "Personal-data format.",
                                         kDataFormats, ErrWrongUserInfoDataFormat, true),
        Seconds<&EnvConfig::ClientPublicEncKeyCacheTTLSeconds>(
            "CLIENT_PUBLIC_ENC_KEY_CACHE_TTL_SECONDS", "600",
            "How long the client's fetched encryption key is reused.", "a fetched key is kept for good"),
        Seconds<&EnvConfig::ClientPublicSigKeyCacheTTLSeconds>(
            "CLIENT_PUBLIC_SIG_KEY_CACHE_TTL_SECONDS", "600",
            "How long the client's fetched signing keys are reused.", "fetched keys are kept for good"),
        Seconds<&EnvConfig::SMSOTPNotificationDelaySeconds>("SMS_OTP_NOTIFICATION_DELAY_SECONDS", "2",
                                                            "Delay of the SMS OTP notification.",
                                                            "the SMS OTP notification goes at once"),
        Int32<&EnvConfig::SMSOTPAttemptsCount>("SMS_OTP_ATTEMPTS_COUNT", "3",
                                               "Code entries allowed per SMS OTP session."),
        Bool<&EnvConfig::ClientVerifySSL>("CLIENT_VERIFY_SSL", "true",
                                          "Whether outbound HTTPS calls verify certificates."),
        Int32<&EnvConfig::StateMemoryLimitMB>("STATE_MEMORY_LIMIT_MB", "1024",
                                              "Memory budget of stored state."),
        Int32<&EnvConfig::IOThreads>("IO_THREADS", "0", "Threads serving every listener."),
        Int32<&EnvConfig::MaxConnections>("MAX_CONNECTIONS", "10000",
                                          "Open connections per listener; past it new ones wait."),
        Port<&EnvConfig::ConsolePort>("CONSOLE_INT_PORT", "9094", "Port of the console.", true),
        Text<&EnvConfig::ConsoleBindAddress>("CONSOLE_BIND_ADDRESS", "127.0.0.1",
                                             "Address the console listens on."),
        Text<&EnvConfig::ConsoleToken>("CONSOLE_TOKEN", "", "The console's bearer token.").Secret(),
        Text<&EnvConfig::ConsoleAllowedHosts>("CONSOLE_ALLOWED_HOSTS", "",
                                              "Host names the console answers besides its own."),
        Int32<&EnvConfig::ConsoleMaxStreams>("CONSOLE_MAX_STREAMS", "16", "Event streams open at once."),
        Int32<&EnvConfig::ConsoleJournalSize>(
            "CONSOLE_JOURNAL_SIZE", "1000", "How many recent events the console's journal keeps.",
            // The journal is allocated whole at start: its size is bounded.
            [](const Taken&, EnvConfig& c, Warnings&) -> Status {
                // Tests the member after conversion: 1 and 100000 pass, 0 and 100001 end the
                // start.
                if (c.ConsoleJournalSize < 1 || c.ConsoleJournalSize > 100000)
                    return Fail(ErrWrongConsoleJournalSize);
                return {};
            }),
        Text<&EnvConfig::ScenariosFile>("SCENARIOS_FILE", "data/scenarios.json",
                                        "The test subscribers' scenario table.", ScenariosFileThere),
        Text<&EnvConfig::ClientsFile>("CLIENTS_FILE", "data/clients.json",
                                      "More clients besides the configured one.", ClientsFileThere),
        Text<&EnvConfig::RegistrationToken>("REGISTRATION_TOKEN", "",
                                            "Bearer token of dynamic client registration; empty: none.")
            .Secret(),
        Key<&EnvConfig::ECPrivateKey>("EC_PRIVATE_KEY", "P-256 key (PEM) for ES256; empty: made at start."),
        Int32<&EnvConfig::KeyRotationIntervalSeconds>(
            "KEY_ROTATION_INTERVAL_SECONDS", "0", "Rotate the signing keys every N seconds; 0 never.",
            [](const Taken&, EnvConfig& c, Warnings&) {
                return NotNegative("KEY_ROTATION_INTERVAL_SECONDS", c.KeyRotationIntervalSeconds);
            }),
        Int32<&EnvConfig::KeyRotationGraceSeconds>(
            "KEY_ROTATION_GRACE_SECONDS", "3600", "How long a retired key stays in the key set.",
            [](const Taken&, EnvConfig& c, Warnings&) {
                return NotNegative("KEY_ROTATION_GRACE_SECONDS", c.KeyRotationGraceSeconds);
            }),
    };
    return settings;
}

// Gives the spelling used in the setting itself, such as "megafon" for OperatorVariant::Megafon.
// These overloads share their name with the row template Text, whose calls are told apart by their
// explicit member pointers.
std::string_view Text(OperatorVariant v) {
    return TextOf(v, kVariants);
}
std::string_view Text(AuthenticationMethod m) {
    return TextOf(m, kAuthenticationMethods);
}
std::string_view Text(DataFormat f) {
    return TextOf(f, kDataFormats);
}

SecretDefaults ReadDefaultsFile(const std::string& path) {
    SecretDefaults out;
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives an empty map, not an error; the secrets without a variable
    // then stay empty.
    if (!in) return out;
    std::string line;
    while (std::getline(in, line)) {
        // Trimming also removes the carriage return that getline leaves on lines ending in CR LF.
        std::string_view l = text::TrimSpace(line);
        if (l.empty() || l.front() == '#') continue;
        // Split at the first "=", so a value may itself contain "=", as Base64 padding does. A
        // line without one is skipped.
        const auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = text::TrimSpace(l.substr(0, eq));
        std::string_view value = text::TrimSpace(l.substr(eq + 1));
        // One matching pair of quotes is taken off. The length test keeps a lone quote from
        // counting as both the opening and the closing one.
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\''))) {
            value = value.substr(1, value.size() - 2);
        }
        // The last line for a name wins. Name and value are copied because the views point into
        // line, which the next getline overwrites.
        out.insert_or_assign(std::string(name), std::string(value));
    }
    return out;
}

// Chooses the text for each row and converts it, without running any check. A variable wins over
// the default; the default is the row's fallback, or for secrets the entry in the defaults file.
Result<Loaded> Load(const Lookup& lookup, const SecretDefaults& secrets) {
    Loaded loaded;
    std::vector<std::string> messages;
    for (const auto& s : Settings()) {
        // Added before anything can skip the row, so that taken has one entry per row and the same
        // index fits both. The reference holds until the next emplace_back.
        Taken& taken = loaded.taken.emplace_back();
        // A variable that exists but is empty counts as set: it blocks the default and leaves the
        // text empty.
        if (auto v = lookup(s.name)) {
            taken = {std::move(*v), true};
        } else if (s.fromDefaultsFile) {
            // Without an entry the text stays empty and set stays false.
            auto it = secrets.find(s.name);
            if (it != secrets.end()) taken.text = it->second;
        } else {
            taken.text = std::string(s.fallback);
        }
        // An empty number or boolean is thus no syntax error: the conversion is passed over, but
        // the row's check still sees the empty text later.
        if (taken.text.empty()) continue;  // the zero value
        if (!s.convert) continue;          // read by its check
        // Failures are gathered instead of returned at once, so that one start reports every text
        // that can't be converted.
        if (auto failure = s.convert(taken.text, loaded.config)) messages.push_back(std::move(*failure));
    }
    if (!messages.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Two bad numbers read as "A: parsing ... invalid syntax. B: parsing ... value out of
            // range".
            if (i > 0) joined += ". ";
            joined += messages[i];
        }
        return Fail(std::move(joined));
    }
    return loaded;
}

// Stops at the first check that fails, whereas Load gathers its failures. The caller gets the
// warnings on success only, as they are held back until all checks have passed.
Result<EnvConfig> Check(Loaded loaded, Warnings& warnings) {
    const auto& settings = Settings();
    // These checks come first and in this order (the first failure is the one
    // reported); every other check follows in table order.
    static constexpr std::string_view kFirst[] = {"SI_AUTH_TTL_SECONDS",  "ERROR_MODE",
                                                  "KORVANEL_MODE",        "AUTHENTICATION_METHOD",
                                                  "USERINFO_DATA_FORMAT", "CONSOLE_JOURNAL_SIZE"};
    std::vector<std::size_t> order;
    for (const auto name : kFirst) {
        // Looks the row up by name, so moving it within the table changes nothing here. A name
        // that has no row would be passed over silently.
        const auto it = std::ranges::find(settings, name, &Setting::name);
        if (it != settings.end()) order.push_back(static_cast<std::size_t>(it - settings.begin()));
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        // Adds the rows not yet listed. Those appended by this loop have smaller indices than i,
        // so a hit can only come from kFirst and each row is checked once.
        if (std::ranges::find(order, i) == order.end()) order.push_back(i);
    }
    EnvConfig& cfg = loaded.config;
    // Warnings are kept per row because the checks don't run in table order; joined afterwards,
    // they come out in table order all the same.
    std::vector<Warnings> byRow(settings.size());
    for (const auto i : order) {
        if (!settings[i].check) continue;
        // The check gets the text and the config together: some rows judge the text, some the
        // converted member, and the modes write their member here.
        MNO_TRY_STATUS(settings[i].check(loaded.taken[i], cfg, byRow[i]));
    }
    for (auto& w : byRow) std::ranges::move(w, std::back_inserter(warnings));
    // cfg is a reference into loaded, so without the move the config would be copied.
    return std::move(cfg);
}

// Makes a PEM text usable that was squeezed onto one line: the two characters backslash and "n"
// become a line break, and quotes are dropped wherever they stand. The input "A\nB" with its
// quotes and a literal backslash gives A, a line break and B.
std::string CleanKeyText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The bound is tested before the next character is read, so a backslash at the very end is
        // kept as it is. A backslash before any other letter is kept too.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else if (c != '"' && c != '\'') {
            out += c;
        }
    }
    return out;
}

// Shows the values in effect, not the texts that were read: a port given as "08013" appears as
// 8013, and an unknown notification type as "x-www-form-urlencoded". The pairs come in table
// order.
std::vector<std::pair<std::string, std::string>> Describe(const EnvConfig& cfg) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : Settings()) {
        // An empty secret is left empty instead of masked, which shows that none is set.
        std::string value = s.render(cfg);
        // A short secret (the SMS OTP code) is hidden whole: its last four characters would be all of it.
        if (s.secret && !value.empty()) value = value.size() <= 8 ? std::string("***") : text::Mask(value);
        out.emplace_back(std::string(s.name), std::move(value));
    }
    return out;
}

namespace {

// Splits a name at underscores and lowers the letters, so that names compare by their words. Empty
// pieces are dropped: "_SI__Auth" gives "si" and "auth".
std::vector<std::string> Words(std::string_view name) {
    std::vector<std::string> words;
    // start ends one past the size: for "A_B" it goes 0, 2, 4. The "<=" is harmless because find
    // and substr accept a start equal to the size.
    for (std::size_t start = 0; start <= name.size();) {
        auto end = name.find('_', start);
        if (end == std::string_view::npos) end = name.size();
        if (end > start) words.push_back(text::ToLower(name.substr(start, end - start)));
        start = end + 1;
    }
    return words;
}

// Edits (insert, delete, substitute, swap two neighbours) between a and b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
    // row and column stand for the empty text, which is i deletions or j insertions away.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of deleting a character, inserting one, or matching or replacing the
            // last pair.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours count as one edit instead of two: "PROT" is 1 away from "PORT".
            // The tests on i and j keep the indices from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The same words in another order, or one word missing or added. Only for
// settings of three words or more: a shorter name with a word added is
// another program's own setting more often than a slip (NODE_VERSION, GOOGLE_CLIENT_ID).
bool SameWords(std::vector<std::string> candidate, std::vector<std::string> setting) {
    if (setting.size() < 3) return false;
    // Sorting makes the comparison independent of word order, and std::ranges::includes requires
    // it. The parameters are copies, so the callers' lists keep their order.
    std::ranges::sort(candidate);
    std::ranges::sort(setting);
    if (candidate == setting) return true;
    // With equal lengths the size test below fails, so lists of the same length match when they
    // are equal and not otherwise. SMS_OTP_ATTEMPTS matches SMS_OTP_ATTEMPTS_COUNT: three words,
    // all among the four.
    const auto& shorter = candidate.size() < setting.size() ? candidate : setting;
    const auto& longer = candidate.size() < setting.size() ? setting : candidate;
    return longer.size() == shorter.size() + 1 && std::ranges::includes(longer, shorter);
}

}  // namespace

// Looks for variables that seem to be misspelt settings and suggests for each the closest row.
// Nothing is corrected: the misspelt variable stays without effect and the caller gets a warning
// to show.
Warnings NearMisses(const std::vector<std::string>& names) {
    const auto& settings = Settings();
    std::set<std::string, std::less<>> settingWords;
    for (const auto& s : settings) {
        for (auto& w : Words(s.name)) settingWords.insert(std::move(w));
    }
    Warnings out;
    for (const auto& name : names) {
        // An exact name is a known setting, not a slip.
        if (std::ranges::find(settings, name, &Setting::name) != settings.end()) continue;
        const auto words = Words(name);
        // At least one word must be spelt as in some setting. This passes over unrelated variables
        // such as HOME before the costly comparison, and it also means that a one-word name with a
        // typo is not reported.
        if (std::ranges::none_of(words, [&](const std::string& w) { return settingWords.contains(w); }))
            continue;
        // The names in the table are in upper case, so a setting written in lower case is found at
        // distance 0.
        const std::string upper = [&] {
            std::string u(name);
            for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return u;
        }();
        std::string_view meant;
        std::size_t best = std::numeric_limits<std::size_t>::max();
        for (const auto& s : settings) {
            // Short names get one edit instead of two, since two edits would turn them into
            // something quite different.
            const std::size_t limit = std::min(upper.size(), s.name.size()) >= 8 ? 2 : 1;
            // Names whose lengths differ by more than the limit are further apart than it.
            const std::size_t gap =
                upper.size() > s.name.size() ? upper.size() - s.name.size() : s.name.size() - upper.size();
            // limit + 1 stands for "too far" and saves filling the distance table.
            std::size_t d = gap > limit ? limit + 1 : EditDistance(upper, s.name);
            // Beyond the limit the words decide. TTL_TOKEN_SECONDS is many edits away from
            // TOKEN_TTL_SECONDS but has the same words, so it scores 3, just behind the 2 edits
            // allowed. The maximum means no match, as it is never less than best.
            if (d > limit)
                d = SameWords(words, Words(s.name)) ? limit + 1 : std::numeric_limits<std::size_t>::max();
            // The strict comparison keeps the first row in table order when two are equally close.
            if (d < best) {
                best = d;
                meant = s.name;
            }
        }
        if (!meant.empty()) out.push_back(fmt::format("unknown setting {}, did you mean {}?", name, meant));
    }
    return out;
}

// The order of the steps counts: conversions first, then the search for misspelt names, then the
// checks. A failed conversion thus ends the start before any warning has been gathered.
EnvConfig GetConfigFromEnv(Warnings& warnings) {
    // The path is relative, so the file is looked for under the working directory.
    const auto secrets = ReadDefaultsFile("data/defaults.env");
    auto loaded = Load(
        [](std::string_view name) -> std::optional<std::string> {
            // getenv needs a terminated string, which a view doesn't promise, hence the temporary
            // std::string.
            const char* v = std::getenv(std::string(name).c_str());
            if (v == nullptr) return std::nullopt;
            // Copied at once, because the memory behind v belongs to the environment.
            return std::string(v);
        },
        secrets);
    // The code below dereferences loaded, so it relies on Fatal not returning; the same holds for
    // cfg further down.
    if (!loaded) helpers::Fatal(loaded.error(), "fail get config from Env");
    // Replaces whatever the caller's list held. Check appends to it, so the misspelt names come
    // before the warnings of the rows.
    warnings = NearMisses(platform::EnvironmentNames());
    // loaded is moved from here on and must not be read again.
    auto cfg = Check(std::move(*loaded), warnings);
    if (!cfg) helpers::Fatal(cfg.error(), "incorrect config");
    return std::move(*cfg);
}

}  // namespace mno::config
