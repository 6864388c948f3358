// Resident memory of the real app over a long session against the same app right after start: the
// selected profile has a 20,000-member group, the core reports traffic once a second, a request
// goes through the mixed port every second (so every report carries new figures), and the Proxies
// screen with the group is shown for a moment every minute. "Right after start" is taken once the
// Home and Proxies screens have each been shown and the app has settled for five seconds.
// Target: growth under 10 %.
//
//   bench_memory [seconds, default 120] [members, default 20000]
// The full figure is a 30-minute run: bench_memory 1800. Needs a display.
#include <QCoreApplication>

#include "benchutil.h"
#include "startup_harness.h"

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    const int members = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;

    bench::BenchHome home(bench::selectorProfile(members));
    if (!home.startCore()) {
        std::fprintf(stderr, "bench_memory: the core service did not start\n");
        return 1;
    }
    bench::LocalOrigin origin(16 * 1024);
    bench::AppRun app(home, 1);
    app.start();
    if (!app.connect() || app.firstFrame(QStringLiteral("homePage")) <= 0) {
        std::fprintf(stderr, "bench_memory: the app did not come up\n");
        return 1;
    }
    // The group is on the Proxies screen once the core runs the profile.
    bool listed = false;
    for (int i = 0; i < 120 && !listed; ++i) {
        app.click(QStringLiteral("nav1"));
        listed = app.waitFor(QStringLiteral("memberTitle"), 1000);
    }
    if (!listed) {
        std::fprintf(stderr, "bench_memory: the group never showed\n");
        return 1;
    }
    app.click(QStringLiteral("nav0"));
    bench::sleepMs(5000);
    const double startMb = double(bench::residentKb(app.pid())) / 1024;
    double peakMb = startMb;
    qint64 fetched = 0;
    std::fprintf(stderr, "start: %.1f MiB\n", startMb);

    const qint64 begin = bench::monotonicNs();
    for (int second = 1; second <= seconds; ++second) {
        fetched += bench::fetchThroughProxy(home.mixedPort, origin.port());
        if (second % 60 == 0) {
            app.click(QStringLiteral("nav1"));
            bench::sleepMs(300);
            app.click(QStringLiteral("nav0"));
        }
        const qint64 due = begin + qint64(second) * 1000000000;
        const qint64 now = bench::monotonicNs();
        if (due > now)
            bench::sleepMs(int((due - now) / 1000000));
        const double mb = double(bench::residentKb(app.pid())) / 1024;
        peakMb = std::max(peakMb, mb);
        if (second % 60 == 0)
            std::fprintf(stderr, "%d min: %.1f MiB\n", second / 60, mb);
    }
    const double endMb = double(bench::residentKb(app.pid())) / 1024;
    if (endMb <= 0 || fetched == 0) {
        std::fprintf(stderr, "bench_memory: the app or the proxy stopped during the run\n");
        return 1;
    }

    const std::string span = std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    bench::printTable("Memory over a session: " + std::to_string(members) + "-member group, 1 Hz traffic, " + span,
                      {
                          {"resident memory after " + span, bench::fmt(endMb, "MiB"),
                           bench::fmt(startMb, "MiB after start"), endMb / startMb, "< 1.10"},
                          {"peak resident memory in the run", bench::fmt(peakMb, "MiB"),
                           bench::fmt(startMb, "MiB after start"), peakMb / startMb, ""},
                      });
    return 0;
}
