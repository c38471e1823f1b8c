/*
 * Chooses the certificate authorities for a libcurl handle.
 */
#include "platform/tls.h"

#include <cstdlib>
#include <string>

namespace mno::platform {

void ApplyTrustStore(CURL* handle) {
    static const std::string caFile = [] {
        const char* v = std::getenv("SSL_CERT_FILE");
        return std::string(v == nullptr ? "" : v);
    }();
    // A variable set to nothing counts as unset.
    if (!caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        return;
    }
#ifdef _WIN32
    // Sets the whole option mask, replacing SSL options set earlier on the handle.
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

}  // namespace mno::platform
