#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "httphelper/client.h"
#include "httphelper/curl_client.h"
#include "httphelper/request_info.h"

namespace mno::httphelper {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- request info

httpserver::Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers,
                                std::string remoteAddr = "10.1.2.3:5555", std::string scheme = "http") {
    httpserver::Request req;
    req.msg.method(http::verb::get);
    req.msg.target("/debug");
    for (const auto& [k, v] : headers) req.msg.insert(k, v);
    req.remoteAddr = std::move(remoteAddr);
    req.scheme = std::move(scheme);
    return req;
}

TEST(RequestInfoTest, GetRequestIP) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string remoteAddr;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"peer v4", {}, "192.0.2.7:40000", "192.0.2.7"},
        {"peer v6 canonical", {}, "[2001:DB8:0:0:0:0:0:1]:40000", "2001:db8::1"},
        {"peer v4-mapped prints dotted", {}, "[::ffff:192.0.2.1]:1", "192.0.2.1"},
        {"peer with zone", {}, "[fe80::1%eth0]:1", std::nullopt},
        {"peer without port", {}, "192.0.2.7", std::nullopt},
        {"peer empty host", {}, ":80", std::nullopt},
        {"peer not an address", {}, "localhost:80", std::nullopt},
        {"forwarded for wins", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-Ip", "198.51.100.1"}}, "", "203.0.113.9"},
        {"header names in any case", {{"x-forwarded-for", "203.0.113.9"}}, "", "203.0.113.9"},
        {"a list is absent, later headers not tried",
         {{"X-Forwarded-For", "203.0.113.9, 198.51.100.1"}, {"X-Real-Ip", "198.51.100.1"}}, "10.0.0.1:1",
         std::nullopt},
        {"first value of the header only",
         {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.1"}}, "", "203.0.113.9"},
        {"original forwarded for", {{"X-Original-Forwarded-For", "::1"}, {"X-Real-Ip", "198.51.100.1"}}, "", "::1"},
        {"real ip", {{"X-Real-Ip", "198.51.100.1"}}, "10.0.0.1:1", "198.51.100.1"},
        {"empty header falls through", {{"X-Forwarded-For", ""}, {"X-Real-Ip", "198.51.100.1"}}, "", "198.51.100.1"},
        {"leading zero rejected", {{"X-Real-Ip", "01.2.3.4"}}, "10.0.0.1:1", std::nullopt},
        {"three parts rejected", {{"X-Real-Ip", "1.2.3"}}, "10.0.0.1:1", std::nullopt},
        {"v4 out of range", {{"X-Real-Ip", "1.2.3.256"}}, "10.0.0.1:1", std::nullopt},
        {"v6 longest zero run", {{"X-Real-Ip", "1:0:0:2:0:0:0:3"}}, "", "1:0:0:2::3"},
        {"v6 first of equal runs", {{"X-Real-Ip", "1:0:0:2:0:0:3:4"}}, "", "1::2:0:0:3:4"},
        {"v6 single zero group kept", {{"X-Real-Ip", "1:0:2:3:4:5:6:7"}}, "", "1:0:2:3:4:5:6:7"},
        {"v6 embedded v4 not mapped", {{"X-Real-Ip", "::a:b"}}, "", "::a:b"},
        {"v6 compatible form printed in hex", {{"X-Real-Ip", "::1.2.3.4"}}, "", "::102:304"},
        {"v6 all zero", {{"X-Real-Ip", "0:0:0:0:0:0:0:0"}}, "", "::"},
        {"v6 zone rejected", {{"X-Real-Ip", "fe80::1%eth0"}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetRequestIP(MakeRequest(c.headers, c.remoteAddr)), c.want);
    }
}

TEST(RequestInfoTest, GetRequestSchemeAndHost) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string listener;
        std::string wantScheme;
    };
    const std::vector<Case> cases = {
        {"listener http", {}, "http", "http"},
        {"listener https", {}, "https", "https"},
        {"x-scheme", {{"X-Scheme", "https"}, {"X-Forwarded-Proto", "http"}}, "http", "https"},
        {"upper-case x-scheme ignored", {{"X-Scheme", "HTTPS"}, {"X-Forwarded-Proto", "https"}}, "http", "https"},
        {"forwarded proto", {{"X-Forwarded-Proto", "http"}}, "https", "http"},
        {"unknown values ignored", {{"X-Scheme", "ftp"}, {"X-Forwarded-Proto", "HTTP"}}, "https", "https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = c.headers;
        headers.emplace_back("Host", "mno.example:8443");
        const auto req = MakeRequest(headers, "10.0.0.1:1", c.listener);
        EXPECT_EQ(GetRequestScheme(req), c.wantScheme);
        EXPECT_EQ(GetRequestHost(req), c.wantScheme + "://mno.example:8443");
    }
}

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
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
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

// A small HTTP/1.1 peer on 127.0.0.1 with a port of its own, run on its own thread.
//   /echo      200, the request as text: method, target, X-Test, Content-Type, then the body
//   /status    418 "teapot"
//   /redirect  302 to /echo?from=redirect
//   /loop      302 to itself
//   /slow      answers after 20 seconds
class TestServer {
public:
    explicit TestServer(bool tls = false) : tls_(tls), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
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
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_await Session(stream);
    }

    asio::awaitable<void> Session(tcp::socket socket) { co_await Session<tcp::socket>(socket); }

    template <class Stream>
    asio::awaitable<void> Session(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            const std::string_view target = req.target();
            if (target.find("/slow") != std::string_view::npos) {
                asio::steady_timer wait(ioc_, 20s);
                co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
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
                res.body() = fmt::format("{} {}\nx-test={}\ncontent-type={}\n\n{}", req.method_string(), target,
                                         req["X-Test"], req[http::field::content_type], req.body());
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
};

// Runs one call on a fresh single-threaded io_context, as a handler would.
Result<OutboundResponse> Call(Client& client, OutboundRequest request) {
    asio::io_context ioc;
    auto future = asio::co_spawn(ioc, client.Do(std::move(request)), asio::use_future);
    ioc.run();
    return future.get();
}

class ClientTest : public ::testing::Test {
protected:
    TestServer server_;
    std::shared_ptr<Client> client_ = NewSecureClient();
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
        {"get", {"GET", base + "/echo?a=1", {{"X-Test", "t1"}}, ""}, 200, "GET /echo?a=1\nx-test=t1\ncontent-type=\n\n"},
        {"post with body",
         {"POST", base + "/echo", {{"X-Test", "t2"}, {"Content-Type", "application/json"}}, R"({"a":1})"},
         200,
         "POST /echo\nx-test=t2\ncontent-type=application/json\n\n{\"a\":1}"},
        // No content type is made up for a body that has none.
        {"post without content type", {"POST", base + "/echo", {}, "x=1"}, 200, "POST /echo\nx-test=\ncontent-type=\n\nx=1"},
        {"large post body", {"POST", base + "/echo", {}, std::string(200000, 'b')}, 200,
         "POST /echo\nx-test=\ncontent-type=\n\n" + std::string(200000, 'b')},
        {"put", {"PUT", base + "/echo", {}, "p"}, 200, "PUT /echo\nx-test=\ncontent-type=\n\np"},
        {"any status is a response", {"GET", base + "/status", {}, ""}, 418, "teapot"},
        {"redirect followed", {"GET", base + "/redirect", {}, ""}, 200,
         "GET /echo?from=redirect\nx-test=\ncontent-type=\n\n"},
        // A 302 turns a POST into a GET without body.
        {"post redirected as get", {"POST", base + "/redirect", {}, "gone"}, 200,
         "GET /echo?from=redirect\nx-test=\ncontent-type=\n\n"},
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
    asio::co_spawn(ioc, client_->Do({"GET", server_.Base() + "/slow", {}, ""}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<OutboundResponse> r) {
                       got = std::move(r);
                   }));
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
    auto quick = NewClientWithOptions({.secure = true, .timeout = 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = Call(*quick, {"GET", server_.Base() + "/slow", {}, ""});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
}

#ifdef _WIN32
// The C runtime's environment, where an empty value removes the variable.
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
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
    auto client = NewSecureClient();

    auto viaProxy = Call(*client, {"GET", "http://proxied.invalid/echo", {}, ""});
    ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().Message();
    EXPECT_EQ(viaProxy->body.rfind("GET http://proxied.invalid/echo\n", 0), 0u) << viaProxy->body;

    auto direct = Call(*client, {"GET", server_.Base() + "/echo", {}, ""});
    ASSERT_TRUE(direct.has_value()) << direct.error().Message();
    EXPECT_EQ(direct->body.rfind("GET /echo\n", 0), 0u) << direct->body;
}

TEST(ClientTLSTest, SecureClientRejectsUntrustedCertificateInsecureAccepts) {
    TestServer tls(true);
    auto secure = Call(*NewClient(true), {"GET", tls.Base() + "/echo", {}, ""});
    ASSERT_FALSE(secure.has_value());
    EXPECT_NE(secure.error().Message().find("certificate"), std::string::npos) << secure.error().Message();

    auto insecure = Call(*NewClient(false), {"GET", tls.Base() + "/echo", {}, ""});
    ASSERT_TRUE(insecure.has_value()) << insecure.error().Message();
    EXPECT_EQ(insecure->status, 200);
}

// Runs last: shutting the pool down is final for the process.
TEST(ClientShutdownTest, CallsAfterShutdownFailAtOnce) {
    auto client = NewSecureClient();
    ShutdownClients();
    auto r = Call(*client, {"GET", "http://127.0.0.1:9/x", {}, ""});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Get \"http://127.0.0.1:9/x\": client is shut down");
}

}  // namespace
}  // namespace mno::httphelper
