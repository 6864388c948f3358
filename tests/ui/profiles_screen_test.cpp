// The Profiles screen through its QML against the app state, the subscription service (with a local
// HTTP server) and the fake core: the cards, adding, updating, editing and removing.
#include <QAbstractItemModelTester>
#include <QDir>
#include <QTemporaryDir>
#include <QUrl>

#include "httptestserver.h"
#include "screenfixture.h"

using namespace norvane;
using namespace testing_support;

namespace {

const QByteArray kConfig = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";

// Builds a profile whose type follows the address: with a url it is ProfileType::url, without one
// it is ProfileType::file. Its time is now, so its card reads "a moment ago" unless a test moves
// the time back. The interval defaults to 0.
Profile makeProfile(const QString &file, const QString &name, const std::optional<QString> &url = std::nullopt,
                    int interval = 0)
{
    Profile p;
    p.file = file;
    p.name = name;
    p.type = url ? ProfileType::url : ProfileType::file;
    p.time = QDateTime::currentDateTime();
    p.url = url;
    p.interval = interval;
    return p;
}

} // namespace

// Builds on ScreenFixture (app state, models, fake core, QML window, error and message capture)
// with helpers for the cards and the popups. A local HTTP server serves the subscriptions. A
// QAbstractItemModelTester in Fatal mode watches the profiles model, so any inconsistent row or
// data signal stops the test.
class ProfilesScreenTest : public ScreenFixture
{
protected:
    void SetUp() override
    {
        ScreenFixture::SetUp();
        // 600 * 1000 ms is ten minutes, so no age refresh fires during an ordinary test. Tests
        // that need ticks set a shorter interval themselves.
        models.profiles.setTickInterval(600 * 1000);
        // Created after the base SetUp, once models.profiles exists, so the tester sees every
        // change the test makes.
        tester = std::make_unique<QAbstractItemModelTester>(&models.profiles,
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override
    {
        ScreenFixture::TearDown();
        // The tester is released only after the base teardown.
        tester.reset();
    }

    // Profiles with their files in the profiles directory.
    void setProfiles(const QList<Profile> &list, const std::optional<QString> &selected = std::nullopt)
    {
        // Each profile's file is written before the list is published, so anything that reacts to
        // the new list finds a readable config in the profiles directory.
        for (const Profile &p : list)
            writeProfile(p.file, kConfig);
        app.profiles.set(list);
        // Set after the list. std::nullopt leaves no profile selected.
        app.selectedFile.set(selected);
    }
    // Waits for the delegate named after its row. Index 2 looks for "profileCard2".
    QQuickItem *card(int index) { return waitFor(QStringLiteral("profileCard%1").arg(index)); }
    // Finds the named child inside that card only, so the same name on another card is never
    // picked up.
    QString textIn(int index, const char *name) { return textOf(find(QString::fromLatin1(name), card(index))); }
    // Reads the stored names from the app state, not the drawn text. The reorder test depends on
    // this to show that the stored name is untouched.
    QStringList names() const
    {
        QStringList out;
        for (const Profile &p : app.profiles.peek())
            out << p.name;
        return out;
    }
    QObject *dialogNamed(const char *name) { return popup(QString::fromLatin1(name)); }
    // A popup that is not found counts as not open.
    bool isOpen(const char *name) { return dialogNamed(name) && dialogNamed(name)->property("opened").toBool(); }
    // Closed and gone from the screen (its closing animation, which still blocks input, has ended).
    bool isClosed(const char *name) { return dialogNamed(name) && !dialogNamed(name)->property("visible").toBool(); }
    void setField(const char *dialog, const char *field, const QString &text)
    {
        // Sets the text property directly instead of typing, so the dialog sees the whole value at
        // once.
        QObject *f = dialogNamed(dialog)->findChild<QObject *>(QString::fromLatin1(field));
        // ASSERT in a void helper returns only from the helper. The calling test goes on after the
        // failure is recorded.
        ASSERT_NE(f, nullptr) << field;
        f->setProperty("text", text);
    }
    void press(const char *dialog, const char *button)
    {
        auto *b = dialogNamed(dialog)->findChild<QQuickItem *>(QString::fromLatin1(button));
        ASSERT_NE(b, nullptr) << button;
        click(b);
    }

    // Reset in TearDown, after the base teardown.
    std::unique_ptr<QAbstractItemModelTester> tester;
    // One server per test. Routes are added by each test. A path with no route answers 404, as the
    // add-from-URL test shows with "/nothing".
    HttpTestServer http;
};

// Before any profile exists, the hint is shown and the list is absent. Setting a profile while the
// screen is open swaps them without reopening.
TEST_F(ProfilesScreenTest, EmptyListShowsTheHint)
{
    openScreen(QStringLiteral("ProfilesPage"));
    EXPECT_NE(find(QStringLiteral("profilesEmpty")), nullptr);
    EXPECT_EQ(find(QStringLiteral("profileList")), nullptr);
    setProfiles({makeProfile(QStringLiteral("a.json"), QStringLiteral("A"))});
    EXPECT_NE(card(0), nullptr);
    EXPECT_EQ(find(QStringLiteral("profilesEmpty")), nullptr);
}

// The breakpoint is strictly above 400: a width of 400 still gives one column and 401 gives two.
TEST_F(ProfilesScreenTest, TwoColumnsAbove400Units)
{
    setProfiles({makeProfile(QStringLiteral("a.json"), QStringLiteral("A")),
                 makeProfile(QStringLiteral("b.json"), QStringLiteral("B")),
                 makeProfile(QStringLiteral("c.json"), QStringLiteral("C"))});
    const struct
    {
        int width;
        int columns;
    } cases[] = {{380, 1}, {400, 1}, {401, 2}, {800, 2}};
    // Opened at 800 and then resized through each case. The last case is 800, so the position
    // checks below run in two columns.
    openScreen(QStringLiteral("ProfilesPage"), 800);
    for (const auto &c : cases) {
        resize(c.width);
        EXPECT_EQ(find(QStringLiteral("profileCards"))->property("columns").toInt(), c.columns) << c.width;
    }
    // Two columns: the third card goes below the first; the spacing is 20 both ways.
    ASSERT_TRUE(waitUntil([&] { return card(2)->y() > 0; }));
    // With two columns the second card starts one card width plus the 20 spacing to the right. The
    // third wraps to x 0, one card height plus 20 down.
    EXPECT_EQ(card(1)->x(), card(0)->width() + 20);
    EXPECT_EQ(card(2)->x(), 0);
    EXPECT_EQ(card(2)->y(), card(0)->height() + 20);
}

TEST_F(ProfilesScreenTest, CardShowsTypeUsageAgeAndExpiry)
{
    // The name holds markup to check that the card draws it as plain text, not as italics.
    Profile sub = makeProfile(QStringLiteral("s.json"), QStringLiteral("<i>My</i> subscription"),
                              QStringLiteral("https://example.com/s"), 24);
    // Five minutes old, which the card must render as "5 minutes ago".
    sub.time = QDateTime::currentDateTime().addSecs(-5 * 60);
    SubscriptionInfo info;
    // 1 GiB up plus 512 MiB down is 1.5 GiB used out of 10 GiB. The card shows these 1024-based
    // sizes as "1.5 GB / 10.0 GB".
    info.upload = 1024LL * 1024 * 1024;
    info.download = 512LL * 1024 * 1024;
    info.total = 10LL * 1024 * 1024 * 1024;
    // 5 January 2031 is drawn as "31.01.05": two-digit year, then month, then day.
    info.expire = QDateTime(QDate(2031, 1, 5), QTime(12, 0)).toSecsSinceEpoch();
    sub.userinfo = info;
    Profile local = makeProfile(QStringLiteral("l.json"), QStringLiteral("local.yaml"));
    SubscriptionInfo noQuota;
    // An expire of 0 means no expiry. The file card checks below show neither a usage bar nor an
    // expiry line, even with userinfo set.
    noQuota.expire = 0;
    local.userinfo = noQuota;
    // The file profile is selected, so card 0 must start unselected.
    setProfiles({sub, local}, QStringLiteral("l.json"));
    openScreen(QStringLiteral("ProfilesPage"));

    EXPECT_EQ(textIn(0, "profileName"), QStringLiteral("<i>My</i> subscription"));
    EXPECT_EQ(find(QStringLiteral("profileName"), card(0))->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(textIn(0, "profileType"), QStringLiteral("URL"));
    EXPECT_EQ(textIn(0, "profileUsage"), QStringLiteral("1.5 GB / 10.0 GB"));
    EXPECT_NE(find(QStringLiteral("usageBar"), card(0)), nullptr);
    EXPECT_EQ(textIn(0, "profileAge"), QStringLiteral("5 minutes ago"));
    EXPECT_EQ(textIn(0, "profileExpiry"), QStringLiteral("31.01.05"));
    EXPECT_NE(find(QStringLiteral("updateButton"), card(0)), nullptr);
    EXPECT_FALSE(card(0)->property("selected").toBool());

    EXPECT_EQ(textIn(1, "profileType"), QStringLiteral("FILE"));
    EXPECT_EQ(find(QStringLiteral("usageBar"), card(1)), nullptr);
    EXPECT_EQ(find(QStringLiteral("profileExpiry"), card(1)), nullptr);
    // A file has nothing to download; its button picks the file again.
    EXPECT_EQ(find(QStringLiteral("updateButton"), card(1))->property("tip").toString(),
              QStringLiteral("Re-import from file"));
    EXPECT_TRUE(card(1)->property("selected").toBool());

    // Tapping a card selects it.
    click(card(0));
    // A tap writes the selection straight into the app state. The cards' highlight follows
    // asynchronously, hence the wait.
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(QStringLiteral("s.json")));
    EXPECT_TRUE(
        waitUntil([&] { return card(0)->property("selected").toBool() && !card(1)->property("selected").toBool(); }));

    // Switching the locale redraws the age in Chinese without reopening the screen or changing the
    // profile.
    LocaleSettings::instance().setLocale(AppLocale::zh);
    EXPECT_TRUE(waitUntil([&] { return textIn(0, "profileAge") == QStringLiteral("5 分钟前"); }));
}

// expiryText gives an empty string for a missing, zero or negative expiry. Otherwise it gives year
// modulo 100 without padding, then a two-digit month and day. 2005 becomes "5" and 2100 becomes
// "0".
TEST_F(ProfilesScreenTest, ExpiryDates)
{
    const struct
    {
        std::optional<qint64> expire;
        const char *shown;
    } cases[] = {
        {std::nullopt, ""},
        {0, ""},
        {-5, ""},
        {QDateTime(QDate(2031, 12, 31), QTime(23, 0)).toSecsSinceEpoch(), "31.12.31"},
        {QDateTime(QDate(2005, 6, 30), QTime(8, 0)).toSecsSinceEpoch(), "5.06.30"},
        {QDateTime(QDate(2100, 2, 1), QTime(8, 0)).toSecsSinceEpoch(), "0.02.01"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ProfilesModel::expiryText(c.expire), QString::fromLatin1(c.shown));
}

TEST_F(ProfilesScreenTest, AgesAreWorkedOutAgainOnEveryTick)
{
    // A 50 ms tick, so the ages are recomputed many times per second.
    models.profiles.setTickInterval(50);
    Profile p = makeProfile(QStringLiteral("a.json"), QStringLiteral("A"));
    // 41 s old: "a moment" until 45 s, with room for a slow machine to open the screen.
    p.time = QDateTime::currentDateTime().addMSecs(-41000);
    setProfiles({p});
    openScreen(QStringLiteral("ProfilesPage"));
    EXPECT_EQ(textIn(0, "profileAge"), QStringLiteral("a moment ago"));
    // Nothing about the profile changes; only time passes.
    EXPECT_TRUE(waitUntil([&] { return textIn(0, "profileAge") == QStringLiteral("a minute ago"); }, 10s));
}

// The ages follow a clock that moves on: at each tick, and at once when the screen is shown again
// after a while elsewhere.
TEST_F(ProfilesScreenTest, AgesFollowTheClockWhenTheScreenComesBack)
{
    // A fake clock. The lambda captures now by reference, so every change to now moves the model's
    // time.
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Cleared at the end of the test, before now goes out of scope. Only EXPECTs come before the
    // clearing, so it is always reached.
    models.profiles.setClock([&now] { return now; });
    Profile p = makeProfile(QStringLiteral("a.json"), QStringLiteral("A"));
    p.time = QDateTime::fromMSecsSinceEpoch(now);
    setProfiles({p});
    openScreen(QStringLiteral("ProfilesPage"));
    EXPECT_EQ(textIn(0, "profileAge"), QStringLiteral("a moment ago"));

    QQuickItem *screen = find(QStringLiteral("screen"));
    // Hidden, the clock moved six minutes, then shown again. The tick is still ten minutes, so "6
    // minutes ago" can only come from the screen being shown again.
    screen->setVisible(false);
    now += 6 * 60 * 1000;
    screen->setVisible(true);
    EXPECT_TRUE(waitUntil([&] { return textIn(0, "profileAge") == QStringLiteral("6 minutes ago"); }));

    // With a 40 ms tick and one more hour, the total is 66 minutes, which the card words as "about
    // an hour ago".
    models.profiles.setTickInterval(40);
    now += 60 * 60 * 1000;
    EXPECT_TRUE(waitUntil([&] { return textIn(0, "profileAge") == QStringLiteral("about an hour ago"); }));
    models.profiles.setClock(nullptr);
}

// A click on the busy Update button is the button's, never the card's: it neither selects nor
// activates the profile. Changing a subscription's address shows the same progress on its card.
TEST_F(ProfilesScreenTest, ABusyUpdateButtonKeepsItsClicksAndANewUrlShowsProgress)
{
    // The fake core is needed for the download and conversion behind an update.
    initCore();
    // kConfig is 48 bytes. At 8 bytes every 60 ms it arrives in six chunks, about a third of a
    // second. That leaves the button busy long enough for the clicks below.
    HttpTestServer::Response slow = HttpTestServer::Response::ok(kConfig);
    slow.chunkSize = 8;
    slow.chunkInterval = 60ms;
    http.route("/a", slow);
    http.route("/a2", slow);
    setProfiles({makeProfile(QStringLiteral("a.json"), QStringLiteral("A"), http.url(QStringLiteral("/a")), 24),
                 makeProfile(QStringLiteral("b.json"), QStringLiteral("B"))},
                QStringLiteral("b.json"));
    openScreen(QStringLiteral("ProfilesPage"));
    QQuickItem *updateA = find(QStringLiteral("updateButton"), card(0));
    click(updateA);
    // The later clicks must land on a button that is already busy.
    ASSERT_TRUE(waitUntil([&] { return !updateA->isEnabled(); }));
    click(updateA);
    click(updateA);
    // Neither the busy button's clicks nor the first click moved the selection away from b.json.
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(QStringLiteral("b.json")));
    EXPECT_FALSE(card(0)->property("selected").toBool());
    // A finished update stores the profile under a new file name, so a changed file marks the end
    // of the download.
    ASSERT_TRUE(waitUntil([&] { return app.profiles.peek()[0].file != QStringLiteral("a.json"); }, 10s));
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(QStringLiteral("b.json")));

    // A new address: the card's button turns into a ring until the download is checked.
    const QString file = app.profiles.peek()[0].file;
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("updateButton"), card(0))->isEnabled(); }));
    bool keepOpen = true;
    // submitEdit is called directly, with the address moved to "/a2". Because the address changed,
    // a download starts. The returned bool is not checked here.
    QMetaObject::invokeMethod(&models.profiles, "submitEdit", Q_RETURN_ARG(bool, keepOpen), Q_ARG(QString, file),
                              Q_ARG(QString, QStringLiteral("A")), Q_ARG(QString, http.url(QStringLiteral("/a2"))),
                              Q_ARG(QString, QStringLiteral("24")), Q_ARG(QObject *, find(QStringLiteral("screen"))));
    EXPECT_TRUE(waitUntil([&] {
        QQuickItem *button = find(QStringLiteral("updateButton"), card(0));
        return button && !button->isEnabled() && find(QStringLiteral("busyRing"), button);
    }));
    // The new address is stored only once its download has finished. The button is enabled again
    // after that.
    ASSERT_TRUE(waitUntil([&] { return app.profiles.peek()[0].url == http.url(QStringLiteral("/a2")); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("updateButton"), card(0))->isEnabled(); }));
    // Neither the update nor the edit may report an error.
    EXPECT_TRUE(errors.isEmpty()) << qPrintable(errors.join(QLatin1Char('\n')));
}

