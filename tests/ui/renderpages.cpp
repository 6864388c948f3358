// Renders the Home, Proxies, Profiles, Connections and Logs screens to PNG inside the main window, in English and
// Chinese, light and dark, in three states:
//   empty     no profile, the core not running;
//   typical   a selected subscription, the core running with traffic, a few groups, some delays;
//   stressed  a 20,000-member group with long names, a failed delay, a start-up error banner,
//             long profile names.
// plus the screens' dialogs (edit, add from URL, sort, remove) in English and light.
//   norvane-render-pages <output directory>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include "core/libcore.h"
#include "domain/constants.h"
#include "i18n/localesettings.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/coreswitches.h"
#include "services/subscriptionservice.h"
#include "ui/appstatebridge.h"
#include "ui/appview.h"
#include "ui/connectionsmodel.h"
#include "ui/corestatus.h"
#include "ui/dialogs.h"
#include "ui/homeviewmodel.h"
#include "ui/logviewmodel.h"
#include "ui/profilesmodel.h"
#include "ui/proxiesviewmodel.h"
#include "ui/router.h"
#include "ui/screenmodels.h"
#include "ui/theme.h"
#include "ui/windowmanager.h"

using namespace norvane;

namespace {

// Runs a nested event loop for `ms` milliseconds, so that timers, queued signals, bindings and
// rendering can catch up before the caller goes on. The default is 400 ms.
void settle(int ms = 400)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits first (500 ms by default) so the scene has been drawn, then grabs the window's contents
// and writes them to `path`, with the image format taken from the file suffix. On a null grab or a
// failed write it logs and returns false. Callers AND the result into `ok`, so a single failure
// makes the exit status 1 but rendering carries on.
bool save(QQuickWindow *window, const QString &path, int ms = 500)
{
    settle(ms);
    const QImage image = window->grabWindow();
    if (image.isNull() || !image.save(path)) {
        qCritical("cannot render %s", qPrintable(path));
        return false;
    }
    qInfo("%s", qPrintable(path));
    return true;
}

// Depth-first search of the visual item tree for the first item whose `objectName` equals `name`
// and that is visible. A hidden match is passed over, but its children are still searched. Returns
// `nullptr` when nothing matches.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *hit = findItem(child, name))
            return hit;
    }
    return nullptr;
}

// Builds a `ProxyGroup` and derives each member's type from its name. "Auto" and "Proxy" become
// `urltest`, "direct" becomes `direct`, and any other name becomes `vmess`. For example, `{Auto,
// Japan 01, direct}` gives `urltest`, `vmess`, `direct`. `selected` defaults to empty.
ProxyGroup group(const QString &tag, const QString &type, const QStringList &members, bool selectable,
                 const QString &selected = {})
{
    ProxyGroup g;
    g.tag = tag;
    g.type = type;
    g.selectable = selectable;
    g.selected = selected;
    for (const QString &m : members) {
        const bool isGroup = m == QLatin1String("Auto") || m == QLatin1String("Proxy");
        g.items.append(ProxyGroupItem{m,
                                      isGroup                            ? QStringLiteral("urltest")
                                          : m == QLatin1String("direct") ? QStringLiteral("direct")
                                                                         : QStringLiteral("vmess")});
    }
    return g;
}

// Builds a profile whose time is `ageSeconds` before now. Only subscriptions get a URL and an
// interval of 24. A side effect writes the profile's JSON file into the profiles directory. If the
// file cannot be opened, the profile is still returned and no file is written.
Profile profile(const QString &file, const QString &name, bool subscription, qint64 ageSeconds)
{
    Profile p;
    p.file = file;
    p.name = name;
    p.type = subscription ? ProfileType::url : ProfileType::file;
    p.time = QDateTime::currentDateTime().addSecs(-ageSeconds);
    if (subscription) {
        p.url = QStringLiteral("https://sub.example.com/api/v1/client/subscribe?token=abc");
        p.interval = 24;
    }
    // A file with a few nodes (a number that follows from the name), so the card can count them.
    QDir().mkpath(AppState::profilesFullPath());
    QFile out(QDir(AppState::profilesFullPath()).filePath(file));
    if (out.open(QIODevice::WriteOnly)) {
        // The two fixed outbounds come first, so each generated entry can start with a comma and
        // the array stays valid JSON.
        QByteArray outbounds = R"({"type":"selector","tag":"Proxy"},{"type":"direct","tag":"direct"})";
        // Appends `3 + qHash(name) % 40` shadowsocks entries tagged `n0`, `n1` and so on. That
        // gives between 3 and 42 nodes, depending on the name.
        for (int i = 0; i < 3 + static_cast<int>(qHash(name) % 40); ++i)
            outbounds += QByteArray(R"(,{"type":"shadowsocks","tag":"n)") + QByteArray::number(i) + QByteArray("\"}");
        // The file reads `{"outbounds":[{selector Proxy},{direct},{shadowsocks n0},...]}`.
        out.write(QByteArray(R"({"outbounds":[)") + outbounds + QByteArray("]}"));
    }
    return p;
}

