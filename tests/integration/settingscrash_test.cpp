#include <gtest/gtest.h>

#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>

#include "storage/appsettingsstorage.h"
#include "storage/appstoredconfig.h"
#include "temphome.h"

using namespace norvane;
using testing_support::TempHome;

namespace {

// A settings object big enough (a few hundred profiles) that a kill lands inside a write.
json::object settingsWithProfiles(int count, const QString &tag)
{
    AppStoredConfig c;
    for (int i = 0; i < count; ++i) {
        Profile p;
        p.file = QStringLiteral("%1.json").arg(1700000000000LL + i);
        p.name = tag + QStringLiteral(" 订阅 %1").arg(i);
        p.type = ProfileType::url;
        p.time = QDateTime(QDate(2024, 1, 1), QTime(0, 0));
        p.url = QStringLiteral("https://example.com/sub/%1?token=abcdef").arg(i);
        p.interval = 24;
        c.profiles.append(p);
    }
    c.subUA = tag;
    return c.toJson();
}

} // namespace

// A process killed at a random moment of a save leaves settings.json as the old or the new content,
// never a partial file that the next start would set aside as .bak.
TEST(SettingsCrash, KilledMidSaveLeavesOldOrNew)
{
    TempHome home;
    const json::object oldContent = settingsWithProfiles(300, QStringLiteral("old"));
    const json::object newContent = settingsWithProfiles(300, QStringLiteral("new"));
    const std::string oldText = json::toCompact(oldContent);
    const std::string newText = json::toCompact(newContent);

    std::mt19937 rng(20240307);
    std::uniform_int_distribution<int> delayUs(0, 40000);
    const int trials = 200;
    int sawOld = 0;
    int sawNew = 0;
    for (int trial = 0; trial < trials; ++trial) {
        AppSettingsStorage::save(oldContent);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Save in a loop until killed; alternate so that every write changes the file.
            for (int i = 0;; ++i)
                AppSettingsStorage::save(i % 2 ? oldContent : newContent);
        }
        usleep(useconds_t(delayUs(rng)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        const json::object loaded = AppSettingsStorage::load();
        ASSERT_FALSE(home.exists(QStringLiteral("settings.json.bak"))) << "trial " << trial << " damaged the file";
        const std::string text = json::toCompact(loaded);
        ASSERT_TRUE(text == oldText || text == newText) << "trial " << trial;
        (text == oldText ? sawOld : sawNew)++;
    }
    std::cout << "[ figures  ] " << trials << " kills during saves: " << sawOld << " old, " << sawNew
              << " new, 0 damaged\n";
    EXPECT_EQ(sawOld + sawNew, trials);
}
