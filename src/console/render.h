// Turning a recorded exchange into the JSON event the console shows: the ids
// of the flow it belongs to, what the service can read of it (ID tokens,
// request objects, JWE headers, notification bodies), and every credential in
// it masked as "***" plus its last four characters.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "console/journal.h"
#include "crypt/key.h"

namespace mno::console {

struct RendererConfig {
    // Texts masked wherever they occur (the client secret, the console token).
    std::vector<std::string> secrets;
    // The service's private key: opens KYC requests encrypted to it.
    crypt::KeyHandle serviceKey;
    // How many access tokens are remembered with their flow, so that personal-
    // data requests join the flow that issued their token.
    std::size_t tokenMemory = 1000;
    // How many credentials (codes, tokens, notification tokens; 8 to 512
    // characters, 1 MiB in all at most) seen in earlier events are
    // remembered, so that they are masked wherever they occur later, in cut
    // texts too.
    std::size_t credentialMemory = 4096;
};

// The ids that tie the events of one authorization together; empty: unknown.
struct FlowIds {
    std::string code;     // masked
    std::string codeKey;  // what joins events of one code (CodeKey)
    std::string authReqID;
    std::string correlationID;
    std::string sessionID;
    std::string subscriber;
};

// Not thread-safe: the journal renders one event at a time, in seq order.
class Renderer {
  public:
    explicit Renderer(RendererConfig config);

    [[nodiscard]] RenderedEvent Render(const RawEvent& event);

    // Drops what was learnt from earlier events (a reset).
    void Forget();

  private:
    void RememberToken(const std::string& token, const FlowIds& flow);
    void RememberCredential(std::string_view credential);
    // The notification token in a request object's claims, as far as they arrived.
    void LearnFromRequestObject(std::string_view compact);

    RendererConfig config_;
    std::unordered_map<std::string, FlowIds> tokenFlows_;
    std::deque<std::string> tokenOrder_;  // oldest first, for the bound
    std::unordered_set<std::string> credentials_;
    std::deque<std::string> credentialOrder_;  // oldest first, for the bound
    std::size_t credentialBytes_ = 0;
};

// The key that joins the events of one authorization code: a digest, so that
// the code itself is never kept in what is rendered.
std::string CodeKey(std::string_view code);

// RFC 3339 in UTC with nine fractional digits.
std::string FormatEventTime(std::chrono::system_clock::time_point t);

}  // namespace mno::console
