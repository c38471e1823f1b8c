#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "httphelper/client.h"
#include "httphelper/curl_client.h"

namespace mno::httphelper {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- local peer

// A self-signed certificate for 127.0.0.1, made afresh for the TLS tests.
void UseSelfSignedCertificate(asio::ssl::context& ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// A gzip stream that inflates to about `size` zero bytes: one literal, then
// copies of 258 bytes at distance 1 in a fixed-Huffman deflate block (13 bits
// each). It is never finished: a reader that stops at its cap never needs the end.
std::string GzipOfZeros(std::size_t size) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::uint32_t bits = 0;
    int count = 0;
    auto put = [&](std::uint32_t value, int n) {  // LSB first
        bits |= value << count;
        count += n;
        while (count >= 8) {
            out.push_back(static_cast<char>(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    };
    auto code = [&](std::uint32_t c, int n) {  // Huffman codes go MSB first
        for (int i = n - 1; i >= 0; --i) put((c >> i) & 1, 1);
    };
    put(1, 1);      // final block
    put(1, 2);      // fixed Huffman
    code(0x30, 8);  // literal 0
    for (std::size_t done = 1; done < size; done += 258) {
        code(0xC5, 8);  // length 258 (code 285)
        code(0, 5);     // distance 1
    }
    if (count > 0) put(0, 8 - count);
    return out;
}

// Threads of this process, from /proc.
int ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// A small HTTP/1.1 peer on 127.0.0.1 with a port of its own, run on its own thread.
//   /echo      200, the request as text: method, target, X-Test, Content-Type, then the body
//   /status    418 "teapot"
//   /redirect  302 to /echo?from=redirect
//   /loop      302 to itself
//   /big       200 with a body of 1 MiB + 1 bytes
//   /bomb      200, "Content-Encoding: gzip", inflating to 64 MiB
//   /delay     answers after 300 ms
//   /slow      answers after 20 seconds, or ends when the client hangs up (counted)
class TestServer {
  public:
    explicit TestServer(bool tls = false, const std::string& address = "127.0.0.1")
        : tls_(tls), acceptor_(ioc_, {asio::ip::make_address(address), 0}) {
        if (tls_) UseSelfSignedCertificate(ssl_);
        asio::co_spawn(ioc_, Accept(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TestServer() {
        ioc_.stop();
        thread_.join();
    }

    std::string Base() const {
        return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", acceptor_.local_endpoint().port());
    }

    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

    // Calls to /slow whose client closed the connection before the answer.
    int HungUp() const { return hungUp_.load(); }

  private:
    asio::awaitable<void> Accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (tls_) {
                asio::co_spawn(ioc_, TlsSession(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(ioc_, Session(std::move(socket)), asio::detached);
            }
        }
    }

    asio::awaitable<void> TlsSession(tcp::socket socket) {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl_);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (!ec) co_await Session(stream);
    }

    asio::awaitable<void> Session(tcp::socket socket) { co_await Session<tcp::socket>(socket); }

    template <class Stream>
    asio::awaitable<void> Session(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] =
                co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            const std::string_view target = req.target();
            if (target.find("/slow") != std::string_view::npos) {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer wait(ioc_, 20s);
                char byte;
                auto first = co_await (
                    wait.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
                if (first.index() == 1) {
                    ++hungUp_;
                    co_return;
                }
            } else if (target.find("/delay") != std::string_view::npos) {
                asio::steady_timer wait(ioc_, 300ms);
                co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
                res.body() = "late";
            } else if (target.find("/big") != std::string_view::npos) {
                res.body() = std::string(kDefaultMaxReplyBytes + 1, 'b');
            } else if (target.find("/bomb") != std::string_view::npos) {
                res.set(http::field::content_encoding, "gzip");
                res.body() = GzipOfZeros(64 << 20);
            } else if (target.find("/status") != std::string_view::npos) {
                res.result(418);
                res.body() = "teapot";
            } else if (target.find("/redirect") != std::string_view::npos) {
                res.result(http::status::found);
                res.set(http::field::location, "/echo?from=redirect");
            } else if (target.find("/loop") != std::string_view::npos) {
                res.result(http::status::found);
                res.set(http::field::location, "/loop");
            } else {
                res.body() = fmt::format("{} {}\nx-test={}\ncontent-type={}\n\n{}", req.method_string(),
                                         target, req["X-Test"], req[http::field::content_type], req.body());
            }
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !req.keep_alive()) co_return;
        }
    }

    bool tls_;
    asio::io_context ioc_;
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> hungUp_{0};
};

// The client's own I/O context, run by one thread as the service's are, and
// a client on it; stopped before the context.
class ClientContext {
  public:
    explicit ClientContext(ClientOptions options = {})
        : client_(std::make_shared<CurlClient>(ioc_.get_executor(), options)),
          thread_([this] { ioc_.run(); }) {}
    ~ClientContext() {
        client_->Stop();
        work_.reset();
        thread_.join();
    }
    CurlClient& Client() { return *client_; }
    std::shared_ptr<CurlClient> Shared() { return client_; }

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::shared_ptr<CurlClient> client_;
    std::thread thread_;
};

// Runs one call from a coroutine on a fresh single-threaded io_context of the
// caller, as a handler would.
Result<OutboundResponse> Call(Client& client, OutboundRequest request) {
    asio::io_context ioc;
    auto future = asio::co_spawn(ioc, client.Do(std::move(request)), asio::use_future);
    ioc.run();
    return future.get();
}

class ClientTest : public ::testing::Test {
  protected:
    TestServer server_;
    ClientContext context_;
    CurlClient* client_ = &context_.Client();
};

TEST_F(ClientTest, ReturnsStatusAndBodyOfEveryMethod) {
    struct Case {
        const char* name;
        OutboundRequest request;
        int wantStatus;
        std::string wantBody;
    };
    const std::string base = server_.Base();
    const std::vector<Case> cases = {
        {"get",
         {"GET", base + "/echo?a=1", {{"X-Test", "t1"}}, ""},
         200,
         "GET /echo?a=1\nx-test=t1\ncontent-type=\n\n"},
        {"post with body",
         {"POST", base + "/echo", {{"X-Test", "t2"}, {"Content-Type", "application/json"}}, R"({"a":1})"},
         200,
         "POST /echo\nx-test=t2\ncontent-type=application/json\n\n{\"a\":1}"},
        // No content type is made up for a body that has none.
        {"post without content type",
         {"POST", base + "/echo", {}, "x=1"},
         200,
         "POST /echo\nx-test=\ncontent-type=\n\nx=1"},
        {"large post body",
         {"POST", base + "/echo", {}, std::string(200000, 'b')},
         200,
         "POST /echo\nx-test=\ncontent-type=\n\n" + std::string(200000, 'b')},
        {"put", {"PUT", base + "/echo", {}, "p"}, 200, "PUT /echo\nx-test=\ncontent-type=\n\np"},
        {"any status is a response", {"GET", base + "/status", {}, ""}, 418, "teapot"},
        {"redirect followed",
         {"GET", base + "/redirect", {}, ""},
         200,
         "GET /echo?from=redirect\nx-test=\ncontent-type=\n\n"},
        // A 302 turns a POST into a GET without body.
        {"post redirected as get",
         {"POST", base + "/redirect", {}, "gone"},
         200,
         "GET /echo?from=redirect\nx-test=\ncontent-type=\n\n"},
        // Not following: the 3xx is the reply.
        {"redirect not followed", {"POST", base + "/redirect", {}, "tokens", false}, 302, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Call(*client_, c.request);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(r->status, c.wantStatus);
        EXPECT_EQ(r->body, c.wantBody);
    }
}

TEST_F(ClientTest, TransportFailuresAreErrorsNamingMethodAndURL) {
    // A port that was free a moment ago: nothing listens there.
    std::uint16_t freePort;
    {
        asio::io_context ioc;
        tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        freePort = a.local_endpoint().port();
    }
    const std::string refused = fmt::format("http://127.0.0.1:{}/x", freePort);
    auto r = Call(*client_, {"POST", refused, {}, "b"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind("Post \"" + refused + "\": ", 0), 0u) << r.error().Message();

    auto loop = Call(*client_, {"GET", server_.Base() + "/loop", {}, ""});
    ASSERT_FALSE(loop.has_value());
    EXPECT_NE(loop.error().Message().find("10"), std::string::npos) << loop.error().Message();

    auto scheme = Call(*client_, {"GET", "ftp://127.0.0.1/x", {}, ""});
    EXPECT_FALSE(scheme.has_value());

    // An option libcurl refuses (here a URL past its 8 MB input limit) fails the
    // call naming the option, instead of running the transfer without it.
    auto huge = Call(*client_, {"GET", server_.Base() + "/" + std::string(8'100'000, 'a'), {}, ""});
    ASSERT_FALSE(huge.has_value());
    EXPECT_NE(huge.error().Message().find("cannot create a transfer: CURLOPT_URL: "), std::string::npos)
        << huge.error().Message().substr(huge.error().Message().size() - 120);
}

TEST_F(ClientTest, ResumesOnTheCallersExecutor) {
    asio::io_context ioc;
    std::thread::id resumedOn;
    bool ok = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            // A named request: GCC 12 mishandles braced temporaries inside co_await expressions.
            OutboundRequest request{"GET", server_.Base() + "/echo", {}, ""};
            auto r = co_await client_->Do(std::move(request));
            resumedOn = std::this_thread::get_id();
            ok = r.has_value();
        },
        asio::detached);
    ioc.run();
    EXPECT_TRUE(ok);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// While a call waits on a slow peer, the caller's thread stays free: its timer
// fires and cancels the call, which then ends at once with an error.
TEST_F(ClientTest, CancellationAbortsSlowCallPromptly) {
    asio::io_context ioc;
    asio::cancellation_signal cancel;
    std::optional<Result<OutboundResponse>> got;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        ioc, client_->Do({"GET", server_.Base() + "/slow", {}, ""}),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr, Result<OutboundResponse> r) { got = std::move(r); }));
    asio::steady_timer timer(ioc, 200ms);
    timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    ioc.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().Message(), "Get \"" + server_.Base() + "/slow\": context canceled");
    EXPECT_LT(elapsed, 1500ms);
}

TEST_F(ClientTest, OverallTimeoutEndsTheCall) {
    ClientContext quick({.secure = true, .timeout = 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = Call(quick.Client(), {"GET", server_.Base() + "/slow", {}, ""});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
}

#ifdef _WIN32
// The C runtime's environment, where an empty value removes the variable.
int setenv(const char* name, const char* value, int) {
    return _putenv_s(name, value);
}
int unsetenv(const char* name) {
    return _putenv_s(name, "");
}
#endif

// Scoped environment change, restored on exit.
class EnvOverride {
  public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// libcurl alone would ignore HTTP_PROXY in upper case; the client honours it.
TEST_F(ClientTest, UpperCaseHTTPProxyIsUsedForHTTPButNotForLoopback) {
#ifdef _WIN32
    // Names of environment variables ignore case on Windows: http_proxy is HTTP_PROXY.
    EnvOverride noProxy("NO_PROXY", nullptr);
    EnvOverride proxy("HTTP_PROXY", server_.Base().c_str());
#else
    EnvOverride proxy("HTTP_PROXY", server_.Base().c_str());
    EnvOverride lower("http_proxy", nullptr);
    EnvOverride noProxy("NO_PROXY", nullptr);
    EnvOverride lowerNoProxy("no_proxy", nullptr);
#endif
    ClientContext context;
    auto& client = context.Client();

    auto viaProxy = Call(client, {"GET", "http://proxied.invalid/echo", {}, ""});
    ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().Message();
    EXPECT_EQ(viaProxy->body.rfind("GET http://proxied.invalid/echo\n", 0), 0u) << viaProxy->body;

    auto direct = Call(client, {"GET", server_.Base() + "/echo", {}, ""});
    ASSERT_TRUE(direct.has_value()) << direct.error().Message();
    EXPECT_EQ(direct->body.rfind("GET /echo\n", 0), 0u) << direct->body;
}

TEST(ClientTLSTest, SecureClientRejectsUntrustedCertificateInsecureAccepts) {
    TestServer tls(true);
    ClientContext secureContext({.secure = true});
    ClientContext insecureContext({.secure = false});
    auto secure = Call(secureContext.Client(), {"GET", tls.Base() + "/echo", {}, ""});
    ASSERT_FALSE(secure.has_value());
    EXPECT_NE(secure.error().Message().find("certificate"), std::string::npos) << secure.error().Message();

    auto insecure = Call(insecureContext.Client(), {"GET", tls.Base() + "/echo", {}, ""});
    ASSERT_TRUE(insecure.has_value()) << insecure.error().Message();
    EXPECT_EQ(insecure->status, 200);
}

// The cap holds after decompression too: a small gzip reply that inflates to
// 64 MiB fails at the cap, and reading stops there.
TEST_F(ClientTest, ReplyBodyOverTheCapFailsTheCall) {
    for (const char* path : {"/big", "/bomb"}) {
        SCOPED_TRACE(path);
        const std::string url = server_.Base() + path;
        auto r = Call(*client_, {"GET", url, {}, ""});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": reply body exceeds 1048576 bytes");
    }
}

// The call is aborted on the wire: the peer sees the connection close.
TEST_F(ClientTest, CancellationClosesTheConnection) {
    asio::io_context ioc;
    asio::cancellation_signal cancel;
    std::optional<Result<OutboundResponse>> got;
    asio::co_spawn(
        ioc, client_->Do({"GET", server_.Base() + "/slow", {}, ""}),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr, Result<OutboundResponse> r) { got = std::move(r); }));
    asio::steady_timer timer(ioc, 100ms);
    timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    ioc.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server_.HungUp() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server_.HungUp(), 1);
}