// Holds the core, the config, the app state, the services and the screen models for the whole run.
// Members are constructed in declaration order, and later ones (`app`, `reload`, `switches`,
// `subscriptions`) take references to earlier ones. Reordering the fields would hand them objects
// that are not yet constructed.
struct World
{
    LibCore core;
    CoreConfig config;
    AppState app{config};
    CoreReload reload{core, app, config};
    CoreSwitches switches{core, app, config, reload};
    QNetworkAccessManager network;
    SubscriptionService subscriptions{core, app, network};
    ScreenModels models;

    // Puts every observable back to the empty state. The kernel is "initialized" and not ready,
    // with no stats, groups, profiles or selection. Config and sort order return to their
    // defaults, and connections and the log are emptied. `typical` and `stressed` call this first,
    // so nothing from a previous state leaks into the next screenshots.
    void clear()
    {
        core.kernelState.set(QStringLiteral("initialized"));
        core.kernelReady.set(false);
        core.stats.set(std::nullopt);
        core.connections.set(0);
        core.proxyGroups.set({});
        core.selectedProxies.set({});
        core.proxyDelays.set({});
        core.mode.set(QStringLiteral("rule"));
        core.availableModes.set({QStringLiteral("rule"), QStringLiteral("global"), QStringLiteral("direct")});
        app.profiles.set({});
        app.selectedFile.set(std::nullopt);
        app.tunIf.set(false);
        app.initError.set(std::nullopt);
        config.coreConfig.set(SingboxConfig::defaults());
        models.proxies.sortOrder.set(SortType::defaults);
        models.connections.setConnections({});
        models.log.clear();
    }

    // Builds a TCP connection on the "mixed-in" inbound that started `ageMs` before now. An
    // `ageMs` of 95 * 1000 therefore shows an age of about 1 min 35 s.
    static ConnectionInfo connection(qint64 id, const QString &destination, const QStringList &chain,
                                     const QString &rule, qint64 up, qint64 down, qint64 ageMs)
    {
        ConnectionInfo c;
        c.id = id;
        c.inbound = QStringLiteral("mixed-in");
        c.network = QStringLiteral("tcp");
        c.destination = destination;
        c.chain = chain;
        c.rule = rule;
        c.upload = up;
        c.download = down;
        c.startedAtMs = QDateTime::currentMSecsSinceEpoch() - ageMs;
        return c;
    }
    // Stamps the entry with the current time and tags it with its source, so the Logs screen can
    // tell app lines from core lines.
    void logLine(LogLevel level, const QString &message, LogFeed::Source source)
    {
        models.log.append(LogEntry{level, message, QDateTime::currentDateTime()}, source);
    }

