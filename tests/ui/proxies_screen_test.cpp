// The Proxies screen: the member list model's row-level updates and sort orders, and the screen
// through its QML against the fake core: tabs, selection, latency labels and tests, dialogs.
#include <QAbstractItemModelTester>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QWheelEvent>

#include "screenfixture.h"
#include "ui/proxymembersmodel.h"

using namespace norvane;
using namespace testing_support;

namespace {

// Builds a group whose members all get the type "socks", in the order given, which is the report
// order that the default sort shows. Setting selectable to false with the type "urltest" is how
// these tests model an automatic group, and an empty selected means the report names no choice.
ProxyGroup makeGroup(const QString &tag, const QStringList &members, const QString &type = QStringLiteral("selector"),
                     bool selectable = true, const QString &selected = {})
{
    ProxyGroup g;
    g.tag = tag;
    g.type = type;
    g.selectable = selectable;
    g.selected = selected;
    for (const QString &m : members)
        g.items.append(ProxyGroupItem{m, QStringLiteral("socks")});
    return g;
}

} // namespace

class ProxiesScreenTest : public ScreenFixture
{
protected:
    ProxiesViewModel &proxies() { return models.proxies; }

    // Reads rows() directly rather than going through data(), so the row order after insertions,
    // removals and layout changes can be compared as one string list.
    static QStringList tagsOf(const ProxyMembersModel &model)
    {
        QStringList tags;
        for (const ProxyMemberRow &row : model.rows())
            tags << row.tag;
        return tags;
    }

    // The member tiles the list has created, in row order (pooled tiles kept for reuse are not
    // among them).
    QList<QQuickItem *> tiles()
    {
        QList<QQuickItem *> out;
        QQuickItem *list = find(QStringLiteral("memberList"));
        if (!list)
            return out;
        // itemAtIndex yields null for rows that have no tile at the moment, and those are skipped,
        // so the result can be shorter than count.
        const int count = list->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem *tile = nullptr;
            // itemAtIndex is a method the list exposes to QML, so it is reached through the
            // meta-object rather than a C++ call.
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, tile), Q_ARG(int, i));
            if (tile)
                out << tile;
        }
        return out;
    }
    // Member tiles as "tag delay-text".
    QStringList shownMembers()
    {
        QStringList shown;
        // Each entry is the title and the delay label joined by one space: "b 230ms" for a stored
        // delay, or "a ......" where the label shows no number.
        for (QQuickItem *tile : tiles())
            shown << textOf(find(QStringLiteral("memberTitle"), tile)) + QLatin1Char(' ')
                    + textOf(find(QStringLiteral("delayText"), tile));
        return shown;
    }
    // Matches the tile's tag property rather than its drawn title, so a tile is still found by its
    // real tag when the title is drawn with characters removed.
    QQuickItem *tileOf(const QString &tag)
    {
        for (QQuickItem *tile : tiles()) {
            if (tile->property("tag").toString() == tag)
                return tile;
        }
        return nullptr;
    }
    // Call this only once the tab bar exists, because the result of find is used without a check.
    int currentTab() { return find(QStringLiteral("groupTabs"))->property("currentIndex").toInt(); }
};

// QML's singletons are the models the engine was given: a member list made in QML follows the
// engine's Proxies, and an engine that was given none gets models of its own, bound to nothing,
// rather than another engine's.
TEST_F(ProxiesScreenTest, EachEngineShowsTheModelsItWasGiven)
{
    // The report is in place before either engine loads, so a member list that follows the given
    // Proxies has rows as soon as its groupTag is set.
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"a", "b"})});
    // Each singleton is stored in its own property so the test can compare its pointer with the
    // fixture's models. The member list is created in QML with only its group tag set.
    const QByteArray qml = R"(