// Two profiles of one provider differ by address and size: the card names the subscription's host
// and counts the nodes (groups and built-in outbounds are not nodes). A file profile takes a new
// file in its place, keeping its name and selection.
TEST_F(ProfilesScreenTest, CardsNameTheHostAndNodesAndAFileCanBeImportedAgain)
{
    initCore();
    // Three nodes: shadowsocks, vmess and trojan. The selector and urltest groups and the direct,
    // block and dns outbounds are not counted.
    const QByteArray threeNodes = R"({"outbounds":[{"type":"selector","tag":"Proxy","outbounds":["a","b","c"]},
        {"type":"shadowsocks","tag":"a"},{"type":"vmess","tag":"b"},{"type":"trojan","tag":"c"},
        {"type":"urltest","tag":"Auto"},{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},
        {"type":"dns","tag":"dns-out"}]})";
    // One node: socks counts and direct does not.
    const QByteArray oneNode = R"({"outbounds":[{"type":"socks","tag":"only"},{"type":"direct","tag":"direct"}]})";
    setProfiles({makeProfile(QStringLiteral("s.json"), QStringLiteral("Sub"),
                             QStringLiteral("https://sub.example.com/api/v1?token=SECRET"), 24),
                 makeProfile(QStringLiteral("f.json"), QStringLiteral("local.json"))},
                QStringLiteral("f.json"));
    // The files are rewritten after setProfiles wrote kConfig. refreshAges then lets the cards
    // pick up the new content.
    writeProfile(QStringLiteral("s.json"), threeNodes);
    writeProfile(QStringLiteral("f.json"), oneNode);
    models.profiles.refreshAges();
    openScreen(QStringLiteral("ProfilesPage"));
    // Only the host of the subscription address is shown. Its path and query string never appear
    // on the card.
    EXPECT_TRUE(waitUntil([&] { return textIn(0, "profileSource") == QStringLiteral("sub.example.com · 3 nodes"); }))
        << qPrintable(textIn(0, "profileSource"));
    // A file profile has no host, so only the count is shown.
    EXPECT_EQ(textIn(1, "profileSource"), QStringLiteral("1 node"));
    // Content that does not parse gives -1.
    EXPECT_EQ(ProfilesModel::countNodes("not json"), -1);
    LocaleSettings::instance().setLocale(AppLocale::zh);
    // The node wording is localised too and is recomputed on refresh.
    models.profiles.refreshAges();
    EXPECT_TRUE(waitUntil([&] { return textIn(0, "profileSource") == QStringLiteral("sub.example.com · 3 个节点"); }));
    // Back to English, so the messages and errors checked below are English.
    LocaleSettings::instance().setLocale(AppLocale::en);

    // Imported again from a new file: same name, same place, still selected, new content.
    QTemporaryDir picked;
    const QString path = picked.filePath(QStringLiteral("local.json"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(threeNodes);
    }
    QMetaObject::invokeMethod(&models.profiles, "reimportFile", Q_ARG(QString, QStringLiteral("f.json")),
                              Q_ARG(QString, QUrl::fromLocalFile(path).toString()),
                              Q_ARG(QObject *, find(QStringLiteral("screen"))));
    // Re-importing writes a new file name in the same row, so a changed name at index 1 signals
    // completion.
    ASSERT_TRUE(waitUntil([&] { return app.profiles.peek()[1].file != QStringLiteral("f.json"); }, 10s));
    const Profile again = app.profiles.peek()[1];
    EXPECT_EQ(again.name, QStringLiteral("local.json"));
    EXPECT_EQ(again.type, ProfileType::file);
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(again.file));
    EXPECT_EQ(home.read(QStringLiteral("profiles/") + again.file), threeNodes);
    // The old file is removed once its replacement is stored.
    EXPECT_FALSE(home.exists(QStringLiteral("profiles/f.json")));
    EXPECT_TRUE(waitUntil([&] { return textIn(1, "profileSource") == QStringLiteral("3 nodes"); }));
    EXPECT_TRUE(waitUntil([&] { return messages.contains(QStringLiteral("Profile re-imported")); }));

    // A file the core cannot convert changes nothing and says why.
    const QString bad = picked.filePath(QStringLiteral("bad.yaml"));
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not: [json");
    }
    // Content that fails conversion reports "File copy failed: " and leaves the row, the file name
    // and the stored content as they were.
    QMetaObject::invokeMethod(&models.profiles, "reimportFile", Q_ARG(QString, again.file), Q_ARG(QString, bad),
                              Q_ARG(QObject *, find(QStringLiteral("screen"))));
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_TRUE(errors.first().startsWith(QStringLiteral("File copy failed: "))) << qPrintable(errors.first());
    EXPECT_EQ(app.profiles.peek()[1].file, again.file);
    EXPECT_EQ(home.read(QStringLiteral("profiles/") + again.file), threeNodes);
}

