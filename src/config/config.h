// The service's settings. One table (Settings(), in config.cpp) gives every
// setting its name, default, type, validation, meaning and whether it is
// secret; the loader reads the environment once at start through that table
// into the typed records below, which the rest of the service reads. The
// settings shown by the console and the warnings at start are rendered from
// the same table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/modes.h"

namespace mno::config {

// What every listener that serves requests from outside (the two service
// listeners and the console) takes from the settings.
struct ListenerSettings {
    std::int64_t HeaderMaxBytes = 0;                 // REQUEST_HEADER_MAX_SIZE; 0 or less: 1 MiB
    std::int64_t BodyMaxBytes = 0;                   // REQUEST_BODY_MAX_SIZE; 0 or less: no body is read
    std::chrono::milliseconds ReadHeaderTimeout{0};  // 0 or less: none (also below)
    std::chrono::milliseconds ReadTimeout{0};        // the whole request from its first byte
    std::chrono::milliseconds WriteTimeout{0};       // the reply
    std::chrono::milliseconds IdleTimeout{0};        // a kept-alive connection's wait for its next request
};

// Every setting, typed, in table order. Filled only by the loader; read-only afterwards.
struct EnvConfig {
    std::string Version;
    std::string LogLevel;  // as the logger reads it
    OperatorVariant Variant = OperatorVariant::Standart;
    ErrorMode Errors = ErrorMode::Disabled;
    std::uint16_t HTTPPort = 0;
    std::uint16_t HTTPSPort = 0;
    std::uint16_t PrometheusPort = 0;
    ListenerSettings Listener;
    std::string PCR;
    NotificationEncoding NotifyEncoding = NotificationEncoding::Form;
    AuthenticationMethod Authentication = AuthenticationMethod::SimOK;
    std::string ContentEncryptionAlgorithm;
    std::string ContentSigningAlgorithm;
    std::string PublicKey;  // PEM texts, cleaned (see CleanKeyText)
    std::string PrivateKey;
    std::string SMSOTPCode;
    std::string ClientJWKSURLAuth;
    std::string ClientJWKSURLUserinfo;
    std::string ClientNotificationURL;
    std::string ClientSMSOTPNotificationURL;
    std::string ClientRedirectURL;
    std::string ClientEncMSISDNPublicKey;
    std::string ClientEncMSISDNPrivateKey;
    std::string ClientID;
    std::string ClientSecret;
    std::int64_t SINotifyDelaySeconds = 0;
    std::int64_t DIAuthTTLSeconds = 0;
    std::int64_t SIAuthTTLSeconds = 0;
    std::int64_t TokenTTLSeconds = 0;
    DataFormat UserinfoFormat = DataFormat::JSON;
    std::int64_t ClientPublicEncKeyCacheTTLSeconds = 0;
    std::int64_t ClientPublicSigKeyCacheTTLSeconds = 0;
    std::int64_t SMSOTPNotificationDelaySeconds = 0;
    std::int64_t SMSOTPAttemptsCount = 0;
    bool ClientVerifySSL = false;
    std::int64_t StateMemoryLimitMB = 0;
    std::int64_t IOThreads = 0;       // 0 or less: as many as the cores the process may use
    std::int64_t MaxConnections = 0;  // per listener; 0 or less: no limit
    std::uint16_t ConsolePort = 0;    // 0: no console
    std::string ConsoleBindAddress;
    std::string ConsoleToken;
    std::string ConsoleAllowedHosts;     // comma-separated host names the console answers besides its own
    std::int64_t ConsoleMaxStreams = 0;  // open event streams at once; 0 or less: none
    std::int64_t ConsoleJournalSize = 0;
    std::string ScenariosFile;
    std::string ClientsFile;
    std::string RegistrationToken;  // empty: no dynamic registration
    std::string ECPrivateKey;       // PEM; empty: a key made at start
    std::int64_t KeyRotationIntervalSeconds = 0;
    std::int64_t KeyRotationGraceSeconds = 0;
};

extern const Error ErrSIAUTHTTLLessThanSINotifyDelay;
extern const Error ErrWrongErrorMode;
extern const Error ErrWrongKorvanelMode;
extern const Error ErrWrongAuthenticationMethod;
extern const Error ErrWrongUserInfoDataFormat;
extern const Error ErrWrongConsoleJournalSize;

// The text a setting got, and whether the environment set it (rather than a default).
struct Taken {
    std::string text;
    bool set = false;
};

using Warnings = std::vector<std::string>;

// One row of the table.
struct Setting {
    std::string_view name;
    std::string_view fallback;      // the default text when the variable is not set
    std::string_view meaning;       // one line for a reader of the table
    bool secret = false;            // shown masked
    bool fromDefaultsFile = false;  // the default comes from data/defaults.env, not from fallback
    // Loading: the text (never empty) into the typed value; a message when it does not convert.
    std::function<std::optional<std::string>(std::string_view text, EnvConfig&)> convert;
    // Checking, once every setting is loaded: completes the typed value where
    // that needs the text (the modes) and validates it; a failure ends the start.
    std::function<Status(const Taken&, EnvConfig&, Warnings&)> check;
    // The typed value as text.
    std::function<std::string(const EnvConfig&)> render;

    Setting Secret() const {
        Setting s = *this;
        s.secret = true;
        return s;
    }
};

// The table, in the order of loading, of the loader's messages and of Describe.
const std::vector<Setting>& Settings();

// The mode texts, as a setting spells each value.
std::string_view Text(OperatorVariant v);
std::string_view Text(AuthenticationMethod m);
std::string_view Text(DataFormat f);

// Every setting by name with its value as text, in table order; secret ones masked.
std::vector<std::pair<std::string, std::string>> Describe(const EnvConfig& cfg);

// Looks a variable up: absent when it is not set at all.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Default values of the secret settings (PRIVATE_KEY, PUBLIC_KEY, the client's
// enc-MSISDN pair, CLIENT_SECRET, SMS_OTP_CODE), read from a dotenv file.
using SecretDefaults = std::map<std::string, std::string, std::less<>>;

// Reads NAME="value" lines; a missing file gives no defaults.
SecretDefaults ReadDefaultsFile(const std::string& path);

// A loaded configuration before its checks: the converted values and each
// setting's text, by table row.
struct Loaded {
    EnvConfig config;
    std::vector<Taken> taken;
};

// Visits every setting in order; conversion failures are collected and joined by ". ".
[[nodiscard]] Result<Loaded> Load(const Lookup& lookup, const SecretDefaults& secrets);

// The checks, in order (the first failure is the error); on success the typed
// configuration, with a warning line for each value that is taken but looks
// unintended.
[[nodiscard]] Result<EnvConfig> Check(Loaded loaded, Warnings& warnings);

// One warning for each name that is not a setting but is close to one: a small
// edit distance, or the same words in another order or with one word missing
// or added. Only names that share a word with some setting are considered.
Warnings NearMisses(const std::vector<std::string>& names);

// "\n" (backslash, n) becomes a line break; double and single quotes are removed.
std::string CleanKeyText(std::string_view text);

// The whole start-up step: environment plus data/defaults.env; every failure
// ends the process through the fatal exit. The warnings are for the log,
// which does not exist yet.
EnvConfig GetConfigFromEnv(Warnings& warnings);

}  // namespace mno::config
