/*
 * Serves the console's HTTP interface: the inspector page, the journal's events and flows, the
 * simulator's state, and the actions that reset it, move its clock, settle decisions and edit
 * scenarios. The constructor collects the served host names and builds the route table; Serve
 * hands each request to that router, whose guard is refused and whose endpoints call the handlers
 * here. Handlers check their input, call the services held in deps_ and write a JSON reply through
 * Ok or ReplyError. An event stream differs: its handler only prepares the reply, and a coroutine
 * then follows the journal. Advances recorded by clock are read by elapsedSince under advancesMu_
 * to age flows.
 */
#include "console/console.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "cibaflow/ciba_flow.h"
#include "clients/registry.h"
#include "common/form.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "console/assets.h"
#include "console/flows.h"
#include "crypt/compare.h"
#include "notifier/service.h"
#include "scenario/scenario.h"
#include "siflow/si_flow.h"
#include "state/stores.h"

namespace mno::console {
namespace {

namespace asio = boost::asio;
namespace http = httpserver::http;

constexpr std::string_view kJSON = "application/json; charset=utf-8";
// Events per read when a client asks for no limit, and the largest limit taken.
constexpr std::size_t kMaxLimit = 1000;
// A comment line this often keeps proxies from closing an idle event stream.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// How often an idle stream looks whether the listener is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(250);
// How many advances of the clock are remembered to age flows.
constexpr std::size_t kAdvancesKept = 1024;
// The largest clock offset, in seconds (the time source saturates there).
constexpr double kMaxOffsetSeconds = std::chrono::duration<double>(TimeSource::kMaxOffset).count();
// What one read of the journal returns at most, in bytes of events (at least
// one event is returned, however large): a reply past it ends early and its
// "next" says where to go on.
constexpr std::size_t kMaxReadBytes = 4 * 1024 * 1024;
// What an event stream has written and its reader not yet taken, at most: it
// sends events in chunks of this size, and a reader that does not take a whole
// chunk within the write timeout is cut.
constexpr std::size_t kStreamChunkBytes = 256 * 1024;

// Returns void, so a handler can refuse and leave in one statement, return Error(...).
void Error(httpserver::Response& res, http::status status, std::string_view code,
           std::string_view description) {
    ReplyError(res, status, code, description);
}

// Takes the text out of the writer, so every object and array must be closed before the call.
void Ok(httpserver::Response& res, json::Writer& w) {
    httpserver::Reply(res, http::status::ok, kJSON, w.Take());
}

// Accepts plain decimal digits and nothing else: "", "-1", "+1" and " 5" give nullopt, as does a
// number past 64 bits, which from_chars reports as out of range.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops quietly at the first character it cannot use, so "12a" would read as 12
    // without the check that the end was reached.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Keeps the fraction: 1500 ms gives 1.5.
double Seconds(TimeSource::Duration d) {
    return std::chrono::duration<double>(d).count();
}

// Whole seconds left, rounded up, so that an entry that has not expired never shows 0.
std::int64_t SecondsLeft(TimeSource::Duration d) {
    // The largest duration marks an entry that does not expire, shown as -1. For the others 0.2 s
    // gives 1, and only an entry with nothing left gives 0.
    if (d == TimeSource::Duration::max()) return -1;
    return static_cast<std::int64_t>(std::ceil(Seconds(d)));
}

// Waits for new journal events: the journal wakes it; it also wakes on its own
// to send a keep-alive or to notice a stop.
class Waiter : public std::enable_shared_from_this<Waiter> {
  public:
    // The timer takes the stream's own executor, and Wake posts its work there.
    explicit Waiter(asio::any_io_executor ex) : timer_(ex) {}
    void Wake() {
        // Posting moves the flag and the timer off the thread that calls Wake and onto the timer's
        // executor. The captured shared pointer keeps the object alive until the posted work has
        // run. The flag is set as well as the timer cancelled, because cancelling does nothing
        // when no wait is in progress.
        asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->woken_ = true;
            self->timer_.cancel();
        });
    }
    asio::awaitable<void> Wait(std::chrono::milliseconds limit) {
        // A wake-up that came while the stream was reading or writing is used up here without
        // sleeping; otherwise its events would sit until the limit ran out.
        if (woken_) {
            woken_ = false;
            co_return;
        }
        timer_.expires_after(limit);
        // as_tuple hands back the cancellation as a value instead of throwing it. Expiry and
        // wake-up therefore end the same way, and the caller looks at the journal again in both
        // cases.
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        woken_ = false;
    }

  private:
    asio::steady_timer timer_;
    bool woken_ = false;  // on the timer's executor only
};

}  // namespace

// Gives refusals one shape, for example {"error":"not_found","error_description":"no such path"}.
// It stands outside the unnamed namespace because the clients and keys handlers use it too.
void ReplyError(httpserver::Response& res, http::status status, std::string_view code,
                std::string_view description) {
    json::Writer w;
    w.BeginObject().Member("error", code).Member("error_description", description).EndObject();
    httpserver::Reply(res, status, kJSON, w.Take());
}

