// The graceful stop of a listener: no new connections, the idle and reading
// ones closed, the handlers running given until the shutdown deadline.
#include "httpserver/listener_impl.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace mno::httpserver {

namespace asio = boost::asio;

// Closes the connections not handling a request (or all of them when
// force) from their strands: no reply is owed to one still reading.
void Listener::Impl::CloseConnections(bool force) {
    std::vector<std::shared_ptr<Conn>> snapshot;
    {
        std::lock_guard lock(mu);
        snapshot.assign(conns.begin(), conns.end());
    }
    for (auto& c : snapshot) {
        asio::post(c->strand, [c, force] {
            if (c->alive && c->socket != nullptr && (force || c->phase != Phase::Handling)) {
                boost::system::error_code ec;
                c->socket->close(ec);
            }
        });
    }
}

std::size_t Listener::Impl::ConnectionCount() {
    std::lock_guard lock(mu);
    return conns.size();
}

void Listener::Shutdown() {
    auto impl = impl_;
    impl->logger->Infof("{}", impl->config.shutdownText);
    impl->stopping = true;
    asio::post(impl->acceptor.get_executor(), [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->slotFree.cancel();
    });
    const auto deadline = std::chrono::steady_clock::now() + impl->config.shutdownDeadline;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        impl->CloseConnections(false);
        if (impl->ConnectionCount() == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            impl->logger->Errorf("{}, fail shutdown", impl->config.name);
            impl->CloseConnections(true);
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    impl->logger->Infof("{}, success shutdown", impl->config.name);
}

}  // namespace mno::httpserver
