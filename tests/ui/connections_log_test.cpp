// The connections view and the log view: their list models row by row (with the model tester
// attached before any data), and the screens against the fake core.
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "screenfixture.h"
#include "ui/connectionsmodel.h"
#include "ui/logviewmodel.h"
#include "util/logfeed.h"

using namespace norvane;
using namespace testing_support;

namespace {

// Builds one connection record in the shape the fake core returns from core.queryConnections; the
// rule has a non-empty default so a test can pass "" to check a connection without one.
json::object connection(qint64 id, const char *destination, const char *outbound, qint64 up, qint64 down,
                        qint64 startedAt, const char *rule = "domain_suffix=example.com")
{
    return json::object{{"id", id},
                        {"inbound", "mixed-in"},
                        {"source", "127.0.0.1:50000"},
                        {"destination", destination},
                        {"network", "tcp"},
                        {"outbound", outbound},
                        {"chain", json::array{"Proxy", outbound}},
                        {"rule", rule},
                        {"upload", up},
                        {"download", down},
                        {"started_at", startedAt}};
}

} // namespace

class ConnectionsViewTest : public ScreenFixture
{
protected:
    void SetUp() override
    {
        ScreenFixture::SetUp();
        // Each reading is answered with the current contents of open, or with error -32000 and
        // queryError while that is set, so a test changes what the core reports just by assigning
        // these fields between readings.
        core.on(QStringLiteral("core.queryConnections"), [this](const json::value &) {
            if (!queryError.isEmpty())
                return FakeCore::Reply::error(-32000, queryError);
            return FakeCore::Reply::ok(json::object{{"connections", open}, {"upload", 0}, {"download", 0}});
        });
        core.on(QStringLiteral("core.closeConnection"), [this](const json::value &params) {
            const json::value *id = params.as_object().if_contains("id");
            // An id given as a string stands for closing everything and is recorded as "all"; any
            // other id is recorded as its number, so closeRequests reads like {"7"} or {"2",
            // "all"}.
            closeRequests << (id && id->is_string() ? QStringLiteral("all") : QString::number(id->to_number<qint64>()));
            return FakeCore::Reply::ok(json::object{{"closed", 1}});
        });
        initCore(QStringLiteral("running"));
    }
    void TearDown() override
    {
        // The shared connections model is stopped and unbound before the fixture's own teardown
        // runs, so no reading is left going against lib.
        models.connections.setActive(false);
        models.connections.bind(nullptr);
        ScreenFixture::TearDown();
    }
    // Gives the destinations in row order, so one comparison checks both which rows exist and how
    // they are sorted.
    static QStringList destinations(const ConnectionsModel &model)
    {
        QStringList out;
        for (int i = 0; i < model.rowCount(); ++i)
            out << model.data(model.index(i), ConnectionsModel::DestinationRole).toString();
        return out;
    }

    json::array open;
    QString queryError;
    QStringList closeRequests;
};

