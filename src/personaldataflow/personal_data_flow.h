// The personal-data flow's domain steps: premium info (the subscriber's claims
// for an access token's scope) and KYC match (per claim, whether the value a
// client asserts matches the one on record), each once per token. The token's
// one use is held while a step runs and given back when it fails; a test
// subscriber's scenario may choose the step's error, its claims and its subject.
//
// No HTTP here: the endpoints read the bearer token and the body, call a step
// and write its result; every failure carries its error point for the one
// error sender.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/failure.h"
#include "config/modes.h"
#include "logger/logger.h"

namespace mno::personaldata {
class Disclosure;
class Protection;
class Protections;
}  // namespace mno::personaldata
namespace mno::clients {
class Registry;
}
namespace mno::scenario {
class Table;
}
namespace mno::state {
class Stores;
}

namespace mno::personaldataflow {

// What the endpoint answers on success.
struct Reply {
    std::string body;
    std::string xClaims;           // the "X-Claims" header
    std::string_view contentType;  // by the data format
};

// A KYC-match request's body as the endpoint received it.
struct KYCBody {
    std::string_view contentType;   // the request's Content-Type header
    Result<std::string_view> body;  // the body, or why it could not be read (over the size limit)
};

// Read-only after start-up; safe from any thread.
class Flow {
  public:
    // clients and protections (both or neither): a client of the clients table
    // gets its data in its own format, encrypted to its own key set.
    Flow(std::shared_ptr<logger::Logger> logger, state::Stores& stores,
         std::shared_ptr<const personaldata::Disclosure> disclosure,
         std::shared_ptr<const scenario::Table> scenarios, config::OperatorVariant variant,
         std::shared_ptr<const clients::Registry> clients = nullptr,
         std::shared_ptr<const personaldata::Protections> protections = nullptr);

    // jwksURI: the service's key set under the origin the request came in under.
    [[nodiscard]] boost::asio::awaitable<Outcome<Reply>> PremiumInfo(std::string accessToken,
                                                                     std::string jwksURI) const;
    // The body is read (and opened, for the protected formats) before the token is looked up.
    // body must outlive the step (the endpoint's request does).
    [[nodiscard]] boost::asio::awaitable<Outcome<Reply>> KYCMatch(std::string accessToken,
                                                                  const KYCBody& body,
                                                                  std::string jwksURI) const;

  private:
    // The protection of the client a grant was issued to (clientID "": the configured client's).
    [[nodiscard]] std::shared_ptr<const personaldata::Protection> protectionOf(
        const std::string& clientID) const;

    const std::shared_ptr<logger::Logger> logger_;
    state::Stores& stores_;
    const std::shared_ptr<const personaldata::Disclosure> disclosure_;
    const std::shared_ptr<const scenario::Table> scenarios_;
    const config::OperatorVariant variant_;
    const std::shared_ptr<const clients::Registry> clients_;
    const std::shared_ptr<const personaldata::Protections> protections_;
};

}  // namespace mno::personaldataflow
