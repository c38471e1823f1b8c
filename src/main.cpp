// Start-up and orderly stop of the test operator: builds every object, owns
// it, wires the components together and takes them down in order.
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "ciba/request_object.h"
#include "cibaflow/ciba_flow.h"
#include "clientauth/authenticator.h"
#include "clientauth/jti_store.h"
#include "clients/registry.h"
#include "common/memory_budget.h"
#include "common/sweeper.h"
#include "common/time_source.h"
#include "config/config.h"
#include "console/capture.h"
#include "console/console.h"
#include "console/render.h"
#include "crypt/rsa_keys.h"
#include "endpoints/routes.h"
#include "helpers/fail_on_error.h"
#include "httphelper/curl_client.h"
#include "httpserver/server.h"
#include "keyset/fetcher.h"
#include "logger/logger.h"
#include "notifier/sender.h"
#include "notifier/service.h"
#include "personaldata/disclosure.h"
#include "personaldataflow/personal_data_flow.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "prometheus/http_metrics.h"
#include "redirectflow/redirect_flow.h"
#include "requestobject/service.h"
#include "router/router.h"
#include "scenario/scenario.h"
#include "siflow/si_flow.h"
#include "signing/key_ring.h"
#include "signing/rotator.h"
#include "state/stores.h"

namespace asio = boost::asio;
using namespace mno;

