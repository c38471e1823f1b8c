// Running an awaitable to its end from a test.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace mno::testsupport {

// Runs op on io in this thread until io runs out of work, and returns its
// result; rethrows what it threw.
template <class T>
T AwaitOn(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
        if (e) {
            failure = e;
        } else {
            out = std::move(r);
        }
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// The same on a fresh io_context.
template <class T>
T Await(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    return AwaitOn(io, std::move(op));
}

}  // namespace mno::testsupport
