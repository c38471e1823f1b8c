// An outbound HTTP client for tests: answers every call with a canned reply,
// or through a function the test sets, and records the requests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "httphelper/client.h"

namespace mno::testsupport {

class FakeHttpClient final : public httphelper::Client {
  public:
    using Handler = std::function<boost::asio::awaitable<Result<httphelper::OutboundResponse>>(
        const httphelper::OutboundRequest&)>;

    boost::asio::awaitable<Result<httphelper::OutboundResponse>> Do(
        httphelper::OutboundRequest request) override {
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        if (handler) co_return co_await handler(request);
        co_return reply;
    }

    std::vector<httphelper::OutboundRequest> Requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::vector<std::string> URLs() const {
        std::vector<std::string> out;
        for (const auto& r : Requests()) out.push_back(r.url);
        return out;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        requests_.clear();
    }
    // A header of the first request, or "<absent>".
    std::string Header(std::string_view name) const {
        const auto requests = Requests();
        for (const auto& [k, v] : requests.at(0).headers) {
            if (k == name) return v;
        }
        return "<absent>";
    }

    Result<httphelper::OutboundResponse> reply = httphelper::OutboundResponse{404, ""};
    Handler handler;  // when set, answers in place of reply

  private:
    mutable std::mutex mu_;  // guards requests_
    std::vector<httphelper::OutboundRequest> requests_;
};

}  // namespace mno::testsupport
