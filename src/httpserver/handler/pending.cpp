// Endpoints whose routes exist before their handlers: each answers like an
// unknown path until its own file replaces the definition here.
#include "httpserver/handler/base_handler.h"

namespace mno::handler {


boost::asio::awaitable<void> BaseHandler::handlePremiumInfo(const Request& req, Response& res) const {
    handleNotFound(req, res);
    co_return;
}

boost::asio::awaitable<void> BaseHandler::handleKYCMatch(const Request& req, Response& res) const {
    handleNotFound(req, res);
    co_return;
}

boost::asio::awaitable<void> BaseHandler::handleSiAuthorize(const Request& req, Response& res) const {
    handleNotFound(req, res);
    co_return;
}

boost::asio::awaitable<void> BaseHandler::handleVerify(const Request& req, Response& res) const {
    handleNotFound(req, res);
    co_return;
}

}  // namespace mno::handler
