/*
 * Formats values for display. Byte counts are divided by 1024 until they fit a unit, elapsed
 * milliseconds are split into hours, minutes and seconds, and mode names are mapped to translated
 * texts through tr().
 */
#include "i18n/format.h"

#include <QDateTime>

#include "i18n/tr.h"

namespace norvane {

QString formatBytes(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("0 B");
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at index 5, the last unit. For example, 1536 bytes divides once to 1.5 and prints "1.5
    // KB".
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatDuration(qint64 startMs, qint64 nowMs)
{
    if (startMs <= 0)
        return QStringLiteral("00:00");
    const qint64 elapsed = nowMs - startMs;
    if (elapsed < 0)
        return QStringLiteral("00:00");
    const qint64 totalSeconds = elapsed / 1000;
    const qint64 hours = totalSeconds / 3600;
    // Example: 3725000 ms gives 3725 s, which is 1 hour, 2 minutes and 5 seconds, printed as
    // "01:02:05".
    const qint64 minutes = (totalSeconds / 60) % 60;
    const qint64 seconds = totalSeconds % 60;
    // Pads to width 2 with zeros, so 5 becomes "05" while 100 hours stays "100".
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (hours < 1)
        return two(minutes) + QLatin1Char(':') + two(seconds);
    return two(hours) + QLatin1Char(':') + two(minutes) + QLatin1Char(':') + two(seconds);
}

QString formatDuration(qint64 startMs)
{
    return formatDuration(startMs, QDateTime::currentMSecsSinceEpoch());
}

QString modeLabel(const QString &mode)
{
    if (mode == QLatin1String("rule"))
        return tr("mode.rule");
    if (mode == QLatin1String("global"))
        return tr("mode.global");
    if (mode == QLatin1String("direct"))
        return tr("mode.direct");
    return mode;
}

} // namespace norvane