TEST_F(ConnectionsViewTest, TheListFollowsTheCoreRowByRowAndSorts)
{
    // One fixed instant feeds both the model's clock and the started_at values, so durations come
    // out exact rather than depending on when the test runs.
    static constexpr qint64 now = 1'700'000'000'000;
    ConnectionsModel model(nullptr);
    // The tester is attached before any data, so every insert, removal and change the model
    // signals is checked, and Fatal ends the test at the first inconsistency.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.now = [] { return now; };
    model.setInterval(20);
    model.bind(lib.get());
    open = json::array{connection(1, "a.example.com:443", "node-1", 100, 5000, now - 65'000),
                       connection(2, "b.example.com:80", "node-2", 900, 10, now - 5'000, "")};
    model.setActive(true);
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 2; }));
    // Longest first by default.
    EXPECT_EQ(destinations(model), (QStringList{"a.example.com:443", "b.example.com:80"}));
    EXPECT_EQ(model.data(model.index(0), ConnectionsModel::ChainRole).toString(), QStringLiteral("Proxy → node-1"));
    // Connection 1 started 65,000 ms before now, one minute five seconds, shown as 01:05; its 5000
    // bytes down divided by 1024 give about 4.88, shown as 4.9 KB.
    EXPECT_EQ(model.data(model.index(0), ConnectionsModel::DurationRole).toString(), QStringLiteral("01:05"));
    EXPECT_EQ(model.data(model.index(0), ConnectionsModel::DownloadTextRole).toString(), QStringLiteral("4.9 KB"));
    EXPECT_EQ(model.data(model.index(1), ConnectionsModel::RuleRole).toString(), QString());

    // Sorting: numbers start from the largest, names from A; the same column again turns round.
    model.sortBy(QStringLiteral("upload"));
    // Upload sorts largest first: b sent 900 and a sent 100, so b leads; the second call on the
    // same column reverses it to a then b.
    EXPECT_EQ(destinations(model), (QStringList{"b.example.com:80", "a.example.com:443"}));
    model.sortBy(QStringLiteral("upload"));
    EXPECT_EQ(destinations(model), (QStringList{"a.example.com:443", "b.example.com:80"}));
    model.sortBy(QStringLiteral("destination"));
    // A text column starts ascending, from A.
    EXPECT_TRUE(model.ascending());
    EXPECT_EQ(destinations(model), (QStringList{"a.example.com:443", "b.example.com:80"}));

    // New bytes change their roles only, not the rows.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Only connection 1's download changes, from 5000 to 9000, with the same ids, so the model has
    // to update that row in place: no inserts, no reset, at least one dataChanged.
    open = json::array{connection(1, "a.example.com:443", "node-1", 100, 9000, now - 65'000),
                       connection(2, "b.example.com:80", "node-2", 900, 10, now - 5'000, "")};
    ASSERT_TRUE(
        waitUntil([&] { return model.data(model.index(0), ConnectionsModel::DownloadRole).toDouble() == 9000; }));
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_GE(changed.count(), 1);

    // The core reports one closed: it leaves at once, before the next reading.
    model.setActive(false);
    // Reading is switched off first because open still lists connection 1: a later reading would
    // bring it back, so only the close event can explain the row leaving.
    core.notify(QStringLiteral("event.connEvent"),
                json::object{{"type", "close"}, {"id", 1}, {"upload", 1}, {"download", 2}});
    EXPECT_TRUE(waitUntil([&] { return destinations(model) == QStringList{"b.example.com:80"}; }));

    // Close one, close all: the core is asked with the id, then with "all".
    model.close(QStringLiteral("2"));
    // With reading off and open still listing connection 2, the count reaching zero shows the
    // model drops the closed row itself once the core is asked.
    EXPECT_TRUE(waitUntil([&] { return closeRequests == QStringList{"2"} && model.rowCount() == 0; }));
    open = json::array{connection(3, "c.example.com:443", "node-1", 1, 1, now)};
    // refresh reads once even while the model is inactive, which brings in connection 3.
    model.refresh();
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 1; }));
    // open is emptied before closeAll so that any reading after the close agrees with an empty
    // list.
    open = json::array{};
    model.closeAll();
    EXPECT_TRUE(waitUntil([&] { return closeRequests.size() == 2 && model.rowCount() == 0; }));
    EXPECT_EQ(closeRequests.last(), QStringLiteral("all"));

    // A reading that fails says so in the user's language and keeps what was shown.
    queryError = QStringLiteral("busy");
    // The expected error text is the Chinese one once the locale is zh; the locale is set back to
    // en at the end of the test.
    LocaleSettings::instance().setLocale(AppLocale::zh);
    // (A reading may still be on its way; each try asks again.)
    EXPECT_TRUE(waitUntil([&] {
        model.refresh();
        return model.error() == QStringLiteral("无法读取连接：busy");
    })) << qPrintable(model.error());
    queryError.clear();
    EXPECT_TRUE(waitUntil([&] {
        model.refresh();
        return model.error().isEmpty();
    }));
    LocaleSettings::instance().setLocale(AppLocale::en);
}

// Opened from Home's Connections card; reads while shown, closes from its rows.
TEST_F(ConnectionsViewTest, TheScreenListsAndClosesConnections)
{
    // The screen shows the shared connections model, so that one is bound to lib here, with a
    // short reading interval.
    models.connections.bind(lib.get());
    models.connections.setInterval(30);
    // The destination holds markup so the test can check the row shows it as literal text rather
    // than rendering it.
    open = json::array{
        connection(7, "<b>broken</b>.example.com:443", "bad-node", 0, 0, QDateTime::currentMSecsSinceEpoch())};
    openScreen(QStringLiteral("ConnectionsPage"));
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("connection_7")) != nullptr; }));
    QQuickItem *row = find(QStringLiteral("connection_7"));
    EXPECT_EQ(textOf(find(QStringLiteral("connectionDestination"), row)),
              QStringLiteral("<b>broken</b>.example.com:443"));
    EXPECT_EQ(find(QStringLiteral("connectionDestination"), row)->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(textOf(find(QStringLiteral("connectionRoute"), row)),
              QStringLiteral("mixed-in (tcp) · Proxy → bad-node · domain_suffix=example.com"));
    clickNamed(QStringLiteral("closeConnection"), row);
    EXPECT_TRUE(waitUntil([&] { return closeRequests == QStringList{"7"}; }));
    // With the core reporting nothing, the next reading empties the list and the screen's
    // empty-state item appears.
    open = json::array{};
    EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("connectionsEmpty")) != nullptr; }));
    closeScreen();
    EXPECT_FALSE(models.connections.active()) << "read only while shown";
}