TEST_F(ProfilesScreenTest, RemoveAsksFirstAndMovesTheSelection)
{
    setProfiles({makeProfile(QStringLiteral("1.json"), QStringLiteral("one")),
                 makeProfile(QStringLiteral("2.json"), QStringLiteral("two")),
                 makeProfile(QStringLiteral("3.json"), QStringLiteral("three"))},
                QStringLiteral("1.json"));
    openScreen(QStringLiteral("ProfilesPage"));

    // Remove opens a confirmation first. Cancel must leave all three profiles listed.
    clickNamed(QStringLiteral("removeButton"), card(0));
    ASSERT_TRUE(waitUntil([&] { return isOpen("confirmDeleteDialog"); }));
    EXPECT_EQ(dialogNamed("confirmDeleteDialog")->property("title").toString(), QStringLiteral("Confirm Delete"));
    EXPECT_EQ(textOf(dialogNamed("confirmDeleteDialog")->findChild<QQuickItem *>(QStringLiteral("confirmText"))),
              QStringLiteral("Delete \"one\"?"));
    press("confirmDeleteDialog", "cancelButton");
    ASSERT_TRUE(waitUntil([&] { return isClosed("confirmDeleteDialog"); }));
    EXPECT_EQ(names(), (QStringList{"one", "two", "three"}));

    // The selected profile goes: the first remaining one is selected and the file is deleted.
    clickNamed(QStringLiteral("removeButton"), card(0));
    ASSERT_TRUE(waitUntil([&] { return isOpen("confirmDeleteDialog"); }));
    press("confirmDeleteDialog", "deleteButton");
    // The selected profile goes: the first remaining profile becomes selected and its file is
    // deleted from disk.
    EXPECT_TRUE(waitUntil([&] { return names() == QStringList{"two", "three"}; }));
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(QStringLiteral("2.json")));
    EXPECT_FALSE(home.exists(QStringLiteral("profiles/1.json")));
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/2.json")));

    // Another one goes: the selection stays.
    models.profiles.remove(QStringLiteral("3.json"));
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(QStringLiteral("2.json")));
    // The last one goes: nothing is selected.
    models.profiles.remove(QStringLiteral("2.json"));
    EXPECT_TRUE(app.profiles.peek().isEmpty());
    EXPECT_FALSE(app.selectedFile.peek().has_value());
    EXPECT_NE(waitFor(QStringLiteral("profilesEmpty")), nullptr);
}