// Brings a Host header, a bind address or a configured name to one comparable form, lower case and
// without port: "LocalHost:8080" gives "localhost", "[::1]:80" and "::1" both give "[::1]". An
// empty result means that the text is no usable host, and callers must check for it.
std::string HostName(std::string_view host) {
    // A bare IPv6 address (a bind address) is written as a Host header holds it.
    if (!host.starts_with('[') && std::count(host.begin(), host.end(), ':') > 1) {
        std::string bracketed(1, '[');
        bracketed.append(text::ToLower(host)).push_back(']');
        return bracketed;
    }
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        // A bracket that is not closed makes the host unusable, and so does anything but a port
        // after it, as in "[::1]x".
        if (close == std::string_view::npos) return {};
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        // At most one colon is left at this point, so it can only separate the name from a port,
        // which is cut off unread.
        host = host.substr(0, colon);
    }
    // A trailing dot marks a fully qualified name: "example.com." and "example.com" must compare
    // equal.
    if (host.ends_with('.')) host.remove_suffix(1);
    return text::ToLower(host);
}

// Expects the form HostName returns: the comparison with "localhost" is case-sensitive, and an
// IPv6 address may come in brackets.
bool IsLoopback(std::string_view address) {
    if (address == "localhost") return true;
    std::string host(address);
    // make_address takes an IPv6 address without brackets. The size check leaves "[]" as it is,
    // which then fails to parse.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    return !ec && ip.is_loopback();
}

