#include <QAbstractAnimation>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "ui/colorscheme.h"
#include "ui/theme.h"

using namespace norvane;
using namespace testing_support;

namespace {

TEST(ColorScheme, TonesHoldTheirLightnessAndTheSeedsHue)
{
    const QColor seed = Theme::seed();
    const TonalPalette palette = TonalPalette::fromColor(seed);
    for (const double tone : {0.0, 10.0, 20.0, 40.0, 50.0, 80.0, 90.0, 98.0, 100.0}) {
        const QColor c = palette.tone(tone);
        EXPECT_NEAR(lightnessOf(c), tone, 0.6) << tone;
        if (tone >= 20 && tone <= 90)
            EXPECT_NEAR(hueOf(c), palette.hue(), 4.0) << tone;
    }
    // The seed itself lies on its own palette.
    const QColor same = palette.tone(lightnessOf(seed));
    EXPECT_NEAR(same.redF(), seed.redF(), 0.01);
    EXPECT_NEAR(same.greenF(), seed.greenF(), 0.01);
    EXPECT_NEAR(same.blueF(), seed.blueF(), 0.01);
}

TEST(ColorScheme, TextOnEveryRoleIsReadable)
{
    using R = ColorRole;
    const std::pair<R, R> pairs[] = {
        {R::primary, R::onPrimary},
        {R::primaryContainer, R::onPrimaryContainer},
        {R::secondaryContainer, R::onSecondaryContainer},
        {R::error, R::onError},
        {R::errorContainer, R::onErrorContainer},
        {R::surface, R::onSurface},
        {R::surfaceContainerLowest, R::onSurface},
        {R::surfaceContainer, R::onSurface},
        {R::surfaceContainerHighest, R::onSurface},
        {R::surface, R::onSurfaceVariant},
        {R::surface, R::primary},
        {R::inverseSurface, R::onInverseSurface},
    };
    for (const bool dark : {false, true}) {
        const ColorScheme scheme = ColorScheme::fromSeed(Theme::seed(), dark);
        for (const auto &[background, foreground] : pairs)
            EXPECT_GE(contrastRatio(scheme[background], scheme[foreground]), 4.5)
                << (dark ? "dark " : "light ") << int(background) << " / " << int(foreground);
        // Surfaces step away from the page in one direction: lighter containers in dark, darker in light.
        const double low = lightnessOf(scheme[R::surfaceContainerLow]);
        const double high = lightnessOf(scheme[R::surfaceContainerHighest]);
        EXPECT_TRUE(dark ? high > low : high < low);
        // The outline is visible against the page.
        EXPECT_GE(contrastRatio(scheme[R::surface], scheme[R::outline]), 3.0);
        // The error colour reads as red.
        const double errorHue = hueOf(scheme[R::error]);
        EXPECT_TRUE(errorHue < 50 || errorHue > 340) << errorHue;
    }
}

// Animation time that moves only when the test moves it, so that a busy machine cannot skip the
// middle of a blend.
class SteppedAnimationDriver : public QAnimationDriver
{
public:
    [[nodiscard]] qint64 elapsed() const override { return m_now; }
    void step(qint64 ms)
    {
        m_now += ms;
        advance();
    }

private:
    qint64 m_now = 0;
};

TEST(Theme, ModeChoosesTheSchemeAndBlendsIntoIt)
{
    SteppedAnimationDriver clock;
    clock.install();
    Theme theme(nullptr);
    theme.setSystemDarkOverride(false);
    theme.setAnimationDuration(60);
    QSignalSpy darkChanges(&theme, &Theme::darkChanged);
    EXPECT_FALSE(theme.dark());
    const QColor light = Theme::scheme(false)[ColorRole::surface];
    const QColor dark = Theme::scheme(true)[ColorRole::surface];
    EXPECT_EQ(theme.surface(), light);

    theme.setMode(QStringLiteral("dark"));
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(darkChanges.count(), 1);
    // Mid-blend the colours are neither the old nor the new ones; at the end they are the new ones.
    ASSERT_TRUE(waitUntil([&] { return clock.isRunning(); })); // the animation asked for time
    clock.step(30);
    EXPECT_NE(theme.surface(), light);
    EXPECT_NE(theme.surface(), dark);
    clock.step(40);
    EXPECT_EQ(theme.surface(), dark);
    EXPECT_EQ(theme.primary(), Theme::scheme(true)[ColorRole::primary]);
    clock.uninstall();

    // "system" follows the desktop; unknown names mean "system".
    theme.setMode(QStringLiteral("bogus"));
    EXPECT_EQ(theme.mode(), QStringLiteral("system"));
    EXPECT_FALSE(theme.dark());
    theme.setSystemDarkOverride(true);
    EXPECT_TRUE(theme.dark());
    EXPECT_TRUE(theme.systemDark());
    theme.setMode(QStringLiteral("light"));
    EXPECT_FALSE(theme.dark());
    EXPECT_TRUE(theme.systemDark()); // the splash still follows the desktop
}

} // namespace
