// Start-up and orderly stop of the test operator.
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/expiring_cache.h"
#include "common/sweeper.h"
#include "config/config.h"
#include "crypt/rsa_keys.h"
#include "helpers/fail_on_error.h"
#include "httphelper/client.h"
#include "httpserver/handler/base_handler.h"
#include "httpserver/server.h"
#include "logger/logger.h"
#include "notifier/sender.h"
#include "notifier/service.h"
#include "personaldata/service.h"
#include "platform/console.h"
#include "platform/process.h"
#include "prometheus/http_metrics.h"
#include "requestobject/service.h"

namespace asio = boost::asio;
using namespace mno;

namespace {

std::chrono::seconds Seconds(std::int64_t s) { return std::chrono::seconds(s); }

template <class V>
std::shared_ptr<ExpiringCache<V>> NewCache(asio::io_context& ioc, std::int64_t lifetime, std::int64_t sweep) {
    auto cache = std::make_shared<ExpiringCache<V>>(Seconds(lifetime), Seconds(sweep));
    StartSweeper(ioc.get_executor(), Seconds(sweep), [weak = std::weak_ptr(cache)] {
        // The records just removed (and any notifications sent since) leave free
        // heap behind; give it back so that the resident size follows the load.
        if (auto c = weak.lock(); c && c->SweepExpired() > 0) platform::ReleaseFreeMemory();
    });
    return cache;
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        default: return "signal " + std::to_string(signal);
    }
}

// Swallows every further stop signal: a second interrupt during the stop steps has no effect.
void IgnoreFurtherSignals(asio::signal_set& signals) {
    signals.async_wait([&signals](const boost::system::error_code& ec, int) {
        if (!ec) IgnoreFurtherSignals(signals);
    });
}

}  // namespace

