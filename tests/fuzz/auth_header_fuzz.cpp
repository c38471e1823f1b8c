// Basic and Bearer credentials of the "Authorization" header.
#include "endpoints/basic_auth.h"
#include "endpoints/bearer.h"
#include "fuzz_util.h"

using namespace mno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::AsText(data, size);
    httpserver::Request req;
    // Beast refuses header values with line breaks; the parser never hands such a value over.
    if (in.find_first_of("\r\n") != std::string_view::npos) return 0;
    req.msg.set("Authorization", in);

    if (auto creds = endpoints::ReadBasicAuth(req)) {
        repository::Client client;
        client.ID = creds->user;
        client.Secret = creds->password;
        // An empty secret authenticates nobody, whatever is sent.
        fuzz::Check(client.Secret.empty() != repository::MatchesClient(*creds, client),
                    "credentials match the client they name, unless its secret is empty");
        // A longer secret matches neither reading (decoding never lengthens a text).
        client.Secret += "x";
        fuzz::Check(!repository::MatchesClient(*creds, client), "credentials do not match a longer secret");
    }
    if (auto token = endpoints::ReadBearerToken(req)) {
        fuzz::Check(token->size() < in.size(), "the token is shorter than the header");
    }
    return 0;
}
