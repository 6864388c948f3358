// Start-up of the real app against a minimal Qt Quick window started the same way, in one run:
//   - the time from starting the process to the first frame that shows the Home screen, with the
//     core service already running (as after an earlier session) and a profile selected;
//   - resident memory two seconds after that frame.
// The two are started one after the other in each run, and each ratio is the median of the runs'
// ratios, so that a run on a busier moment counts against both sides; the figures beside it are the
// medians of each side. One unmeasured start of each first brings the libraries into the page cache.
// Memory is in MiB. Targets: at most 2x the time and 1.6x the memory.
//
//   bench_startup [runs, default 5]
// Needs a display (figures.sh runs it under xvfb-run when there is none).
#include <QCoreApplication>

#include "benchutil.h"
#include "startup_harness.h"

namespace {

struct Start
{
    double seconds = 0;
    double residentMib = 0;
};

Start startBaseline(const bench::BenchHome &home)
{
    QProcess window;
    window.setProcessEnvironment(home.environment());
    const qint64 begin = bench::monotonicNs();
    window.start(QStringLiteral(NORVANE_BASELINE_BINARY), {});
    Start s;
    if (!window.waitForStarted(10000))
        return s;
    while (!window.canReadLine()) {
        if (!window.waitForReadyRead(30000))
            return s;
    }
    const QByteArray line = window.readLine().trimmed();
    s.seconds = double(line.mid(line.indexOf(' ') + 1).toLongLong() - begin) / 1e9;
    bench::sleepMs(2000);
    s.residentMib = double(bench::residentKb(window.processId())) / 1024;
    window.kill();
    window.waitForFinished(5000);
    return s;
}

Start startApp(const bench::BenchHome &home, int run)
{
    bench::AppRun app(home, run);
    Start s;
    const qint64 begin = app.start();
    if (!app.connect())
        return s;
    const qint64 frame = app.firstFrame(QStringLiteral("homePage"));
    if (frame <= 0)
        return s;
    s.seconds = double(frame - begin) / 1e9;
    bench::sleepMs(2000);
    s.residentMib = double(bench::residentKb(app.pid())) / 1024;
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    bench::BenchHome home(bench::selectorProfile(10));
    if (!home.startCore()) {
        std::fprintf(stderr, "bench_startup: the core service did not start\n");
        return 1;
    }
    (void)startBaseline(home);
    (void)startApp(home, 0);

    std::vector<double> appTimes, baseTimes, appMemory, baseMemory, timeRatios, memoryRatios;
    for (int run = 1; run <= runs; ++run) {
        const Start base = startBaseline(home);
        const Start app = startApp(home, run);
        if (base.seconds <= 0 || app.seconds <= 0) {
            std::fprintf(stderr, "bench_startup: run %d did not reach its first frame\n", run);
            return 1;
        }
        baseTimes.push_back(base.seconds);
        baseMemory.push_back(base.residentMib);
        appTimes.push_back(app.seconds);
        appMemory.push_back(app.residentMib);
        timeRatios.push_back(app.seconds / base.seconds);
        memoryRatios.push_back(app.residentMib / base.residentMib);
        std::fprintf(stderr, "run %d: app %.3f s %.1f MiB, window %.3f s %.1f MiB\n", run, app.seconds, app.residentMib,
                     base.seconds, base.residentMib);
    }

    const double t = bench::median(appTimes), tb = bench::median(baseTimes);
    const double m = bench::median(appMemory), mb = bench::median(baseMemory);
    bench::printTable("Start-up: the app against a minimal Qt Quick window (median of " + std::to_string(runs) + ")",
                      {
                          {"start to first frame of Home (core running)", bench::fmt(t * 1000, "ms", 0),
                           bench::fmt(tb * 1000, "ms", 0), bench::median(timeRatios), "<= 2.00"},
                          {"resident memory 2 s after that frame", bench::fmt(m, "MiB"), bench::fmt(mb, "MiB"),
                           bench::median(memoryRatios), "<= 1.60"},
                      });
    return 0;
}
