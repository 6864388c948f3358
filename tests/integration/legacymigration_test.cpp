// The one-time migration of the predecessor's files, with the fake core converting profiles.
#include "servicesfixture.h"

#include "services/legacymigration.h"
#include "storage/appsettingsstorage.h"
#include "storage/appstoredconfig.h"
#include "storage/coreconfigstorage.h"

using namespace norvane;
using namespace testing_support;

namespace {

// Builds one entry of the predecessor's profile list; the url ends with name and interval 12 and
// userinfo total 3 are fixed, so later tests can check these fields carry over.
QByteArray profileEntry(const char *file, const char *name)
{
    return QByteArray(R"({"file":")") + file + R"(","name":")" + name
        + R"(","type":"url","time":"2024-01-01T00:00:00.000","url":"https://example.com/)" + name
        + R"(","interval":12,"userinfo":{"upload":1,"download":2,"total":3,"expire":4}})";
}

} // namespace

class LegacyMigrationTest : public ServicesFixture
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first because core, home and lib come from ServicesFixture.
        ServicesFixture::SetUp();
        // The core converts Clash YAML ("proxies:") to a small JSON configuration and refuses the rest.
        core.on(QStringLiteral("core.convert"), [](const json::value &params) {
            // The profile text arrives in params["content"].
            const QString content = json::toQString(params.as_object().at("content").as_string());
            // Anything else fails with -32000 "unsupported content", which reappears in the
            // messages the migration returns.
            if (!content.startsWith(QStringLiteral("proxies:")))
                return FakeCore::Reply::error(-32000, QStringLiteral("unsupported content"));
            json::object r;
            r["json"] = R"({"outbounds":[{"type":"direct","tag":"converted"}]})";
            return FakeCore::Reply::ok(r);
        });
        initCore();
    }

    // Writes settings.json with the selected file, the given entries joined by commas (none before
    // the first), and a sub-ua value the migration must keep.
    void writeSettings(const QList<QByteArray> &entries, const char *selected)
    {
        QByteArray list;
        for (const QByteArray &e : entries)
            list += (list.isEmpty() ? "" : ",") + e;
        home.write(QStringLiteral("settings.json"),
                   "{\"selected-file\":\"" + QByteArray(selected) + "\",\"profiles\":[" + list
                       + "],\"sub-ua\":\"kept\"}");
    }
    // Reads the settings back through the app's own storage rather than the raw file.
    AppStoredConfig stored() const { return AppStoredConfig::fromJson(AppSettingsStorage::load()); }
    // Returns the text after "migrate profiles: " on the last summary line, or an empty QString;
    // it reads like "2 yaml, 1 converted, 0 failed in <n>ms, marker deleted".
    QString countLine() const
    {
        const QStringList lines = logged(QStringLiteral("[INFO] [migrate] migrate profiles: "));
        return lines.isEmpty() ? QString() : lines.last().section(QStringLiteral("migrate profiles: "), 1);
    }
};

// No config.yaml is written, and without that marker even a YAML profile and its settings are left
// untouched.
TEST_F(LegacyMigrationTest, NothingHappensWithoutTheMarker)
{
    writeProfile(QStringLiteral("old.yaml"), "proxies: []\n");
    writeSettings({profileEntry("old.yaml", "old")}, "old.yaml");
    const QByteArray before = home.read(QStringLiteral("settings.json"));
    run(LegacyMigration(lib.get()).migrateLegacy());
    EXPECT_EQ(home.read(QStringLiteral("settings.json")), before);
    EXPECT_FALSE(home.exists(QStringLiteral("config.json")));
    EXPECT_EQ(core.count(QStringLiteral("core.convert")), 0);
    EXPECT_TRUE(logged(QStringLiteral("[migrate]")).isEmpty());
}