import QtQml
import Norvane
QtObject {
    property QtObject proxies: Proxies
    property QtObject profiles: Profiles
    property QtObject home: Home
    property QtObject settings: SettingsModel
    property QtObject connections: OpenConnections
    property QtObject logLines: LogLines
    property QtObject bridge: AppState
    property QtObject coreStatus: CoreStatus
    property ProxyMembersModel members: ProxyMembersModel { groupTag: "proxy" }
})";
    // Each engine needs the application's import path to resolve the Norvane module. A failed
    // create reports the component's errors and returns null, which object() turns into a null
    // result rather than a crash.
    auto load = [&qml](QQmlEngine &engine) {
        engine.addImportPath(AppView::importPath);
        QQmlComponent component(&engine);
        component.setData(qml, QUrl());
        std::unique_ptr<QObject> root(component.create());
        EXPECT_NE(root, nullptr) << qPrintable(component.errorString());
        return root;
    };
    // Returns null when the root failed to load, so the pointer checks that follow fail rather
    // than dereference nothing.
    auto object = [](const std::unique_ptr<QObject> &root, const char *name) {
        return root ? root->property(name).value<QObject *>() : nullptr;
    };

    QQmlEngine given;
    // The fixture's models are handed to this engine before loading. The second engine below shows
    // what an engine gets without this step.
    models.provideTo(given);
    const std::unique_ptr<QObject> root = load(given);
    EXPECT_EQ(object(root, "proxies"), &models.proxies);
    EXPECT_EQ(object(root, "profiles"), &models.profiles);
    EXPECT_EQ(object(root, "home"), &models.home);
    EXPECT_EQ(object(root, "settings"), &models.settings);
    EXPECT_EQ(object(root, "connections"), &models.connections);
    EXPECT_EQ(object(root, "logLines"), &models.log);
    EXPECT_EQ(object(root, "bridge"), &models.bridge);
    EXPECT_EQ(object(root, "coreStatus"), &models.coreStatus);
    auto *members = qobject_cast<ProxyMembersModel *>(object(root, "members"));
    ASSERT_NE(members, nullptr);
    // The list follows the fixture's Proxies, so it already holds the two members of the report
    // set at the start.
    EXPECT_EQ(tagsOf(*members), (QStringList{"a", "b"}));

    QQmlEngine other;
    // No models are provided to this engine.
    const std::unique_ptr<QObject> own = load(other);
    auto *ownProxies = qobject_cast<ProxiesViewModel *>(object(own, "proxies"));
    ASSERT_NE(ownProxies, nullptr);
    EXPECT_NE(ownProxies, &models.proxies);
    // The models this engine made for itself are found through ScreenModels::of, and their Proxies
    // is the object QML saw. The null check keeps the comparison from dereferencing nothing.
    EXPECT_EQ(ScreenModels::of(&other) ? &ScreenModels::of(&other)->proxies : nullptr, ownProxies);
    auto *ownMembers = qobject_cast<ProxyMembersModel *>(object(own, "members"));
    ASSERT_NE(ownMembers, nullptr);
    // The fixture's report does contain a group "proxy", so this empty list shows that the model
    // is tied to its own engine's models.
    EXPECT_TRUE(tagsOf(*ownMembers).isEmpty()) << "bound to nothing";
}

TEST_F(ProxiesScreenTest, NewReportsReachTheMemberListRowByRow)
{
    // With fatal reporting, the tester aborts the test at any breach of the item-model contract
    // during the changes below.
    ProxyMembersModel model(&proxies());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The tag is set before the spies exist, so its own signals are not counted. The first report
    // then arrives as a single insertion of all four rows.
    model.setGroupTag(QStringLiteral("proxy"));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"a", "b", "c", "d"})});
    EXPECT_EQ(tagsOf(model), (QStringList{"a", "b", "c", "d"}));
    EXPECT_EQ(inserted.size(), 1);

    // One member gone, one new: one removal and one insertion, nothing else.
    inserted.clear();
    // Going from a b c d to a c e d removes b at row 1 and inserts e at row 2. The second argument
    // of each spy entry is the first affected row.
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"a", "c", "e", "d"})});
    EXPECT_EQ(tagsOf(model), (QStringList{"a", "c", "e", "d"}));
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 1);
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 2);
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(layout.size(), 0);
    // The rows that stay (a, c, d) raise no dataChanged, even though c and d change position.
    EXPECT_EQ(changed.size(), 0);

    // The same report again (the core sends one after every test) changes nothing.
    removed.clear();
    inserted.clear();
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"a", "c", "e", "d"})});
    // Only the removal and insertion spies were cleared, but the other three spies were still at
    // zero, so a sum of zero means this report emitted nothing.
    EXPECT_EQ(inserted.size() + removed.size() + layout.size() + changed.size() + reset.size(), 0);

    // A new order of the same members is one layout change.
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"d", "a", "c", "e"})});
    // Reordering the same members is reported as one layoutChanged, with no rows removed or
    // inserted.
    EXPECT_EQ(tagsOf(model), (QStringList{"d", "a", "c", "e"}));
    EXPECT_EQ(layout.size(), 1);
    EXPECT_EQ(inserted.size() + removed.size() + reset.size(), 0);

    // New delays touch the delay role of the rows concerned, and only those.
    lib->proxyDelays.set({{QStringLiteral("c"), 120}, {QStringLiteral("elsewhere"), 5}});
    // In the order d a c e, only c is a member, at row 2. The delay for "elsewhere" matches no row
    // and is dropped. The single signal spans row 2 to row 2 and names only DelayRole.
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 2);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 2);
    EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{ProxyMembersModel::DelayRole});
    EXPECT_EQ(model.data(model.index(2), ProxyMembersModel::DelayRole).toDouble(), 120);

    // A new selection changes the selected role of the old and the new choice.
    changed.clear();
    // The report starts with no selection. The two sets together emit three dataChanged signals,
    // and the last of them names only SelectedRole.
    lib->selectedProxies.set({{QStringLiteral("proxy"), QStringLiteral("a")}});
    lib->selectedProxies.set({{QStringLiteral("proxy"), QStringLiteral("e")}});
    ASSERT_EQ(changed.size(), 3);
    EXPECT_EQ(changed[2][2].value<QList<int>>(), QList<int>{ProxyMembersModel::SelectedRole});
    // e sits at row 3 in the order d a c e.
    EXPECT_EQ(model.selectedRow(), 3);
    EXPECT_EQ(reset.size(), 0);

    // The group leaving the report empties the list.
    lib->proxyGroups.set({});
    // An empty report removes every row, and the tester checks that the removal stays consistent.
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(ProxiesScreenTest, SortOrders)
{
    // "A" failed (-1), "d" measured 0, "a" never measured.
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"b", "A", "c", "a", "d"})});
    // a gets no entry at all, which is different from d's measured 0 and A's -1.
    lib->proxyDelays.set({{"b", 300}, {"A", -1}, {"c", 50}, {"d", 0}});
    // Each case pairs a sort order with the row order that order must produce from the same report
    // and delays.
    const struct
    {
        SortType order;
        QStringList expected;
    } cases[] = {
        {SortType::defaults, {"b", "A", "c", "a", "d"}},
        {SortType::name, {"A", "a", "b", "c", "d"}},
        {SortType::delay, {"A", "d", "c", "b", "a"}},
    };
    // The model is created after the report and the delays, so it starts from the full group.
    ProxyMembersModel model(&proxies());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setGroupTag(QStringLiteral("proxy"));
    for (const auto &c : cases) {
        // Changing the sort order reorders the rows at once, without waiting for a new report.
        proxies().sortOrder.set(c.order);
        // Under delay order, -1 sorts first, then 0, then the measured values in ascending order,
        // and the member with no delay comes last. Under name order, "A" sorts before "a".
        EXPECT_EQ(tagsOf(model), c.expected) << qPrintable(name(c.order));
    }

    // New delays alone do not move rows; the next rebuild (here a new selection) does.
    lib->proxyDelays.set({{"b", 1}, {"A", -1}, {"c", 50}, {"d", 0}});
    // b's delay is now 1, below c's 50, yet b stays after c, because a delay update changes roles
    // and does not resort the rows.
    EXPECT_EQ(tagsOf(model), (QStringList{"A", "d", "c", "b", "a"}));
    lib->selectedProxies.set({{QStringLiteral("proxy"), QStringLiteral("c")}});
    // The rebuild caused by the selection sorts with the new delays, so b (1) now comes before c
    // (50).
    EXPECT_EQ(tagsOf(model), (QStringList{"A", "d", "b", "c", "a"}));

    // The default order is that of the latest report, also when it arrived under another order.
    proxies().sortOrder.set(SortType::name);
    // This report arrives while the name order is active, so the rows show it sorted by name.
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"d", "c", "b", "a", "A"})});
    EXPECT_EQ(tagsOf(model), (QStringList{"A", "a", "b", "c", "d"}));
    proxies().sortOrder.set(SortType::defaults);
    // Switching back to the default order shows the report's own order. The model therefore keeps
    // the latest report order apart from the sorted rows.
    EXPECT_EQ(tagsOf(model), (QStringList{"d", "c", "b", "a", "A"}));
}

