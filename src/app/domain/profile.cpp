/*
 * Converts profiles to and from JSON objects. The time is written as local ISO text with no zone
 * and read back through parseIsoDateTime, which also accepts "Z" and numeric offsets and always
 * returns local time. fromJson requires "file", "name", a known "type" and a valid "time",
 * throwing TypeError otherwise, while "url", "interval" and "userinfo" are optional; copyWith
 * gives a copy with selected members replaced.
 */
#include "domain/profile.h"

#include <algorithm>
#include <climits>

#include <QRegularExpression>
#include <QTimeZone>

#include "util/errors.h"

namespace norvane {

// Only the members set in ch change; every unset one keeps this profile's value.
Profile Profile::copyWith(const Changes &ch) const
{
    Profile p = *this;
    if (ch.file)
        p.file = *ch.file;
    if (ch.name)
        p.name = *ch.name;
    if (ch.type)
        p.type = *ch.type;
    if (ch.time)
        p.time = *ch.time;
    if (ch.url)
        p.url = ch.url;
    if (ch.interval)
        p.interval = *ch.interval;
    if (ch.userinfo)
        p.userinfo = ch.userinfo;
    return p;
}

json::object Profile::toJson() const
{
    json::object o;
    o["file"] = json::fromQString(file);
    o["name"] = json::fromQString(name);
    o["type"] = json::fromQString(norvane::name(type));
    // Written without an offset, so parseIsoDateTime reads the text back as local time; a profile
    // saved under one zone and loaded under another keeps its wall-clock time, not its instant.
    o["time"] = json::fromQString(formatLocalIso(time));
    o["url"] = url ? json::value(json::fromQString(*url)) : json::value(nullptr);
    o["interval"] = interval;
    o["userinfo"] = userinfo ? json::value(userinfo->toJson()) : json::value(nullptr);
    return o;
}

Profile Profile::fromJson(const json::object &o)
{
    Profile p;
    const auto file = json::optString(o, "file");
    const auto name = json::optString(o, "name");
    const auto type = json::optString(o, "type");
    const auto time = json::optString(o, "time");
    if (!file)
        throw TypeError(QStringLiteral("profile: \"file\" is missing"));
    if (!name)
        throw TypeError(QStringLiteral("profile: \"name\" is missing"));
    if (!type)
        throw TypeError(QStringLiteral("profile: \"type\" is missing"));
    const auto parsedType = profileTypeFromName(*type);
    if (!parsedType)
        throw TypeError(QStringLiteral("profile: unknown type \"%1\"").arg(*type));
    if (!time)
        throw TypeError(QStringLiteral("profile: \"time\" is missing"));
    const QDateTime parsedTime = parseIsoDateTime(*time);
    if (!parsedTime.isValid())
        throw TypeError(QStringLiteral("profile: invalid time \"%1\"").arg(*time));
    p.file = *file;
    p.name = *name;
    p.type = *parsedType;
    p.time = parsedTime;
    p.url = json::optString(o, "url");
    const auto interval = json::optInteger(o, "interval");
    // Out-of-range values are clamped rather than refused: 5000000000 becomes INT_MAX, and a
    // missing interval becomes 0.
    p.interval = interval ? int(std::clamp<qint64>(*interval, INT_MIN, INT_MAX)) : 0;
    // A "userinfo" that is absent or not an object leaves userinfo unset.
    if (const json::object *info = json::optObject(o, "userinfo"))
        p.userinfo = SubscriptionInfo::fromJson(*info);
    return p;
}

QString formatLocalIso(const QDateTime &t)
{
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QDateTime parseIsoDateTime(const QString &text)
{
    // The date is required; hours, minutes and seconds are optional, each colon is optional, the
    // fraction may follow "." or ",", and the zone is "Z", "z" or a sign with two hour digits and
    // optional minutes.
    static const QRegularExpression re(QStringLiteral(
        "^([+-]?\\d{4,6})-(\\d\\d)-(\\d\\d)(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?)?"
        "\\s*(Z|z|[+-]\\d\\d(?::?\\d\\d)?)?$"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return {};
    const int year = m.captured(1).toInt();
    const QDate date(year, m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return {};
    int ms = 0;
    if (m.capturedLength(7) > 0) {
        // The fraction is cut or padded to three digits: "5" gives 500 ms and "123456" gives 123
        // ms.
        QString frac = m.captured(7).left(3);
        while (frac.size() < 3)
            frac.append(QLatin1Char('0'));
        ms = frac.toInt();
    }
    // Absent time captures are empty and convert to 0, so a date alone means midnight; impossible
    // values such as hour 25 fail isValid.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!time.isValid())
        return {};
    const QString zone = m.captured(8);
    // A text without a zone is taken as local time.
    if (zone.isEmpty())
        return QDateTime(date, time, Qt::LocalTime);
    int offsetSeconds = 0;
    if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
        // For "-05:30", the colon is removed to give "0530", hours 5 and minutes 30, so the offset
        // is -19800 seconds; "+02" gives 7200.
        const int sign = zone[0] == QLatin1Char('-') ? -1 : 1;
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
    }
    // The result is converted to local time, so zoned and zone-less inputs come back in the same
    // form.
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toLocalTime();
}

} // namespace norvane
