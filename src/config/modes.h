// The service's modes as typed values: each is read once from its setting at
// start-up (see config.h, where Text() gives a mode's setting text back) and
// compared only as an enum afterwards.
#pragma once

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

}  // namespace mno::config