// A name from a link or a server is drawn without the characters that would reorder it, on its
// card and in the question before it is removed; the stored name is left as it came.
TEST_F(ProfilesScreenTest, NamesAreDrawnWithoutCharactersThatReorderThem)
{
    // The name carries two escaped invisible characters. The expected drawn text is the same name
    // without them.
    const QString spoof = QStringLiteral("report\u202Efdp.exe\u200B");
    setProfiles({makeProfile(QStringLiteral("1.json"), spoof)}, QStringLiteral("1.json"));
    openScreen(QStringLiteral("ProfilesPage"));
    EXPECT_EQ(textIn(0, "profileName"), QStringLiteral("reportfdp.exe"));
    clickNamed(QStringLiteral("removeButton"), card(0));
    ASSERT_TRUE(waitUntil([&] { return isOpen("confirmDeleteDialog"); }));
    EXPECT_EQ(textOf(dialogNamed("confirmDeleteDialog")->findChild<QQuickItem *>(QStringLiteral("confirmText"))),
              QStringLiteral("Delete \"reportfdp.exe\"?"));
    press("confirmDeleteDialog", "cancelButton");
    // The stored name still contains both characters; only the drawing strips them.
    EXPECT_EQ(names(), QStringList{spoof});
}

TEST_F(ProfilesScreenTest, RemovingNeverDeletesOutsideTheProfilesDirectory)
{
    // settings.json is the user's to edit: a file name that points elsewhere is dropped from the
    // list, but nothing outside the profiles directory is deleted.
    home.write(QStringLiteral("config.json"), "{}");
    // Set through app.profiles directly, not setProfiles. setProfiles would write the profile file
    // through writeProfile at that same relative path.
    app.profiles.set({makeProfile(QStringLiteral("../config.json"), QStringLiteral("odd"))});
    models.profiles.remove(QStringLiteral("../config.json"));
    EXPECT_TRUE(app.profiles.peek().isEmpty());
    EXPECT_TRUE(home.exists(QStringLiteral("config.json")));
    // Exactly one warning is logged for the delete that was not done, while the row is still
    // dropped.
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [profiles] delete profile file failed: ")).size(), 1);
}