TEST_F(ProxiesScreenTest, EmptyWithoutGroupsThenOneTabPerGroup)
{
    // With no groups reported, the screen shows the empty placeholder instead of a tab bar.
    openScreen(QStringLiteral("ProxiesPage"));
    EXPECT_NE(find(QStringLiteral("proxiesEmpty")), nullptr);
    EXPECT_EQ(find(QStringLiteral("groupTabs")), nullptr);

    // The second group is an unselectable automatic group and still gets a tab. Its tag contains
    // markup characters.
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"a"}),
                          makeGroup(QStringLiteral("<b>auto</b>"), {"a"}, QStringLiteral("urltest"), false)});
    ASSERT_NE(waitFor(QStringLiteral("groupTabs")), nullptr);
    EXPECT_EQ(find(QStringLiteral("proxiesEmpty")), nullptr);
    // Tabs are named by their index. The tab's text property carries the tag unchanged, markup
    // characters included.
    EXPECT_EQ(find(QStringLiteral("tab1"))->property("text").toString(), QStringLiteral("<b>auto</b>"));

    lib->proxyGroups.set({});
    EXPECT_NE(waitFor(QStringLiteral("proxiesEmpty")), nullptr);
}

TEST_F(ProxiesScreenTest, TabsSurviveAnEqualGroupListAndFallBackToTheFirst)
{
    // Builds one group per tag, each group having the single given member.
    const auto groups = [](const QStringList &tags, const QString &member) {
        QList<ProxyGroup> list;
        for (const QString &t : tags)
            list << makeGroup(t, {member});
        return list;
    };
    lib->proxyGroups.set(groups({"g1", "g2", "g3"}, QStringLiteral("a")));
    openScreen(QStringLiteral("ProxiesPage"));
    clickNamed(QStringLiteral("tab2"));
    ASSERT_TRUE(waitUntil([&] { return currentTab() == 2; }));
    // The pointer is kept so the next step can tell whether the tab item was recreated or kept.
    QQuickItem *tab = find(QStringLiteral("tab2"));

    // Same tags in the same order (members differ): same tabs, same choice.
    lib->proxyGroups.set(groups({"g1", "g2", "g3"}, QStringLiteral("b")));
    // Gives the screen time to react, so the checks below see any change the equal tag list might
    // cause.
    spin(50ms);
    EXPECT_EQ(currentTab(), 2);
    // The same item pointer shows the tab was not recreated by a tag list equal to the previous
    // one.
    EXPECT_EQ(find(QStringLiteral("tab2")), tab);
    // The tabs stay, but the member list still follows the new report: b has no delay, so its
    // label shows "......".
    EXPECT_TRUE(waitUntil([&] { return shownMembers() == QStringList{QStringLiteral("b ......")}; }))
        << shownMembers().join(u'|').toStdString();

    // The chosen index is kept while it exists...
    lib->proxyGroups.set(groups({"x1", "x2", "x3", "x4"}, QStringLiteral("a")));
    // The new list has four tags, so index 2 still exists and stays chosen even though every tag
    // changed.
    EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("tab3")) != nullptr; }));
    EXPECT_EQ(currentTab(), 2);
    // ...and falls back to the first tab when it does not.
    lib->proxyGroups.set(groups({"g1", "g2"}, QStringLiteral("a")));
    // Only two tabs remain, so the chosen index 2 no longer exists and the choice falls back to
    // index 0.
    EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("tab2")) == nullptr; }));
    EXPECT_EQ(currentTab(), 0);
}

