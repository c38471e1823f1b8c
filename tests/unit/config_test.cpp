// Settings: conversion rules, collected messages, key texts, the checks, the
// warnings, near misses, what is shown, and README against the table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/config.h"

using namespace mno;
using Env = std::map<std::string, std::string>;

namespace {

config::Lookup From(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

Result<config::EnvConfig> LoadChecked(const Env& env, const config::SecretDefaults& secrets = {},
                                      config::Warnings* warnings = nullptr) {
    auto loaded = config::Load(From(env), secrets);
    if (!loaded) return Fail(loaded.error());
    config::Warnings ignored;
    return config::Check(std::move(*loaded), warnings != nullptr ? *warnings : ignored);
}

config::Warnings WarningsOf(const Env& env) {
    config::Warnings warnings;
    auto cfg = LoadChecked(env, {}, &warnings);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return warnings;
}

std::map<std::string, std::string> Shown(const config::EnvConfig& cfg) {
    const auto described = config::Describe(cfg);
    return {described.begin(), described.end()};
}

}  // namespace

TEST(Config, DefaultsWithNothingSet) {
    config::SecretDefaults secrets{{"CLIENT_SECRET", "plumCarver"}, {"SMS_OTP_CODE", "8605"}};
    config::Warnings warnings;
    auto cfg = LoadChecked({}, secrets, &warnings);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(warnings, config::Warnings{});
    EXPECT_EQ(cfg->Version, "version_not_set");
    EXPECT_EQ(cfg->HTTPPort, 8013);
    EXPECT_EQ(cfg->HTTPSPort, 44313);
    EXPECT_EQ(cfg->PrometheusPort, 9093);
    EXPECT_EQ(cfg->ConsolePort, 9094);
    EXPECT_EQ(cfg->Listener.HeaderMaxBytes, 10000);
    EXPECT_EQ(cfg->Listener.BodyMaxBytes, 50000);
    EXPECT_EQ(cfg->Listener.ReadHeaderTimeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(cfg->Listener.ReadTimeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(cfg->Listener.WriteTimeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(cfg->Listener.IdleTimeout, std::chrono::milliseconds(120000));
    EXPECT_EQ(cfg->TokenTTLSeconds, 900);
    EXPECT_EQ(cfg->SINotifyDelaySeconds, 20);
    EXPECT_EQ(cfg->ClientID, "testClient");
    EXPECT_EQ(cfg->ClientSecret, "plumCarver");
    EXPECT_EQ(cfg->SMSOTPCode, "8605");
    EXPECT_TRUE(cfg->ClientVerifySSL);
    EXPECT_EQ(cfg->ClientJWKSURLUserinfo, cfg->ClientJWKSURLAuth);
    EXPECT_TRUE(cfg->ClientNotificationURL.ends_with("/notification"));
    EXPECT_EQ(cfg->StateMemoryLimitMB, 1024);
    EXPECT_EQ(cfg->Variant, config::OperatorVariant::Standart);
    EXPECT_EQ(cfg->Authentication, config::AuthenticationMethod::SimOK);
    EXPECT_EQ(cfg->UserinfoFormat, config::DataFormat::JSON);
    EXPECT_EQ(cfg->NotifyEncoding, config::NotificationEncoding::Form);
    EXPECT_EQ(cfg->Errors, config::ErrorMode::Disabled);
}

// Every non-secret setting is shown as its default when nothing is set: the
// rendering of each typed value gives the table's text back.
TEST(Config, DefaultsAreShownAsTheTableSaysThem) {
    auto cfg = LoadChecked({});
    ASSERT_TRUE(cfg);
    const auto shown = config::Describe(*cfg);
    ASSERT_EQ(shown.size(), config::Settings().size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& s = config::Settings()[i];
        SCOPED_TRACE(std::string(s.name));
        EXPECT_EQ(shown[i].first, s.name) << "table order";
        if (!s.secret) {
            EXPECT_EQ(shown[i].second, s.fallback);
        }
    }
}

// Each mode's text maps to its typed value and is shown as its setting text;
// SI_NOTIFY_CONTENT_TYPE is JSON for exactly "json" and a form for any other text.
TEST(Config, ModesAreTyped) {
    const auto load = [](Env env) {
        auto cfg = LoadChecked(env);
        EXPECT_TRUE(cfg) << cfg.error().Message();
        return *cfg;
    };
    EXPECT_EQ(load({{"KORVANEL_MODE", "megafon"}}).Variant, config::OperatorVariant::Megafon);
    EXPECT_EQ(load({{"KORVANEL_MODE", "pure-megafon"}}).Variant, config::OperatorVariant::PureMegafon);
    EXPECT_EQ(load({{"AUTHENTICATION_METHOD", "USSD_OK"}}).Authentication,
              config::AuthenticationMethod::UssdOK);
    EXPECT_EQ(load({{"AUTHENTICATION_METHOD", "SMS_OTP"}}).Authentication,
              config::AuthenticationMethod::SMSOTP);
    EXPECT_EQ(load({{"AUTHENTICATION_METHOD", "SEAM_OK"}}).Authentication,
              config::AuthenticationMethod::SeamOK);
    EXPECT_EQ(load({{"USERINFO_DATA_FORMAT", "Nested_JWT"}}).UserinfoFormat, config::DataFormat::NestedJWT);
    EXPECT_EQ(load({{"USERINFO_DATA_FORMAT", "jwe"}}).UserinfoFormat, config::DataFormat::JWE);
    EXPECT_EQ(load({{"ERROR_MODE", "enabled"}}).Errors, config::ErrorMode::Enabled);
    const std::pair<const char*, config::NotificationEncoding> encodings[] = {
        {"json", config::NotificationEncoding::JSON},
        {"JSON", config::NotificationEncoding::Form},
        {"application/json", config::NotificationEncoding::Form},
        {"", config::NotificationEncoding::Form},
        {"x-www-form-urlencoded", config::NotificationEncoding::Form},
    };
    for (const auto& [text, want] : encodings) {
        SCOPED_TRACE(text);
        EXPECT_EQ(load({{"SI_NOTIFY_CONTENT_TYPE", text}}).NotifyEncoding, want);
    }
    const auto shown = Shown(load({{"KORVANEL_MODE", "pure-megafon"},
                                   {"AUTHENTICATION_METHOD", "SMS_OTP"},
                                   {"USERINFO_DATA_FORMAT", "Nested_JWT"},
                                   {"ERROR_MODE", "enabled"},
                                   {"SI_NOTIFY_CONTENT_TYPE", "json"}}));
    EXPECT_EQ(shown.at("KORVANEL_MODE"), "pure-megafon");
    EXPECT_EQ(shown.at("AUTHENTICATION_METHOD"), "SMS_OTP");
    EXPECT_EQ(shown.at("USERINFO_DATA_FORMAT"), "nested_jwt");
    EXPECT_EQ(shown.at("ERROR_MODE"), "enabled");
    EXPECT_EQ(shown.at("SI_NOTIFY_CONTENT_TYPE"), "json");
    EXPECT_EQ(config::Text(config::AuthenticationMethod::SeamOK), "SEAM_OK");
}

TEST(Config, ConversionRules) {
    struct Case {
        Env env;
        bool ok;
        std::string error;  // exact joined message when !ok
    } cases[] = {
        {{{"CLIENT_VERIFY_SSL", ""}}, true, ""},
        {{{"CLIENT_VERIFY_SSL", "yes"}},
         false,
         "CLIENT_VERIFY_SSL: parsing \"yes\" as a boolean: invalid syntax"},
        {{{"TOKEN_TTL_SECONDS", "3000000000"}},
         false,
         "TOKEN_TTL_SECONDS: parsing \"3000000000\" as a 32-bit integer: value out of range"},
        {{{"REQUEST_BODY_MAX_SIZE", "3000000000"}}, true, ""},
        {{{"REQUEST_BODY_MAX_SIZE", "9223372036854775808"}},
         false,
         "REQUEST_BODY_MAX_SIZE: parsing \"9223372036854775808\" as a 64-bit integer: value out of range"},
        {{{"REQUEST_READ_TIMEOUT_MILLISECONDS", "3000000000"}},
         false,
         "REQUEST_READ_TIMEOUT_MILLISECONDS: parsing \"3000000000\" as a 32-bit integer: value out of range"},
        {{{"TOKEN_TTL_SECONDS", "-2147483648"}}, true, ""},
        {{{"TOKEN_TTL_SECONDS", "+5"}}, true, ""},
        {{{"TOKEN_TTL_SECONDS", "abc"}, {"SMS_OTP_ATTEMPTS_COUNT", "x"}},
         false,
         "TOKEN_TTL_SECONDS: parsing \"abc\" as a 32-bit integer: invalid syntax. "
         "SMS_OTP_ATTEMPTS_COUNT: parsing \"x\" as a 32-bit integer: invalid syntax"},
        // A port is checked after loading, so the loader's message is about the integer alone.
        {{{"HTTP_INT_PORT", "1.5"}, {"DI_AUTH_TTL_SECONDS", " 1"}},
         false,
         "DI_AUTH_TTL_SECONDS: parsing \" 1\" as a 32-bit integer: invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.begin()->first);
        auto loaded = config::Load(From(c.env), {});
        EXPECT_EQ(loaded.has_value(), c.ok);
        if (!c.ok && !loaded) {
            EXPECT_EQ(loaded.error().Message(), c.error);
        }
    }
    auto loaded = config::Load(From({{"CLIENT_VERIFY_SSL", ""},
                                     {"REQUEST_READ_TIMEOUT_MILLISECONDS", ""},
                                     {"TOKEN_TTL_SECONDS", "+5"},
                                     {"IDLE_TIMEOUT_MILLISECONDS", "-1"}}),
                               {});
    ASSERT_TRUE(loaded);
    const auto& cfg = loaded->config;
    EXPECT_FALSE(cfg.ClientVerifySSL) << "an empty value is the zero value, not the default";
    EXPECT_EQ(cfg.Listener.ReadTimeout, std::chrono::milliseconds(0)) << "zero, not the default";
    EXPECT_EQ(cfg.Listener.IdleTimeout, std::chrono::milliseconds(-1));
    EXPECT_EQ(cfg.TokenTTLSeconds, 5);
}

// The checks run in a fixed order and the first failure ends the start: the
// older ones first, then every port and the named scenario table. Each
// message names the setting, quotes its text and says what it accepts.
TEST(Config, ChecksInOrder) {
    const std::string missing = "data/no-such-scenarios.json";
    struct Case {
        Env env;
        const Error* error;   // a fixed error, or nullptr
        std::string message;  // else the exact message; both empty: accepted
    } cases[] = {
        {{{"SI_AUTH_TTL_SECONDS", "20"}}, nullptr, ""},
        {{{"SI_AUTH_TTL_SECONDS", "10"}}, &config::ErrSIAUTHTTLLessThanSINotifyDelay, ""},
        {{{"SI_AUTH_TTL_SECONDS", "10"}, {"ERROR_MODE", "x"}},
         &config::ErrSIAUTHTTLLessThanSINotifyDelay,
         ""},
        {{{"ERROR_MODE", ""}}, &config::ErrWrongErrorMode, ""},
        {{{"KORVANEL_MODE", "x"}, {"ERROR_MODE", "x"}}, &config::ErrWrongErrorMode, ""},
        {{{"KORVANEL_MODE", "Megafon"}}, &config::ErrWrongKorvanelMode, ""},
        {{{"KORVANEL_MODE", "standard"}}, &config::ErrWrongKorvanelMode, ""},
        {{{"KORVANEL_MODE", "pure-megafon"}}, nullptr, ""},
        {{{"AUTHENTICATION_METHOD", "sms_otp"}}, &config::ErrWrongAuthenticationMethod, ""},
        {{{"USERINFO_DATA_FORMAT", "JWE"}}, nullptr, ""},
        {{{"USERINFO_DATA_FORMAT", "xml"}}, &config::ErrWrongUserInfoDataFormat, ""},
        {{{"CONSOLE_JOURNAL_SIZE", "0"}}, &config::ErrWrongConsoleJournalSize, ""},
        {{{"CONSOLE_JOURNAL_SIZE", "100001"}, {"HTTP_INT_PORT", ""}},
         &config::ErrWrongConsoleJournalSize,
         ""},
        {{{"HTTP_INT_PORT", ""}}, nullptr, "HTTP_INT_PORT \"\" is not a port (1-65535)"},
        {{{"HTTP_INT_PORT", "0"}}, nullptr, "HTTP_INT_PORT \"0\" is not a port (1-65535)"},
        {{{"HTTP_INT_PORT", "1.5"}}, nullptr, "HTTP_INT_PORT \"1.5\" is not a port (1-65535)"},
        {{{"HTTPS_INT_PORT", "65536"}}, nullptr, "HTTPS_INT_PORT \"65536\" is not a port (1-65535)"},
        {{{"HTTPS_INT_PORT", "-1"}, {"HTTP_INT_PORT", "http"}},
         nullptr,
         "HTTP_INT_PORT \"http\" is not a port (1-65535)"},
        {{{"PROMETHEUS_INT_PORT", " 9093"}},
         nullptr,
         "PROMETHEUS_INT_PORT \" 9093\" is not a port (1-65535)"},
        {{{"PROMETHEUS_INT_PORT", "65535"}, {"HTTP_INT_PORT", "1"}}, nullptr, ""},
        {{{"CONSOLE_INT_PORT", ""}}, nullptr, ""},
        {{{"CONSOLE_INT_PORT", "0"}}, nullptr, ""},
        {{{"CONSOLE_INT_PORT", "99999"}},
         nullptr,
         "CONSOLE_INT_PORT \"99999\" is not a port (1-65535; 0 or empty: off)"},
        {{{"SCENARIOS_FILE", missing}},
         nullptr,
         "SCENARIOS_FILE \"" + missing +
             "\" does not exist (it names the scenario table; unset, data/scenarios.json is read when it "
             "exists)"},
        {{{"SCENARIOS_FILE", MNO_SOURCE_DIR "/data"}},
         nullptr,
         "SCENARIOS_FILE \"" MNO_SOURCE_DIR "/data\" is not a file (it names the scenario table; unset, "
         "data/scenarios.json is read when it exists)"},
        {{{"SCENARIOS_FILE", MNO_SOURCE_DIR "/data/scenarios.json"}}, nullptr, ""},
        {{{"SCENARIOS_FILE", ""}}, nullptr, ""},  // set empty: no scenarios, as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
        auto cfg = LoadChecked(c.env);
        if (c.error == nullptr && c.message.empty()) {
            EXPECT_TRUE(cfg) << cfg.error().Message();
        } else if (c.error != nullptr) {
            ASSERT_FALSE(cfg);
            EXPECT_TRUE(cfg.error().Is(*c.error)) << cfg.error().Message();
        } else {
            ASSERT_FALSE(cfg);
            EXPECT_EQ(cfg.error().Message(), c.message);
        }
    }
    EXPECT_EQ(config::ErrWrongErrorMode.Message(), "ERROR_MODE can be \"disabled\" or \"enabled\" only");
    // The default scenario table may be missing: the working directory of this test has none.
    EXPECT_TRUE(LoadChecked({}));
    EXPECT_EQ(LoadChecked({{"CONSOLE_INT_PORT", ""}})->ConsolePort, 0);
}

// Values that are taken but look unintended: one warning each, in table order.
TEST(Config, WarningsForValuesThatAreTakenAsTheyAre) {
    const struct {
        Env env;
        config::Warnings want;
    } cases[] = {
        {{{"LOG_LEVEL", "verbose"}},
         {"LOG_LEVEL \"verbose\" is not a level (panic, fatal, error, warn, warning, info, debug or trace, "
          "in any "
          "letter case): the debug threshold applies"}},
        {{{"LOG_LEVEL", ""}},
         {"LOG_LEVEL \"\" is not a level (panic, fatal, error, warn, warning, info, debug or trace, in any "
          "letter "
          "case): the debug threshold applies"}},
        {{{"LOG_LEVEL", "WARN"}}, {}},
        {{{"LOG_LEVEL", "Trace"}}, {}},
        {{{"CLIENT_REDIRECT_URL", "localhost:3000/callback"}},
         {"CLIENT_REDIRECT_URL \"localhost:3000/callback\" is not a URL with scheme and host (such as "
          "https://host/path)"}},
        {{{"CLIENT_NOTIFICATION_URL", "/notify"}, {"CLIENT_JWKS_URL_AUTH", "https:///jwks"}},
         {"CLIENT_JWKS_URL_AUTH \"https:///jwks\" is not a URL with scheme and host (such as "
          "https://host/path)",
          "CLIENT_NOTIFICATION_URL \"/notify\" is not a URL with scheme and host (such as "
          "https://host/path)"}},
        {{{"CLIENT_REDIRECT_URL", "http://localhost:3000/callback"},
          {"CLIENT_NOTIFICATION_URL", "http://[::1]:8080/n"},
          {"CLIENT_JWKS_URL_AUTH", "https://user@keys.example"},
          {"CLIENT_SMS_OTP_NOTIFICATION_URL", "custom+x://h"}},
         {}},
        {{{"SI_NOTIFY_DELAY_SECONDS", "-5"}},
         {"SI_NOTIFY_DELAY_SECONDS -5 is negative (it takes 0 or more seconds): notifications go at once and "
          "SMS "
          "OTP sessions never expire"}},
        {{{"SI_NOTIFY_DELAY_SECONDS", "0"}, {"SMS_OTP_NOTIFICATION_DELAY_SECONDS", "0"}}, {}},
        {{{"TOKEN_TTL_SECONDS", "-1"}, {"DI_AUTH_TTL_SECONDS", "-1"}},
         {"DI_AUTH_TTL_SECONDS -1 is negative (it takes 0 or more seconds): codes never expire",
          "TOKEN_TTL_SECONDS -1 is negative (it takes 0 or more seconds): access tokens never expire, while "
          "their "
          "expires_in and the ID token's exp say they have"}},
        {{{"SMS_OTP_NOTIFICATION_DELAY_SECONDS", "-2"}},
         {"SMS_OTP_NOTIFICATION_DELAY_SECONDS -2 is negative (it takes 0 or more seconds): the SMS OTP "
          "notification goes at once"}},
        {{{"SI_NOTIFY_CONTENT_TYPE", "application/json"}},
         {"SI_NOTIFY_CONTENT_TYPE \"application/json\" is neither \"json\" nor \"x-www-form-urlencoded\": "
          "notifications are sent as a form"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
        EXPECT_EQ(WarningsOf(c.env), c.want);
    }
}

// A name close to a setting's gets one line naming the setting meant.
TEST(Config, NearMissesNameTheSettingMeant) {
    const std::pair<std::string, std::string> cases[] = {
        {"SI_NOTIFY_DELAY_SECOND", "SI_NOTIFY_DELAY_SECONDS"},
        {"CLIENT_NOTIFICATION_URI", "CLIENT_NOTIFICATION_URL"},
        {"CLIENT_REDIRECT_URI", "CLIENT_REDIRECT_URL"},
        {"HTTP_INT_PROT", "HTTP_INT_PORT"},  // two letters swapped
        {"REQUEST_BODY_MAX_SIZ", "REQUEST_BODY_MAX_SIZE"},
        {"log_level", "LOG_LEVEL"},                              // letter case
        {"LOG_LEVELS", "LOG_LEVEL"},                             // a letter added
        {"NOTIFY_SI_DELAY_SECONDS", "SI_NOTIFY_DELAY_SECONDS"},  // words in another order
        {"HTTP_PORT", "HTTP_INT_PORT"},                          // a word missing
        {"CLIENT_NOTIFICATION", "CLIENT_NOTIFICATION_URL"},
        {"SMS_OTP_CODE_VALUE", "SMS_OTP_CODE"},  // a word added
    };
    std::vector<std::string> names;
    for (const auto& [name, meant] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(config::NearMisses({name}),
                  config::Warnings{"unknown setting " + name + ", did you mean " + meant + "?"});
        names.push_back(name);
    }
    EXPECT_EQ(config::NearMisses(names).size(), names.size()) << "one line for each";
}

// Settings themselves, and what other programs commonly put in the
// environment, never warn.
TEST(Config, CommonVariablesAndSettingsNeverWarn) {
    std::vector<std::string> names = {"PATH",
                                      "HOME",
                                      "HOSTNAME",
                                      "LANG",
                                      "LANGUAGE",
                                      "LC_ALL",
                                      "TERM",
                                      "PWD",
                                      "OLDPWD",
                                      "SHELL",
                                      "USER",
                                      "LOGNAME",
                                      "SHLVL",
                                      "TZ",
                                      "TMPDIR",
                                      "_",
                                      "NODE_ENV",
                                      "NODE_OPTIONS",
                                      "NODE_PATH",
                                      "NODE_VERSION",
                                      "NODE_EXTRA_CA_CERTS",
                                      "npm_config_cache",
                                      "npm_package_version",
                                      "npm_config_user_agent",
                                      "npm_lifecycle_event",
                                      "npm_node_execpath",
                                      "npm_config_npm_version",
                                      "npm_package_name",
                                      "HTTP_PROXY",
                                      "HTTPS_PROXY",
                                      "http_proxy",
                                      "https_proxy",
                                      "NO_PROXY",
                                      "no_proxy",
                                      "SSL_CERT_FILE",
                                      "SSL_CERT_DIR",
                                      "ASAN_OPTIONS",
                                      "UBSAN_OPTIONS",
                                      "LSAN_OPTIONS",
                                      "TSAN_OPTIONS",
                                      "WINEPREFIX",
                                      "WINEDEBUG",
                                      "CI",
                                      "DEBIAN_FRONTEND",
                                      "XDG_RUNTIME_DIR",
                                      "PORT",
                                      "GOOGLE_CLIENT_ID",
                                      "AWS_SECRET_ACCESS_KEY",
                                      "DOCKER_HOST",
                                      "IO_THREADS_MAX",
                                      "PCR_ID",
                                      "MNO_BINARY",
                                      "MNO_REPO",
                                      "JOSE_TOOL",
                                      "MNO_LAUNCHER"};
    for (const auto& s : config::Settings()) names.emplace_back(s.name);
    EXPECT_EQ(config::NearMisses(names), config::Warnings{});
}

// Masking follows the secret flag, not a name or the defaults file: every
// secret row is masked however it got its value.
TEST(Config, EverySecretIsMaskedWhenShown) {
    Env env;
    for (const auto& s : config::Settings()) {
        if (s.secret) env[std::string(s.name)] = "value-of-" + std::string(s.name);
    }
    auto cfg = LoadChecked(env);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    const auto shown = Shown(*cfg);
    std::set<std::string> secrets;
    for (const auto& s : config::Settings()) {
        if (!s.secret) continue;
        secrets.emplace(s.name);
        const std::string value = "value-of-" + std::string(s.name);
        EXPECT_EQ(shown.at(std::string(s.name)), "***" + value.substr(value.size() - 4)) << s.name;
    }
    EXPECT_EQ(secrets, (std::set<std::string>{"PUBLIC_KEY", "PRIVATE_KEY", "SMS_OTP_CODE",
                                              "CLIENT_ENC_MSISDN_PUBLIC_KEY", "CLIENT_ENC_MSISDN_PRIVATE_KEY",
                                              "CLIENT_SECRET", "CONSOLE_TOKEN", "EC_PRIVATE_KEY",
                                              "REGISTRATION_TOKEN"}));
    // A short secret is hidden whole; an empty one shows as empty.
    auto shortOne = LoadChecked({{"SMS_OTP_CODE", "8605"}, {"CONSOLE_TOKEN", ""}});
    ASSERT_TRUE(shortOne);
    EXPECT_EQ(Shown(*shortOne).at("SMS_OTP_CODE"), "***");
    EXPECT_EQ(Shown(*shortOne).at("CONSOLE_TOKEN"), "");
}

TEST(Config, KeyTextsOnOneLineQuotedAreCleaned) {
    const std::string multi = "-----BEGIN PRIVATE KEY-----\nMIIB\nAAAA\n-----END PRIVATE KEY-----\n";
    const std::string oneLine =
        "\"-----BEGIN PRIVATE KEY-----\\nMIIB\\nAAAA\\n-----END PRIVATE KEY-----\\n\"";
    auto cfg = LoadChecked({{"PRIVATE_KEY", oneLine}, {"PUBLIC_KEY", "'a\\\\nb'"}});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->PrivateKey, multi);
    // One left-to-right scan: "\\" then "n" is a backslash followed by a line break.
    EXPECT_EQ(cfg->PublicKey, "a\\\nb");
    // The defaults file's keys are cleaned the same way.
    auto fromFile = LoadChecked({}, {{"PRIVATE_KEY", oneLine}});
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->PrivateKey, multi);
}

TEST(Config, SecretDefaultsApplyOnlyToUnsetVariables) {
    config::SecretDefaults secrets{
        {"CLIENT_SECRET", "fromFile"}, {"PRIVATE_KEY", "k"}, {"CLIENT_ID", "notASecret"}};
    auto cfg = LoadChecked({{"CLIENT_SECRET", ""}}, secrets);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ClientSecret, "");
    EXPECT_EQ(cfg->PrivateKey, "k");
    EXPECT_EQ(cfg->ClientID, "testClient") << "only the secret settings take the file's defaults";
    EXPECT_EQ(LoadChecked({}, {})->ClientSecret, "") << "without the file the secret defaults are empty";
}

// README documents every setting with the table's default, in tables whose
// header row is "| Setting | Default | Meaning |", wherever they stand.
TEST(Config, ReadmeDocumentsEverySettingWithItsDefault) {
    std::ifstream in(MNO_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << "README.md";
    const auto cells = [](const std::string& line) {
        std::vector<std::string> out;
        std::stringstream row(line);
        std::string cell;
        std::getline(row, cell, '|');  // before the first bar
        while (std::getline(row, cell, '|')) {
            const auto b = cell.find_first_not_of(' ');
            const auto e = cell.find_last_not_of(' ');
            out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
        }
        if (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    };
    std::map<std::string, std::vector<std::string>> documented;  // name: its Default cells
    std::size_t tables = 0;
    bool inTable = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("|")) {
            inTable = false;
            continue;
        }
        const auto row = cells(line);
        if (row == std::vector<std::string>{"Setting", "Default", "Meaning"}) {
            inTable = true;
            ++tables;
            continue;
        }
        if (!inTable || row.empty() || row[0].starts_with("---")) continue;
        ASSERT_EQ(row.size(), 3u) << line;
        std::string_view quoted = row[0];
        ASSERT_TRUE(quoted.size() > 2 && quoted.front() == '`' && quoted.back() == '`') << line;
        quoted.remove_prefix(1);
        quoted.remove_suffix(1);
        documented[std::string(quoted)].push_back(row[1]);
    }
    ASSERT_GT(tables, 0u) << "no settings table in README";
    for (const auto& s : config::Settings()) {
        SCOPED_TRACE(std::string(s.name));
        const auto it = documented.find(std::string(s.name));
        if (it == documented.end()) {
            ADD_FAILURE() << "not in README";
            continue;
        }
        for (const auto& cell : it->second) {
            if (s.fromDefaultsFile) {
                EXPECT_TRUE(cell.starts_with("from `data/defaults.env`")) << cell;
            } else if (s.fallback.empty()) {
                EXPECT_EQ(cell, "empty");
            } else {
                std::string quoted(1, '`');
                quoted.append(s.fallback).push_back('`');
                EXPECT_EQ(cell, quoted);
            }
        }
        documented.erase(it);
    }
    for (const auto& [name, defaults] : documented)
        ADD_FAILURE() << name << " is in README but not a setting";
}