// editResult returns nothing to refuse an edit. Otherwise it returns the new name, address,
// interval and whether the address changed. The table below covers each rule.
TEST_F(ProfilesScreenTest, EditRules)
{
    const Profile sub = makeProfile(QStringLiteral("s.json"), QStringLiteral("Sub"),
                                    QStringLiteral("https://a.example/sub"), 12);
    const Profile local = makeProfile(QStringLiteral("l.json"), QStringLiteral("Local"), std::nullopt, 0);
    const struct
    {
        const Profile *profile;
        const char *name;
        const char *url;
        const char *interval;
        bool accepted;
        const char *expectName;
        const char *expectUrl; // nullptr: none
        int expectInterval;
        bool urlChanged;
    } cases[] = {
        {&sub, "", "https://a.example/sub", "12", true, "Sub", "https://a.example/sub", 12, false},
        {&sub, "  spaced  ", "https://a.example/sub", "abc", true, "  spaced  ", "https://a.example/sub", 0, false},
        {&sub, "Sub", "  https://b.example/sub \n", " 6 ", true, "Sub", "https://b.example/sub", 6, true},
        {&sub, "Sub", "   ", "6", false, "", nullptr, 0, false},
        {&sub, "Sub", "https://a.example/sub", "", true, "Sub", "https://a.example/sub", 0, false},
        {&local, "", "ignored", "48", true, "Local", nullptr, 0, false},
    };
    for (const auto &c : cases) {
        const auto result = ProfilesModel::editResult(*c.profile, QString::fromUtf8(c.name), QString::fromUtf8(c.url),
                                                      QString::fromUtf8(c.interval));
        ASSERT_EQ(result.has_value(), c.accepted) << c.name << " / " << c.url;
        if (!result)
            continue;
        EXPECT_EQ(result->name, QString::fromUtf8(c.expectName));
        EXPECT_EQ(result->url, c.expectUrl ? std::optional<QString>(QString::fromUtf8(c.expectUrl)) : std::nullopt);
        EXPECT_EQ(result->interval, c.expectInterval);
        EXPECT_EQ(result->urlChanged, c.urlChanged);
    }
}