TEST_F(ProxiesScreenTest, DelayLabelsShowThreeBandsInEitherTheme)
{
    // "untested" is given no delay entry below.
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), {"fast", "mid", "slow", "none", "failed", "untested"})});
    // 500 and 501 fall into different bands, and so do 501 and 1001. A delay of 0, a delay of -1
    // and a missing delay all show "......".
    lib->proxyDelays.set({{"fast", 500}, {"mid", 501}, {"slow", 1001}, {"none", 0}, {"failed", -1}});
    openScreen(QStringLiteral("ProxiesPage"));
    ASSERT_TRUE(waitUntil([&] { return shownMembers().size() == 6; }));
    EXPECT_EQ(
        shownMembers(),
        (QStringList{"fast 500ms", "mid 501ms", "slow 1001ms", "none ......", "failed ......", "untested ......"}));

    const struct
    {
        const char *tag;
        const char *light;
        const char *dark;
    } bands[] = {{"fast", "#2e7d32", "#66bb6a"}, {"mid", "#f9a825", "#ffee58"}, {"slow", "#c62828", "#ef5350"}};
    for (const bool dark : {false, true}) {
        // spin lets the colour bindings follow the theme switch before the labels are read.
        models.theme.setMode(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        spin(20ms);
        for (const auto &band : bands) {
            QQuickItem *label = find(QStringLiteral("delayText"), tileOf(QString::fromLatin1(band.tag)));
            EXPECT_EQ(label->property("color").value<QColor>().name(),
                      QString::fromLatin1(dark ? band.dark : band.light))
                << band.tag;
        }
        // "none" has a stored delay of 0 and is drawn in the muted colour, whose alpha the next
        // check compares with a tolerance of 0.01.
        const QColor muted =
            find(QStringLiteral("delayText"), tileOf(QStringLiteral("none")))->property("color").value<QColor>();
        EXPECT_NEAR(muted.alphaF(), 0.38, 0.01) << "untested members are drawn in the disabled colour";
    }
    // The loop ends in dark mode, so the theme is set back to light.
    models.theme.setMode(QStringLiteral("light"));
}

TEST_F(ProxiesScreenTest, TappingAMemberSelectsItOrExplainsAutomaticGroups)
{
    // The fake core reports a selector group and an automatic "urltest" group over the same two
    // members.
    core.proxies = json::array{
        FakeCore::group(QStringLiteral("proxy"), QStringLiteral("selector"), {"a", "b"}),
        FakeCore::group(QStringLiteral("auto"), QStringLiteral("urltest"), {"a", "b"}, {}, false)};
    // Starting the core fills the group report in the library, and the wait ensures both groups
    // have arrived before the screen opens.
    initCore(QStringLiteral("running"));
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 2; }));
    openScreen(QStringLiteral("ProxiesPage"));
    ASSERT_TRUE(waitUntil([&] { return tileOf(QStringLiteral("b")) != nullptr; }));
    // Before any tap, a is the one shown as selected.
    EXPECT_TRUE(tileOf(QStringLiteral("a"))->property("selected").toBool());

    // A tap on a member of a selector group sends core.selectProxy. The library's selection
    // changes first, and the tile follows.
    click(tileOf(QStringLiteral("b")));
    ASSERT_TRUE(
        waitUntil([&] { return lib->selectedProxies.peek().value(QStringLiteral("proxy")) == QStringLiteral("b"); }));
    EXPECT_TRUE(waitUntil([&] { return tileOf(QStringLiteral("b"))->property("selected").toBool(); }));
    EXPECT_FALSE(tileOf(QStringLiteral("a"))->property("selected").toBool());
    // The tap sent exactly one request.
    EXPECT_EQ(core.count(QStringLiteral("core.selectProxy")), 1);

    // A refused selection is reported and changes nothing.
    core.on(QStringLiteral("core.selectProxy"), FakeCore::Reply::error(-32000, QStringLiteral("outbound not found")));
    // From here on the core refuses every selection. The error reaches the user with a fixed
    // prefix followed by the core's own message.
    click(tileOf(QStringLiteral("a")));
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_TRUE(errors.first().startsWith(QStringLiteral("Failed to switch proxy: "))) << qPrintable(errors.first());
    EXPECT_TRUE(errors.first().contains(QStringLiteral("outbound not found")));
    // The refusal leaves b as the group's choice.
    EXPECT_EQ(lib->selectedProxies.peek().value(QStringLiteral("proxy")), QStringLiteral("b"));

    // An automatic group explains itself and sends nothing.
    clickNamed(QStringLiteral("tab1"));
    // The wait also covers the automatic group's tiles being built before one is tapped.
    ASSERT_TRUE(waitUntil([&] { return currentTab() == 1 && tileOf(QStringLiteral("b")) != nullptr; }));
    // The request count before the tap, so the check after the pause can show that nothing was
    // sent.
    const int requests = core.count(QStringLiteral("core.selectProxy"));
    click(tileOf(QStringLiteral("b")));
    // The explanation is shown as a message and not as an error.
    EXPECT_EQ(messages, QStringList{QStringLiteral("This is an auto-select group, manual switching is not supported")});
    spin(30ms);
    EXPECT_EQ(core.count(QStringLiteral("core.selectProxy")), requests);
}

