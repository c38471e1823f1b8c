// Which certificate authorities outbound TLS trusts.
#pragma once

#include <curl/curl.h>

namespace mno::platform {

// Sets the trusted certificate authorities on a libcurl handle: the PEM file
// named by SSL_CERT_FILE when that is set (read once), else the system's
// store: on Windows the certificate store of the system (libcurl's OpenSSL
// backend imports it), on Linux and macOS the CA bundle that libcurl was built
// with.
void ApplyTrustStore(CURL* handle);

}  // namespace mno::platform
