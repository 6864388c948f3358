/*
 * Publishes the app's colour roles to QML as one singleton whose colours follow a light or dark
 * scheme. The mode and the desktop brightness, read from the palette or forced by an override,
 * decide which scheme is the target. The current colours are blended towards that target by an
 * animation. Every colour getter reads the blended set. One colorsChanged signal drives all of
 * them, so bindings refresh on each animation step.
 */
#pragma once

#include <optional>

#include <QColor>
#include <QObject>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

#include "ui/colorscheme.h"

class QQmlEngine;
class QJSEngine;

// The colours every view draws with: the scheme of the seed colour #2196F3 for light or dark, chosen
// by the theme mode ("system" follows the desktop's brightness). A change between light and dark
// blends the colours over a short animation instead of jumping.
namespace norvane {

// Each colour role of the current scheme is a QML property. All of them share colorsChanged, so
// one notification refreshes every binding at each blend step.
class Theme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(bool systemDark READ systemDark NOTIFY systemDarkChanged)
    Q_PROPERTY(QColor seed READ seed CONSTANT)
    Q_PROPERTY(QColor primary READ primary NOTIFY colorsChanged)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY colorsChanged)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY colorsChanged)
    Q_PROPERTY(QColor onSecondary READ onSecondary NOTIFY colorsChanged)
    Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor tertiary READ tertiary NOTIFY colorsChanged)
    Q_PROPERTY(QColor onTertiary READ onTertiary NOTIFY colorsChanged)
    Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor error READ error NOTIFY colorsChanged)
    Q_PROPERTY(QColor onError READ onError NOTIFY colorsChanged)
    Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY colorsChanged)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceVariant READ surfaceVariant NOTIFY colorsChanged)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY colorsChanged)
    Q_PROPERTY(QColor outline READ outline NOTIFY colorsChanged)
    Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY colorsChanged)
    Q_PROPERTY(QColor inverseSurface READ inverseSurface NOTIFY colorsChanged)
    Q_PROPERTY(QColor onInverseSurface READ onInverseSurface NOTIFY colorsChanged)
    Q_PROPERTY(QColor inversePrimary READ inversePrimary NOTIFY colorsChanged)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY colorsChanged)
    Q_PROPERTY(QColor scrim READ scrim NOTIFY colorsChanged)
