// devicesim: serves any number of simulated Syncthing devices on one HTTPS
// port. Usage:
//   devicesim [--listen 127.0.0.1:8384] [--devices N] [--key-prefix simkey-]
//             [--folders N] [--event-interval-ms MS] [--event-timeout-ms MS]
//             [--latency-ms MS] [--fail-share F] [--wrong-id] [--silent]
//             [--ids-file PATH]
// Device i answers to the API key <prefix><i>. GET /sim/devices lists keys and
// device IDs; GET /sim/control?latency=&fail=&wrongid=&silent=&emit= (with the
// device's X-API-Key) changes one device's behaviour at run time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "simserver.hpp"

int main(int argc, char** argv) {
    using namespace tavro::devicesim;
    SimOptions opts;
    SimBehaviour beh;
    std::string listen = "127.0.0.1:8384";
    std::string idsFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "devicesim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen") listen = next();
        else if (a == "--devices") opts.devices = std::stoi(next());
        else if (a == "--key-prefix") opts.keyPrefix = next();
        else if (a == "--folders") opts.foldersPerDevice = std::stoi(next());
        else if (a == "--event-interval-ms") opts.eventInterval = std::chrono::milliseconds(std::stoll(next()));
        else if (a == "--event-timeout-ms") opts.eventTimeout = std::chrono::milliseconds(std::stoll(next()));
        else if (a == "--latency-ms") beh.latencyMs = std::stoi(next());
        else if (a == "--fail-share") beh.failShare = std::stod(next());
        else if (a == "--wrong-id") beh.wrongID = true;
        else if (a == "--silent") beh.silent = true;
        else if (a == "--ids-file") idsFile = next();
        else {
            std::fprintf(stderr, "devicesim: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    size_t colon = listen.rfind(':');
    std::string host = listen.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    uint16_t port = static_cast<uint16_t>(std::stoi(listen.substr(colon + 1)));

    boost::asio::io_context io(1);
    SimServer sim(io, opts);
    sim.setAllBehaviour(beh);
    uint16_t got = sim.listen(host, port);
    if (!idsFile.empty()) {
        std::ofstream f(idsFile + ".tmp");
        for (auto& d : sim.devices()) f << d.apiKey << '\t' << d.deviceID << '\t' << d.name << '\n';
        f.close();
        std::rename((idsFile + ".tmp").c_str(), idsFile.c_str());
    }
    std::printf("devicesim: %d devices on %s:%u\n", opts.devices, host.c_str(), got);
    std::fflush(stdout);
    boost::asio::signal_set sigs(io, SIGINT, SIGTERM);
    sigs.async_wait([&](const boost::system::error_code&, int) {
        sim.stop();
        io.stop();
    });
    io.run();
    return 0;
}