    // A selected subscription (3 hours old) and a local file profile (9 days old), with the core
    // running and carrying traffic. The subscription has used 3 GiB up plus 32 GiB down of 100
    // GiB, with an expiry set.
    void typical()
    {
        clear();
        Profile sub = profile(QStringLiteral("1.json"), QStringLiteral("Skyline Cloud"), true, 3 * 3600);
        SubscriptionInfo info;
        info.upload = 3LL * 1024 * 1024 * 1024;
        info.download = 32LL * 1024 * 1024 * 1024;
        info.total = 100LL * 1024 * 1024 * 1024;
        info.expire = QDateTime(QDate(2026, 6, 30), QTime(12, 0)).toSecsSinceEpoch();
        sub.userinfo = info;
        app.profiles.set({sub, profile(QStringLiteral("home_1.json"), QStringLiteral("home.yaml"), false, 9 * 86400)});
        app.selectedFile.set(QStringLiteral("1.json"));
        core.kernelState.set(QStringLiteral("running"));
        core.kernelReady.set(true);
        SingboxConfig c = SingboxConfig::defaults();
        c.systemProxy = true;
        config.coreConfig.set(c);
        CoreStats stats;
        stats.up = 86LL * 1024 * 1024;
        stats.down = 1536LL * 1024 * 1024;
        stats.memory = 48LL * 1024 * 1024;
        // Uptime of 1 h 23 min 9 s, that is 5,009 s, counted back from now.
        stats.startedAt = QDateTime::currentMSecsSinceEpoch() - (1 * 3600 + 23 * 60 + 9) * 1000LL;
        core.stats.set(stats.withSpeed(12600, 1258291));
        core.connections.set(23);
        const QStringList nodes{QStringLiteral("Hong Kong 01"),     QStringLiteral("Hong Kong 02"),
                                QStringLiteral("Japan 01"),         QStringLiteral("Singapore 01"),
                                QStringLiteral("United States 01"), QStringLiteral("Germany 01")};
        // Three groups. "Proxy" is a selectable selector over Auto, six nodes and direct, set to
        // Auto. "Auto" is a non-selectable urltest that settles on Japan 01. "Streaming" is a
        // selector set to Singapore 01.
        core.proxyGroups.set(
            {group(QStringLiteral("Proxy"), QStringLiteral("selector"),
                   QStringList{QStringLiteral("Auto")} + nodes + QStringList{QStringLiteral("direct")}, true,
                   QStringLiteral("Auto")),
             group(QStringLiteral("Auto"), QStringLiteral("urltest"), nodes, false, QStringLiteral("Japan 01")),
             group(QStringLiteral("Streaming"), QStringLiteral("selector"), nodes, true,
                   QStringLiteral("Singapore 01"))});
        // Mirrors each group's `selected` value in the core's selection map.
        core.selectedProxies.set({{QStringLiteral("Proxy"), QStringLiteral("Auto")},
                                  {QStringLiteral("Auto"), QStringLiteral("Japan 01")},
                                  {QStringLiteral("Streaming"), QStringLiteral("Singapore 01")}});
        // Four connections whose chains have one, two and three hops, including one direct
        // connection and one with an empty rule.
        models.connections.setConnections({
            connection(1, QStringLiteral("www.example.com:443"), {QStringLiteral("Proxy"), QStringLiteral("Japan 01")},
                       QStringLiteral("domain_suffix=example.com"), 12 * 1024, 1800 * 1024, 95 * 1000),
            connection(2, QStringLiteral("api.example.org:443"),
                       {QStringLiteral("Proxy"), QStringLiteral("Auto"), QStringLiteral("Japan 01")},
                       QStringLiteral("rule_set=geosite-example"), 3 * 1024, 44 * 1024, 12 * 1000),
            connection(3, QStringLiteral("192.168.1.20:8080"), {QStringLiteral("direct")},
                       QStringLiteral("ip_is_private"), 900, 1200, 3 * 60 * 1000),
            connection(4, QStringLiteral("video.example.net:443"),
                       {QStringLiteral("Streaming"), QStringLiteral("Singapore 01")}, QString(), 40 * 1024,
                       380LL * 1024 * 1024, 62 * 60 * 1000),
        });
        // The log mixes the info, warning and error levels with both the app and core sources.
        logLine(LogLevel::info, QStringLiteral("[startup] core connected, version 1.14.3"), LogFeed::Source::app);
        logLine(LogLevel::info, QStringLiteral("[profile] activated 1.json"), LogFeed::Source::app);
        logLine(LogLevel::info, QStringLiteral("inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:7890"),
                LogFeed::Source::core);
        logLine(LogLevel::warning,
                QStringLiteral("outbound/shadowsocks[Hong Kong 02]: dial tcp 203.0.113.7:8388: i/o timeout"),
                LogFeed::Source::core);
        logLine(LogLevel::error, QStringLiteral("outbound/vmess[United States 01]: connection refused"),
                LogFeed::Source::core);
        logLine(LogLevel::info, QStringLiteral("[delay] testDelay(Japan 01) = 64 ms"), LogFeed::Source::app);
        // Delays from 64 to 1288. Germany 01 and Streaming have no entry, so some rows show no
        // delay.
        core.proxyDelays.set({{QStringLiteral("Hong Kong 01"), 86},
                              {QStringLiteral("Hong Kong 02"), 512},
                              {QStringLiteral("Japan 01"), 64},
                              {QStringLiteral("Singapore 01"), 143},
                              {QStringLiteral("United States 01"), 1288},
                              {QStringLiteral("Auto"), 64}});
    }

