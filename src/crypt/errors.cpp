#include "crypt/errors.h"

namespace mno::crypt {

const Error ErrInvalidJWTContentType =
    Error::New("expected content type to be JWT, missing header \"cty\":\"JWT\"");
const Error ErrInvalidNestedJWT = Error::New("invalid NestedJWT");
const Error ErrInvalidJWE = Error::New("invalid JWE");
const Error ErrKeyNotFound = Error::New("unable to find key");
const Error ErrInvalidRSAKey = Error::New("invalid RSA key");
const Error ErrFailTypeAssert = Error::New("fail type assert");

}  // namespace mno::crypt
