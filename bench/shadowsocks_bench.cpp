// norvane-core's Shadowsocks client against shadowsocks-libev's own client (ss-local), both talking to
// the same ss-server in the same run: 1 GiB (or the given amount) sent by a SOCKS5 client through the
// client under test and the server to a local sink. Five transfers per client, taken in turns; each
// ratio is the median of the rounds' ratios. Beside the throughput, the CPU time the client process spent per GiB
// (its user and system time over the transfer, from /proc).
// Run from a release build: bench_shadowsocks [GiB]
#include <string>
#include <vector>

#include "benchutil.h"
#include "proxybench.h"

namespace {

// Transfers per client and method; the median counts (the server bounds both clients, and a busy machine
// moves single runs a lot).
constexpr int rounds = 5;
const char *const password = "bench password";

using namespace proxybench;

// The configuration of norvane-core with a mixed inbound and one Shadowsocks outbound.
std::string coreConfig(std::uint16_t mixedPort, std::uint16_t serverPort, const std::string &method)
{
    return R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":)"
        + std::to_string(mixedPort) + R"(}],"outbounds":[{"type":"shadowsocks","tag":"ss","server":"127.0.0.1",)"
        + R"("server_port":)" + std::to_string(serverPort) + R"(,"method":")" + method + R"(","password":")" + password
        + R"("}]})";
}

struct Transfer
{
    double seconds = -1;
    double cpuSeconds = 0;
};

// Sends total bytes through the SOCKS5 proxy on proxyPort to the sink; the client's CPU time over it.
Transfer transferThrough(std::uint16_t proxyPort, const Child &client, Sink &sink, std::uint64_t total)
{
    Transfer t;
    sink.reset();
    const int fd = connectThroughSocks(proxyPort, sink.port());
    if (fd < 0)
        return t;
    const double cpuBefore = client.cpuSeconds();
    t.seconds = transfer(fd, sink, total);
    t.cpuSeconds = client.cpuSeconds() - cpuBefore;
    return t;
}

std::string fmt(double v, const char *unit)
{
    return bench::fmt(v, unit, 2);
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(gib > 0)) {
        std::fprintf(stderr, "usage: bench_shadowsocks [GiB per transfer, default 1]\n");
        return 2;
    }
    const std::uint64_t total = std::uint64_t(gib * 1024 * 1024 * 1024);
    const double mib = double(total) / (1024 * 1024);
    Sink sink;
    std::vector<bench::Row> rows;
    bool ok = true;
    for (const std::string method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
        const std::uint16_t serverPort = freePort();
        Child server(
            {"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k", password, "-m", method});
        if (!waitForPort(serverPort)) {
            std::fprintf(stderr, "bench_shadowsocks: ss-server did not start (shadowsocks-libev)\n");
            return 1;
        }
        // Each port is chosen once the servers before it listen, so that it cannot be one of theirs.
        const std::uint16_t localPort = freePort();
        Child ssLocal({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-l",
                       std::to_string(localPort), "-k", password, "-m", method});
        if (!waitForPort(localPort)) {
            std::fprintf(stderr, "bench_shadowsocks: ss-local did not start (shadowsocks-libev)\n");
            return 1;
        }
        const std::uint16_t mixedPort = freePort();
        Core core;
        if (!core.start(coreConfig(mixedPort, serverPort, method))) {
            std::fprintf(stderr, "bench_shadowsocks: the core did not start\n");
            return 1;
        }
        std::vector<double> oursSeconds, oursCpu, theirSeconds, theirsCpu, speedRatios, cpuRatios;
        for (int round = 0; round < rounds; ++round) {
            const Transfer theirs = transferThrough(localPort, ssLocal, sink, total);
            const Transfer ours = transferThrough(mixedPort, core.process(), sink, total);
            std::fprintf(stderr, "%s round %d: ss-local %.2f s (%.2f s CPU), norvane-core %.2f s (%.2f s CPU)\n",
                         method.c_str(), round + 1, theirs.seconds, theirs.cpuSeconds, ours.seconds, ours.cpuSeconds);
            if (theirs.seconds < 0 || ours.seconds < 0) {
                std::fprintf(stderr, "bench_shadowsocks: a transfer with %s did not complete\n", method.c_str());
                ok = false;
                break;
            }
            theirSeconds.push_back(theirs.seconds);
            theirsCpu.push_back(theirs.cpuSeconds / gib);
            oursSeconds.push_back(ours.seconds);
            oursCpu.push_back(ours.cpuSeconds / gib);
            speedRatios.push_back(theirs.seconds / ours.seconds);
            cpuRatios.push_back(ours.cpuSeconds / theirs.cpuSeconds);
        }
        if (!ok)
            break;
        const double ourS = bench::median(oursSeconds);
        const double theirS = bench::median(theirSeconds);
        rows.push_back({"ss " + method + ": throughput", fmt(mib / ourS, "MiB/s"), fmt(mib / theirS, "MiB/s ss-local"),
                        bench::median(speedRatios), ">= 1.00"});
        const double ourCpu = bench::median(oursCpu);
        const double theirCpu = bench::median(theirsCpu);
        rows.push_back({"ss " + method + ": client CPU per GiB", fmt(ourCpu, "s"), fmt(theirCpu, "s ss-local"),
                        bench::median(cpuRatios), "-"});
    }
    bench::printTable("Shadowsocks client, norvane-core against ss-local (" + fmt(gib, "GiB")
                          + " per transfer through ss-server, median of 5)",
                      rows);
    return ok ? 0 : 1;
}
