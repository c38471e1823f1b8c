// Key-set fetches: selection of a key by use, and one transfer shared by
// concurrent fetches of a URL, abandoned when nobody waits any more.
#include "keyset/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypt/errors.h"
#include "support/await.h"
#include "support/fake_http_client.h"
#include "support/test_keys.h"

namespace mno::keyset {
namespace {

namespace asio = boost::asio;
using testsupport::FakeHttpClient;
using testsupport::KeySet;
using testsupport::RsaJwk;
using testsupport::TestKeys;

constexpr std::string_view kURL = "https://peer.example/jwks";

// Runs one GetPublicKey against a client holding the canned reply and hands back its result. The
// coroutine makes no progress until io.run() is called, and run() returns when the context has no
// work left. By then the completion handler has filled out, which the dereference at the end
// relies on.
Result<crypt::PublicKey> Select(Result<httphelper::OutboundResponse> reply, const std::string& usage,
                                std::size_t* requests = nullptr) {
    asio::io_context io;
    auto client = std::make_shared<FakeHttpClient>();
    client->reply = std::move(reply);
    Fetcher fetcher(io.get_executor(), client);
    std::optional<Result<crypt::PublicKey>> out;
    asio::co_spawn(io, GetPublicKey(fetcher, std::string(kURL), usage),
                   [&](std::exception_ptr e, Result<crypt::PublicKey> r) {
                       // Rethrowing lets an unexpected exception leave io.run() and fail the test,
                       // instead of going on with out still empty.
                       if (e) std::rethrow_exception(e);
                       out = std::move(r);
                   });
    io.run();
    if (requests != nullptr) *requests = client->Requests().size();
    // The client must have seen kURL exactly once, for failing replies as well as good ones, so a
    // retry or second request fails the case.
    EXPECT_EQ(client->URLs(), std::vector<std::string>{std::string(kURL)});
    return std::move(*out);
}

TEST(KeySetGetPublicKey, KeySelection) {
    const auto& k = TestKeys();
    const std::string sigA = RsaJwk(k.a, R"(,"use":"sig","alg":"RS256")");
    const std::string encA = RsaJwk(k.a, R"(,"use":"enc","alg":"RSA-OAEP")");
    const std::string encB = RsaJwk(k.b, R"(,"use":"enc","alg":"RSA-OAEP-256")");
    const std::string noUse = RsaJwk(k.b);
    const std::string ecEnc = testsupport::EcJwk(k.ec, R"(,"use":"enc")");
    const std::string fetchFailed = "crypt service, fail fetch JWKSURI: https://peer.example/jwks, error: ";
    // Kept in a variable because the last check asks whether the returned error still matches this
    // one, beyond carrying its text.
    const Error transport = Error::New("connection refused");

    struct Case {
        const char* name;
        Result<httphelper::OutboundResponse> reply;
        std::string usage;
        // Null marks a case that must fail; wantAlg is then ignored and wantPrefix is compared
        // instead.
        crypt::KeyHandle wantKey;
        std::string wantAlg;
        std::string wantPrefix;  // for failures
    };
    // Document order decides between keys of the same use: encB stands before encA, so k.b and
    // RSA-OAEP-256 are expected. The EC row shows that the first match is final: ecEnc is picked,
    // cannot be turned into a key, and encA behind it is not tried. An unusable entry spoils the
    // whole set, so the RSA key without its numbers fails the fetch although sigA alone would have
    // satisfied "sig".
    const std::vector<Case> cases = {
        {"first of two enc keys", httphelper::OutboundResponse{200, KeySet({sigA, encB, encA})}, "enc", k.b,
         "RSA-OAEP-256", ""},
        {"by use", httphelper::OutboundResponse{200, KeySet({encB, sigA})}, "sig", k.a, "RS256", ""},
        {"missing use is the empty use", httphelper::OutboundResponse{200, KeySet({sigA, noUse})}, "", k.b,
         "", ""},
        {"single JWK body", httphelper::OutboundResponse{200, encA}, "enc", k.a, "RSA-OAEP", ""},
        {"EC key first", httphelper::OutboundResponse{200, KeySet({ecEnc, encA})}, "enc", nullptr, "",
         "crypt service, failed to create public key from jwks, error: "},
        {"no key of that use", httphelper::OutboundResponse{200, KeySet({encA, noUse})}, "sig", nullptr, "",
         "crypt, GetPublicKey, err: unable to find key with use: sig"},
        {"404", httphelper::OutboundResponse{404, KeySet({sigA})}, "sig", nullptr, "",
         fetchFailed + "unexpected status code 404"},
        {"body not JSON", httphelper::OutboundResponse{200, "<html></html>"}, "sig", nullptr, "",
         fetchFailed},
        {"one bad key", httphelper::OutboundResponse{200, KeySet({sigA, R"({"kty":"RSA"})"})}, "sig", nullptr,
         "", fetchFailed},
        {"transport failure", Fail(transport), "sig", nullptr, "", fetchFailed + "connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Select(c.reply, c.usage);
        if (c.wantKey) {
            ASSERT_TRUE(got) << got.error().Message();
            // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value when
            // it cannot compare, so a plain truth test would accept those failures.
            EXPECT_EQ(EVP_PKEY_eq(got->Key.get(), c.wantKey.get()), 1);
            EXPECT_EQ(got->Alg, c.wantAlg);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
    }

    // The table compares message prefixes; here the full text is pinned, and the error must also
    // be recognisable as ErrKeyNotFound without reading its text.
    const auto notFound = Select(httphelper::OutboundResponse{200, KeySet({encA})}, "sig");
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().Message(), "crypt, GetPublicKey, err: unable to find key with use: sig");
    EXPECT_TRUE(notFound.error().Is(crypt::ErrKeyNotFound));
    EXPECT_TRUE(Select(Fail(transport), "enc").error().Is(transport));
}

// A key-set server that answers only when the test releases it, and notices
// an aborted call (the awaiting coroutine cancelled).
class HeldClient final : public httphelper::Client {
  public:
    // Polls released once a millisecond. If it is already set, the loop is skipped and the reply
    // comes without a wait, which the second fetch of the sharing test depends on.
    asio::awaitable<Result<httphelper::OutboundResponse>> Do(httphelper::OutboundRequest) override {
        ++calls;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!released) {
            timer.expires_after(std::chrono::milliseconds(1));
            // The wait is the point where cancellation reaches this coroutine. as_tuple delivers
            // it as an error code rather than an exception, so the abort can be counted before
            // returning.
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                ++aborted;
                co_return Fail("aborted");
            }
        }
        co_return httphelper::OutboundResponse{200, KeySet({RsaJwk(TestKeys().a, R"(,"use":"sig")")})};
    }
    // Counted on entry, so a test can see that a transfer is under way while its reply is still
    // held back.
    std::atomic<int> calls{0};
    std::atomic<int> aborted{0};
    std::atomic<bool> released{false};
};

// Runs the io_context until pred holds (bounded).
bool RunUntil(asio::io_context& io, const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before any handler runs and then between slices, so handlers may run
    // a little past the moment it becomes true.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // When run_for runs out of work it leaves the context stopped, and later runs would return
        // at once; restart() clears that state.
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(KeySetFetcher, ConcurrentFetchesOfOneURLShareOneTransfer) {
    asio::io_context io;
    auto client = std::make_shared<HeldClient>();
    Fetcher fetcher(io.get_executor(), client);
    constexpr int kCallers = 40;
    std::atomic<int> ok{0};
    for (int i = 0; i < kCallers; ++i) {
        asio::co_spawn(io, fetcher.Fetch(std::string(kURL)), [&](std::exception_ptr, auto r) {
            // Counts a caller only if it got the complete result: status 200 and a parsed set of
            // one key.
            if (r && (*r)->status == 200 && (*r)->keys && (*r)->keys->size() == 1) ++ok;
        });
    }
    // Holding the reply until the call is in flight gives the callers a transfer to join. The
    // count never falls, so a second call already made by now would keep this false until the
    // deadline.
    ASSERT_TRUE(RunUntil(io, [&] { return client->calls == 1; }));
    client->released = true;
    ASSERT_TRUE(RunUntil(io, [&] { return ok == kCallers; }));
    // All 40 callers have their result, yet the client was called once, and the fetcher's own
    // count agrees.
    EXPECT_EQ(client->calls, 1);
    EXPECT_EQ(fetcher.TransfersStarted(), 1u);

    // Once it has ended, the next fetch is a new transfer.
    asio::co_spawn(io, fetcher.Fetch(std::string(kURL)),
                   [&](std::exception_ptr, auto r) { ok += r ? 1 : 0; });
    ASSERT_TRUE(RunUntil(io, [&] { return ok == kCallers + 1; }));
    // The count going from 1 to 2 shows that a finished result is not kept for later fetches.
    EXPECT_EQ(client->calls, 2);
}

// Callers cancelled one by one stop waiting at once; the transfer is aborted
// only when the last one is gone.
TEST(KeySetFetcher, TransferIsAbortedWhenTheLastWaiterIsCancelled) {
    asio::io_context io;
    auto client = std::make_shared<HeldClient>();
    Fetcher fetcher(io.get_executor(), client);
    constexpr int kCallers = 3;
    // Held by pointer because a cancellation_signal cannot be moved, while the vector may relocate
    // its elements as it grows.
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::atomic<int> cancelled{0};
    for (int i = 0; i < kCallers; ++i) {
        signals.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(io, fetcher.Fetch(std::string(kURL)),
                       asio::bind_cancellation_slot(signals.back()->slot(), [&](std::exception_ptr, auto r) {
                           // Other failures are not counted, so a caller ending with a different
                           // error leaves the waits below to time out.
                           if (!r && r.error().Is(ErrCancelled)) ++cancelled;
                       }));
    }
    // Cancelling starts only once the transfer is running; otherwise there might be nothing to
    // abort.
    ASSERT_TRUE(RunUntil(io, [&] { return client->calls == 1; }));
    for (int i = 0; i < kCallers - 1; ++i) {
        signals[i]->emit(asio::cancellation_type::terminal);
        // With three callers this loop cancels two, expecting counts of 1 and then 2 while the
        // transfer goes on for the third.
        ASSERT_TRUE(RunUntil(io, [&] { return cancelled == i + 1; }));
        EXPECT_EQ(client->aborted, 0) << "others still wait";
    }
    signals.back()->emit(asio::cancellation_type::terminal);
    // The last caller's completion and the client's abort are separate events, so both are awaited
    // together without assuming which comes first.
    ASSERT_TRUE(RunUntil(io, [&] { return cancelled == kCallers && client->aborted == 1; }));
}

}  // namespace
}  // namespace mno::keyset
