// norvane-core's data path against baselines measured in the same run:
//   throughput: 1 GiB through the mixed port by HTTP CONNECT to a local sink, against the same 1 GiB
//               copied straight to the sink over loopback; and 1 GiB through the mixed port by SOCKS5
//               against the same through dante-server (SOCKS5), when danted can run here. The four
//               transfers are taken in turns in each of three rounds, and each ratio is the median
//               of the rounds' ratios;
//   concurrency: 1,000 SOCKS5 connections through the mixed port, all started at once and driven by
//               one epoll loop, each echoing 16 KiB, with the errors counted, against the same
//               connections made directly to the echo server; and 1,000 and 5,000 short SOCKS5
//               connections at once through the core against the same through dante-server;
//   memory:     the core's resident memory with 1,000 idle proxied connections, against the same
//               core with none.
// Run from a release build: bench_coreservice [GiB]; NORVANE_BENCH_CORE=path runs another core binary.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "benchutil.h"
#include "proxybench.h"

namespace {

using namespace proxybench;

// dante-server on loopback, when it is installed and can start.
class Dante
{
public:
    Dante()
    {
        const char *candidates[] = {"/usr/sbin/danted", "/usr/bin/danted"};
        const char *binary = nullptr;
        for (const char *c : candidates) {
            if (::access(c, X_OK) == 0)
                binary = c;
        }
        if (!binary)
            return;
        m_port = freePort();
        std::string conf = "logoutput: /dev/null\ninternal: 127.0.0.1 port = " + std::to_string(m_port)
            + "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
        if (::geteuid() == 0)
            conf += "user.privileged: root\nuser.unprivileged: nobody\n";
        conf += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
        m_dir.write("danted.conf", conf);
        m_process = std::make_unique<Child>(std::vector<std::string>{binary, "-f", m_dir.file("danted.conf"), "-N", "1",
                                                                     "-p", m_dir.file("danted.pid")});
        m_running = waitForPort(m_port, std::chrono::seconds(5));
    }
    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    TempDir m_dir;
    std::unique_ptr<Child> m_process;
    std::uint16_t m_port = 0;
    bool m_running = false;
};

std::string fmt(double v, const char *unit)
{
    return bench::fmt(v, unit, 2);
}

std::string mixedConfig(std::uint16_t port)
{
    return R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1",)"
           R"("listen_port":)"
        + std::to_string(port) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})";
}