TEST_F(ProfilesScreenTest, EditingTheNameDownloadsNothingAndANewUrlIsCheckedFirst)
{
    initCore();
    http.route("/good", HttpTestServer::Response::ok(kConfig));
    http.route("/missing", HttpTestServer::Response::withStatus(404));
    // "/old" has no route. Any request to it would fail and show up in http.requests.
    Profile sub = makeProfile(QStringLiteral("s.json"), QStringLiteral("Sub"), http.url(QStringLiteral("/old")), 12);
    setProfiles({sub}, QStringLiteral("s.json"));
    openScreen(QStringLiteral("ProfilesPage"));

    // An emptied name keeps the old one; an interval of "abc" is 0; nothing is downloaded.
    clickNamed(QStringLiteral("editButton"), card(0));
    ASSERT_TRUE(waitUntil([&] { return isOpen("editDialog"); }));
    // The dialog opens with the current interval, 12.
    EXPECT_EQ(
        dialogNamed("editDialog")->findChild<QObject *>(QStringLiteral("intervalField"))->property("text").toString(),
        QStringLiteral("12"));
    setField("editDialog", "nameField", QString());
    setField("editDialog", "intervalField", QStringLiteral("abc"));
    press("editDialog", "okButton");
    ASSERT_TRUE(waitUntil([&] { return isClosed("editDialog"); }));
    ASSERT_EQ(app.profiles.peek().size(), 1);
    EXPECT_EQ(app.profiles.peek()[0].name, QStringLiteral("Sub"));
    EXPECT_EQ(app.profiles.peek()[0].interval, 0);
    EXPECT_EQ(app.profiles.peek()[0].file, QStringLiteral("s.json"));
    // A change of name or interval alone downloads nothing and keeps the same file.
    EXPECT_TRUE(http.requests.isEmpty());

    // A blank URL keeps the dialog open.
    clickNamed(QStringLiteral("editButton"), card(0));
    ASSERT_TRUE(waitUntil([&] { return isOpen("editDialog"); }));
    setField("editDialog", "urlField", QStringLiteral("  "));
    press("editDialog", "okButton");
    // A short spin gives the dialog time to close. It must stay open on a blank address.
    spin(50ms);
    EXPECT_TRUE(isOpen("editDialog"));

    // A URL that does not download leaves the profile as it was.
    setField("editDialog", "nameField", QStringLiteral("Renamed"));
    setField("editDialog", "urlField", http.url(QStringLiteral("/missing")));
    press("editDialog", "okButton");
    // A new address is downloaded and checked before anything is stored. A 404 gives "URL
    // validation failed: HTTP 404", and the rename typed alongside is dropped as well.
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors.first(), QStringLiteral("URL validation failed: HTTP 404"));
    EXPECT_EQ(app.profiles.peek()[0].name, QStringLiteral("Sub"));
    EXPECT_EQ(app.profiles.peek()[0].url, std::optional<QString>(http.url(QStringLiteral("/old"))));
    EXPECT_EQ(app.profiles.peek()[0].file, QStringLiteral("s.json"));

    // A URL that downloads and validates replaces the profile (a new file) and keeps it selected.
    ASSERT_TRUE(waitUntil([&] { return isClosed("editDialog"); }));
    clickNamed(QStringLiteral("editButton"), card(0));
    ASSERT_TRUE(waitUntil([&] { return isOpen("editDialog"); }));
    setField("editDialog", "nameField", QStringLiteral("Renamed"));
    setField("editDialog", "urlField", http.url(QStringLiteral("/good")));
    setField("editDialog", "intervalField", QStringLiteral("8"));
    press("editDialog", "okButton");
    // A checked address replaces the profile under a new file name.
    ASSERT_TRUE(waitUntil([&] { return app.profiles.peek()[0].file != QStringLiteral("s.json"); }));
    const Profile edited = app.profiles.peek()[0];
    EXPECT_EQ(edited.name, QStringLiteral("Renamed"));
    EXPECT_EQ(edited.url, std::optional<QString>(http.url(QStringLiteral("/good"))));
    EXPECT_EQ(edited.interval, 8);
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(edited.file));
    EXPECT_FALSE(home.exists(QStringLiteral("profiles/s.json")));
    // Only the earlier 404 was reported.
    EXPECT_EQ(errors.size(), 1);
}

TEST_F(ProfilesScreenTest, UpdateDisablesOnlyItsOwnCard)
{
    initCore();
    // kConfig in 8-byte chunks every 40 ms takes about a quarter of a second, long enough for B's
    // failure to arrive while A is still busy.
    HttpTestServer::Response slow = HttpTestServer::Response::ok(kConfig);
    slow.chunkSize = 8;
    slow.chunkInterval = 40ms;
    http.route("/a", slow);
    http.route("/b", HttpTestServer::Response::withStatus(500));
    setProfiles({makeProfile(QStringLiteral("a.json"), QStringLiteral("A"), http.url(QStringLiteral("/a")), 24),
                 makeProfile(QStringLiteral("b.json"), QStringLiteral("B"), http.url(QStringLiteral("/b")), 24)},
                QStringLiteral("a.json"));
    openScreen(QStringLiteral("ProfilesPage"));
    QQuickItem *updateA = find(QStringLiteral("updateButton"), card(0));
    QQuickItem *updateB = find(QStringLiteral("updateButton"), card(1));
    // The idle tip is "Update". The busy tip is "Updating...".
    EXPECT_EQ(updateA->property("tip").toString(), QStringLiteral("Update"));

    click(updateA);
    ASSERT_TRUE(waitUntil([&] { return !updateA->isEnabled(); }));
    EXPECT_NE(find(QStringLiteral("busyRing"), updateA), nullptr);
    EXPECT_EQ(updateA->property("tip").toString(), QStringLiteral("Updating..."));
    // Only card A is busy. B's button stays enabled and shows no ring.
    EXPECT_TRUE(updateB->isEnabled());
    EXPECT_EQ(find(QStringLiteral("busyRing"), updateB), nullptr);

    // The other card's update runs alongside, and its failure is reported.
    click(updateB);
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors.first(), QStringLiteral("Update failed: HTTP 500"));
    // B's failure does not end A's busy state.
    EXPECT_FALSE(updateA->isEnabled()) << "still updating";

    ASSERT_TRUE(waitUntil([&] { return app.profiles.peek()[0].file != QStringLiteral("a.json"); }, 5s));
    // The updated profile keeps the selection under its new file name.
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(app.profiles.peek()[0].file));
    // Looked up again rather than reusing updateA, since the card now shows the profile under its
    // new file.
    QQuickItem *refreshed = find(QStringLiteral("updateButton"), card(0));
    EXPECT_TRUE(waitUntil([&] { return refreshed->isEnabled(); }));
    // B's failed update leaves its file unchanged.
    EXPECT_EQ(app.profiles.peek()[1].file, QStringLiteral("b.json"));
    // A was downloaded exactly once.
    EXPECT_EQ(http.count("/a"), 1);
}