Console::Console(ConsoleDeps deps) : deps_(std::move(deps)) {
    const auto add = [this](std::string_view name) {
        const std::string host = HostName(text::TrimSpace(name));
        // Empty items, as between two commas, and unusable names are dropped, so hosts_ holds only
        // normalised names that refused can compare directly.
        if (!host.empty()) hosts_.push_back(host);
    };
    add(deps_.config->ConsoleBindAddress);
    std::string_view names = deps_.config->ConsoleAllowedHosts;
    // Takes one item per turn: "a, b" adds "a", then " b", which is trimmed. The last item has no
    // comma after it, so names becomes empty and the loop ends.
    while (!names.empty()) {
        const auto comma = names.find(',');
        add(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    // Must come after deps_ is filled, because makeRouter decides by it which routes exist.
    router_ = makeRouter();
}

// Checks the host name, the origin, the token and the body's size in this order and stops at the
// first that fails. True means that res already holds the refusal and the request must go no
// further.
bool Console::refused(const httpserver::Request& req, httpserver::Response& res) const {
    // A web page can make the engineer's browser send requests here. Under a
    // name of its own that resolves to this machine (DNS rebinding) the page
    // could read the replies: so only the names the console serves are
    // answered. A page of another origin can still send requests it cannot
    // read, and those must not act: a browser marks them with their Origin.
    const auto hostField = req.msg.find(http::field::host);
    const std::string_view hostValue =
        hostField == req.msg.end() ? std::string_view() : std::string_view(hostField->value());
    if (hostField != req.msg.end()) {
        const std::string host = HostName(hostValue);
        // Loopback names and addresses are served without being configured; another name must be
        // in hosts_. The port plays no part here, as HostName has removed it.
        if (host.empty() ||
            (!IsLoopback(host) && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())) {
            Error(res, http::status::forbidden, "forbidden",
                  "this host name is not served; add it to CONSOLE_ALLOWED_HOSTS");
            return true;
        }
    }
    // Only GET / counts as the page. It is exempt from both the origin check and the token check.
    const bool page = req.path == "/" && req.msg.method() == http::verb::get;
    if (const auto origin = req.msg.find(http::field::origin); origin != req.msg.end() && !page) {
        const std::string_view o(origin->value());
        constexpr std::string_view kScheme = "http://";
        const bool own = hostField != req.msg.end() && o.size() == kScheme.size() + hostValue.size() &&
                         text::EqualsIgnoreCase(o.substr(0, kScheme.size()), kScheme) &&
                         text::EqualsIgnoreCase(o.substr(kScheme.size()), hostValue);
        if (!own) {
            Error(res, http::status::forbidden, "forbidden", "requests from another origin are refused");
            return true;
        }
    }
    // An empty token in the configuration turns the token check off.
    const std::string& token = deps_.config->ConsoleToken;
    // The page itself holds no data, and a browser cannot send a bearer token
    // when it opens a page: it is served to anyone; the API is not.
    if (!token.empty() && !page) {
        const std::string_view auth = req.Header("Authorization");
        // 7 is the length of "Bearer ", and the prefix is tested first, so substr is not reached
        // with a shorter header. A missing header fails the same test.
        const bool ok = auth.starts_with("Bearer ") && crypt::SecureEquals(auth.substr(7), token);
        if (!ok) {
            res.set(http::field::www_authenticate, "Bearer");
            Error(res, http::status::unauthorized, "unauthorized", "a valid bearer token is required");
            return true;
        }
    }
    // A cut body is never acted on: what arrived of it is not what was sent.
    if (req.bodyTooLarge) {
        Error(res, http::status::payload_too_large, "request_too_large",
              "the body is larger than REQUEST_BODY_MAX_SIZE");
        return true;
    }
    return false;
}

// The endpoints keep a pointer to this console, so it must stay at its address for as long as the
// router is used. A handler added here must write its own reply in every branch.
std::shared_ptr<const router::Router> Console::makeRouter() {
    using enum http::verb;
    using M = router::Route::Match;
    using router::Route;
    // Every console endpoint writes its own reply, errors included.
    const auto sync = [this](auto fn) -> router::Endpoint {
        // Reports success whatever the handler did, because a refusal is already written in res.
        return [this, fn](const httpserver::Request& req, httpserver::Response& res) -> Outcome<void> {
            fn(*this, req, res);
            return {};
        };
    };
    std::vector<Route> routes = {
        {"/", M::Exact, {get}, sync([](Console&, const httpserver::Request&, httpserver::Response& res) {
             httpserver::Reply(res, http::status::ok, "text/html; charset=utf-8",
                               std::string(kInspectorPage));
         })},
        {"/openapi.json",
         M::Exact,
         {get},
         sync([](Console&, const httpserver::Request&, httpserver::Response& res) {
             httpserver::Reply(res, http::status::ok, kJSON, std::string(kOpenAPI));
         })},
        {"/api/events", M::Exact, {get}, sync([](Console& c, auto& req, auto& res) { c.events(req, res); })},
        {"/api/events/stream", M::Exact, {get}, sync([](Console& c, auto& req, auto& res) {
             c.stream(req, res);
         })},
        {"/api/flows", M::Prefix, {get}, sync([](Console& c, auto& req, auto& res) { c.flows(req, res); })},
        {"/api/state", M::Exact, {get}, sync([](Console& c, auto&, auto& res) { c.state(res); })},
        {"/api/reset", M::Exact, {post}, sync([](Console& c, auto&, auto& res) { c.reset(res); })},
        {"/api/clock", M::Exact, {post}, sync([](Console& c, auto& req, auto& res) { c.clock(req, res); })},
        {"/api/sms-outbox", M::Exact, {get}, sync([](Console& c, auto&, auto& res) { c.smsOutbox(res); })},
        {"/api/pending", M::Exact, {get}, sync([](Console& c, auto&, auto& res) { c.pending(res); })},
        // /api/pending/{auth_req_id}/approve or /deny: the action is checked before the method.
        {"/api/pending/", M::Prefix, {}, sync([](Console& c, auto& req, auto& res) { c.settle(req, res); })},
        {"/api/scenarios", M::Exact, {get}, sync([](Console& c, auto& req, auto& res) {
             c.scenarios(req, res);
         })},
        {"/api/scenarios/", M::Prefix, {put, delete_}, sync([](Console& c, auto& req, auto& res) {
             c.scenarios(req, res);
         })},
    };
    // These endpoints need all three services, and their handlers use them without checking for
    // null. If one is absent, no route is added and the paths are answered like any unknown path.
    if (deps_.clients && deps_.keys && deps_.rotator) {
        routes.push_back({"/api/clients", M::Exact, {get}, sync([](Console& c, auto& req, auto& res) {
                              c.clients(req, res);
                          })});
        // The methods listed here must agree with the switch in Console::clients, whose default
        // case deletes.
        routes.push_back(
            {"/api/clients/", M::Prefix, {get, put, delete_}, sync([](Console& c, auto& req, auto& res) {
                 c.clients(req, res);
             })});
        routes.push_back(
            {"/api/keys", M::Exact, {get}, sync([](Console& c, auto&, auto& res) { c.keys(res); })});
        // Key generation is waited for off the I/O threads.
        routes.push_back(
            {"/api/keys/rotate",
             M::Exact,
             {post},
             router::AsyncEndpoint([this](const httpserver::Request& req,
                                          httpserver::Response& res) -> asio::awaitable<Outcome<void>> {
                 // rotate answers its own failures, so the outcome is a success here too.
                 co_await rotate(req, res);
                 co_return Outcome<void>{};
             })});
    }
    router::Answers answers;
    answers.guard = [this](httpserver::Request& req, httpserver::Response& res) { return refused(req, res); };
    answers.notFound = [](httpserver::Request&, httpserver::Response& res) {
        Error(res, http::status::not_found, "not_found", "no such path");
    };
    answers.methodNotAllowed = [](httpserver::Request&, httpserver::Response& res, const Route& route) {
        Error(res, http::status::method_not_allowed, "method_not_allowed",
              "this path takes " + route.methods.Names(" or "));
    };
    answers.failure = [](httpserver::Request&, httpserver::Response& res, const Failure& failure) {
        Error(res, http::status::internal_server_error, "server_error", failure.err.Message());
    };
    return std::make_shared<const router::Router>(std::move(routes), std::move(answers));
}

asio::awaitable<void> Console::Serve(httpserver::Request& req, httpserver::Response& res) {
    co_await router_->Serve(req, res);
}

void Console::events(const httpserver::Request& req, httpserver::Response& res) const {
    // The query is checked in full before the journal is read; the first bad value ends the
    // request with 400.
    const form::Values q = form::Parse(req.rawQuery).values;
    std::uint64_t since = 0;
    std::size_t limit = kMaxLimit;
    if (q.Has("since")) {
        const auto v = ParseUnsigned(q.Get("since"));
        if (!v)
            return Error(res, http::status::bad_request, "invalid_request",
                         "since must be a sequence number");
        since = *v;
    }
    if (q.Has("limit")) {
        const auto v = ParseUnsigned(q.Get("limit"));
        if (!v || *v == 0)
            return Error(res, http::status::bad_request, "invalid_request",
                         "limit must be a positive number");
        // A limit above the maximum is lowered, not refused: 5000 is taken as 1000. Zero was
        // refused above.
        limit = std::min<std::size_t>(*v, kMaxLimit);
    }
    Journal::Filter filter;
    filter.flow = q.Get("flow");
    filter.method = q.Get("method");
    filter.path = q.Get("path");
    filter.kind = q.Get("kind");
    filter.subscriber = q.Get("subscriber");
    if (q.Has("status")) {
        const auto v = ParseUnsigned(q.Get("status"));
        // Both ends are accepted, 100 and 599.
        if (!v || *v < 100 || *v > 599)
            return Error(res, http::status::bad_request, "invalid_request", "status must be an HTTP status");
        filter.status = static_cast<int>(*v);
    }
    // An empty kind means no filter. An unknown one is refused, so a typing mistake does not look
    // like an empty journal.
    if (!filter.kind.empty() && filter.kind != "request" && filter.kind != "notification" &&
        filter.kind != "key_fetch") {
        return Error(res, http::status::bad_request, "invalid_request",
                     "kind must be request, notification or key_fetch");
    }
    // The page can end before limit is reached, by its size in bytes. A client goes on by sending
    // next as its new since.
    const auto page = deps_.journal->Collect(since, filter, limit, kMaxReadBytes);
    // The reply is built in place, its size known: the events are not copied
    // once more into a writer's growing buffer.
    const std::string next = std::to_string(page.next);
    const std::string count = std::to_string(page.count);
    std::string body;
    // Room for the events, a comma for each, the two numbers and the fixed text. That text is 11 +
    // 9 + 9 + 1 = 30 characters, so 48 leaves some to spare.
    body.reserve(page.bytes + page.events.size() + next.size() + count.size() + 48);
    body += "{\"events\":[";
    for (std::size_t i = 0; i < page.events.size(); ++i) {
        if (i > 0) body += ',';
        // Each event is stored as finished JSON and goes in as it is.
        body += page.events[i]->json;
    }
    body += "],\"next\":";
    body += next;
    body += ",\"count\":";
    body += count;
    body += '}';
    httpserver::Reply(res, http::status::ok, kJSON, std::move(body));
}

void Console::flows(const httpserver::Request& req, httpserver::Response& res) const {
    // BuildFlows gets the two lifetimes and a function that tells the age of a moment. Ages go
    // through elapsedSince so that a clock moved by hand can expire a flow.
    const FlowRules rules{std::chrono::seconds(deps_.config->DIAuthTTLSeconds),
                          std::chrono::seconds(deps_.config->SIAuthTTLSeconds),
                          [this](TimeSource::WallTime t) { return elapsedSince(t); }};
    // The flows are rebuilt from a snapshot of the journal at each request; nothing is kept
    // between requests.
    auto all = BuildFlows(deps_.journal->Snapshot(), rules);
    // A backchannel flow, or an SI flow whose client takes its result by poll or ping, says how.
    if (deps_.clients) {
        for (auto& flow : all) {
            const auto client = flow.clientID.empty() ? nullptr : deps_.clients->Find(flow.clientID);
            // A flow without a client id, one whose client is not in the table and one whose
            // client is a configured one keep the mode BuildFlows gave them.
            if (!client || client->configured) continue;
            if (flow.kind == "backchannel" ||
                (flow.kind == "si" && client->deliveryMode != clients::DeliveryMode::Push))
                flow.mode = std::string(clients::DeliveryModeName(client->deliveryMode));
        }
    }
    // The route matches by prefix, so this handler serves both the list and a single flow.
    constexpr std::string_view kOne = "/api/flows/";
    if (req.path.starts_with(kOne)) {
        // FindFlow returns a pointer to a flow built for this request, so the reply must be
        // written while all exists. The search covers every flow, whatever limit the query names.
        const Flow* flow = FindFlow(all, std::string_view(req.path).substr(kOne.size()));
        if (flow == nullptr) return Error(res, http::status::not_found, "not_found", "no flow has this id");
        return httpserver::Reply(res, http::status::ok, kJSON, FlowJSON(*flow));
    }
    const form::Values q = form::Parse(req.rawQuery).values;
    std::size_t limit = kMaxLimit;
    if (q.Has("limit")) {
        const auto v = ParseUnsigned(q.Get("limit"));
        if (!v || *v == 0)
            return Error(res, http::status::bad_request, "invalid_request",
                         "limit must be a positive number");
        limit = std::min<std::size_t>(*v, kMaxLimit);
    }
    json::Writer w;
    w.BeginObject().Key("flows").BeginArray();
    // The limit keeps the first flows in the order BuildFlows returned them.
    for (std::size_t i = 0; i < all.size() && i < limit; ++i) w.Raw(FlowJSON(all[i]));
    w.EndArray().EndObject();
    Ok(res, w);
}

TimeSource::Duration Console::elapsedSince(TimeSource::WallTime t) const {
    // The wall clock does not contain the advances, so they are added to the real time passed. If
    // t is 10:00:00, the clock was advanced by 60 s at 10:00:10 and it is now 10:00:30, the result
    // is 30 + 60 = 90 s.
    TimeSource::Duration elapsed = std::chrono::duration_cast<TimeSource::Duration>(deps_.time.Wall() - t);
    std::lock_guard lock(advancesMu_);
    // Goes from the newest advance back and stops at the first one made before t, which relies on
    // the list being in order of time. An advance made exactly at t counts.
    for (auto it = advances_.rbegin(); it != advances_.rend() && it->first >= t; ++it) elapsed += it->second;
    return elapsed;
}

void Console::stream(const httpserver::Request& req, httpserver::Response& res) const {
    // Resume after Last-Event-ID (or ?since=); a new client gets what comes from now on.
    std::uint64_t since = deps_.journal->LastSeq();
    const form::Values q = form::Parse(req.rawQuery).values;
    // Last-Event-ID wins over since, because a browser that reconnects repeats the original
    // address with its old since and adds this header. A value that is no number is passed over,
    // not refused as in events.
    if (const auto v = ParseUnsigned(req.Header("Last-Event-ID"))) {
        since = *v;
    } else if (const auto s = ParseUnsigned(q.Get("since"))) {
        since = *s;
    }
    const std::string flow(q.Get("flow"));
    // Each stream holds a connection and a chunk of events: their number is capped.
    const std::int64_t limit = deps_.config->ConsoleMaxStreams;
    // Adding first and looking at the old value makes the check and the claim one step, so two
    // requests cannot both take the last place. With a limit of 2, old values 0 and 1 get in; an
    // old value of 2 is refused and its addition taken back.
    if (streams_->open.fetch_add(1) >= limit) {
        streams_->open.fetch_sub(1);
        res.set(http::field::retry_after, "5");
        return Error(res, http::status::too_many_requests, "too_many_streams",
                     "CONSOLE_MAX_STREAMS event streams are open already");
    }
    // Counts the stream as open until the stream (or the request that would
    // have run it) is gone.
    std::shared_ptr<void> held(nullptr, [streams = streams_](auto) { streams->open.fetch_sub(1); });
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    // Asks a reverse proxy that knows this header not to buffer the reply, which would hold events
    // back.
    res.set("X-Accel-Buffering", "no");
    // This runs after the handler has returned, so it captures values and shared pointers and
    // neither this, req nor res. Its copy of held keeps the stream counted as open. It is mutable
    // because since moves forward with each page.
    req.stream = [journal = deps_.journal, since, flow, held, streams = streams_,
                  logger = deps_.logger](httpserver::StreamWriter& out) mutable -> asio::awaitable<void> {
        auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        // The subscription is made before the first read, so an event that arrives between a read
        // and the wait leaves its mark in the waiter. The callback holds only a weak pointer and
        // does nothing once the waiter is gone.
        auto subscription = journal->Subscribe([weak = std::weak_ptr<Waiter>(waiter)] {
            if (auto w = weak.lock()) w->Wake();
        });
        // Tells the browser to reconnect one second after the connection breaks. A failed write
        // ends the stream.
        if (!co_await out.Write("retry: 1000\n\n")) co_return;
        auto quietSince = std::chrono::steady_clock::now();
        while (!out.Stopping()) {
            auto page = journal->Collect(since, Journal::Filter{flow}, 100, kStreamChunkBytes);
            // Taken over even when the page is empty, so the next read goes on from where this one
            // ended.
            since = page.next;
            if (!page.events.empty()) {
                std::string chunk;
                // 32 covers the 13 characters of framing around each event and a sequence number
                // of up to 19 digits.
                chunk.reserve(page.bytes + 32 * page.events.size());
                for (const auto& e : page.events) {
                    // The reader sends the last id back as Last-Event-ID when it reconnects. An
                    // empty line ends an event, so the JSON must hold no raw line break.
                    chunk += "id: " + std::to_string(e->seq) + "\ndata: ";
                    chunk += e->json;
                    chunk += "\n\n";
                }
                // Gives up the stream's hold on the events before a write that can last as long as
                // the write timeout. The chunk has its own copy of the text.
                page.events.clear();
                if (!co_await out.Write(chunk)) {
                    // Only a stalled reader is counted and logged; a write that fails for another
                    // reason, such as a closed connection, ends the stream silently.
                    if (out.Stalled()) {
                        // The reader did not take one chunk within the write timeout.
                        streams->cut.fetch_add(1);
                        logger->Warnf(
                            "console, event stream cut: its reader did not take {} queued bytes within the "
                            "write timeout",
                            chunk.size());
                    }
                    co_return;
                }
                quietSince = std::chrono::steady_clock::now();
                // Reads again without waiting, because the page may have ended at its limit of
                // events or bytes with more behind it.
                continue;
            }
            // Measured on the steady clock, so moving the simulated clock has no effect. A line
            // that starts with a colon is a comment, which event stream readers ignore.
            if (std::chrono::steady_clock::now() - quietSince >= kKeepAlive) {
                if (!co_await out.Write(": keep-alive\n\n")) co_return;
                quietSince = std::chrono::steady_clock::now();
            }
            // New events end the wait early. Otherwise it lasts 250 ms, after which the loop looks
            // at Stopping again and checks whether a keep-alive is due.
            co_await waiter->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopCheck));
        }
    };
}