public:
    // No default constructor: QML must take the instance from create(), not make its own.
    explicit Theme(QObject *parent);

    // The theme of the screen models given to the engine (ScreenModels).
    static Theme *create(QQmlEngine *engine, QJSEngine *);

    // "system", "light" or "dark"; anything else counts as "system".
    [[nodiscard]] QString mode() const { return m_mode; }
    // Stores the normalised mode, emits modeChanged, then re-evaluates dark; setting the mode it
    // already has does nothing.
    void setMode(const QString &mode);
    // The scheme in use: dark for "dark", and for "system" when the desktop is dark.
    [[nodiscard]] bool dark() const { return m_dark; }
    // Whether the desktop itself is dark (the splash follows this, not the app's choice).
    [[nodiscard]] bool systemDark() const { return m_systemDark; }
    // Fixed; both schemes are derived from it, which is why it is a CONSTANT property.
    [[nodiscard]] static QColor seed() { return QColor(0x21, 0x96, 0xF3); }

    // The colours being shown now (mid-blend while the theme changes).
    [[nodiscard]] const ColorScheme &current() const { return m_current; }
    // The light or dark scheme derived from the seed, built once and shared; unlike current() it
    // never holds a mid-blend mix.
    [[nodiscard]] static const ColorScheme &scheme(bool dark);

    // Length of the light/dark blend; tests shorten it.
    void setAnimationDuration(int ms) { m_animation.setDuration(ms); }
    // Forces the desktop brightness instead of reading it from the platform (tests and rendering).
    void setSystemDarkOverride(std::optional<bool> dark);

    // These getters read m_current, so during a blend they return in-between colours that change
    // on every step.
    [[nodiscard]] QColor primary() const { return m_current[ColorRole::primary]; }
    [[nodiscard]] QColor onPrimary() const { return m_current[ColorRole::onPrimary]; }
    [[nodiscard]] QColor primaryContainer() const { return m_current[ColorRole::primaryContainer]; }
    [[nodiscard]] QColor onPrimaryContainer() const { return m_current[ColorRole::onPrimaryContainer]; }
    [[nodiscard]] QColor secondary() const { return m_current[ColorRole::secondary]; }
    [[nodiscard]] QColor onSecondary() const { return m_current[ColorRole::onSecondary]; }
    [[nodiscard]] QColor secondaryContainer() const { return m_current[ColorRole::secondaryContainer]; }
    [[nodiscard]] QColor onSecondaryContainer() const { return m_current[ColorRole::onSecondaryContainer]; }
    [[nodiscard]] QColor tertiary() const { return m_current[ColorRole::tertiary]; }
    [[nodiscard]] QColor onTertiary() const { return m_current[ColorRole::onTertiary]; }
    [[nodiscard]] QColor tertiaryContainer() const { return m_current[ColorRole::tertiaryContainer]; }
    [[nodiscard]] QColor onTertiaryContainer() const { return m_current[ColorRole::onTertiaryContainer]; }
    [[nodiscard]] QColor error() const { return m_current[ColorRole::error]; }
    [[nodiscard]] QColor onError() const { return m_current[ColorRole::onError]; }
    [[nodiscard]] QColor errorContainer() const { return m_current[ColorRole::errorContainer]; }
    [[nodiscard]] QColor onErrorContainer() const { return m_current[ColorRole::onErrorContainer]; }
    [[nodiscard]] QColor surface() const { return m_current[ColorRole::surface]; }
    [[nodiscard]] QColor onSurface() const { return m_current[ColorRole::onSurface]; }
    [[nodiscard]] QColor surfaceVariant() const { return m_current[ColorRole::surfaceVariant]; }
    [[nodiscard]] QColor onSurfaceVariant() const { return m_current[ColorRole::onSurfaceVariant]; }
    [[nodiscard]] QColor surfaceContainerLowest() const { return m_current[ColorRole::surfaceContainerLowest]; }
    [[nodiscard]] QColor surfaceContainerLow() const { return m_current[ColorRole::surfaceContainerLow]; }
    [[nodiscard]] QColor surfaceContainer() const { return m_current[ColorRole::surfaceContainer]; }
    [[nodiscard]] QColor surfaceContainerHigh() const { return m_current[ColorRole::surfaceContainerHigh]; }
    [[nodiscard]] QColor surfaceContainerHighest() const { return m_current[ColorRole::surfaceContainerHighest]; }
    [[nodiscard]] QColor outline() const { return m_current[ColorRole::outline]; }
    [[nodiscard]] QColor outlineVariant() const { return m_current[ColorRole::outlineVariant]; }
    [[nodiscard]] QColor inverseSurface() const { return m_current[ColorRole::inverseSurface]; }
    [[nodiscard]] QColor onInverseSurface() const { return m_current[ColorRole::onInverseSurface]; }
    [[nodiscard]] QColor inversePrimary() const { return m_current[ColorRole::inversePrimary]; }
    [[nodiscard]] QColor shadow() const { return m_current[ColorRole::shadow]; }
    [[nodiscard]] QColor scrim() const { return m_current[ColorRole::scrim]; }

Q_SIGNALS:
    // Emitted only when the normalised mode differs from the stored one.
    void modeChanged();
    // Emitted before the blend starts, so dark already names the target while the colours are
    // still moving.
    void darkChanged();
    // Emitted by update() whenever the desktop brightness it reads differs from the stored value,
    // even when the mode leaves dark unchanged.
    void systemDarkChanged();
    // Emitted on each animation step and once on an instant switch.
    void colorsChanged();

protected:
    // Watches the application object for palette changes, which may flip the desktop brightness.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The single place where mode, desktop brightness and override combine; returns early when the
    // dark flag stays the same.
    void update();
    // An override wins; without an application object it reports light.
    [[nodiscard]] bool platformIsDark() const;

    // Holds one of the three accepted values once setMode has run.
    QString m_mode = QStringLiteral("system");
    // The target scheme; during a blend m_current has not reached it yet.
    bool m_dark = false;
    bool m_systemDark = false;
    // Empty means the platform palette is read.
    std::optional<bool> m_systemDarkOverride;
    // The colours shown now, possibly partway through a blend.
    ColorScheme m_current;
    // The colours shown when the last change began; the starting point of the blend.
    ColorScheme m_from;
    // Runs from 0 to 1 with an in-out quadratic curve; its duration decides between blending and
    // switching at once.
    QVariantAnimation m_animation;
};

} // namespace norvane
