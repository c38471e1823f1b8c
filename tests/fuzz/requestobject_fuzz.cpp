// Request-object verification end to end: the input is the request object,
// optionally followed by a line break and the body that the client's key-set
// server answers (else a fixed key set with the signing key as "fuzz-sig").
// Each input runs on a fresh service, key cache and io_context.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/time_source.h"
#include "crypt/jwk.h"
#include "fuzz_keys.h"
#include "fuzz_util.h"
#include "keyset/fetcher.h"
#include "requestobject/service.h"

using namespace mno;
namespace asio = boost::asio;

namespace {

class FixedKeySetClient final : public httphelper::Client {
  public:
    explicit FixedKeySetClient(std::string body) : body_(std::move(body)) {}
    asio::awaitable<Result<httphelper::OutboundResponse>> Do(httphelper::OutboundRequest) override {
        co_return httphelper::OutboundResponse{200, body_};
    }

  private:
    std::string body_;
};

class NullSink final : public logger::Sink {
  public:
    void Write(std::string_view) override {}
};

std::string DefaultKeySet() {
    const auto members = crypt::RsaJwkMembers(fuzz::Key(fuzz::kSigPublic, false));
    if (!members) __builtin_trap();
    return R"({"keys":[{"kty":"RSA","kid":"fuzz-sig","use":"sig","alg":"RS256","n":")" + members->N +
           R"(","e":")" + members->E + R"("}]})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string keySet = DefaultKeySet();
    static const auto logger =
        std::make_shared<logger::Logger>(logger::Level::Debug, std::make_shared<NullSink>());

    const std::string_view in = fuzz::AsText(data, size);
    const auto nl = in.find('\n');
    std::string requestObject(in.substr(0, nl));
    std::string body = nl == std::string_view::npos ? keySet : std::string(in.substr(nl + 1));

    repository::Client client;
    client.ID = "testClient";
    client.Secret = "fuzz-secret";
    client.JWKSURI = "http://127.0.0.1:9/jwks";
    static const SystemTimeSource time;
    auto cache = std::make_shared<requestobject::PublicKeyCache>(time, std::chrono::seconds(600),
                                                                 std::chrono::seconds(0));
    asio::io_context io;
    auto fetcher = std::make_shared<keyset::Fetcher>(io.get_executor(),
                                                     std::make_shared<FixedKeySetClient>(std::move(body)));
    auto service = requestobject::NewService(logger, client, fetcher, cache);

    std::optional<Result<mcrequest::RequestObjectClaims>> out;
    asio::co_spawn(io, service->GetServiceProviderClaims(std::move(requestObject)),
                   [&](std::exception_ptr e, Result<mcrequest::RequestObjectClaims> r) {
                       fuzz::Check(!e, "verification throws no exception");
                       out = std::move(r);
                   });
    io.run();
    fuzz::Check(out.has_value(), "verification completes");
    return 0;
}
