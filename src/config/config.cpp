#include "config/config.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <variant>
#include <vector>

#include "common/text.h"
#include "helpers/fail_on_error.h"

namespace mno::config {

const Error ErrSIAUTHTTLLessThanSINotifyDelay =
    Error::New("SI_AUTH_TTL_SECONDS can't be smaller SI_NOTIFY_DELAY_SECONDS");
const Error ErrWrongErrorMode = Error::New("ERROR_MODE can be \"disabled\" or \"enabled\" only");
const Error ErrWrongKorvanelMode =
    Error::New("KORVANEL_MODE can be \"standart\", \"megafon\" or \"pure-megafon\" only");
const Error ErrWrongAuthenticationMethod =
    Error::New("AUTHENTICATION_METHOD can be \"SIM_OK\", \"USSD_OK\", \"SMS_OTP\" or \"SEAM_OK\" only");
const Error ErrWrongUserInfoDataFormat =
    Error::New("USERINFO_DATA_FORMAT can be \"json\", \"jwe\" or \"nested_jwt\" only");
const Error ErrWrongConsoleJournalSize = Error::New("CONSOLE_JOURNAL_SIZE can be from 1 to 100000 only");

namespace {

template <class E>
struct ModeName {
    std::string_view text;
    E value;
};

constexpr ModeName<ErrorMode> kErrorModes[] = {{"disabled", ErrorMode::Disabled},
                                               {"enabled", ErrorMode::Enabled}};
constexpr ModeName<OperatorVariant> kVariants[] = {{kVariantStandart, OperatorVariant::Standart},
                                                   {kVariantMegafon, OperatorVariant::Megafon},
                                                   {kVariantPureMegafon, OperatorVariant::PureMegafon}};
constexpr ModeName<AuthenticationMethod> kAuthenticationMethods[] = {
    {"SIM_OK", AuthenticationMethod::SimOK},
    {"USSD_OK", AuthenticationMethod::UssdOK},
    {"SMS_OTP", AuthenticationMethod::SMSOTP},
    {"SEAM_OK", AuthenticationMethod::SeamOK}};
constexpr ModeName<DataFormat> kDataFormats[] = {{kFormatJSON, DataFormat::JSON},
                                                 {kFormatJWE, DataFormat::JWE},
                                                 {kFormatNestedJWT, DataFormat::NestedJWT}};
constexpr std::string_view kNotifyJSON = "json";

// The mode a setting's text names exactly (case-sensitive), or wrong.
template <class E, std::size_t N>
Result<E> ParseMode(std::string_view text, const ModeName<E> (&names)[N], const Error& wrong) {
    for (const auto& n : names) {
        if (n.text == text) return n.value;
    }
    return Fail(wrong);
}

struct Int32Field {
    std::int64_t EnvConfig::*member;
};
struct Int64Field {
    std::int64_t EnvConfig::*member;
};
using Target = std::variant<std::string EnvConfig::*, Int32Field, Int64Field, bool EnvConfig::*>;

struct Setting {
    std::string_view env;
    Target target;
    std::string_view fallback;  // default text when the variable is not set
    bool secret = false;        // default comes from the defaults file
};

const std::vector<Setting>& Settings() {
    static const std::vector<Setting> settings = {
        {"VERSION", &EnvConfig::Version, "version_not_set"},
        {"LOG_LEVEL", &EnvConfig::LogLevel, "info"},
        {"KORVANEL_MODE", &EnvConfig::KorvanelMode, "standart"},
        {"ERROR_MODE", &EnvConfig::ErrorMode, "disabled"},
        {"HTTP_INT_PORT", &EnvConfig::HTTPPort, "8013"},
        {"HTTPS_INT_PORT", &EnvConfig::HTTPSPort, "44313"},
        {"PROMETHEUS_INT_PORT", &EnvConfig::PrometheusPort, "9093"},
        {"REQUEST_HEADER_MAX_SIZE", Int32Field{&EnvConfig::RequestHeaderMaxSize}, "10000"},
        {"REQUEST_BODY_MAX_SIZE", Int64Field{&EnvConfig::RequestBodyMaxSize}, "50000"},
        {"REQUEST_READ_HEADER_TIMEOUT_MILLISECONDS",
         Int32Field{&EnvConfig::RequestReadHeaderTimeoutMilliseconds}, "2000"},
        {"REQUEST_READ_TIMEOUT_MILLISECONDS", Int32Field{&EnvConfig::RequestReadTimeoutMilliseconds},
         "30000"},
        {"RESPONSE_WRITE_TIMEOUT_MILLISECONDS", Int32Field{&EnvConfig::ResponseWriteTimeoutMilliseconds},
         "30000"},
        {"IDLE_TIMEOUT_MILLISECONDS", Int32Field{&EnvConfig::IdleTimeoutMilliseconds}, "120000"},
        {"PCR", &EnvConfig::PCR, "81eedf33-e456-6abc-ac69-39768f35d5cf"},
        {"SI_NOTIFY_CONTENT_TYPE", &EnvConfig::SINotifyContentType, "x-www-form-urlencoded"},
        {"AUTHENTICATION_METHOD", &EnvConfig::AuthenticationMethod, "SIM_OK"},
        {"CONTENT_ENCRYPTION_ALGORITHM", &EnvConfig::ContentEncryptionAlgorithm, "A128GCM"},
        {"CONTENT_SIGNING_ALGORITHM", &EnvConfig::ContentSigningAlgorithm, "RS256"},
        {"PUBLIC_KEY", &EnvConfig::PublicKey, "", true},
        {"PRIVATE_KEY", &EnvConfig::PrivateKey, "", true},
        {"SMS_OTP_CODE", &EnvConfig::SMSOTPCode, "", true},
        {"CLIENT_JWKS_URL_AUTH", &EnvConfig::ClientJWKSURLAuth,
         "https://sp-demo.tarnwell-test-mno.test/jwks"},
        {"CLIENT_JWKS_URL_USERINFO", &EnvConfig::ClientJWKSURLUserinfo,
         "https://sp-demo.tarnwell-test-mno.test/jwks"},
        {"CLIENT_NOTIFICATION_URL", &EnvConfig::ClientNotificationURL,
         "https://sp-demo.tarnwell-test-mno.test/notification"},
        {"CLIENT_SMS_OTP_NOTIFICATION_URL", &EnvConfig::ClientSMSOTPNotificationURL,
         "https://sp-demo.tarnwell-test-mno.test/sms-otp-notification"},
        {"CLIENT_REDIRECT_URL", &EnvConfig::ClientRedirectURL,
         "https://sp-demo.tarnwell-test-mno.test/callback"},
        {"CLIENT_ENC_MSISDN_PUBLIC_KEY", &EnvConfig::ClientEncMSISDNPublicKey, "", true},
        {"CLIENT_ENC_MSISDN_PRIVATE_KEY", &EnvConfig::ClientEncMSISDNPrivateKey, "", true},
        {"CLIENT_ID", &EnvConfig::ClientID, "testClient"},
        {"CLIENT_SECRET", &EnvConfig::ClientSecret, "", true},
        {"SI_NOTIFY_DELAY_SECONDS", Int32Field{&EnvConfig::SINotifyDelaySeconds}, "20"},
        {"DI_AUTH_TTL_SECONDS", Int32Field{&EnvConfig::DIAuthTTLSeconds}, "120"},
        {"SI_AUTH_TTL_SECONDS", Int32Field{&EnvConfig::SIAuthTTLSeconds}, "120"},
        {"TOKEN_TTL_SECONDS", Int32Field{&EnvConfig::TokenTTLSeconds}, "900"},
        {"USERINFO_DATA_FORMAT", &EnvConfig::UserinfoDataFormat, "json"},
        {"CLIENT_PUBLIC_ENC_KEY_CACHE_TTL_SECONDS", Int32Field{&EnvConfig::ClientPublicEncKeyCacheTTLSeconds},
         "600"},
        {"CLIENT_PUBLIC_SIG_KEY_CACHE_TTL_SECONDS", Int32Field{&EnvConfig::ClientPublicSigKeyCacheTTLSeconds},
         "600"},
        {"SMS_OTP_NOTIFICATION_DELAY_SECONDS", Int32Field{&EnvConfig::SMSOTPNotificationDelaySeconds}, "2"},
        {"SMS_OTP_ATTEMPTS_COUNT", Int32Field{&EnvConfig::SMSOTPAttemptsCount}, "3"},
        {"CLIENT_VERIFY_SSL", &EnvConfig::ClientVerifySSL, "true"},
        {"STATE_MEMORY_LIMIT_MB", Int32Field{&EnvConfig::StateMemoryLimitMB}, "1024"},
        {"IO_THREADS", Int32Field{&EnvConfig::IOThreads}, "0"},
        {"MAX_CONNECTIONS", Int32Field{&EnvConfig::MaxConnections}, "10000"},
        {"CONSOLE_INT_PORT", &EnvConfig::ConsolePort, "9094"},
        {"CONSOLE_BIND_ADDRESS", &EnvConfig::ConsoleBindAddress, "127.0.0.1"},
        {"CONSOLE_TOKEN", &EnvConfig::ConsoleToken, ""},
        {"CONSOLE_ALLOWED_HOSTS", &EnvConfig::ConsoleAllowedHosts, ""},
        {"CONSOLE_MAX_STREAMS", Int32Field{&EnvConfig::ConsoleMaxStreams}, "16"},
        {"CONSOLE_JOURNAL_SIZE", Int32Field{&EnvConfig::ConsoleJournalSize}, "1000"},
        {"SCENARIOS_FILE", &EnvConfig::ScenariosFile, "data/scenarios.json"},
    };
    return settings;
}

// Base-10 signed integer within [min, max]; an optional leading sign.
std::optional<std::string> ParseInt(std::string_view env, std::string_view text, std::int64_t min,
                                    std::int64_t max, std::string_view typeName, std::int64_t& out) {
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
    if (digits.empty()) return syntaxError();
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return syntaxError();
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - 9) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        }
    }
    const auto limit =
        negative ? static_cast<unsigned long long>(-(min + 1)) + 1 : static_cast<unsigned long long>(max);
    if (overflow || magnitude > limit) {
        return std::string(env) + ": parsing " + text::Quote(text) + " as " + std::string(typeName) +
               ": value out of range";
    }
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return std::nullopt;
}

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

}  // namespace

