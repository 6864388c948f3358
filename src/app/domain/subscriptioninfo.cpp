/*
 * Converts subscription traffic figures between three forms: the stored JSON object with absent
 * numbers written as null, that JSON read back through optInteger, and the semicolon-separated
 * header a subscription server sends.
 */
#include "domain/subscriptioninfo.h"

#include <QHash>
#include <QRegularExpression>

namespace norvane {

namespace {
json::value orNull(const std::optional<qint64> &v)
{
    // Keeps an absent figure distinct from zero in the stored JSON.
    return v ? json::value(*v) : json::value(nullptr);
}
} // namespace

json::object SubscriptionInfo::toJson() const
{
    json::object o;
    o["upload"] = orNull(upload);
    o["download"] = orNull(download);
    o["total"] = orNull(total);
    o["expire"] = orNull(expire);
    return o;
}

SubscriptionInfo SubscriptionInfo::fromJson(const json::object &o)
{
    SubscriptionInfo s;
    s.upload = json::optInteger(o, "upload");
    s.download = json::optInteger(o, "download");
    s.total = json::optInteger(o, "total");
    s.expire = json::optInteger(o, "expire");
    return s;
}

SubscriptionInfo SubscriptionInfo::fromHeader(const QString &value)
{
    // Key -> parsed integer; an unparsable value stores an empty entry that still replaces.
    QHash<QString, std::optional<qint64>> fields;
    const QStringList pieces = value.split(QLatin1Char(';'));
    for (const QString &rawPiece : pieces) {
        // A piece with no "=" or with more than one, such as "a=b=c", is skipped rather than
        // partly parsed.
        const QStringList parts = rawPiece.trimmed().split(QLatin1Char('='));
        if (parts.size() != 2)
            continue;
        const QString key = parts[0].trimmed();
        const QString number = parts[1].trimmed();
        bool ok = false;
        const qint64 n = number.toLongLong(&ok, 10);
        // Decimal integers only: an optional sign and digits (toLongLong would also take spaces).
        static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
        // Both checks must pass: "+5" stores 5, while "5.0" or "0x10" stores an empty entry.
        if (ok && decimal.match(number).hasMatch())
            fields.insert(key, n);
        else
            fields.insert(key, std::nullopt);
    }
    SubscriptionInfo s;
    // A missing key gives an empty optional. Keys are matched exactly, so "Upload" is ignored.
    s.upload = fields.value(QStringLiteral("upload"));
    s.download = fields.value(QStringLiteral("download"));
    s.total = fields.value(QStringLiteral("total"));
    s.expire = fields.value(QStringLiteral("expire"));
    return s;
}

} // namespace norvane