TEST_F(ProfilesScreenTest, AddFromFile)
{
    initCore();
    QTemporaryDir picked;
    const QString path = picked.filePath(QStringLiteral("my.config.json"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kConfig);
    }
    openScreen(QStringLiteral("ProfilesPage"));
    QObject *screen = find(QStringLiteral("screen"));
    // addFromFile on the screen takes a QVariant holding a local-file URL.
    QMetaObject::invokeMethod(screen, "addFromFile", Q_ARG(QVariant, QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitUntil([&] { return app.profiles.peek().size() == 1; }));
    const Profile added = app.profiles.peek()[0];
    // The name is the picked file's full name.
    EXPECT_EQ(added.name, QStringLiteral("my.config.json"));
    EXPECT_EQ(added.type, ProfileType::file);
    // The stored file is named after the source name without its last suffix, plus an underscore
    // and more text, and ends in .json. "my.config.json" gives a name starting "my.config_".
    EXPECT_TRUE(added.file.startsWith(QStringLiteral("my.config_")) && added.file.endsWith(QStringLiteral(".json")))
        << qPrintable(added.file);
    EXPECT_FALSE(added.url.has_value());
    EXPECT_EQ(added.interval, 0);
    EXPECT_EQ(home.read(QStringLiteral("profiles/") + added.file), kConfig);
    // The first profile added is selected. A later one does not move the selection.
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(added.file)) << "the first profile is selected";

    // The same name again is refused before anything is read.
    const int converts = core.count(QStringLiteral("core.convert"));
    QMetaObject::invokeMethod(screen, "addFromFile", Q_ARG(QVariant, QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    // The name check runs before the core is asked to convert anything.
    EXPECT_EQ(errors.first(), QStringLiteral("Profile \"my.config.json\" already exists"));
    EXPECT_EQ(core.count(QStringLiteral("core.convert")), converts);

    // Content the core cannot convert adds nothing.
    const QString bad = picked.filePath(QStringLiteral("bad.yaml"));
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not: [json");
    }
    QMetaObject::invokeMethod(screen, "addFromFile", Q_ARG(QVariant, QUrl::fromLocalFile(bad)));
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 2; }));
    // Unconvertible content reports "File copy failed: " and adds no row.
    EXPECT_TRUE(errors[1].startsWith(QStringLiteral("File copy failed: "))) << qPrintable(errors[1]);
    EXPECT_EQ(app.profiles.peek().size(), 1);

    // A second file does not move the selection.
    const QString other = picked.filePath(QStringLiteral("other.json"));
    {
        QFile f(other);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kConfig);
    }
    QMetaObject::invokeMethod(screen, "addFromFile", Q_ARG(QVariant, QUrl::fromLocalFile(other)));
    ASSERT_TRUE(waitUntil([&] { return app.profiles.peek().size() == 2; }));
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(added.file));
}

TEST_F(ProfilesScreenTest, AddFromUrlIsBusyUntilDoneAndStaysOpenOnFailure)
{
    initCore();
    HttpTestServer::Response slow = HttpTestServer::Response::ok(kConfig);
    slow.chunkSize = 8;
    // Slow enough that the busy state can be checked right after OK.
    slow.chunkInterval = 30ms;
    http.route("/sub", slow);
    openScreen(QStringLiteral("ProfilesPage"));

    clickNamed(QStringLiteral("addButton"));
    ASSERT_TRUE(waitUntil([&] { return isOpen("addOptions"); }));
    EXPECT_EQ(dialogNamed("addOptions")->property("title").toString(), QStringLiteral("Add Profile"));
    // choice1 is the add-from-URL entry of the options dialog.
    clickNamed(QStringLiteral("choice1"));
    ASSERT_TRUE(waitUntil([&] { return isOpen("addUrlDialog"); }));

    // A blank URL does nothing.
    setField("addUrlDialog", "urlField", QStringLiteral("   "));
    press("addUrlDialog", "okButton");
    // A blank address starts nothing, so the dialog never turns busy.
    EXPECT_FALSE(dialogNamed("addUrlDialog")->property("busy").toBool());

    // A failing URL reports and keeps the dialog open.
    setField("addUrlDialog", "urlField", http.url(QStringLiteral("/nothing")));
    press("addUrlDialog", "okButton");
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors.first(), QStringLiteral("Import failed: HTTP 404"));
    // After a failure the dialog leaves its busy state but stays open for another try.
    EXPECT_TRUE(waitUntil([&] { return !dialogNamed("addUrlDialog")->property("busy").toBool(); }));
    EXPECT_TRUE(isOpen("addUrlDialog"));

    // Spaces around the address are trimmed before import. The stored url below has none.
    setField("addUrlDialog", "urlField", QStringLiteral("  ") + http.url(QStringLiteral("/sub")) + QStringLiteral(" "));
    press("addUrlDialog", "okButton");
    // Busy is set at once on OK, not after a network round trip.
    ASSERT_TRUE(dialogNamed("addUrlDialog")->property("busy").toBool());
    auto *field = dialogNamed("addUrlDialog")->findChild<QQuickItem *>(QStringLiteral("urlField"));
    // While busy, the field and Cancel are disabled and the ring is shown.
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(dialogNamed("addUrlDialog")->findChild<QQuickItem *>(QStringLiteral("cancelButton"))->isEnabled());
    EXPECT_TRUE(dialogNamed("addUrlDialog")->findChild<QQuickItem *>(QStringLiteral("busyRing"))->isVisible());
    ASSERT_TRUE(waitUntil([&] { return isClosed("addUrlDialog"); }, 5s));
    ASSERT_EQ(app.profiles.peek().size(), 1);
    EXPECT_EQ(app.profiles.peek()[0].url, std::optional<QString>(http.url(QStringLiteral("/sub"))));
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(app.profiles.peek()[0].file));
    // Only the 404 above was reported.
    EXPECT_EQ(errors.size(), 1);
    // Said as an import through a link says it.
    EXPECT_TRUE(waitUntil([&] { return messages.contains(QStringLiteral("Profile imported successfully")); }));
}

