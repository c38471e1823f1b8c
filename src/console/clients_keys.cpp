// The console's clients table and signing keys: read and change the table
// with the clients file's validation, list the keys, rotate them.
#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "clients/registry.h"
#include "console/console.h"
#include "signing/key_ring.h"
#include "signing/rotator.h"

namespace mno::console {
namespace {

namespace http = httpserver::http;

constexpr std::string_view kJSON = "application/json; charset=utf-8";
// The longest publish delay a rotation takes: a day covers every cache a
// client may keep a key set in.
constexpr std::int64_t kMaxPublishDelaySeconds = 86400;

// How a refused change of the table answers.
void Refused(httpserver::Response& res, const Error& err) {
    using clients::Refusal;
    // Each named case returns from the function, and Invalid breaks out to the 400 below the
    // switch. A value with no case of its own would end there too, so a new refusal that needs
    // another status needs its own case.
    switch (clients::RefusalOf(err)) {
        case Refusal::Configured:
            return ReplyError(res, http::status::conflict, "conflict", err.Message());
        case Refusal::TooMany:
            return ReplyError(res, http::status::conflict, "too_many_clients", err.Message());
        case Refusal::Memory:
            return ReplyError(res, http::status::insufficient_storage, "insufficient_storage", err.Message());
        case Refusal::NotFound:
            return ReplyError(res, http::status::not_found, "not_found", err.Message());
        case Refusal::Invalid:
            break;
    }
    ReplyError(res, http::status::bad_request, "invalid_request", err.Message());
}

// publish_delay_seconds of a rotation's body: absent or empty is 0.
Result<std::int64_t> PublishDelay(std::string_view body) {
    // Every refusal of the body gives this one message, which states the whole accepted form.
    const auto bad = [] {
        return Fail(
            fmt::format("the body is {{\"publish_delay_seconds\": N}} with N a whole number from 0 to {}",
                        kMaxPublishDelaySeconds));
    };
    // A body of blanks alone is settled before parsing, because the JSON parser reports an empty
    // text as an error.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return 0;
    boost::system::error_code ec;
    const auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return bad();
    const auto& obj = v.get_object();
    if (obj.empty()) return 0;
    const auto* n = obj.if_contains("publish_delay_seconds");
    // The known member must be the only one, so a misspelt name or an extra member is refused
    // instead of passing as a delay of 0.
    if (n == nullptr || obj.size() != 1) return bad();
    // A fraction, a text or a number past int64 is no whole number of seconds here.
    if (!n->is_int64()) return bad();
    const std::int64_t seconds = n->get_int64();
    // Both ends are accepted: 0 and 86400 pass, -1 and 86401 are refused.
    if (seconds < 0 || seconds > kMaxPublishDelaySeconds) return bad();
    return seconds;
}

}  // namespace

// The reads return from inside the function. A successful PUT or DELETE breaks out of the switch
// to the shared end, which brings the key ring up to date and replies with the whole table.
void Console::clients(const httpserver::Request& req, httpserver::Response& res) const {
    constexpr std::string_view kPrefix = "/api/clients/";
    if (req.path == "/api/clients")
        return httpserver::Reply(res, http::status::ok, kJSON, deps_.clients->ToJSON());
    // substr throws when the path is shorter than the prefix, so this relies on the prefix route
    // in makeRouter.
    const std::string id = req.path.substr(kPrefix.size());
    switch (req.msg.method()) {
        case http::verb::get: {
            std::string record = deps_.clients->ClientJSON(id);
            // An empty string stands for an unknown id here.
            if (record.empty())
                return ReplyError(res, http::status::not_found, "not_found", "no client has this id");
            return httpserver::Reply(res, http::status::ok, kJSON, std::move(record));
        }
        case http::verb::put:
            // A refused change returns before the shared end, so the algorithms in use are not set
            // again.
            if (auto put = deps_.clients->Put(id, req.msg.body()); !put) return Refused(res, put.error());
            deps_.logger->Infof("console, client {} set", id);
            break;
        // The default case is DELETE, since the route admits only GET, PUT and DELETE. A method
        // added to the route without a case here would delete the client.
        default:
            if (auto deleted = deps_.clients->Delete(id); !deleted) return Refused(res, deleted.error());
            deps_.logger->Infof("console, client {} removed", id);
            break;
    }
    // A client's ID-token algorithm is signed with, and published, at once.
    deps_.keys->SetAlgorithmsInUseFrom([this] { return clients::AlgorithmsInUse(*deps_.clients); });
    httpserver::Reply(res, http::status::ok, kJSON, deps_.clients->ToJSON());
}

void Console::keys(httpserver::Response& res) const {
    httpserver::Reply(res, http::status::ok, kJSON, deps_.keys->KeysJSON());
}

boost::asio::awaitable<void> Console::rotate(const httpserver::Request& req,
                                             httpserver::Response& res) const {
    const auto delay = PublishDelay(req.msg.body());
    if (!delay) {
        ReplyError(res, http::status::bad_request, "invalid_request", delay.error().Message());
        co_return;
    }
    // The coroutine is suspended until the rotation has ended, so the key list in the reply is
    // read after it.
    const auto rotated = co_await deps_.rotator->Rotate(std::chrono::seconds(*delay));
    if (!rotated) {
        const Error& err = rotated.error();
        if (err.Is(signing::ErrTooManyKeys)) {
            ReplyError(res, http::status::conflict, "too_many_keys", err.Message());
        } else if (err.Is(signing::ErrRotationsBusy)) {
            // Another rotation being busy passes by itself, so the client is told to retry after
            // one second; the key limit above gets no such hint.
            res.set(http::field::retry_after, "1");
            ReplyError(res, http::status::too_many_requests, "too_many_rotations", err.Message());
        } else {
            // Only a failure that is neither of the two expected refusals is logged as an error.
            deps_.logger->Errorf("console, rotate keys, err: {}", err.Message());
            ReplyError(res, http::status::internal_server_error, "server_error", err.Message());
        }
        co_return;
    }
    deps_.logger->Infof("console, signing keys rotated, publish delay {} s", *delay);
    httpserver::Reply(res, http::status::ok, kJSON, deps_.keys->KeysJSON());
}

}  // namespace mno::console
