#include "services/urlmasking.h"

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

} // namespace norvane