// An address that is not http or https is refused under the field: the dialog stays editable with
// the text kept, nothing is downloaded, and Cancel and Escape still close it. The same holds for a
// failure that the import finds before any download (a subscription that is already listed).
TEST_F(ProfilesScreenTest, AddFromUrlRefusesOtherAddressesAndStaysUsable)
{
    initCore();
    http.route("/sub", HttpTestServer::Response::ok(kConfig));
    openScreen(QStringLiteral("ProfilesPage"));
    // Opens the add-from-URL dialog through the options popup. The ASSERTs inside the lambda end
    // only the lambda.
    auto openDialog = [&] {
        clickNamed(QStringLiteral("addButton"));
        ASSERT_TRUE(waitUntil([&] { return isOpen("addOptions"); }));
        clickNamed(QStringLiteral("choice1"));
        ASSERT_TRUE(waitUntil([&] { return isOpen("addUrlDialog"); }));
    };
    auto child = [&](const char *name) {
        return dialogNamed("addUrlDialog")->findChild<QQuickItem *>(QString::fromLatin1(name));
    };
    const struct
    {
        AppLocale locale;
        QString message;
    } languages[] = {
        {AppLocale::en, QStringLiteral("The address must start with http:// or https://")},
        {AppLocale::zh, QStringLiteral("地址必须以 http:// 或 https:// 开头")},
    };
    const QString refused[] = {QStringLiteral("127.0.0.1:8080/sub"), QStringLiteral("hello world"),
                               QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://example.com/sub")};
    // The whole round runs once per locale, so the refusal text is checked in both languages.
    for (const auto &language : languages) {
        LocaleSettings::instance().setLocale(language.locale);
        openDialog();
        for (const QString &text : refused) {
            setField("addUrlDialog", "urlField", text);
            press("addUrlDialog", "okButton");
            // The refusal appears under the field. The dialog never turns busy, and the field and
            // OK stay enabled with the text kept.
            ASSERT_TRUE(waitUntil([&] { return child("urlProblem")->isVisible(); })) << text.toStdString();
            EXPECT_EQ(textOf(child("urlProblem")), language.message);
            EXPECT_FALSE(dialogNamed("addUrlDialog")->property("busy").toBool());
            EXPECT_TRUE(child("urlField")->isEnabled());
            EXPECT_TRUE(child("okButton")->isEnabled());
            EXPECT_EQ(textOf(child("urlField")), text);
        }
        // Enter in the field takes the same path.
        child("urlField")->forceActiveFocus();
        // Return in the focused field submits just like OK.
        QTest::keyClick(window, Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return child("urlProblem")->isVisible(); }));
        EXPECT_TRUE(child("urlField")->isEnabled());
        // Escape closes it.
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return isClosed("addUrlDialog"); }));

        // Reopened: empty and without the old refusal; Cancel closes it after a refusal too.
        openDialog();
        // Reopening clears both the text and the earlier refusal.
        EXPECT_EQ(textOf(child("urlField")), QString());
        EXPECT_FALSE(child("urlProblem")->isVisible());
        setField("addUrlDialog", "urlField", refused[0]);
        press("addUrlDialog", "okButton");
        ASSERT_TRUE(waitUntil([&] { return child("urlProblem")->isVisible(); }));
        press("addUrlDialog", "cancelButton");
        ASSERT_TRUE(waitUntil([&] { return isClosed("addUrlDialog"); }));
    }
    LocaleSettings::instance().setLocale(AppLocale::en);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(app.profiles.peek().isEmpty());
    // None of the refused addresses reached the server.
    EXPECT_EQ(http.count("/sub"), 0);

    // A subscription that is already listed fails before anything is fetched.
    const QString url = http.url(QStringLiteral("/sub"));
    // A profile with this address is already listed, so adding it again fails.
    setProfiles({makeProfile(QStringLiteral("a.json"), QStringLiteral("A"), url)});
    openDialog();
    setField("addUrlDialog", "urlField", url);
    press("addUrlDialog", "okButton");
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 1; }));
    // This refusal comes as an "Import failed: " error, not under the field. The dialog stays open
    // and editable with the address kept.
    EXPECT_TRUE(errors.first().startsWith(QStringLiteral("Import failed: ")));
    EXPECT_TRUE(waitUntil([&] { return !dialogNamed("addUrlDialog")->property("busy").toBool(); }));
    EXPECT_TRUE(isOpen("addUrlDialog"));
    EXPECT_TRUE(child("urlField")->isEnabled());
    EXPECT_EQ(textOf(child("urlField")), url);
    press("addUrlDialog", "cancelButton");
    EXPECT_TRUE(waitUntil([&] { return isClosed("addUrlDialog"); }));
}

TEST_F(ProfilesScreenTest, AddButtonHidesWhileScrollingDown)
{
    QList<Profile> many;
    // Thirty cards in a 380-wide window make one column far taller than the 500-high view.
    for (int i = 0; i < 30; ++i)
        many << makeProfile(QStringLiteral("%1.json").arg(i), QStringLiteral("P%1").arg(i));
    setProfiles(many);
    openScreen(QStringLiteral("ProfilesPage"), 380, 500);
    QQuickItem *list = find(QStringLiteral("profileList"));
    QQuickItem *fab = find(QStringLiteral("addFab"));
    // Waits for the list to lay out enough rows to scroll.
    ASSERT_TRUE(waitUntil([&] { return list->property("contentHeight").toDouble() > 1000; }));

    // Steps of 5 up to 40 stay within what the button treats as slow scrolling.
    for (double y = 0; y <= 40; y += 5) // slow scrolling never hides it
        list->setProperty("contentY", y);
    EXPECT_TRUE(fab->property("shown").toBool());
    // A jump down to 200 hides the button.
    list->setProperty("contentY", 200.0);
    EXPECT_FALSE(fab->property("shown").toBool());
    // Scrolling back up to 150 shows it again.
    list->setProperty("contentY", 150.0);
    EXPECT_TRUE(fab->property("shown").toBool());
}
