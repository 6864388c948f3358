// CPU use of the idle app: the window shows the Home screen, the core runs the selected profile and
// reports traffic once a second, nobody touches anything. Measured as a share of one core over the
// given time after ten seconds of settling, beside the core service itself and a minimal Qt Quick
// window idling on the same display. Target: the app under 1 % of one core.
//
//   bench_idle [seconds, default 60]
// Needs a display.
#include <QCoreApplication>

#include "benchutil.h"
#include "startup_harness.h"

namespace {

double shareOverPeriod(const std::vector<qint64> &pids, int seconds, std::vector<double> &shares)
{
    std::vector<double> before;
    for (const qint64 pid : pids)
        before.push_back(bench::cpuSeconds(pid));
    const qint64 begin = bench::monotonicNs();
    bench::sleepMs(seconds * 1000);
    const double wall = double(bench::monotonicNs() - begin) / 1e9;
    shares.clear();
    for (size_t i = 0; i < pids.size(); ++i)
        shares.push_back((bench::cpuSeconds(pids[i]) - before[i]) / wall);
    return wall;
}

std::string percent(double share)
{
    return bench::fmt(share * 100, "%", 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

    bench::BenchHome home(bench::selectorProfile(10));
    if (!home.startCore()) {
        std::fprintf(stderr, "bench_idle: the core service did not start\n");
        return 1;
    }
    QProcess window;
    window.setProcessEnvironment(home.environment());
    window.start(QStringLiteral(NORVANE_BASELINE_BINARY), {});
    bench::AppRun app(home, 1);
    app.start();
    if (!window.waitForStarted(10000) || !app.connect() || app.firstFrame(QStringLiteral("homePage")) <= 0) {
        std::fprintf(stderr, "bench_idle: the app or the window did not come up\n");
        return 1;
    }
    // The profile runs once the mode options can be used.
    bool running = false;
    for (int i = 0; i < 300 && !running; ++i) {
        running = app.request({{QStringLiteral("cmd"), QStringLiteral("get")},
                               {QStringLiteral("name"), QStringLiteral("kernelStateIcon")},
                               {QStringLiteral("property"), QStringLiteral("look")}})
                      .value(QStringLiteral("value"))
                      .toString()
            == QLatin1String("running");
        if (!running)
            bench::sleepMs(100);
    }
    if (!running) {
        std::fprintf(stderr, "bench_idle: the core never ran the profile\n");
        return 1;
    }
    bench::sleepMs(10000);

    std::vector<double> shares;
    shareOverPeriod({app.pid(), home.corePid(), window.processId()}, seconds, shares);
    window.kill();
    window.waitForFinished(5000);

    const std::string span = std::to_string(seconds) + " s";
    bench::printTable("Idle CPU as a share of one core over " + span
                          + " (Home shown, core running, 1 Hz traffic reports)",
                      {
                          {"idle app", percent(shares[0]), "one core", shares[0], "< 0.0100", 4},
                          {"core service beside it", percent(shares[1]), "one core", shares[1], "", 4},
                          {"minimal Qt Quick window, same display", percent(shares[2]), "one core", shares[2], "", 4},
                      });
    return 0;
}