TEST_F(LegacyMigrationTest, CoreSettingsAreSavedAsReadAndTheMarkerGoes)
{
    // config.yaml is the marker; mixed-port maps to listen_port, mixed-system-proxy to
    // set_system_proxy, and log-level to the stored log level.
    home.write(QStringLiteral("config.yaml"), "mixed-port: 7891\nmixed-system-proxy: true\nlog-level: debug\n");
    run(LegacyMigration(lib.get()).migrateLegacy());
    const QByteArray json = home.read(QStringLiteral("config.json"));
    EXPECT_TRUE(json.contains("\"listen_port\": 7891")) << json.toStdString();
    EXPECT_TRUE(json.contains("\"set_system_proxy\": true")) << "the next save of the live settings clears it";
    EXPECT_EQ(CoreConfigStorage::load().logLevel, LogLevel::debug);
    EXPECT_EQ(logged(QStringLiteral("[INFO] [migrate] migrate core config: config.yaml → config.json")).size(), 1);
    // No profiles were listed, so all three counts are zero.
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("0 yaml, 0 converted, 0 failed in ")))
        << countLine().toStdString();
    EXPECT_TRUE(countLine().endsWith(QStringLiteral("ms, marker deleted")));
    // The marker is deleted once everything succeeded.
    EXPECT_FALSE(home.exists(QStringLiteral("config.yaml")));
}

TEST_F(LegacyMigrationTest, ProfilesAreConvertedInPlaceAndMissingFilesStay)
{
    home.write(QStringLiteral("config.yaml"), "mode: rule\n");
    writeProfile(QStringLiteral("a.yaml"), "proxies: []\n");
    writeProfile(QStringLiteral("keep.json"), "{}");
    writeProfile(QStringLiteral("caps.YAML"), "proxies: []\n");
    // Of four entries, a.yaml and gone.yml count as YAML, giving "2 yaml"; keep.json and caps.YAML
    // do not, and gone.yml has no file, so it is neither converted nor failed.
    writeSettings({profileEntry("keep.json", "keep"), profileEntry("a.yaml", "a"), profileEntry("gone.yml", "gone"),
                   profileEntry("caps.YAML", "caps")},
                  "a.yaml");
    run(LegacyMigration(lib.get()).migrateLegacy());

    EXPECT_TRUE(countLine().startsWith(QStringLiteral("2 yaml, 1 converted, 0 failed in ")))
        << countLine().toStdString();
    EXPECT_TRUE(countLine().endsWith(QStringLiteral("marker deleted")));
    EXPECT_FALSE(home.exists(QStringLiteral("config.yaml")));

    const AppStoredConfig s = stored();
    // The list keeps its length and order; only the converted entry changes its file.
    ASSERT_EQ(s.profiles.size(), 4);
    EXPECT_EQ(s.profiles[0].file, QStringLiteral("keep.json"));
    const Profile &converted = s.profiles[1];
    EXPECT_TRUE(converted.file.endsWith(QStringLiteral(".json")));
    EXPECT_EQ(converted.name, QStringLiteral("a"));
    EXPECT_EQ(converted.url, QStringLiteral("https://example.com/a"));
    EXPECT_EQ(converted.interval, 12);
    ASSERT_TRUE(converted.userinfo);
    EXPECT_EQ(converted.userinfo->total, 3);
    // The converted entry keeps name, url, interval and userinfo, but its time is reset to now
    // within 5 seconds.
    EXPECT_LE(qAbs(converted.time.secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_EQ(s.profiles[2].file, QStringLiteral("gone.yml"));
    EXPECT_EQ(s.profiles[3].file, QStringLiteral("caps.YAML")) << "only lower-case extensions are YAML";
    EXPECT_EQ(s.selectedFile, converted.file) << "the selection follows the converted profile";
    EXPECT_EQ(s.subUA, QStringLiteral("kept"));
    EXPECT_FALSE(home.exists(QStringLiteral("profiles/a.yaml")));
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/") + converted.file));
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/caps.YAML")));
    // One conversion, and its output is checked by the core once.
    EXPECT_EQ(core.count(QStringLiteral("core.convert")), 1);
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 1);
}

TEST_F(LegacyMigrationTest, FailedConversionKeepsTheProfileAndTheMarker)
{
    home.write(QStringLiteral("config.yaml"), "mode: rule\n");
    // Not starting with "proxies:", so the convert handler rejects it.
    writeProfile(QStringLiteral("bad.yaml"), "not: clash\n");
    writeSettings({profileEntry("bad.yaml", "bad")}, "other.json");
    const QByteArray before = home.read(QStringLiteral("settings.json"));
    QStringList told;
    // The lambda coroutine captures the list of messages migrateLegacy returns, one per failed
    // profile.
    run([&]() -> QCoro::Task<> { told = co_await LegacyMigration(lib.get()).migrateLegacy(); }());
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("1 yaml, 0 converted, 1 failed in ")))
        << countLine().toStdString();
    EXPECT_TRUE(countLine().endsWith(QStringLiteral("marker kept")));
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [migrate] legacy profile migration failed: bad.yaml: ")).size(), 1);
    // Each message reads "name (file): This profile cannot be used: " followed by the core's
    // error.
    EXPECT_EQ(told, QStringList{QStringLiteral("bad (bad.yaml): This profile cannot be used: unsupported content")});
    EXPECT_TRUE(home.exists(QStringLiteral("config.yaml")));
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/bad.yaml")));
    // Byte-for-byte unchanged, because nothing was converted.
    EXPECT_EQ(home.read(QStringLiteral("settings.json")), before) << "nothing converted, nothing saved";
}

