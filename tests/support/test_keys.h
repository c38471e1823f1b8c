// Key material for tests, made once per test run, and the JWK texts peers
// publish it in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "crypt/key.h"

namespace mno::testsupport {

struct Keys {
    crypt::KeyHandle a;   // RSA-2048 (the service, or a client's signing key)
    crypt::KeyHandle b;   // RSA-2048 (another party)
    crypt::KeyHandle ec;  // P-256
};
const Keys& TestKeys();

// PEM texts of a key: SubjectPublicKeyInfo, PKCS#8 and PKCS#1.
std::string PublicPem(const crypt::KeyHandle& key);
std::string Pkcs8Pem(const crypt::KeyHandle& key);
std::string Pkcs1Pem(const crypt::KeyHandle& key);

// The public JWK of an RSA key with extra members appended (",\"use\":\"enc\"").
std::string RsaJwk(const crypt::KeyHandle& key, std::string_view extraMembers = "");
// The public JWK of a P-256 key with extra members appended.
std::string EcJwk(const crypt::KeyHandle& key, std::string_view extraMembers = "");
// {"keys":[...]} of the given JWK texts.
std::string KeySet(std::initializer_list<std::string> keys);

// RSAES-PKCS1-v1_5 under the public half of key, in base64url, as a client
// encrypts the subscriber's number for an ENCR_MSISDN login hint.
std::string EncryptMSISDN(const crypt::KeyHandle& key, std::string_view msisdn);

}  // namespace mno::testsupport
