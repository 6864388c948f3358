// VMess, VLESS and Trojan through norvane-core against the v2ray client, both talking to the same
// v2ray server in the same run:
//   throughput: 1 GiB through the core's mixed port and the node to a local sink, against 1 GiB
//               through a v2ray client (a socks inbound with the same outbound); CPU seconds per GiB
//               of each client beside it. VMess (aes-128-gcm and chacha20-poly1305) over TCP, VLESS
//               and Trojan over TLS;
//   concurrency: 1,000 SOCKS5 clients started at once through a Trojan node, each echoing 4 KiB:
//               errors and the time to each one's last byte, against the same through the v2ray client;
//   memory:     the core's resident memory with 1,000 idle connections through the Trojan node
//               (TLS each), against the v2ray client holding the same.
// Run from a release build: bench_v2protocols [GiB]
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <memory>

#include "proxybench.h"

using namespace proxybench;

namespace {

const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string password = "bench-password";

std::string fmt(double v, const char *unit)
{
    return bench::fmt(v, unit, 2);
}

struct Node
{
    std::string name;  // as in the table
    std::string core;  // the core's outbound (without tag)
    std::string v2ray; // the v2ray client's outbound (without tag)
    std::uint16_t corePort = 0;
    std::uint16_t clientPort = 0;
};

bool makeCertificate(const TempDir &dir)
{
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '"
        + dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct Measured
{
    double seconds = -1;
    double cpu = 0; // seconds of the client process
};

Measured measure(const std::function<int()> &open, Sink &sink, std::uint64_t total, const Child &client)
{
    sink.reset();
    const double cpuBefore = client.cpuSeconds();
    Measured m;
    m.seconds = transfer(open(), sink, total);
    m.cpu = client.cpuSeconds() - cpuBefore;
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(gib > 0)) {
        std::fprintf(stderr, "usage: bench_v2protocols [GiB per transfer, default 1]\n");
        return 2;
    }
    const std::uint64_t total = std::uint64_t(gib * 1024 * 1024 * 1024);
    const double mib = double(total) / (1024 * 1024);

    TempDir dir;
    if (!makeCertificate(dir)) {
        std::fprintf(stderr, "bench_v2protocols: openssl could not make a certificate\n");
        return 1;
    }

    // The server: one v2ray with every inbound.
    const std::uint16_t vmessPort = freePort(), vlessPort = freePort(), trojanPort = freePort();
    const std::string tlsServer =
        R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
        + dir.file("cert.pem") + R"(","keyFile":")" + dir.file("key.pem") + R"("}]}})";
    dir.write("server.json",
              R"({"log":{"loglevel":"none"},"inbounds":[
        {"listen":"127.0.0.1","port":)"
                  + std::to_string(vmessPort) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + uuid
                  + R"(","alterId":0}]}},
        {"listen":"127.0.0.1","port":)"
                  + std::to_string(vlessPort) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + uuid
                  + R"("}],"decryption":"none"},)" + tlsServer + R"(},
        {"listen":"127.0.0.1","port":)"
                  + std::to_string(trojanPort) + R"(,"protocol":"trojan","settings":{"clients":[{"password":")"
                  + password + R"("}]},)" + tlsServer + R"(}],
        "outbounds":[{"protocol":"freedom"}]})");
    Child server({"/usr/bin/v2ray", "-config", dir.file("server.json")}, dir.path());
    if (!waitForPort(vmessPort) || !waitForPort(vlessPort) || !waitForPort(trojanPort)) {
        std::fprintf(stderr, "bench_v2protocols: the v2ray server did not start:\n");
        (void)std::system(("/usr/bin/v2ray -test -config '" + dir.file("server.json") + "' >&2").c_str());
        return 1;
    }

    const std::string tlsClient = R"("tls":{"enabled":true,"server_name":"localhost","insecure":true})";
    const std::string v2rayTls =
        R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}})";
    std::vector<Node> nodes = {
        {"vmess aes-128-gcm, tcp",
         R"("type":"vmess","server":"127.0.0.1","server_port":)" + std::to_string(vmessPort) + R"(,"uuid":")" + uuid
             + R"(","security":"aes-128-gcm")",
         R"("protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(vmessPort)
             + R"(,"users":[{"id":")" + uuid + R"(","alterId":0,"security":"aes-128-gcm"}]}]})"},
        {"vmess chacha20-poly1305, tcp",
         R"("type":"vmess","server":"127.0.0.1","server_port":)" + std::to_string(vmessPort) + R"(,"uuid":")" + uuid
             + R"(","security":"chacha20-poly1305")",
         R"("protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(vmessPort)
             + R"(,"users":[{"id":")" + uuid + R"(","alterId":0,"security":"chacha20-poly1305"}]}]})"},
        {"vless, tls",
         R"("type":"vless","server":"127.0.0.1","server_port":)" + std::to_string(vlessPort) + R"(,"uuid":")" + uuid
             + "\"," + tlsClient,
         R"("protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(vlessPort)
             + R"(,"users":[{"id":")" + uuid + R"(","encryption":"none"}]}]},)" + v2rayTls},
        {"trojan, tls",
         R"("type":"trojan","server":"127.0.0.1","server_port":)" + std::to_string(trojanPort) + R"(,"password":")"
             + password + "\"," + tlsClient,
         R"("protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" + std::to_string(trojanPort)
             + R"(,"password":")" + password + R"("}]},)" + v2rayTls},
    };

    // norvane-core: one mixed inbound per node, routed to it by inbound.
    std::string inbounds, outbounds, rules;
    std::string clientInbounds, clientOutbounds, clientRules;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node &n = nodes[i];
        n.corePort = freePort();
        n.clientPort = freePort();
        const std::string tag = "n" + std::to_string(i);
        const std::string sep = i == 0 ? "" : ",";
        inbounds += sep + R"({"type":"mixed","tag":"in-)" + tag + R"(","listen":"127.0.0.1","listen_port":)"
            + std::to_string(n.corePort) + "}";
        outbounds += sep + R"({"tag":")" + tag + "\"," + n.core + "}";
        rules += sep + R"({"inbound":["in-)" + tag + R"("],"outbound":")" + tag + "\"}";
        clientInbounds += sep + R"({"tag":"in-)" + tag + R"(","listen":"127.0.0.1","port":)"
            + std::to_string(n.clientPort) + R"(,"protocol":"socks","settings":{"udp":false}})";
        clientOutbounds += sep + R"({"tag":")" + tag + "\"," + n.v2ray + "}";
        clientRules += sep + R"({"type":"field","inboundTag":["in-)" + tag + R"("],"outboundTag":")" + tag + "\"}";
    }
    Core core;
    if (!core.start(R"({"log":{"level":"warn"},"inbounds":[)" + inbounds + R"(],"outbounds":[)" + outbounds
                    + R"(],"route":{"rules":[)" + rules + "]}}")) {
        std::fprintf(stderr, "bench_v2protocols: the core did not start\n");
        return 1;
    }
    dir.write("client.json",
              R"({"log":{"loglevel":"none"},"inbounds":[)" + clientInbounds + R"(],"outbounds":[)" + clientOutbounds
                  + R"(],"routing":{"rules":[)" + clientRules + "]}}");
    Child client({"/usr/bin/v2ray", "-config", dir.file("client.json")}, dir.path());
    for (const Node &n : nodes) {
        if (!waitForPort(n.clientPort)) {
            std::fprintf(stderr, "bench_v2protocols: the v2ray client did not start\n");
            return 1;
        }
    }

    std::vector<bench::Row> rows;
    bool failed = false;
    // First, while both clients are fresh (memory a transfer took is kept for reuse, so it would hide
    // what idle connections cost): 1,000 idle connections, then 1,000 busy ones, through the Trojan
    // node.
    const Node &trojan = nodes.back();
    Echo echo;
    auto holdIdle = [&](std::uint16_t port, bool http, const Child &process, int &errors) {
        const long before = process.residentKiB();
        std::vector<int> fds;
        for (int i = 0; i < 1000; ++i) {
            const int fd = http ? connectThroughHttp(port, echo.port()) : connectThroughSocks(port, echo.port());
            if (fd < 0) {
                ++errors;
                continue;
            }
            // One exchange, so that the TLS session and the server's side are really set up.
            char byte = 'x';
            if (!sendAll(fd, &byte, 1) || !recvExact(fd, &byte, 1))
                ++errors;
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long held = process.residentKiB();
        for (const int fd : fds)
            ::close(fd);
        return std::pair<long, long>{before, held};
    };
    int coreIdleErrors = 0, clientIdleErrors = 0;
    const auto [coreBefore, coreHeld] = holdIdle(trojan.corePort, true, core.process(), coreIdleErrors);
    const auto [clientBefore, clientHeld] = holdIdle(trojan.clientPort, false, client, clientIdleErrors);
    std::string coreText = fmt(double(coreHeld) / 1024, "MiB") + ", " + fmt(double(coreHeld - coreBefore) / 1000, "KiB")
        + " each";
    if (coreIdleErrors > 0)
        coreText += ", " + std::to_string(coreIdleErrors) + " failed";
    rows.push_back({"trojan, resident memory, 1,000 idle TLS", coreText,
                    fmt(double(clientHeld) / 1024, "MiB v2ray") + ", "
                        + fmt(double(clientHeld - clientBefore) / 1000, "KiB") + " each",
                    double(clientHeld) / double(coreHeld), "-"});

    // 1,000 SOCKS5 clients started at once through the Trojan node of each, every one echoing 4 KiB:
    // errors, and the time from the common start to each one's last byte. Interleaved, median of 3.
    std::vector<double> coreP99, coreP50, clientP99, clientP50;
    int coreManyErrors = 0, clientManyErrors = 0;
    for (int round = 0; round < 3; ++round) {
        const double coreBefore = core.process().cpuSeconds(), serverBefore = server.cpuSeconds();
        const BurstResult viaCore = socksBurst(1000, trojan.corePort, echo.port(), 4096);
        const double coreCpu = core.process().cpuSeconds() - coreBefore;
        const double clientCpu = client.cpuSeconds(), serverMiddle = server.cpuSeconds();
        const BurstResult viaClient = socksBurst(1000, trojan.clientPort, echo.port(), 4096);
        // Who spent the time: each client's CPU and the server's share.
        std::fprintf(stderr,
                     "trojan, 1,000 at once: core p99 %.0f ms (%.2f s CPU, server %.2f s CPU), v2ray p99 %.0f ms "
                     "(%.2f s CPU, server %.2f s CPU)\n",
                     viaCore.percentile(0.99) * 1000, coreCpu, serverMiddle - serverBefore,
                     viaClient.percentile(0.99) * 1000, client.cpuSeconds() - clientCpu,
                     server.cpuSeconds() - serverMiddle);
        coreP99.push_back(viaCore.percentile(0.99));
        coreP50.push_back(viaCore.percentile(0.50));
        coreManyErrors += viaCore.errors;
        clientP99.push_back(viaClient.percentile(0.99));
        clientP50.push_back(viaClient.percentile(0.50));
        clientManyErrors += viaClient.errors;
    }
    rows.push_back({"trojan, 1,000 concurrent connections: errors", std::to_string(coreManyErrors),
                    std::to_string(clientManyErrors) + " v2ray", coreManyErrors == 0 ? 1.0 : 0.0, "0 errors"});
    rows.push_back(
        {"trojan, 1,000 concurrent connections: time",
         fmt(bench::median(coreP99) * 1000, "ms p99") + " (p50 " + fmt(bench::median(coreP50) * 1000, "ms") + ")",
         fmt(bench::median(clientP99) * 1000, "ms p99 v2ray") + " (p50 " + fmt(bench::median(clientP50) * 1000, "ms")
             + ")",
         bench::median(clientP99) / bench::median(coreP99), "-"});

    Sink sink;
    for (const Node &n : nodes) {
        // Median of three of each, interleaved.
        std::vector<double> coreTimes, clientTimes, coreCpu, clientCpu;
        for (int round = 0; round < 3; ++round) {
            const double serverBefore = server.cpuSeconds();
            const Measured c = measure([&]() { return connectThroughHttp(n.corePort, sink.port()); }, sink, total,
                                       core.process());
            const double serverMiddle = server.cpuSeconds();
            const Measured v = measure([&]() { return connectThroughSocks(n.clientPort, sink.port()); }, sink, total,
                                       client);
            // The server's share says whether it, and not the client, set the pace.
            std::fprintf(
                stderr,
                "%s: core %.2f s (%.2f s CPU, server %.2f s CPU), v2ray %.2f s (%.2f s CPU, server %.2f s CPU)\n",
                n.name.c_str(), c.seconds, c.cpu, serverMiddle - serverBefore, v.seconds, v.cpu,
                server.cpuSeconds() - serverMiddle);
            if (c.seconds < 0 || v.seconds < 0) {
                std::fprintf(stderr, "bench_v2protocols: a transfer through %s failed (core %s, v2ray %s)\n",
                             n.name.c_str(), c.seconds < 0 ? "failed" : "ok", v.seconds < 0 ? "failed" : "ok");
                failed = true;
                break;
            }
            coreTimes.push_back(c.seconds);
            clientTimes.push_back(v.seconds);
            coreCpu.push_back(c.cpu / gib);
            clientCpu.push_back(v.cpu / gib);
        }
        if (coreTimes.empty())
            continue;
        const double coreS = bench::median(coreTimes), clientS = bench::median(clientTimes);
        rows.push_back({n.name + ": throughput", fmt(mib / coreS, "MiB/s"), fmt(mib / clientS, "MiB/s v2ray"),
                        clientS / coreS, ">= 1.50"});
        const double coreC = bench::median(coreCpu), clientC = bench::median(clientCpu);
        rows.push_back(
            {n.name + ": CPU per GiB", fmt(coreC, "s"), fmt(clientC, "s v2ray"), coreC > 0 ? clientC / coreC : 0, "-"});
    }

    bench::printTable("VMess, VLESS and Trojan: norvane-core against the v2ray client (" + fmt(gib, "GiB")
                          + " per transfer, median of 3)",
                      rows);
    return !failed && coreManyErrors == 0 && coreIdleErrors == 0 ? 0 : 1;
}
