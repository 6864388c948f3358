// The Proxies screen with a 20,000-member group: the time from a change to the next frame on screen
// for (1) a new proxy report, (2) re-sorting by delay and (3) a delay update of every member, each
// beside a baseline measured in the same run: the same list window over Qt's stock models (a
// QStandardItemModel filled anew, sorted by a QSortFilterProxyModel, updated with setData).
#include <memory>
#include <random>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTimer>

#include "benchutil.h"
#include "core/libcore.h"
#include "ui/appview.h"
#include "ui/proxiesviewmodel.h"
#include "ui/proxymembersmodel.h"
#include "ui/screenmodels.h"

using namespace norvane;

namespace {

constexpr int kMembers = 20000;
constexpr int kRuns = 7;

QString memberTag(int i)
{
    return QStringLiteral("🇭🇰 HK-%1 | IPLC relay node %2").arg(i, 5, 10, QLatin1Char('0')).arg(i * 7919 % 100000);
}

QList<ProxyGroup> report(int generation)
{
    ProxyGroup g;
    g.tag = QStringLiteral("big");
    g.type = QStringLiteral("selector");
    g.selectable = true;
    g.items.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i)
        g.items.append(
            ProxyGroupItem{memberTag(i), generation % 2 ? QStringLiteral("vmess") : QStringLiteral("trojan")});
    return {g};
}

DelayMap delays(std::mt19937 &random)
{
    std::uniform_int_distribution<int> delay(-1, 3000);
    DelayMap map;
    map.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i)
        map.insert(memberTag(i), delay(random));
    return map;
}