TEST_F(ProxiesScreenTest, AutomaticMembersShowTheMemberTheyUse)
{
    // The selector group's members are named after the other two groups. "auto" reports y as its
    // choice, and "idle" reports no choice.
    lib->proxyGroups.set(
        {makeGroup(QStringLiteral("proxy"), {"auto", "idle", "direct"}),
         makeGroup(QStringLiteral("auto"), {"x", "y"}, QStringLiteral("urltest"), false, QStringLiteral("y")),
         makeGroup(QStringLiteral("idle"), {"x"}, QStringLiteral("urltest"), false, QString())});
    openScreen(QStringLiteral("ProxiesPage"));
    ASSERT_TRUE(waitUntil([&] { return tileOf(QStringLiteral("direct")) != nullptr; }));
    // A member that is itself a group shows that group's current choice as its subtitle.
    EXPECT_EQ(textOf(find(QStringLiteral("memberSubtitle"), tileOf(QStringLiteral("auto")))), QStringLiteral("y"));
    // "idle" has no current choice, so its subtitle falls back to the member's type, "socks",
    // which is the same subtitle the plain member "direct" shows.
    EXPECT_EQ(textOf(find(QStringLiteral("memberSubtitle"), tileOf(QStringLiteral("idle")))), QStringLiteral("socks"));
    EXPECT_EQ(textOf(find(QStringLiteral("memberSubtitle"), tileOf(QStringLiteral("direct")))),
              QStringLiteral("socks"));
}

// A profile's tags are drawn without the characters that would reorder them ("gpj.exe" behind a
// right-to-left override reads "exe.jpg"); the node is still selected by its real tag.
TEST_F(ProxiesScreenTest, TagsAreDrawnWithoutCharactersThatReorderThem)
{
    // The expected texts below are these tags with the control characters removed.
    const QString group = QStringLiteral("pick\u202Egpj.exe");
    const QString member = QStringLiteral("node\u2067lanif\u2069");
    const QString automatic = QStringLiteral("auto\u202E1");
    core.proxies = json::array{FakeCore::group(group, QStringLiteral("selector"), {"a", member, automatic}),
                               FakeCore::group(automatic, QStringLiteral("urltest"), {member}, member, false)};
    initCore(QStringLiteral("running"));
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 2; }));
    openScreen(QStringLiteral("ProxiesPage"));
    ASSERT_TRUE(waitUntil([&] { return tileOf(member) != nullptr && tileOf(automatic) != nullptr; }));
    // The tab, the title and the subtitle all show their text without the control characters.
    EXPECT_EQ(find(QStringLiteral("tab0"))->property("text").toString(), QStringLiteral("pickgpj.exe"));
    EXPECT_EQ(textOf(find(QStringLiteral("memberTitle"), tileOf(member))), QStringLiteral("nodelanif"));
    EXPECT_EQ(textOf(find(QStringLiteral("memberSubtitle"), tileOf(automatic))), QStringLiteral("nodelanif"));

    // The tap sends the unaltered tag, and the library records the selection under the unaltered
    // group tag.
    click(tileOf(member));
    ASSERT_TRUE(waitUntil([&] { return lib->selectedProxies.peek().value(group) == member; }));
}

