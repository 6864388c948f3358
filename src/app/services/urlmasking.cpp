#include "services/urlmasking.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace norvane {

namespace {
const QString kMask = QStringLiteral("***");
}

QString maskUrl(const QString &url)
{
    // Plain text work keeps whatever the user typed recognisable, even when it is not a valid URL.
    QString out = url;
    const qsizetype cut = out.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    QString tail;
    if (cut >= 0) {
        const qsizetype hash = out.indexOf(QLatin1Char('#'), cut);
        const bool hasQuery = out.at(cut) == QLatin1Char('?');
        if (hasQuery)
            tail += QLatin1Char('?') + kMask;
        if (hash >= 0)
            tail += QLatin1Char('#') + kMask;
        out.truncate(cut);
    }
    // The authority runs from "//" (or the start) to the next "/"; the user-info is what comes
    // before its last "@"; the path is the rest.
    const qsizetype start = out.indexOf(QStringLiteral("//"));
    const qsizetype authorityStart = start >= 0 ? start + 2 : 0;
    qsizetype authorityEnd = out.indexOf(QLatin1Char('/'), authorityStart);
    if (authorityEnd < 0)
        authorityEnd = out.size();
    if (authorityEnd + 1 < out.size())
        out.replace(authorityEnd + 1, out.size() - authorityEnd - 1, kMask);
    if (start >= 0) {
        const qsizetype at = out.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
        if (at >= authorityStart)
            out.replace(authorityStart, at - authorityStart, kMask);
    }
    return out + tail;
}

bool isHttpUrl(const QString &url)
{
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.isRelative() || u.host().isEmpty())
        return false;
    const QString scheme = u.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool isLocalAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // an IPv4-mapped IPv6 address too
    if (isV4) {
        const struct
        {
            quint32 network;
            int bits;
        } ranges[] = {
            {0x00000000u, 8},  {0x0A000000u, 8},  {0x64400000u, 10}, {0x7F000000u, 8},
            {0xA9FE0000u, 16}, {0xAC100000u, 12}, {0xC0A80000u, 16},
        };
        for (const auto &r : ranges) {
            if ((v4 >> (32 - r.bits)) == (r.network >> (32 - r.bits)))
                return true;
        }
        return false;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return true; // not an address at all: nothing to trust
    if (address.isLoopback() || address.isNull() || address == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    const Q_IPV6ADDR a = address.toIPv6Address();
    return (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) // fe80::/10 link-local
        || (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) // fec0::/10 site-local
        || (a[0] & 0xFE) == 0xFC;                  // fc00::/7 unique local
}

bool isLocalHostName(const QString &host)
{
    const QString h = host.toLower();
    return h == QLatin1String("localhost") || h.endsWith(QLatin1String(".localhost"))
        || h == QLatin1String("localhost.");
}

} // namespace norvane