TEST_F(LegacyMigrationTest, RejectedConversionIsDeletedAndCountsAsFailed)
{
    home.write(QStringLiteral("config.yaml"), "mode: rule\n");
    writeProfile(QStringLiteral("a.yaml"), "proxies: []\n");
    writeSettings({profileEntry("a.yaml", "a")}, "a.yaml");
    // Makes core.checkConfig fail, so a successful conversion is still rejected.
    core.checkError = QStringLiteral("invalid");
    run(LegacyMigration(lib.get()).migrateLegacy());
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("1 yaml, 0 converted, 1 failed"))) << countLine().toStdString();
    const QStringList files = QDir(home.file(QStringLiteral("profiles"))).entryList(QDir::Files);
    // The rejected JSON file is deleted, leaving only the original YAML.
    EXPECT_EQ(files, QStringList{QStringLiteral("a.yaml")});
}

TEST_F(LegacyMigrationTest, UnreadableCoreSettingsKeepTheMarkerButProfilesStillConvert)
{
    // A YAML list rather than a mapping, which cannot be read as core settings.
    home.write(QStringLiteral("config.yaml"), "- not\n- a mapping\n");
    writeProfile(QStringLiteral("a.yaml"), "proxies: []\n");
    writeSettings({profileEntry("a.yaml", "a")}, "a.yaml");
    run(LegacyMigration(lib.get()).migrateLegacy());
    EXPECT_FALSE(home.exists(QStringLiteral("config.json")));
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [migrate] migrate core config: config.yaml parse returned null")).size(),
              1);
    // The unreadable core settings do not block profile conversion.
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("1 yaml, 1 converted, 0 failed"))) << countLine().toStdString();
    EXPECT_TRUE(countLine().endsWith(QStringLiteral("marker kept")));
    EXPECT_TRUE(home.exists(QStringLiteral("config.yaml")));

    // The next start leaves the same file alone; once it has changed, it is read again.
    run(LegacyMigration(lib.get()).migrateLegacy());
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [migrate] migrate core config: config.yaml parse returned null")).size(),
              1);
    home.write(QStringLiteral("config.yaml"), "mixed-port: 7000\n");
    run(LegacyMigration(lib.get()).migrateLegacy());
    // a.yaml was converted on the first run, so no YAML is left to count.
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("0 yaml, 0 converted, 0 failed"))) << countLine().toStdString();
    EXPECT_FALSE(home.exists(QStringLiteral("config.yaml")));
    // Once migration completes, no legacy-migration.json remains either.
    EXPECT_FALSE(home.exists(QStringLiteral("legacy-migration.json")));
    EXPECT_EQ(CoreConfigStorage::load().mixedPort, 7000);
}