TEST_F(ProxiesScreenTest, SingleTestShowsARingAndKeepsTheOldDelayWhenItFails)
{
    core.proxies = json::array{FakeCore::group(QStringLiteral("proxy"), QStringLiteral("selector"), {"a", "b"})};
    initCore(QStringLiteral("running"));
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 1; }));
    // a already has a stored delay of 80 before any test is run.
    lib->proxyDelays.set({{"a", 80}});
    // The fake core answers 0 for a and 230 for b. Any other tag gets 100.
    core.delays = {{QStringLiteral("a"), 0}, {QStringLiteral("b"), 230}};
    // The reply is delayed by 150 ms so that the progress ring is on screen long enough to be
    // seen.
    core.on(QStringLiteral("core.testDelay"), [this](const json::value &params) {
        json::object r;
        r["delay"] = core.delays.value(json::optString(params.as_object(), "tag").value_or(QString()), 100);
        return FakeCore::Reply::ok(r).after(150ms);
    });
    openScreen(QStringLiteral("ProxiesPage"));
    ASSERT_TRUE(waitUntil([&] { return shownMembers().size() == 2; }));

    app.delayTestUrl.set(QStringLiteral("https://probe.example/generate_204"));
    clickNamed(QStringLiteral("delayButton"), tileOf(QStringLiteral("b")));
    // The ring shows while the reply is pending. Once "b 230ms" is shown, the ring is gone.
    EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("delayRing"), tileOf(QStringLiteral("b"))) != nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return shownMembers().contains(QStringLiteral("b 230ms")); }));
    EXPECT_EQ(find(QStringLiteral("delayRing"), tileOf(QStringLiteral("b"))), nullptr);
    // The Delay Test URL setting goes with the test.
    EXPECT_EQ(json::optString(core.requests.last().params.as_object(), "url"),
              QStringLiteral("https://probe.example/generate_204"));

    // A measurement of 0 is not stored: the earlier delay stays.
    clickNamed(QStringLiteral("delayButton"), tileOf(QStringLiteral("a")));
    // Waiting for the tag to enter the testing set and then leave it ensures the reply has been
    // handled before the stored delay is checked.
    ASSERT_TRUE(waitUntil([&] { return proxies().testingTags().contains(QStringLiteral("a")); }));
    ASSERT_TRUE(waitUntil([&] { return proxies().testingTags().isEmpty(); }));
    // The reply of 0 was not stored, so a keeps 80 and its label still shows it.
    EXPECT_EQ(lib->proxyDelays.peek().value(QStringLiteral("a")), 80);
    EXPECT_TRUE(shownMembers().contains(QStringLiteral("a 80ms")));

    // A failed request is logged only.
    core.on(QStringLiteral("core.testDelay"), FakeCore::Reply::error(-32000, QStringLiteral("timeout")));
    // A failed request writes a warning with the delay category to the log and adds nothing to the
    // user-facing errors.
    clickNamed(QStringLiteral("delayButton"), tileOf(QStringLiteral("b")));
    ASSERT_TRUE(waitUntil([&] { return !logged(QStringLiteral("testDelay(b) error: ")).isEmpty(); }));
    EXPECT_TRUE(logged(QStringLiteral("testDelay(b) error: "))[0].contains(QStringLiteral("[WARNING] [delay]")));
    EXPECT_TRUE(errors.isEmpty());
}

// A member whose test failed keeps "......" and tells why in the core's words, on hover and to
// the keyboard; a later good measurement drops the reason.
TEST_F(ProxiesScreenTest, AFailedTestOffersTheCoresReason)
{
    core.proxies = json::array{FakeCore::group(QStringLiteral("proxy"), QStringLiteral("selector"), {"a", "b"})};
    initCore(QStringLiteral("running"));
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 1; }));
    // The handler captures this flag by reference, so setting it later changes the next reply.
    bool fail = true;
    core.on(QStringLiteral("core.testDelay"), [&fail](const json::value &) {
        json::object r;
        // A failing reply carries a delay of 0 together with the core's error text.
        r["delay"] = fail ? 0 : 120;
        if (fail)
            r["error"] = "dial tcp 192.0.2.1:443: connection refused";
        return FakeCore::Reply::ok(r);
    });
    openScreen(QStringLiteral("ProxiesPage"));
    ASSERT_TRUE(waitUntil([&] { return shownMembers().size() == 2; }));

    clickNamed(QStringLiteral("delayButton"), tileOf(QStringLiteral("a")));
    QQuickItem *label = nullptr;
    // The error is read from the delay button's parent, the latency item, which is also the item
    // that owns the tooltip.
    ASSERT_TRUE(waitUntil([&] {
        label = find(QStringLiteral("delayButton"), tileOf(QStringLiteral("a")));
        return label
            && label->parentItem()->property("error").toString()
            == QStringLiteral("dial tcp 192.0.2.1:443: connection refused");
    }));
    EXPECT_TRUE(shownMembers().contains(QStringLiteral("a ......")));
    QQuickItem *latency = label->parentItem();
    // The tooltip is the label's own: shown while the pointer rests on it.
    QTest::mouseMove(window, latency->mapToScene(QPointF(latency->width() / 2, latency->height() / 2)).toPoint());
    QObject *tip = nullptr;
    for (QObject *child : latency->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickToolTipAttached") == 0)
            tip = child;
    }
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("dial tcp 192.0.2.1:443: connection refused"));
    EXPECT_TRUE(waitUntil([&] { return tip->property("visible").toBool(); }));
    // b was never tested, so it has no error.
    EXPECT_EQ(proxies().delayError(QStringLiteral("b")), QString());

    // A successful measurement on the next test clears the error, both in the view model and on
    // the latency item.
    fail = false;
    clickNamed(QStringLiteral("delayButton"), tileOf(QStringLiteral("a")));
    EXPECT_TRUE(waitUntil([&] { return shownMembers().contains(QStringLiteral("a 120ms")); }));
    EXPECT_EQ(proxies().delayError(QStringLiteral("a")), QString());
    EXPECT_EQ(latency->property("error").toString(), QString());
}

