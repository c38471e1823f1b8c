// Settings: conversion rules, collected messages, key texts and the checks.
#include <gtest/gtest.h>

#include <map>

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

Result<config::EnvConfig> LoadChecked(const Env& env, const config::SecretDefaults& secrets = {}) {
    auto cfg = config::Load(From(env), secrets);
    if (!cfg) return cfg;
    if (auto st = config::PostProcessAndCheck(*cfg); !st) return Fail(st.error());
    return cfg;
}

}  // namespace

TEST(Config, DefaultsWithNothingSet) {
    config::SecretDefaults secrets{{"CLIENT_SECRET", "plumCarver"}, {"SMS_OTP_CODE", "8605"}};
    auto cfg = LoadChecked({}, secrets);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Version, "version_not_set");
    EXPECT_EQ(cfg->KorvanelMode, "standart");
    EXPECT_EQ(cfg->HTTPPort, "8013");
    EXPECT_EQ(cfg->HTTPSPort, "44313");
    EXPECT_EQ(cfg->PrometheusPort, "9093");
    EXPECT_EQ(cfg->RequestHeaderMaxSize, 10000);
    EXPECT_EQ(cfg->RequestBodyMaxSize, 50000);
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

// Each mode's text maps to its typed value; SI_NOTIFY_CONTENT_TYPE is JSON for
// exactly "json" and a form for any other text.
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
        {{{"TOKEN_TTL_SECONDS", "-2147483648"}}, true, ""},
        {{{"TOKEN_TTL_SECONDS", "+5"}}, true, ""},
        {{{"TOKEN_TTL_SECONDS", "abc"}, {"SMS_OTP_ATTEMPTS_COUNT", "x"}},
         false,
         "TOKEN_TTL_SECONDS: parsing \"abc\" as a 32-bit integer: invalid syntax. "
         "SMS_OTP_ATTEMPTS_COUNT: parsing \"x\" as a 32-bit integer: invalid syntax"},
        {{{"HTTP_INT_PORT", "1.5"}, {"DI_AUTH_TTL_SECONDS", " 1"}},
         false,
         "DI_AUTH_TTL_SECONDS: parsing \" 1\" as a 32-bit integer: invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.begin()->first);
        auto cfg = config::Load(From(c.env), {});
        EXPECT_EQ(cfg.has_value(), c.ok);
        if (!c.ok && !cfg) {
            EXPECT_EQ(cfg.error().Message(), c.error);
        }
    }
    auto cfg = config::Load(
        From({{"CLIENT_VERIFY_SSL", ""}, {"HTTP_INT_PORT", ""}, {"TOKEN_TTL_SECONDS", "+5"}}), {});
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->ClientVerifySSL) << "an empty value is the zero value, not the default";
    EXPECT_EQ(cfg->HTTPPort, "");
    EXPECT_EQ(cfg->TokenTTLSeconds, 5);
}

TEST(Config, ChecksInOrder) {
    struct Case {
        Env env;
        const Error* error;  // nullptr: accepted
    } cases[] = {
        {{{"SI_AUTH_TTL_SECONDS", "20"}}, nullptr},
        {{{"SI_AUTH_TTL_SECONDS", "10"}}, &config::ErrSIAUTHTTLLessThanSINotifyDelay},
        {{{"SI_AUTH_TTL_SECONDS", "10"}, {"ERROR_MODE", "x"}}, &config::ErrSIAUTHTTLLessThanSINotifyDelay},
        {{{"ERROR_MODE", ""}}, &config::ErrWrongErrorMode},
        {{{"KORVANEL_MODE", "Megafon"}}, &config::ErrWrongKorvanelMode},
        {{{"KORVANEL_MODE", "standard"}}, &config::ErrWrongKorvanelMode},
        {{{"KORVANEL_MODE", "pure-megafon"}}, nullptr},
        {{{"AUTHENTICATION_METHOD", "sms_otp"}}, &config::ErrWrongAuthenticationMethod},
        {{{"USERINFO_DATA_FORMAT", "JWE"}}, nullptr},
        {{{"USERINFO_DATA_FORMAT", "xml"}}, &config::ErrWrongUserInfoDataFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
        auto cfg = LoadChecked(c.env);
        if (c.error == nullptr) {
            EXPECT_TRUE(cfg) << cfg.error().Message();
        } else {
            ASSERT_FALSE(cfg);
            EXPECT_TRUE(cfg.error().Is(*c.error));
        }
    }
    EXPECT_EQ(LoadChecked({{"USERINFO_DATA_FORMAT", "JWE"}})->UserinfoDataFormat, "jwe");
    EXPECT_EQ(config::ErrWrongErrorMode.Message(), "ERROR_MODE can be \"disabled\" or \"enabled\" only");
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
}

TEST(Config, SecretDefaultsApplyOnlyToUnsetVariables) {
    config::SecretDefaults secrets{{"CLIENT_SECRET", "fromFile"}, {"PRIVATE_KEY", "k"}};
    auto cfg = LoadChecked({{"CLIENT_SECRET", ""}}, secrets);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ClientSecret, "");
    EXPECT_EQ(cfg->PrivateKey, "k");
    EXPECT_EQ(LoadChecked({}, {})->ClientSecret, "") << "without the file the secret defaults are empty";
}
