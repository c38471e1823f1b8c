// A listener's socket and TLS context, and the accept loop with its connection limit.
#include "httpserver/listener_impl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "helpers/fail_on_error.h"
#include "platform/errors.h"

namespace mno::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Lower-cases the first letter of a system message, as network errors are usually printed.
std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

struct Endpoint {
    std::optional<tcp::endpoint> endpoint;  // empty: every local address
    unsigned short port = 0;
};

Result<Endpoint> ParseListen(std::string_view listen) {
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos)
        return Fail("address " + std::string(listen) + ": missing port in address");
    std::string host(listen.substr(0, colon));
    const std::string portText(listen.substr(colon + 1));
    unsigned long port = 0;
    if (portText.empty()) {
        port = 0;
    } else {
        for (const char c : portText) {
            if (c < '0' || c > '9') return Fail("lookup tcp/" + portText + ": unknown port");
        }
        if (portText.size() > 5 || (port = std::stoul(portText)) > 65535) {
            return Fail("address " + portText + ": invalid port");
        }
    }
    Endpoint ep;
    ep.port = static_cast<unsigned short>(port);
    if (!host.empty()) {
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
        if (ec) return Fail("lookup " + host + ": no such host");
        ep.endpoint = tcp::endpoint(addr, ep.port);
    }
    return ep;
}

}  // namespace

Listener::Impl::Impl(asio::io_context& io, std::shared_ptr<logger::Logger> log, ListenerConfig cfg, Handler h)
    : ioc(io),
      logger(std::move(log)),
      config(std::move(cfg)),
      handler(std::move(h)),
      acceptor(asio::make_strand(io)),
      sweepTimer(acceptor.get_executor()),
      sweepTick(SweepTick(config)),
      slotFree(acceptor.get_executor()) {}

void Listener::Impl::Open() {
    auto ep = ParseListen(config.listen);
    if (!ep)
        helpers::Fatal(Error::Wrap("listen tcp " + config.listen + ": ", ep.error()),
                       config.name + ", fail open port");
    boost::system::error_code ec;
    const auto failOpen = [&](std::string_view op) {
        helpers::Fatal(Error::New("listen tcp " + config.listen + ": " + std::string(op) + ": " +
                                  LowerFirst(platform::ErrorText(ec))),
                       config.name + ", fail open port");
    };
    tcp::endpoint endpoint;
    if (ep->endpoint) {
        endpoint = *ep->endpoint;
        acceptor.open(endpoint.protocol(), ec);
    } else {
        // Every local address: dual-stack IPv6 when the system has it, else IPv4.
        endpoint = tcp::endpoint(tcp::v6(), ep->port);
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            endpoint = tcp::endpoint(tcp::v4(), ep->port);
            ec.clear();
            acceptor.open(tcp::v4(), ec);
        }
    }
    if (ec) failOpen("socket");
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let this socket share a port that another process
    // listens on; exclusive use makes a port in use fail here as it does elsewhere.
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor.bind(endpoint, ec);
    if (ec) failOpen("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) failOpen("listen");
}

void Listener::Impl::LoadTLS() {
    for (const auto* file : {&config.certFile, &config.keyFile}) {
        std::ifstream in(*file);
        if (!in) {
            helpers::Fatal(Error::New("open " + *file + ": " + LowerFirst(std::strerror(errno))),
                           config.name + ", fail start");
        }
    }
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(config.certFile, ec);
    if (!ec) tls->use_private_key_file(config.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
        helpers::Fatal(Error::New("tls: failed to load the key pair " + config.certFile + ", " +
                                  config.keyFile + ": " + ec.message()),
                       config.name + ", fail start");
    }
}

// Accepts until the stop. A failed accept (out of descriptors, an aborted
// handshake) is logged and retried after a growing pause; nothing ends the
// loop silently: an exception escaping it ends the process (see Run).
asio::awaitable<void> Listener::Impl::Accept() {
    auto self = shared_from_this();
    asio::steady_timer backoff(acceptor.get_executor());
    auto delay = std::chrono::milliseconds(5);
    while (!stopping) {
        // At the limit the listener stops accepting: new connections wait
        // in the backlog and those open are served. The wait is also
        // bounded, in case a wake-up came between the check and the wait.
        while (config.maxConnections > 0 && open.load() >= config.maxConnections && !stopping) {
            slotFree.expires_after(std::chrono::milliseconds(500));
            co_await slotFree.async_wait(kUseTuple);
        }
        if (stopping) break;
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUseTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || stopping || !acceptor.is_open()) break;
            logger->Errorf("{}, accept error: {}", config.name, LowerFirst(ec.message()));
            backoff.expires_after(delay);
            co_await backoff.async_wait(kUseTuple);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        ++open;
        try {
            Spawn(self, std::move(socket));
        } catch (const std::exception& e) {
            --open;
            logger->Errorf("{}, connection error: {}", config.name, e.what());
        }
    }
}

void Listener::Impl::Spawn(const std::shared_ptr<Impl>& self, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>();
    conn->strand = socket.get_executor();
    conn->tls = self->tls.has_value();
    auto slot = conn->cancel.slot();
    asio::co_spawn(conn->strand, self->Connection(self, conn, std::move(socket)),
                   asio::bind_cancellation_slot(slot, [self, conn](const std::exception_ptr& e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           self->logger->Errorf("{}, connection error: {}", self->config.name, ex.what());
                       } catch (...) {
                           self->logger->Errorf("{}, connection error", self->config.name);
                       }
                   }));
}

Listener::Listener(asio::io_context& ioc, std::shared_ptr<logger::Logger> logger, ListenerConfig config,
                   Handler handler)
    : impl_(std::make_shared<Impl>(ioc, std::move(logger), std::move(config), std::move(handler))) {}

Listener::~Listener() = default;

void Listener::Run() {
    auto& impl = *impl_;
    impl.logger->Infof("{}, start on: {}", impl.config.name, impl.config.listen);
    impl.Open();
    if (impl.config.tls) impl.LoadTLS();
    asio::co_spawn(impl.acceptor.get_executor(), impl.Accept(), [impl = impl_](const std::exception_ptr& e) {
        if (!e) return;
        // The loop catches what it can; a listener that cannot accept any more ends the process.
        std::string what = "accept loop ended";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        helpers::Fatal(Error::New(what), impl->config.name + ", fail start");
    });
}

}  // namespace mno::httpserver
