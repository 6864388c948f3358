// A setting changed while a profile runs, until the real norvane-core of this build runs the new
// configuration: read, merge, check and start through CoreReload, as the app does after an edit. The
// core applies the configuration in place (listeners, connections and totals stay); the baseline,
// measured in the same run, is the full restart that it replaces: stop, then the same activation,
// until the core reports "running" again. A last row takes the whole path of the settings screen:
// CoreSwitches.updateCoreConfig, its one-second debounce, config.json saved, the same activation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QProcess>

#include "asynctest.h"
#include "benchutil.h"
#include "core/libcore.h"
#include "fakeservicemanager.h"
#include "merge_profile.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/coreswitches.h"
#include "storage/atomicfile.h"
#include "temphome.h"

using namespace norvane;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepting(const QString &socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toUtf8();
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    const int runs = 7;
    bool allOk = true;
    // A step that did not do what it should is named, and fails the run.
    auto check = [&allOk](bool ok, const char *what) {
        if (!ok)
            std::fprintf(stderr, "bench_reload: %s\n", what);
        allOk = ok && allOk;
    };

    // The real core, started as the app starts it, with the system proxy kept away from this desktop.
    TempHome home;
    QProcess core;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent")); // no gsettings, no kwriteconfig
    core.setProcessEnvironment(env);
    core.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    core.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    core.start(QStringLiteral(NORVANE_CORE_BINARY), {QStringLiteral("ipc"), QStringLiteral("--home"), home.path()});
    const QString socketPath = home.file(QStringLiteral("command.sock"));
    if (!core.waitForStarted(5000) || !waitUntil([&]() { return accepting(socketPath); }, 10s)) {
        std::fprintf(stderr, "the core did not start\n");
        return 1;
    }
    LibCore::Settings settings;
    settings.homePath = home.path();
    settings.timings.heartbeatInterval = 600s;
    settings.serviceManagerFactory = [](const QString &homePath) {
        return std::unique_ptr<ServiceManager>(std::make_unique<FakeServiceManager>(homePath, nullptr));
    };
    LibCore lib(std::move(settings));
    run(lib.init(), 30s);
    CoreConfig config;
    AppState app(config);
    config.updateConfig([port = freePort()](const SingboxConfig &s) {
        SingboxConfig changed = s;
        changed.mixedPort = port;
        return changed;
    });
    CoreReload reload(lib, app, config);
    CoreSwitches switches(lib, app, config, reload);

    for (const std::size_t bytes : {std::size_t(20'000), std::size_t(1'000'000)}) {
        const QString path = home.file(QStringLiteral("profile-%1.json").arg(bytes));
        AtomicFile::write(path, QByteArray::fromStdString(bench::makeProfile(bytes)), QStringLiteral(".tmp"),
                          AtomicFile::Durability::replaceOnly);
        check(run(reload.activateProfile(path), 60s), "an activation failed");
        bool verbose = false;
        // The setting that changes: the log level, back and forth.
        auto edit = [&]() {
            verbose = !verbose;
            config.updateConfig([verbose](const SingboxConfig &s) {
                SingboxConfig changed = s;
                changed.logLevel = verbose ? LogLevel::debug : LogLevel::warning;
                return changed;
            });
        };
        // The two ways taken in turns, each ratio from a pair of neighbouring runs.
        const bench::Paired change = bench::pairedSeconds(
            runs,
            [&] {
                edit();
                check(run(reload.activateProfile(path), 60s), "an activation failed");
                // The core reports "running" as an event that may come just after the answer.
                check(waitUntil([&] { return lib.kernelState.peek() == QLatin1String("running"); }, 30s),
                      "the core does not run after the activation");
            },
            [&] {
                run(lib.stopCore(), 30s);
                check(waitUntil([&] { return lib.kernelState.peek() == QLatin1String("created"); }, 30s),
                      "the core did not stop");
                edit();
                check(run(reload.activateProfile(path), 60s), "an activation failed");
                check(waitUntil([&] { return lib.kernelState.peek() == QLatin1String("running"); }, 30s),
                      "the core did not run again");
            });
        // As the user makes it: the settings screen's edit, until the activation it schedules settled.
        app.selectedFile.set(path);
        const double debounce = std::chrono::duration<double>(switches.timings.reloadDebounce).count();
        const double throughSettings = bench::medianSeconds(runs, [&] {
            verbose = !verbose;
            CoreSwitches::Update update;
            update.logLevel = verbose ? LogLevel::debug : LogLevel::warning;
            switches.updateCoreConfig(update);
            check(waitUntil([&] { return !switches.reloadPending(); }, 30s), "the scheduled reload did not fire");
            run(reload.settled(), 60s);
            check(waitUntil([&] { return lib.kernelState.peek() == QLatin1String("running"); }, 30s),
                  "the core does not run after the activation");
        });
        app.selectedFile.set(std::nullopt);
        bench::printTable("A setting change until the core runs it, " + std::to_string(bytes / 1000)
                              + " kB profile, median of " + std::to_string(runs) + " in turns",
                          {{"in place (log level)", bench::fmt(change.figure * 1000, "ms"),
                            bench::fmt(change.baseline * 1000, "ms (stop + start)"), change.ratio, "< 1"},
                           {"settings edit, debounced, in place", bench::fmt(throughSettings * 1000, "ms"),
                            bench::fmt(debounce * 1000, "ms (debounce)"), throughSettings / debounce, "report"}});
    }
    if (!allOk)
        std::printf("warning: an activation failed\n");
    run(lib.dispose(), 10s);
    core.terminate();
    core.waitForFinished(10000);
    return allOk ? 0 : 1;
}
