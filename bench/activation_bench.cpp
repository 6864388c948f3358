// Activation of a 10 MB profile end to end against the in-process fake core: read the file, merge,
// have the core check it, start it. The baseline is the floor of the same two requests with the
// already merged text, sent straight through the controller in the same run.
#include <cstdio>
#include <fstream>

#include <QCoreApplication>

#include "asynctest.h"
#include "benchutil.h"
#include "core/libcore.h"
#include "fakecore.h"
#include "fakeservicemanager.h"
#include "merge_profile.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/profilemerge.h"
#include "storage/atomicfile.h"
#include "temphome.h"

using namespace norvane;
using namespace testing_support;
using namespace std::chrono_literals;

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    TempHome home;
    FakeCore core;
    if (!core.listen(home.file(QStringLiteral("command.sock")))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    LibCore lib;
    lib.homePathOverride = home.path();
    lib.timings.heartbeatInterval = 600s;
    lib.serviceManagerFactory = [&core](const QString &homePath) {
        return std::unique_ptr<ServiceManager>(std::make_unique<FakeServiceManager>(homePath, &core));
    };
    run(lib.init(), 30s);

    CoreConfig config;
    config.ensureProxyMode(false); // system proxy on, as most users run
    AppState app;
    CoreReload reload;
    reload.setCore(&lib);

    const std::string profile = bench::makeProfile(10 * 1000 * 1000);
    const QString path = home.file(QStringLiteral("profile.json"));
    AtomicFile::write(path, QByteArray::fromStdString(profile), QStringLiteral(".tmp"),
                      AtomicFile::Durability::replaceOnly);
    const QString merged = QString::fromStdString(mergeProfileConfig(profile));

    // Interleaved, so that both medians see the same machine load.
    const int runs = 9;
    bool allOk = true;
    std::vector<double> floors, activations, readMerges;
    for (int i = 0; i < runs; ++i) {
        floors.push_back(bench::medianSeconds(1, [&] {
            const QString verdict = run(lib.checkConfig(merged), 60s);
            run(lib.startCoreWithContent(merged, app.ruleSetProxy.peek()), 60s);
            allOk = allOk && verdict.isEmpty();
        }));
        activations.push_back(
            bench::medianSeconds(1, [&] { allOk = run(reload.activateProfile(path), 60s) && allOk; }));
        readMerges.push_back(bench::medianSeconds(1, [&] {
            const QByteArray bytes = AtomicFile::read(path);
            (void)mergeProfileConfig(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        }));
    }
    const double floor = bench::median(floors);
    const double activation = bench::median(activations);
    const double readMerge = bench::median(readMerges);

    char value[64], base[64], figure[96], pieces[64];
    std::snprintf(figure, sizeof figure, "activation of a %.1f MB profile", profile.size() / 1e6);
    std::snprintf(value, sizeof value, "%.1f ms", activation * 1000);
    std::snprintf(base, sizeof base, "%.1f ms (check+start)", floor * 1000);
    std::snprintf(pieces, sizeof pieces, "%.1f ms", readMerge * 1000);
    bench::printTable("Profile activation end to end against the fake core",
                      {{figure, value, base, activation / floor, "report"},
                       {"of which read + merge", pieces, base, readMerge / floor, "report"}});
    if (!allOk)
        std::printf("warning: an activation or check failed\n");
    run(lib.dispose(), 10s);
    return allOk ? 0 : 1;
}