// Many groups: the tab bar keeps to the room beside the expand button, clips its tabs, and scrolls
// by the wheel (vertical wheels too) so that the last tab can be reached and read.
TEST_F(ProxiesScreenTest, ManyTabsScrollInsideTheirBar)
{
    QList<ProxyGroup> list;
    for (int i = 0; i < 9; ++i)
        list << makeGroup(QStringLiteral("A rather long group name %1").arg(i), {"a"});
    lib->proxyGroups.set(list);
    openScreen(QStringLiteral("ProxiesPage"), 480, 600);
    QQuickItem *bar = waitFor(QStringLiteral("groupTabs"));
    ASSERT_NE(bar, nullptr);
    QQuickItem *expand = find(QStringLiteral("expandGroups"));
    ASSERT_NE(expand, nullptr);
    EXPECT_TRUE(bar->clip());
    const qreal expandLeft = expand->mapToScene(QPointF(0, 0)).x();
    // The bar's right edge ends no further right than the expand button's left edge, with half a
    // pixel allowed for rounding.
    EXPECT_LE(bar->mapToScene(QPointF(bar->width(), 0)).x(), expandLeft + 0.5);

    // The bar's content item carries the scroll state (contentX, contentWidth and the end flags).
    // A content width above the bar's width shows that the tabs overflow.
    auto *tabs = bar->property("contentItem").value<QQuickItem *>();
    ASSERT_NE(tabs, nullptr);
    EXPECT_GT(tabs->property("contentWidth").toReal(), bar->width());
    const QPoint over = bar->mapToScene(QPointF(bar->width() / 2, bar->height() / 2)).toPoint();
    // A mouse wheel turned down moves the tabs to the left, step by step, up to the end of the bar.
    const auto wheel = [&](int dy) {
        // Only a vertical angle delta is sent, so the bar must turn vertical wheel turns into
        // horizontal scrolling. A value of -120 is one notch turned down.
        QWheelEvent event(over, window->mapToGlobal(over), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window, &event);
    };
    wheel(-120);
    EXPECT_TRUE(waitUntil([&] { return tabs->property("contentX").toReal() > 0; }));
    // waitUntil evaluates the lambda repeatedly, so each check turns the wheel one more notch
    // until the bar reports its end.
    EXPECT_TRUE(waitUntil([&] {
        wheel(-120);
        return tabs->property("atXEnd").toBool();
    }));
    // The last tab ends inside the bar, left of the expand button.
    QQuickItem *lastTab = find(QStringLiteral("tab8"));
    ASSERT_NE(lastTab, nullptr);
    const qreal lastRight = lastTab->mapToScene(QPointF(lastTab->width(), 0)).x();
    // The streamed scroll values are printed only when the check fails.
    EXPECT_LE(lastRight, expandLeft + 0.5) << "contentX " << tabs->property("contentX").toReal() << " contentWidth "
                                           << tabs->property("contentWidth").toReal() << " width " << tabs->width()
                                           << " originX " << tabs->property("originX").toReal();
    // The last tab's right edge lies right of the bar's left edge, so the tab is within view.
    EXPECT_GT(lastRight, bar->mapToScene(QPointF(0, 0)).x());
    // And back up.
    EXPECT_TRUE(waitUntil([&] {
        // Turning upward scrolls back the same way until the beginning is reached.
        wheel(120);
        return tabs->property("atXBeginning").toBool();
    }));
}