int main() {
    platform::PrepareStandardStreams();
    // 1. Settings; every failure ends the process.
    auto cfg = std::make_shared<const config::EnvConfig>(config::GetConfigFromEnv());

    // 2-4. Keys: the service's own pair is required; the client's enc-MSISDN pair is optional.
    auto publicKey = crypt::GetPublicKeyFromString(cfg->PublicKey);
    if (!publicKey) helpers::Fatal(publicKey.error(), "fail on create publicKey");
    auto privateKey = crypt::GetPrivateKeyFromString(cfg->PrivateKey);
    if (!privateKey) helpers::Fatal(privateKey.error(), "fail on create privateKey");
    auto encMSISDNPublicKey = crypt::GetPublicKeyFromString(cfg->ClientEncMSISDNPublicKey);
    auto encMSISDNPrivateKey = crypt::GetPrivateKeyFromString(cfg->ClientEncMSISDNPrivateKey);

    // 5. The service log.
    auto logger = logger::NewLogger({cfg->LogLevel});

    asio::io_context ioc(static_cast<int>(platform::AvailableCores()));
    // Stop signals are caught from here on; the first one starts the orderly stop.
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    std::promise<int> stopSignal;
    std::atomic<bool> stopRequested{false};
    auto requestStop = [&](int signal) {
        if (!stopRequested.exchange(true)) stopSignal.set_value(signal);
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        requestStop(signal);
        IgnoreFurtherSignals(signals);
    });
    // Windows: Ctrl-C, Ctrl-Break and closing the console reach the same stop.
    platform::WatchConsoleStop(requestStop);

    // 6. The seven caches.
    auto encKeyCache = NewCache<crypt::PublicKey>(ioc, cfg->ClientPublicEncKeyCacheTTLSeconds,
                                                  2 * cfg->ClientPublicEncKeyCacheTTLSeconds);
    auto sigKeyCache = NewCache<crypt::PublicKey>(ioc, cfg->ClientPublicSigKeyCacheTTLSeconds,
                                                  2 * cfg->ClientPublicSigKeyCacheTTLSeconds);
    auto cacheDIAuth = NewCache<mcrequest::DIAuth>(ioc, cfg->DIAuthTTLSeconds, cfg->DIAuthTTLSeconds);
    auto cacheSIAuth = NewCache<mcrequest::SIAuth>(ioc, cfg->SIAuthTTLSeconds, cfg->SIAuthTTLSeconds);
    auto cachePremiumInfo = NewCache<mcrequest::Auth>(ioc, cfg->TokenTTLSeconds, cfg->TokenTTLSeconds);
    auto cacheKYCMatch = NewCache<mcrequest::Auth>(ioc, cfg->TokenTTLSeconds, cfg->TokenTTLSeconds);
    auto cacheSMSOTPVerify = NewCache<mcrequest::VerifySMSOTP>(ioc, cfg->SIAuthTTLSeconds, cfg->SIAuthTTLSeconds);

    // 7. The one outbound HTTP client.
    auto httpClient = httphelper::NewClient(cfg->ClientVerifySSL);

    // 8. Personal data, loaded now (a bad data file ends the process).
    personaldata::Config pdConfig{cfg->ClientJWKSURLUserinfo, cfg->ContentEncryptionAlgorithm,
                                  cfg->ContentSigningAlgorithm, cfg->UserinfoDataFormat, *privateKey};
    auto personalData = personaldata::NewService(logger, pdConfig, encKeyCache, httpClient);
    personalData->LoadPremiumInfo();

    // 9. The configured client.
    repository::Client client;
    client.ID = cfg->ClientID;
    client.Secret = cfg->ClientSecret;
    client.JWKSURI = cfg->ClientJWKSURLAuth;
    client.NotificationURI = cfg->ClientNotificationURL;
    client.RedirectURI = cfg->ClientRedirectURL;
    client.SSLVerificationEnabled = cfg->ClientVerifySSL;
    if (encMSISDNPublicKey) client.EncMSISDNPublicKey = *encMSISDNPublicKey;
    if (encMSISDNPrivateKey) client.EncMSISDNPrivateKey = *encMSISDNPrivateKey;

    // 10. Request objects, verified with the client's secret or its published keys.
    auto requestObjects = requestobject::NewService(logger, client, httpClient, sigKeyCache);

    // 11. The notifier with its two senders.
    auto notifierService = notifier::NewService(ioc.get_executor(), logger,
                                                notifier::NewSender(logger, httpClient, cfg->SINotifyContentType),
                                                notifier::NewSMSOTPSender(httpClient));
    notifierService->Run();

    // Worker threads serve the listeners from now on.
    std::vector<std::thread> workers;
    auto work = asio::make_work_guard(ioc);
    for (unsigned i = 0; i < platform::AvailableCores(); ++i) workers.emplace_back([&ioc] { ioc.run(); });

    // 12. Metrics listener.
    prometheus::Server metrics(ioc, {":" + cfg->PrometheusPort}, logger);
    metrics.RunHTTP();

    // 13-14. Metrics middleware around the two handler records.
    auto recorder = std::make_shared<prometheus::Recorder>(prometheus::DefaultRegistry());
    auto makeHandler = [&](std::string scheme) {
        auto h = std::make_shared<handler::BaseHandler>();
        h->Scheme = std::move(scheme);
        h->EnvConfig = cfg;
        h->Logger = logger;
        h->PublicMNOKey = *publicKey;
        h->PrivateMNOKey = *privateKey;
        h->CacheDIAuth = cacheDIAuth;
        h->CacheSIAuth = cacheSIAuth;
        h->CachePremiumInfo = cachePremiumInfo;
        h->CacheKYCMatch = cacheKYCMatch;
        h->CacheSMSOTPVerify = cacheSMSOTPVerify;
        h->PersonalDataService = personalData;
        h->RequestObjectService = requestObjects;
        h->NotifierService = notifierService;
        h->Client = client;
        return prometheus::Middleware(recorder, [h](httpserver::Request& req, httpserver::Response& res) {
            return h->ServeHTTP(req, res);
        });
    };
    auto httpHandler = makeHandler("http");
    auto httpsHandler = makeHandler("https");

    // 15. Service listeners.
    httpserver::Config serverConfig{":" + cfg->HTTPPort, ":" + cfg->HTTPSPort, cfg->RequestHeaderMaxSize,
                                    cfg->RequestReadHeaderTimeoutMilliseconds, cfg->RequestBodyMaxSize};
    httpserver::Server server(ioc, serverConfig, logger, httpHandler, httpsHandler);
    server.RunHTTP();
    server.RunHTTPS();

    // 16-17. Wait for the first stop signal.
    const int signal = stopSignal.get_future().get();
    logger->Infof("got signal from OS: {}. Exit...", SignalName(signal));

    // 18. Stop steps, last registered first.
    server.ShutdownHTTPS();
    server.ShutdownHTTP();
    metrics.ShutdownHTTP();
    notifierService->Shutdown();

    work.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
    httphelper::ShutdownClients();
    return 0;
}