// What the predecessor really left behind: a Clash-style config.yaml with the controller's address
// as text, keys it never read, one value of an odd type, and profiles of which one cannot convert.
TEST_F(LegacyMigrationTest, RealShapedFilesMigrateAndAFailureIsToldOnceAndNotRetriedUntilItChanges)
{
    // A realistic config.yaml: most keys are read, keys it does not use are ignored, and ipv6 is
    // the string "false".
    home.write(QStringLiteral("config.yaml"), R"(mixed-port: 7897
socks-port: 7898
allow-lan: false
mode: rule
log-level: info
ipv6: "false"
external-controller: 127.0.0.1:9090
secret: ""
unified-delay: true
tun:
  stack: gvisor
  device: Mihomo
  auto-route: true
  dns-hijack: [any:53]
profile:
  store-selected: true
dns:
  enable: true
  nameserver: [223.5.5.5]
)");
    writeProfile(QStringLiteral("good.yaml"), "proxies:\n  - {name: a, type: ss}\n");
    writeProfile(QStringLiteral("broken.yml"), "port: 7890\nrules: [MATCH,DIRECT]\n");
    // good.yaml converts; broken.yml lacks "proxies:" and fails, yet it is the selected file.
    writeSettings({profileEntry("good.yaml", "good"), profileEntry("broken.yml", "broken")}, "broken.yml");

    QStringList told;
    run([&]() -> QCoro::Task<> { told = co_await LegacyMigration(lib.get()).migrateLegacy(); }());
    const SingboxConfig migrated = CoreConfigStorage::load();
    EXPECT_EQ(migrated.mixedPort, 7897);
    EXPECT_EQ(migrated.allowLan, false);
    EXPECT_EQ(migrated.mode, Mode::rule);
    EXPECT_EQ(migrated.logLevel, LogLevel::info);
    EXPECT_EQ(migrated.externalControllerAddr, QStringLiteral("127.0.0.1:9090"));
    // The wrongly typed ipv6 is skipped with one warning while the rest is still read.
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [migrate] read legacy config.yaml: config.yaml: \"ipv6\" must be a "
                                    "boolean; skipped"))
                  .size(),
              1);
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("2 yaml, 1 converted, 1 failed"))) << countLine().toStdString();
    EXPECT_EQ(told,
              QStringList{QStringLiteral("broken (broken.yml): This profile cannot be used: unsupported content")});

    // The failed profile stays where it was; the selection moves to one that can be activated.
    AppStoredConfig s = stored();
    ASSERT_EQ(s.profiles.size(), 2);
    EXPECT_TRUE(s.profiles[0].file.endsWith(QStringLiteral(".json")));
    EXPECT_EQ(s.profiles[1].file, QStringLiteral("broken.yml"));
    // The selection leaves the failed profile for the converted one.
    EXPECT_EQ(s.selectedFile, s.profiles[0].file);
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/broken.yml")));
    EXPECT_TRUE(home.exists(QStringLiteral("config.yaml")));

    // The next starts neither convert it again nor tell again, and leave the settings alone.
    SingboxConfig changed = migrated;
    changed.mixedPort = 7000;
    // A change the user makes between starts, which a rerun must not overwrite from config.yaml.
    CoreConfigStorage::save(changed);
    // Snapshot, so the rerun can be shown to make no conversion call.
    const int conversions = core.count(QStringLiteral("core.convert"));
    run([&]() -> QCoro::Task<> { told = co_await LegacyMigration(lib.get()).migrateLegacy(); }());
    EXPECT_TRUE(told.isEmpty());
    EXPECT_EQ(core.count(QStringLiteral("core.convert")), conversions);
    EXPECT_EQ(CoreConfigStorage::load().mixedPort, 7000) << "the user's own change stays";
    // broken.yml still counts as failed without being sent to the core again.
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("1 yaml, 0 converted, 1 failed"))) << countLine().toStdString();

    // Once the file has changed it is tried again; converted, everything is done.
    writeProfile(QStringLiteral("broken.yml"), "proxies:\n  - {name: b, type: ss}\n");
    run([&]() -> QCoro::Task<> { told = co_await LegacyMigration(lib.get()).migrateLegacy(); }());
    EXPECT_TRUE(told.isEmpty());
    EXPECT_EQ(core.count(QStringLiteral("core.convert")), conversions + 1);
    EXPECT_TRUE(countLine().endsWith(QStringLiteral("marker deleted"))) << countLine().toStdString();
    EXPECT_FALSE(home.exists(QStringLiteral("config.yaml")));
    EXPECT_FALSE(home.exists(QStringLiteral("legacy-migration.json")));
    s = stored();
    EXPECT_TRUE(s.profiles[1].file.endsWith(QStringLiteral(".json")));
}