void Console::state(httpserver::Response& res) const {
    // The notifications waiting are held by the notifier, not the stores, so their number comes
    // from there.
    const state::Counts counts = deps_.stores.Count();
    json::Writer w;
    w.BeginObject().Key("counts").BeginObject();
    w.Member("codes", static_cast<std::int64_t>(counts.codes))
        .Member("access_tokens", static_cast<std::int64_t>(counts.accessTokens))
        .Member("si_requests", static_cast<std::int64_t>(counts.siRequests))
        .Member("sms_otp_sessions", static_cast<std::int64_t>(counts.smsOTPSessions))
        .Member("pending_notifications", static_cast<std::int64_t>(deps_.notifier->Waiting()))
        .Member("pending_decisions", static_cast<std::int64_t>(counts.pendingDecisions))
        .EndObject();
    w.Member("clock_offset_seconds", Seconds(deps_.time.Offset()));
    w.Key("journal")
        .BeginObject()
        .Member("capacity", static_cast<std::int64_t>(deps_.journal->Capacity()))
        .Member("last_seq", static_cast<std::int64_t>(deps_.journal->LastSeq()))
        .Member("bytes", deps_.journal->Bytes())
        .EndObject();
    w.Key("streams")
        .BeginObject()
        .Member("open", streams_->open.load())
        .Member("limit", deps_.config->ConsoleMaxStreams)
        .Member("cut", streams_->cut.load())
        .EndObject();
    w.Key("memory")
        .BeginObject()
        .Member("state_bytes", deps_.stores.Budget().Used())
        .Member("limit_bytes", deps_.stores.Budget().Limit())
        .EndObject();
    w.Key("settings").BeginObject();
    // Names and values appear as Describe gives them, so that function decides what is shown of
    // the configuration.
    for (const auto& [name, value] : config::Describe(*deps_.config)) w.Member(name, value);
    w.EndObject().EndObject();
    Ok(res, w);
}

