/*
 * Exposes to QML a single helper object that forwards to the shared formatting, time, shake and
 * text functions. It also counts language changes so that bindings can re-evaluate. tr looks a
 * text up by id and fills in named placeholders.
 */
#include "ui/uihelpers.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QRegularExpression>

#include "i18n/format.h"
#include "i18n/localesettings.h"
#include "i18n/relativetime.h"
#include "ui/shakecurve.h"
#include "util/displaytext.h"

namespace norvane {

UiHelpers::UiHelpers(QObject *parent)
    : QObject(parent)
{
    connect(&LocaleSettings::instance(), &LocaleSettings::localeChanged, this, [this] {
        ++m_localeRevision;
        Q_EMIT localeRevisionChanged();
    });
}

UiHelpers &UiHelpers::instance()
{
    // Created on the first call and not deleted here; create() hands QML this same object.
    static UiHelpers *helpers = new UiHelpers(QCoreApplication::instance());
    return *helpers;
}

UiHelpers *UiHelpers::create(QQmlEngine *, QJSEngine *)
{
    // Keeps the QML engine from deleting the shared object when it lets go of the singleton.
    QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
    return &instance();
}

QString UiHelpers::language() const
{
    return languageTag(LocaleSettings::instance().currentLocale());
}

QString UiHelpers::formatBytes(double bytes) const
{
    // QML numbers arrive as double; the cast drops any fraction.
    return norvane::formatBytes(static_cast<qint64>(bytes));
}

QString UiHelpers::formatDuration(double startMs) const
{
    return norvane::formatDuration(static_cast<qint64>(startMs));
}

QString UiHelpers::modeLabel(const QString &mode) const
{
    return norvane::modeLabel(mode);
}

QString UiHelpers::relativeTime(double momentMs) const
{
    return norvane::relativeTime(static_cast<qint64>(momentMs));
}

double UiHelpers::shakeAngle(double t) const
{
    return norvane::shakeAngle(t);
}

QString UiHelpers::shown(const QString &text) const
{
    return shownText(text);
}

QString UiHelpers::tr(const QString &keyPath, const QVariantMap &params) const
{
    const QString text = qtTrId(keyPath.toUtf8().constData());
    if (params.isEmpty())
        return text;
    // One pass over the text, so that a value that itself contains "{name}" stays as it is.
    static const QRegularExpression placeholder(QStringLiteral("\\{(\\w+)\\}"));
    QString out;
    qsizetype last = 0;
    // For example, the text "Hi {name}, {x}" with {name: "A{x}"} gives "Hi A{x}, {x}". The value
    // is not scanned again, and {x} has no parameter.
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        const auto value = params.constFind(m.captured(1));
        // An unknown name stays in the text, because last does not move past it.
        if (value == params.constEnd())
            continue;
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += value->toString();
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

} // namespace norvane