TEST_F(LegacyMigrationTest, WithOnlyFailedProfilesNothingIsSelected)
{
    home.write(QStringLiteral("config.yaml"), "mode: rule\n");
    writeProfile(QStringLiteral("bad.yaml"), "not: clash\n");
    writeSettings({profileEntry("bad.yaml", "bad")}, "bad.yaml");
    run(LegacyMigration(lib.get()).migrateLegacy());
    // With every profile failed, the selection is cleared rather than kept on an unusable file.
    EXPECT_FALSE(stored().selectedFile);
    // Nor does start-up fall back to it.
    EXPECT_FALSE(AppState::resolveSelected(std::nullopt, stored().profiles));
}

// The predecessor's profiles may name rule files in the home directory; their conversion may read them.
TEST_F(LegacyMigrationTest, TheConversionMayReadRuleFilesOfTheHome)
{
    bool homeFiles = false;
    // Replaces the fixture's handler to record whether home_files is true.
    core.on(QStringLiteral("core.convert"), [&homeFiles](const json::value &params) {
        const json::value *flag = params.as_object().if_contains("home_files");
        homeFiles = flag && flag->is_bool() && flag->get_bool();
        json::object r;
        r["json"] = R"({"outbounds":[{"type":"direct","tag":"converted"}]})";
        // Warnings in the reply do not make the profile count as failed.
        r["warnings"] = json::array{json::object{
            {"kind", "rules"}, {"name", "SCRIPT"}, {"count", 2}, {"message", "2 rules of kind SCRIPT were left out"}}};
        return FakeCore::Reply::ok(r);
    });
    home.write(QStringLiteral("config.yaml"), "mode: rule\n");
    writeProfile(QStringLiteral("a.yaml"), "proxies: []\n");
    writeSettings({profileEntry("a.yaml", "a")}, "a.yaml");
    run(LegacyMigration(lib.get()).migrateLegacy());
    EXPECT_TRUE(homeFiles);
    EXPECT_TRUE(countLine().startsWith(QStringLiteral("1 yaml, 1 converted, 0 failed"))) << countLine().toStdString();
}

TEST_F(LegacyMigrationTest, AdoptsThePredecessorsSettingsFileOnTheWay)
{
    home.write(QStringLiteral("config.yaml"), "mode: rule\n");
    writeProfile(QStringLiteral("a.yaml"), "proxies: []\n");
    // Only vaskel.json is present, not settings.json; its profiles are taken over and the file
    // removed.
    home.write(QStringLiteral("vaskel.json"), "{\"profiles\":[" + profileEntry("a.yaml", "a") + "]}");
    run(LegacyMigration(lib.get()).migrateLegacy());
    EXPECT_FALSE(home.exists(QStringLiteral("vaskel.json")));
    ASSERT_EQ(stored().profiles.size(), 1);
    EXPECT_TRUE(stored().profiles[0].file.endsWith(QStringLiteral(".json")));
}