class LogViewTest : public ScreenFixture
{
protected:
    // Every entry carries the same fixed timestamp, so time texts such as 10:00:01.005 can be
    // compared as fixed strings.
    static LogEntry entry(LogLevel level, const QString &message)
    {
        return LogEntry{level, message, QDateTime(QDate(2026, 12, 17), QTime(10, 0, 1, 5))};
    }
    static QStringList messagesOf(const LogViewModel &model)
    {
        QStringList out;
        for (int i = 0; i < model.rowCount(); ++i)
            out << model.data(model.index(i), LogViewModel::MessageRole).toString();
        return out;
    }
};

TEST_F(LogViewTest, BoundedFilteredAndPausable)
{
    LogViewModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setCapacity(4);
    model.setMinimumLevel(0);
    for (int i = 1; i <= 6; ++i)
        model.append(entry(i % 2 ? LogLevel::info : LogLevel::error, QStringLiteral("line %1").arg(i)),
                     i % 3 ? LogFeed::Source::app : LogFeed::Source::core);
    // Only the newest four are kept.
    EXPECT_EQ(messagesOf(model), (QStringList{"line 3", "line 4", "line 5", "line 6"}));
    EXPECT_EQ(model.data(model.index(0), LogViewModel::SourceRole).toString(), QStringLiteral("core"));
    EXPECT_EQ(model.data(model.index(0), LogViewModel::TimeRole).toString(), QStringLiteral("10:00:01.005"));

    model.setMinimumLevel(3);
    EXPECT_EQ(messagesOf(model), (QStringList{"line 4", "line 6"}));
    model.setFilterText(QStringLiteral("LINE 6"));
    EXPECT_EQ(messagesOf(model), QStringList{"line 6"});
    model.setFilterText({});

    // Paused: new lines wait; resumed: they show.
    model.setPaused(true);
    model.append(entry(LogLevel::error, QStringLiteral("line 7")), LogFeed::Source::core);
    model.append(entry(LogLevel::info, QStringLiteral("quiet")), LogFeed::Source::app);
    // The bound holds while paused: line 4 left memory, so it left the view too.
    EXPECT_EQ(messagesOf(model), QStringList{"line 6"});
    EXPECT_EQ(model.pending(), 1);
    model.setPaused(false);
    EXPECT_EQ(messagesOf(model), (QStringList{"line 6", "line 7"}));
    EXPECT_EQ(model.pending(), 0);
    // Each shown row becomes source, month-day, time, level in brackets and message, joined by
    // newlines with none after the last.
    EXPECT_EQ(model.shownText(),
              QStringLiteral("core 12-17 10:00:01.005 [ERROR] line 6\n"
                             "core 12-17 10:00:01.005 [ERROR] line 7"))
        << qPrintable(model.shownText());

    // A thousand lines later memory holds four.
    for (int i = 0; i < 1000; ++i)
        model.append(entry(LogLevel::error, QStringLiteral("flood %1").arg(i)), LogFeed::Source::core);
    // Capacity 4 still holds after 1000 appends: only the newest four floods stay, the last being
    // flood 999.
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(messagesOf(model).last(), QStringLiteral("flood 999"));
}

// The core's lines and the app's lines reach the log view as they are written.
TEST_F(LogViewTest, TheScreenShowsTheCoresAndTheAppsLines)
{
    initCore(QStringLiteral("running"));
    models.log.clear();
    // The model is cleared so lines from earlier tests cannot satisfy the checks, and level 1 lets
    // the info line from the app through.
    models.log.setMinimumLevel(1);
    openScreen(QStringLiteral("LogPage"));
    // The expected texts below show core level 2 coming out as ERROR and the app's line as INFO
    // with its category in brackets.
    core.notify(QStringLiteral("event.log"),
                json::object{{"level", 2}, {"message", "outbound bad-node: dial 192.0.2.1:443: connection refused"}});
    appLog(QStringLiteral("profile"), QStringLiteral("profile activated"));
    const auto shows = [&](const QString &text) {
        for (QQuickItem *line : findAll(QStringLiteral("logLine"))) {
            if (textOf(line).contains(text))
                return true;
        }
        return false;
    };
    // Columns are padded: the level name is filled to eight characters and the source to five, so
    // ERROR gets three spaces and app gets two.
    EXPECT_TRUE(waitUntil([&] { return shows(QStringLiteral("ERROR   core outbound bad-node: dial 192.0.2.1:443")); }));
    EXPECT_TRUE(waitUntil([&] { return shows(QStringLiteral("INFO    app  [profile] profile activated")); }));
    // Filtering by text from the screen's field.
    QQuickItem *field = find(QStringLiteral("logFilter"));
    ASSERT_NE(field, nullptr);
    // The filter is set on the model, not typed into the field; the field then showing bad-node
    // proves the screen follows the model.
    models.log.setFilterText(QStringLiteral("bad-node"));
    EXPECT_TRUE(waitUntil([&] { return findAll(QStringLiteral("logLine")).size() == 1; }));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("bad-node"));
    models.log.setFilterText({});
}
