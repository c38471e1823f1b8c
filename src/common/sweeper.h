// Periodic sweeping of expiring caches on the I/O executor.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "common/time_source.h"

namespace mno {

// Calls sweep every interval (real time) until the executor's context stops,
// and once more soon after every advance of the time source, so that entries an
// advance expired are dropped at once. Does nothing when interval is zero or less.
void StartSweeper(const boost::asio::any_io_executor& executor, TimeSource& time,
                  std::chrono::steady_clock::duration interval, std::function<void()> sweep);

}  // namespace mno