// Runs the event loop until the window has drawn a frame after `change`, and gives the seconds.
double timeToFrame(QQuickWindow *window, const std::function<void()> &change)
{
    QEventLoop loop;
    bool swapped = false;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, [&] {
        swapped = true;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    change();
    window->update();
    if (!swapped) {
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QObject::disconnect(connection);
    return clock.nsecsElapsed() / 1e9;
}

// The screen's member list (the same delegate the screen uses) in a window.
struct Screen
{
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem *list = nullptr;

    explicit Screen(const QByteArray &qml, ScreenModels *models = nullptr)
    {
        engine.addImportPath(AppView::importPath);
        if (models)
            models->provideTo(engine);
        QQmlComponent component(&engine);
        component.setData(qml, QUrl());
        std::unique_ptr<QObject> root(component.create());
        if (!root) {
            qCritical("%s", qPrintable(component.errorString()));
            std::abort();
        }
        window.reset(qobject_cast<QQuickWindow *>(root.release()));
        window->resize(630, 600);
        window->show();
        list = window->contentItem()->childItems().first();
        timeToFrame(window.get(), [] {});
    }
};

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QSG_RENDER_LOOP", "basic");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    AppView::prepareStyle();
    std::mt19937 random(42);

    LibCore core;
    ScreenModels models;
    models.proxies.bind(&core);

    Screen ours(R"(
import QtQuick
import QtQuick.Controls
import Norvane
Window { MemberList { anchors.fill: parent; objectName: "list"; groupTag: "big" } }
)",
                &models);
    // The stock model behind the same delegate, as the baseline.
    QStandardItemModel stock;
    stock.setItemRoleNames({{Qt::UserRole + 1, "tag"},
                            {Qt::UserRole + 2, "type"},
                            {Qt::UserRole + 3, "subtitle"},
                            {Qt::UserRole + 4, "delay"},
                            {Qt::UserRole + 5, "selected"},
                            {Qt::UserRole + 6, "testing"}});
    QSortFilterProxyModel sorted;
    sorted.setSourceModel(&stock);
    sorted.setSortRole(Qt::UserRole + 4);
    Screen base(R"(
import QtQuick
import QtQuick.Controls
import Norvane
Window { ListView { anchors.fill: parent; clip: true; reuseItems: true
    delegate: MemberTile { width: ListView.view.width } } }
)");
    base.list->setProperty("model", QVariant::fromValue(static_cast<QObject *>(&sorted)));

    const auto fillStock = [&](int generation) {
        QList<QList<QStandardItem *>> rows;
        stock.clear();
        for (int i = 0; i < kMembers; ++i) {
            auto *item = new QStandardItem;
            item->setData(memberTag(i), Qt::UserRole + 1);
            item->setData(generation % 2 ? QStringLiteral("vmess") : QStringLiteral("trojan"), Qt::UserRole + 2);
            item->setData(item->data(Qt::UserRole + 2), Qt::UserRole + 3);
            item->setData(0.0, Qt::UserRole + 4);
            item->setData(false, Qt::UserRole + 5);
            item->setData(false, Qt::UserRole + 6);
            stock.appendRow(item);
        }
    };

    // Each figure is the time from the change to the next frame, ours and the stock list's taken in
    // turns (bench::pairedRuns); a frame that puts the list back as it was before the change is drawn
    // first and not counted.
    //
    // 1. A new report of 20,000 members to the list on screen: the first one (an empty list fills)
    // and a refresh (the next report, every member's type changed).
    int generation = 0;
    const auto stockShow = [&] {
        stock.clear();
        timeToFrame(base.window.get(), [] {});
        return timeToFrame(base.window.get(), [&] { fillStock(++generation); });
    };
    const bench::Paired show = bench::pairedRuns(
        kRuns,
        [&] {
            core.proxyGroups.set({});
            timeToFrame(ours.window.get(), [] {});
            return timeToFrame(ours.window.get(), [&] { core.proxyGroups.set(report(++generation)); });
        },
        stockShow);
    // Again without the emptying, for the refresh; the stock list has no refresh of its own.
    const bench::Paired refresh = bench::pairedRuns(
        kRuns, [&] { return timeToFrame(ours.window.get(), [&] { core.proxyGroups.set(report(++generation)); }); },
        stockShow);
    if (ours.list->property("count").toInt() != kMembers || base.list->property("count").toInt() != kMembers) {
        qCritical("the lists do not hold %d members", kMembers);
        return 1;
    }

    // 2. Sorting by delay (every member measured or failed), from the core's order.
    const DelayMap measured = delays(random);
    core.proxyDelays.set(measured);
    for (int row = 0; row < kMembers; ++row)
        stock.item(row)->setData(static_cast<double>(measured.value(memberTag(row))), Qt::UserRole + 4);
    const bench::Paired sort = bench::pairedRuns(
        kRuns,
        [&] {
            models.proxies.sortOrder.set(SortType::defaults);
            timeToFrame(ours.window.get(), [] {});
            return timeToFrame(ours.window.get(), [&] { models.proxies.sortOrder.set(SortType::delay); });
        },
        [&] {
            sorted.sort(-1);
            timeToFrame(base.window.get(), [] {});
            return timeToFrame(base.window.get(), [&] { sorted.sort(0); });
        });
    models.proxies.sortOrder.set(SortType::defaults);
    sorted.sort(-1);

    // 3. A delay update of every member (a whole-group test's result); both sides get the same
    // updates in the same order.
    std::vector<DelayMap> updates;
    for (int i = 0; i < kRuns; ++i)
        updates.push_back(delays(random));
    std::size_t nextOurs = 0;
    std::size_t nextStock = 0;
    const bench::Paired delay = bench::pairedRuns(
        kRuns,
        [&] {
            const DelayMap &update = updates[nextOurs++ % updates.size()];
            return timeToFrame(ours.window.get(), [&] { core.updateProxyDelays(update); });
        },
        [&] {
            const DelayMap &update = updates[nextStock++ % updates.size()];
            return timeToFrame(base.window.get(), [&] {
                for (int row = 0; row < kMembers; ++row)
                    stock.item(row)->setData(static_cast<double>(update.value(memberTag(row))), Qt::UserRole + 4);
            });
        });

    const auto ms = [](double s) { return std::to_string(static_cast<int>(s * 1000 + 0.5)) + " ms"; };
    bench::printTable(
        "Proxies screen, 20,000 members, change to next frame (median of 7, in turns with the stock list)",
        {
            {"report shown (empty list fills)", ms(show.figure), ms(show.baseline) + " stock", show.ratio, "< 100 ms"},
            {"report shown (refresh, all types changed)", ms(refresh.figure), ms(refresh.baseline) + " stock",
             refresh.ratio, "< 100 ms"},
            {"re-sort by delay", ms(sort.figure), ms(sort.baseline) + " stock proxy", sort.ratio, "< 100 ms"},
            {"delay update of every member", ms(delay.figure), ms(delay.baseline) + " stock setData", delay.ratio,
             "< 100 ms"},
        });
    models.proxies.bind(nullptr);
    return 0;
}
