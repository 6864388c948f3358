/*
 * Keeps the current light or dark colour scheme and blends towards the target when it changes.
 * Every trigger goes through update(): a mode change, an override, or a palette change of the
 * application. update() re-reads the desktop brightness and decides the dark flag. It then either
 * starts the 200 ms blend or, with a non-positive duration, switches at once.
 */
#include "ui/theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>

#include "ui/screenmodels.h"

namespace norvane {

Theme::Theme(QObject *parent)
    : QObject(parent)
{
    m_systemDark = platformIsDark();
    m_dark = m_systemDark;
    m_current = scheme(m_dark);
    m_animation.setDuration(200);
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setEasingCurve(QEasingCurve::InOutQuad);
    // Each animation step mixes the colours held when the change began with the target scheme, by
    // the eased progress from 0 to 1.
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_current = ColorScheme::blend(m_from, scheme(m_dark), v.toDouble());
        Q_EMIT colorsChanged();
    });
    if (qApp)
        qApp->installEventFilter(this);
}

Theme *Theme::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::theme);
}

const ColorScheme &Theme::scheme(bool dark)
{
    // Both schemes are built once, on first use, and shared by every Theme.
    static const ColorScheme light = ColorScheme::fromSeed(seed(), false);
    static const ColorScheme darkScheme = ColorScheme::fromSeed(seed(), true);
    return dark ? darkScheme : light;
}

void Theme::setMode(const QString &mode)
{
    const QString normalised = (mode == QLatin1String("light") || mode == QLatin1String("dark"))
        ? mode
        : QStringLiteral("system");
    if (normalised == m_mode)
        return;
    m_mode = normalised;
    Q_EMIT modeChanged();
    update();
}

void Theme::setSystemDarkOverride(std::optional<bool> dark)
{
    m_systemDarkOverride = dark;
    update();
}

bool Theme::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        update();
    return QObject::eventFilter(watched, event);
}

bool Theme::platformIsDark() const
{
    if (m_systemDarkOverride)
        return *m_systemDarkOverride;
    if (!qApp)
        return false;
    // Qt 6.4 has no colour-scheme hint; a dark desktop shows as a window colour darker than its text.
    const QPalette palette = QGuiApplication::palette();
    // A palette whose window colour is as light as its text, or lighter, counts as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void Theme::update()
{
    const bool systemDark = platformIsDark();
    if (systemDark != m_systemDark) {
        m_systemDark = systemDark;
        Q_EMIT systemDarkChanged();
    }
    const bool dark = m_mode == QLatin1String("dark") || (m_mode == QLatin1String("system") && m_systemDark);
    if (dark == m_dark)
        return;
    m_dark = dark;
    Q_EMIT darkChanged();
    // Starting from the shown colours, not from the old scheme, lets a change made in mid-blend
    // continue without a jump.
    m_from = m_current;
    m_animation.stop();
    if (m_animation.duration() <= 0) {
        m_current = scheme(m_dark);
        Q_EMIT colorsChanged();
        return;
    }
    m_animation.start();
}

} // namespace norvane