// Two hundred calls to a peer that answers after 300 ms all run at once on the
// client's one I/O thread: no pool, no thread per call.
TEST_F(ClientTest, ManyParallelCallsRunAtOnceWithoutThreads) {
    constexpr int kCalls = 200;
    asio::io_context ioc;
    int ok = 0;
    int threadsDuring = 0;
    const int threadsBefore = ThreadCount();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                OutboundRequest request{"GET", server_.Base() + "/delay", {}, ""};
                auto r = co_await client_->Do(std::move(request));
                if (r && r->status == 200 && r->body == "late") ++ok;
            },
            asio::detached);
    }
    asio::steady_timer sample(ioc, 150ms);
    sample.async_wait([&](auto) { threadsDuring = ThreadCount(); });
    ioc.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ok, kCalls);
    EXPECT_EQ(threadsDuring, threadsBefore);
    // A pool of 8 would need 25 rounds of 300 ms.
    EXPECT_LT(elapsed, 3s);
}

// A host name goes through libcurl's resolver, which runs on a thread of its
// own and wakes the transfer through a descriptor of its own that the client
// watches as well. The machine's name serves when it is a loopback address.
TEST(ClientResolverTest, HostNameIsResolved) {
    const std::string name = asio::ip::host_name();
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto found = resolver.resolve(asio::ip::tcp::v4(), name, "", ec);
    if (ec || found.empty()) GTEST_SKIP() << name << " does not resolve";
    const std::string address = found.begin()->endpoint().address().to_string();
    if (address.rfind("127.", 0) != 0) GTEST_SKIP() << name << " is " << address << ", not loopback";

    TestServer server(false, address);
    ClientContext context;
    for (int i = 0; i < 3; ++i) {
        auto r =
            Call(context.Client(), {"GET", fmt::format("http://{}:{}/echo", name, server.Port()), {}, ""});
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(r->status, 200);
    }
}

// Stop ends the calls still running and every later call, each at once.
TEST(ClientStopTest, StopAbortsCallsInProgressAndLaterCalls) {
    TestServer server;
    ClientContext context;
    auto& client = context.Client();
    asio::io_context ioc;
    std::optional<Result<OutboundResponse>> got;
    asio::co_spawn(ioc, client.Do({"GET", server.Base() + "/slow", {}, ""}),
                   [&](std::exception_ptr, Result<OutboundResponse> r) { got = std::move(r); });
    std::thread caller([&] { ioc.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The call is on the wire once the peer holds its connection.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    client.Stop();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().Message(), "Get \"" + server.Base() + "/slow\": client is stopped");

    auto later = Call(client, {"GET", "http://127.0.0.1:9/x", {}, ""});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().Message(), "Get \"http://127.0.0.1:9/x\": client is stopped");
}

}  // namespace
}  // namespace mno::httphelper