void Console::reset(httpserver::Response& res) const {
    // Each call returns what it dropped, for the log and the reply. The clock offset, the
    // scenarios, the clients table and the keys are not touched by this handler.
    const state::Counts dropped = deps_.stores.Clear();
    const std::size_t notifications = deps_.notifier->DropWaiting();
    const std::size_t events = deps_.journal->Clear();
    deps_.logger->Infof(
        "console, reset: codes {}, access tokens {}, SI requests {}, SMS OTP sessions {}, "
        "pending notifications {}, events {}",
        dropped.codes, dropped.accessTokens, dropped.siRequests, dropped.smsOTPSessions, notifications,
        events);
    json::Writer w;
    w.BeginObject().Key("dropped").BeginObject();
    w.Member("codes", static_cast<std::int64_t>(dropped.codes))
        .Member("access_tokens", static_cast<std::int64_t>(dropped.accessTokens))
        .Member("si_requests", static_cast<std::int64_t>(dropped.siRequests))
        .Member("sms_otp_sessions", static_cast<std::int64_t>(dropped.smsOTPSessions))
        .Member("pending_notifications", static_cast<std::int64_t>(notifications))
        .Member("pending_decisions", static_cast<std::int64_t>(dropped.pendingDecisions))
        .Member("events", static_cast<std::int64_t>(events))
        .EndObject()
        .EndObject();
    Ok(res, w);
}