TEST_F(ProxiesScreenTest, GroupTestLocksTheButtonClearsTheGroupAndMergesTheResults)
{
    core.proxies = json::array{FakeCore::group(QStringLiteral("proxy"), QStringLiteral("selector"), {"a", "b"}),
                               FakeCore::group(QStringLiteral("other"), QStringLiteral("selector"), {"c"})};
    initCore(QStringLiteral("running"));
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 2; }));
    lib->proxyDelays.set({{"a", 80}, {"b", 90}, {"c", 70}});
    // The group test answers after 200 ms with new delays for a and b only.
    core.on(QStringLiteral("core.testGroupDelay"), [](const json::value &) {
        json::object r;
        r["a"] = 120;
        r["b"] = 1500;
        return FakeCore::Reply::ok(r).after(200ms);
    });
    openScreen(QStringLiteral("ProxiesPage"));
    QQuickItem *button = waitFor(QStringLiteral("speedTestButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isEnabled());

    click(button);
    EXPECT_TRUE(waitUntil([&] { return !button->isEnabled() && find(QStringLiteral("busyRing"), button) != nullptr; }));
    // While the test runs, the delays of the tested group's members are removed from the library,
    // and c's delay is kept.
    EXPECT_EQ(lib->proxyDelays.peek(), (DelayMap{{"c", 70}})) << "the tested group's delays are cleared meanwhile";
    EXPECT_TRUE(waitUntil([&] { return shownMembers() == QStringList{"a ......", "b ......"}; }));
    // This press comes while the button is disabled, and the count check below shows it sent
    // nothing.
    click(button);

    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }));
    EXPECT_EQ(core.count(QStringLiteral("core.testGroupDelay")), 1) << "a second press is impossible";
    // Each group test request carries the delay URL from the app settings.
    for (const FakeCore::Request &r : core.requests) {
        if (r.method == QLatin1String("core.testGroupDelay"))
            EXPECT_EQ(json::optString(r.params.as_object(), "url"), app.delayTestUrl.peek());
    }
    // The results are merged into the stored delays, and the other group's entry is untouched.
    EXPECT_EQ(lib->proxyDelays.peek(), (DelayMap{{"a", 120}, {"b", 1500}, {"c", 70}}));
    EXPECT_TRUE(waitUntil([&] { return shownMembers() == QStringList{"a 120ms", "b 1500ms"}; }));
    EXPECT_EQ(find(QStringLiteral("busyRing"), button), nullptr);

    // A failed test leaves the delays cleared and logs.
    core.on(QStringLiteral("core.testGroupDelay"), FakeCore::Reply::error(-32000, QStringLiteral("busy")));
    // After a failed group test, a and b stay without delays, the failure is logged, and the user
    // is shown no error.
    click(button);
    ASSERT_TRUE(waitUntil([&] { return !logged(QStringLiteral("testGroupDelay(proxy) failed: ")).isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }));
    EXPECT_EQ(lib->proxyDelays.peek(), (DelayMap{{"c", 70}}));
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ProxiesScreenTest, SortAndGroupDialogs)
{
    lib->proxyGroups.set(
        {makeGroup(QStringLiteral("proxy"), {"b", "a", "c"}), makeGroup(QStringLiteral("second"), {"z"})});
    // a has no delay, so its label shows "......" and it sorts last under the delay order.
    lib->proxyDelays.set({{"c", 10}, {"b", 20}});
    openScreen(QStringLiteral("ProxiesPage"));
    // The default order is the report order b a c.
    ASSERT_TRUE(waitUntil([&] { return shownMembers() == QStringList{"b 20ms", "a ......", "c 10ms"}; }));

    clickNamed(QStringLiteral("sortButton"));
    ASSERT_TRUE(waitUntil([&] { return popup(QStringLiteral("sortDialog"))->property("opened").toBool(); }));
    EXPECT_EQ(popup(QStringLiteral("sortDialog"))->property("title").toString(), QStringLiteral("Sort By"));
    // This choice sets the delay order, giving c (10), b (20), then a with no delay.
    clickNamed(QStringLiteral("choice2"));
    EXPECT_EQ(proxies().sortOrder.peek(), SortType::delay);
    EXPECT_TRUE(waitUntil([&] { return shownMembers() == QStringList{"c 10ms", "b 20ms", "a ......"}; }));
    // The dialog closes itself after a choice is made.
    EXPECT_TRUE(waitUntil([&] { return !popup(QStringLiteral("sortDialog"))->property("visible").toBool(); }));

    clickNamed(QStringLiteral("expandGroups"));
    ASSERT_TRUE(waitUntil([&] { return popup(QStringLiteral("groupDialog"))->property("opened").toBool(); }));
    // Choosing the second entry switches to the second group's tab, whose only member is z.
    clickNamed(QStringLiteral("choice1"));
    EXPECT_TRUE(waitUntil([&] { return currentTab() == 1 && shownMembers() == QStringList{"z ......"}; }));

    // The order outlives the screen.
    closeScreen();
    openScreen(QStringLiteral("ProxiesPage"));
    EXPECT_TRUE(waitUntil([&] { return shownMembers() == QStringList{"c 10ms", "b 20ms", "a ......"}; }));
}

TEST_F(ProxiesScreenTest, FloatingButtonsHideWhileScrollingDown)
{
    QStringList members;
    // 300 members make the list long enough to scroll in a window 500 high.
    for (int i = 0; i < 300; ++i)
        members << QStringLiteral("node-%1").arg(i);
    lib->proxyGroups.set({makeGroup(QStringLiteral("proxy"), members)});
    openScreen(QStringLiteral("ProxiesPage"), 600, 500);
    QQuickItem *fabs = find(QStringLiteral("proxiesFabs"));
    QQuickItem *list = waitFor(QStringLiteral("memberList"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(fabs->property("shown").toBool());

    // The small step of 3 leaves the buttons shown. Moving down to 200 hides them. Moving back up
    // by 3 keeps them hidden, and moving up by 97 shows them again.
    list->setProperty("contentY", 3.0); // a slow step changes nothing
    EXPECT_TRUE(fabs->property("shown").toBool());
    list->setProperty("contentY", 200.0);
    EXPECT_FALSE(fabs->property("shown").toBool());
    list->setProperty("contentY", 197.0);
    EXPECT_FALSE(fabs->property("shown").toBool());
    list->setProperty("contentY", 100.0);
    EXPECT_TRUE(fabs->property("shown").toBool());
}