SecretDefaults ReadDefaultsFile(const std::string& path) {
    SecretDefaults out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = text::TrimSpace(line);
        if (l.empty() || l.front() == '#') continue;
        const auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = text::TrimSpace(l.substr(0, eq));
        std::string_view value = text::TrimSpace(l.substr(eq + 1));
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\''))) {
            value = value.substr(1, value.size() - 2);
        }
        out.insert_or_assign(std::string(name), std::string(value));
    }
    return out;
}

Result<EnvConfig> Load(const Lookup& lookup, const SecretDefaults& secrets) {
    EnvConfig cfg;
    std::vector<std::string> messages;
    for (const auto& s : Settings()) {
        std::string value;
        if (auto v = lookup(s.env)) {
            value = std::move(*v);
        } else if (s.secret) {
            auto it = secrets.find(s.env);
            if (it != secrets.end()) value = it->second;
        } else {
            value = std::string(s.fallback);
        }
        if (value.empty()) continue;  // the zero value
        std::optional<std::string> failure;
        std::visit(
            [&](auto&& target) {
                using T = std::decay_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::string EnvConfig::*>) {
                    cfg.*target = value;
                } else if constexpr (std::is_same_v<T, Int32Field>) {
                    std::int64_t n = 0;
                    failure = ParseInt(s.env, value, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), "a 32-bit integer", n);
                    if (!failure) cfg.*(target.member) = n;
                } else if constexpr (std::is_same_v<T, Int64Field>) {
                    std::int64_t n = 0;
                    failure = ParseInt(s.env, value, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), "a 64-bit integer", n);
                    if (!failure) cfg.*(target.member) = n;
                } else {
                    bool b = false;
                    failure = ParseBool(s.env, value, b);
                    if (!failure) cfg.*target = b;
                }
            },
            s.target);
        if (failure) messages.push_back(std::move(*failure));
    }
    if (!messages.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i > 0) joined += ". ";
            joined += messages[i];
        }
        return Fail(std::move(joined));
    }
    return cfg;
}

