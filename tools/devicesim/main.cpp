// devicesim: serves any number of simulated Syncthing devices on one HTTPS
// port. Usage:
//   devicesim [--listen 127.0.0.1:8384] [--devices N] [--key-prefix simkey-]
//             [--folders N] [--event-interval-ms MS] [--event-timeout-ms MS]
//             [--latency-ms MS] [--fail-share F] [--wrong-id] [--silent]
//             [--ids-file PATH] [--first-index N] [--address-per-device IPV4]
// Device i answers to the API key <prefix><first-index + i>. GET /sim/devices
// lists keys and device IDs; GET /sim/control?latency=&fail=&wrongid=&silent=&emit=
// (with the device's X-API-Key) changes one device's behaviour at run time;
// GET /sim/stats[?mark=1] gives the counters (requests, held event polls,
// open connections, status polls and devices polled since the last mark).
// With --address-per-device (a loopback IPv4 address such as 127.64.0.1)
// every device also listens on an address of its own, on the same port.
// The ids file has one line per device: key, device ID, name and the
// device's own address (or the --listen host).
#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "monitor/fdlimit.hpp"
#include "simserver.hpp"

int main(int argc, char** argv) {
    using namespace tavro::devicesim;
    SimOptions opts;
    SimBehaviour beh;
    std::string listen = "127.0.0.1:8384";
    std::string idsFile;
    std::string perDevice;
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
        else if (a == "--first-index") opts.firstIndex = std::stoi(next());
        else if (a == "--address-per-device") perDevice = next();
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
    // A listener per device and a connection or two per device.
    tavro::monitor::raiseOpenFileLimit();
    uint16_t got = sim.listen(host, port);
    if (!perDevice.empty()) {
        in_addr a{};
        if (inet_pton(AF_INET, perDevice.c_str(), &a) != 1) {
            std::fprintf(stderr, "devicesim: --address-per-device %s is not an IPv4 address\n", perDevice.c_str());
            return 2;
        }
        std::string err;
        if (!sim.listenPerDevice(ntohl(a.s_addr), got, &err)) {
            std::fprintf(stderr, "devicesim: %s\n", err.c_str());
            return 1;
        }
    }
    if (!idsFile.empty()) {
        std::ofstream f(idsFile + ".tmp");
        for (auto& d : sim.devices()) {
            f << d.apiKey << '\t' << d.deviceID << '\t' << d.name << '\t' << (d.address.empty() ? host : d.address) << '\n';
        }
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
