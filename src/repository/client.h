// The one service-provider client that the service knows, filled once at start.
#pragma once

#include <string>

#include "crypt/key.h"

namespace mno::repository {

struct Client {
    std::string ID;
    std::string Secret;
    std::string JWKSURI;
    std::string NotificationURI;
    std::string RedirectURI;
    bool SSLVerificationEnabled = false;
    crypt::KeyHandle EncMSISDNPublicKey;   // empty when its setting did not parse
    crypt::KeyHandle EncMSISDNPrivateKey;  // empty when its setting did not parse
};

}  // namespace mno::repository