std::string CleanKeyText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else if (c != '"' && c != '\'') {
            out += c;
        }
    }
    return out;
}

Status PostProcessAndCheck(EnvConfig& cfg) {
    cfg.PublicKey = CleanKeyText(cfg.PublicKey);
    cfg.PrivateKey = CleanKeyText(cfg.PrivateKey);
    cfg.ClientEncMSISDNPublicKey = CleanKeyText(cfg.ClientEncMSISDNPublicKey);
    cfg.ClientEncMSISDNPrivateKey = CleanKeyText(cfg.ClientEncMSISDNPrivateKey);
    cfg.UserinfoDataFormat = text::ToLower(cfg.UserinfoDataFormat);

    if (cfg.SIAuthTTLSeconds < cfg.SINotifyDelaySeconds) return Fail(ErrSIAUTHTTLLessThanSINotifyDelay);
    MNO_TRY(cfg.Errors, ParseMode<ErrorMode>(cfg.ErrorMode, kErrorModes, ErrWrongErrorMode));
    MNO_TRY(cfg.Variant, ParseMode<OperatorVariant>(cfg.KorvanelMode, kVariants, ErrWrongKorvanelMode));
    MNO_TRY(cfg.Authentication,
            ParseMode<AuthenticationMethod>(cfg.AuthenticationMethod, kAuthenticationMethods,
                                            ErrWrongAuthenticationMethod));
    MNO_TRY(cfg.UserinfoFormat,
            ParseMode<DataFormat>(cfg.UserinfoDataFormat, kDataFormats, ErrWrongUserInfoDataFormat));
    // The journal is allocated whole at start: its size is bounded.
    if (cfg.ConsoleJournalSize < 1 || cfg.ConsoleJournalSize > 100000)
        return Fail(ErrWrongConsoleJournalSize);
    // Any other text than "json" means a form; it is never refused.
    cfg.NotifyEncoding =
        cfg.SINotifyContentType == kNotifyJSON ? NotificationEncoding::JSON : NotificationEncoding::Form;
    return {};
}