    // Extreme values throughout. A 400-day-old subscription with a very long name has used 90 GiB
    // plus 30 GiB of a 100 GiB total, so it is over quota.
    void stressed()
    {
        clear();
        QList<Profile> list;
        Profile longName = profile(
            QStringLiteral("1.json"),
            QStringLiteral("An extremely long subscription name from a provider that never stops talking"), true,
            400 * 86400);
        SubscriptionInfo over;
        over.upload = 90LL * 1024 * 1024 * 1024;
        over.download = 30LL * 1024 * 1024 * 1024;
        over.total = 100LL * 1024 * 1024 * 1024;
        over.expire = QDateTime(QDate(2031, 1, 5), QTime(12, 0)).toSecsSinceEpoch();
        longName.userinfo = over;
        list << longName;
        // Adds profiles 2 to 9. Each name has Chinese text, literal tag text and `i * 3` x's
        // (profile 9 gets 27). Even numbers are subscriptions and odd numbers are files.
        for (int i = 2; i <= 9; ++i)
            list << profile(QStringLiteral("%1.json").arg(i),
                            QStringLiteral("订阅 %1 — <b>not bold</b> %2").arg(i).arg(QString(i * 3, QLatin1Char('x'))),
                            i % 2 == 0, i * 3600);
        app.profiles.set(list);
        // "3.json" is odd, so the selected profile is a local file, not a subscription.
        app.selectedFile.set(QStringLiteral("3.json"));
        app.tunIf.set(true);
        // A long start-up error, which the bridge bound in `main` passes on for the error banner.
        app.initError.set(
            QStringLiteral("Core connection failed: Failed to connect to service process (socket "
                           "/home/user/.local/share/norvane/command.sock refused the connection after 10 attempts)"));
        core.kernelState.set(QStringLiteral("running"));
        core.kernelReady.set(true);
        // A fourth mode beyond the three that `clear` sets.
        core.availableModes.set(
            {QStringLiteral("rule"), QStringLiteral("global"), QStringLiteral("direct"), QStringLiteral("fallback")});
        CoreStats stats;
        // 9 TiB up, 1234 TiB down, 1900 MiB of memory and 123 hours of uptime, to test the widest
        // number formats.
        stats.up = 9LL * 1024 * 1024 * 1024 * 1024;
        stats.down = 1234LL * 1024 * 1024 * 1024 * 1024;
        stats.memory = 1900LL * 1024 * 1024;
        stats.startedAt = QDateTime::currentMSecsSinceEpoch() - 123LL * 3600 * 1000;
        core.stats.set(stats.withSpeed(987LL * 1024 * 1024, 1023LL * 1024 * 1024));
        core.connections.set(123456);
        QStringList members;
        DelayMap delays;
        // Generates 20,000 long member tags with the index zero-padded to five digits. For
        // example, i = 42 gives "...relay 00042 ... <i>0</i>", since 42 % 7 = 0. Every third
        // member gets a delay of `(i * 37) % 1600 + 20`, which lies in 20..1619. For i = 3 that is
        // 131.
        for (int i = 0; i < 20000; ++i) {
            const QString tag =
                QStringLiteral("🇭🇰 Hong Kong IPLC premium relay %1 | x2.5 | netflix disney+ chatgpt unlock | <i>%2</i>")
                    .arg(i, 5, 10, QLatin1Char('0'))
                    .arg(i % 7);
            members << tag;
            if (i % 3 == 0)
                delays.insert(tag, (i * 37) % 1600 + 20);
        }
        // Index 1 is not a multiple of 3, so it had no delay; -1 is stored for it.
        delays.insert(members[1], -1); // a failed measurement
        // The huge selector is set to member 4. The small "Auto" group holds the first 50 members
        // and picks member 3.
        core.proxyGroups.set(
            {group(QStringLiteral("Everything (20,000 nodes) from the provider with a very long group name"),
                   QStringLiteral("selector"), members, true, members[4]),
             group(QStringLiteral("Auto"), QStringLiteral("urltest"), members.mid(0, 50), false, members[3])});
        // The selection is keyed by the huge group's tag, read back from the groups just set, so
        // the two strings cannot drift apart.
        core.selectedProxies.set({{core.proxyGroups.peek()[0].tag, members[4]}});
        core.proxyDelays.set(delays);
        QList<ConnectionInfo> connections;
        // 600 connections. Connection i sent `i * 37` MiB, received i GiB, and started `i * 10`
        // minutes ago. Connection 0 is all zeros, and the last one reaches 599 GiB and about 100
        // hours.
        for (int i = 0; i < 600; ++i)
            connections << connection(
                i, QStringLiteral("a-very-long-host-name-%1.cdn.streaming-provider.example.com:443").arg(i),
                {QStringLiteral("Everything (20,000 nodes)"), members[i % 50]},
                QStringLiteral("rule_set=geosite-very-long-rule-set-name"), i * 1024LL * 1024 * 37,
                i * 1024LL * 1024 * 1024, i * 600 * 1000LL);
        models.connections.setConnections(connections);
        // 2,500 log lines. Every fifth is an error, odd indices come from the core and even ones
        // from the app. The last address octet cycles through 0..249.
        for (int i = 0; i < 2500; ++i)
            logLine(
                i % 5 == 0 ? LogLevel::error : LogLevel::info,
                QStringLiteral("outbound/vmess[%1]: dial tcp 203.0.113.%2:443: connection refused after a long wait")
                    .arg(members[i % 50])
                    .arg(i % 250),
                i % 2 ? LogFeed::Source::core : LogFeed::Source::app);
    }
};

} // namespace

