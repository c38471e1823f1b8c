// The inbound request and the reply as endpoint handlers see them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"

namespace mno::diagnosis {
struct Diagnosis;
}

namespace mno::httpserver {

namespace http = boost::beast::http;

// The "Server" header of every reply of every listener.
inline constexpr std::string_view kServerName = "Test Mobile Network Operator";

// What a streaming reply writes through, after its header went out.
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    // Writes bytes within the write deadline; false once the client is gone.
    [[nodiscard]] virtual boost::asio::awaitable<bool> Write(std::string_view bytes) = 0;
    // True once the listener is stopping: the stream should end soon.
    [[nodiscard]] virtual bool Stopping() const = 0;
    // True when the last Write failed because its deadline passed: the
    // client stopped taking what was sent, rather than going away.
    [[nodiscard]] virtual bool Stalled() const = 0;
};

struct Request {
    http::request<http::string_body> msg;
    std::string scheme;         // the listener's: "https" for a TLS listener, else "http"
    std::string remoteAddr;     // peer address as "host:port" ("[v6]:port")
    std::string path;           // the decoded URL path
    std::string rawQuery;       // the query as received, without "?"
    bool bodyTooLarge = false;  // the body was cut at the size limit
    // Set while answering by a handler whose reply is a stream (server-sent
    // events): the connection writes the reply's header, then runs this until
    // it returns, then closes.
    mutable std::function<boost::asio::awaitable<void>(StreamWriter&)> stream;
    // Why the exchange failed, when it did (also for an error redirect that
    // is a success to the router): set while answering, read by the console's
    // journal after the reply is made. Null on every success path.
    mutable std::shared_ptr<const diagnosis::Diagnosis> diagnosis;

    std::string_view Method() const { return msg.method_string(); }
    std::string_view Target() const { return msg.target(); }
    // The first value of a header ("" when absent); names match in any letter case.
    std::string_view Header(std::string_view name) const;
    // The body, or the read error when it exceeded the size limit.
    [[nodiscard]] Result<std::string_view> Body() const;
};

// Splits a request target into its decoded path and raw query; fails for a
// target that is not a valid origin-form or absolute-form URL.
[[nodiscard]] Status ParseTarget(Request& req);

// Error of a body read beyond the size limit.
extern const Error ErrBodyTooLarge;

using Response = http::response<http::string_body>;

// What a handler gives back: either the reply is made (the handler answered
// in a plain call, without waiting), or a coroutine that makes it, for a
// handler that waits (an outbound call). A coroutine converts implicitly, so
// a handler written as a coroutine is one as it is.
class Answer {
  public:
    Answer() = default;
    Answer(boost::asio::awaitable<void> pending) : pending_(std::move(pending)) {}  // NOLINT: implicit

    // True when the reply is made only once Wait() has finished.
    [[nodiscard]] bool Pending() const { return pending_.valid(); }
    // The coroutine; called once, when Pending().
    [[nodiscard]] boost::asio::awaitable<void> Wait() && { return std::move(pending_); }

  private:
    boost::asio::awaitable<void> pending_;
};

// Plain error reply: status, "text/plain; charset=utf-8", "nosniff", text and "\n".
void PlainError(Response& res, http::status status, std::string_view text);

// Standard redirect: 302 with Location; for GET a short HTML note with the link.
void Redirect(const Request& req, Response& res, std::string_view url);

// Appends the reply's header block as it goes on the wire: the status line
// (the reply's own reason, else the standard one), every field in order, the
// empty line. The listener writes it and the body in one write.
void AppendHeader(std::string& out, const Response& res);

// The header block of a reply as the listener sends it: the same as
// res.keep_alive(keepAlive), a Date field of `date` when the reply has none,
// res.prepare_payload() (which throws std::invalid_argument for a body that the
// status forbids), then AppendHeader. A reply without Connection, Date and
// Content-Length fields (as handlers make them) gets those written straight into
// the block, in the order those calls would add them, and keeps its fields as
// they are.
void AppendReplyHeader(std::string& out, Response& res, bool keepAlive, std::string_view date);

// Sets Content-Type and the body with status 200 (or the given status).
void Reply(Response& res, http::status status, std::string_view contentType, std::string body);

}  // namespace mno::httpserver