void Console::clock(const httpserver::Request& req, httpserver::Response& res) {
    boost::system::error_code ec;
    const auto body = boost::json::parse(req.msg.body(), ec);
    // A parse error, a body that is no object and a missing member all end as a null pointer, so
    // one check below answers them all. The member belongs to body, which must outlive n.
    const boost::json::value* n =
        !ec && body.is_object() ? body.get_object().if_contains("advance_seconds") : nullptr;
    if (n == nullptr || !n->is_number()) {
        return Error(res, http::status::bad_request, "invalid_request",
                     "advance_seconds must be a number above 0");
    }
    const double seconds = n->to_number<double>();
    // Zero and negative steps are refused, so the clock only moves forward.
    if (!std::isfinite(seconds) || seconds <= 0) {
        return Error(res, http::status::bad_request, "invalid_request",
                     "advance_seconds must be a number above 0");
    }
    // The offset is bounded in total, not only per step: past the bound the
    // clock would wrap and make every lifetime meaningless.
    const double offset = Seconds(deps_.time.Offset());
    // Compares the step with the room left: with an offset 100 s below the bound, 100 is accepted
    // and 101 refused. This must stay before the cast below, since converting a value too large
    // for the duration's type is undefined.
    if (seconds > kMaxOffsetSeconds - offset) {
        return Error(res, http::status::bad_request, "invalid_request",
                     fmt::format("advance_seconds would move the clock offset past its bound of {:.0f} s "
                                 "(it is {} s now)",
                                 kMaxOffsetSeconds, offset));
    }
    const auto by = std::chrono::duration_cast<TimeSource::Duration>(std::chrono::duration<double>(seconds));
    {
        // elapsedSince walks the same list from other requests, so both take this lock.
        std::lock_guard lock(advancesMu_);
        // Stores the real moment of the advance with its size, which lets elapsedSince count it
        // only for flows that had begun by then. Appending keeps the list in order of time.
        advances_.emplace_back(deps_.time.Wall(), by);
        // Drops the oldest advance past 1024 kept, so a flow that began before it ages by the
        // remaining ones only.
        if (advances_.size() > kAdvancesKept) advances_.pop_front();
    }
    deps_.time.Advance(by);
    deps_.logger->Infof("console, clock advanced by {} s", seconds);
    json::Writer w;
    w.BeginObject().Member("offset_seconds", Seconds(deps_.time.Offset())).EndObject();
    Ok(res, w);
}

