/*
 * Turns the calling thread's OpenSSL error queue into a single Error and fills strings from
 * OpenSSL's random generator.
 */
#include "crypt/ossl.h"

#include <climits>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace mno::crypt::ossl {

Error LastError(std::string_view what) {
    std::string text(what);
    bool first = true;
    char buf[256];
    // ERR_get_error removes the oldest entry, so two queued errors read "what: first; second" and
    // the queue ends empty.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        ERR_error_string_n(code, buf, sizeof buf);
        text.append(first ? ": " : "; ").append(buf);
        first = false;
    }
    return Error::New(std::move(text));
}

void ClearErrors() {
    ERR_clear_error();
}

Result<std::string> RandomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > INT_MAX || RAND_bytes(Bytes(out), static_cast<int>(n)) != 1)
        return std::unexpected(LastError("random source failed"));
    return out;
}

}  // namespace mno::crypt::ossl
