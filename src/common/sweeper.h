// Periodic sweeping of expiring caches on the I/O executor.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace mno {

// Calls sweep every interval until the executor's context stops. Does nothing
// when interval is zero or less.
void StartSweeper(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration interval,
                  std::function<void()> sweep);

}  // namespace mno