std::vector<std::pair<std::string, std::string>> Describe(const EnvConfig& cfg) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : Settings()) {
        std::string value;
        std::visit(
            [&](auto&& target) {
                using T = std::decay_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::string EnvConfig::*>) {
                    value = cfg.*target;
                } else if constexpr (std::is_same_v<T, Int32Field> || std::is_same_v<T, Int64Field>) {
                    value = std::to_string(cfg.*(target.member));
                } else {
                    value = cfg.*target ? "true" : "false";
                }
            },
            s.target);
        const bool secret = s.secret || s.env == "CONSOLE_TOKEN";
        // A short secret (the SMS OTP code) is hidden whole: its last four characters would be all of it.
        if (secret && !value.empty()) value = value.size() <= 8 ? std::string("***") : text::Mask(value);
        out.emplace_back(std::string(s.env), std::move(value));
    }
    return out;
}

EnvConfig GetConfigFromEnv() {
    const auto secrets = ReadDefaultsFile("data/defaults.env");
    auto cfg = Load(
        [](std::string_view name) -> std::optional<std::string> {
            const char* v = std::getenv(std::string(name).c_str());
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        },
        secrets);
    if (!cfg) helpers::Fatal(cfg.error(), "fail get config from Env");
    if (auto st = PostProcessAndCheck(*cfg); !st) helpers::Fatal(st.error(), "incorrect config");
    return std::move(*cfg);
}

}  // namespace mno::config