std::string withErrors(std::string value, int errors)
{
    if (errors)
        value += ", " + std::to_string(errors) + " errors";
    return value;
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
        std::fprintf(stderr, "usage: bench_coreservice [GiB per transfer, default 1]\n");
        return 2;
    }
    const std::uint64_t total = std::uint64_t(gib * 1024 * 1024 * 1024);
    const double mib = double(total) / (1024 * 1024);

    Sink sink;
    Core core;
    const std::uint16_t mixedPort = freePort();
    if (!core.start(mixedConfig(mixedPort))) {
        std::fprintf(stderr, "bench_coreservice: the core did not start\n");
        return 1;
    }
    const long idleKiB = core.process().residentKiB();

    std::vector<bench::Row> rows;
    // Throughput: three rounds, each with the four transfers one after another; the ratios are the
    // medians of each round's (rate over baseline rate, higher is better).
    Dante dante;
    std::vector<double> direct, viaHttp, viaSocks, viaDante, httpRatios, danteRatios;
    bool transfersOk = true;
    const auto send = [&](int fd) {
        sink.reset();
        const double seconds = transfer(fd, sink, total);
        transfersOk = transfersOk && seconds > 0;
        return seconds;
    };
    for (int round = 0; round < 3; ++round) {
        direct.push_back(send(connectLoopback(sink.port())));
        viaHttp.push_back(send(connectThroughHttp(mixedPort, sink.port())));
        httpRatios.push_back(direct.back() / viaHttp.back());
        viaSocks.push_back(send(connectThroughSocks(mixedPort, sink.port())));
        if (dante.running()) {
            viaDante.push_back(send(connectThroughSocks(dante.port(), sink.port())));
            danteRatios.push_back(viaDante.back() / viaSocks.back());
        }
    }
    if (!transfersOk) {
        std::fprintf(stderr, "bench_coreservice: a transfer did not arrive whole\n");
        return 1;
    }
    rows.push_back({"throughput, HTTP CONNECT through the mixed port", fmt(mib / bench::median(viaHttp), "MiB/s"),
                    fmt(mib / bench::median(direct), "MiB/s direct"), bench::median(httpRatios), ">= 0.50"});
    if (dante.running()) {
        rows.push_back({"throughput, SOCKS5: norvane-core vs dante-server", fmt(mib / bench::median(viaSocks), "MiB/s"),
                        fmt(mib / bench::median(viaDante), "MiB/s dante"), bench::median(danteRatios), ">= 1.00"});
    } else {
        rows.push_back({"throughput, SOCKS5 through the mixed port", fmt(mib / bench::median(viaSocks), "MiB/s"),
                        "dante not available", 0, "-"});
    }

    // 1,000 connections opened at once, each echoing 16 KiB: through the core (SOCKS5) against
    // straight to the echo server, in turns, three rounds. The time is until the last connection's
    // last byte; its ratio is the core's over the direct one's (lower is better).
    Echo echo;
    int coreErrors = 0;
    int directErrors = 0;
    std::vector<double> directP50, coreP50;
    const bench::Paired many = bench::pairedRuns(
        3,
        [&] {
            const BurstResult r = echoBurst(1000, mixedPort, echo.port(), 16 * 1024, Handshake::socks5);
            coreErrors += r.errors;
            coreP50.push_back(r.percentile(0.5));
            return r.percentile(1.0);
        },
        [&] {
            const BurstResult r = echoBurst(1000, echo.port(), echo.port(), 16 * 1024, Handshake::none);
            directErrors += r.errors;
            directP50.push_back(r.percentile(0.5));
            return r.percentile(1.0);
        });
    rows.push_back({"1,000 concurrent connections: errors", std::to_string(coreErrors),
                    std::to_string(directErrors) + " direct", coreErrors == 0 ? 1.0 : 0.0, "0 errors"});
    rows.push_back(
        {"1,000 concurrent connections: time to the last",
         fmt(many.figure * 1000, "ms") + " (p50 " + fmt(bench::median(coreP50) * 1000, "ms") + ")",
         fmt(many.baseline * 1000, "ms direct") + " (p50 " + fmt(bench::median(directP50) * 1000, "ms") + ")",
         many.ratio, "lower"});

    // Short connections at once, SOCKS5 through the core against SOCKS5 through dante: the time to the
    // last byte of each, from the moment all were started. In turns, median of 3 runs' p99 ratios.
    for (const int n : {1000, 5000}) {
        const std::string label = std::to_string(n / 1000) + ",000 simultaneous SOCKS5 connections";
        std::vector<double> coreP50s, danteP50s;
        int viaCoreErrors = 0;
        int viaDanteErrors = 0;
        const auto through = [&](std::uint16_t port, std::vector<double> &p50s, int &errors) {
            const BurstResult r = socksBurst(n, port, echo.port());
            p50s.push_back(r.percentile(0.50));
            errors += r.errors;
            return r.percentile(0.99);
        };
        if (!dante.running()) {
            std::vector<double> p99;
            for (int round = 0; round < 3; ++round)
                p99.push_back(through(mixedPort, coreP50s, viaCoreErrors));
            rows.push_back({label,
                            withErrors(fmt(bench::median(p99) * 1000, "ms p99") + " (p50 "
                                           + fmt(bench::median(coreP50s) * 1000, "ms"),
                                       viaCoreErrors)
                                + ")",
                            "dante not available", 0, "-"});
            continue;
        }
        const bench::Paired burst = bench::pairedRuns(
            3, [&] { return through(mixedPort, coreP50s, viaCoreErrors); },
            [&] { return through(dante.port(), danteP50s, viaDanteErrors); });
        const std::string value = withErrors(fmt(burst.figure * 1000, "ms p99") + " (p50 "
                                                 + fmt(bench::median(coreP50s) * 1000, "ms"),
                                             viaCoreErrors)
            + ")";
        const std::string base = withErrors(fmt(burst.baseline * 1000, "ms p99 dante") + " (p50 "
                                                + fmt(bench::median(danteP50s) * 1000, "ms"),
                                            viaDanteErrors)
            + ")";
        // dante's p99 over the core's, as the throughput rows: higher is better.
        rows.push_back({label + ": core vs dante", value, base, 1.0 / burst.ratio, ">= 1.00"});
    }

    // Processor time per short proxied connection (SOCKS5 handshake, 1 KiB each way, close), one
    // after another, against the wall time each took (the client's and the echo's share of the work
    // beside the core's, as a scale).
    {
        const int count = 2000;
        const double before = core.process().cpuSeconds();
        const auto started = bench::Clock::now();
        int errors = 0;
        for (int i = 0; i < count; ++i)
            errors += socksBurst(1, mixedPort, echo.port()).errors;
        const double coreCpu = core.process().cpuSeconds() - before;
        const double wall = bench::secondsSince(started);
        const std::string value = withErrors(
            fmt(coreCpu / count * 1e6, "us CPU") + " (" + fmt(wall / count * 1e6, "us wall") + ")", errors);
        rows.push_back({"core CPU per short SOCKS5 connection", value, fmt(wall / count * 1e6, "us wall each"),
                        coreCpu / wall, "report", 3});
    }

    // Memory with 1,000 idle connections.
    std::vector<int> idle;
    int idleErrors = 0;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectThroughHttp(mixedPort, echo.port());
        if (fd < 0)
            ++idleErrors;
        else
            idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long busyKiB = core.process().residentKiB();
    for (int fd : idle)
        ::close(fd);
    // The value also says what each connection costs, and how many could not be opened.
    std::string held = fmt(double(busyKiB) / 1024, "MiB") + ", " + fmt(double(busyKiB - idleKiB) / 1000, "KiB")
        + " each";
    if (idleErrors > 0)
        held += ", " + std::to_string(idleErrors) + " failed";
    rows.push_back({"resident memory, 1,000 idle connections", held, fmt(double(idleKiB) / 1024, "MiB with none"),
                    double(busyKiB) / double(idleKiB), "-"});
    bench::printTable("norvane-core data path (" + fmt(gib, "GiB") + " per transfer, median of 3)", rows);
    return coreErrors == 0 && idleErrors == 0 ? 0 : 1;
}
