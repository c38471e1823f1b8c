// The error values of the crypt component.
//
// Operations return them bare or wrapped in a context text; callers compare
// with Error::Is. They are made once during static initialisation and only
// read afterwards.
#pragma once

#include "common/error.h"

namespace mno::crypt {

extern const Error ErrInvalidJWTContentType;  // expected content type to be JWT, missing header "cty":"JWT"
extern const Error ErrInvalidNestedJWT;       // invalid NestedJWT
extern const Error ErrInvalidJWE;             // invalid JWE
extern const Error ErrKeyNotFound;            // unable to find key
extern const Error ErrInvalidRSAKey;          // invalid RSA key
extern const Error ErrFailTypeAssert;         // fail type assert

}  // namespace mno::crypt
