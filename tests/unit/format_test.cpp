#include <cmath>

#include <gtest/gtest.h>

#include "i18n/format.h"
#include "i18n/localesettings.h"
#include "ui/shakecurve.h"

using namespace norvane;

namespace {

TEST(FormatBytes, StepsOf1024WithOneDecimal)
{
    constexpr qint64 KB = 1024, MB = KB * 1024, GB = MB * 1024, PB = GB * 1024 * 1024;
    const struct
    {
        qint64 bytes;
        const char *text;
    } cases[] = {
        {-1, "0 B"},
        {std::numeric_limits<qint64>::min(), "0 B"},
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {MB - 1, "1024.0 KB"}, // 1023.999 rounds up but stays in KB
        {MB, "1.0 MB"},
        {5 * GB + GB / 4, "5.3 GB"},
        {PB, "1.0 PB"},
        {1024 * PB, "1024.0 PB"}, // nothing above PB
        {std::numeric_limits<qint64>::max(), "8192.0 PB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatBytes(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

TEST(FormatDuration, MinutesAndSecondsThenHours)
{
    const qint64 now = 1'700'000'000'000;
    const struct
    {
        qint64 start;
        const char *text;
    } cases[] = {
        {0, "00:00"}, // no start
        {-5, "00:00"},
        {now + 1000, "00:00"}, // a start in the future
        {now, "00:00"},
        {now - 999, "00:00"}, // whole seconds only
        {now - 59'000, "00:59"},
        {now - 60'000, "01:00"},
        {now - (59 * 60 + 59) * 1000, "59:59"},
        {now - 3600'000, "01:00:00"},
        {now - 61 * 60'000, "01:01:00"},
        {now - (100LL * 3600) * 1000, "100:00:00"}, // hours may have more digits
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatDuration(c.start, now), QString::fromLatin1(c.text)) << (now - c.start);
}

TEST(ModeLabel, TranslatesOnlyTheExactModeNames)
{
    LocaleSettings::instance().setLocale(AppLocale::en);
    EXPECT_EQ(modeLabel(QStringLiteral("rule")), QStringLiteral("Rule"));
    EXPECT_EQ(modeLabel(QStringLiteral("global")), QStringLiteral("Global"));
    EXPECT_EQ(modeLabel(QStringLiteral("direct")), QStringLiteral("Direct"));
    // Case-sensitive, and anything else passes through.
    EXPECT_EQ(modeLabel(QStringLiteral("Rule")), QStringLiteral("Rule"));
    EXPECT_EQ(modeLabel(QStringLiteral("GLOBAL")), QStringLiteral("GLOBAL"));
    EXPECT_EQ(modeLabel(QString()), QString());
    EXPECT_EQ(modeLabel(QStringLiteral("tun")), QStringLiteral("tun"));

    LocaleSettings::instance().setLocale(AppLocale::zh);
    EXPECT_EQ(modeLabel(QStringLiteral("rule")), QStringLiteral("规则"));
    EXPECT_EQ(modeLabel(QStringLiteral("global")), QStringLiteral("全局"));
    EXPECT_EQ(modeLabel(QStringLiteral("direct")), QStringLiteral("直连"));
    EXPECT_EQ(modeLabel(QStringLiteral("Direct")), QStringLiteral("Direct"));
}

TEST(ShakeAngle, PassesThroughEachSwingAtItsWeightedTime)
{
    // Segment ends sit at cumulative weights 1, 2.5, 4, 5.5 and 6.5 of 6.5.
    const struct
    {
        double t;
        double angle;
    } keys[] = {
        {0.0, 0.0}, {1.0 / 6.5, 0.2}, {2.5 / 6.5, -0.18}, {4.0 / 6.5, 0.12}, {5.5 / 6.5, -0.07}, {1.0, 0.0},
    };
    for (const auto &k : keys)
        EXPECT_NEAR(shakeAngle(k.t), k.angle, 1e-6) << k.t;
    // Outside the run the view rests.
    EXPECT_DOUBLE_EQ(shakeAngle(-1), 0.0);
    EXPECT_DOUBLE_EQ(shakeAngle(2), 0.0);
    // No jumps: small steps give small changes, and the swing never leaves its bounds.
    double previous = shakeAngle(0);
    for (int i = 1; i <= 1000; ++i) {
        const double a = shakeAngle(i / 1000.0);
        EXPECT_LT(std::abs(a - previous), 0.01) << i;
        EXPECT_LE(a, 0.2 + 1e-9);
        EXPECT_GE(a, -0.18 - 1e-9);
        previous = a;
    }
}

TEST(ShakeAngle, EasesOutOfTheFirstSwing)
{
    // An ease-out curve covers more than half the way in the first half of its time.
    const double halfway = shakeAngle(0.5 / 6.5);
    EXPECT_GT(halfway, 0.1);
    EXPECT_LT(halfway, 0.2);
    EXPECT_NEAR(cubicEasing(0.42, 0, 0.58, 1, 0.5), 0.5, 1e-6); // ease-in-out is symmetric
}

} // namespace
