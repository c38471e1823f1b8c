#include "keyset/fetcher.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypt/errors.h"

namespace mno::keyset {

const Error ErrCancelled = Error::New("fetch cancelled");

namespace {

namespace asio = boost::asio;

constexpr int kHttpOk = 200;

using Outcome = Result<std::shared_ptr<const KeySetReply>>;
using Waiter = std::shared_ptr<asio::steady_timer>;

// One transfer and the callers waiting for it. The transfer runs on its own
// strand, where its cancellation signal is emitted.
struct Flight {
    explicit Flight(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;  // only on strand
    // Guarded by Impl::mu.
    std::vector<Waiter> waiters;
    std::optional<Outcome> outcome;
};

void Wake(const Waiter& w) {
    asio::post(w->get_executor(), [w] { w->cancel(); });
}

}  // namespace

struct Fetcher::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::shared_ptr<httphelper::Client> c)
        : executor(std::move(ex)), client(std::move(c)) {}

    asio::awaitable<void> Transfer(std::string key, std::string url, std::optional<bool> verifyTLS,
                                   std::shared_ptr<Flight> flight) {
        httphelper::OutboundRequest request;
        request.method = "GET";
        request.url = url;
        request.verifyTLS = verifyTLS;
        auto response = co_await client->Do(std::move(request));
        Outcome outcome = Fail("no reply");
        if (!response) {
            outcome = std::unexpected(response.error());
        } else {
            auto reply = std::make_shared<KeySetReply>();
            reply->status = response->status;
            reply->keys = response->status == kHttpOk
                              ? crypt::ParseKeySet(response->body)
                              : Fail(fmt::format("unexpected status code {}", response->status));
            outcome = std::shared_ptr<const KeySetReply>(std::move(reply));
        }
        Finish(key, flight, std::move(outcome));
    }

    // key: the flight's key in flights.
    void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, Outcome outcome) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mu);
            flight->outcome = std::move(outcome);
            waiters.swap(flight->waiters);
            if (auto it = flights.find(key); it != flights.end() && it->second == flight) flights.erase(it);
        }
        for (const auto& w : waiters) Wake(w);
    }

    const asio::any_io_executor executor;
    const std::shared_ptr<httphelper::Client> client;

    mutable std::mutex mu;  // guards flights, every Flight's waiters and outcome, and started
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // transfers under way, by URL
    std::size_t started = 0;
};

Fetcher::Fetcher(asio::any_io_executor executor, std::shared_ptr<httphelper::Client> client)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(client))) {}

Fetcher::~Fetcher() = default;

std::size_t Fetcher::TransfersStarted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->started;
}

asio::awaitable<Outcome> Fetcher::Fetch(std::string url, std::optional<bool> verifyTLS) {
    // Fetches with a TLS choice of their own share transfers only among themselves.
    const std::string key = !verifyTLS ? url : (*verifyTLS ? "verify " : "no-verify ") + url;
    auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
        std::lock_guard lock(impl_->mu);
        auto& slot = impl_->flights[key];
        if (!slot) {
            slot = std::make_shared<Flight>(impl_->executor);
            lead = true;
            ++impl_->started;
        }
        flight = slot;
        flight->waiters.push_back(waiter);
    }
    if (lead) {
        asio::co_spawn(flight->strand, impl_->Transfer(key, url, verifyTLS, flight),
                       asio::bind_cancellation_slot(
                           flight->cancel.slot(), [impl = impl_, key, flight](std::exception_ptr e) {
                               // A transfer that threw (it should not) still releases its waiters.
                               if (e) impl->Finish(key, flight, Fail("key-set fetch failed"));
                           }));
    }

    // Woken by the transfer's end, or by this coroutine's own cancellation.
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));

    bool abandon = false;
    {
        std::lock_guard lock(impl_->mu);
        if (flight->outcome) co_return *flight->outcome;
        std::erase(flight->waiters, waiter);
        if (flight->waiters.empty()) {
            abandon = true;
            if (auto it = impl_->flights.find(key); it != impl_->flights.end() && it->second == flight) {
                impl_->flights.erase(it);
            }
        }
    }
    // The last waiter gone: nobody needs the transfer any more.
    if (abandon) {
        asio::post(flight->strand, [flight] { flight->cancel.emit(asio::cancellation_type::terminal); });
    }
    co_return Fail(ErrCancelled);
}

asio::awaitable<Result<crypt::PublicKey>> GetPublicKey(Fetcher& fetcher, std::string url, std::string usage,
                                                       std::optional<bool> verifyTLS) {
    const std::string fetchFailed = fmt::format("crypt service, fail fetch JWKSURI: {}, error: ", url);
    MNO_CO_TRY_WRAP(auto reply, co_await fetcher.Fetch(url, verifyTLS), fetchFailed);
    if (!(reply)->keys) co_return FailWrap(fetchFailed, (reply)->keys.error());
    co_return crypt::SelectKeyByUse(*(reply)->keys, usage);
}

}  // namespace mno::keyset
