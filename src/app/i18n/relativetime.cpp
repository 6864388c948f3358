#include "i18n/relativetime.h"

#include <cmath>

#include <QDateTime>

namespace norvane {

namespace {

struct Phrases
{
    const char *aMoment, *aMinute, *minutes, *anHour, *hours, *aDay, *days, *aMonth, *months, *aYear, *years;
    const char *suffix;
    const char *separator; // between the phrase and the suffix
};

// The English phrases put the number before a word ("5 minutes"); the Chinese ones before a
// measure word ("5 分钟"). %1 is the rounded number.
constexpr Phrases english{"a moment",      "a minute",  "%1 minutes",   "about an hour", "%1 hours", "a day", "%1 days",
                          "about a month", "%1 months", "about a year", "%1 years",      "ago",      " "};
constexpr Phrases chinese{"刚刚",   "1 分钟",  "%1 分钟", "1 小时", "%1 小时", "1 天", "%1 天",
                          "1 个月", "%1 个月", "1 年",    "%1 年",  "前",      ""};

QString counted(const char *pattern, double value)
{
    // Rounded to the nearest whole number, halves away from zero.
    return QString::fromUtf8(pattern).arg(static_cast<qint64>(std::round(value)));
}

QString phrase(const Phrases &p, double seconds)
{
    const double minutes = seconds / 60;
    const double hours = minutes / 60;
    const double days = hours / 24;
    const double months = days / 30;
    const double years = days / 365;
    if (seconds < 45)
        return QString::fromUtf8(p.aMoment);
    if (seconds < 90)
        return QString::fromUtf8(p.aMinute);
    if (minutes < 45)
        return counted(p.minutes, minutes);
    if (minutes < 90)
        return QString::fromUtf8(p.anHour);
    if (hours < 24)
        return counted(p.hours, hours);
    if (hours < 48)
        return QString::fromUtf8(p.aDay);
    if (days < 30)
        return counted(p.days, days);
    if (days < 60)
        return QString::fromUtf8(p.aMonth);
    if (days < 365)
        return counted(p.months, months);
    if (years < 2)
        return QString::fromUtf8(p.aYear);
    return counted(p.years, years);
}

} // namespace

QString relativeTime(qint64 momentMs, qint64 nowMs, AppLocale locale)
{
    const Phrases &p = locale == AppLocale::en ? english : chinese;
    // A moment in the future counts as just now.
    const double seconds = nowMs > momentMs ? static_cast<double>(nowMs - momentMs) / 1000.0 : 0.0;
    return phrase(p, seconds) + QString::fromUtf8(p.separator) + QString::fromUtf8(p.suffix);
}

QString relativeTime(qint64 momentMs)
{
    return relativeTime(momentMs, QDateTime::currentMSecsSinceEpoch(), LocaleSettings::instance().currentLocale());
}

} // namespace norvane
