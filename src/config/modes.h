// The service's modes as typed values: each is read once from its setting at
// start-up (see config.h) and compared only as an enum afterwards.
#pragma once

#include <string_view>

namespace mno::config {

// KORVANEL_MODE: which operator's protocol variant the service speaks.
enum class OperatorVariant { Standart, Megafon, PureMegafon };

// AUTHENTICATION_METHOD: how the subscriber is said to authenticate.
enum class AuthenticationMethod { SimOK, UssdOK, SMSOTP, SeamOK };

// USERINFO_DATA_FORMAT: how personal data is protected on the wire.
enum class DataFormat { JSON, JWE, NestedJWT };

// SI_NOTIFY_CONTENT_TYPE: how token and error notifications are encoded.
enum class NotificationEncoding { Form, JSON };

// ERROR_MODE: whether authorizations draw random protocol errors.
enum class ErrorMode { Disabled, Enabled };

// The setting texts, as a setting spells each value.
inline constexpr std::string_view kVariantStandart = "standart";
inline constexpr std::string_view kVariantMegafon = "megafon";
inline constexpr std::string_view kVariantPureMegafon = "pure-megafon";
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatJWE = "jwe";
inline constexpr std::string_view kFormatNestedJWT = "nested_jwt";

}  // namespace mno::config