void Console::smsOutbox(httpserver::Response& res) const {
    // Read once, so that all messages are measured against the same moment.
    const auto now = deps_.time.Now();
    json::Writer w;
    w.BeginObject().Key("messages").BeginArray();
    for (const auto& m : deps_.stores.Outbox().Messages()) {
        // The mark for no expiry is tested first and passed on for SecondsLeft to show as -1;
        // subtracting now would turn it into an ordinary, very long time. An expiry already past
        // gives zero instead of a negative time.
        const auto left = m.expiry == TimeSource::MonoTime::max() ? TimeSource::Duration::max()
                          : m.expiry > now                        ? m.expiry - now
                                                                  : TimeSource::Duration::zero();
        w.BeginObject()
            .Member("session_id", m.sessionID)
            .Member("auth_req_id", m.authReqID)
            .Member("subscriber", m.subscriber)
            .Member("code", m.code)
            .Member("attempts_left", m.attemptsLeft)
            .Member("expires_in", SecondsLeft(left))
            .Member("state", state::SMSStateName(m.state))
            .EndObject();
    }
    w.EndArray().EndObject();
    Ok(res, w);
}

void Console::pending(httpserver::Response& res) const {
    struct Decision {
        std::string authReqID, subscriber, scope;
        TimeSource::Duration left;
    };
    // Decisions come from two places, the stores and the backchannel flow, and are gathered here
    // so that they can be sorted together.
    std::vector<Decision> decisions;
    deps_.stores.Decisions().ForEachLive([&](const std::string& id, const mcrequest::SIAuth& a, auto left) {
        decisions.push_back({id, a.Subscriber, a.Scope, left});
    });
    // The list is taken once and used for both the decisions and the backchannel section, so the
    // two agree within a reply. Without a backchannel flow it is empty.
    const std::vector<cibaflow::Waiting> backchannel =
        deps_.cibaFlow ? deps_.cibaFlow->List() : std::vector<cibaflow::Waiting>{};
    for (const auto& r : backchannel) {
        // Requests in another state wait for no decision and appear only in the backchannel
        // section.
        if (r.state == "decision") {
            decisions.push_back({r.authReqID, r.subscriber, r.scope,
                                 std::chrono::duration_cast<TimeSource::Duration>(
                                     std::chrono::duration<double>(r.expiresInSeconds))});
        }
    }
    // The decision due soonest comes first.
    std::sort(decisions.begin(), decisions.end(),
              [](const auto& a, const auto& b) { return a.left < b.left; });
    json::Writer w;
    w.BeginObject().Key("decisions").BeginArray();
    for (const auto& d : decisions) {
        w.BeginObject()
            .Member("auth_req_id", d.authReqID)
            .Member("subscriber", d.subscriber)
            .Member("kind", "decision")
            .Member("scope", d.scope)
            .Member("due_in", Seconds(d.left))
            .EndObject();
    }
    w.EndArray().Key("notifications").BeginArray();
    for (const auto& p : deps_.notifier->Pending()) {
        w.BeginObject()
            .Member("auth_req_id", p.authReqID)
            .Member("subscriber", p.subscriber)
            .Member("kind", p.kind)
            .Member("due_in", Seconds(p.dueIn))
            .EndObject();
    }
    w.EndArray();
    // Backchannel requests, with how their client polls.
    if (deps_.cibaFlow) {
        // The key is present, with an empty array if need be, whenever the backchannel flow
        // exists, and absent when it does not.
        w.Key("backchannel").BeginArray();
        for (const auto& r : backchannel) {
            w.BeginObject()
                .Member("auth_req_id", r.authReqID)
                .Member("client_id", r.clientID)
                .Member("subscriber", r.subscriber)
                .Member("mode", r.mode)
                .Member("state", r.state)
                .Member("started_at", r.fromSI ? "si-authorize" : "bc-authorize");
            // Left out when empty, so a reader must not count on the member being there.
            if (!r.bindingMessage.empty()) w.Member("binding_message", r.bindingMessage);
            w.Member("interval", r.intervalSeconds)
                .Member("polls", static_cast<std::int64_t>(r.polls))
                .Member("early_polls", static_cast<std::int64_t>(r.earlyPolls))
                .Member("shortest_gap", r.shortestGapSeconds)
                .Member("expires_in", r.expiresInSeconds)
                .EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    Ok(res, w);
}

void Console::settle(const httpserver::Request& req, httpserver::Response& res) const {
    constexpr std::string_view kPending = "/api/pending/";
    // {auth_req_id}/approve or {auth_req_id}/deny
    const std::string_view rest = std::string_view(req.path).substr(kPending.size());
    // Splits at the last slash: "abc/approve" gives "abc" and "approve", and an id that itself
    // contains a slash stays whole, as "a/b" in "a/b/deny".
    const auto slash = rest.rfind('/');
    const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    // A slash at position 0 means an empty id, which is answered as an unknown path.
    if (slash == std::string_view::npos || slash == 0 || (action != "approve" && action != "deny")) {
        return Error(res, http::status::not_found, "not_found", "no such path");
    }
    // The route lists no methods, so the method is checked here. An unknown action gets 404
    // whatever the method, a known one without POST gets 405.
    if (req.msg.method() != http::verb::post) {
        return Error(res, http::status::method_not_allowed, "method_not_allowed", "this path takes POST");
    }
    const std::string_view authReqID = rest.substr(0, slash);
    const bool approve = action == "approve";
    // The SI flow is asked first, and the backchannel flow only if the first did not settle the
    // id, so one request settles at most one of them. The 404 is given when neither knows a
    // waiting decision.
    if (!deps_.siFlow->Settle(authReqID, approve) &&
        !(deps_.cibaFlow && deps_.cibaFlow->Settle(authReqID, approve))) {
        return Error(res, http::status::not_found, "not_found",
                     "nothing waits for a decision under this auth_req_id");
    }
    json::Writer w;
    w.BeginObject()
        .Member("auth_req_id", authReqID)
        .Member("decision", approve ? "approve" : "deny")
        .EndObject();
    Ok(res, w);
}

void Console::scenarios(const httpserver::Request& req, httpserver::Response& res) const {
    constexpr std::string_view kPrefix = "/api/scenarios/";
    const auto method = req.msg.method();
    if (req.path == "/api/scenarios")
        return httpserver::Reply(res, http::status::ok, kJSON, deps_.scenarios->ToJSON());
    // Relies on the prefix route: substr would throw on a path shorter than the prefix.
    const std::string subscriber = req.path.substr(kPrefix.size());
    if (method == http::verb::put) {
        boost::system::error_code ec;
        // With ec passed, a syntax error is reported there instead of thrown, and its text goes
        // into the reply.
        const auto entry = boost::json::parse(req.msg.body(), ec);
        if (ec)
            return Error(res, http::status::bad_request, "invalid_request",
                         "the body is not JSON: " + ec.message());
        // Put checks the entry, and its own message tells the client what is wrong.
        if (auto put = deps_.scenarios->Put(subscriber, entry); !put) {
            return Error(res, http::status::bad_request, "invalid_request", put.error().Message());
        }
        deps_.logger->Infof("console, scenario of {} set", subscriber);
        return httpserver::Reply(res, http::status::ok, kJSON, deps_.scenarios->ToJSON());
    }
    if (method == http::verb::delete_) {
        // False means there was nothing to remove, which is answered with 404 and not logged.
        if (!deps_.scenarios->Delete(subscriber)) {
            return Error(res, http::status::not_found, "not_found", "no scenario for this subscriber");
        }
        deps_.logger->Infof("console, scenario of {} removed", subscriber);
        return httpserver::Reply(res, http::status::ok, kJSON, deps_.scenarios->ToJSON());
    }
    // The route admits only PUT and DELETE, so this answers a method that is added there without a
    // branch here.
    Error(res, http::status::method_not_allowed, "method_not_allowed", "this path takes PUT or DELETE");
}

}  // namespace mno::console
