// The service's settings: one record read once from the environment at start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/modes.h"

namespace mno::config {

// The text members hold each setting as it was set (after clean-up); the
// modes among them are also held as typed values, filled by
// PostProcessAndCheck, and the rest of the service reads only those.
struct EnvConfig {
    std::string Version;
    std::string LogLevel;
    std::string KorvanelMode;
    std::string ErrorMode;
    std::string HTTPPort;
    std::string HTTPSPort;
    std::string PrometheusPort;
    std::int64_t RequestHeaderMaxSize = 0;
    std::int64_t RequestBodyMaxSize = 0;
    std::int64_t RequestReadHeaderTimeoutMilliseconds = 0;
    std::int64_t RequestReadTimeoutMilliseconds = 0;
    std::int64_t ResponseWriteTimeoutMilliseconds = 0;
    std::int64_t IdleTimeoutMilliseconds = 0;
    std::string PCR;
    std::string SINotifyContentType;
    std::string AuthenticationMethod;
    std::string ContentEncryptionAlgorithm;
    std::string ContentSigningAlgorithm;
    std::string PublicKey;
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
    std::string UserinfoDataFormat;
    std::int64_t ClientPublicEncKeyCacheTTLSeconds = 0;
    std::int64_t ClientPublicSigKeyCacheTTLSeconds = 0;
    std::int64_t SMSOTPNotificationDelaySeconds = 0;
    std::int64_t SMSOTPAttemptsCount = 0;
    bool ClientVerifySSL = false;
    std::int64_t StateMemoryLimitMB = 0;
    std::int64_t IOThreads = 0;       // 0 or less: as many as the cores the process may use
    std::int64_t MaxConnections = 0;  // per listener; 0 or less: no limit
    std::string ConsolePort;          // "0" or empty: no console
    std::string ConsoleBindAddress;
    std::string ConsoleToken;
    std::string ConsoleAllowedHosts;     // comma-separated host names the console answers besides its own
    std::int64_t ConsoleMaxStreams = 0;  // open event streams at once; 0 or less: none
    std::int64_t ConsoleJournalSize = 0;
    std::string ScenariosFile;

    // The modes, typed.
    // (Qualified: two text members above share the enum types' names.)
    OperatorVariant Variant = OperatorVariant::Standart;
    config::AuthenticationMethod Authentication = config::AuthenticationMethod::SimOK;
    DataFormat UserinfoFormat = DataFormat::JSON;
    NotificationEncoding NotifyEncoding = NotificationEncoding::Form;
    config::ErrorMode Errors = config::ErrorMode::Disabled;
};

extern const Error ErrSIAUTHTTLLessThanSINotifyDelay;
extern const Error ErrWrongErrorMode;
extern const Error ErrWrongKorvanelMode;
extern const Error ErrWrongAuthenticationMethod;
extern const Error ErrWrongUserInfoDataFormat;
extern const Error ErrWrongConsoleJournalSize;

// Every setting by name with its value as text, in table order; secrets (keys,
// the client secret, the SMS OTP code, the console token) masked.
std::vector<std::pair<std::string, std::string>> Describe(const EnvConfig& cfg);

// Looks a variable up: absent when it is not set at all.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Default values of the secret settings (PRIVATE_KEY, PUBLIC_KEY, the client's
// enc-MSISDN pair, CLIENT_SECRET, SMS_OTP_CODE), read from a dotenv file.
using SecretDefaults = std::map<std::string, std::string, std::less<>>;

// Reads NAME="value" lines; a missing file gives no defaults.
SecretDefaults ReadDefaultsFile(const std::string& path);

// Visits every setting in order; conversion failures are collected and joined by ". ".
[[nodiscard]] Result<EnvConfig> Load(const Lookup& lookup, const SecretDefaults& secrets);

// Key-text clean-up and lower-casing of the data format, then the checks in
// order; on success the typed modes are set.
[[nodiscard]] Status PostProcessAndCheck(EnvConfig& cfg);

// "\n" (backslash, n) becomes a line break; double and single quotes are removed.
std::string CleanKeyText(std::string_view text);

// The whole start-up step: environment plus data/defaults.env; every failure
// ends the process through the fatal exit.
EnvConfig GetConfigFromEnv();

}  // namespace mno::config