// Renders every screen in every state, language and theme, then the wide layouts and dialogs, into
// the given directory. Returns 0 only if every image was saved, 1 on any load or save failure, and
// 2 without an output directory.
int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        qCritical("usage: norvane-render-pages <output directory>");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    // Profile files and other data go into a temporary home, which is deleted when `home` goes out
    // of scope at exit.
    QTemporaryDir home;
    Constants::setHomeDir(home.path());

    // English is set before the models are built, so they start out in English.
    LocaleSettings::instance().setLocale(AppLocale::en);
    World world;
    // Zero-length animations, so screenshots are not taken mid-transition.
    world.models.theme.setAnimationDuration(0);
    // Connects the models to the world's observables. Later calls to `typical` and `stressed`
    // change what the screens show only through these bindings.
    world.models.bridge.bindInitError(world.app.initError);
    world.models.coreStatus.bind(world.core.kernelState, nullptr);
    world.models.home.bind(&world.core, &world.app, &world.config, &world.switches);
    world.models.proxies.bind(&world.core);
    world.models.profiles.bind(&world.app, &world.subscriptions);

    AppView view;
    view.setScreenModels(&world.models);
    // Without a loaded QML scene there is no window to grab.
    if (!view.load())
        return 1;
    QQuickWindow *window = view.window();
    world.models.window.applyOptions();
    window->show();
    // The pointer away from the window, so that no hover marks show.
    QCursor::setPos(window->screen(), QPoint(1270, 1010));
    // Marks the app as ready through the bridge's fallback.
    world.models.bridge.fallbackAppReady.set(true);

    bool ok = true;
    // Each state names a `World` method called through a member pointer. `clear` doubles as the
    // empty state.
    const struct
    {
        const char *name;
        void (World::*apply)();
    } states[] = {{"empty", &World::clear}, {"typical", &World::typical}, {"stressed", &World::stressed}};
    // Each screen pairs a file-name part with the router location that shows it.
    const struct
    {
        const char *name;
        const char *location;
    } screens[] = {{"home", "/home"},
                   {"proxies", "/proxies"},
                   {"profiles", "/profiles"},
                   {"connections", "/home/connections"},
                   {"logs", "/settings/logs"}};
    // 3 states × 2 languages × 2 themes × 5 screens gives 60 images, each named
    // screen-state-language-theme.
    for (const auto &state : states) {
        (world.*state.apply)();
        // The on/off button's colour and size animate to the new state.
        settle(1500);
        for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
            LocaleSettings::instance().setLocale(locale);
            for (const char *theme : {"light", "dark"}) {
                world.models.bridge.fallbackThemeMode.set(QString::fromLatin1(theme));
                for (const auto &screen : screens) {
                    // The route change is picked up during the 500 ms that `save` waits before
                    // grabbing.
                    world.models.router.go(QString::fromLatin1(screen.location));
                    ok &= save(window,
                               out
                                   + QStringLiteral("/%1-%2-%3-%4.png")
                                         .arg(QLatin1String(screen.name), QLatin1String(state.name),
                                              languageTag(locale), QLatin1String(theme)));
                }
            }
        }
    }

    // A wide window: three columns on Home, two on Profiles.
    LocaleSettings::instance().setLocale(AppLocale::en);
    // The wide shots are taken in the typical state, in English and light.
    world.models.bridge.fallbackThemeMode.set(QStringLiteral("light"));
    world.typical();
    // Resized to 1040 × 640 for the wide layouts.
    window->resize(1040, 640);
    world.models.router.go(QStringLiteral("/home"));
    ok &= save(window, out + QStringLiteral("/home-typical-en-light-wide.png"));
    world.models.router.go(QStringLiteral("/profiles"));
    ok &= save(window, out + QStringLiteral("/profiles-typical-en-light-wide.png"));
    // Back to 630 × 600 for the dialog shots.
    window->resize(630, 600);

    // The screens' dialogs, in English and light.
    const auto withDialog = [&](const char *location, const char *name, const std::function<void(QQuickItem *)> &open) {
        // Goes to `location` and waits, then finds the page item. `location + 1` skips the leading
        // slash, so "/proxies" looks for "proxiesPage". If no page is found, it logs, marks
        // failure and takes no screenshot.
        world.models.router.go(QString::fromLatin1(location));
        settle();
        QQuickItem *page = findItem(window->contentItem(), QString::fromLatin1(location + 1) + QStringLiteral("Page"));
        if (!page) {
            qCritical("no page for %s", location);
            ok = false;
            return;
        }
        // The caller opens its dialog on the page.
        open(page);
        ok &= save(window, out + QStringLiteral("/dialog-%1-en-light.png").arg(QLatin1String(name)));
        // Closes every object that has a true "opened" property, so no dialog carries over into
        // the next shot.
        for (QObject *popup : window->findChildren<QObject *>()) {
            if (popup->metaObject()->indexOfProperty("opened") >= 0 && popup->property("opened").toBool())
                QMetaObject::invokeMethod(popup, "close");
        }
        settle(300);
    };
    // Returns a lambda that opens the named child of the page. `name` is captured by value because
    // the lambda is used after `openPopup` returns. If the child is not found, nothing opens, but
    // the screenshot is still saved.
    const auto openPopup = [&](const char *name) {
        return [&, name](QQuickItem *page) {
            if (QObject *popup = page->findChild<QObject *>(QString::fromLatin1(name)))
                QMetaObject::invokeMethod(popup, "open");
        };
    };
    withDialog("/proxies", "sort", openPopup("sortDialog"));
    withDialog("/proxies", "groups", openPopup("groupDialog"));
    withDialog("/profiles", "add", openPopup("addOptions"));
    withDialog("/profiles", "url", openPopup("addUrlDialog"));

    // The URL dialog refusing an address that is not http or https, in both languages and themes.
    world.models.router.go(QStringLiteral("/profiles"));
    // Waits for the profiles page to appear before it is looked up.
    settle();
    for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
        LocaleSettings::instance().setLocale(locale);
        for (const char *theme : {"light", "dark"}) {
            world.models.bridge.fallbackThemeMode.set(QString::fromLatin1(theme));
            // The page is looked up again on each pass, after the locale or theme change.
            QQuickItem *page = findItem(window->contentItem(), QStringLiteral("profilesPage"));
            QObject *dialog = page ? page->findChild<QObject *>(QStringLiteral("addUrlDialog")) : nullptr;
            if (!dialog) {
                qCritical("no URL dialog");
                ok = false;
                // `break` leaves only the theme loop. The other locale still runs.
                break;
            }
            QMetaObject::invokeMethod(dialog, "open");
            settle(300);
            // An address without a scheme, submitted to show the dialog's refusal.
            dialog->findChild<QObject *>(QStringLiteral("urlField"))
                ->setProperty("text", QStringLiteral("127.0.0.1:8080/sub"));
            QMetaObject::invokeMethod(dialog, "submit");
            ok &= save(
                window,
                out + QStringLiteral("/dialog-url-refused-%1-%2.png").arg(languageTag(locale), QLatin1String(theme)));
            QMetaObject::invokeMethod(dialog, "close");
            settle(300);
        }
    }
    // The TUN switch's failures as Home shows them (the longest text), in both languages and themes.
    world.models.router.go(QStringLiteral("/home"));
    settle();
    for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
        LocaleSettings::instance().setLocale(locale);
        for (const char *theme : {"light", "dark"}) {
            world.models.bridge.fallbackThemeMode.set(QString::fromLatin1(theme));
            // Opens the error dialog with the translated text for the current locale. The return
            // value is discarded.
            [[maybe_unused]] auto shown = world.models.dialogs.showErrorDialog(norvane::tr("core.elevationNoPkexec"));
            ok &= save(
                window,
                out + QStringLiteral("/dialog-tun-failed-%1-%2.png").arg(languageTag(locale), QLatin1String(theme)));
            // Closes every open popup before the next language or theme.
            for (QObject *popup : window->findChildren<QObject *>()) {
                if (popup->metaObject()->indexOfProperty("opened") >= 0 && popup->property("opened").toBool())
                    QMetaObject::invokeMethod(popup, "close");
            }
            settle(300);
        }
    }
    LocaleSettings::instance().setLocale(AppLocale::en);
    world.models.bridge.fallbackThemeMode.set(QStringLiteral("light"));
    // The typical state is still active, so "1.json" is the Skyline Cloud subscription.
    withDialog("/profiles", "edit", [&](QQuickItem *page) {
        if (QObject *dialog = page->findChild<QObject *>(QStringLiteral("editDialog")))
            QMetaObject::invokeMethod(dialog, "openFor", Q_ARG(QVariant, QStringLiteral("1.json")));
    });
    // The file and its display name are passed to the confirmation dialog.
    withDialog("/profiles", "remove", [&](QQuickItem *page) {
        if (QObject *dialog = page->findChild<QObject *>(QStringLiteral("confirmDeleteDialog")))
            QMetaObject::invokeMethod(dialog, "openFor", Q_ARG(QVariant, QStringLiteral("1.json")),
                                      Q_ARG(QVariant, QStringLiteral("Skyline Cloud")));
    });

    // Two dialogs over each other, in both themes: the page grows darker, never lighter.
    world.typical();
    // Starts from Home so that the next step is a real page change.
    world.models.router.go(QStringLiteral("/home"));
    // For each theme, opens the add menu and then, 300 ms later, the URL dialog over it, so both
    // are open in one shot.
    for (const char *theme : {"light", "dark"}) {
        world.models.bridge.fallbackThemeMode.set(QString::fromLatin1(theme));
        world.models.router.go(QStringLiteral("/profiles"));
        settle();
        QQuickItem *page = findItem(window->contentItem(), QStringLiteral("profilesPage"));
        if (QObject *add = page ? page->findChild<QObject *>(QStringLiteral("addOptions")) : nullptr)
            QMetaObject::invokeMethod(add, "open");
        settle(300);
        if (QObject *url = page ? page->findChild<QObject *>(QStringLiteral("addUrlDialog")) : nullptr)
            QMetaObject::invokeMethod(url, "open");
        ok &= save(window, out + QStringLiteral("/dialog-stacked-en-%1.png").arg(QLatin1String(theme)));
        for (QObject *popup : window->findChildren<QObject *>()) {
            if (popup->metaObject()->indexOfProperty("opened") >= 0 && popup->property("opened").toBool())
                QMetaObject::invokeMethod(popup, "close");
        }
        settle(300);
    }
    // Light is restored after the loop.
    world.models.bridge.fallbackThemeMode.set(QStringLiteral("light"));

    // The models are unbound before `main` returns.
    world.models.unbind();
    return ok ? 0 : 1;
}