namespace {

std::chrono::seconds Seconds(std::int64_t s) {
    return std::chrono::seconds(s);
}

// A key cache on the time source, swept at twice its lifetime.
std::shared_ptr<personaldata::KeyCache> NewKeyCache(asio::io_context& ioc, TimeSource& time,
                                                    std::int64_t lifetime) {
    auto cache = std::make_shared<personaldata::KeyCache>(time, Seconds(lifetime), Seconds(2 * lifetime));
    StartSweeper(ioc.get_executor(), time, cache->SweepInterval(), [weak = std::weak_ptr(cache)] {
        if (auto c = weak.lock()) c->SweepExpired();
    });
    return cache;
}

// The console is on unless its port is empty or "0"; bound to a non-loopback
// address it needs a token (it can reset state and read one-time passwords).
bool ConsoleOn(const config::EnvConfig& cfg) {
    if (cfg.ConsolePort == 0) return false;
    if (!console::IsLoopback(cfg.ConsoleBindAddress) && cfg.ConsoleToken.empty()) {
        helpers::Fatal(Error::New("CONSOLE_BIND_ADDRESS " + cfg.ConsoleBindAddress +
                                  " is not a loopback address and CONSOLE_TOKEN is empty"),
                       "consoleServer, fail start");
    }
    return true;
}

std::string ListenAddress(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// One line that says where everything is, once every listener is up.
std::string ReadyLine(const config::EnvConfig& cfg, bool consoleOn) {
    std::string line = "ready: service http://localhost:" + std::to_string(cfg.HTTPPort) +
                       " https://localhost:" + std::to_string(cfg.HTTPSPort);
    if (consoleOn) line += ", console http://" + ListenAddress(cfg.ConsoleBindAddress, cfg.ConsolePort) + "/";
    return line + ", client " + cfg.ClientID + ", redirect URI " + cfg.ClientRedirectURL +
           ", notification URL " + cfg.ClientNotificationURL;
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        default:
            return "signal " + std::to_string(signal);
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
    // 1. Settings; every failure ends the process. What looks unintended is logged once the log exists.
    config::Warnings settingWarnings;
    auto cfg = std::make_shared<const config::EnvConfig>(config::GetConfigFromEnv(settingWarnings));

    // 2-4. Keys: the service's own pair is required; the client's enc-MSISDN pair is optional.
    auto publicKey = crypt::GetPublicKeyFromString(cfg->PublicKey);
    if (!publicKey) helpers::Fatal(publicKey.error(), "fail on create publicKey");
    auto privateKey = crypt::GetPrivateKeyFromString(cfg->PrivateKey);
    if (!privateKey) helpers::Fatal(privateKey.error(), "fail on create privateKey");
    auto encMSISDNPublicKey = crypt::GetPublicKeyFromString(cfg->ClientEncMSISDNPublicKey);
    auto encMSISDNPrivateKey = crypt::GetPrivateKeyFromString(cfg->ClientEncMSISDNPrivateKey);

    // 5. The service log.
    auto logger = logger::NewLogger({cfg->LogLevel});
    for (const auto& warning : settingWarnings) logger->Warnf("{}", warning);
    if (cfg->ClientSecret.empty()) {
        logger->Warnf(
            "CLIENT_SECRET is empty: no client credentials and no HS256 request object will be accepted");
    }

    SystemTimeSource time;
    MemoryBudget budget(cfg->StateMemoryLimitMB * 1024 * 1024);
    // I/O threads: as many as the cores the process may really use, unless set.
    const unsigned ioThreads = cfg->IOThreads > 0
                                   ? static_cast<unsigned>(std::min<std::int64_t>(cfg->IOThreads, 256))
                                   : platform::AvailableCores();
    asio::io_context ioc(static_cast<int>(ioThreads));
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

    // 6. The stores and the two key caches; with the console on, the SMS
    // messages sent are kept for it as long as its journal's events.
    const bool consoleOn = ConsoleOn(*cfg);
    state::Stores stores(
        time, budget,
        {Seconds(cfg->DIAuthTTLSeconds), Seconds(cfg->SIAuthTTLSeconds), Seconds(cfg->TokenTTLSeconds)},
        consoleOn ? static_cast<std::size_t>(cfg->ConsoleJournalSize) : 0);
    // The records just removed (and any notifications sent since) leave free
    // heap behind; give it back so that the resident size follows the load.
    stores.StartSweeping(ioc.get_executor(), time, [] { platform::ReleaseFreeMemory(); });
    auto encKeyCache = NewKeyCache(ioc, time, cfg->ClientPublicEncKeyCacheTTLSeconds);
    auto sigKeyCache = NewKeyCache(ioc, time, cfg->ClientPublicSigKeyCacheTTLSeconds);

    // 7. The console's journal, when the console is on: it sees every exchange.
    std::shared_ptr<console::Journal> journal;
    if (consoleOn) {
        journal = std::make_shared<console::Journal>(
            static_cast<std::size_t>(cfg->ConsoleJournalSize),
            std::make_shared<console::Renderer>(
                console::RendererConfig{{cfg->ClientSecret, cfg->ConsoleToken, cfg->RegistrationToken},
                                        *privateKey,
                                        static_cast<std::size_t>(cfg->ConsoleJournalSize)}),
            &budget);
    }
    const auto journaled = [&](std::shared_ptr<httphelper::Client> inner, console::EventKind kind) {
        return journal ? console::JournaledClient(std::move(inner), journal, kind, time) : inner;
    };

    // 8. The one outbound HTTP client, on the I/O threads' context (stopped last), and the key-set fetcher on
    // it.
    auto httpClient = httphelper::NewClient(ioc.get_executor(), cfg->ClientVerifySSL);
    auto fetcher = std::make_shared<keyset::Fetcher>(ioc.get_executor(),
                                                     journaled(httpClient, console::EventKind::KeyFetch));
    const auto notifyClient = journaled(httpClient, console::EventKind::Notification);

    // 9. Personal data, loaded now (a bad data file ends the process).
    auto dataStore = std::make_shared<personaldata::Store>(logger);
    dataStore->LoadPremiumInfo();
    auto protection = std::make_shared<personaldata::Protection>(
        logger,
        personaldata::ProtectionConfig{cfg->ClientJWKSURLUserinfo, cfg->ContentEncryptionAlgorithm,
                                       cfg->ContentSigningAlgorithm, cfg->UserinfoFormat, *privateKey},
        encKeyCache, fetcher);
    auto disclosure = std::make_shared<personaldata::Disclosure>(logger, dataStore, protection);

    // 10. The configured client, and the clients table around it (a bad clients file ends the process).
    auto clientsTable = std::make_shared<clients::Registry>(
        clients::ConfiguredClient({cfg->ClientID, cfg->ClientSecret, cfg->ClientJWKSURLAuth,
                                   cfg->ClientJWKSURLUserinfo, cfg->ClientNotificationURL,
                                   cfg->ClientSMSOTPNotificationURL, cfg->ClientRedirectURL,
                                   cfg->ClientVerifySSL, encMSISDNPublicKey.value_or(nullptr),
                                   encMSISDNPrivateKey.value_or(nullptr), cfg->UserinfoFormat}),
        &budget);
    if (auto loaded = clientsTable->LoadFile(cfg->ClientsFile, false); !loaded) {
        helpers::Fatal(loaded.error(), "fail load clients");
    }
    if (clientsTable->Size() > 0) {
        logger->Infof("clients, loaded {} clients besides {} from {}", clientsTable->Size(), cfg->ClientID,
                      cfg->ClientsFile);
    }
    const repository::Client client = clientsTable->Configured()->repository;
    // The service's signing keys: RS256 always, PS256 and ES256 published while a client uses them.
    auto madeKeys =
        signing::KeyRing::Make({*privateKey, cfg->ECPrivateKey, Seconds(cfg->KeyRotationGraceSeconds),
                                Seconds(cfg->KeyRotationIntervalSeconds)},
                               time);
    if (!madeKeys) helpers::Fatal(madeKeys.error(), "fail make signing keys");
    std::shared_ptr<signing::KeyRing> keys = std::move(*madeKeys);
    keys->SetAlgorithmsInUse(clients::AlgorithmsInUse(*clientsTable));
    // Key generation off the I/O threads, and the interval rotation when one is set.
    auto rotator = signing::Rotator::Make(ioc.get_executor(), keys, time, logger);
    rotator->Start(Seconds(cfg->KeyRotationIntervalSeconds));
    clientauth::JtiStore jtis(time, &budget);
    StartSweeper(ioc.get_executor(), time, std::chrono::seconds(60), [&jtis] { jtis.SweepExpired(); });
    auto authenticator =
        std::make_shared<const clientauth::Authenticator>(*clientsTable, fetcher, jtis, time, sigKeyCache);
    // Backchannel request objects keep their own jti store: an assertion and a request object may share one.
    clientauth::JtiStore requestObjectJtis(time, &budget);
    StartSweeper(ioc.get_executor(), time, std::chrono::seconds(60),
                 [&requestObjectJtis] { requestObjectJtis.SweepExpired(); });
    auto backchannelRequestObjects =
        std::make_shared<const ciba::RequestObjectVerifier>(fetcher, requestObjectJtis, time, sigKeyCache);

    // 11. Request objects, verified with the client's secret or its published keys.
    auto requestObjects = requestobject::NewService(logger, client, fetcher, sigKeyCache);

    // 12. The notifier with its two senders.
    auto notifierService = notifier::NewService(
        ioc.get_executor(), logger, notifier::NewSender(logger, notifyClient, cfg->NotifyEncoding),
        notifier::NewSMSOTPSender(notifyClient), time, notifier::Options{.budget = &budget});
    notifierService->Run();

    // 13. The test subscribers (a bad table ends the process), the two flows and the route table over them.
    auto scenarios = std::make_shared<scenario::Table>();
    if (auto loaded = scenarios->Load(cfg->ScenariosFile); !loaded) {
        helpers::Fatal(loaded.error(), "fail load scenarios from " + cfg->ScenariosFile);
    }
    logger->Infof("scenarios, loaded {} test subscribers from {}", scenarios->Size(), cfg->ScenariosFile);
    auto cibaFlow = std::make_shared<const cibaflow::Flow>(
        cibaflow::Deps{logger, cfg, stores, notifierService, keys, clientsTable, dataStore, scenarios,
                       backchannelRequestObjects, time});
    auto redirectFlow = std::make_shared<const redirectflow::Flow>(
        logger, cfg, client, dataStore, stores, *privateKey, time, scenarios, clientsTable, keys);
    auto siFlow =
        std::make_shared<const siflow::Flow>(logger, cfg, client, requestObjects, notifierService, stores,
                                             *privateKey, time, scenarios, clientsTable, keys, cibaFlow);
    // Clients of the table get their data in their own format, encrypted to their own key sets.
    auto protections = std::make_shared<const personaldata::Protections>(
        logger, protection,
        personaldata::ProtectionConfig{cfg->ClientJWKSURLUserinfo, cfg->ContentEncryptionAlgorithm,
                                       cfg->ContentSigningAlgorithm, cfg->UserinfoFormat, *privateKey, "key",
                                       cfg->ClientVerifySSL},
        NewKeyCache(ioc, time, cfg->ClientPublicEncKeyCacheTTLSeconds), fetcher);
    auto personalDataFlow = std::make_shared<const personaldataflow::Flow>(
        logger, stores, disclosure, scenarios, cfg->Variant, clientsTable, protections);
    auto serviceRouter = endpoints::ServiceRouter({cfg, logger, time, *publicKey, client, dataStore,
                                                   redirectFlow, siFlow, personalDataFlow, clientsTable,
                                                   authenticator, keys, cibaFlow, clientsTable});

    // Worker threads serve the listeners from now on.
    std::vector<std::thread> workers;
    auto work = asio::make_work_guard(ioc);
    for (unsigned i = 0; i < ioThreads; ++i) workers.emplace_back([&ioc] { ioc.run(); });

    // 14. The metrics registry with the process metrics, and its listener.
    prometheus::Registry registry;
    prometheus::AddProcessCollector(registry, [logger](std::string_view why) {
        logger->Warnf("prometheusServer, process metrics left out: {}", why);
    });
    prometheus::Server metrics(ioc, {":" + std::to_string(cfg->PrometheusPort), cfg->MaxConnections}, logger,
                               registry);
    metrics.RunHTTP();

    // 15. The console listener, after the metrics listener.
    std::unique_ptr<httpserver::Listener> consoleListener;
    if (consoleOn) {
        auto consoleHandler = std::make_shared<console::Console>(
            console::ConsoleDeps{cfg, logger, time, journal, stores, notifierService, siFlow, scenarios,
                                 cibaFlow, clientsTable, keys, rotator});
        httpserver::ListenerConfig lc;
        lc.name = "consoleServer";
        lc.shutdownText = "consoleServer, shutdown...";
        lc.listen = ListenAddress(cfg->ConsoleBindAddress, cfg->ConsolePort);
        lc.limits = cfg->Listener;
        lc.maxConnections = cfg->MaxConnections;
        consoleListener = std::make_unique<httpserver::Listener>(
            ioc, logger, std::move(lc),
            [consoleHandler](httpserver::Request& req, httpserver::Response& res) {
                return consoleHandler->Serve(req, res);
            });
        consoleListener->Run();
    }

    // 16. The metrics middleware around the router of both service listeners; with the console on, the
    // journal observes there.
    auto recorder = std::make_shared<prometheus::Recorder>(registry);
    auto serviceHandler = prometheus::Middleware(
        recorder,
        [serviceRouter](httpserver::Request& req, httpserver::Response& res) {
            return serviceRouter->Handle(req, res);
        },
        journal ? console::JournalObserver(journal, time) : httpserver::Observer{});

    // 17. Service listeners.
    httpserver::Server server(ioc,
                              {":" + std::to_string(cfg->HTTPPort), ":" + std::to_string(cfg->HTTPSPort),
                               cfg->Listener, cfg->MaxConnections},
                              logger, std::move(serviceHandler));
    server.RunHTTP();
    server.RunHTTPS();
    logger->Infof("{}", ReadyLine(*cfg, consoleOn));

    // Wait for the first stop signal.
    const int signal = stopSignal.get_future().get();
    logger->Infof("got signal from OS: {}. Exit...", SignalName(signal));

    // Stop steps, last registered first.
    server.ShutdownHTTPS();
    server.ShutdownHTTP();
    if (consoleListener) consoleListener->Shutdown();
    rotator->Stop();
    metrics.ShutdownHTTP();
    notifierService->Shutdown();
    // Last: whatever outbound call is still running is aborted.
    httpClient->Stop();

    work.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
    return 0;
}
