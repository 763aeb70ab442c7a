// quillet-service: the standalone transcription service for a practice or team.
//
//   quillet-service [--config settings.json]
//
// Settings come from the JSON file (or the file named by QUILLET_SERVICE_CONFIG) and the
// QUILLET_SERVICE_* environment variables; see docs/service.md. Runs until SIGINT or
// SIGTERM, then stops serving and exits 0. Exit status 2: bad settings; 1: cannot serve.
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "core/net/http_client.h"
#include "core/util/clock.h"
#include "core/util/logging.h"
#include "service/client_transport.h"
#include "service/service_host.h"
#include "service/service_settings.h"

int main(int argc, char** argv) {
    using namespace quillet;
    std::optional<std::filesystem::path> config_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            config_file = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: quillet-service [--config settings.json]\n"
                         "Settings: docs/service.md (file keys and QUILLET_SERVICE_* variables)\n";
            return 0;
        } else {
            std::cerr << "quillet-service: unknown argument " << arg << " (try --help)\n";
            return 2;
        }
    }
    auto env = service::process_environment();
    if (!config_file) {
        if (auto path = env("QUILLET_SERVICE_CONFIG"); path && !path->empty()) config_file = *path;
    }

    logging::init("");
    auto log = logging::get("service");
    // Block the stop signals before any thread starts so that only sigwait() below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    service::ServiceSettings settings;
    try {
        settings = service::load_service_settings(config_file, env);
    } catch (const Error& e) {
        log->error("{}", e.what());
        return 2;
    }
    net::HttpClient client;
    service::ClientTransport transport(client);
    service::ServiceHost host(settings, transport, system_clock());
    try {
        host.start();
    } catch (const Error& e) {
        log->error("{}", e.what());
        return 1;
    }
    log->info("quillet-service {} ready at {} (speech {}, language model {}, shared key {})",
              QUILLET_VERSION, host.base_url(), settings.stt_model, settings.llm_model,
              settings.shared_key.empty() ? "off" : "on");
    int sig = 0;
    sigwait(&stop_signals, &sig);
    log->info("Stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
    host.stop();
    return 0;
}
